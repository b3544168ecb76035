#include "core/text_helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/file_snapshots.h"
#include "platform/codepage.h"

namespace tavrin {
namespace {

int Base64DecodedLength(const char* text, int count, int& significant);
void Base64DecodeInto(const char* text, int significant, uint8_t* out, int decodedLength);
bool WriteAll(int fd, const char* data, size_t length, size_t& written);

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr char kDefaultChar = '?';

// The two characters of every 12-bit value: half the lookups of one character at a time.
struct Base64PairTable {
    char pairs[4096][2];
    constexpr Base64PairTable() : pairs() {
        for (int v = 0; v < 4096; ++v) {
            pairs[v][0] = kBase64Alphabet[v >> 6];
            pairs[v][1] = kBase64Alphabet[v & 0x3F];
        }
    }
};
constexpr Base64PairTable kBase64Pairs;

bool IsAsciiAlnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

void AppendPercentByte(std::string& out, unsigned char c) {
    out += '%';
    out += kHexDigits[c >> 4];
    out += kHexDigits[c & 0x0F];
}

}  // namespace

// ---- Number texts ------------------------------------------------------------------------

std::string WithoutBlanks(std::string_view text) {
    // A text without blanks (the usual code list) is copied whole; one with blanks is written in
    // place and cut once, not grown byte by byte.
    if (text.find(' ') == std::string_view::npos) return std::string(text);
    std::string out(text.size(), '\0');
    char* to = &out[0];
    for (char c : text) {
        *to = c;
        to += c != ' ';
    }
    out.resize(static_cast<size_t>(to - out.data()));
    return out;
}

std::string IntToString(int value) { return std::to_string(value); }

std::string Int64ToString(int64_t value) { return std::to_string(value); }

// ---- UTF-8 and the ANSI code page ---------------------------------------------------------

bool IsUtf8Text(const char* bytes, int length) {
    if (bytes == nullptr || length <= 0) return true;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes);
    int i = 0;
    while (i < length) {
        // Plain ASCII, nearly every request text, is passed over eight bytes at a time.
        for (uint64_t word = 0; length - i >= 8; i += 8) {
            std::memcpy(&word, p + i, sizeof word);
            if ((word & 0x8080808080808080ULL) != 0) break;
        }
        if (i >= length) break;
        unsigned char lead = p[i];
        int continuation;
        if (lead < 0x80) {
            continuation = 0;
        } else if (lead < 0xC0) {
            return false;
        } else if (lead < 0xE0) {
            continuation = 1;
        } else if (lead < 0xF0) {
            continuation = 2;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text ends the walk as valid.
        if (i + continuation >= length) return true;
        for (int k = 1; k <= continuation; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
        }
        i += continuation + 1;
    }
    return true;
}

bool Utf8ToAnsi(const char* text, std::string& out) {
    out.clear();
    if (text == nullptr || *text == '\0') return true;
    return ConvertWithDefaultChar(text, kCodePageUtf8, AnsiCodePage(), out);
}

bool AnsiToUtf8(const char* text, std::string& out) {
    out.clear();
    if (text == nullptr || *text == '\0') return true;
    return ConvertWithDefaultChar(text, AnsiCodePage(), kCodePageUtf8, out);
}

bool Utf8BytesToAnsi(const char* bytes, int length, std::string& out) {
    out.clear();
    if (bytes == nullptr || length <= 0 || *bytes == '\0') return true;
    if (!ConvertWithDefaultChar(std::string_view(bytes, static_cast<size_t>(length)), kCodePageUtf8,
                                AnsiCodePage(), out)) {
        return false;
    }
    out.resize(std::strlen(out.c_str()));
    return true;
}

// ---- Percent-encodings --------------------------------------------------------------------

std::string UrlEncode(const char* text) {
    std::string out;
    if (text == nullptr) return out;
    for (const auto* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
        if (IsAsciiAlnum(*p)) {
            out += static_cast<char>(*p);
        } else {
            AppendPercentByte(out, *p);
        }
    }
    return out;
}

std::string PercentEncodeAll(const char* text) {
    std::string out;
    if (text == nullptr) return out;
    for (const auto* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) AppendPercentByte(out, *p);
    return out;
}

std::string UrlEncodeAll(const char* text) {
    if (text == nullptr || *text == '\0') return std::string();
    const size_t length = std::strlen(text);
    if (length <= INT_MAX && IsUtf8Text(text, static_cast<int>(length))) return PercentEncodeAll(text);
    std::string utf8;
    if (!AnsiToUtf8(text, utf8)) return std::string();
    return PercentEncodeAll(utf8.c_str());
}

std::string EncodedConfigFileName() {
    const char* name = "config.e";
    if (IsUtf8Text(name, static_cast<int>(std::strlen(name)))) return UrlEncode(name);
    std::string utf8;
    AnsiToUtf8(name, utf8);
    return UrlEncode(utf8.c_str());
}

// ---- Base64 -------------------------------------------------------------------------------

int Base64Encode(const void* bytes, int length, char* out, int& capacity) {
    if (length < 0 || (bytes == nullptr && length > 0) || length > INT_MAX / 4 * 3) return -1;
    const int needed = (length + 2) / 3 * 4;
    if (out == nullptr) {
        capacity = needed;
        return 0;
    }
    if (capacity < needed) return -1;
    capacity = needed;
    const auto* in = static_cast<const uint8_t*>(bytes);
    int i = 0;
    char* o = out;
    for (; i + 3 <= length; i += 3) {
        const uint32_t group = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
        std::memcpy(o, kBase64Pairs.pairs[group >> 12], 2);
        std::memcpy(o + 2, kBase64Pairs.pairs[group & 0xFFF], 2);
        o += 4;
    }
    const int rest = length - i;
    if (rest > 0) {
        uint32_t group = uint32_t{in[i]} << 16;
        if (rest == 2) group |= uint32_t{in[i + 1]} << 8;
        *o++ = kBase64Alphabet[(group >> 18) & 0x3F];
        *o++ = kBase64Alphabet[(group >> 12) & 0x3F];
        *o++ = rest == 2 ? kBase64Alphabet[(group >> 6) & 0x3F] : '=';
        *o++ = '=';
    }
    return needed;
}

int Base64Decode(const char* text, int count, uint8_t* out, int& capacity) {
    if (count < 0 || (text == nullptr && count > 0)) return -1;
    int significant = 0;
    const int decodedLength = Base64DecodedLength(text, count, significant);
    if (out == nullptr) {
        capacity = decodedLength;
        return 0;
    }
    if (capacity < decodedLength) return -1;
    capacity = decodedLength;
    Base64DecodeInto(text, significant, out, decodedLength);
    return decodedLength;
}

std::string Base64EncodeToString(const void* bytes, int length) {
    std::string out;
    int needed = 0;
    if (bytes == nullptr || length <= 0 || Base64Encode(bytes, length, nullptr, needed) < 0) return out;
    out.resize(static_cast<size_t>(needed));
    Base64Encode(bytes, length, &out[0], needed);
    return out;
}

std::unique_ptr<uint8_t[]> Base64DecodeToBuffer(std::string_view text, int& outLength) {
    outLength = 0;
    if (text.empty() || text.size() > static_cast<size_t>(INT_MAX)) return nullptr;
    const int count = static_cast<int>(text.size());
    int significant = 0;
    const int decodedLength = Base64DecodedLength(text.data(), count, significant);
    if (decodedLength <= 0) return nullptr;
    // One spare zero byte at least, also for unpadded text, so that a decoded text is terminated.
    const size_t bufferSize = std::max(3 * (text.size() / 4) + 2, static_cast<size_t>(decodedLength) + 1);
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[bufferSize]());
    if (!buffer) return nullptr;
    Base64DecodeInto(text.data(), significant, buffer.get(), decodedLength);
    outLength = decodedLength;
    return buffer;
}

