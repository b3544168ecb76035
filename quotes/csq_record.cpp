#include "quotes/csq_record.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/log_writer.h"
#include "core/timing.h"
#include "interface/answer_decoder.h"
#include "interface/option_text.h"
#include "quotes/indicator_mgr.h"

namespace tavrin {
namespace {

constexpr int kNoMessage = -1;  // a following pack before any begin pack: dropped silently
constexpr int kNotUsual = -2;   // a pack for Decode's general path
constexpr int16_t kPreCloseId = 8044, kPreClearId = 8265, kNowId = 8002, kVolumeId = 8006, kOutVolumeId = 8061;

// A record's change mask when it brings every field of a pack of `fields` fields.
uint64_t EveryFieldMask(int fields) { return fields < 64 ? (uint64_t(1) << fields) - 1 : ~uint64_t(0); }

double CellNumber(const tablecell* cell) { return cell == nullptr ? 0 : VariantNumber(cell->value); }
int64_t CellInteger(const tablecell* cell) { return cell == nullptr ? 0 : VariantInteger(cell->value); }

// The resultant arena's budget for codes x names values.
int64_t ResultBudget(int64_t codes, int64_t names) {
    if (codes * names == 0) return 0;
    return (codes * names + 2) * 32 + (codes + names + 1) * 48 + 5242880;
}

// A number of a whole-row record into the message, as NumberCell::StoreTo leaves it: its type and
// value in one 16-byte store, its empty buffer in another (the rows of a large pack are bound by
// their stores).
inline void StoreDeliveredNumber(_tagTKVARIENT& value, int vtype, uint64_t bits) {
#if defined(__SSE2__)
    static_assert(offsetof(_tagTKVARIENT, value) == 8 && offsetof(_tagTKVARIENT, buffer) == 16 &&
                      sizeof(_tagTKVARIENT) == 32,
                  "the stores below follow this layout");
    const __m128i head = _mm_unpacklo_epi64(_mm_cvtsi32_si128(vtype), _mm_cvtsi64_si128(static_cast<long long>(bits)));
    char* const to = reinterpret_cast<char*>(&value);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), head);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 16), _mm_setzero_si128());
#else
    NumberCell{vtype, static_cast<int64_t>(bits)}.StoreTo(value);
#endif
}

}  // namespace

void ReadSubscriptionOptions(const char* options, CsqRecordSetup& setup) {
    const std::string normalized = NormalizeOptions(options);
    const int pushType = GetOptionInt(normalized, "PUSHTYPE=", 0);
    setup.pushType = pushType == 0 || pushType == 2 ? pushType : 1;
    int expected = 0;
    QuoteTimeStampMode().compare_exchange_strong(expected, GetOptionInt(normalized, "TIMESTAMP=", 0));
    setup.warnSize = GetOptionInt(normalized, "WARNSIZE=", 500);
}

csqreqinfo::csqreqinfo(CsqRecordSetup& setup)
    : counted_(setup.counted), fundValuation_(setup.fundValuation), pushType_(setup.pushType) {
    serialId_ = setup.serialId;
    frame_ = std::move(setup.frame);
    warnSize_ = setup.warnSize;
    callback_.callback = setup.callback;
    callback_.user = setup.user;
    codes_ = std::move(setup.codes);
    keys_ = std::move(setup.keys);
    rowByKey_.reserve(keys_.size());
    for (size_t row = 0; row < keys_.size(); ++row) rowByKey_[keys_[row]] = static_cast<int>(row);
    keyRows_.resize(keys_.size());
    for (size_t row = 0; row < keys_.size(); ++row) keyRows_[row] = rowByKey_[keys_[row]];
    codeTexts_.Assign(codes_);
    stockIndexes_ = std::move(setup.stockIndexes);
    markets_ = std::move(setup.markets);
    fieldNames_ = std::move(setup.fieldNames);
    fieldTexts_.Assign(fieldNames_);
    requestedIds_ = std::move(setup.requestedIds);
    packColumns_.assign(static_cast<size_t>(setup.sentIdCount), -1);
    typeCodes_ = std::move(setup.typeCodes);
    cffexTypes_ = std::move(setup.cffexTypes);
    permissions_ = std::move(setup.permissions);
    tradeStatus_ = std::move(setup.tradeStatus);
    wireType_ = std::move(setup.wireType);
    requestId_ = setup.requestId;
    family_ = setup.family;
    decodedType_ = setup.decodedType;
    const int16_t ids[kDerivedCount] = {kChangeId, kPctChangeId, kInVolumeId, kTradeStatusId};
    const std::vector<int16_t> sources[kDerivedCount] = {
        {kPreCloseId, kPreClearId, kNowId}, {kPreCloseId, kPreClearId, kNowId}, {kVolumeId, kOutVolumeId}, {}};
    auto columnOf = [this](int16_t id) {
        auto at = std::find(requestedIds_.begin(), requestedIds_.end(), id);
        return at == requestedIds_.end() ? -1 : static_cast<int>(at - requestedIds_.begin());
    };
    for (int d = 0; d < kDerivedCount; ++d) {
        derived_[d].id = ids[d];
        derived_[d].column = columnOf(ids[d]);
        for (int16_t source : sources[d]) derived_[d].sources.emplace_back(source, columnOf(source));
        if (derived_[d].column >= 0 && derived_[d].column < static_cast<int>(fieldNames_.size())) {
            derivedInFields_.push_back(derived_[d].column);
        }
    }
    derivedFromUpdates_ = !fundValuation_ && (derived_[kChange].column >= 0 || derived_[kPctChange].column >= 0 ||
                                              derived_[kInVolume].column >= 0);
}

