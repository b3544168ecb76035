// The exchange of one bar request with a quote server of type 10 or 11, and the process-wide
// buffer compressed replies inflate into.
#include <libdeflate.h>
#include <zlib.h>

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
#include "quotes/quote_reply.h"
#include "session/server_connect.h"
#include "session/server_list_mgr.h"

namespace tavrin {
namespace {

constexpr double kBytesPerMb = 1048576.0;
// The largest receive block kept for the next reply.
constexpr int64_t kKeptReceiveBytes = 64LL << 20;
// The first bytes of a compressed body, read before the rest: they give the bar count.
constexpr int64_t kPeekBytes = 16384;

template <typename T>
void PutLe(char* at, T value) {
    std::memcpy(at, &value, sizeof value);
}

// The decode buffer and the lock that keeps one reply at a time inflating and growing. Whole
// bodies inflate in one pass with libdeflate (several times zlib's speed on long runs).
// The block a reply inflated into is lent to its decoder instead of copied out (an inflated body
// is several megabytes, and a fresh copy's pages cost more than the decode); the buffer keeps its
// size and takes the block back when the body is dropped. A reply arriving while the block is lent
// (calls at the same time) inflates into a spare block of the same size.
struct CscDecodeBuffer {
    CscDecodeBuffer() : chunk(std::make_unique<cchunk>()) {}
    std::mutex lock;
    std::unique_ptr<cchunk> chunk;  // null while its block is lent and no spare came back
    std::unique_ptr<cchunk> spare;  // a block given back while `chunk` had one
    int64_t bytes = 0;              // the buffer's size, whether its block is here or lent
    std::unique_ptr<cchunk> received;  // the kept block compressed and plain replies are read into
    // Made at the first reply, and asked for again at the next one when memory failed.
    libdeflate_decompressor* decompressor = nullptr;
};

enum class InflateResult { Done, Full, Damaged, NoMemory };

// At process exit the block goes back (a chunk given an impossible size is left without one).
void DestroyCscDecodeBuffer();

CscDecodeBuffer& DecodeBuffer() { return LastingInstance<CscDecodeBuffer>(&DestroyCscDecodeBuffer); }

void DestroyCscDecodeBuffer() {
    CscDecodeBuffer& buffer = DecodeBuffer();
    std::lock_guard<std::mutex> guard(buffer.lock);
    if (buffer.chunk) buffer.chunk->Alloc(0);
    buffer.spare.reset();
    buffer.received.reset();
    buffer.bytes = 0;
    libdeflate_free_decompressor(buffer.decompressor);
    buffer.decompressor = nullptr;
}

// The block the next reply inflates into, of the buffer's size: the buffer's own, a spare, or a
// new one while the others are lent. Called with the lock held.
void ProvideDecodeBlock(CscDecodeBuffer& buffer) {
    if (!buffer.chunk) {
        buffer.chunk = std::move(buffer.spare);
        if (!buffer.chunk) buffer.chunk = std::make_unique<cchunk>();
    }
    if (buffer.bytes > 0 && buffer.chunk->Capacity() != buffer.bytes) buffer.chunk->Alloc(buffer.bytes);
}

// A lent inflation block comes back: kept when it has the buffer's size and a place is free, else
// freed. A receive block is kept when it is the largest one seen, up to kKeptReceiveBytes.
void ReturnDecodeBlock(std::unique_ptr<cchunk> block, BarReplyBody::Block kind) {
    CscDecodeBuffer& buffer = DecodeBuffer();
    std::lock_guard<std::mutex> guard(buffer.lock);
    if (block->Block() == nullptr) return;
    if (kind == BarReplyBody::Block::Received) {
        if (block->Capacity() <= kKeptReceiveBytes &&
            (!buffer.received || buffer.received->Capacity() < block->Capacity())) {
            buffer.received = std::move(block);
        }
        return;
    }
    if (block->Capacity() != buffer.bytes) return;
    if (!buffer.chunk) {
        buffer.chunk = std::move(block);
    } else if (!buffer.spare) {
        buffer.spare = std::move(block);
    }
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
    cchunk& chunk = *buffer.chunk;
    if (chunk.Block() == nullptr) return InflateResult::Full;
    // A gzip body at least as long as the buffer cannot fit it: grown without a try.
    if (compressFlag == 1 && inputLength >= chunk.Capacity()) return InflateResult::Full;
    if (buffer.decompressor == nullptr) buffer.decompressor = libdeflate_alloc_decompressor();
    if (buffer.decompressor == nullptr) return InflateResult::NoMemory;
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

// Grows the block after it was found full: 0 to try again, 10000005 when it may grow no more, or
// 10000003 when memory for it failed.
int GrowDecodeBlock(cchunk& chunk, int64_t compressedLength) {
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
        return TK_ERR_OUT_OF_MEMORY;
    }
    LogInfo("gzip decode buffer create %.2f MB success.\n", grown / kBytesPerMb);
    return TK_SUCCESS;
}

// Grows the buffer after it was found full: 0 to try again, or GrowDecodeBlock's failure.
// A spare of the old size is freed; the buffer's size follows its block.
int GrowDecodeBuffer(CscDecodeBuffer& buffer, int64_t compressedLength) {
    buffer.spare.reset();
    const int code = GrowDecodeBlock(*buffer.chunk, compressedLength);
    buffer.bytes = buffer.chunk->Block() == nullptr ? 0 : buffer.chunk->Capacity();
    return code;
}

// The bar count in the first bytes of a compressed reply (1 gzip, 2 zlib), inflated alone so that
// the record's memory can be made while the whole body inflates; false when they do not inflate.
bool PeekBarCount(int compressFlag, const char* input, int64_t length, int64_t& count) {
    z_stream stream{};
    if (inflateInit2(&stream, compressFlag == 1 ? 16 + MAX_WBITS : MAX_WBITS) != Z_OK) return false;
    unsigned char head[kBarReplyHeadBytes];
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input));
    stream.avail_in = static_cast<uInt>(std::min<int64_t>(length, UINT32_MAX));
    stream.next_out = head;
    stream.avail_out = sizeof head;
    const int rc = inflate(&stream, Z_SYNC_FLUSH);
    const bool whole = (rc == Z_OK || rc == Z_STREAM_END) && stream.avail_out == 0;
    inflateEnd(&stream);
    if (!whole) return false;
    int32_t n = 0;
    std::memcpy(&n, head + 10, sizeof n);
    count = n;
    return n > 0;
}

