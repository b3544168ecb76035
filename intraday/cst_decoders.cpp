#include "intraday/cst_decoders.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <type_traits>

#include "core/log_writer.h"
#include "core/text_helpers.h"
#include "intraday/cst_body_reader.h"
#include "intraday/cst_mgr.h"
#include "intraday/whole_cell.h"

namespace tavrin {
namespace {

constexpr int kStockServerType = 8, kFuturesServerType = 9, kFundServerType = 21;
constexpr int kStockSecurityType = 1, kFuturesSecurityType = 7, kFundSecurityType = 5;

// A failed package: its code and what the failure log line names.
struct Failure {
    int code = TK_SUCCESS;
    bool failed() const { return code != TK_SUCCESS; }
};

// 10 to the power |e| by repeated squaring, its reciprocal for a negative e; -1 gives 1.
template <typename F>
F ExponentScale(int32_t e) {
    if (e == -1) return F(1);
    uint64_t magnitude = e < 0 ? static_cast<uint64_t>(-static_cast<int64_t>(e)) : static_cast<uint64_t>(e);
    F result = 1, base = 10;
    while (magnitude != 0) {
        if (magnitude & 1) result *= base;
        base *= base;
        magnitude >>= 1;
    }
    return e < 0 ? F(1) / result : result;
}

// The integer volume divisor of an exponent; false when it would be 0 (a negative exponent other
// than -1) or does not fit.
bool VolumeDivisor(int32_t e, int64_t& divisor) {
    const float scale = ExponentScale<float>(e);
    if (!(scale >= 1.0f) || scale >= 2147483648.0f) return false;
    divisor = static_cast<int64_t>(scale);
    return true;
}

// A price scale of 10^e as a float divisor, with the reciprocal that gives the same quotients by
// a product (0: divide). For a whole value v within 2^24 and e up to 7, v / 10^e lies at least
// ulp / (2 * 10^e) away from any halfway point between floats (and is a float when it is dyadic),
// far more than the error of the double product: both round to the same float.
struct FloatScale {
    float scale = 1;
    double reciprocal = 1;

    static FloatScale Of(int32_t e) {
        FloatScale result;
        result.scale = ExponentScale<float>(e);
        result.reciprocal = e == -1 ? 1.0 : (e >= 0 && e <= 7 ? 1.0 / ExponentScale<double>(e) : 0.0);
        return result;
    }
    float Apply(int64_t value) const {
        constexpr int64_t kExact = int64_t(1) << 24;
        if (reciprocal != 0 && value >= -kExact && value <= kExact) {
            return static_cast<float>(static_cast<double>(value) * reciprocal);
        }
        return static_cast<float>(value) / scale;
    }
};

// A volume in whole units; the usual divisor of 1 skips a 64-bit division.
int64_t WholeUnits(int64_t value, int64_t divisor) {
    if (value == -1) return -1;
    return divisor == 1 ? value : value / divisor;
}

// The message of one code block, built in the decoder's arena.
class BlockMessage {
public:
    // 0, 10000003 (no arena, allocation failed) or 10000004 (empty code, no cells). With
    // `writesEveryCell` the values and the date entries are not zeroed: the caller writes every
    // cell and every row's date whole.
    int Begin(clistchunkwraper* arena, const std::string& code, const std::vector<const CstIndicatorRow*>& columns,
              int64_t rows, bool writesEveryCell = false) {
        if (arena == nullptr) return TK_ERR_OUT_OF_MEMORY;
        if (code.empty()) return TK_ERR_PARSE_DATA;
        const int64_t cells = rows * static_cast<int64_t>(columns.size());
        if (cells < 1 || cells > INT_MAX) return TK_ERR_PARSE_DATA;
        arena->Reset();
        arena_ = arena;
        columns_ = static_cast<int>(columns.size());
        // The arena hands out zero pieces after Reset: the header, the entries and the values
        // start empty without a memset of their own.
        if (!arena->AllocDataHeader(&data_)) return TK_ERR_OUT_OF_MEMORY;
        if (!Strings(data_->codeArray, 1) || !Text(data_->codeArray.entries[0], code)) return TK_ERR_OUT_OF_MEMORY;
        if (!Strings(data_->indicatorArray, columns_)) return TK_ERR_OUT_OF_MEMORY;
        for (int i = 0; i < columns_; ++i) {
            if (!Text(data_->indicatorArray.entries[i], columns[static_cast<size_t>(i)]->name)) {
                return TK_ERR_OUT_OF_MEMORY;
            }
        }
        if (writesEveryCell) {
            if (!arena->AllocStringsForWrite(&data_->dateArray.entries, rows)) return TK_ERR_OUT_OF_MEMORY;
            data_->dateArray.size = static_cast<int>(rows);
            if (!arena->AllocValuesForWrite(&data_->valueArray, cells)) return TK_ERR_OUT_OF_MEMORY;
        } else {
            if (!Strings(data_->dateArray, static_cast<int>(rows))) return TK_ERR_OUT_OF_MEMORY;
            if (!arena->AllocValues(&data_->valueArray, cells)) return TK_ERR_OUT_OF_MEMORY;
        }
        data_->valueCount = static_cast<int>(cells);
        return TK_SUCCESS;
    }