int csqreqinfo::Create(CsqRecordSetup setup, csqreqinfo*& record) {
    record = nullptr;
    const int64_t rows = static_cast<int64_t>(setup.codes.size());
    const int64_t columns = static_cast<int64_t>(setup.requestedIds.size());
    const int64_t budget = ResultBudget(rows, static_cast<int64_t>(setup.fieldNames.size()));
    csqreqinfo* made = new (std::nothrow) csqreqinfo(setup);
    if (made == nullptr) return TK_ERR_OUT_OF_MEMORY;
    int code = made->table_.Prepare(rows, columns);
    if (code == TK_SUCCESS) {
        made->rowStamps_.assign(static_cast<size_t>(made->table_.Rows()), 0);
        made->packedRows_.assign(static_cast<size_t>(made->table_.Rows()), 0);
        made->updatedBy_.assign(static_cast<size_t>(made->table_.Columns()), 0);
        made->deliveredBy_.assign(made->fieldNames_.size(), 0);
    }
    made->arena_.KeepFromRelease();  // its records go to the callback and are refilled
    if (code == TK_SUCCESS && budget > 0 && !made->arena_.Init(budget)) code = TK_ERR_OUT_OF_MEMORY;
    if (code != TK_SUCCESS) {
        delete made;  // never started: nothing to stop
        return code;
    }
    record = made;
    record->AddRef();
    return TK_SUCCESS;
}

bool csqreqinfo::MatchMarket(int market) const {
    if (fundValuation_) return false;
    return market == 0 || std::find(markets_.begin(), markets_.end(), market) != markets_.end();
}

bool csqreqinfo::HasCffexType(const std::vector<int>& types) const {
    for (int type : types) {
        if (cffexTypes_.count(type)) return true;
    }
    return false;
}

void csqreqinfo::DecodeBlock(QuoteBlock& block) {
    const int mode = QuoteTimeStampMode().load();
    if (mode == 3) block.timeStamp = QuoteTimeStamp();
    const char* body = nullptr;
    int64_t length = 0;
    _tagTKDATA* result = nullptr;
    int code = TK_SUCCESS;
    bool inflated = false;
    try {
        code = inflater_.Inflate(block.data, block.head.bodyLength, block.head.compressFlag, body, length);
        inflated = code == TK_SUCCESS;
        if (inflated) {
            const int64_t readable = inflater_.ReadableBytes(body, length);
            PackHead pack;
            code = ReadPackHead(body, length, pack);
            if (code == TK_SUCCESS) {
                code = DecodeUsualPack(body, readable, pack, result);
                if (code == kNotUsual) code = Decode(block, body, pack, readable, result);
            }
            if (code == kNoMessage) return;
            if (code == TK_SUCCESS && pack.beginPack && failedBegins_ != 0) EndFailedBegins();
        }
    } catch (...) {
        // Out of memory part way: the table may be half built, so it is forgotten like a failed
        // begin pack's and the subscription is sent again.
        code = FailedThreadStep(family_);
        inflated = false;
        packTypes_.clear();
    }
    if (code != TK_SUCCESS) AfterFailedPack(inflated ? body : nullptr, length);
    if (mode == 4) block.timeStamp = QuoteTimeStamp();
    _tagTKMSG message{mode != 0 ? block.timeStamp : kMessageVersion, code == TK_SUCCESS ? 2 : 0, code,
                      requestId_, block.head.serialId, code == TK_SUCCESS ? result : nullptr};
    Deliver(message);
}

// A begin pack that failed leaves no table the following packs could be read against: they are
// dropped until the subscription, sent again, brings a new begin pack. `body` is null when the
// block did not inflate (it may have been the begin pack). The first failure sends it again at
// once; while begin packs keep failing (a server whose catalogue the library does not know), each
// further try waits for the quote reconnect pause, and the run of failures is logged once.
void csqreqinfo::AfterFailedPack(const char* body, int64_t length) {
    PackHead pack;
    const bool beginPack = body != nullptr && ReadPackHead(body, length, pack) == TK_SUCCESS && pack.beginPack;
    if (!beginPack && !packTypes_.empty()) return;
    packTypes_.clear();
    if (awaitingBegin_) return;
    awaitingBegin_ = true;
    if (failedBegins_++ != 0) {
        SubscribeAgainAfter(TimingMs(Timing::QuoteReconnectWaitMs));
        return;
    }
    LogError("%s [serialid:%d] begin pack decode fail, subscribe again.\n", family_, serialId_);
    SubscribeAgain();
}

