#include "core/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace tavrin {
namespace {

constexpr int kGzipOnlyWindowBits = 15 + 16;
// zlib counts in uInt; larger buffers are handed over in slices of this size.
constexpr size_t kMaxSlice = UINT_MAX;

// Ends the inflater whatever path leaves the call.
class Inflater {
public:
    Inflater() : stream_() {}
    ~Inflater() {
        if (started_) inflateEnd(&stream_);
    }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    int Start() {
        const int code = inflateInit2(&stream_, kGzipOnlyWindowBits);
        started_ = code == Z_OK;
        return code;
    }
    z_stream& stream() { return stream_; }

private:
    z_stream stream_;
    bool started_ = false;
};

}  // namespace

int GzipDecompress(void* out, size_t& capacity, const void* input, size_t inputLength) {
    if ((out == nullptr && capacity > 0) || (input == nullptr && inputLength > 0)) return Z_STREAM_ERROR;
    Inflater inflater;
    const int started = inflater.Start();
    if (started != Z_OK) return started;

    z_stream& stream = inflater.stream();
    // zlib refuses a null output pointer even with no room; a byte of our own stands in.
    unsigned char noRoom = 0;
    auto* nextOut = out != nullptr ? static_cast<unsigned char*>(out) : &noRoom;
    const auto* nextIn = static_cast<const unsigned char*>(input);
    size_t outLeft = capacity;
    size_t inLeft = inputLength;
    stream.next_out = nextOut;
    stream.next_in = const_cast<unsigned char*>(nextIn);  // zlib does not write through next_in

    while (true) {
        if (stream.avail_in == 0 && inLeft > 0) {
            stream.avail_in = static_cast<uInt>(std::min(inLeft, kMaxSlice));
            inLeft -= stream.avail_in;
        }
        if (stream.avail_out == 0 && outLeft > 0) {
            stream.avail_out = static_cast<uInt>(std::min(outLeft, kMaxSlice));
            outLeft -= stream.avail_out;
        }
        const int code = inflate(&stream, Z_NO_FLUSH);
        if (code == Z_STREAM_END) {
            capacity = static_cast<size_t>(stream.next_out - nextOut);
            return Z_OK;
        }
        if (code == Z_OK) continue;
        if (code != Z_BUF_ERROR) return code == Z_NEED_DICT ? Z_DATA_ERROR : code;
        // No progress was possible: either the room is used up, or the input ended mid-stream.
        const bool outputFull = stream.avail_out == 0 && outLeft == 0;
        return outputFull ? kGzipOutputFull : Z_DATA_ERROR;
    }
}

}  // namespace tavrin