    _tagTKVARIENT& Cell(int64_t row, int column) { return data_->valueArray[column + columns_ * row]; }
    bool SetDate(int64_t row, const char* text, size_t length) {
        return Text(data_->dateArray.entries[row], text, length);
    }
    bool HasDate(int64_t row) const { return data_->dateArray.entries[row].pChar != nullptr; }
    _tagTKDATA* Data() { return data_; }

    // One piece for the rows' time texts, kTimeTextStride bytes each: a row's six digits and their
    // NUL then take one store and no carve of their own. False when out of memory.
    static constexpr int64_t kTimeTextStride = 8;
    bool ReserveTimeTexts() {
        return arena_->AllocBytesForWrite(&timeTexts_, data_->dateArray.size * kTimeTextStride);
    }
    // The date of `row` as the six digits of `time` (below 1000000), in its reserved slot.
    inline __attribute__((always_inline)) void SetTimeDate(int64_t row, uint32_t time) {
        char* text = timeTexts_ + row * kTimeTextStride;
        const uint32_t low = time % 10000;
        const uint64_t word = uint64_t(DigitPair(time / 10000)) | uint64_t(DigitPair(low / 100)) << 16 |
                              uint64_t(DigitPair(low % 100)) << 32;  // bytes 6 and 7: the NUL and a pad
        std::memcpy(text, &word, sizeof word);
        PutTextEntry(data_->dateArray.entries[row], text, 7);  // counts the closing NUL
    }
    bool HasTimeTexts() const { return timeTexts_ != nullptr; }

private:
    bool Strings(TKStringArray& array, int count) {
        if (!arena_->AllocStrings(&array.entries, count)) return false;
        array.size = count;
        return true;
    }
    bool Text(TKString& to, const std::string& text) { return Text(to, text.c_str(), text.size()); }
    bool Text(TKString& to, const char* text, size_t length) {
        char* bytes = Reserve(to, length);
        if (bytes == nullptr) return false;
        std::memcpy(bytes, text, length);
        return true;
    }
    // A text of `length` bytes and its NUL in the arena, named by `to`; the caller writes the bytes.
    char* Reserve(TKString& to, size_t length) {
        char* bytes = nullptr;
        if (!arena_->AllocBytesForWrite(&bytes, static_cast<int64_t>(length) + 1)) return nullptr;
        bytes[length] = '\0';
        PutTextEntry(to, bytes, static_cast<int>(length) + 1);  // counts the closing NUL, as every record's texts
        return bytes;
    }

    static uint16_t DigitPair(uint32_t value) {
        uint16_t pair;
        std::memcpy(&pair, kDigitPairs.text + 2 * value, sizeof pair);
        return pair;
    }

    clistchunkwraper* arena_ = nullptr;
    _tagTKDATA* data_ = nullptr;
    char* timeTexts_ = nullptr;
    int columns_ = 0;
};

// Value setters: a wire value of -1 stays empty.
void SetInt(_tagTKVARIENT& cell, int64_t value) {
    if (value == -1) return;
    cell.vtype = TKVT_INT;
    cell.value.intValue = static_cast<int32_t>(value);
}
void SetInt64(_tagTKVARIENT& cell, int64_t value) {
    if (value == -1) return;
    cell.vtype = TKVT_INT64;
    cell.value.int64Value = value;
}
void SetFloat(_tagTKVARIENT& cell, int64_t value, float scale) {
    if (value == -1) return;
    cell.vtype = TKVT_FLOAT;
    cell.value.floatValue = static_cast<float>(value) / scale;
}
void SetDouble(_tagTKVARIENT& cell, int64_t value, double scale) {
    if (value == -1) return;
    cell.vtype = TKVT_DOUBLE;
    cell.value.doubleValue = static_cast<double>(value) / scale;
}

// `value` in decimal as printf's "%0<width>lld" writes it (a minus sign counts in the width), with
// its closing NUL; the text's length. `out` holds at least 21 bytes and `width` is at most 20.
size_t FormatDecimal(int64_t value, int width, char* out) {
    char digits[20];
    int count = 0;
    uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    size_t length = 0;
    if (value < 0) out[length++] = '-';
    for (int pad = width - count - (value < 0 ? 1 : 0); pad > 0; --pad) out[length++] = '0';
    while (count > 0) out[length++] = digits[--count];
    out[length] = '\0';
    return length;
}

// The header of one section of rows (a stock or futures block, or one section of a kind-4 block).
struct Section {
    int32_t rows = 0;
    int32_t exponents[4] = {-1, -1, -1, -1};
    int32_t baseTime = 0;
    int64_t bases[17] = {};
    size_t rowsStart = 0;  // where its rows begin
    size_t end = 0;        // where it ends
    FloatScale priceScale, limitScale;
    double amountScale = 1;
    int64_t volumeDivisor = 1;
};

enum StockBase { kBasePrice, kBaseVolume, kBaseAmount, kBaseHighLimit, kBaseLowLimit };
enum FuturesBase { kFutPrice, kFutVolume, kFutAmount, kFutOpenInterest, kFutOpenInterestChange, kFutTradeDate };

// Reads a section header: row count, `exponents` exponents, the base time when `withTime`, then
// `bases` 64-bit bases. The cursor's limit is the section's end.
bool ReadSectionHead(CstBodyCursor& cursor, Section& section, int exponents, bool withTime, int bases) {
    if (!cursor.Int32(section.rows) || section.rows < 0) return false;
    for (int i = 0; i < exponents; ++i) {
        if (!cursor.Int32(section.exponents[i])) return false;
    }
    if (withTime && !cursor.Int32(section.baseTime)) return false;
    for (int i = 0; i < bases; ++i) {
        if (!cursor.Int64(section.bases[i])) return false;
    }
    section.rowsStart = cursor.Position();
    section.end = cursor.Limit();
    // Every row takes at least its row-mode byte: a count beyond the section's bytes is a bad body.
    return static_cast<size_t>(section.rows) <= section.end - section.rowsStart;
}

bool ComputeScales(Section& section, bool withLimit) {
    section.priceScale = FloatScale::Of(section.exponents[0]);
    section.amountScale = ExponentScale<double>(section.exponents[2]);
    if (withLimit) section.limitScale = FloatScale::Of(section.exponents[3]);
    return VolumeDivisor(section.exponents[1], section.volumeDivisor);
}

// The shape every layout shares: block count, column list, then the blocks, each delivered as it
// is read. Subclasses read one block.
class PackageDecoder {
public:
    PackageDecoder(ccstbase& decoder, clistchunkwraper* arena, const CstPackage& package)
        : decoder_(decoder), arena_(arena), serialId_(package.serialId) {}
    virtual ~PackageDecoder() = default;