void csqreqinfo::EndFailedBegins() {
    if (failedBegins_ > 1) {
        LogInfo("%s [serialid:%d] begin pack decoded after %d failed.\n", family_, serialId_, failedBegins_);
    }
    failedBegins_ = 0;
    DropPlannedResend();
}

// The ids of a begin pack match those of the one before, whose types and columns still stand.
// Inline, with the compares of its own eight bytes at a time: every begin pack asks, and a call
// to memcmp cost more than the few ids of a pack.
inline bool csqreqinfo::SameIds(const char* body, int c) const {
    if (packTypes_.size() != static_cast<size_t>(c) || packIds_.size() != static_cast<size_t>(c)) return false;
    // The ids were read from such bytes as they are (little-endian int16).
    const char* const sent = body + kPackHeadBytes;
    const char* const kept = reinterpret_cast<const char*>(packIds_.data());
    const int bytes = 2 * c;
    int at = 0;
    for (; at + 8 <= bytes; at += 8) {
        if (ReadPackValue<uint64_t>(sent + at) != ReadPackValue<uint64_t>(kept + at)) return false;
    }
    for (; at < bytes; at += 2) {
        if (ReadPackValue<int16_t>(sent + at) != ReadPackValue<int16_t>(kept + at)) return false;
    }
    return true;
}

// A begin pack of the same ids: the rows are emptied lazily, by moving the table's stamp on.
inline int csqreqinfo::ResetTable() {
    if (table_.Cells() == nullptr || tableStamp_ == UINT32_MAX) return RestartTable();
    ++tableStamp_;
    return TK_SUCCESS;
}

