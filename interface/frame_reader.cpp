/*
 * Turns bytes from a connected socket into an answer and a result code. ReadAnswer drives the
 * rest: it reads the head, checks the announced length, then either passes the body to the error
 * path or receives and unpacks it. Head and body must be read in that order on one connection,
 * because nothing is buffered between calls. Both go through the same receive helper, so the
 * waiting mode chosen at construction covers them alike.
 */
#include "interface/frame_reader.h"

#include <algorithm>
#include <climits>
#include <new>

#include "core/log_writer.h"
#include "core/sock_conn.h"
#include "core/text_helpers.h"
#include "interface/TavrinAPI.h"
#include "interface/answer_inflater.h"

namespace tavrin {

bool TrailingBracketNumber(const std::string& text, int64_t& number) {
    if (text.empty() || text.back() != ']') return false;
    const size_t open = text.rfind('[', text.size() - 1);
    if (open == std::string::npos) return false;
    // In "busy [10002]" the size is 12 and open is 5, so 12 - 5 - 2 = 5 characters are cut out:
    // "10002".
    const std::string digits = text.substr(open + 1, text.size() - open - 2);
    // Eighteen nines still fit in int64_t, so this limit keeps stoll from throwing. On every false
    // return number keeps its old value.
    if (digits.empty() || digits.size() > 18) return false;
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    number = std::stoll(digits);
    return true;
}

int CFrameReader::Receive(char* into, int length) {
    return patience_ == Patience::UntilTimeout ? TryRecvSock(conn_, into, length) : RecvSock(conn_, into, length);
}

int CFrameReader::ReadHead(replyhead& head, int* got) {
    char headBytes[kReplyHeadBytes];
    const int received = Receive(headBytes, kReplyHeadBytes);
    if (got != nullptr) *got = received;
    // A partial head counts as a failure and leaves head unchanged.
    if (received != kReplyHeadBytes) return RecvErrorCode(conn_);
    head = replyhead::ReadFrom(headBytes);
    return TK_SUCCESS;
}

bool CFrameReader::AnnouncedBody(const replyhead& head, int64_t maxBodyBytes, int64_t& length) {
    // The length is stored even when the answer is false, so that the caller can log what was
    // announced.
    length = static_cast<int64_t>(head.totalLength) - kReplyHeadBytes;
    return length >= 1 && length <= maxBodyBytes && length < INT_MAX;
}

int CFrameReader::ReadBody(char* into, int64_t length) {
    if (length <= 0 || length >= INT_MAX) return TK_ERR_NET_RECV;
    return Receive(into, static_cast<int>(length)) == length ? TK_SUCCESS : RecvErrorCode(conn_);
}

int CFrameReader::ReadBody(int64_t length, WarmBytes& body) {
    // The length must already have passed AnnouncedBody: the block is sized and its end byte
    // written before the other overload checks the range.
    body = TakeWarmBlock(static_cast<size_t>(length) + 1);
    if (!body) return TK_ERR_OUT_OF_MEMORY;
    body[length] = '\0';
    return ReadBody(body.get(), length);
}

int CFrameReader::ReadAnswer(const char* requestName, WarmBytes& answer, int64_t& answerLength,
                             const IErrorAnswerMapper* errorMapper, int64_t maxBodyBytes) {
    answer.reset();
    answerLength = 0;
    replyhead head;
    if (int code = ReadHead(head)) return code;
    if (head.totalLength < kReplyHeadBytes) return TK_ERR_NET_RECV;
    if (head.totalLength == kReplyHeadBytes) return TK_ERR_NO_DATA;
    int64_t bodyLength = 0;
    // The two checks above leave a length of at least 1, so a refusal here means it is too large.
    if (!AnnouncedBody(head, maxBodyBytes, bodyLength)) {
        LogError("[%s] answer announces %lld bytes, above the bound of %lld bytes; refused.\n", requestName,
                 static_cast<long long>(bodyLength), static_cast<long long>(maxBodyBytes));
        return TK_ERR_NET_RECV;
    }

    if (head.IsErrorAnswer()) return ReadErrorAnswer(requestName, head, bodyLength, errorMapper);

    // Without a lent place the capacity is 0, and as a body has at least 1 byte it then takes the
    // block path below.
    if (head.compressType == kCompressGzip && bodyLength <= gzipPlaceBytes_) {
        if (int code = ReadBody(gzipPlace_, bodyLength)) return code;
        // This runs only once the whole body is in, since the callback may end the connection.
        Received();
        return InflateAnswerBody(gzipPlace_, bodyLength, answer, answerLength);
    }
    WarmBytes body;
    if (int code = ReadBody(bodyLength, body)) return code;
    Received();
    if (head.compressType == kCompressPlain) {
        answer = std::move(body);
        answerLength = bodyLength;
        return TK_SUCCESS;
    }
    if (head.compressType == kCompressGzip) {
        return GunzipAnswer(body, bodyLength, answer, answerLength);
    }
    LogError("not support compress type %d.\n", static_cast<int>(head.compressType));
    return TK_ERR_SERVICE;
}

int CFrameReader::ReadErrorAnswer(const char* requestName, const replyhead& head, int64_t bodyLength,
                                  const IErrorAnswerMapper* errorMapper) {
    std::string text;
    // If the mapper declines the text, the body bytes stay in the socket, so no further head can
    // be read from this connection.
    if (errorMapper == nullptr || errorMapper->ReadsErrorText(head.answerKind)) {
        WarmBytes body;
        const int code = ReadBody(bodyLength, body);
        // Only a lack of memory keeps its own code; a failed receive of the error text is reported
        // as a service error.
        if (code == TK_ERR_OUT_OF_MEMORY) return code;
        if (code != TK_SUCCESS) return TK_ERR_SERVICE;
        Utf8ToAnsi(body.get(), text);
    }
    bool logIt = false;
    const int code = errorMapper != nullptr ? errorMapper->MapErrorAnswer(head.answerKind, text, logIt)
                                            : ErrorAnswerCode(head.answerKind, text, logIt);
    if (logIt) {
        LogError("[%s] [response %d] [error: %d, %s]\n", requestName, static_cast<int>(head.answerKind), code,
                 text.c_str());
    }
    return code;
}

int ErrorAnswerCode(uint8_t answerKind, const std::string& text, bool& logIt) {
    logIt = false;
    if (answerKind == 'e') return TK_ERR_NET_CONNECT_TIMEOUT;
    if (answerKind == 'f') return TK_ERR_SERVICE_TIMEOUT;
    int64_t number = 0;
    // A 'g' text without a readable number, or with one not listed here, falls through to the
    // logged service error, as does kind 'k'.
    if (answerKind == 'g' && TrailingBracketNumber(text, number)) {
        if (number == 10000 || number == 10001) return TK_ERR_INSUFFICIENT_ACCESS;
        if (number == 10002) return TK_ERR_REQUEST_FREQUENCY;
        if (number == 10003) return TK_ERR_INVALID_INDICATOR;
    }
    logIt = true;
    return TK_ERR_SERVICE;
}

}  // namespace tavrin