    // Inflates the package and delivers its messages, or the failure that ends it.
    void Run(const CstPackage& package) {
        const uint8_t* data = nullptr;
        size_t size = 0;
        int code = TK_SUCCESS;
        try {
            code = decoder_.InflateBody(package, data, size);
            if (code == TK_SUCCESS) code = Body(data, size);
        } catch (...) {
            code = FailedThreadStep("cst decode");
        }
        if (code == TK_SUCCESS) return;
        LogError("cst request code [%s] decode fail.\n", blockCode_.c_str());
        decoder_.DeliverNoData(serialId_, code);
    }

protected:
    virtual bool ReadColumns(CstBodyCursor& cursor) {
        return ReadIdList(cursor, columns_);
    }
    // Reads one block from the cursor's position up to its end; 0, or the failure code. Sets
    // `blockEnd` to where the next block starts.
    virtual int ReadBlock(CstBodyCursor& cursor, size_t& blockEnd) = 0;

    bool ReadIdList(CstBodyCursor& cursor, std::vector<const CstIndicatorRow*>& into) {
        int32_t count = 0;
        if (!cursor.Int32(count) || count < 0 || static_cast<size_t>(count) > cursor.Left()) return false;
        for (int32_t i = 0; i < count; ++i) {
            int32_t id = 0;
            if (!cursor.Int32(id)) return false;
            const CstIndicatorRow* row = decoder_.FindIndicator(id);
            if (row == nullptr) return false;
            into.push_back(row);
        }
        return true;
    }

    // The code text and the block's length field; narrows the cursor to the block.
    bool ReadCodeAndLength(CstBodyCursor& cursor) {
        if (!cursor.Text(blockCode_)) return false;
        int32_t length = 0;
        return cursor.Int32(length) && cursor.Narrow(length);
    }

    // A block without rows: its message, and the decoding goes on at the block's end.
    void NoRows(CstBodyCursor& cursor, size_t blockEnd) {
        LogError("cst request code [%s] no data.\n", blockCode_.c_str());
        decoder_.DeliverNoData(serialId_, TK_ERR_NO_DATA);
        cursor.Window(blockEnd, blockEnd);
    }

    int MissingDate(const char* family, int64_t rows, int64_t row) {
        LogError("cst %s dateArray size is %d but %d pChar is null.\n", family, static_cast<int>(rows),
                 static_cast<int>(row));
        return TK_ERR_PARSE_DATA;
    }

    // The cursor of a loop over rows: a copy that lives in registers, given back when the loop
    // ends. The cells' stores could alias the caller's cursor, whose position would then go
    // through memory at every number; the row readers are inlined into the loop so that the copy's
    // address never leaves it.
    struct RowCursor {
        explicit RowCursor(CstBodyCursor& owner) : cursor(owner), owner_(owner) {}
        ~RowCursor() { owner_ = cursor; }
        RowCursor(const RowCursor&) = delete;
        RowCursor& operator=(const RowCursor&) = delete;

        CstBodyCursor cursor;