std::string Base64DecodeToString(std::string_view text) {
    std::string out;
    if (text.size() > static_cast<size_t>(INT_MAX)) return out;
    int significant = 0;
    const int decodedLength = Base64DecodedLength(text.data(), static_cast<int>(text.size()), significant);
    if (decodedLength <= 0) return out;
    out.resize(static_cast<size_t>(decodedLength));
    Base64DecodeInto(text.data(), significant, reinterpret_cast<uint8_t*>(&out[0]), decodedLength);
    return out;
}

// ---- Digit-shift text ---------------------------------------------------------------------

std::string EncodeDigitText(std::string_view digits) {
    if (digits.empty()) return "ERR";
    std::string out = "X9";
    out.reserve(digits.size() + 2);
    for (size_t i = 0; i < digits.size(); ++i) {
        const char c = digits[i];
        if (c < '0' || c > '9') return "ERR";
        out += static_cast<char>('0' + (c - '0' + static_cast<int>(i % 10)) % 10);
    }
    return out;
}

std::string DecodeDigitText(std::string_view encoded) {
    if (encoded.size() < 2 || (encoded[0] != 'X' && encoded[0] != 'x') || encoded[1] != '9') return "ERR";
    std::string out;
    out.reserve(encoded.size() - 2);
    for (size_t i = 2; i < encoded.size(); ++i) {
        const char c = encoded[i];
        if (c < '0' || c > '9') return "ERR";
        out += static_cast<char>('0' + (c - '0' + 10 - static_cast<int>((i - 2) % 10)) % 10);
    }
    return out;
}

