#pragma once
// What every synchronous data request shares: the request text it sends and the result record it
// fills.
//
// A request text is lines joined by "\r\n", none after the last:
//   "$-" kind                      the request kind ("$-rpt", "$--filter")
//   "$name=" function              for the kinds that name a function or report
//   "$" key "=" value[,key=value]  further lines; the last pairs of a parameter line are the
//                                  normalised option text
//
//   std::string text = RequestText(RequestKind::Fun)
//                          .Name("100000000016831")
//                          .Codes("")
//                          .Line("TableName", tableId).Pair("TradeDate", date)
//                          .Append(",").Append(options)
//                          .Text();
//
// Request classes derive from cquantbusiness; they compose their text here in BuildRequest and
// build their record with DataRecordBuilder, in BuildRequest when the shape is known before the
// answer, else in ParseAnswer. Everything here runs on the caller's thread and shares nothing.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result_arena.h"
#include "interface/TavrinAPI.h"

namespace tavrin {

// The request kinds of line 1. The economic-database kinds send "bond" and "BOND" as their call
// form writes it.
enum class RequestKind { Api, Ofun, Fun, Rpt, Grp, Gop, Edb, Bond, BondUpper, EdbDate, Filter };

// The kind's text as it follows "$-" ("api", "BOND", "-filter").
const char* RequestKindText(RequestKind kind);

class RequestText {
public:
    // Line 1: "$-" and the kind.
    explicit RequestText(RequestKind kind);

    // "$name=" and the function number, interface name or report name.
    RequestText& Name(std::string_view function);
    // "$secucode=" and the codes as given (already joined by ","); empty for a function that
    // takes a code line but no codes.
    RequestText& Codes(std::string_view joinedCodes);
    RequestText& Codes(const std::vector<std::string>& codes);
    // A new line "$" key "=" value; the key is written as given, upper, lower or mixed case.
    RequestText& Line(std::string_view key, std::string_view value);
    // A line holding only "$".
    RequestText& BareLine();
    // "," key "=" value on the current line.
    RequestText& Pair(std::string_view key, std::string_view value);
    // Raw bytes on the current line (an option text, a separator).
    RequestText& Append(std::string_view raw);

    const std::string& Text() const { return text_; }
    // The text moved out, for a long one that should not be copied; the builder is empty after.
    std::string TakeText() { return std::move(text_); }

private:
    void NewLine();

    std::string text_;
};

// The leading decimal integer of a text: an optional sign, then digits, read up to the first other
// character; no digits give 0. False when the digits do not fit an int (value then clamped).
bool ReadLeadingInt(std::string_view text, int& value);

// Builds one _tagTKDATA in its own arena. Until Release the builder owns the arena, so a failure
// at any step frees everything with the builder.
class DataRecordBuilder {
public:
    // 10000003 when the arena or the header cannot be had.
    int Create(int64_t estimate);

    // Copies of the texts, each with its terminating NUL counted in its length. 10000003 when the
    // arena is full.
    int CopyCodes(const std::vector<std::string>& codes);
    int CopyIndicators(const std::vector<std::string>& indicators);
    int CopyDates(const std::vector<std::string>& dates);

    // `count` zeroed (empty) values, set as the record's values. 10000003 when the arena is full.
    int AllocValues(int64_t count);
    // The same for a caller that writes every byte of every value: not zeroed first.
    int AllocValuesForWrite(int64_t count);

    clistchunkwraper& Arena() { return *arena_; }
    _tagTKDATA* Record() { return record_; }

    // Hands the record out; from now on releasedata of the record frees the arena.
    _tagTKDATA* Release();

private:
    int TakeValues(int64_t count, bool zeroed);

    std::unique_ptr<clistchunkwraper> arena_;
    _tagTKDATA* record_ = nullptr;
};

// A record whose shape is known before the answer (codes × indicators × dates cells): the arena
// sized by `estimate` and the three string arrays copied; ParseAnswer adds the values. A product
// of 0 or less makes no record and gives `emptyCode`; an arena that cannot be had gives 10000003.
// On 0 the record is in `*result`.
int CreateDataRecord(int64_t estimate, const std::vector<std::string>& codes,
                     const std::vector<std::string>& indicators, const std::vector<std::string>& dates,
                     int emptyCode, void** result);

}  // namespace tavrin