    private:
        CstBodyCursor& owner_;
    };

    // How one column of a stock or futures row is read: its value kind and the index of its base
    // in the section (-1: none).
    enum class Kind { Time, Price, Limit, Volume, Amount, Plain, BookVolume, None };
    struct Rule {
        Kind kind;
        int base;
    };

    // The rule of each column, worked out once for the package's rows.
    template <typename RuleOf>
    void PrepareRules(RuleOf ruleOf) {
        if (rules_.size() == columns_.size()) return;
        rules_.clear();
        for (const CstIndicatorRow* column : columns_) rules_.push_back(ruleOf(*column));
    }

    // What a delta row adds to each column's value: its base in the section (the base time for
    // the TIME column), else 0.
    void PrepareDeltaAdds(const Section& s) {
        deltaAdds_.resize(rules_.size());
        noAdds_.assign(rules_.size(), 0);
        for (size_t c = 0; c < rules_.size(); ++c) {
            const Rule rule = rules_[c];
            deltaAdds_[c] = rule.kind == Kind::Time ? s.baseTime : (rule.base >= 0 ? s.bases[rule.base] : 0);
        }
    }

    bool HasTimeRule() const {
        return std::any_of(rules_.begin(), rules_.end(), [](const Rule& rule) { return rule.kind == Kind::Time; });
    }

    // Whether the rules write every cell of a row and its date (a TIME column): the message's
    // values and dates then need no zeroing first.
    bool RulesWriteEveryCell() const {
        bool time = false;
        for (const Rule& rule : rules_) {
            if (rule.kind == Kind::None) return false;
            time = time || rule.kind == Kind::Time;
        }
        return time;
    }

    // The values of one row after its row mode, by the rules of PrepareRules and the adds of
    // PrepareDeltaAdds; the date text comes from the TIME column. Each cell with a rule is written
    // whole, an empty one (-1 on the wire) included. One switch per column picks the rule: the
    // rules, adds and cells are walked through local pointers (the cells' stores could alias the
    // vectors, which would otherwise be loaded again per column).
    template <bool kUnbounded>
    inline __attribute__((always_inline)) int ReadPriceRow(CstBodyCursor& cursor, const Section& s,
                                                           BlockMessage& message, int64_t row, bool delta) {
        _tagTKVARIENT* cell = &message.Cell(row, 0);
        const Rule* rule = rules_.data();
        const Rule* const end = rule + rules_.size();
        const int64_t* add = delta ? deltaAdds_.data() : noAdds_.data();
        auto number = [&](int64_t& value) __attribute__((always_inline)) {
            if (!(kUnbounded ? cursor.UnboundedInt64(value) : cursor.Int64(value))) return false;
            value += *add;
            return true;
        };
        for (; rule != end; ++rule, ++cell, ++add) {
            int64_t value = 0;
            switch (rule->kind) {
                case Kind::None: continue;
                case Kind::Time: {
                    int32_t time = 0;
                    if (!(kUnbounded ? cursor.UnboundedInt32(time) : cursor.Int32(time))) return TK_ERR_PARSE_DATA;
                    value = time + *add;
                    if (value == -1) PutCell(cell, TKVT_EMPTY, 0);
                    else PutCell(cell, TKVT_INT, IntBits(value));
                    if (!DateText(message, row, kTimeDigits, value)) return TK_ERR_OUT_OF_MEMORY;
                    continue;
                }
                case Kind::Price:
                    if (!number(value)) return TK_ERR_PARSE_DATA;
                    if (value == -1) PutCell(cell, TKVT_EMPTY, 0);
                    else PutCell(cell, TKVT_FLOAT, FloatBits(s.priceScale.Apply(value)));
                    continue;
                case Kind::Limit:
                    if (!number(value)) return TK_ERR_PARSE_DATA;
                    if (value == -1) PutCell(cell, TKVT_EMPTY, 0);
                    else PutCell(cell, TKVT_FLOAT, FloatBits(s.limitScale.Apply(value)));
                    continue;
                case Kind::Amount:
                    if (!number(value)) return TK_ERR_PARSE_DATA;
                    if (value == -1) PutCell(cell, TKVT_EMPTY, 0);
                    else PutCell(cell, TKVT_DOUBLE, DoubleBits(static_cast<double>(value) / s.amountScale));
                    continue;
                case Kind::Plain:
                    if (!number(value)) return TK_ERR_PARSE_DATA;
                    if (value == -1) PutCell(cell, TKVT_EMPTY, 0);
                    else PutCell(cell, TKVT_INT, IntBits(value));
                    continue;
                case Kind::Volume:
                case Kind::BookVolume: {
                    if (!number(value)) return TK_ERR_PARSE_DATA;
                    // A volume (bid and ask volumes as int) whose whole units come to -1 stays empty too.
                    const int64_t units = WholeUnits(value, s.volumeDivisor);
                    if (units == -1) PutCell(cell, TKVT_EMPTY, 0);
                    else if (rule->kind == Kind::Volume) PutCell(cell, TKVT_INT64, static_cast<uint64_t>(units));
                    else PutCell(cell, TKVT_INT, IntBits(units));
                    continue;
                }
            }
        }
        return TK_SUCCESS;
    }

