#include "intraday/bar_decoder.h"

#include <cstdio>
#include <climits>
#include <cstring>

#include "core/log_writer.h"
#include "requests/request_text.h"

namespace tavrin {
namespace {

template <typename T>
T ReadLe(const char* at) {
    T value;
    std::memcpy(&value, at, sizeof value);  // the wire is little-endian, as is every target
    return value;
}

bool NearZero(float value) { return value > -0.00001f && value < 0.00001f; }

// Two decimal digits of a value in 0..99.
inline void Put2(char* at, int value) {
    at[0] = static_cast<char>('0' + value / 10);
    at[1] = static_cast<char>('0' + value % 10);
}

// The cells of one bar, indicator by indicator, in the record's order.
class BarCellWriter {
public:
    explicit BarCellWriter(const BarRecordShape& shape) : shape_(shape) {}

    void Write(const BarRecord& bar, float change, float pctChange, _tagTKVARIENT* row) const {
        for (size_t i = 0; i < shape_.columns.size(); ++i) {
            const int column = shape_.columns[i];
            if (shape_.layout == BarLayout::CapitalFlow) {
                WriteCapitalFlow(bar, column, row[i]);
            } else {
                WriteBar(bar, column, change, pctChange, row[i]);
            }
        }
    }

private:
    static void Int(_tagTKVARIENT& cell, int32_t value) {
        cell.vtype = TKVT_INT;
        cell.value.intValue = value;
    }
    static void Int64(_tagTKVARIENT& cell, int64_t value) {
        cell.vtype = TKVT_INT64;
        cell.value.int64Value = value;
    }
    static void Float(_tagTKVARIENT& cell, float value) {
        cell.vtype = TKVT_FLOAT;
        cell.value.floatValue = value;
    }

    static void WriteBar(const BarRecord& bar, int column, float change, float pctChange, _tagTKVARIENT& cell) {
        switch (column) {
        case kBarDate: Int(cell, bar.date); break;
        case kBarTime: Int(cell, bar.time); break;
        case kBarHigh: Float(cell, bar.high); break;
        case kBarOpen: Float(cell, bar.open); break;
        case kBarLow: Float(cell, bar.low); break;
        case kBarClose: Float(cell, bar.close); break;
        case kBarVolume: Int64(cell, bar.volume); break;
        case kBarAmount:
            cell.vtype = TKVT_DOUBLE;
            cell.value.doubleValue = bar.amount;
            break;
        case kBarOpenInterest: Int64(cell, bar.openInterest); break;
        case kBarOpenInterestChange: Int64(cell, bar.openInterestChange); break;
        case kBarClear: Float(cell, bar.settlement); break;
        case kBarChange: Float(cell, change); break;
        case kBarPctChange: Float(cell, pctChange); break;
        default:
            if (column > kBarPctChange && column <= kBarLastColumn) Float(cell, 0.0f);
            break;
        }
    }

    static void WriteCapitalFlow(const BarRecord& bar, int column, _tagTKVARIENT& cell) {
        switch (column) {
        case kBarDate: Int(cell, bar.date); break;
        case kBarTime: Int(cell, bar.time); break;
        case kBarVolume: Int64(cell, bar.volume); break;
        case kBarOpenInterest: Int64(cell, bar.openInterest); break;
        case kBarOpenInterestChange: Int64(cell, bar.openInterestChange); break;
        default: break;  // no capital-flow value: the cell stays empty
        }
    }