int csqreqinfo::Decode(QuoteBlock& block, const char* body, const PackHead& pack, int64_t readable,
                       _tagTKDATA*& result) {
    const int length = pack.length;
    const bool beginPack = pack.beginPack;
    const int32_t e = pack.records;
    const int c = pack.fields;
    int offset = kPackHeadBytes + 2 * c;
    if (offset > length) return TK_ERR_PARSE_DATA;
    if (beginPack) {
        awaitingBegin_ = false;
        dropLogged_ = false;
        // The usual begin pack brings the ids of the one before: their plan stands.
        const int code = SameIds(body, c) ? ResetTable() : ReadBeginPack(body, c, offset);
        if (code != TK_SUCCESS) return code;
    } else if (packTypes_.empty()) {
        // Logged once for each wait: a stream of following packs would otherwise fill the log.
        if (!dropLogged_) {
            LogInfo("begin pack has not come, drop this pack. [pack info] len:%d,serialId:%d, pack local time:%d\n",
                    block.head.bodyLength, block.head.serialId, GetTimeOfDayInt());
            dropLogged_ = true;
        }
        return kNoMessage;
    } else if (c > static_cast<int>(packTypes_.size())) {
        return TK_ERR_PARSE_DATA;
    }
    // Every record takes at least its 16-byte head.
    if (e > (length - offset) / kPackRecordHeadBytes) return TK_ERR_PARSE_DATA;
    int code = PrepareResult(beginPack, e, result);
    if (code != TK_SUCCESS) return code;

    const int fields = static_cast<int>(fieldNames_.size());
    packRows_.clear();
    // Push type 1 keeps every row: each pack brings every code's current trading status.
    if (pushType_ == 1 && derived_[kTradeStatus].column >= 0) {
        for (int row = 0; row < static_cast<int>(codes_.size()); ++row) {
            code = StoreTradeStatus(row, false);
            if (code != TK_SUCCESS) return code;
        }
    }
    const int columns = table_.Columns();
    tablecell* const cells = table_.Cells();
    if (cells == nullptr || fields > columns) return TK_ERR_OUT_OF_BOUNDS;
    if (c > static_cast<int>(packPlan_.size())) return TK_ERR_OUT_OF_BOUNDS;
    const PackField* const plan = packPlan_.data();
    // Records that bring every field of the whole-row plan take the short path below.
    const bool wholeRows = c == wholeRowFields_;
    const uint64_t everyField = EveryFieldMask(c);
    int expectedRow = 0;  // packs usually list their codes in the subscription's order
    // Every record so far lies at the row of its place: the pack's rows are listed only once one
    // does not (then packRows_ holds them all).
    bool inOrder = true;
    int at = offset;      // a local of its own, kept in a register
    // Read once: the stores below could alias them for all the compiler knows.
    const int rowCount = std::min(static_cast<int>(codes_.size()), table_.Rows());
    const int64_t valueCount = result->valueCount;
    _tagTKVARIENT* const valueArray = result->valueArray;
    for (int k = 0; k < e; ++k) {
        if (at + kPackRecordHeadBytes > length) return TK_ERR_PARSE_DATA;
        const int64_t mask = ReadPackValue<int64_t>(body + at);
        const int64_t key = ReadPackValue<int64_t>(body + at + 8);
        at += kPackRecordHeadBytes;
        const int row = RowOfKey(key, expectedRow);  // moves expectedRow on
        if (row < 0) {
            LogError("assert false, codeiter is end.\n");
            return TK_ERR_INTERNAL;
        }
        if (row >= rowCount) {
            LogError("assert false, nCodeIndex is out of bound.\n");
            return TK_ERR_INTERNAL;
        }
        if (inOrder && row != k) {
            inOrder = false;
            for (int earlier = 0; earlier < k; ++earlier) packRows_.push_back(earlier);
        }
        if (!inOrder) packRows_.push_back(row);
        if (mask < 0) {
            LogError("parse stock data err. stock.ChangeFlag is err.\n");
            return TK_ERR_PARSE_DATA;
        }
        const int target = pushType_ == 1 ? row : k;
        const int64_t firstValue = static_cast<int64_t>(target) * fields;
        if (firstValue + fields > valueCount) return TK_ERR_OUT_OF_BOUNDS;
        _tagTKVARIENT* const values = valueArray + firstValue;
        tablecell* const rowCells = cells + static_cast<int64_t>(row) * columns;
        if (wholeRows && (static_cast<uint64_t>(mask) & everyField) == everyField && planBytes_ <= length - at) {
            // Every field, each a number of a column of its own: the record writes the whole row
            // and every value of the message, as the path below would.
            const char* const record = body + at;
            if (readable - at - planBytes_ >= 8) {
                StoreWholeRow(row, record, values, WordLoad{});
            } else {
                // The body's last record: only the fields near its end load their bytes one by one.
                const char* const end = body + length;
                StoreWholeRow(row, record, values, [end](const char* from, const PackField& field) {
                    return end - from >= 8 ? WordLoad{}(from, field) : LoadNumberBits(from, field.bytes);
                });
            }
            at += planBytes_;
            continue;
        }
        code = MakeRowCurrent(row);
        if (code != TK_SUCCESS) return code;
        const uint32_t record = NextRecordNumber();
        int deliveredCount = 0;  // fields whose value this record's numbers gave the message
        for (int i = 0; i < c; ++i) {
            if (((mask >> (c - 1 - i)) & 1) == 0) continue;
            const PackField& field = plan[i];
            const int column = field.column;
            NumberCell number;
            bool isNumber = false;
            if (field.bytes != 0 && at + 8 <= length) {
                // Eight bytes are there to read: one load, the value's own bytes kept.
                number = {field.vtype, static_cast<int64_t>(ReadPackValue<uint64_t>(body + at) & field.bits)};
                at += field.bytes;
                isNumber = true;
            } else {
                isNumber = ReadNumberCell(body, at, field.wireType, length, number);
            }
            if (isNumber) {
                // A number goes straight to its cell (as SetCell stores it) and to the message.
                // A field's cell ends the record unfilled (it is delivered); another column's
                // stays filled.
                tablecell& cell = rowCells[column];
                number.StoreTo(cell.value);
                cell.filled = column < fields ? 0 : 1;
                if (column < fields) {
                    number.StoreTo(values[column]);
                    uint32_t& delivered = deliveredBy_[static_cast<size_t>(column)];
                    deliveredCount += delivered != record ? 1 : 0;
                    delivered = record;
                }
            } else {
                // Texts, unknown types and values cut short take the checked path.
                int textAt = at;
                code = decode2celldataex(body, textAt, field.wireType, length, scratch_);
                at = textAt;
                if (code != TK_SUCCESS) {
                    LogError("parse stock data err.\n");
                    return code;
                }
                code = table_.SetCell(row, column, scratch_.cell);
                if (code != TK_SUCCESS) return code;
                if (column < fields && deliveredBy_[static_cast<size_t>(column)] == record) {
                    deliveredBy_[static_cast<size_t>(column)] = 0;
                    --deliveredCount;
                }
            }
            updatedBy_[static_cast<size_t>(column)] = record;
        }
        code = derivedFromUpdates_ ? ComputeDerived(row) : TK_SUCCESS;
        if (code == TK_SUCCESS && pushType_ != 1 && derived_[kTradeStatus].column >= 0) {
            code = StoreTradeStatus(row, beginPack);
        }
        if (code != TK_SUCCESS) return code;
        // Every field came as a number of this record, none derived: the message is complete and
        // the fields' cells are unfilled already.
        if (deliveredCount == fields && derivedInFields_.empty()) continue;
        for (int column : derivedInFields_) deliveredBy_[static_cast<size_t>(column)] = 0;  // computed after the pack's values
        // The rest of the message's values come from the table.
        for (int i = 0; i < fields; ++i) {
            tablecell& cell = rowCells[i];
            if (deliveredBy_[static_cast<size_t>(i)] != record) {
                code = CopyCellToValue(arena_, cell, values[i], beginPack, pushType_);
                if (code != TK_SUCCESS) return code;
            }
            cell.filled = 0;
        }
    }
    // A pack of every code in the subscription's order lists them as the whole code array does.
    if (pushType_ == 1) return TK_SUCCESS;
    if (inOrder && e == static_cast<int>(codes_.size())) return FillArrays(result, nullptr);
    if (inOrder) {
        for (int row = 0; row < e; ++row) packRows_.push_back(row);
    }
    return FillArrays(result, &packRows_);
}

