/*
 * Carries one request to a business server and brings its answer back, and can keep a written
 * record of requests. PackFrame puts a head before the text, ExchangeFrame sends that frame on a
 * new connection, and ReadAnswer splits the reply into error text or data. Gzip data passes
 * through one shared scratch buffer, which is locked during each inflation and keeps its grown
 * size for later answers. Callers own the blocks they receive, and the output parameters are
 * emptied first, so a failed call leaves no old answer behind. RecordCommand stands apart from the
 * exchange and depends on a switch and a marker file.
 */
#include "interface/frames.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/gzip.h"
#include "core/log_writer.h"
#include "core/settings.h"
#include "core/sock_conn.h"
#include "core/text_helpers.h"
#include "interface/TavrinAPI.h"
#include "platform/clock.h"
#include "session/login_info_mgr.h"
#include "session/server_connect.h"
#include "session/server_list_mgr.h"

namespace tavrin {
namespace {

constexpr int kLowestServerType = 1;
constexpr int kHighestServerType = 203;

// Writes the lowest byte first, whatever the byte order of the machine: 300 in 4 bytes becomes 2C
// 01 00 00.
void PutLittleEndian(char* out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

uint64_t GetLittleEndian(const char* in, int bytes) {
    uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) {
        // The cast to uint8_t matters where char is signed: a byte such as FA would otherwise
        // extend to a negative number and set all the higher bits.
        value = (value << 8) | static_cast<uint8_t>(in[i]);
    }
    return value;
}

}  // namespace

bool TrailingBracketNumber(const std::string& text, int64_t& number) {
    if (text.empty() || text.back() != ']') return false;
    const size_t open = text.rfind('[', text.size() - 1);
    if (open == std::string::npos) return false;
    // The count leaves out both brackets: for "x[10003]" it is 8 - 1 - 2 = 5.
    const std::string digits = text.substr(open + 1, text.size() - open - 2);
    // At most 18 digits are accepted, which int64_t can hold, so the conversion below cannot go
    // out of range.
    if (digits.empty() || digits.size() > 18) return false;
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    number = std::stoll(digits);
    return true;
}

namespace {

double Megabytes(int64_t bytes) { return static_cast<double>(bytes) / CInflateBuffer::kMegabyte; }

// The body block comes from ReadAnswer with its end byte already set, which is what ends the text
// for the conversion. A failed receive gives the service error here, not the connection's own
// receive code.
int ReadErrorAnswer(const char* requestName, CSockConn& conn, const replyhead& head, char* body,
                    int64_t bodyLength, const IErrorAnswerMapper* errorMapper) {
    if (TryRecvSock(conn, body, static_cast<int>(bodyLength)) != bodyLength) {
        return TK_ERR_SERVICE;
    }
    std::string text;
    Utf8ToAnsi(body, text);
    bool logIt = false;
    const int code = errorMapper != nullptr ? errorMapper->MapErrorAnswer(head.answerKind, text, logIt)
                                            : ErrorAnswerCode(head.answerKind, text, logIt);
    if (logIt) {
        LogError("[%s] [response %d] [error: %d, %s]\n", requestName, static_cast<int>(head.answerKind), code,
                 text.c_str());
    }
    return code;
}

}  // namespace

// ---- Heads and frames -----------------------------------------------------------------------

void requesthead::WriteTo(char* out) const {
    // The caller provides at least 14 bytes. The fields are written one by one at fixed offsets,
    // so padding in the struct never reaches the wire.
    out[0] = static_cast<char>(lead);
    PutLittleEndian(out + 1, totalLength, 4);
    PutLittleEndian(out + 5, requestType, 8);
    out[13] = static_cast<char>(requestClass);
}

replyhead replyhead::ReadFrom(const char* in) {
    replyhead head;
    // The four bytes are read unsigned and then taken as signed, so FF FF FF FF becomes -1, which
    // ReadAnswer refuses as shorter than a head.
    head.totalLength = static_cast<int32_t>(static_cast<uint32_t>(GetLittleEndian(in + 1, 4)));
    head.messageType = static_cast<uint8_t>(in[6]);
    head.compressType = static_cast<uint8_t>(in[7]);
    head.answerKind = static_cast<uint8_t>(in[9]);
    head.subCode = static_cast<uint8_t>(in[12]);
    return head;
}

bool replyhead::IsErrorAnswer() const {
    return answerKind == 'e' || answerKind == 'f' || answerKind == 'g' || answerKind == 'k';
}

int PackFrame(uint64_t requestType, uint8_t requestClass, const char* text, int64_t length,
              std::unique_ptr<char[]>& frame, int64_t& frameLength) {
    frame.reset();
    frameLength = 0;
    // The block holds the head, the text and one spare byte: 100 bytes of text need 115, while
    // frameLength becomes 114.
    const int64_t allocation = length + kRequestHeadBytes + 1;
    // A frame's total travels as 32 bits and the sends count in int.
    if (length < 0 || allocation > INT_MAX) {
        LogError("new memory %lld fail.\n", static_cast<long long>(allocation));
        return TK_ERR_OUT_OF_MEMORY;
    }
    // The trailing parentheses zero the block, and that is what sets the spare byte after the
    // text.
    frame.reset(new (std::nothrow) char[static_cast<size_t>(allocation)]());
    if (!frame) {
        LogError("new memory %d fail.\n", static_cast<int>(allocation));
        return TK_ERR_OUT_OF_MEMORY;
    }
    requesthead head;
    head.totalLength = static_cast<uint32_t>(length + kRequestHeadBytes);
    head.requestType = requestType;
    head.requestClass = requestClass;
    head.WriteTo(frame.get());
    // With a length of 0 the copy is skipped, so text may then be null.
    if (length > 0) std::memcpy(frame.get() + kRequestHeadBytes, text, static_cast<size_t>(length));
    frameLength = length + kRequestHeadBytes;
    return TK_SUCCESS;
}

// ---- Exchange -------------------------------------------------------------------------------

int ExchangeFrame(const ExchangeParty& party, const char* frame, int64_t frameLength,
                  std::unique_ptr<char[]>& answer, int64_t& answerLength) {
    answer.reset();
    answerLength = 0;
    // The range is checked before any connection is made; a type outside 1 to 203 is treated as an
    // internal error of the caller.
    if (party.serverType < kLowestServerType || party.serverType > kHighestServerType) {
        LogAssertFalse();
        return TK_ERR_INTERNAL;
    }
    // The upper bound keeps the cast to int in the send below from losing bits.
    if (frame == nullptr || frameLength <= 0 || frameLength > INT_MAX) return TK_ERR_INTERNAL;

    // One connection per request; its destructor closes it on every path.
    CSockConn conn;
    conn.sendTimeoutSec = party.sendTimeoutSec;
    conn.recvTimeoutSec = party.recvTimeoutSec;
    int code = ConnectServerType(GetServerListMgr(), party.serverType, conn);
    if (code != TK_SUCCESS) return code;

    if (TrySendSock(conn, frame, static_cast<int>(frameLength)) != frameLength) {
        // The error code is taken from the connection before CloseSock runs. A partial send counts
        // as a failure, and no answer is awaited after it.
        code = SendErrorCode(conn);
    } else {
        code = ReadAnswer(party.name, conn, answer, answerLength, party.errorMapper);
    }
    CloseSock(conn);
    return code;
}

int ReadAnswer(const char* requestName, CSockConn& conn, std::unique_ptr<char[]>& answer,
               int64_t& answerLength, const IErrorAnswerMapper* errorMapper) {
    answer.reset();
    answerLength = 0;
    char headBytes[kReplyHeadBytes];
    if (TryRecvSock(conn, headBytes, kReplyHeadBytes) != kReplyHeadBytes) return RecvErrorCode(conn);
    const replyhead head = replyhead::ReadFrom(headBytes);
    // A total below 13 cannot even cover the head; exactly 13 is a valid frame with no body. After
    // both checks the body length is at least 1.
    if (head.totalLength < kReplyHeadBytes) return TK_ERR_NET_RECV;
    if (head.totalLength == kReplyHeadBytes) return TK_ERR_NO_DATA;

    // The peer names the size: the block is not zeroed, so pages are only touched as bytes land.
    const int64_t bodyLength = static_cast<int64_t>(head.totalLength) - kReplyHeadBytes;
    // The subtraction is done in 64 bits, and the extra byte holds the zero that ends the body.
    // Error texts and data share this one block.
    std::unique_ptr<char[]> body(new (std::nothrow) char[static_cast<size_t>(bodyLength) + 1]);
    if (!body) return TK_ERR_OUT_OF_MEMORY;
    body[bodyLength] = '\0';

    if (head.IsErrorAnswer()) {
        return ReadErrorAnswer(requestName, conn, head, body.get(), bodyLength, errorMapper);
    }
    if (TryRecvSock(conn, body.get(), static_cast<int>(bodyLength)) != bodyLength) return RecvErrorCode(conn);
    if (head.compressType == kCompressPlain) {
        // A plain body is handed over without a copy, as its end byte is already in place.
        answer = std::move(body);
        answerLength = bodyLength;
        return TK_SUCCESS;
    }
    if (head.compressType == kCompressGzip) {
        // The compressed block is given up here: Inflate frees it whatever the result.
        return GunzipAnswer(body, bodyLength, answer, answerLength);
    }
    LogError("not support compress type %d.\n", static_cast<int>(head.compressType));
    return TK_ERR_SERVICE;
}

int ErrorAnswerCode(uint8_t answerKind, const std::string& text, bool& logIt) {
    logIt = false;
    if (answerKind == 'e') return TK_ERR_NET_CONNECT_TIMEOUT;
    if (answerKind == 'f') return TK_ERR_SERVICE_TIMEOUT;
    int64_t number = 0;
    // A text ending in "[10002]" gives the request frequency code without a log line, while
    // "[10004]" or a missing number goes on to the logged service error.
    if (answerKind == 'g' && TrailingBracketNumber(text, number)) {
        if (number == 10000 || number == 10001) return TK_ERR_INSUFFICIENT_ACCESS;
        if (number == 10002) return TK_ERR_REQUEST_FREQUENCY;
        if (number == 10003) return TK_ERR_INVALID_INDICATOR;
    }
    logIt = true;
    return TK_ERR_SERVICE;
}

// ---- Inflate buffer -------------------------------------------------------------------------

CInflateBuffer::CInflateBuffer(int64_t initialBytes, int64_t stepBytes, int64_t maxBytes)
    : initialBytes_(initialBytes), stepBytes_(stepBytes), maxBytes_(std::min(maxBytes, cchunk::kMaxBytes)) {
    // The result is not checked: if there is no block and the capacity is 0, the first inflation
    // finds the buffer too small and tries to grow it.
    Recreate(initialBytes_);
}

int CInflateBuffer::Inflate(std::unique_ptr<char[]>& compressed, int64_t compressedLength,
                            std::unique_ptr<char[]>& inflated, int64_t& inflatedLength) {
    inflated.reset();
    inflatedLength = 0;
    int code;
    {
        CriticalSectionGuard guard(lock_);
        code = InflateLocked(compressed.get(), compressedLength, inflated, inflatedLength);
    }
    // The input is freed on success and failure alike, after the lock is released so that other
    // threads do not wait for it.
    compressed.reset();
    return code;
}

int64_t CInflateBuffer::Size() const {
    CriticalSectionGuard guard(lock_);
    return chunk_.Capacity();
}

// Tries the current block, grows it when the output does not fit, and starts again from the first
// compressed byte. The caller must hold lock_, because the result sits in the shared block until
// it is copied out.
int CInflateBuffer::InflateLocked(const char* compressed, int64_t compressedLength,
                                  std::unique_ptr<char[]>& inflated, int64_t& inflatedLength) {
    if (compressed == nullptr || compressedLength <= 0) return TK_ERR_GZIP;
    int result = kGzipOutputFull;
    size_t produced = 0;
    while (true) {
        const int64_t size = chunk_.Capacity();
        // Input at least as large as the buffer is not tried at all but goes straight to growth.
        if (compressedLength < size) {
            // This value goes in as the room available and comes back as the number of bytes
            // written, so it has to be set again on each round.
            produced = static_cast<size_t>(size);
            result = GzipDecompress(chunk_.Block(), produced, compressed, static_cast<size_t>(compressedLength));
            if (result != kGzipOutputFull) break;
        }
        LogError("your data size [%.2f MB], gzip decode buffer size [%.2f MB] not enough.\n",
                 Megabytes(compressedLength), Megabytes(size));
        // This check ends the loop: each growth asks for a larger size until the maximum is
        // reached, and a body that still does not fit is dropped.
        if (size >= maxBytes_) {
            LogError("gzip decode buffer is max size %lld MB, drop this data.\n",
                     static_cast<long long>(maxBytes_ / kMegabyte));
            return TK_ERR_GZIP;
        }
        const int64_t next = NextSize(compressedLength);
        if (Recreate(next)) {
            LogInfo("gzip decode buffer create %.2f MB success.\n", Megabytes(next));
            continue;
        }
        const long long fallbackMb = static_cast<long long>(initialBytes_ / kMegabyte);
        LogInfo("gzip decode buffer create %.2f MB fail, drop this data.\n", Megabytes(next));
        LogInfo("i will create %lld MB memory buffer for next gzip decode.\n", fallbackMb);
        // The present answer is lost either way; going back to the initial size only gives the
        // next one a buffer to work with.
        if (Recreate(initialBytes_)) {
            LogInfo("create %lld MB memory buffer success.\n", fallbackMb);
        } else {
            LogError("create %lld MB memory buffer fail.\n", fallbackMb);
        }
        return TK_ERR_GZIP;
    }
    if (result != 0) return TK_ERR_GZIP;

    // The answer gets a block of its own, sized to the output, so the scratch block can be reused
    // once the lock is released.
    inflated.reset(new (std::nothrow) char[produced + 1]);
    if (!inflated) return TK_ERR_OUT_OF_MEMORY;
    std::memcpy(inflated.get(), chunk_.Block(), produced);
    inflated[produced] = '\0';
    inflatedLength = static_cast<int64_t>(produced);
    return TK_SUCCESS;
}

// Every growth adds at least one step and is chosen from eight times the compressed size.
int64_t CInflateBuffer::NextSize(int64_t compressedLength) const {
    // With steps of 100 MB, 30 MB compressed gives 240 / 100 + 1 = 3 steps, or 300 MB.
    int64_t next = (8 * compressedLength / stepBytes_ + 1) * stepBytes_;
    // For 5 MB compressed the estimate is only 100 MB; with 100 MB already in use this line raises
    // it to 200 MB, so a retry never repeats the same size.
    next = std::max(next, chunk_.Capacity() + stepBytes_);
    // The cap comes last, so the final growth may be smaller than a full step.
    return std::min(next, maxBytes_);
}

bool CInflateBuffer::Recreate(int64_t bytes) { return chunk_.Alloc(bytes); }

CInflateBuffer& GetInflateBuffer() {
    // The language builds a local static once, even when several threads arrive together.
    static CInflateBuffer buffer;
    return buffer;
}

int GunzipAnswer(std::unique_ptr<char[]>& compressed, int64_t compressedLength, std::unique_ptr<char[]>& inflated,
                 int64_t& inflatedLength) {
    return GetInflateBuffer().Inflate(compressed, compressedLength, inflated, inflatedLength);
}

// ---- Request record -------------------------------------------------------------------------

namespace {

std::atomic<int> g_recordSwitch{0};

RecordWriter& Recorder() {
    static RecordWriter writer;
    return writer;
}

// True for a file or a folder; any failure of stat, not just a missing entry, counts as absent.
bool PathExists(const std::string& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0;
}

}  // namespace

// Any nonzero value is stored as 1, the one value RecordCommand accepts.
void SetRecordCommandSwitch(int on) { g_recordSwitch.store(on != 0 ? 1 : 0); }

int GetRecordCommandSwitch() { return g_recordSwitch.load(); }

void RecordCommand(const std::string& name, const std::string& text, int serverType) {
    // The switch is tested first, so that while recording is off a request costs no path lookup or
    // file check.
    if (GetRecordCommandSwitch() != 1) return;
    const std::string folder = GetServerListMgr().GetServerListPath();
    // Folder and file name are joined without a separator, so the folder path has to end in one.
    if (folder.empty() || !PathExists(folder + kRecordMarkerName)) return;

    // Read from the store before the recorder's lock is taken (the store's lock is outer).
    CLoginInfoMgr& store = GetLoginInfoMgr();
    const std::string uniqueId = store.GetUniqueId();
    const std::string token = store.GetToken();
    // The request text may itself contain the tokens, so it is masked separately from the token
    // field of the record.
    const std::string maskedText = MaskSecrets(text, {token, GetSetting(Setting::ScreeningToken)});
    const std::string maskedToken(token.size(), '*');

    const LocalTime now = GetLocalTime();
    char timeText[64];
    std::snprintf(timeText, sizeof timeText, "%d-%02d-%02d %02d:%02d:%02d", now.year, now.month, now.day, now.hour,
                  now.minute, now.second);
    // The request text is passed as an argument and not as the format, so percent signs in it are
    // written as they are.
    AppendFormatToFile(Recorder(), (folder + kRecordFileName).c_str(),
                       "\r\nFunction[%s] Time[%s] uid[%s] Token[%s] ServerType[%d]\r\n"
                       "-------------------------------\r\n%s\r\n-------------------------------\r\n",
                       name.c_str(), timeText, uniqueId.c_str(), maskedToken.c_str(), serverType, maskedText.c_str());
}

std::string MaskSecrets(std::string text, std::initializer_list<std::string> secrets) {
    for (const std::string& secret : secrets) {
        // Masking keeps the length: with the secret "XY", "a=XY;" becomes "a=**;". An empty secret
        // has nothing to match and is skipped.
        if (!secret.empty()) StringReplaceAll(text, secret, std::string(secret.size(), '*'));
    }
    return text;
}

}  // namespace tavrin
