/*
 * Composes request texts by appending to one string, and builds result records inside an arena. A
 * text starts with its kind line, and each later call either opens a new line or extends the
 * current one, so the order of calls is the order of the bytes sent. A record starts with Create,
 * since the copy and value methods use the arena and header it makes, and ends with Release, which
 * gives both away. CreateDataRecord runs that sequence for callers that know the shape beforehand
 * and leaves the values to them.
 */
#include "requests/request_text.h"

#include <climits>
#include <cstring>

#include "interface/answer_decoder.h"

namespace tavrin {

const char* RequestKindText(RequestKind kind) {
    switch (kind) {
        case RequestKind::Api:
            return "api";
        case RequestKind::Ofun:
            return "ofun";
        case RequestKind::Fun:
            return "fun";
        case RequestKind::Rpt:
            return "rpt";
        case RequestKind::Grp:
            return "grp";
        case RequestKind::Gop:
            return "gop";
        case RequestKind::Edb:
            return "edb";
        case RequestKind::Bond:
            return "bond";
        case RequestKind::BondUpper:
            return "BOND";
        case RequestKind::EdbDate:
            return "EDBDATE";
        // The text brings its own hyphen, so the constructor's "$-" makes the first line
        // "$--filter".
        case RequestKind::Filter:
            return "-filter";
    }
    return "";
}

RequestText::RequestText(RequestKind kind) : text_(std::string("$-") + RequestKindText(kind)) {}

RequestText& RequestText::Name(std::string_view function) { return Line("name", function); }

RequestText& RequestText::Codes(std::string_view joinedCodes) { return Line("secucode", joinedCodes); }

RequestText& RequestText::Codes(const std::vector<std::string>& codes) {
    // A long code line is written into one block, with room for the short lines after it.
    constexpr size_t kRoomAfterCodes = 1024;
    // The test for an empty list keeps size() - 1 from wrapping. Two codes of 9 characters need 1
    // + 18 = 19 bytes.
    size_t codeBytes = codes.empty() ? 0 : codes.size() - 1;  // the commas
    for (const std::string& code : codes) codeBytes += code.size();
    text_.reserve(text_.size() + codeBytes + kRoomAfterCodes);
    // Writes only the key and "="; these 12 bytes, line break included, come out of the room
    // reserved for the short lines.
    Line("secucode", "");
    // Sized once and filled in place: no room check and no end mark per code.
    size_t at = text_.size();
    text_.resize(at + codeBytes);
    // Taken after the resize, because growing the string may move its buffer. Nothing may be
    // appended to text_ until the loop has filled the line.
    char* const line = &text_[0];
    for (size_t i = 0; i < codes.size(); ++i) {
        if (i > 0) line[at++] = ',';
        std::memcpy(line + at, codes[i].data(), codes[i].size());
        at += codes[i].size();
    }
    return *this;
}

RequestText& RequestText::Line(std::string_view key, std::string_view value) {
    NewLine();
    text_.append(key).push_back('=');
    text_.append(value);
    return *this;
}

RequestText& RequestText::BareLine() {
    NewLine();
    return *this;
}

RequestText& RequestText::Pair(std::string_view key, std::string_view value) {
    text_.push_back(',');
    text_.append(key).push_back('=');
    text_.append(value);
    return *this;
}

RequestText& RequestText::Append(std::string_view raw) {
    text_.append(raw);
    return *this;
}

// The break goes in front of a line, not behind it, which is why a finished text has none at its
// end.
void RequestText::NewLine() { text_.append("\r\n$"); }

// Collects the digits in 64 bits and holds the magnitude at 2147483648, one past INT_MAX, so a
// digit string of any length cannot overflow. That extra one lets "-2147483648" pass as a fitting
// value, while "2147483648" gives INT_MAX and false, and "-2147483649" gives INT_MIN and false.
bool ReadLeadingInt(std::string_view text, int& value) {
    size_t at = 0;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    int64_t magnitude = 0;
    bool fits = true;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        magnitude = magnitude * 10 + (text[at] - '0');
        if (magnitude > static_cast<int64_t>(INT_MAX) + 1) {
            fits = false;
            magnitude = static_cast<int64_t>(INT_MAX) + 1;
        }
    }
    const int64_t signedValue = negative ? -magnitude : magnitude;
    if (signedValue > INT_MAX) {
        value = INT_MAX;
        return false;
    }
    value = static_cast<int>(signedValue);
    return fits;
}