// ---- Whole files --------------------------------------------------------------------------

std::unique_ptr<char[]> ReadWholeFile(const char* path, size_t& size) {
    size = 0;
    if (path == nullptr || *path == '\0') return nullptr;
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) return nullptr;
    struct stat info {};
    // A directory opens too on Linux; only a regular file has a size worth trusting.
    if (fstat(fileno(file), &info) != 0 || !S_ISREG(info.st_mode)) {
        std::fclose(file);
        return nullptr;
    }
    const auto measured = static_cast<size_t>(info.st_size);
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[measured + 1]());
    if (!buffer) {
        std::fclose(file);
        return nullptr;
    }
    size_t got = 0;
    while (got < measured) {
        const size_t n = std::fread(buffer.get() + got, 1, measured - got, file);
        if (n == 0) break;
        got += n;
    }
    std::fclose(file);
    size = measured;
    return buffer;
}

namespace {

bool OwnedByUsAlone(const struct stat& info) {
    return info.st_uid == geteuid() && (info.st_mode & 0777) == (S_IRUSR | S_IWUSR);
}

}  // namespace

bool FileHoldsExactly(const std::string& path, const std::string& bytes, bool ownerOnly) {
    FileSnapshots& snapshots = FileSnapshots::Instance();
    struct stat status {};
    // Not followed, as the open below follows no link: a link never matches a kept file.
    if (const FileSnapshots::Bytes kept = snapshots.FindCurrent(path, false, status)) {
        return *kept == bytes && (!ownerOnly || OwnedByUsAlone(status));
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info {};
    bool same = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && static_cast<size_t>(info.st_size) == bytes.size();
    if (same && ownerOnly) same = OwnedByUsAlone(info);
    char piece[4096];
    size_t compared = 0;
    while (same && compared < bytes.size()) {
        const ssize_t got = ::read(fd, piece, std::min(sizeof piece, bytes.size() - compared));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0 || std::memcmp(piece, bytes.data() + compared, static_cast<size_t>(got)) != 0) {
            same = false;
        } else {
            compared += static_cast<size_t>(got);
        }
    }
    if (same) {
        // A file that grew since it was measured holds more than the bytes.
        ssize_t more = 0;
        do {
            more = ::read(fd, piece, 1);
        } while (more < 0 && errno == EINTR);
        same = more == 0;
    }
    ::close(fd);
    if (same) snapshots.Keep(path, info, std::make_shared<const std::string>(bytes));
    return same;
}

namespace {

// Opens a file of the data folder for writing, readable and writable by its owner alone: the
// folder's files hold a user's data. A file made earlier with a wider mode is narrowed too.
int OpenOwnerOnly(const char* path, int flags) {
    const int fd = ::open(path, flags | O_WRONLY | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) return fd;
    // A change of mode writes the inode even when the mode stays: one with the mode already
    // (every file this library made) is left as it is. A file of another owner keeps its mode.
    struct stat info {};
    if (fstat(fd, &info) != 0 || (info.st_mode & 07777) != (S_IRUSR | S_IWUSR)) ::fchmod(fd, S_IRUSR | S_IWUSR);
    return fd;
}

}  // namespace

bool WriteOwnerOnlyFile(const std::string& path, const std::string& bytes) {
    // Rewriting the same bytes (a login of the same account, an unchanged net) would cost a disk
    // write and change nothing.
    if (FileHoldsExactly(path, bytes, true)) return true;
    std::string temporary = path + ".XXXXXX";
    const int fd = mkstemp(temporary.data());  // created with mode 0600
    if (fd < 0) return false;
    bool written = fchmod(fd, S_IRUSR | S_IWUSR) == 0;
    size_t done = 0;
    while (written && done < bytes.size()) {
        const ssize_t count = write(fd, bytes.data() + done, bytes.size() - done);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) written = false;
        else done += static_cast<size_t>(count);
    }
    written = close(fd) == 0 && written;
    if (written && rename(temporary.c_str(), path.c_str()) == 0) return true;
    unlink(temporary.c_str());
    return false;
}