// The steady stream's pack on a path of its own: as many records as the pack before (its record
// is filled again where it lies), one for each code of the subscription in its order, each bringing
// every field of the whole-row plan, within a second of the pack before. Any other pack returns
// kNotUsual before anything changed, for the general path.
int csqreqinfo::DecodeUsualPack(const char* body, int64_t readable, const PackHead& pack, _tagTKDATA*& result) {
    const int c = pack.fields;
    const int records = pack.records;
    // laid_ names a record of `records` rows of every field (none when 0): a pack has one at least.
    if (c != wholeRowFields_ || pushType_ == 1 || laid_.records != records || records != static_cast<int>(keys_.size()) ||
        records > table_.Rows()) {
        return kNotUsual;
    }
    if (pack.beginPack ? !SameIds(body, c) : packTypes_.empty()) return kNotUsual;
    const int fields = static_cast<int>(fieldNames_.size());
    // Every record whole within the pack, and eight bytes past the last that may be loaded.
    const int first = kPackHeadBytes + 2 * c;
    const int recordBytes = kPackRecordHeadBytes + planBytes_;
    const int64_t end = first + static_cast<int64_t>(records) * recordBytes;
    if (end > pack.length || readable - end < 8) return kNotUsual;
    const uint64_t everyField = EveryFieldMask(c);
    const int64_t* const keys = keys_.data();
    const int* const keyRows = keyRows_.data();
    for (int k = 0, at = first; k < records; ++k, at += recordBytes) {
        const uint64_t mask = ReadPackValue<uint64_t>(body + at);
        if ((mask & everyField) != everyField || static_cast<int64_t>(mask) < 0 ||
            ReadPackValue<int64_t>(body + at + 8) != keys[k] || keyRows[k] != k) {
            return kNotUsual;
        }
    }
    // The arena goes back behind the record's values, or at once behind the arrays of the pack
    // before when they lie right there and stand for this pack too.
    const WrittenArrays& written = writtenArrays_;
    const bool arraysStand = ArraysStandAt(laid_.valuesEnd, nullptr, rewinds_ + 1);
    if (std::time(nullptr) != dateSecond_ ||
        !arena_.RewindTo(arraysStand ? written.piece + written.pieceBytes : laid_.valuesEnd)) {
        return kNotUsual;
    }
    ++rewinds_;
    result = laid_.record;
    if (pack.beginPack) {
        awaitingBegin_ = false;
        dropLogged_ = false;
        const int code = ResetTable();
        if (code != TK_SUCCESS) return code;
    }
    _tagTKVARIENT* values = result->valueArray;
    for (int k = 0, at = first + kPackRecordHeadBytes; k < records; ++k, at += recordBytes, values += fields) {
        StoreWholeRow(k, body + at, values, WordLoad{});
    }
    if (!arraysStand) return WriteArrays(result, nullptr);
    TakeWrittenArrays(result);
    return TK_SUCCESS;
}

// A record (`record`: past its head) that brings every field of the whole-row plan, each a number
// of a column of its own: the record writes every value of the message, and the row keeps the
// values as their 8 bytes each (a row left from before a begin pack needs no emptying first). The
// row's cells are left as they are: the kept values are written out to them only when something
// else touches the row (MakeRowCurrent).
template <typename Load>
inline void csqreqinfo::StoreWholeRow(int row, const char* record, _tagTKVARIENT* values, Load load) {
    const int c = wholeRowFields_;
    const PackField* const plan = packPlan_.data();
    uint64_t* const packed = packedBits_.data() + static_cast<int64_t>(row) * c;
    rowStamps_[static_cast<size_t>(row)] = tableStamp_;
    packedRows_[static_cast<size_t>(row)] = 1;
    for (int i = 0; i < c; ++i) {
        const PackField& field = plan[i];
        const uint64_t bits = load(record + field.offset, field);
        packed[i] = bits;
        StoreDeliveredNumber(values[field.column], field.vtype, bits);
    }
}

int csqreqinfo::MappedRowOfKey(int64_t key) const {
    const auto found = rowByKey_.find(key);
    return found == rowByKey_.end() ? -1 : found->second;
}