// Arena and header succeed or fail together: when the header cannot be had, the arena is dropped
// too and record_ is null.
int DataRecordBuilder::Create(int64_t estimate) {
    arena_ = clistchunkwraper::Create(estimate);
    if (!arena_ || !arena_->AllocDataHeader(&record_)) {
        arena_.reset();
        record_ = nullptr;
        return TK_ERR_OUT_OF_MEMORY;
    }
    return TK_SUCCESS;
}

int DataRecordBuilder::CopyCodes(const std::vector<std::string>& codes) {
    return CopyStringArray(*arena_, record_->codeArray, codes);
}

int DataRecordBuilder::CopyIndicators(const std::vector<std::string>& indicators) {
    return CopyStringArray(*arena_, record_->indicatorArray, indicators);
}

int DataRecordBuilder::CopyDates(const std::vector<std::string>& dates) {
    return CopyStringArray(*arena_, record_->dateArray, dates);
}

int DataRecordBuilder::AllocValues(int64_t count) { return TakeValues(count, true); }

int DataRecordBuilder::AllocValuesForWrite(int64_t count) { return TakeValues(count, false); }

// The range is tested before the arena is asked, because valueCount is an int. Pointer and count
// are set together, and only on success, so a failed call leaves the record's values as they were.
int DataRecordBuilder::TakeValues(int64_t count, bool zeroed) {
    _tagTKVARIENT* values = nullptr;
    const bool taken =
        count <= INT_MAX && (zeroed ? arena_->AllocValues(&values, count) : arena_->AllocValuesForWrite(&values, count));
    if (!taken) return TK_ERR_OUT_OF_MEMORY;
    record_->valueArray = values;
    record_->valueCount = static_cast<int>(count);
    return TK_SUCCESS;
}

// Afterwards the builder holds neither arena nor record, so the copy and value methods must not be
// called again without a new Create.
_tagTKDATA* DataRecordBuilder::Release() {
    _tagTKDATA* record = record_;
    arena_.release();  // the record's owner slot names the arena; releasedata frees it
    record_ = nullptr;
    return record;
}

int CreateDataRecord(int64_t estimate, const std::vector<std::string>& codes,
                     const std::vector<std::string>& indicators, const std::vector<std::string>& dates,
                     int emptyCode, void** result) {
    // Both products are checked for overflow before anything is allocated. Two codes, three
    // indicators and four dates give 24 cells.
    int64_t cells = 0;
    if (__builtin_mul_overflow(static_cast<int64_t>(codes.size()), static_cast<int64_t>(indicators.size()),
                               &cells) ||
        __builtin_mul_overflow(cells, static_cast<int64_t>(dates.size()), &cells)) {
        return TK_ERR_OUT_OF_MEMORY;
    }
    if (cells <= 0) return emptyCode;
    DataRecordBuilder builder;
    int code = builder.Create(estimate);
    if (code == TK_SUCCESS) code = builder.CopyCodes(codes);
    if (code == TK_SUCCESS) code = builder.CopyIndicators(indicators);
    if (code == TK_SUCCESS) code = builder.CopyDates(dates);
    // A failed step skips the ones after it and ends here: the builder's destructor frees the
    // arena and `*result` is not written.
    if (code != TK_SUCCESS) return code;
    *result = builder.Release();
    return TK_SUCCESS;
}

}  // namespace tavrin
