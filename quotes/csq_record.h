#pragma once
// csqreqinfo: one csq subscription. Besides what every subscription has (quotes/
// quote_subscription.h) it keeps the codes and fields, the row of each quote key, the table of the
// latest value of every (code, field) cell, the fields that the client derives itself and the
// result arena in which each pushed pack becomes a _tagTKDATA record.
//
// Push types: 0 a record of this pack's securities with only the changed values; 1 one record of
// every security, kept and updated in place by following packs; 2 this pack's securities with
// every latest value. Decoding runs on the record's decode thread only, so none of this is locked.
//
// Memory beyond the queued bodies (quotes/quote_subscription.h): the inflate buffer, at most
// 200 MiB; the table and result arenas, sized by codes x fields and reused for every pack.
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/result_arena.h"
#include "core/table_buffer.h"
#include "quotes/cell_decoder.h"
#include "quotes/inflate_block.h"
#include "quotes/packed_texts.h"
#include "quotes/quote_subscription.h"

namespace tavrin {

// A field the client computes from others, with the columns of its sources.
struct DerivedField {
    int16_t id = 0;
    int column = -1;  // -1: not asked for, never computed
    std::vector<std::pair<int16_t, int>> sources;  // field id, column
};

// What the csq call hands a new record.
struct CsqRecordSetup {
    int32_t serialId = 0;
    uint16_t msgType = 0;
    int pushType = 0;
    int warnSize = 500;
    bool counted = true;
    bool fundValuation = false;  // KOVR=1: DATE, TIME, PRICE of funds; no market notices, no derived fields
    std::string frame;
    std::vector<std::string> codes;
    std::vector<int64_t> keys;
    std::vector<int> stockIndexes;
    std::vector<int> markets;
    std::vector<std::string> fieldNames;
    std::vector<int16_t> requestedIds;  // table columns: the caller's fields, then added sources
    int sentIdCount = 0;
    TKCallback callback = nullptr;
    void* user = nullptr;
    std::set<int> typeCodes;
    std::set<int> cffexTypes;
    std::set<int> permissions;
    // The trading status of a code, for a TRADESTATUS column (the csq manager's cache).
    std::function<int(const std::string&)> tradeStatus;
    // A chq subscription: the wire types of the chq catalogue, its request id on every decoded
    // message and its name in the log lines. Empty / 10000 / "csq" for csq.
    std::function<bool(int16_t id, int32_t& type)> wireType;
    int requestId = kPushRequestId;
    const char* family = "csq";
    uint16_t decodedType = 0;  // chq: only its 16064 pushes are decoded; 0: every data type
};

// "PUSHTYPE=" (0, 2, anything else 1), "WARNSIZE=" (500) of a csq or chq call into `setup`; the
// first call with a "TIMESTAMP=" other than 0 sets the process-wide time-stamp mode.
void ReadSubscriptionOptions(const char* options, CsqRecordSetup& setup);

class csqreqinfo : public QuoteSubscription {
public:
    // The four derived fields and their sources, in this order.
    enum Derived { kChange, kPctChange, kInVolume, kTradeStatus, kDerivedCount };

    // Builds the record with one reference held by the caller. 0, 10003003 (no cell) or 10000003.
    static int Create(CsqRecordSetup setup, csqreqinfo*& record);

    // Final: a replay sink that holds a csq record calls it directly, once per frame.
    void DecodeBlock(QuoteBlock& block) final;
    bool MatchMarket(int market) const override;