unsigned int WriteWholeFile(const char* path, const void* bytes, int length, bool append) {
    if (path == nullptr || *path == '\0' || length < 0 || (bytes == nullptr && length > 0)) return 0;
    const int fd = OpenOwnerOnly(path, append ? O_APPEND : O_TRUNC);
    if (fd < 0) return 0;
    size_t written = 0;
    WriteAll(fd, static_cast<const char*>(bytes), static_cast<size_t>(length), written);
    ::close(fd);
    return static_cast<unsigned int>(written);
}

RecordWriter::RecordWriter() : buffer_(new (std::nothrow) char[kBufferSize]) {}

void AppendFormatToFile(RecordWriter& writer, const char* path, const char* format, ...) {
    if (path == nullptr || format == nullptr) return;
    CriticalSectionGuard guard(writer.lock_);
    if (!writer.buffer_) return;
    va_list args;
    va_start(args, format);
    const int formatted = std::vsnprintf(writer.buffer_.get(), RecordWriter::kBufferSize, format, args);
    va_end(args);
    if (formatted < 0) return;
    // vsnprintf reports the untruncated length; the buffer holds at most kBufferSize - 1.
    const size_t length = std::min(static_cast<size_t>(formatted), RecordWriter::kBufferSize - 1);
    const int fd = OpenOwnerOnly(path, O_APPEND);
    if (fd < 0) return;
    size_t written = 0;
    WriteAll(fd, writer.buffer_.get(), length, written);
    ::close(fd);
}

// ---- Plain texts --------------------------------------------------------------------------

const char* SkipBomAndSpace(const char* text) {
    if (text == nullptr || *text == '\0') return nullptr;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (true) {
        // Short-circuit order keeps the reads inside the zero-terminated text.
        if (p[0] == 0xEF && (p[1] == 0xBB || p[1] == 0xBF) &&
            (p[1] == 0xBB ? p[2] == 0xBF : (p[2] == 0xBE || p[2] == 0xBF))) {
            p += 3;
        } else if (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r') {
            ++p;
        } else {
            return reinterpret_cast<const char*>(p);
        }
    }
}

int SplitString(std::string_view text, std::string_view delimiters, std::vector<std::string>& pieces,
                bool wholeDelimiter) {
    pieces.clear();
    if (wholeDelimiter && delimiters.empty()) {
        if (!text.empty()) pieces.emplace_back(text);
        return static_cast<int>(pieces.size());
    }
    if (!wholeDelimiter && delimiters.size() == 1) {
        // One delimiter byte (a code or name list): the block is sized from a count of the
        // delimiters, and the pieces are taken in one pass, without a search call per piece.
        const char delimiter = delimiters[0];
        size_t delimiterCount = 0;
        ForEachPlaceOf(text, delimiter, [&delimiterCount](size_t) { ++delimiterCount; });
        pieces.reserve(delimiterCount + 1);
        size_t start = 0;
        ForEachPlaceOf(text, delimiter, [&](size_t at) {
            if (at > start) pieces.emplace_back(text.substr(start, at - start));
            start = at + 1;
        });
        if (text.size() > start) pieces.emplace_back(text.substr(start));
        return static_cast<int>(pieces.size());
    }
    // Each non-empty piece, in order; walked twice, so that a long list takes one block of the
    // right size instead of a chain of ever larger copies.
    auto forEachPiece = [&](auto&& take) {
        size_t start = 0;
        while (start <= text.size()) {
            // One delimiter byte is searched as such: find_first_of tests the set once per byte.
            const size_t end = wholeDelimiter ? text.find(delimiters, start) : text.find_first_of(delimiters, start);
            const size_t pieceEnd = end == std::string_view::npos ? text.size() : end;
            if (pieceEnd > start) take(text.substr(start, pieceEnd - start));
            if (end == std::string_view::npos) break;
            start = end + (wholeDelimiter ? delimiters.size() : 1);
        }
    };
    size_t count = 0;
    forEachPiece([&count](std::string_view) { ++count; });
    pieces.reserve(count);
    forEachPiece([&pieces](std::string_view piece) { pieces.emplace_back(piece); });
    return static_cast<int>(pieces.size());
}

std::string JoinStrings(const std::vector<std::string>& items, char separator) {
    // Sized first: a long code list takes one block, not every doubling on the way to it.
    size_t bytes = items.size();
    for (const std::string& item : items) bytes += item.size();
    std::string joined;
    joined.reserve(bytes);
    for (const std::string& item : items) {
        if (!joined.empty()) joined += separator;
        joined += item;
    }
    return joined;
}

void StringReplaceAll(std::string& text, std::string_view search, std::string_view replacement) {
    if (search.empty()) return;
    size_t position = 0;
    while ((position = text.find(search.data(), position, search.size())) != std::string::npos) {
        text.replace(position, search.size(), replacement.data(), replacement.size());
        position += replacement.size();
    }
}

