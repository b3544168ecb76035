#pragma once
// MD5 (RFC 1321): device identifier, password digest and the configuration file's sign.
#include <cstdint>
#include <string>

namespace tavrin {

class Cm_d5 {
public:
    Cm_d5();
    virtual ~Cm_d5() = default;

    void Update(const void* bytes, unsigned count);
    // Pads, finishes and writes the digest text; call once.
    void Final();
    // 32 lower-case hexadecimal digits after Final, empty before.
    const std::string& HexDigest() const { return digestText_; }

private:
    void Transform();

    uint8_t block_[64] = {};
    unsigned waiting_ = 0;
    uint64_t messageBytes_ = 0;
    uint32_t a_, b_, c_, d_;
    std::string digestText_;
};

// The MD5 of `length` bytes as 32 lower-case hexadecimal digits; empty for null bytes with a
// non-zero length or a negative length.
std::string Md5Hex(const void* bytes, int length);

// The MD5 of a file's contents; empty for an empty path or a file that cannot be opened.
std::string Md5FileHex(const std::string& path);

}  // namespace tavrin