    const BarRecordShape& shape_;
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

int BarAdjuster::Check(int32_t date) {
    if (factors_ == nullptr || date == previousDate_) return TK_SUCCESS;
    const auto found = factors_->find(date);
    if (found == factors_->end()) {
        LogError("FQYZ %d not found.\n", date);
        return TK_ERR_PARSE_DATA;
    }
    factor_ = static_cast<float>(found->second);
    previousDate_ = date;
    return TK_SUCCESS;
}

int BarAdjuster::Apply(BarRecord& bar) {
    if (factors_ == nullptr) return TK_SUCCESS;
    const int code = Check(bar.date);
    if (code != TK_SUCCESS) return code;
    bar.high *= factor_;
    bar.open *= factor_;
    bar.low *= factor_;
    bar.close *= factor_;
    return TK_SUCCESS;
}

int BuildBarRecord(const char* body, int64_t count, const BarRecordShape& shape, const std::map<int, double>* factors,
                   _tagTKDATA** out) {
    *out = nullptr;
    const int64_t codes = static_cast<int64_t>(shape.codes.size());
    const int64_t indicators = static_cast<int64_t>(shape.names.size());
    if (shape.columns.size() != shape.names.size() || count < 0) return TK_ERR_INTERNAL;
    // Every date must have its factor before anything is built.
    BarAdjuster check(factors);
    for (int64_t r = 0; r < count; ++r) {
        const int code = check.Check(ReadLe<int32_t>(body + kBarReplyHeadBytes + kBarRecordBytes * r));
        if (code != TK_SUCCESS) return code;
    }
    int64_t cells = 0;
    if (__builtin_mul_overflow(codes, indicators, &cells) || __builtin_mul_overflow(cells, count, &cells) ||
        cells > INT32_MAX)
        return TK_ERR_OUT_OF_MEMORY;
    if (cells <= 0) return TK_ERR_NO_DATA;

    DataRecordBuilder builder;
    int code = builder.Create(32 * (cells + 2) + 48 * (codes + indicators + count));
    if (code == TK_SUCCESS) code = builder.CopyCodes(shape.codes);
    if (code == TK_SUCCESS) code = builder.CopyIndicators(shape.names);
    if (code != TK_SUCCESS) return code;

    // The date entries share one block of 20-byte texts.
    TKString* entries = nullptr;
    char* texts = nullptr;
    if (!builder.Arena().AllocStrings(&entries, count) || !builder.Arena().AllocBytes(&texts, count * kBarStampBytes))
        return TK_ERR_OUT_OF_MEMORY;
    _tagTKDATA* record = builder.Record();
    record->dateArray.entries = entries;
    record->dateArray.size = static_cast<int>(count);
    code = builder.AllocValues(cells);
    if (code != TK_SUCCESS) return code;

    // One sweep over the bars in record order; with one code a bar's cells are one row.
    const BarCellWriter writer(shape);
    BarAdjuster adjuster(factors);
    _tagTKVARIENT* row = record->valueArray;
    float previousClose = 0.0f;
    for (int64_t r = 0; r < count; ++r) {
        BarRecord bar = ReadBarRecord(body, r);
        adjuster.Apply(bar);  // every date was found above
        char* text = texts + r * kBarStampBytes;
        FormatBarStamp(bar.date, bar.time, text);
        entries[r].pChar = text;
        entries[r].length = kBarStampBytes;
        float change = 0.0f;
        float pctChange = 0.0f;
        if (r > 0) {
            change = NearZero(bar.close) || NearZero(previousClose) ? 0.0f : bar.close - previousClose;
            pctChange = RelativeChange(bar.close, previousClose);
        }
        previousClose = bar.close;
        for (int64_t c = 0; c < codes; ++c, row += indicators) writer.Write(bar, change, pctChange, row);
    }
    *out = builder.Release();
    return TK_SUCCESS;
}

float RelativeChange(float now, float base) {
    if (NearZero(now) || NearZero(base)) return 0.0f;
    return (now - base) / base;
}

void FormatBarStamp(int32_t date, int32_t time, char* out) {
    if (date >= 0 && date <= 99999999 && time >= 0 && time <= 999999) {
        const int year = date / 10000;
        Put2(out, year / 100);
        Put2(out + 2, year % 100);
        out[4] = '-';
        Put2(out + 5, date / 100 % 100);
        out[7] = '-';
        Put2(out + 8, date % 100);
        out[10] = ' ';
        Put2(out + 11, time / 10000);
        out[13] = ':';
        Put2(out + 14, time / 100 % 100);
        out[16] = ':';
        Put2(out + 17, time % 100);
        out[19] = '\0';
        return;
    }
    // A negative or over-wide value: the text is cut at the entry's end.
    char wide[80];
    std::snprintf(wide, sizeof wide, "%04d-%02d-%02d %02d:%02d:%02d", date / 10000, date / 100 % 100, date % 100,
                  time / 10000, time / 100 % 100, time % 100);
    std::memcpy(out, wide, kBarStampBytes - 1);
    out[kBarStampBytes - 1] = '\0';
}

}  // namespace tavrin