// The ids of a begin pack, their wire types and columns; a new table. `offset` is the first record.
int csqreqinfo::ReadBeginPack(const char* body, int c, int& offset) {
    if (c > static_cast<int>(packColumns_.size())) return TK_ERR_PARSE_DATA;
    offset = kPackHeadBytes + 2 * c;
    const CIndicatorMgr& catalogue = GetIndicatorMgr();
    packIds_.assign(static_cast<size_t>(c), 0);
    packTypes_.clear();
    for (int i = 0; i < c; ++i) {
        const int16_t id = ReadPackValue<int16_t>(body + kPackHeadBytes + 2 * i);
        packIds_[static_cast<size_t>(i)] = id;
        int32_t type = 1;
        const bool known = fundValuation_ ? FundValuationWireType(id, type)
                           : wireType_    ? wireType_(id, type)
                                          : catalogue.GetValueType(id, type);
        if (!known) {
            // Once for a run of failed begin packs, as AfterFailedPack logs it.
            if (failedBegins_ == 0) LogError("can't find indicatorinfo.\n");
            packTypes_.clear();
            return TK_ERR_INTERNAL;
        }
        auto at = std::find(requestedIds_.begin(), requestedIds_.end(), id);
        if (at == requestedIds_.end()) {
            packTypes_.clear();
            return TK_ERR_PARSE_DATA;
        }
        packColumns_[static_cast<size_t>(i)] = static_cast<int>(at - requestedIds_.begin());
        packTypes_.push_back(type);
    }
    PlanPackFields();
    return ResetTable();
}

// Each pack field's column and, for numbers, size, value type and the mask of its bytes within an
// 8-byte load: they stand for every pack until a begin pack brings other ids.
void csqreqinfo::PlanPackFields() {
    packPlan_.resize(packTypes_.size());
    bool everyFieldOwnNumber = true;
    planBytes_ = 0;
    std::vector<char> taken(static_cast<size_t>(table_.Columns()), 0);
    for (size_t i = 0; i < packTypes_.size(); ++i) {
        PackField& field = packPlan_[i];
        field.column = packColumns_[i];
        field.wireType = static_cast<int>(packTypes_[i]);
        field.bytes = 0;
        field.vtype = TKVT_EMPTY;
        NumberWireLayout(field.wireType, field.bytes, field.vtype);
        field.bits = field.bytes == 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * field.bytes)) - 1;
        field.offset = planBytes_;
        const bool ownColumn = field.column >= 0 && field.column < static_cast<int>(taken.size()) &&
                               taken[static_cast<size_t>(field.column)] == 0;
        if (ownColumn) taken[static_cast<size_t>(field.column)] = 1;
        everyFieldOwnNumber = everyFieldOwnNumber && ownColumn && field.bytes != 0;
        planBytes_ += field.bytes;
    }
    // Values kept under the plan before this one are gone with it (the table is emptied as well).
    std::fill(packedRows_.begin(), packedRows_.end(), 0);
    // The whole-row path needs the plan's fields to be the table's columns and the caller's fields,
    // none derived from them, and the rows' stamps and kept values at hand.
    const int planFields = static_cast<int>(packPlan_.size());
    const size_t rows = static_cast<size_t>(table_.Rows());
    const bool wholeRows = everyFieldOwnNumber && planFields == static_cast<int>(fieldNames_.size()) &&
                           planFields == table_.Columns() && !derivedFromUpdates_ && derivedInFields_.empty() &&
                           derived_[kTradeStatus].column < 0 && rowStamps_.size() >= rows && packedRows_.size() >= rows;
    if (wholeRows) packedBits_.resize(rows * packPlan_.size());
    wholeRowFields_ = wholeRows ? planFields : -1;
}

uint32_t csqreqinfo::NextRecordNumber() {
    if (++recordNumber_ == 0) {
        // The numbers wrap: forget every mark and start them again.
        std::fill(updatedBy_.begin(), updatedBy_.end(), 0);
        std::fill(deliveredBy_.begin(), deliveredBy_.end(), 0);
        recordNumber_ = 1;
    }
    return recordNumber_;
}

// ResetTable's rare ends: no table, or stamps that wrap (everything is emptied now and the stamps
// start again).
int csqreqinfo::RestartTable() {
    if (table_.Cells() == nullptr) {
        packTypes_.clear();
        return TK_ERR_INTERNAL;
    }
    table_.ClearCells();
    tableStamp_ = 0;
    std::fill(rowStamps_.begin(), rowStamps_.end(), 0);
    std::fill(packedRows_.begin(), packedRows_.end(), 0);
    return TK_SUCCESS;
}

int csqreqinfo::MakeRowCurrent(int row) {
    if (row < 0 || static_cast<size_t>(row) >= rowStamps_.size()) return TK_ERR_OUT_OF_BOUNDS;
    uint32_t& stamp = rowStamps_[static_cast<size_t>(row)];
    uint8_t& packed = packedRows_[static_cast<size_t>(row)];
    if (stamp == tableStamp_) {
        if (packed != 0) UnpackRow(row);
        packed = 0;
        return TK_SUCCESS;
    }
    packed = 0;
    const int code = table_.ClearRow(row);
    if (code == TK_SUCCESS) stamp = tableStamp_;
    return code;
}

