/*
 * Builds the request frame and keep-alive bytes and cuts a received byte stream back into
 * packages. WriteCstRequestFrame takes its size from CstFrameLength and lays the fields down in a
 * fixed order through Put. On the way in, Feed gathers a 15-byte head, Begin shows it to the sink
 * and learns where the body goes, and Finish hands the whole package over. headFill_ selects the
 * stage, so a head or body split between calls resumes where it stopped.
 */
#include "intraday/cst_frames.h"

#include <algorithm>
#include <cstring>

#include "interface/code_info_mgr.h"

namespace tavrin {
namespace {

// Copies the value in host byte order, so the little-endian wire format relies on a little-endian
// host. The returned pointer is where the next field starts.
template <typename T>
char* Put(char* at, T value) {
    std::memcpy(at, &value, sizeof(T));
    return at + sizeof(T);
}

// memcpy because the fields are unaligned: in a package head, serialId starts at byte 5.
template <typename T>
T Get(const char* at) {
    T value{};
    std::memcpy(&value, at, sizeof(T));
    return value;
}

}  // namespace

void CstRequestRecord::Assign(const std::vector<CodeInfo>& infos) {
    codes.clear();
    for (const CodeInfo& info : infos) codes.push_back(info.code);
}

// The fixed 31 bytes are 4 + 1 + 4 + 4 before the codes and 8 + 8 + 2 after them. One 9-byte code
// and two indicator ids give 31 + 10 + 8 = 49.
int64_t CstFrameLength(const CstRequestRecord& request) {
    int64_t length = 31 + 4 * static_cast<int64_t>(request.indicatorIds.size());
    for (const std::string& code : request.codes) length += 1 + static_cast<int64_t>(code.size());
    return length;
}

bool WriteCstRequestFrame(const CstRequestRecord& request, char* out, size_t room) {
    const int64_t length = CstFrameLength(request);
    // The indicator count travels as an int16, hence 32767. All checks come before the first Put,
    // so a refusal leaves the buffer untouched.
    if (length > kCstMaxFrameBytes || static_cast<uint64_t>(length) > room || request.indicatorIds.size() > 32767) {
        return false;
    }
    for (const std::string& code : request.codes) {
        if (code.size() > 255) return false;
    }
    char* at = Put<int32_t>(out, static_cast<int32_t>(length));
    at = Put<uint8_t>(at, request.kind);
    at = Put<int32_t>(at, request.serialId);
    at = Put<int32_t>(at, static_cast<int32_t>(request.codes.size()));
    for (const std::string& code : request.codes) {
        at = Put<uint8_t>(at, static_cast<uint8_t>(code.size()));
        std::memcpy(at, code.data(), code.size());
        at += code.size();
    }
    at = Put<int64_t>(at, request.startTime);
    at = Put<int64_t>(at, request.endTime);
    at = Put<int16_t>(at, static_cast<int16_t>(request.indicatorIds.size()));
    for (int32_t id : request.indicatorIds) at = Put<int32_t>(at, id);
    return true;
}

std::string BuildCstKeepAlive() {
    std::string frame(kCstKeepAliveBytes, '\0');
    char* at = Put<int32_t>(&frame[0], kCstKeepAliveBytes);
    at = Put<uint8_t>(at, 0);
    Put<int32_t>(at, 0);
    return frame;
}

CstPackage CstPackage::ReadHead(const char* bytes) {
    CstPackage package;
    package.length = Get<int32_t>(bytes);
    package.kind = Get<uint8_t>(bytes + 4);
    package.serialId = Get<int32_t>(bytes + 5);
    package.reserved = Get<int16_t>(bytes + 9);
    package.rawSize = Get<int32_t>(bytes + 11);
    return package;
}

// For a 20-byte package arriving as 12 and then 18 bytes, the first call stores 12 head bytes; the
// second takes 3 more, then 5 body bytes, and the last 10 start the next head.
int CstPackageReader::Feed(const char* data, size_t size, CstPackageSink& sink) {
    while (size > 0) {
        if (headFill_ < kCstReplyHeadBytes) {
            const size_t take = std::min(size, static_cast<size_t>(kCstReplyHeadBytes - headFill_));
            std::memcpy(head_ + headFill_, data, take);
            headFill_ += static_cast<int>(take);
            data += take;
            size -= take;
            if (headFill_ < kCstReplyHeadBytes) return 0;
            if (int code = Begin(sink)) return code;
            continue;
        }
        const size_t take = std::min(size, static_cast<size_t>(package_.BodyLength() - bodyFill_));
        // A drained body is still counted, which keeps the stream aligned on the next head.
        if (!draining_) std::memcpy(package_.body + bodyFill_, data, take);
        bodyFill_ += static_cast<int32_t>(take);
        data += take;
        size -= take;
        if (bodyFill_ == package_.BodyLength()) Finish(sink);
    }
    return 0;
}

void CstPackageReader::Reset() {
    headFill_ = 0;
    bodyFill_ = 0;
    draining_ = false;
    package_ = CstPackage();
}

int CstPackageReader::Begin(CstPackageSink& sink) {
    package_ = CstPackage::ReadHead(head_);
    bodyFill_ = 0;
    char* body = nullptr;
    if (int code = sink.OnHead(package_, body)) {
        Reset();
        return code;
    }
    // A length of 15 or less means no body. It must finish here, since Feed may have no more bytes
    // to trigger it, and body stays null whatever the sink set.
    if (package_.BodyLength() == 0) {
        Finish(sink);
        return 0;
    }
    package_.body = body;
    draining_ = body == nullptr;
    return 0;
}

void CstPackageReader::Finish(CstPackageSink& sink) {
    // The copy is taken before Reset clears package_, and the reset comes before the callback, so
    // the sink finds the reader between packages.
    const CstPackage package = package_;
    const bool drained = draining_;
    Reset();
    sink.OnPackage(package, drained);
}

}  // namespace tavrin
