#pragma once
// The bar reply body and the record built from it, apart from any socket or account call so that
// the same bytes always decode the same way (tests and the fuzz target feed it directly).
//
//   body:   10 bytes the decoders skip, int32 n, then n 60-byte records, oldest first; exactly
//           14 + 60n bytes (all little-endian).
//   record: int32 date yyyymmdd, int32 time hhmmss, float high, open, low, close, int64 volume,
//           double amount, int64 open interest, int64 change of open interest, float settlement.
//
//   int64_t n = 0;
//   int code = CheckBarBody(body, length, n);                       // 0, 10000004 or 10000009
//   if (code == 0) code = BuildBarRecord(body, n, shape, &factors, &record);
//
// The record is built straight from the body in one sweep; prices are adjusted on the way.
// Pure functions; any number of threads may run them.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "interface/TavrinAPI.h"
#include "requests/request_text.h"

namespace tavrin {

constexpr int64_t kBarReplyHeadBytes = 14;
constexpr int64_t kBarRecordBytes = 60;
// Every date entry of a bar record: "yyyy-mm-dd hh:mm:ss" and its NUL.
constexpr int kBarStampBytes = 20;

struct BarRecord {
    int32_t date = 0;
    int32_t time = 0;
    float high = 0, open = 0, low = 0, close = 0;
    int64_t volume = 0;
    double amount = 0;
    int64_t openInterest = 0;
    int64_t openInterestChange = 0;
    float settlement = 0;
};

// Which cells a decoder writes: every column of the bar map, or only date, time and the three
// capital-flow integers (columns 0, 1, 6, 8 and 9).
enum class BarLayout { Bars, CapitalFlow };

// Columns of the csc map (the capital-flow map shares 0, 1, 6, 8 and 9).
enum BarColumn : int {
    kBarDate = 0, kBarTime, kBarHigh, kBarOpen, kBarLow, kBarClose, kBarVolume, kBarAmount,
    kBarOpenInterest, kBarOpenInterestChange, kBarClear, kBarChange, kBarPctChange,
    kBarLastColumn = 20,  // BIAS to RSI (13 to 20) are zero floats
};

// Checks the body's size against its count, in 64 bits so that no count can pass a short body.
// 10000009: shorter than 14 bytes or no records; 10000004: a negative count or a length other than
// 14 + 60n. On 0 `count` is n.
int CheckBarBody(const char* body, int64_t length, int64_t& count);

// Record `index` of a checked body.
BarRecord ReadBarRecord(const char* body, int64_t index);

// The factor of each bar's date, looked up only when the date changes from one bar to the next (a
// first date of 0 keeps the factor 1). No map, or an empty one, adjusts nothing.
class BarAdjuster {
public:
    explicit BarAdjuster(const std::map<int, double>* factors)
        : factors_(factors != nullptr && !factors->empty() ? factors : nullptr) {}

    // Takes the factor of this bar's date; false when the date is missing from the map.
    bool Take(int32_t date);
    // The factor taken last, in single precision as the prices are multiplied.
    float Factor() const { return factor_; }

private:
    const std::map<int, double>* const factors_;
    float factor_ = 1.0f;
    int32_t previousDate_ = 0;
};

// The record's shape: its one code, the indicator names and the column of each.
struct BarRecordShape {
    std::vector<std::string> codes;
    std::vector<std::string> names;
    std::vector<int> columns;
    BarLayout layout = BarLayout::Bars;
};

// The first bar date of a checked body that has no factor in `factors`; 0 when every date has one
// or nothing is adjusted (null or empty factors).
int32_t FirstDateWithoutFactor(const char* body, int64_t count, const std::map<int, double>* factors);
// Logs "FQYZ <date> not found." and gives its code, 10000004.
int MissingFactorError(int32_t date);

// Builds the result record of a checked body of `count` bars in a fresh arena: the codes, the
// names, one date text per bar and the cells, prices adjusted by `factors` (null: none). Every
// bar's date is checked against the factors before the arena is made. 10000004 for a missing
// factor, 10000009 when there is no cell, 10000003 when memory fails; on failure nothing is left.
int BuildBarRecord(const char* body, int64_t count, const BarRecordShape& shape, const std::map<int, double>* factors,
                   _tagTKDATA** out);
// The same for a body whose dates all have their factor (FirstDateWithoutFactor gave 0).
int BuildCheckedBarRecord(const char* body, int64_t count, const BarRecordShape& shape,
                          const std::map<int, double>* factors, _tagTKDATA** out);

// The memory of a record of `count` bars, carved before any bar is read (its size follows from
// the count and the shape alone): the record with its codes and names, and room for the date
// entries, their texts and the values, none of them written yet. BuildCheckedBarRecord is
// PrepareBarRecord and then FillBarRecord; a caller may prepare on one thread (and fault the pages
// in beside other work) and fill on another once the first is done with it.
struct BarRecordMemory {
    DataRecordBuilder builder;
    TKString* entries = nullptr;
    char* texts = nullptr;
    int64_t count = 0;
};
// 10000009 when there is no cell, 10000003 when memory fails, 10000007 for a bad shape.
int PrepareBarRecord(int64_t count, const BarRecordShape& shape, BarRecordMemory& memory);
// The whole pages of the entries, texts and values, in steps of at most 2 MiB from the last one
// down, to be faulted in with FaultInPages before the fill (a first write to a fresh page costs
// far more than the write): a fill that starts before the last step meets the faulted pages last.
struct PageSpan {
    char* begin;
    size_t bytes;
};
std::vector<PageSpan> BarRecordFaultSteps(BarRecordMemory& memory);
// Faults the pages in writable, leaving their bytes as they are; nothing on a kernel without
// MADV_POPULATE_WRITE (the fill then faults them itself).
void FaultInPages(const PageSpan& span);
// Writes the prepared record from a checked body of memory.count bars whose dates all have their
// factor, and hands it out; the memory is used up. 10000007 when the memory is not the shape's.
int FillBarRecord(const char* body, const BarRecordShape& shape, const std::map<int, double>* factors,
                  BarRecordMemory& memory, _tagTKDATA** out);
// The pieces of FillBarRecord, for a fill shared by threads: whether the memory is the shape's,
// the bars [from, to) (date entries, texts and cells; disjoint ranges may be written on several
// threads at once), and the record handed out once every bar is written.
bool FitsBarRecord(const BarRecordShape& shape, BarRecordMemory& memory);
void FillBarRows(const char* body, const BarRecordShape& shape, const std::map<int, double>* factors,
                 BarRecordMemory& memory, int64_t from, int64_t to);
_tagTKDATA* FinishBarRecord(BarRecordMemory& memory);

// (now - base) / base in single precision; 0 when either lies strictly within ±0.00001.
float RelativeChange(float now, float base);

// "yyyy-mm-dd hh:mm:ss" of a date and a time into exactly kBarStampBytes bytes (NUL included);
// values too wide for the text are cut, never written past it.
void FormatBarStamp(int32_t date, int32_t time, char* out);

}  // namespace tavrin