// Writes a row's kept values out to its cells as the whole-row path used to: each a number,
// unfilled (it was delivered). The plan is the one they were kept under: a new plan drops them.
void csqreqinfo::UnpackRow(int row) {
    tablecell* const rowCells = table_.Cells() + static_cast<int64_t>(row) * table_.Columns();
    const uint64_t* const packed = packedBits_.data() + static_cast<size_t>(row) * packPlan_.size();
    for (size_t i = 0; i < packPlan_.size(); ++i) {
        tablecell& cell = rowCells[packPlan_[i].column];
        NumberCell{packPlan_[i].vtype, static_cast<int64_t>(packed[i])}.StoreTo(cell.value);
        cell.filled = 0;
    }
}

inline int csqreqinfo::PrepareResult(bool beginPack, int records, _tagTKDATA*& result) {
    RefreshDate();
    // A pack of as many records as the one before takes that one's record again where it lies,
    // values pointer and count as they are: every value is written over and FillArrays sets the
    // arrays. (A push type 1 record is kept and grows no other way.)
    if (pushType_ != 1 && laid_.record != nullptr && laid_.records == records && arena_.RewindTo(laid_.valuesEnd)) {
        ++rewinds_;
        result = laid_.record;
        return TK_SUCCESS;
    }
    return LayOutResult(beginPack, records, result);
}

int csqreqinfo::LayOutResult(bool beginPack, int records, _tagTKDATA*& result) {
    const int fields = static_cast<int>(fieldNames_.size());
    if (pushType_ == 1 && !beginPack) {
        if (kept_ == nullptr) {
            LogError("assert false, plcw is null.\n");
            return TK_ERR_INTERNAL;
        }
        TKString& date = kept_->dateArray.entries[0];  // rewritten in place: the kept record never grows
        std::memcpy(date.pChar, date_.c_str(), std::min<size_t>(date_.size(), static_cast<size_t>(date.length)));
        result = kept_;
        return TK_SUCCESS;
    }
    if (!arena_.IsInitialised()) {
        LogError("assert false, plcw is null.\n");
        return TK_ERR_INTERNAL;
    }
    // Every piece carved below is written whole, so the arena is not zeroed between packs.
    arena_.Rewind();
    ++rewinds_;
    kept_ = nullptr;
    laid_ = LaidRecord{};
    const int64_t rows = pushType_ == 1 ? static_cast<int64_t>(codes_.size()) : records;
    _tagTKVARIENT* values = nullptr;
    if (!arena_.AllocDataForWrite(&result, &values, rows * fields)) return TK_ERR_OUT_OF_MEMORY;
    *result = _tagTKDATA{};
    result->valueArray = values;
    result->valueCount = static_cast<int>(rows * fields);
    if (pushType_ != 1) laid_ = LaidRecord{result, records, arena_.Mark()};
    if (pushType_ == 1) {
        // Rows that this pack leaves out stay empty until a pack brings them.
        std::fill(values, values + rows * fields, _tagTKVARIENT{});
        const int code = FillArrays(result, nullptr);
        if (code != TK_SUCCESS) return code;
        kept_ = result;
    }
    return TK_SUCCESS;
}

inline int csqreqinfo::FillArrays(_tagTKDATA* result, const std::vector<int>* rows) {
    const WrittenArrays& written = writtenArrays_;
    if (ArraysStandAt(arena_.Mark(), rows, rewinds_) && arena_.RewindTo(written.piece + written.pieceBytes)) {
        TakeWrittenArrays(result);
        return TK_SUCCESS;
    }
    return WriteArrays(result, rows);
}

// The previous pack's arrays of the same rows lie at `mark`, where the pack of rewind `rewind`
// would carve its own, as they were written: nothing was carved over them since.
inline bool csqreqinfo::ArraysStandAt(const char* mark, const std::vector<int>* rows, uint64_t rewind) const {
    const WrittenArrays& written = writtenArrays_;
    return written.rewind + 1 == rewind && written.dateVersion == dateVersion_ && mark == written.piece &&
           (rows == nullptr ? written.everyRow : !written.everyRow && written.rows == *rows);
}

// The arrays that ArraysStandAt found, carved again as they are (the arena stands behind them).
inline void csqreqinfo::TakeWrittenArrays(_tagTKDATA* result) {
    WrittenArrays& written = writtenArrays_;
    result->codeArray = written.codes;
    result->indicatorArray = written.fields;
    result->dateArray = written.dates;
    written.rewind = rewinds_;
}

