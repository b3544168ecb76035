#include "intraday/bar_decoder.h"

#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/log_writer.h"
#include "core/text_helpers.h"
#include "intraday/whole_cell.h"
#include "quotes/cell_decoder.h"
#include "requests/request_text.h"

namespace tavrin {
namespace {

template <typename T>
T ReadLe(const char* at) {
    T value;
    std::memcpy(&value, at, sizeof value);  // the wire is little-endian, as is every target
    return value;
}

inline uint64_t Pair(int value) {
    uint16_t pair;
    std::memcpy(&pair, kDigitPairs.text + 2 * value, 2);
    return pair;
}

// A negative or over-wide date or time: the text is cut at the entry's end.
void FormatCutBarStamp(int32_t date, int32_t time, char* out) {
    char wide[80];
    std::snprintf(wide, sizeof wide, "%04d-%02d-%02d %02d:%02d:%02d", date / 10000, date / 100 % 100, date % 100,
                  time / 10000, time / 100 % 100, time % 100);
    std::memcpy(out, wide, kBarStampBytes - 1);
    out[kBarStampBytes - 1] = '\0';
}

// The date texts of a record. Bars of one day share the date and the days share their minutes, so
// the date half is formatted once per day and each time comes from digit pairs; the 20 bytes go
// out as three whole words (little-endian, as the wire). A date or time too wide for the text takes
// the cut form.
class BarStampWriter {
public:
    void Write(int32_t date, int32_t time, char* out) {
        if (date != date_) SetDate(date);
        if (!dateFits_ || time < 0 || time > 999999) {
            FormatCutBarStamp(date, time, out);
            return;
        }
        const int hhmm = time / 100;
        const int hour = hhmm / 100;
        // "dd hh:mm", then ":ss" and the NUL.
        const uint64_t middle = day_ | Pair(hour) << 24 | uint64_t{':'} << 40 | Pair(hhmm - 100 * hour) << 48;
        const uint32_t tail = ':' | static_cast<uint32_t>(Pair(time - 100 * hhmm)) << 8;
        std::memcpy(out, &head_, 8);
        std::memcpy(out + 8, &middle, 8);
        std::memcpy(out + 16, &tail, 4);
    }

private:
    void SetDate(int32_t date) {
        date_ = date;
        dateFits_ = date >= 0 && date <= 99999999;
        if (!dateFits_) return;
        const int year = date / 10000;
        // "yyyy-mm-" and "dd ".
        head_ = Pair(year / 100) | Pair(year % 100) << 16 | uint64_t{'-'} << 32 | Pair(date / 100 % 100) << 40 |
                uint64_t{'-'} << 56;
        day_ = Pair(date % 100) | uint64_t{' '} << 16;
    }

    int32_t date_ = -1;
    bool dateFits_ = false;
    uint64_t head_ = 0;
    uint64_t day_ = 0;
};

static_assert(sizeof(_tagTKVARIENT) == 32 && offsetof(_tagTKVARIENT, value) == 8 &&
                  offsetof(_tagTKVARIENT, buffer) == 16,
              "a cell is written as four 8-byte words");
static_assert(sizeof(TKString) == 16, "a date entry is written as two 8-byte words");

// What a column's cells hold: their type and the slot of the bar's values they copy. Slots 0 to
// 12 are the bar map's columns; kZeroSlot stays 0 (BIAS to RSI, and columns with no value).
constexpr int kZeroSlot = kBarPctChange + 1;

struct CellPlan {
    uint64_t vtype = TKVT_EMPTY;
    int slot = kZeroSlot;
};

int ColumnType(int column) {
    switch (column) {
    case kBarDate:
    case kBarTime: return TKVT_INT;
    case kBarVolume:
    case kBarOpenInterest:
    case kBarOpenInterestChange: return TKVT_INT64;
    case kBarAmount: return TKVT_DOUBLE;
    default: return column >= 0 && column <= kBarLastColumn ? TKVT_FLOAT : TKVT_EMPTY;
    }
}

// The plan of one column; a column with no value stays empty.
CellPlan PlanCell(int column, BarLayout layout) {
    if (layout == BarLayout::CapitalFlow &&
        !(column == kBarDate || column == kBarTime || column == kBarVolume || column == kBarOpenInterest ||
          column == kBarOpenInterestChange))
        return {};
    const int type = ColumnType(column);
    if (type == TKVT_EMPTY) return {};
    return {static_cast<uint64_t>(type), column < kZeroSlot ? column : kZeroSlot};
}

// The cells of one bar, indicator by indicator, in the record's order: the bar's values are read
// into their slots once (prices times the date's factor), then every cell copies its slot.
class BarCellWriter {
public:
    // `adjusted`: prices are multiplied by the factor Write is given (without factors they are
    // copied, not multiplied by 1, so every bit of the wire's value stays).
    BarCellWriter(const BarRecordShape& shape, bool adjusted) : adjusted_(adjusted) {
        plans_.reserve(shape.columns.size());
        for (int column : shape.columns) plans_.push_back(PlanCell(column, shape.layout));
    }