    bool Counted() const { return counted_; }
    const std::vector<int64_t>& Keys() const { return keys_; }
    const std::set<int>& TypeCodes() const { return typeCodes_; }
    bool HasCffexType(const std::vector<int>& types) const;
    const DerivedField& DerivedAt(Derived which) const { return derived_[which]; }
    int CodeCount() const { return static_cast<int>(codes_.size()); }

protected:
    explicit csqreqinfo(CsqRecordSetup& setup);
    ~csqreqinfo() override = default;

private:
    // A pack of `body` whose head is `pack`: the steady stream's usual pack first, any other on the
    // general path. `readable` bytes from `body` may be loaded (at least the pack's length).
    int DecodeUsualPack(const char* body, int64_t readable, const PackHead& pack, _tagTKDATA*& result);
    int Decode(QuoteBlock& block, const char* body, const PackHead& pack, int64_t readable, _tagTKDATA*& result);
    // The row the map names for a quote key (a repeated code: its last row); -1 for a key of no
    // row. When `expectedRow` holds the key, its named row is at hand without a lookup. Moves
    // `expectedRow` to the slot after the one that held the key, else to the row after the found one.
    int RowOfKey(int64_t key, int& expectedRow) const {
        const size_t expected = static_cast<size_t>(expectedRow);
        if (expected < keys_.size() && keys_[expected] == key) {
            ++expectedRow;
            return keyRows_[expected];
        }
        const int row = MappedRowOfKey(key);
        expectedRow = row + 1;
        return row;
    }
    int MappedRowOfKey(int64_t key) const;
    int ReadBeginPack(const char* body, int c, int& offset);
    void AfterFailedPack(const char* body, int64_t length);
    // A begin pack decoded after failed ones: the run of failures is over.
    void EndFailedBegins();
    inline bool SameIds(const char* body, int c) const;
    void PlanPackFields();
    inline int ResetTable();
    int RestartTable();
    // Empties the row when a begin pack came after it was last filled, or writes out the values
    // that the whole-row path kept for it. 0 or ClearRow's code.
    int MakeRowCurrent(int row);
    void UnpackRow(int row);
    // The record this pack fills, the date taken in: the latest one again when this pack has as
    // many records (laid_), else one laid out anew. The fast paths of these three are inline.
    inline int PrepareResult(bool beginPack, int records, _tagTKDATA*& result);
    int LayOutResult(bool beginPack, int records, _tagTKDATA*& result);
    // The derived fields of the row whose sources the current record updated.
    int ComputeDerived(int row);
    // A new number for the record about to be decoded: marks of earlier records no longer match it.
    uint32_t NextRecordNumber();
    int StoreFloat(int row, int column, float value);
    // The codes of `rows` (every code when null), the field names and the date: where the pack
    // before wrote them for the same rows, else written anew.
    inline int FillArrays(_tagTKDATA* result, const std::vector<int>* rows);
    inline bool ArraysStandAt(const char* mark, const std::vector<int>* rows, uint64_t rewind) const;
    inline void TakeWrittenArrays(_tagTKDATA* result);
    int WriteArrays(_tagTKDATA* result, const std::vector<int>* rows);
    // The local date, taken in again at most once a second.
    inline void RefreshDate();
    void TakeDate(time_t second);
    // TRADESTATUS of the row from the cache; stored (and so delivered) when new or `always`.
    int StoreTradeStatus(int row, bool always);

    const bool counted_;
    const bool fundValuation_;
    const int pushType_;
    std::vector<std::string> codes_;
    std::vector<int64_t> keys_;
    std::unordered_map<int64_t, int> rowByKey_;
    // Per row: the row the key map names for its key (itself but for the earlier rows of a
    // repeated key), so a pack's record found at its expected row needs no map lookup.
    std::vector<int> keyRows_;
    std::vector<int> stockIndexes_;
    std::vector<int> markets_;
    std::vector<std::string> fieldNames_;
    PackedTexts codeTexts_, fieldTexts_, dateTexts_;
    std::string date_;
    time_t dateSecond_ = -1;  // the second the date text was last taken in
    std::vector<int16_t> requestedIds_;
    std::vector<int16_t> packIds_;
    std::vector<int32_t> packTypes_;
    std::vector<int> packColumns_;
    DerivedField derived_[kDerivedCount];
    std::function<int(const std::string&)> tradeStatus_;
    std::function<bool(int16_t, int32_t&)> wireType_;
    int requestId_ = kPushRequestId;
    std::set<int> typeCodes_, cffexTypes_, permissions_;