    // Reads one row through `readRow` (called with std::true_type for the Unbounded reads, else
    // std::false_type): unbounded when the row's numbers lie far enough from the data's end, and
    // once more bounded when that fails or ends past the limit. The bounded read decides how the
    // row fails and logs it; the unbounded one never logs, and what it wrote is written over.
    template <typename ReadRow>
    inline __attribute__((always_inline)) int ReadRowUnboundedFirst(CstBodyCursor& cursor, ReadRow readRow) {
        if (cursor.FitsUnbounded(1 + rules_.size())) {
            const size_t rowStart = cursor.Position();
            if (readRow(std::true_type()) == TK_SUCCESS && cursor.WithinLimit()) return TK_SUCCESS;
            cursor.Seek(rowStart);
        }
        return readRow(std::false_type());
    }

    // The payload of an int cell: the low 32 bits of the value, the rest zero.
    static uint64_t IntBits(int64_t value) { return static_cast<uint32_t>(static_cast<int32_t>(value)); }

    void Deliver(BlockMessage& message) {
        const _tagTKMSG out{kMessageVersion, 2, 0, kCstRequestId, serialId_, message.Data()};
        decoder_.DeliverToSerial(out);
    }

    // A row's date text: `value` in decimal, zero-padded to `width` digits (a time to hhmmss).
    static constexpr int kTimeDigits = 6;
    inline __attribute__((always_inline)) bool DateText(BlockMessage& message, int64_t row, int width,
                                                        int64_t value) {
        if (width == kTimeDigits && value >= 0 && value < 1000000 && message.HasTimeTexts()) {
            message.SetTimeDate(row, static_cast<uint32_t>(value));  // the usual time of day
            return true;
        }
        return OtherDateText(message, row, width, value);
    }
    bool OtherDateText(BlockMessage& message, int64_t row, int width, int64_t value) {
        char text[24];
        return message.SetDate(row, text, FormatDecimal(value, width, text));
    }

    ccstbase& decoder_;
    clistchunkwraper* arena_;
    const int32_t serialId_;
    std::string blockCode_;
    std::vector<const CstIndicatorRow*> columns_;
    std::vector<Rule> rules_;  // one per column, from PrepareRules
    std::vector<int64_t> deltaAdds_;  // one per column, from PrepareDeltaAdds
    std::vector<int64_t> noAdds_;     // as many zeros, for a row that is not a delta row

private:
    int Body(const uint8_t* data, size_t size) {
        if (size < 4) return TK_ERR_PARSE_DATA;
        CstBodyCursor cursor(data, size);
        int32_t blocks = 0;
        if (!cursor.Fixed32(blocks) || blocks < 0 || !ReadColumns(cursor)) return TK_ERR_PARSE_DATA;
        for (int32_t b = 0; b < blocks; ++b) {
            cursor.Widen(size);
            size_t blockEnd = 0;
            const int code = ReadBlock(cursor, blockEnd);
            if (code != TK_SUCCESS) return code;
            if (b + 1 == blocks && cursor.Position() != blockEnd) return TK_ERR_PARSE_DATA;
            if (!cursor.Seek(blockEnd)) return TK_ERR_PARSE_DATA;
        }
        return TK_SUCCESS;
    }
};

// ---- Stocks ------------------------------------------------------------------------------------

class StockPackage : public PackageDecoder {
public:
    StockPackage(ccstbase& decoder, clistchunkwraper* arena, const CstPackage& package)
        : PackageDecoder(decoder, arena, package), afterHours_(package.kind == kCstKindSeriesAfterHours) {}

protected:
    bool ReadColumns(CstBodyCursor& cursor) override {
        if (!ReadIdList(cursor, columns_)) return false;
        if (afterHours_) return ReadIdList(cursor, columns_);
        // A plain series carries the after-hours columns its request could not ask for, empty.
        for (int32_t id : GetCstMgr().ClosedIndicators(serialId_)) {
            if (const CstIndicatorRow* row = decoder_.FindIndicator(id)) columns_.push_back(row);
        }
        return true;
    }