// Reads the reply's body. A compressed body's first bytes come first, so that `helper` (may be
// null) starts on the bar count they give while the rest arrives.
int ReadBarBody(CFrameReader& reader, const QuoteRspHead& head, char* into, BarCallHelper* helper) {
    int64_t first = 0;
    if (helper != nullptr && (head.compressFlag == 1 || head.compressFlag == 2) &&
        head.bodyLength > kPeekBytes) {
        first = kPeekBytes;
        const int code = reader.ReadBody(into, first);
        if (code != TK_SUCCESS) return code;
        int64_t bars = 0;
        if (PeekBarCount(head.compressFlag, into, first, bars)) helper->Start(bars);
    }
    return reader.ReadBody(into + first, head.bodyLength - first);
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

int ccscbusinessbase::SendAndRecv(const char* frame, int32_t length, int recvTimeoutSec, BarReplyBody& body,
                                  BarCallHelper* helper) const {
    body.Reset();
    CSockConn conn;
    conn.sendTimeoutSec = kSendTimeoutSec;
    conn.recvTimeoutSec = recvTimeoutSec > 0 ? recvTimeoutSec : 0;
    QuoteRspHead head;
    int code = ConnectServerType(GetServerListMgr(), serverType_, conn);
    if (code == TK_SUCCESS) {
        CFrameReader reader(conn);
        if (TrySendSock(conn, frame, length) != length) {
            code = SendErrorCode(conn);
        } else if ((code = ReadQuoteReplyHead(reader, "csc", kCscDecodeBufferMaxBytes, head)) == TK_SUCCESS) {
            if (head.dataFlag == 0) {
                LogError("csc isResult is [%d],body len is [%d] \n", head.dataFlag, head.bodyLength);
                code = TK_ERR_SERVICE;
            } else if (head.bodyLength < 1) {
                LogError("csc body len is [%d] \n", head.bodyLength);
                code = TK_ERR_NO_DATA;
            } else {
                std::unique_ptr<cchunk> received = TakeReceiveBlock(static_cast<int64_t>(head.bodyLength) + 1);
                if (!received) {
                    code = TK_ERR_OUT_OF_MEMORY;
                } else if ((code = ReadBarBody(reader, head, received->Block(), helper)) == TK_SUCCESS) {
                    received->Block()[head.bodyLength] = '\0';
                    body.Lend(std::move(received), BarReplyBody::Block::Received, head.bodyLength);
                }
            }
        }
        CloseSock(conn);
    }
    // Every outcome of the network part counts, a failed connect too.
    GetServerListMgr().CountRequestFailure(serverType_, code);
    if (code != TK_SUCCESS) {
        body.Reset();
        return code;
    }
    if (head.compressFlag == 1 || head.compressFlag == 2) {
        code = InflateBarReply(head.compressFlag, body);
        if (code != TK_SUCCESS) body.Reset();
    }
    return code;
}

int InflateBarReply(int compressFlag, BarReplyBody& body) {
    CscDecodeBuffer& buffer = DecodeBuffer();
    std::unique_ptr<cchunk> inflatedBlock;
    std::unique_ptr<char[]> inflatedCopy;
    int64_t produced = 0;
    {
        std::lock_guard<std::mutex> guard(buffer.lock);
        ProvideDecodeBlock(buffer);
        if (buffer.chunk->Block() == nullptr && buffer.bytes == 0) {
            buffer.chunk->Alloc(kCscDecodeBufferFirstBytes);
            if (buffer.chunk->Block() != nullptr) buffer.bytes = kCscDecodeBufferFirstBytes;
        }
        const int64_t bodyLength = body.Length();
        InflateResult result = InflateOnce(compressFlag, buffer, body.Data(), bodyLength, produced);
        while (result == InflateResult::Full) {
            const int code = GrowDecodeBuffer(buffer, bodyLength);
            if (code != TK_SUCCESS) return code;
            result = InflateOnce(compressFlag, buffer, body.Data(), bodyLength, produced);
        }
        if (result == InflateResult::NoMemory) {
            LogError("gzip decompressor create fail, drop this data.\n");
            return TK_ERR_OUT_OF_MEMORY;
        }
        if (result != InflateResult::Done) return TK_ERR_GZIP;
        if (produced < buffer.chunk->Capacity()) {
            buffer.chunk->Block()[produced] = '\0';
            inflatedBlock = std::move(buffer.chunk);
        } else {
            inflatedCopy.reset(new (std::nothrow) char[static_cast<size_t>(produced) + 1]);
            if (!inflatedCopy) return TK_ERR_OUT_OF_MEMORY;
            std::memcpy(inflatedCopy.get(), buffer.chunk->Block(), static_cast<size_t>(produced));
            inflatedCopy[produced] = '\0';
        }
    }
    // Outside the lock: replacing the body gives its received block back, which takes the lock.
    if (inflatedBlock) {
        body.Lend(std::move(inflatedBlock), BarReplyBody::Block::Inflated, produced);
    } else {
        body.Assign(std::move(inflatedCopy), produced);
    }
    return TK_SUCCESS;
}

std::unique_ptr<cchunk> TakeReceiveBlock(int64_t bytes) {
    CscDecodeBuffer& buffer = DecodeBuffer();
    {
        std::lock_guard<std::mutex> guard(buffer.lock);
        if (buffer.received && buffer.received->Capacity() >= bytes) return std::move(buffer.received);
    }
    auto block = std::make_unique<cchunk>();
    if (!block->Alloc(bytes)) return nullptr;
    return block;
}

int64_t CscDecodeBufferBytes() {
    CscDecodeBuffer& buffer = DecodeBuffer();
    std::lock_guard<std::mutex> guard(buffer.lock);
    return buffer.bytes;
}

// ---- BarReplyBody --------------------------------------------------------------------------------

BarReplyBody::~BarReplyBody() { Reset(); }

const char* BarReplyBody::Data() const { return lent_ ? lent_->Block() : bytes_.get(); }

void BarReplyBody::Reset() {
    bytes_.reset();
    if (lent_) ReturnDecodeBlock(std::move(lent_), lentKind_);
    length_ = 0;
}

void BarReplyBody::Assign(std::unique_ptr<char[]> bytes, int64_t length) {
    Reset();
    bytes_ = std::move(bytes);
    length_ = length;
}

void BarReplyBody::Lend(std::unique_ptr<cchunk> block, Block kind, int64_t length) {
    Reset();
    lent_ = std::move(block);
    lentKind_ = kind;
    length_ = length;
}

}  // namespace tavrin
