// The exchange of one bar request with a quote server of type 10 or 11, and the process-wide
// buffer compressed replies inflate into.
#include <libdeflate.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "core/lasting_instance.h"
#include "core/log_writer.h"
#include "core/memory_chunk.h"
#include "core/sock_conn.h"
#include "interface/frame_reader.h"
#include "intraday/bar_business.h"
#include "quotes/quote_frames.h"
#include "session/server_connect.h"
#include "session/server_list_mgr.h"

namespace tavrin {
namespace {

constexpr double kBytesPerMb = 1048576.0;

template <typename T>
void PutLe(char* at, T value) {
    std::memcpy(at, &value, sizeof value);
}

// The decode buffer and the lock that keeps one reply at a time inflating, growing and copying.
// Whole bodies inflate in one pass with libdeflate (several times zlib's speed on long runs).
struct CscDecodeBuffer {
    CscDecodeBuffer() : decompressor(libdeflate_alloc_decompressor()) {}
    std::mutex lock;
    cchunk chunk;
    libdeflate_decompressor* const decompressor;  // null when it could not be had
};

enum class InflateResult { Done, Full, Damaged };

// At process exit the block goes back (a chunk given an impossible size is left without one).
void DestroyCscDecodeBuffer();

CscDecodeBuffer& DecodeBuffer() { return LastingInstance<CscDecodeBuffer>(&DestroyCscDecodeBuffer); }

void DestroyCscDecodeBuffer() {
    CscDecodeBuffer& buffer = DecodeBuffer();
    std::lock_guard<std::mutex> guard(buffer.lock);
    buffer.chunk.Alloc(0);
}

// The next size after a full buffer: at least the compressed length's step, and at least double
// the present size, so a reply that inflates far beyond its step still reaches the limit in a few
// rounds.
int64_t GrownBufferBytes(int64_t present, int64_t compressedLength) {
    const int64_t step = kCscDecodeBufferFirstBytes * (8 * compressedLength / kCscDecodeBufferFirstBytes + 1);
    return std::min(kCscDecodeBufferMaxBytes, std::max(step, 2 * present));
}

// One inflation attempt into the buffer, with the inflated length on Done.
InflateResult InflateOnce(int compressFlag, CscDecodeBuffer& buffer, const char* input, int64_t inputLength,
                          int64_t& produced) {
    cchunk& chunk = buffer.chunk;
    if (chunk.Block() == nullptr) return InflateResult::Full;
    // A gzip body at least as long as the buffer cannot fit it: grown without a try.
    if (compressFlag == 1 && inputLength >= chunk.Capacity()) return InflateResult::Full;
    if (buffer.decompressor == nullptr) return InflateResult::Damaged;
    size_t actual = 0;
    const size_t room = static_cast<size_t>(chunk.Capacity());
    const libdeflate_result rc =
        compressFlag == 1
            ? libdeflate_gzip_decompress(buffer.decompressor, input, static_cast<size_t>(inputLength), chunk.Block(),
                                         room, &actual)
            : libdeflate_zlib_decompress(buffer.decompressor, input, static_cast<size_t>(inputLength), chunk.Block(),
                                         room, &actual);
    if (rc == LIBDEFLATE_INSUFFICIENT_SPACE) return InflateResult::Full;
    if (rc != LIBDEFLATE_SUCCESS) return InflateResult::Damaged;
    produced = static_cast<int64_t>(actual);
    return InflateResult::Done;
}

// Grows the buffer after it was found full: 0 to try again, or 10000005 when it may grow no more.
int GrowDecodeBuffer(cchunk& chunk, int64_t compressedLength) {
    const int64_t present = chunk.Block() == nullptr ? 0 : chunk.Capacity();
    LogError("your data size [%.2f MB], gzip decode buffer size [%.2f MB] not enough.\n",
             compressedLength / kBytesPerMb, present / kBytesPerMb);
    if (present >= kCscDecodeBufferMaxBytes) {
        LogError("gzip decode buffer is max size 200 MB, drop this data.\n");
        return TK_ERR_GZIP;
    }
    const int64_t grown = GrownBufferBytes(present, compressedLength);
    if (!chunk.Alloc(grown)) {
        LogError("gzip decode buffer create %.2f MB fail, drop this data.\n", grown / kBytesPerMb);
        LogInfo("i will create 20 MB memory buffer for next gzip decode.\n");
        if (chunk.Alloc(kCscDecodeBufferFallbackBytes)) {
            LogInfo("create 20 MB memory buffer success.\n");
        } else {
            LogError("create 20 MB memory buffer fail.\n");
        }
        return TK_ERR_GZIP;
    }
    LogInfo("gzip decode buffer create %.2f MB success.\n", grown / kBytesPerMb);
    return TK_SUCCESS;
}

}  // namespace

int ccscbusinessbase::BuildFrame(const CodeInfo& info, int64_t start, int64_t end, std::unique_ptr<char[]>& frame,
                                 int32_t& length, int period) const {
    frame.reset(new (std::nothrow) char[kBarRequestFrameBytes]);
    if (!frame) return TK_ERR_OUT_OF_MEMORY;
    QuoteReqHead head;
    head.bodyLength = kBarRequestFrameBytes - kQuoteReqHeadBytes;
    head.msgType = kQuoteBars;
    head.reserved = 0;
    head.serialId = 1;
    head.WriteTo(frame.get());
    char* body = frame.get() + kQuoteReqHeadBytes;
    PutLe<int64_t>(body, info.codeKey);
    PutLe<uint16_t>(body + 8, static_cast<uint16_t>(period));
    PutLe<uint8_t>(body + 10, 3);
    PutLe<int64_t>(body + 11, start);
    PutLe<int64_t>(body + 19, end);
    PutLe<int32_t>(body + 27, 0);
    length = kBarRequestFrameBytes;
    return TK_SUCCESS;
}

int ccscbusinessbase::SendAndRecv(const char* frame, int32_t length, int recvTimeoutSec,
                                  WarmBytes& body, int64_t& bodyLength) const {
    body.reset();
    bodyLength = 0;
    CSockConn conn;
    conn.sendTimeoutSec = kSendTimeoutSec;
    conn.recvTimeoutSec = recvTimeoutSec > 0 ? recvTimeoutSec : 0;
    QuoteRspHead head;
    int code = ConnectServerType(GetServerListMgr(), serverType_, conn);
    if (code == TK_SUCCESS) {
        CFrameReader reader(conn);
        char headBytes[kQuoteRspHeadBytes];
        if (TrySendSock(conn, frame, length) != length) {
            code = SendErrorCode(conn);
        } else if ((code = reader.ReadBody(headBytes, kQuoteRspHeadBytes)) == TK_SUCCESS) {
            head = QuoteRspHead::ReadFrom(headBytes);
            if (head.dataFlag == 0) {
                LogError("csc isResult is [%d],body len is [%d] \n", head.dataFlag, head.bodyLength);
                code = TK_ERR_SERVICE;
            } else if (head.bodyLength < 1) {
                LogError("csc body len is [%d] \n", head.bodyLength);
                code = TK_ERR_NO_DATA;
            } else {
                code = reader.ReadBody(head.bodyLength, body);
                if (code == TK_SUCCESS) bodyLength = head.bodyLength;
            }
        }
        CloseSock(conn);
        GetServerListMgr().CountRequestFailure(serverType_, code);
    }
    if (code != TK_SUCCESS) {
        body.reset();
        bodyLength = 0;
        return code;
    }
    if (head.compressFlag == 1 || head.compressFlag == 2) {
        code = InflateBarReply(head.compressFlag, body, bodyLength);
        if (code != TK_SUCCESS) {
            body.reset();
            bodyLength = 0;
        }
    }
    return code;
}

int InflateBarReply(int compressFlag, WarmBytes& body, int64_t& bodyLength) {
    CscDecodeBuffer& buffer = DecodeBuffer();
    std::lock_guard<std::mutex> guard(buffer.lock);
    if (buffer.chunk.Block() == nullptr) buffer.chunk.Alloc(kCscDecodeBufferFirstBytes);
    int64_t produced = 0;
    InflateResult result = InflateOnce(compressFlag, buffer, body.get(), bodyLength, produced);
    while (result == InflateResult::Full) {
        const int code = GrowDecodeBuffer(buffer.chunk, bodyLength);
        if (code != TK_SUCCESS) return code;
        result = InflateOnce(compressFlag, buffer, body.get(), bodyLength, produced);
    }
    if (result != InflateResult::Done) return TK_ERR_GZIP;
    std::unique_ptr<char[]> inflated(new (std::nothrow) char[static_cast<size_t>(produced) + 1]);
    if (!inflated) return TK_ERR_OUT_OF_MEMORY;
    std::memcpy(inflated.get(), buffer.chunk.Block(), static_cast<size_t>(produced));
    inflated[produced] = '\0';
    body = std::move(inflated);
    bodyLength = produced;
    return TK_SUCCESS;
}

int64_t CscDecodeBufferBytes() {
    CscDecodeBuffer& buffer = DecodeBuffer();
    std::lock_guard<std::mutex> guard(buffer.lock);
    return buffer.chunk.Block() == nullptr ? 0 : buffer.chunk.Capacity();
}

}  // namespace tavrin