    int ReadBlock(CstBodyCursor& cursor, size_t& blockEnd) override {
        Section regular, closed;
        if (!afterHours_) {
            if (!ReadCodeAndLength(cursor) || !ReadSectionHead(cursor, regular, 4, true, 5)) return TK_ERR_PARSE_DATA;
            blockEnd = regular.end;
        } else {
            int32_t regularLength = 0, closedLength = 0;
            if (!cursor.Text(blockCode_) || !cursor.Int32(regularLength) || !cursor.Int32(closedLength)) {
                return TK_ERR_PARSE_DATA;
            }
            if (!cursor.Narrow(regularLength) || !ReadSectionHead(cursor, regular, 4, true, 5)) return TK_ERR_PARSE_DATA;
            if (!cursor.Window(regular.end, cursor.Size()) || !cursor.Narrow(closedLength) ||
                !ReadSectionHead(cursor, closed, 4, true, 5)) {
                return TK_ERR_PARSE_DATA;
            }
            blockEnd = closed.end;
        }
        // A section of an after-hours block that reads none of the columns (NOW alone has nothing
        // after the close, CLOSEDVOLUME alone nothing before it) has rows without a time or a value:
        // they are left out of the message.
        const bool keepRegular = !afterHours_ || HasColumnOf(false),
                   keepClosed = afterHours_ && HasColumnOf(true);
        const int64_t regularRows = keepRegular ? regular.rows : 0, closedRows = keepClosed ? closed.rows : 0;
        if (regularRows + closedRows == 0) {
            NoRows(cursor, blockEnd);
            return TK_SUCCESS;
        }
        if (!ComputeScales(regular, true) || (afterHours_ && !ComputeScales(closed, true))) return TK_ERR_PARSE_DATA;
        PrepareRules(RegularRule);
        PrepareDeltaAdds(regular);
        regularDeltaBases_ = HasRegularDeltaBases(regular);
        BlockMessage message;
        int code = message.Begin(arena_, blockCode_, columns_, regularRows + closedRows,
                                 !afterHours_ && RulesWriteEveryCell());
        if (code != TK_SUCCESS) return code;
        if ((HasTimeRule() || HasClosedTime()) && !message.ReserveTimeTexts()) return TK_ERR_OUT_OF_MEMORY;
        cursor.Window(regular.rowsStart, regular.end);
        {
            RowCursor rows(cursor);
            for (int64_t row = 0; row < regular.rows; ++row) {
                code = keepRegular ? ReadRowUnboundedFirst(rows.cursor,
                                                           [&](auto unbounded) __attribute__((always_inline)) {
                                                               return ReadRegularRow<unbounded.value>(
                                                                   rows.cursor, regular, message, row);
                                                           })
                                   : SkipEmptyRow(rows.cursor);
                if (code != TK_SUCCESS) return code;
            }
        }
        if (afterHours_) {
            cursor.Window(closed.rowsStart, closed.end);
            for (int64_t row = 0; row < closed.rows; ++row) {
                code = keepClosed ? ReadClosedRow(cursor, closed, message, regularRows + row)
                                  : SkipEmptyRow(cursor);
                if (code != TK_SUCCESS) return code;
            }
        }
        Deliver(message);
        return TK_SUCCESS;
    }

private:
    // Whether a column of the after-hours section (`closed`) or of the regular one is listed.
    bool HasColumnOf(bool closed) const {
        return std::any_of(columns_.begin(), columns_.end(), [closed](const CstIndicatorRow* column) {
            return IsCstClosedId(column->id) == closed;
        });
    }

    bool HasClosedTime() const {
        return afterHours_ && std::any_of(columns_.begin(), columns_.end(), [](const CstIndicatorRow* column) {
                   return column->id == kCstClosedTimeId;
               });
    }

    // How a column of the regular section is read.
    static Rule RegularRule(const CstIndicatorRow& column) {
        switch (column.id) {
            case kCstTimeId: return {Kind::Time, -1};
            case 9: return {Kind::Volume, kBaseVolume};
            case 35: return {Kind::Amount, kBaseAmount};
            case 130: return {Kind::Limit, kBaseHighLimit};
            case 131: return {Kind::Limit, kBaseLowLimit};
            default: break;
        }
        if (IsCstClosedId(column.id)) return {Kind::None, -1};
        if (column.valueType == TKVT_FLOAT) return {Kind::Price, kBasePrice};
        return {column.valueType == TKVT_INT ? Kind::BookVolume : Kind::None, -1};
    }

    // A row of a section that reads no column: its row mode alone.
    static int SkipEmptyRow(CstBodyCursor& cursor) {
        uint8_t mode = 0;
        return cursor.RowMode(mode) && mode <= 1 ? TK_SUCCESS : TK_ERR_PARSE_DATA;
    }

    template <bool kUnbounded>
    inline __attribute__((always_inline)) int ReadRegularRow(CstBodyCursor& cursor, const Section& s,
                                                             BlockMessage& message, int64_t row) {
        uint8_t mode = 0;
        if (!(kUnbounded ? cursor.UnboundedRowMode(mode) : cursor.RowMode(mode)) || mode > 1) return TK_ERR_PARSE_DATA;
        const bool delta = mode == 1;
        if (delta && !regularDeltaBases_) {
            if (!kUnbounded) LogError("base is -1\n");
            return TK_ERR_PARSE_DATA;
        }
        const int code = ReadPriceRow<kUnbounded>(cursor, s, message, row, delta);
        if (code != TK_SUCCESS) return code;
        if (message.HasDate(row)) return TK_SUCCESS;
        return kUnbounded ? TK_ERR_PARSE_DATA : MissingDate("customstock", RowsOf(message), row);
    }

