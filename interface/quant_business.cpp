/*
 * Carries one request from its arguments to a decoded record by passing a single result code
 * through the steps: a working step runs only while the code is still 0, and the first failure
 * falls through to the cleanup and the report. Text, frame and answer are locals handed on from
 * step to step, while name, timeouts and lent gzip memory are members that SendAndRecv gathers for
 * the exchange.
 */
#include "interface/quant_business.h"

#include "core/log_writer.h"
#include "core/result_arena.h"
#include "core/text_helpers.h"
#include "interface/TavrinAPI.h"
#include "interface/error_table.h"
#include "interface/request_record.h"
#include "interface/option_text.h"
#include "session/login_info_mgr.h"
#include "session/server_connect.h"
#include "session/server_list_mgr.h"

namespace tavrin {
int cquantbusiness::Run(void** result, const char* arg1, const char* arg2, const char* arg3, const char* arg4,
                        const char* options, const void* arg6, int arg7) {
    std::string request;
    std::unique_ptr<char[]> frame;
    int64_t frameLength = 0;
    WarmBytes answer;
    int64_t answerLength = 0;
    void* noResult = nullptr;
    RecordFreedOnThrow<void> partlyBuilt(result != nullptr ? *result : noResult);

    int code = BuildRequest(result, request, arg1, arg2, arg3, arg4, options, arg6, arg7);
    if (code == TK_SUCCESS) code = CheckFlow();
    // The caller's options in the form every option lookup reads, built once for the whole road.
    const std::string normalized = code == TK_SUCCESS ? NormalizeOptions(options) : std::string();
    // Conversion can change the byte count, so it has to come before PackRequest, which frames
    // request.size() bytes.
    if (code == TK_SUCCESS) code = EncodeForSending(normalized, request);
    if (code == TK_SUCCESS) {
        // The current value is the default, so a missing key changes nothing; "recvtimeout = 30"
        // was normalised to "RECVTIMEOUT=30" and gives 30, which stays set for later runs of this
        // object.
        recvTimeoutSec_ = GetOptionInt(normalized, "RECVTIMEOUT=", recvTimeoutSec_);
        code = PackRequest(request, frame, frameLength);
    }
    if (code == TK_SUCCESS) {
        // Records the text after any conversion, and before the swap below empties it.
        if (recordFlag_) RecordCommand(name_, request, serverType_);
        // Packed: the answer may take the text's memory, and the decode the frame's once sent.
        std::string().swap(request);
        code = SendAndRecv(frame.get(), frameLength, answer, answerLength);
    }
    frame.reset();
    answerBlockFresh_ = answer.get_deleter().fresh;
    if (code == TK_SUCCESS) code = ParseAnswer(result, answer.get(), answerLength);

    answer.reset();
    // BuildRequest may have made the record before a later step failed, so the release sits here,
    // behind all of them.
    if (code != TK_SUCCESS && result != nullptr && *result != nullptr) {
        clistchunkwraper::ReleaseRecord(*result);
        *result = nullptr;
    }
    ReportResult(code);
    return code;
}

int cquantbusiness::CheckLogin() { return GetLoginInfoMgr().GetLoginError(); }

int cquantbusiness::PackRequest(const std::string& request, std::unique_ptr<char[]>& frame, int64_t& frameLength) {
    return PackFrame(kDataRequestType, kDataRequestClass, request.data(), static_cast<int64_t>(request.size()),
                     frame, frameLength);
}

int cquantbusiness::CheckFlow() { return TK_SUCCESS; }

int cquantbusiness::SendAndRecv(const char* frame, int64_t frameLength, WarmBytes& answer,
                                int64_t& answerLength) {
    // The name points into name_, and errorMapper lets the exchange come back to MapErrorAnswer,
    // so this object must stay alive and keep its name until ExchangeFrame returns.
    ExchangeParty party;
    party.name = name_.c_str();
    party.serverType = serverType_;
    party.sendTimeoutSec = sendTimeoutSec_;
    party.recvTimeoutSec = recvTimeoutSec_;
    party.errorMapper = this;
    party.gzipPlace = gzipPlace_;
    party.gzipPlaceBytes = gzipPlaceBytes_;
    return ExchangeFrame(party, frame, frameLength, answer, answerLength);
}

int cquantbusiness::MapErrorAnswer(uint8_t answerKind, const std::string& text, bool& logIt) const {
    return ErrorAnswerCode(answerKind, text, logIt);
}

void cquantbusiness::ReportResult(int code) {
    // Called with 0 as well, so the server list hears of successes too; only the log line is
    // limited to failures.
    GetServerListMgr().CountRequestFailure(serverType_, code);
    if (code != TK_SUCCESS) {
        LogError("[%s] fail: [%d] %s\n", name_.c_str(), code, ErrorText(code, kLanguageEnglish));
    }
}

// The service reads UTF-8. "UTF-8" sends the text as built, "GBK" and "GB2312" convert it from
// the ANSI code page, anything else converts it only when it is not UTF-8 already.
int cquantbusiness::EncodeForSending(const std::string& options, std::string& request) const {
    const std::string encoding = GetOption(options, "ENCODE=", "");
    if (encoding == "UTF-8") return TK_SUCCESS;
    // A missing "ENCODE=" gives "" and so falls to the UTF-8 test, which the two named code pages
    // skip.
    const bool convert = encoding == "GBK" || encoding == "GB2312" ||
                         !IsUtf8Text(request.data(), static_cast<int>(request.size()));
    if (!convert) return TK_SUCCESS;
    std::string utf8;
    if (!AnsiToUtf8(request.c_str(), utf8)) return TK_ERR_OUT_OF_MEMORY;
    request = std::move(utf8);
    return TK_SUCCESS;
}

}  // namespace tavrin
