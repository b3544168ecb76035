#pragma once
// Small text, encoding and file helpers shared by the whole library. None of them throws or
// logs; each reports failure through its result. All may run on any thread at once; only
// AppendFormatToFile shares state (its RecordWriter, under the writer's lock).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/critical_section.h"

namespace tavrin {

// ---- Number texts ------------------------------------------------------------------------

// The text with every blank (' ') left out; an empty text for a null pointer.
std::string WithoutBlanks(std::string_view text);
inline std::string WithoutBlanks(const char* text) { return WithoutBlanks(std::string_view(text ? text : "")); }
std::string IntToString(int value);
std::string Int64ToString(int64_t value);

// ---- UTF-8 and the ANSI code page ---------------------------------------------------------

// True when the bytes are UTF-8 of one- to three-byte characters. A lead byte cut off by the
// end of the text still counts as valid; overlong forms are not looked for. A null pointer or a
// length <= 0 is the empty text, which is valid.
bool IsUtf8Text(const char* bytes, int length);

// `in` from one code page to another (platform/codepage.h); a character that the target page
// lacks, or a malformed sequence, becomes "?". False only when memory runs out.
bool ConvertWithDefaultChar(std::string_view in, int fromCodePage, int toCodePage, std::string& out);

// UTF-8 to the ANSI code page and back (platform/codepage.h). A character that the target page
// lacks, or a malformed sequence, becomes "?". A null or empty input gives an empty text.
// False only when memory runs out.
bool Utf8ToAnsi(const char* text, std::string& out);
bool AnsiToUtf8(const char* text, std::string& out);

// The first `length` UTF-8 bytes to the ANSI code page; the result ends at the first zero byte.
// A null pointer, a first byte of 0 or a length <= 0 give an empty text and true.
bool Utf8BytesToAnsi(const char* bytes, int length, std::string& out);

// ---- Percent-encodings --------------------------------------------------------------------

// ASCII letters and digits kept, every other byte as "%XX" (upper-case hex). Empty for null.
std::string UrlEncode(const char* text);
// Every byte as "%XX", letters and digits included. Empty for null.
std::string PercentEncodeAll(const char* text);
// PercentEncodeAll of the text's UTF-8 form (a text that is not UTF-8 is taken as ANSI).
std::string UrlEncodeAll(const char* text);
// "config%2Ee": the file-name field of the account service's configuration-file check.
std::string EncodedConfigFileName();

// ---- Base64 (standard alphabet, "=" padding, no line breaks) -----------------------------

// Needed output length for `length` bytes: 4 * ceil(length / 3).
// out == nullptr: stores the needed length in `capacity`, returns 0.
// capacity too small, a negative or over-long length, or null bytes with a length: -1.
// Otherwise writes the text (not zero-terminated), sets `capacity` to its length and returns it.
int Base64Encode(const void* bytes, int length, char* out, int& capacity);

// Trailing CR and LF (a line end of a text file) and then trailing "=" are not counted; a
// character outside the alphabet counts as six zero bits; missing padding is accepted.
// out == nullptr: stores the decoded length in `capacity`, returns 0.
// capacity too small, a negative count, or null text with a count: -1.
// Otherwise decodes, sets `capacity` to the decoded length and returns it.
int Base64Decode(const char* text, int count, uint8_t* out, int& capacity);

// The Base64 text of the bytes; empty for null bytes or a length <= 0.
std::string Base64EncodeToString(const void* bytes, int length);

// A new zero-filled buffer of 3 * (text length / 4) + 2 bytes (at least one more than decoded)
// holding the decoded bytes, their number in `outLength`. Null (length 0) for an empty text or
// when nothing decodes ("==="). The spare bytes keep a decoded text zero-terminated.
std::unique_ptr<uint8_t[]> Base64DecodeToBuffer(std::string_view text, int& outLength);

// The decoded bytes as a string (empty when nothing decodes).
std::string Base64DecodeToString(std::string_view text);

// ---- Digit-shift text of numeric identifiers ----------------------------------------------

// "X9" and the digits, the digit at position i advanced by i mod 10. "ERR" for an empty text or
// one with a non-digit.
std::string EncodeDigitText(std::string_view digits);
// The inverse; accepts "X9" or "x9" and digits after it, else "ERR". "X9" alone gives "".
std::string DecodeDigitText(std::string_view encoded);

// ---- Whole files (binary; files written here hold exactly the bytes given) ----------------

// The whole regular file in a new buffer of size + 1 bytes, zero-terminated, and its size as
// measured at open. Null (size 0) when the path cannot be opened, is not a regular file, or
// memory runs out.
std::unique_ptr<char[]> ReadWholeFile(const char* path, size_t& size);

// Whether the regular file at `path` (not a link) already holds exactly `bytes`, and, with
// `ownerOnly`, is ours and readable and writable by its owner alone (mode 0600). Rewriting such a
// file would change nothing but its times, and replacing or truncating a file makes the file
// system start writing it back to the disk at once, which costs far more than this read.
bool FileHoldsExactly(const std::string& path, const std::string& bytes, bool ownerOnly);

// Replaces the file with exactly `bytes`: written to a new owner-only file (mode 0600) beside it,
// then renamed over it, so that a reader sees the old file or the new one, never a truncated or
// half-written one, and a failed write (a full disk) leaves the old file as it was. False when the
// new file cannot be made, written whole or renamed (it is removed again). A file that holds the
// bytes already, owner-only, is left untouched.
bool WriteOwnerOnlyFile(const std::string& path, const std::string& bytes);

// Writes the bytes, appending or replacing the file, which is left readable and writable by its
// owner alone (mode 0600). Returns the number of bytes written; 0 when the file cannot be opened
// or the arguments are bad.
unsigned int WriteWholeFile(const char* path, const void* bytes, int length, bool append);

// The request recorder's lock and format buffer. Built once by the recorder's accessor.
class RecordWriter {
public:
    static constexpr size_t kBufferSize = 4 * 1024 * 1024;
    RecordWriter();
    RecordWriter(const RecordWriter&) = delete;
    RecordWriter& operator=(const RecordWriter&) = delete;

private:
    friend void AppendFormatToFile(RecordWriter& writer, const char* path, const char* format, ...);
    CriticalSection lock_;
    std::unique_ptr<char[]> buffer_;
};

// Formats into the writer's buffer (cut at kBufferSize - 1 characters) and appends the text to
// the file, all under the writer's lock so that records of different threads never interleave.
// The file is owner-only, as WriteWholeFile leaves it. A file that cannot be opened is skipped
// silently.
void AppendFormatToFile(RecordWriter& writer, const char* path, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// ---- Plain texts --------------------------------------------------------------------------

// Skips leading byte-order marks (EF BB BF, EF BF BE, EF BF BF) and white space; points at the
// first other byte (the terminating zero when nothing else is left). Null for a null or empty text.
const char* SkipBomAndSpace(const char* text);

// Calls `take(at)` for each place of `byte` in `text`, in order, eight bytes a step: a long list
// of short pieces is walked without a loop turn per byte or a search call per piece.
template <typename Take>
void ForEachPlaceOf(std::string_view text, char byte, Take take) {
    constexpr uint64_t kLowSeven = 0x7F7F7F7F7F7F7F7FULL;
    const uint64_t pattern = 0x0101010101010101ULL * static_cast<unsigned char>(byte);
    size_t at = 0;
    for (; text.size() - at >= 8; at += 8) {
        uint64_t word = 0;
        std::memcpy(&word, text.data() + at, sizeof word);
        const uint64_t zeroWhereEqual = word ^ pattern;
        // The top bit of each byte that is zero, exactly: no sum carries into the next byte.
        uint64_t found = ~(((zeroWhereEqual & kLowSeven) + kLowSeven) | zeroWhereEqual | kLowSeven);
        for (; found != 0; found &= found - 1) take(at + static_cast<size_t>(__builtin_ctzll(found)) / 8);
    }
    for (; at < text.size(); ++at) {
        if (text[at] == byte) take(at);
    }
}

// Clears `pieces` and fills it with the non-empty pieces of `text`. Without `wholeDelimiter`
// every character of `delimiters` separates; with it the whole delimiter text does (an empty
// one then leaves the text whole). Returns the number of pieces.
int SplitString(std::string_view text, std::string_view delimiters, std::vector<std::string>& pieces,
                bool wholeDelimiter = false);

// The items joined with `separator` between them ("" for none).
std::string JoinStrings(const std::vector<std::string>& items, char separator);

// Replaces every occurrence of `search` (not empty) left to right; inserted text is not searched.
void StringReplaceAll(std::string& text, std::string_view search, std::string_view replacement);

// Case-insensitive (ASCII) prefix and suffix tests; false for an empty or over-long affix. Inline:
// a list of codes tests each of them.
inline bool HasPrefixNoCase(std::string_view text, std::string_view prefix) {
    if (prefix.empty() || prefix.size() > text.size()) return false;
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; };
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (lower(text[i]) != lower(prefix[i])) return false;
    }
    return true;
}
inline bool HasSuffixNoCase(std::string_view text, std::string_view suffix) {
    if (suffix.empty() || suffix.size() > text.size()) return false;
    return HasPrefixNoCase(text.substr(text.size() - suffix.size()), suffix);
}

// "00" to "99", two bytes each, for writing numbers two digits at a time.
struct DigitPairs {
    char text[200];
    constexpr DigitPairs() : text() {
        for (int i = 0; i < 100; ++i) {
            text[2 * i] = static_cast<char>('0' + i / 10);
            text[2 * i + 1] = static_cast<char>('0' + i % 10);
        }
    }
};
inline constexpr DigitPairs kDigitPairs;

}  // namespace tavrin