    int ReadClosedRow(CstBodyCursor& cursor, const Section& s, BlockMessage& message, int64_t row) {
        uint8_t mode = 0;
        if (!cursor.RowMode(mode) || mode > 1) return TK_ERR_PARSE_DATA;
        const bool delta = mode == 1;
        if (delta && (s.baseTime == -1 || s.bases[kBaseVolume] == -1 || s.bases[kBaseAmount] == -1)) {
            LogError("base is -1\n");
            return TK_ERR_PARSE_DATA;
        }
        for (size_t c = 0; c < columns_.size(); ++c) {
            _tagTKVARIENT& cell = message.Cell(row, static_cast<int>(c));
            const int32_t id = columns_[c]->id;
            if (id == kCstClosedTimeId) {
                int32_t time = 0;
                if (!cursor.Int32(time)) return TK_ERR_PARSE_DATA;
                const int64_t value = time + (delta ? static_cast<int64_t>(s.baseTime) : 0);
                SetInt(cell, value);
                if (!DateText(message, row, kTimeDigits, value)) return TK_ERR_OUT_OF_MEMORY;
            } else if (id == kCstClosedAmountId || id == kCstClosedVolumeId) {
                int64_t value = 0;
                if (!cursor.Int64(value)) return TK_ERR_PARSE_DATA;
                if (delta) value += s.bases[id == kCstClosedAmountId ? kBaseAmount : kBaseVolume];
                if (id == kCstClosedAmountId) SetDouble(cell, value, s.amountScale);
                else SetInt64(cell, WholeUnits(value, s.volumeDivisor));
            }
        }
        return message.HasDate(row) ? TK_SUCCESS : MissingDate("customstock", RowsOf(message), row);
    }

    static int64_t RowsOf(BlockMessage& message) { return message.Data()->dateArray.size; }

    // Whether the regular section has every base its delta rows add to (none is -1).
    bool HasRegularDeltaBases(const Section& s) const {
        return !(s.baseTime == -1 || s.bases[kBasePrice] == -1 || s.bases[kBaseVolume] == -1 ||
                 s.bases[kBaseAmount] == -1 ||
                 (afterHours_ && (s.bases[kBaseHighLimit] == -1 || s.bases[kBaseLowLimit] == -1)));
    }

    const bool afterHours_;
    bool regularDeltaBases_ = false;  // HasRegularDeltaBases of the block being read
};

// ---- Futures -----------------------------------------------------------------------------------

class FuturesPackage : public PackageDecoder {
public:
    using PackageDecoder::PackageDecoder;

protected:
    int ReadBlock(CstBodyCursor& cursor, size_t& blockEnd) override {
        Section s;
        if (!ReadCodeAndLength(cursor) || !ReadSectionHead(cursor, s, 3, true, 6)) return TK_ERR_PARSE_DATA;
        blockEnd = s.end;
        if (s.rows == 0) {
            NoRows(cursor, blockEnd);
            return TK_SUCCESS;
        }
        if (!ComputeScales(s, false)) return TK_ERR_PARSE_DATA;
        PrepareRules(ColumnRule);
        PrepareDeltaAdds(s);
        BlockMessage message;
        int code = message.Begin(arena_, blockCode_, columns_, s.rows, RulesWriteEveryCell());
        if (code != TK_SUCCESS) return code;
        if (HasTimeRule() && !message.ReserveTimeTexts()) return TK_ERR_OUT_OF_MEMORY;
        {
            RowCursor rows(cursor);
            for (int64_t row = 0; row < s.rows; ++row) {
                code = ReadRowUnboundedFirst(rows.cursor, [&](auto unbounded) __attribute__((always_inline)) {
                    return ReadRow<unbounded.value>(rows.cursor, s, message, row);
                });
                if (code != TK_SUCCESS) return code;
            }
        }
        Deliver(message);
        return TK_SUCCESS;
    }

private:
    // How a column of a futures row is read.
    static Rule ColumnRule(const CstIndicatorRow& column) {
        switch (column.id) {
            case kCstTimeId: return {Kind::Time, -1};
            case 9: return {Kind::Volume, kFutVolume};
            case 35: return {Kind::Amount, kFutAmount};
            case 14: return {Kind::Plain, kFutOpenInterest};
            case 21: return {Kind::Plain, kFutOpenInterestChange};
            case 1: return {Kind::Plain, kFutTradeDate};
            default: break;
        }
        if (column.valueType == TKVT_FLOAT) return {Kind::Price, kFutPrice};
        return {column.valueType == TKVT_INT ? Kind::BookVolume : Kind::None, -1};
    }