// ---- Helpers ------------------------------------------------------------------------------

namespace {

// Where a conversion of two texts could split `in` without cutting a character, nearest to the
// middle; 0 when `in` is a single character. GBK lead bytes take the next byte with them.
size_t CharacterBoundaryNearMiddle(std::string_view in, int codePage) {
    const size_t middle = in.size() / 2;
    if (codePage == kCodePageGbk) {
        size_t best = 0;
        size_t i = 0;
        while (i < in.size()) {
            const auto c = static_cast<unsigned char>(in[i]);
            i += (c >= 0x81 && c <= 0xFE && i + 1 < in.size()) ? 2 : 1;
            if (i >= in.size()) break;
            best = i;
            if (i >= middle) break;
        }
        return best;
    }
    for (size_t i = middle; i > 0; --i) {
        if ((static_cast<unsigned char>(in[i]) & 0xC0) != 0x80) return i;
    }
    for (size_t i = middle + 1; i < in.size(); ++i) {
        if ((static_cast<unsigned char>(in[i]) & 0xC0) != 0x80) return i;
    }
    return 0;
}

// Converts what converts; a character that does not becomes the default character. Halving
// keeps the number of conversions small when only a few characters are bad.
void AppendConvertedPieces(std::string_view in, int fromCodePage, int toCodePage, std::string& out) {
    std::string piece;
    if (ConvertCodePage(in, fromCodePage, toCodePage, piece)) {
        out += piece;
        return;
    }
    const size_t split = CharacterBoundaryNearMiddle(in, fromCodePage);
    if (split == 0) {
        out += kDefaultChar;
        return;
    }
    AppendConvertedPieces(in.substr(0, split), fromCodePage, toCodePage, out);
    AppendConvertedPieces(in.substr(split), fromCodePage, toCodePage, out);
}

}  // namespace

bool ConvertWithDefaultChar(std::string_view in, int fromCodePage, int toCodePage, std::string& out) {
    try {
        if (ConvertCodePage(in, fromCodePage, toCodePage, out)) return true;
        out.clear();
        AppendConvertedPieces(in, fromCodePage, toCodePage, out);
        return true;
    } catch (const std::bad_alloc&) {
        out.clear();
        return false;
    }
}

namespace {

// Six bits of each character, already shifted into place for each of the four positions of a
// group; a character outside the alphabet counts as zero bits.
struct Base64DecodeTable {
    uint32_t shifted[4][256];
    constexpr Base64DecodeTable() : shifted() {
        for (int i = 0; i < 64; ++i) {
            const auto c = static_cast<unsigned char>(kBase64Alphabet[i]);
            for (int position = 0; position < 4; ++position)
                shifted[position][c] = static_cast<uint32_t>(i) << (18 - 6 * position);
        }
    }
};
constexpr Base64DecodeTable kBase64Decode;

inline uint32_t Sextet(char c, int position) {
    return kBase64Decode.shifted[position][static_cast<unsigned char>(c)];
}

// The decoded length, and the number of characters that carry data: a text file's trailing line
// end and the "=" padding before it do not.
int Base64DecodedLength(const char* text, int count, int& significant) {
    int length = count;
    while (length > 0 && (text[length - 1] == '=' || text[length - 1] == '\r' || text[length - 1] == '\n')) --length;
    significant = length;
    static constexpr int kTailBytes[4] = {0, 1, 1, 2};
    return 3 * (length / 4) + kTailBytes[length % 4];
}

void Base64DecodeInto(const char* text, int significant, uint8_t* out, int decodedLength) {
    int written = 0;
    int i = 0;
    for (; i + 4 <= significant; i += 4) {
        const uint32_t group =
            Sextet(text[i], 0) | Sextet(text[i + 1], 1) | Sextet(text[i + 2], 2) | Sextet(text[i + 3], 3);
        out[written++] = static_cast<uint8_t>(group >> 16);
        out[written++] = static_cast<uint8_t>(group >> 8);
        out[written++] = static_cast<uint8_t>(group);
    }
    if (i < significant) {
        uint32_t group = 0;
        for (int k = 0; i + k < significant; ++k) group |= Sextet(text[i + k], k);
        for (int shift = 16; written < decodedLength; shift -= 8) out[written++] = static_cast<uint8_t>(group >> shift);
    }
}

bool WriteAll(int fd, const char* data, size_t length, size_t& written) {
    written = 0;
    while (written < length) {
        const ssize_t n = ::write(fd, data + written, length - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        written += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace
}  // namespace tavrin
