/*
 * Turns one answer body into a result table in a single pass over its bytes. The pack head gives
 * the field and record counts, the id list after it is matched against the requested ids, and each
 * record then finds its row by key and writes its cells straight into the columns that show them.
 * Columns with no answer field are computed last in each record, from that record's own values.
 * Everything is built in a local arena, which the request receives only when the whole body has
 * decoded.
 */
#include "quotes/snapshot_decoder.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/log_writer.h"
#include "interface/answer_decoder.h"
#include "quotes/cell_decoder.h"
#include "quotes/indicator_mgr.h"
#include "quotes/snapshot_registry.h"

namespace tavrin {
namespace {

// Ids searched for among the answer's ids as sources for derived columns; the caller need not have
// requested them.
constexpr int16_t kPreCloseId = 8044, kNowId = 8002, kPreClearId = 8265, kVolumeId = 8006, kOutVolumeId = 8061;

// (r·f)·255·0.2 + (r·f + 2)·32 + (r + f + 1)·48 bytes; 0 when there is no cell.
int64_t ResultArenaBytes(int64_t rows, int64_t fields) {
    // For 2 rows and 3 fields: 6 cells give 306 + 8·32 + 6·48 = 850 bytes.
    const int64_t cells = rows * fields;
    if (cells == 0) return 0;
    return static_cast<int64_t>(static_cast<double>(cells) * 255 * 0.2) + (cells + 2) * 32 + (rows + fields + 1) * 48;
}

// An id listed twice resolves to its first position.
int PositionOf(const std::vector<int16_t>& ids, int16_t id) {
    auto at = std::find(ids.begin(), ids.end(), id);
    return at == ids.end() ? -1 : static_cast<int>(at - ids.begin());
}

}  // namespace

CsqSnapshotDecoder::CsqSnapshotDecoder(StatusLookup tradeStatus, WireTypeLookup wireType)
    : tradeStatus_(std::move(tradeStatus)), wireType_(std::move(wireType)) {}

int CsqSnapshotDecoder::DecodeSnapshot(SnapshotRequest& request, const QuoteRspHead& head, const char* body) {
    const char* inflated = nullptr;
    int64_t length = 0;
    // From here on the inflated length, not the head's bodyLength, bounds every read.
    if (int code = inflater_.Inflate(body, head.bodyLength, head.compressFlag, inflated, length)) return code;
    return DecodeBody(request, inflated, length);
}

// Any failure returns before the request is touched, and the local arena then frees the partly
// built result.
int CsqSnapshotDecoder::DecodeBody(SnapshotRequest& request, const char* body, int64_t length64) {
    PackHead pack;
    const int headCode = ReadPackHead(body, length64, pack);
    if (headCode != TK_SUCCESS) return headCode;
    const int length = pack.length;
    const bool beginPack = pack.beginPack;
    const int32_t e = pack.records;
    const int c = pack.fields;

    const int rows = static_cast<int>(request.codes.size());
    const int p = static_cast<int>(request.requestedIds.size());
    std::unique_ptr<clistchunkwraper> arena =
        clistchunkwraper::Create(ResultArenaBytes(rows, static_cast<int64_t>(request.fieldNames.size())));
    if (!arena) return TK_ERR_OUT_OF_MEMORY;
    if (!beginPack) return TK_ERR_SERVICE;

    // The answer's ids, their wire types and where each requested field finds its value.
    int offset = kPackHeadBytes + 2 * c;
    // Checked before the loop below reads c two-byte ids; offset then already stands at the first
    // record.
    if (offset > length) return TK_ERR_PARSE_DATA;
    std::vector<int16_t> answerIds(static_cast<size_t>(c));
    std::vector<int32_t> wireTypes(static_cast<size_t>(c));
    const CIndicatorMgr& catalogue = GetIndicatorMgr();
    for (int i = 0; i < c; ++i) {
        const int16_t id = ReadPackValue<int16_t>(body + kPackHeadBytes + 2 * i);
        int32_t type = 0;
        // The fund valuation table takes precedence even when the family supplied its own lookup;
        // the csq catalogue serves only when there is none.
        const bool known = request.fundValuation ? FundValuationWireType(id, type)
                           : wireType_            ? wireType_(id, type)
                                                  : catalogue.GetValueType(id, type);
        if (!known) {
            LogError(request.fundValuation ? "jjgz can't find indicatorinfo.\n" : "can't find indicatorinfo.\n");
            // A chq answer with an id outside the chq catalogue is malformed; csq keeps 10000007.
            return wireType_ ? TK_ERR_PARSE_DATA : TK_ERR_INTERNAL;
        }
        answerIds[static_cast<size_t>(i)] = id;
        wireTypes[static_cast<size_t>(i)] = type;
    }
    std::vector<int> positions(static_cast<size_t>(p), -1);
    // A position of -1 marks a column the answer does not carry, which the derived step must fill
    // or refuse.
    for (int k = 0; k < p; ++k) positions[static_cast<size_t>(k)] = PositionOf(answerIds, request.requestedIds[static_cast<size_t>(k)]);
    const int preClose = PositionOf(answerIds, kPreCloseId), now = PositionOf(answerIds, kNowId),
              preClear = PositionOf(answerIds, kPreClearId), volume = PositionOf(answerIds, kVolumeId),
              outVolume = PositionOf(answerIds, kOutVolumeId);
    // Every record takes at least its 16-byte head.
    if (e > (length - offset) / kPackRecordHeadBytes) return TK_ERR_PARSE_DATA;

    _tagTKDATA* result = nullptr;
    // The value array is requested only when there are cells, so a request without fields does not
    // fail here for lack of values.
    if (!arena->AllocDataHeader(&result) || (rows * p > 0 && !arena->AllocValues(&result->valueArray, int64_t(rows) * p))) {
        return TK_ERR_OUT_OF_MEMORY;
    }
    result->valueCount = rows * p;
    int code = CopyStringArray(*arena, result->codeArray, request.codes);
    if (code == TK_SUCCESS) code = CopyStringArray(*arena, result->indicatorArray, request.fieldNames);
    if (code == TK_SUCCESS) code = CopyStringArray(*arena, result->dateArray, request.dates);
    if (code != TK_SUCCESS) return code;

    // Each answer field's value goes straight to the columns that show it (stored whole, never
    // copied back out of memory); derived columns read their sources from `values`.
    std::vector<int> firstColumn(static_cast<size_t>(c), -1), nextColumn(static_cast<size_t>(p), -1);
    // Links the columns that show the same answer field. Requested ids A, B, A against answer ids
    // A, B give positions 0, 1, 0, so field A starts at column 0 and leads on to column 2, while B
    // has column 1 alone. Walking k downwards makes each chain run in ascending column order and
    // end at -1.
    for (int k = p - 1; k >= 0; --k) {
        const int position = positions[static_cast<size_t>(k)];
        if (position < 0) continue;
        nextColumn[static_cast<size_t>(k)] = firstColumn[static_cast<size_t>(position)];
        firstColumn[static_cast<size_t>(position)] = k;
    }
    // Reused for all records: the cell loop stores into every entry, absent cells included, so no
    // value carries over from the record before.
    std::vector<_tagTKVARIENT> values(static_cast<size_t>(c));  // this record's answer values
    for (int r = 0; r < e; ++r) {
        // The earlier check counted record heads only; cells read since then have used up bytes
        // too, so each head is checked again.
        if (offset + kPackRecordHeadBytes > length) return TK_ERR_PARSE_DATA;
        const int64_t mask = ReadPackValue<int64_t>(body + offset);
        const int64_t key = ReadPackValue<int64_t>(body + offset + 8);
        offset += kPackRecordHeadBytes;
        // The key, not the record's place in the answer, picks the row, so records may arrive in
        // any order.
        const int row = request.rowByKey.Find(key);
        if (row < 0) {
            LogError("assert false, codeiter is end.\n");
            return TK_ERR_INTERNAL;
        }
        if (row >= rows) {
            LogError("assert false, nCodeIndex is out of bound.\n");
            return TK_ERR_INTERNAL;
        }
        // Bit 63 set makes the mask negative and fails the whole answer.
        if (mask < 0) {
            LogError("parse stock data err. stock.ChangeFlag is err.\n");
            return TK_ERR_PARSE_DATA;
        }
        _tagTKVARIENT* out = result->valueArray + static_cast<int64_t>(row) * p;
        for (int i = 0; i < c; ++i) {
            _tagTKVARIENT& value = values[static_cast<size_t>(i)];
            NumberCell number;
            // The mask lists fields from its high end: with c = 3 and mask 5 (binary 101), fields
            // 0 and 2 have cells and field 1 has none. A clear bit stores the default number and
            // leaves offset alone, since the body holds no bytes for that field.
            if (((mask >> (c - 1 - i)) & 1) == 0) {
                number.StoreTo(value);
            } else if (ReadNumberCell(body, offset, wireTypes[static_cast<size_t>(i)], length, number)) {
                number.StoreTo(value);
            } else {
                // Reached when the cell was not read as a number; the text decoder's code then
                // decides whether decoding goes on.
                code = DecodeTextToValue(*arena, body, offset, wireTypes[static_cast<size_t>(i)], length, value);
                if (code != TK_SUCCESS) {
                    if (code == TK_ERR_PARSE_DATA) LogError("parse stock data err.\n");
                    return code;
                }
                // The text is decoded once, and each column showing the field is given the same
                // buffer member.
                for (int k = firstColumn[static_cast<size_t>(i)]; k >= 0; k = nextColumn[static_cast<size_t>(k)]) {
                    out[k].vtype = value.vtype;
                    out[k].value.int64Value = 0;
                    out[k].buffer = value.buffer;
                }
                continue;
            }
            for (int k = firstColumn[static_cast<size_t>(i)]; k >= 0; k = nextColumn[static_cast<size_t>(k)]) {
                number.StoreTo(out[k]);
            }
        }
        // A source field missing from the answer reads as a zero-initialised variant instead of
        // indexing values with -1.
        auto source = [&values](int position) -> const _tagTKVARIENT& {
            static const _tagTKVARIENT kEmpty{};
            return position < 0 ? kEmpty : values[static_cast<size_t>(position)];
        };
        // When stockIndexes is not empty it is indexed by row, so it needs an entry for every
        // requested code.
        const int index = request.stockIndexes.empty() ? 0 : request.stockIndexes[static_cast<size_t>(row)];
        const bool clearBase = index == 7 || index == 10 || index == 13;
        // Runs after all cells of the record are read, because a source field may stand anywhere
        // in the answer.
        for (int k = 0; k < p; ++k) {
            if (positions[static_cast<size_t>(k)] >= 0) continue;
            const int16_t id = request.requestedIds[static_cast<size_t>(k)];
            _tagTKVARIENT& target = out[k];
            if (id == kChangeId || id == kPctChangeId) {
                const float x = static_cast<float>(VariantNumber(source(now)));
                const float y = static_cast<float>(VariantNumber(source(clearBase ? preClear : preClose)));
                float change = 0;
                // With x = 11 and y = 10 the change is 1 and the percentage column holds 0.1, a
                // ratio not multiplied by 100. If either price is near zero both stay 0, which
                // also avoids the division.
                if (!NearZero(x) && !NearZero(y)) change = id == kChangeId ? x - y : (x - y) / y;
                target.vtype = TKVT_FLOAT;
                target.value.floatValue = change;
            } else if (id == kInVolumeId) {
                target.vtype = TKVT_INT64;
                // A volume of 1000 with an out volume of 400 gives 600.
                target.value.int64Value = VariantInteger(source(volume)) - VariantInteger(source(outVolume));
            } else if (id == kTradeStatusId) {
                target.vtype = TKVT_INT;
                // Looked up by the row's code rather than taken from the answer; 0 when no lookup
                // was supplied.
                target.value.intValue = tradeStatus_ ? tradeStatus_(request.codes[static_cast<size_t>(row)]) : 0;
            } else {
                // One requested id that is neither in the answer nor derived fails the whole
                // snapshot.
                LogError("[CSQ]not support indicator %d\n", static_cast<int>(id));
                return TK_ERR_INTERNAL;
            }
        }
    }
    // The result points into the arena, so the two are handed over together; moving the unique_ptr
    // leaves the arena object in place and the pointer valid.
    request.result = result;
    request.resultArena = std::move(arena);
    return TK_SUCCESS;
}

}  // namespace tavrin