    template <bool kUnbounded>
    inline __attribute__((always_inline)) int ReadRow(CstBodyCursor& cursor, const Section& s, BlockMessage& message,
                                                      int64_t row) {
        uint8_t mode = 0;
        if (!(kUnbounded ? cursor.UnboundedRowMode(mode) : cursor.RowMode(mode)) || mode > 1) return TK_ERR_PARSE_DATA;
        const int code = ReadPriceRow<kUnbounded>(cursor, s, message, row, mode == 1);
        if (code != TK_SUCCESS) return code;
        if (message.HasDate(row)) return TK_SUCCESS;
        return kUnbounded ? TK_ERR_PARSE_DATA : MissingDate("financialfutures", message.Data()->dateArray.size, row);
    }
};

// ---- Funds -------------------------------------------------------------------------------------

class FundPackage : public PackageDecoder {
public:
    FundPackage(ccstbase& decoder, clistchunkwraper* arena, const CstPackage& package,
                const std::vector<CstIndicatorRow>& table)
        : PackageDecoder(decoder, arena, package), table_(table) {}

protected:
    int ReadBlock(CstBodyCursor& cursor, size_t& blockEnd) override {
        Section s;
        if (!ReadCodeAndLength(cursor) || !ReadSectionHead(cursor, s, 2, false, 17)) return TK_ERR_PARSE_DATA;
        blockEnd = s.end;
        if (s.rows == 0) {
            NoRows(cursor, blockEnd);
            return TK_SUCCESS;
        }
        const double scale = ExponentScale<double>(s.exponents[0]);
        BlockMessage message;
        int code = message.Begin(arena_, blockCode_, columns_, s.rows);
        if (code != TK_SUCCESS) return code;
        if (baseOf_.size() != columns_.size()) {
            baseOf_.clear();
            for (const CstIndicatorRow* column : columns_) baseOf_.push_back(BaseIndex(column->id));
        }
        for (int64_t row = 0; row < s.rows; ++row) {
            if ((code = ReadRow(cursor, s, scale, message, row)) != TK_SUCCESS) return code;
        }
        Deliver(message);
        return TK_SUCCESS;
    }

private:
    int ReadRow(CstBodyCursor& cursor, const Section& s, double scale, BlockMessage& message, int64_t row) {
        uint8_t mode = 0;
        if (!cursor.RowMode(mode) || mode > 1) return TK_ERR_PARSE_DATA;
        for (size_t c = 0; c < columns_.size(); ++c) {
            const CstIndicatorRow& column = *columns_[c];
            _tagTKVARIENT& cell = message.Cell(row, static_cast<int>(c));
            int64_t value = 0;
            if (!cursor.Int64(value)) return TK_ERR_PARSE_DATA;
            if (mode == 1) value += s.bases[baseOf_[c]];
            switch (column.valueType) {
                case TKVT_INT64: SetInt64(cell, value); break;
                case TKVT_DOUBLE: SetDouble(cell, value, scale); break;
                default: SetFloat(cell, value, static_cast<float>(scale)); break;
            }
            if (column.id == kCstTimeEstimateId && !DateText(message, row, 0, value)) return TK_ERR_OUT_OF_MEMORY;
        }
        if (message.HasDate(row)) return TK_SUCCESS;
        LogError("cst fundstock dateArray size is %d but %d pChar is null.\n", message.Data()->dateArray.size,
                 static_cast<int>(row));
        return TK_ERR_PARSE_DATA;
    }

    size_t BaseIndex(int32_t id) const {
        for (size_t i = 0; i < table_.size(); ++i) {
            if (table_[i].id == id) return i;
        }
        return 0;
    }

    const std::vector<CstIndicatorRow>& table_;
    std::vector<size_t> baseOf_;  // the base of each column, worked out once for the package's rows
};

}  // namespace

ccstcustomstock::ccstcustomstock() : ccstbase(kStockServerType, kStockSecurityType, CstStockTable()) {}
ccstfinancialfutures::ccstfinancialfutures()
    : ccstbase(kFuturesServerType, kFuturesSecurityType, CstFuturesTable()) {}
ccstfundstock::ccstfundstock() : ccstbase(kFundServerType, kFundSecurityType, CstFundTable()) {}

void ccstcustomstock::Decode(CstPackage& package) {
    if (package.kind != kCstKindSeries && package.kind != kCstKindSeriesAfterHours) return;
    StockPackage(*this, Arena(), package).Run(package);
}

void ccstfinancialfutures::Decode(CstPackage& package) { FuturesPackage(*this, Arena(), package).Run(package); }

void ccstfundstock::Decode(CstPackage& package) { FundPackage(*this, Arena(), package, Table()).Run(package); }

namespace {

std::atomic<ccstfundstock*> g_fundStock{nullptr};

}  // namespace

ccstcustomstock& GetCstCustomStock() {
    static ccstcustomstock* decoder = new ccstcustomstock();  // lives to process exit
    return *decoder;
}

ccstfinancialfutures& GetCstFinancialFutures() {
    static ccstfinancialfutures* decoder = new ccstfinancialfutures();
    return *decoder;
}

ccstfundstock& GetCstFundStock() {
    static ccstfundstock* decoder = [] {
        auto* built = new ccstfundstock();
        g_fundStock = built;
        return built;
    }();
    return *decoder;
}

ccstfundstock* FundStockIfBuilt() { return g_fundStock.load(); }

}  // namespace tavrin