    void Write(const char* at, float factor, float change, float pctChange, _tagTKVARIENT* row) {
        slots_[kBarDate] = static_cast<uint32_t>(ReadLe<int32_t>(at));
        slots_[kBarTime] = static_cast<uint32_t>(ReadLe<int32_t>(at + 4));
        for (int price = 0; price < 4; ++price) {
            const float value = ReadLe<float>(at + 8 + 4 * price);
            slots_[kBarHigh + price] = FloatBits(adjusted_ ? value * factor : value);
        }
        slots_[kBarVolume] = ReadLe<uint64_t>(at + 24);
        slots_[kBarAmount] = ReadLe<uint64_t>(at + 32);
        slots_[kBarOpenInterest] = ReadLe<uint64_t>(at + 40);
        slots_[kBarOpenInterestChange] = ReadLe<uint64_t>(at + 48);
        slots_[kBarClear] = FloatBits(ReadLe<float>(at + 56));
        slots_[kBarChange] = FloatBits(change);
        slots_[kBarPctChange] = FloatBits(pctChange);
        for (const CellPlan& plan : plans_) PutCell(row++, plan.vtype, slots_[plan.slot]);
    }

private:
    static_assert(kBarHigh + 1 == kBarOpen && kBarOpen + 1 == kBarLow && kBarLow + 1 == kBarClose,
                  "the four prices follow one another on the wire and in the map");
    const bool adjusted_;
    std::vector<CellPlan> plans_;
    uint64_t slots_[kZeroSlot + 1] = {};
};

}  // namespace

int CheckBarBody(const char* body, int64_t length, int64_t& count) {
    count = 0;
    if (body == nullptr || length < kBarReplyHeadBytes) return TK_ERR_NO_DATA;
    const int64_t n = ReadLe<int32_t>(body + 10);
    if (n < 0 || length != kBarReplyHeadBytes + kBarRecordBytes * n) return TK_ERR_PARSE_DATA;
    if (n == 0) return TK_ERR_NO_DATA;
    count = n;
    return TK_SUCCESS;
}

BarRecord ReadBarRecord(const char* body, int64_t index) {
    const char* at = body + kBarReplyHeadBytes + kBarRecordBytes * index;
    BarRecord bar;
    bar.date = ReadLe<int32_t>(at);
    bar.time = ReadLe<int32_t>(at + 4);
    bar.high = ReadLe<float>(at + 8);
    bar.open = ReadLe<float>(at + 12);
    bar.low = ReadLe<float>(at + 16);
    bar.close = ReadLe<float>(at + 20);
    bar.volume = ReadLe<int64_t>(at + 24);
    bar.amount = ReadLe<double>(at + 32);
    bar.openInterest = ReadLe<int64_t>(at + 40);
    bar.openInterestChange = ReadLe<int64_t>(at + 48);
    bar.settlement = ReadLe<float>(at + 56);
    return bar;
}

bool BarAdjuster::Take(int32_t date) {
    if (factors_ == nullptr || date == previousDate_) return true;
    const auto found = factors_->find(date);
    if (found == factors_->end()) return false;
    factor_ = static_cast<float>(found->second);
    previousDate_ = date;
    return true;
}

int32_t FirstDateWithoutFactor(const char* body, int64_t count, const std::map<int, double>* factors) {
    if (factors == nullptr || factors->empty()) return 0;
    BarAdjuster check(factors);
    for (int64_t r = 0; r < count; ++r) {
        const int32_t date = ReadLe<int32_t>(body + kBarReplyHeadBytes + kBarRecordBytes * r);
        if (!check.Take(date)) return date;
    }
    return 0;
}

int MissingFactorError(int32_t date) {
    LogError("FQYZ %d not found.\n", date);
    return TK_ERR_PARSE_DATA;
}

int BuildBarRecord(const char* body, int64_t count, const BarRecordShape& shape, const std::map<int, double>* factors,
                   _tagTKDATA** out) {
    *out = nullptr;
    if (shape.columns.size() != shape.names.size() || count < 0) return TK_ERR_INTERNAL;
    // Every date must have its factor before anything is built.
    const int32_t missing = FirstDateWithoutFactor(body, count, factors);
    if (missing != 0) return MissingFactorError(missing);
    return BuildCheckedBarRecord(body, count, shape, factors, out);
}

int BuildCheckedBarRecord(const char* body, int64_t count, const BarRecordShape& shape,
                          const std::map<int, double>* factors, _tagTKDATA** out) {
    *out = nullptr;
    BarRecordMemory memory;
    const int code = PrepareBarRecord(count, shape, memory);
    return code == TK_SUCCESS ? FillBarRecord(body, shape, factors, memory, out) : code;
}

int PrepareBarRecord(int64_t count, const BarRecordShape& shape, BarRecordMemory& memory) {
    const int64_t codes = static_cast<int64_t>(shape.codes.size());
    const int64_t indicators = static_cast<int64_t>(shape.names.size());
    if (shape.columns.size() != shape.names.size() || count < 0) return TK_ERR_INTERNAL;
    int64_t cells = 0;
    if (__builtin_mul_overflow(codes, indicators, &cells) || __builtin_mul_overflow(cells, count, &cells) ||
        cells > INT32_MAX)
        return TK_ERR_OUT_OF_MEMORY;
    if (cells <= 0) return TK_ERR_NO_DATA;

    DataRecordBuilder& builder = memory.builder;
    int code = builder.Create(32 * (cells + 2) + 48 * (codes + indicators + count));
    if (code == TK_SUCCESS) code = builder.CopyCodes(shape.codes);
    if (code == TK_SUCCESS) code = builder.CopyIndicators(shape.names);
    if (code != TK_SUCCESS) return code;

    // The date entries and their 20-byte texts, and the values: every byte is written by the fill.
    if (!builder.Arena().AllocStringsForWrite(&memory.entries, count) ||
        !builder.Arena().AllocBytesForWrite(&memory.texts, count * kBarStampBytes))
        return TK_ERR_OUT_OF_MEMORY;
    code = builder.AllocValuesForWrite(cells);
    if (code != TK_SUCCESS) return code;
    memory.count = count;
    return TK_SUCCESS;
}

std::vector<PageSpan> BarRecordFaultSteps(BarRecordMemory& memory) {
    constexpr uintptr_t kStep = 2u << 20;
    std::vector<PageSpan> steps;
    const _tagTKDATA* record = memory.builder.Record();
    if (memory.count <= 0 || record == nullptr) return steps;
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    // Only whole pages inside each piece: the pages it shares with its neighbours are few.
    const auto addPiece = [&](const void* begin, size_t bytes) {
        const uintptr_t from = (reinterpret_cast<uintptr_t>(begin) + page - 1) & ~(page - 1);
        uintptr_t to = (reinterpret_cast<uintptr_t>(begin) + bytes) & ~(page - 1);
        while (to > from) {
            const uintptr_t stepFrom = to - from > kStep ? (to - kStep) & ~(page - 1) : from;
            steps.push_back({reinterpret_cast<char*>(stepFrom), static_cast<size_t>(to - stepFrom)});
            to = stepFrom;
        }
    };
    // The fill writes the three pieces side by side from their starts.
    addPiece(record->valueArray, static_cast<size_t>(record->valueCount) * sizeof(_tagTKVARIENT));
    addPiece(memory.texts, static_cast<size_t>(memory.count) * kBarStampBytes);
    addPiece(memory.entries, static_cast<size_t>(memory.count) * sizeof(TKString));
    return steps;
}

void FaultInPages(const PageSpan& span) { ::madvise(span.begin, span.bytes, MADV_POPULATE_WRITE); }

int FillBarRecord(const char* body, const BarRecordShape& shape, const std::map<int, double>* factors,
                  BarRecordMemory& memory, _tagTKDATA** out) {
    *out = nullptr;
    if (!FitsBarRecord(shape, memory)) return TK_ERR_INTERNAL;
    FillBarRows(body, shape, factors, memory, 0, memory.count);
    *out = FinishBarRecord(memory);
    return TK_SUCCESS;
}

bool FitsBarRecord(const BarRecordShape& shape, BarRecordMemory& memory) {
    const _tagTKDATA* record = memory.builder.Record();
    return record != nullptr && memory.count > 0 &&
           record->valueCount == static_cast<int64_t>(shape.codes.size()) *
                                     static_cast<int64_t>(shape.names.size()) * memory.count;
}

void FillBarRows(const char* body, const BarRecordShape& shape, const std::map<int, double>* factors,
                 BarRecordMemory& memory, int64_t from, int64_t to) {
    const int64_t codes = static_cast<int64_t>(shape.codes.size());
    const int64_t indicators = static_cast<int64_t>(shape.names.size());
    const bool adjusted = factors != nullptr && !factors->empty();
    TKString* entries = memory.entries;
    char* texts = memory.texts;

    // One sweep over the bars in record order, straight from the body: each bar's factor, its
    // date text and its cells; with one code a bar's cells are one row.
    BarCellWriter writer(shape, adjusted);
    BarAdjuster adjuster(factors);
    BarStampWriter stamps;
    _tagTKVARIENT* row = memory.builder.Record()->valueArray + from * codes * indicators;
    const char* at = body + kBarReplyHeadBytes + from * kBarRecordBytes;
    // The change of the first bar is against the close of the bar before it.
    float previousClose = 0.0f;
    if (from > 0) {
        const char* before = at - kBarRecordBytes;
        if (adjusted) adjuster.Take(ReadLe<int32_t>(before));
        previousClose =
            adjusted ? ReadLe<float>(before + 20) * adjuster.Factor() : ReadLe<float>(before + 20);
    }
    for (int64_t r = from; r < to; ++r, at += kBarRecordBytes) {
        const int32_t date = ReadLe<int32_t>(at);
        if (adjusted) adjuster.Take(date);  // every date has its factor
        const float factor = adjuster.Factor();
        char* text = texts + r * kBarStampBytes;
        stamps.Write(date, ReadLe<int32_t>(at + 4), text);
        const uint64_t entry[2] = {reinterpret_cast<uintptr_t>(text), static_cast<uint64_t>(kBarStampBytes)};
        std::memcpy(entries + r, entry, sizeof entry);
        const float close = adjusted ? ReadLe<float>(at + 20) * factor : ReadLe<float>(at + 20);
        float change = 0.0f;
        float pctChange = 0.0f;
        if (r > 0) {
            change = NearZero(close) || NearZero(previousClose) ? 0.0f : close - previousClose;
            pctChange = RelativeChange(close, previousClose);
        }
        previousClose = close;
        for (int64_t c = 0; c < codes; ++c, row += indicators) writer.Write(at, factor, change, pctChange, row);
    }
}

_tagTKDATA* FinishBarRecord(BarRecordMemory& memory) {
    _tagTKDATA* record = memory.builder.Record();
    record->dateArray.entries = memory.entries;
    record->dateArray.size = static_cast<int>(memory.count);
    memory.count = 0;
    return memory.builder.Release();
}

float RelativeChange(float now, float base) {
    if (NearZero(now) || NearZero(base)) return 0.0f;
    return (now - base) / base;
}

void FormatBarStamp(int32_t date, int32_t time, char* out) { BarStampWriter().Write(date, time, out); }

}  // namespace tavrin