    std::vector<int> packRows_;    // the rows of the pack being decoded, in pack order
    // Per column, the number of the record that last updated its cell; per field, of the record
    // that last wrote its value into the message (0: none). A record takes a new number instead of
    // clearing both.
    std::vector<uint32_t> updatedBy_;
    std::vector<uint32_t> deliveredBy_;
    uint32_t recordNumber_ = 0;
    struct PackField {
        int column = -1;
        int wireType = 0;
        int bytes = 0;  // a number's size; 0 for texts and unknown types
        int vtype = 0;
        uint64_t bits = 0;  // the value's bytes within an 8-byte load
        int offset = 0;     // where it lies in a record that brings every field of the plan
    };
    std::vector<PackField> packPlan_;  // per field of the latest begin pack
    // The whole-row path's loads: eight bytes past every field may be read (an inflated body's
    // records but its last find them in the buffer), one load each, its own bytes kept.
    struct WordLoad {
        uint64_t operator()(const char* from, const PackField& field) const {
            return ReadPackValue<uint64_t>(from) & field.bits;
        }
    };
    template <typename Load>
    void StoreWholeRow(int row, const char* record, _tagTKVARIENT* values, Load load);
    // The field count of a pack whose records may take the whole-row path (every field of the plan
    // a number with a column of its own, see PlanPackFields); -1: none. planBytes_ is the size of
    // a record that brings every field of the plan.
    int wholeRowFields_ = -1;
    bool awaitingBegin_ = false;  // sent again after a failed begin pack; no new begin pack yet
    int failedBegins_ = 0;        // begin packs failed in a row (the run a decoded one ends)
    bool dropLogged_ = false;     // a following pack was dropped for want of a begin pack
    int planBytes_ = 0;
    std::vector<int> derivedInFields_;  // the derived fields' columns among the caller's fields
    bool derivedFromUpdates_ = false;    // CHANGE, PCTCHANGE or INVOLUME is computed
    QuoteScratchCell scratch_;
    CTableBuffer table_;
    // A begin pack empties the table lazily: a row whose stamp is behind the table's is emptied
    // when it is next touched, so rows that the pack fills are written once, not twice.
    uint32_t tableStamp_ = 0;
    std::vector<uint32_t> rowStamps_;
    // A row that the whole-row path wrote last keeps its values here, 8 bytes per field of the
    // plan, instead of in its 40-byte cells: a pack of many rows writes a fifth of the bytes, and
    // the cells are written out only when something else touches the row.
    std::vector<uint8_t> packedRows_;
    std::vector<uint64_t> packedBits_;
    clistchunkwraper arena_;
    uint64_t rewinds_ = 0;        // packs that started the arena again
    uint64_t dateVersion_ = 0;    // changes with the date text
    // The arrays that the latest FillArrays wrote, in the pack of rewind `rewind`. The next pack of
    // the same rows finds them where it would carve its own: the arena is not zeroed, and what a
    // pack carves before its arrays lies below them.
    struct WrittenArrays {
        const char* piece = nullptr;
        int64_t pieceBytes = 0;
        uint64_t rewind = 0;
        uint64_t dateVersion = 0;
        bool everyRow = false;
        std::vector<int> rows;  // the rows listed when not every row
        TKStringArray codes{}, fields{}, dates{};
    };
    WrittenArrays writtenArrays_;
    // Push types 0 and 2: the latest record laid out whole, its records and the arena's mark
    // behind its values; null record: the next pack lays out its own.
    struct LaidRecord {
        _tagTKDATA* record = nullptr;
        int records = 0;
        const char* valuesEnd = nullptr;
    };
    LaidRecord laid_;
    _tagTKDATA* kept_ = nullptr;  // push type 1: the record of the latest begin pack
    InflateBlock inflater_;
};

}  // namespace tavrin