// The three arrays' entries, then their bytes, in one piece of the arena (a carve per array cost
// more than the copies).
int csqreqinfo::WriteArrays(_tagTKDATA* result, const std::vector<int>* rows) {
    const int64_t entryCount =
        codeTexts_.EntryCount(rows) + fieldTexts_.EntryCount(nullptr) + dateTexts_.EntryCount(nullptr);
    const int64_t entryBytes = entryCount * static_cast<int64_t>(sizeof(TKString));
    const int64_t textBytes = static_cast<int64_t>(codeTexts_.ByteCount(rows) + fieldTexts_.ByteCount(nullptr) +
                                                   dateTexts_.ByteCount(nullptr));
    constexpr int64_t kAlign = alignof(TKString);
    const int64_t pieceBytes = entryBytes + textBytes + kAlign - 1;
    char* piece = nullptr;
    if (!arena_.AllocBytesForWrite(&piece, pieceBytes)) return TK_ERR_OUT_OF_MEMORY;
    const uintptr_t aligned = (reinterpret_cast<uintptr_t>(piece) + kAlign - 1) & ~static_cast<uintptr_t>(kAlign - 1);
    TKString* entries = reinterpret_cast<TKString*>(aligned);
    char* bytes = reinterpret_cast<char*>(aligned) + entryBytes;
    codeTexts_.WriteInto(entries, bytes, result->codeArray, rows);
    fieldTexts_.WriteInto(entries, bytes, result->indicatorArray, nullptr);
    dateTexts_.WriteInto(entries, bytes, result->dateArray, nullptr);
    WrittenArrays& written = writtenArrays_;
    written.piece = piece;
    written.pieceBytes = pieceBytes;
    written.rewind = rewinds_;
    written.dateVersion = dateVersion_;
    written.everyRow = rows == nullptr;
    if (rows != nullptr) written.rows = *rows;
    written.codes = result->codeArray;
    written.fields = result->indicatorArray;
    written.dates = result->dateArray;
    return TK_SUCCESS;
}

inline void csqreqinfo::RefreshDate() {
    const time_t second = std::time(nullptr);
    if (second != dateSecond_) TakeDate(second);
}

void csqreqinfo::TakeDate(time_t second) {
    dateSecond_ = second;
    std::string date = GetLocalDateString();
    if (date == date_ && dateVersion_ != 0) return;
    date_ = std::move(date);
    dateTexts_.Assign({date_});
    ++dateVersion_;
}

int csqreqinfo::StoreFloat(int row, int column, float value) {
    scratch_.cell = tablecell{};
    scratch_.cell.value.vtype = TKVT_FLOAT;
    scratch_.cell.value.value.floatValue = value;
    return table_.SetCell(row, column, scratch_.cell);
}

int csqreqinfo::StoreTradeStatus(int row, bool always) {
    if (table_.Cells() == nullptr) return TK_ERR_INTERNAL;
    const int current = MakeRowCurrent(row);
    if (current != TK_SUCCESS) return current;
    const int column = derived_[kTradeStatus].column;
    tablecell* cell = table_.Cell(row, column);
    if (cell == nullptr) return TK_ERR_OUT_OF_BOUNDS;
    const int status = tradeStatus_ ? tradeStatus_(codes_[static_cast<size_t>(row)]) : 0;
    if (!always && cell->value.vtype == TKVT_INT && cell->value.value.intValue == status) return TK_SUCCESS;
    scratch_.cell = tablecell{};
    scratch_.cell.value.vtype = TKVT_INT;
    scratch_.cell.value.value.intValue = status;
    return table_.SetCell(row, column, scratch_.cell);
}

// CHANGE and PCTCHANGE against PRECLOSE (PRECLEAR for stock indexes 7, 10, 13), INVOLUME as
// VOLUME - OUTVOLUME, each only when a source changed in this record.
int csqreqinfo::ComputeDerived(int row) {
    if (table_.Cells() == nullptr) return TK_ERR_INTERNAL;
    if (fundValuation_) return TK_SUCCESS;
    auto changed = [this](int column) {
        return column >= 0 && updatedBy_[static_cast<size_t>(column)] == recordNumber_;
    };
    const int index = stockIndexes_.empty() ? 0 : stockIndexes_[static_cast<size_t>(row)];
    const bool clearBase = index == 7 || index == 10 || index == 13;
    for (Derived which : {kChange, kPctChange}) {
        const DerivedField& field = derived_[which];
        if (field.column < 0) continue;
        const int base = field.sources[clearBase ? 1 : 0].second;
        const int now = field.sources[2].second;
        if (!changed(now) && !changed(base)) continue;
        const float x = static_cast<float>(CellNumber(table_.Cell(row, now)));
        const float y = static_cast<float>(CellNumber(table_.Cell(row, base)));
        float value = 0;
        if (!NearZero(x) && !NearZero(y)) value = which == kChange ? x - y : (x - y) / y;
        const int code = StoreFloat(row, field.column, value);
        if (code != TK_SUCCESS) return code;
    }
    const DerivedField& inVolume = derived_[kInVolume];
    if (inVolume.column >= 0) {
        const int volume = inVolume.sources[0].second;
        const int outVolume = inVolume.sources[1].second;
        if (changed(volume) || changed(outVolume)) {
            scratch_.cell = tablecell{};
            scratch_.cell.value.vtype = TKVT_INT64;
            scratch_.cell.value.value.int64Value =
                CellInteger(table_.Cell(row, volume)) - CellInteger(table_.Cell(row, outVolume));
            const int code = table_.SetCell(row, inVolume.column, scratch_.cell);
            if (code != TK_SUCCESS) return code;
        }
    }
    return TK_SUCCESS;
}

}  // namespace tavrin
