#pragma once
// The wire format of the intraday series servers (types 8 stocks, 9 futures, 21 funds): the
// request frame, the 15-byte package header, the 9-byte keep-alive, the in-memory records of a
// queued request and of a received package, and CstPackageReader, the pure reader that cuts the
// received byte stream into packages. All integers are little-endian.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tavrin {

struct CodeInfo;

// Request kinds, and the kinds of the packages that answer them.
constexpr uint8_t kCstKindSeries = 1;
constexpr uint8_t kCstKindSeriesAfterHours = 4;
constexpr uint8_t kCstKindFund = 5;
constexpr uint8_t kCstPackageEmpty = 0;
constexpr uint8_t kCstPackageEnd = 2;

constexpr int kCstReplyHeadBytes = 15;
constexpr int kCstKeepAliveBytes = 9;
// A request frame longer than this is never sent.
constexpr int64_t kCstMaxFrameBytes = 1048576;

// One request as `cst` queues it for the request thread.
struct CstRequestRecord {
    std::vector<std::string> codes;  // code texts with market suffix, at most 255 bytes each
    std::vector<int32_t> indicatorIds;
    int32_t serialId = 0;
    int64_t startTime = 0;  // yyyymmddHHMMSS
    int64_t endTime = 0;
    uint8_t kind = kCstKindSeries;

    void Assign(const std::vector<CodeInfo>& infos);
};

// The frame's length: 31 + sum of (1 + L) over the codes + 4 per indicator id.
int64_t CstFrameLength(const CstRequestRecord& request);
// Writes the frame into `out` (room for CstFrameLength bytes). False, with nothing written, when the
// frame is longer than kCstMaxFrameBytes or a code text is longer than 255 bytes.
bool WriteCstRequestFrame(const CstRequestRecord& request, char* out, size_t room);
// The keep-alive: int32 9, uint8 0, int32 0.
std::string BuildCstKeepAlive();

// A package header, and the body behind it while the package is on its way to the decoder.
struct CstPackage {
    int32_t length = 0;   // header included
    uint8_t kind = 0;
    int32_t serialId = 0;
    int16_t reserved = 0;
    int32_t rawSize = 0;  // the body's size after inflation
    char* body = nullptr; // length - 15 bytes in the decoder's receive ring; null for a header alone

    static CstPackage ReadHead(const char* bytes);
    int32_t BodyLength() const { return length > kCstReplyHeadBytes ? length - kCstReplyHeadBytes : 0; }
    bool IsEnd() const { return kind == kCstPackageEnd && length == kCstReplyHeadBytes; }
};

// What the reader asks of its owner. OnHead sees every head; for a package with a body it names
// where the body's BodyLength bytes go (left null: they are read and dropped). OnPackage then
// hands over the complete package (`drained` when its body was dropped). A code other than 0 from
// OnHead stops the reader at once.
class CstPackageSink {
public:
    virtual int OnHead(const CstPackage& head, char*& body) = 0;
    virtual void OnPackage(const CstPackage& package, bool drained) = 0;

protected:
    ~CstPackageSink() = default;
};

// Cuts a byte stream into packages; keeps only the partial head and the body's progress between
// calls, so the stream may arrive in pieces of any size. No I/O, no lock: one owner.
class CstPackageReader {
public:
    // Consumes all `size` bytes unless the sink stops it: 0, or the sink's code.
    int Feed(const char* data, size_t size, CstPackageSink& sink);
    // Forgets a partial package; a body claimed for it is the owner's to give back first.
    void Reset();
    bool InFrame() const { return headFill_ != 0; }
    // The package being read: its head (once whole) and the body claimed for it (null while
    // draining or before the head is whole).
    const CstPackage& Partial() const { return package_; }
    // Bytes of the package being read so far, head included.
    int64_t BytesRead() const { return headFill_ + bodyFill_; }

private:
    int Begin(CstPackageSink& sink);
    void Finish(CstPackageSink& sink);

    char head_[kCstReplyHeadBytes] = {};
    int headFill_ = 0;  // 0 between packages; kCstReplyHeadBytes while a body is read
    CstPackage package_;
    bool draining_ = false;
    int32_t bodyFill_ = 0;
};

}  // namespace tavrin
