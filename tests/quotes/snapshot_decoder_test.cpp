// The snapshot decoder on answers built by the simulator's own pack builder: values at their
// answer positions, derived fields from their sources wherever the answer puts them, rows of
// codes left out, and malformed answers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "core/result_arena.h"
#include "quotes/indicator_mgr.h"
#include "quotes/snapshot_decoder.h"
#include "quotes/snapshot_registry.h"
#include "quotes/trade_status_mgr.h"
#include "sim/quote_server.h"

namespace {

using tavrin_sim::QuoteCell;
using tavrin_sim::SimPushRecord;

// Packs quote records into a body with the simulator's builder, decodes the body against a
// request, and checks either the cells left in request->result or the error code and a null
// result. MakeRequest supplies codes, keys and fields, and Decode runs a new decoder over both.
// Cells lie row by row, one row per requested code, so field i of row r is valueArray[r * fields +
// i]. Pointers into a result are used while its request is still held.
struct RequestDeleter {
    void operator()(tavrin::SnapshotRequest* r) const { r->Release(); }
};
using RequestPtr = std::unique_ptr<tavrin::SnapshotRequest, RequestDeleter>;

// Two codes (keys 11, 22; the second a stock index 7, which computes CHANGE from PRECLEAR).
RequestPtr MakeRequest(std::vector<std::string> names, std::vector<int16_t> ids) {
    RequestPtr request(tavrin::SnapshotRequest::Create());
    request->codes = {"A.SH", "B.SZ"};
    // Codes, keys and stock indexes run in parallel by row, names and ids by column: key 22 leads
    // to row 1, which is B.SZ with stock index 7.
    request->rowByKey.Assign({11, 22});
    request->stockIndexes = {1, 7};
    request->fieldNames = std::move(names);
    request->requestedIds = std::move(ids);
    request->dates = {"2026-12-14"};
    return request;
}

// A record with every field present: VOLUME, NOW, OUTVOLUME, PRECLOSE, PRECLEAR in this order.
const std::vector<int16_t> kAnswerIds = {8006, 8002, 8061, 8044, 8265};
// The cells must be joined in the order of kAnswerIds, since a record tells its fields apart by
// mask bits alone. The volume passes through a double, which holds whole numbers up to 2^53
// exactly.
SimPushRecord FullRecord(int64_t key, int64_t volume, float now, int32_t outVolume, float preClose, float preClear) {
    SimPushRecord record;
    record.key = key;
    record.mask = 0x1F;
    record.values = QuoteCell(4, static_cast<double>(volume)) + QuoteCell(5, now) + QuoteCell(3, outVolume) +
                    QuoteCell(5, preClose) + QuoteCell(5, preClear);
    return record;
}

int Decode(tavrin::SnapshotRequest& request, const std::string& body) {
    // The lookup supplies the trade status: 5 for A.SH, 1 for any other code. No type lookup is
    // passed, so ids are read by the decoder's default catalogue.
    tavrin::CsqSnapshotDecoder decoder([](const std::string& code) { return code == "A.SH" ? 5 : 1; });
    return decoder.DecodeBody(request, body.data(), static_cast<int64_t>(body.size()));
}

TEST(SnapshotDecoder, ReadsFieldsAndSourcesAtTheirAnswerPositions) {
    RequestPtr request = MakeRequest({"NOW", "CHANGE", "PCTCHANGE", "INVOLUME", "TRADESTATUS"},
                                     {8002, tavrin::kChangeId, tavrin::kPctChangeId, tavrin::kInVolumeId,
                                      tavrin::kTradeStatusId});
    const int64_t bigVolume = 5000000000LL;  // needs 64 bits
    // The records come in reverse row order, and the answer carries sources such as VOLUME and
    // PRECLOSE that the request does not name but its derived fields need.
    const std::string body = tavrin_sim::BuildQuotePushBody(
        true, kAnswerIds, {FullRecord(22, 900, 12.5f, 300, 12.0f, 12.25f), FullRecord(11, bigVolume, 10.5f, 7, 10.0f, 9.0f)});
    ASSERT_EQ(Decode(*request, body), TK_SUCCESS);
    const _tagTKDATA* data = request->result;
    ASSERT_NE(data, nullptr);
    ASSERT_EQ(data->valueCount, 10);
    ASSERT_EQ(data->codeArray.size, 2);
    EXPECT_STREQ(data->codeArray.entries[1].pChar, "B.SZ");
    EXPECT_STREQ(data->indicatorArray.entries[4].pChar, "TRADESTATUS");
    const _tagTKVARIENT* a = data->valueArray;
    EXPECT_EQ(a[0].vtype, TKVT_FLOAT);
    EXPECT_FLOAT_EQ(a[0].value.floatValue, 10.5f);
    EXPECT_EQ(a[1].vtype, TKVT_FLOAT);
    EXPECT_FLOAT_EQ(a[1].value.floatValue, 0.5f);          // NOW - PRECLOSE
    EXPECT_FLOAT_EQ(a[2].value.floatValue, 0.5f / 10.0f);  // against PRECLOSE
    EXPECT_EQ(a[3].vtype, TKVT_INT64);
    // VOLUME less OUTVOLUME: 5000000000 - 7 = 4999999993, too large for a 32-bit cell.
    EXPECT_EQ(a[3].value.int64Value, bigVolume - 7);
    EXPECT_EQ(a[4].vtype, TKVT_INT);
    EXPECT_EQ(a[4].value.intValue, 5);
    const _tagTKVARIENT* b = data->valueArray + 5;
    // 12.5 - 12.25; PRECLOSE, 12.0, would have given 0.5.
    EXPECT_FLOAT_EQ(b[1].value.floatValue, 0.25f);  // stock index 7: NOW - PRECLEAR
    EXPECT_EQ(b[3].value.int64Value, 600);
    EXPECT_EQ(b[4].value.intValue, 1);
}

TEST(SnapshotDecoder, CodeLeftOutKeepsAnEmptyRowAndZeroSourcesGiveZeroChange) {
    RequestPtr request = MakeRequest({"NOW", "CHANGE"}, {8002, tavrin::kChangeId});
    // Key 22 alone answers, so row 0 gets nothing. Its NOW is 0 against a PRECLEAR of 12, where
    // plain subtraction would give -12.
    const std::string body =
        tavrin_sim::BuildQuotePushBody(true, kAnswerIds, {FullRecord(22, 1, 0.0f, 1, 12.0f, 12.0f)});
    ASSERT_EQ(Decode(*request, body), TK_SUCCESS);
    const _tagTKDATA* data = request->result;
    ASSERT_EQ(data->valueCount, 4);  // sized by the codes asked for, not the records answered
    EXPECT_EQ(data->valueArray[0].vtype, TKVT_EMPTY);
    EXPECT_EQ(data->valueArray[1].vtype, TKVT_EMPTY);
    // Row 1, field 1: a typed zero, not an empty cell.
    EXPECT_EQ(data->valueArray[3].vtype, TKVT_FLOAT);
    EXPECT_EQ(data->valueArray[3].value.floatValue, 0.0f);  // NOW is 0
}

TEST(SnapshotDecoder, TextsFillWholeSlotsAndFieldsLeftOutOfARecordAreEmpty) {
    // NAME (a text) and NOW; the second record repeats key 11 without NOW and with an empty NAME,
    // and overwrites the row that the first one filled.
    RequestPtr request = MakeRequest({"NAME", "NOW"}, {8001, 8002});
    // With the closing NUL this fills the 256-byte slot exactly.
    const std::string longest(255, 'N');
    // The braces give mask, key and values. The first id takes the highest bit: with two ids, 3
    // means both fields and 2 means NAME alone.
    SimPushRecord a{3, 11, QuoteCell(7, 0, "ABC") + QuoteCell(5, 1.5)};
    SimPushRecord b{3, 22, QuoteCell(7, 0, longest) + QuoteCell(5, 2.5)};
    SimPushRecord again{2, 11, QuoteCell(7, 0, "")};
    ASSERT_EQ(Decode(*request, tavrin_sim::BuildQuotePushBody(true, {8001, 8002}, {a, b})), TK_SUCCESS);
    const _tagTKVARIENT* v = request->result->valueArray;
    for (const auto& expected : {std::make_pair(0, std::string("ABC")), std::make_pair(2, longest)}) {
        const _tagTKVARIENT& text = v[expected.first];
        ASSERT_EQ(text.vtype, TKVT_TEXT);
        // Its length counts the closing NUL; the slot holds the text, then zeros to its 256 bytes.
        ASSERT_EQ(text.buffer.length, static_cast<int>(expected.second.size()) + 1);
        EXPECT_EQ(std::string(text.buffer.pChar), expected.second);
        // Starts at the closing NUL: index 3 for ABC, and index 255 alone for the longest text.
        for (size_t i = expected.second.size(); i < 256; ++i) ASSERT_EQ(text.buffer.pChar[i], 0) << i;
    }
    EXPECT_EQ(v[3].vtype, TKVT_FLOAT);
    EXPECT_FLOAT_EQ(v[3].value.floatValue, 2.5f);

    request = MakeRequest({"NAME", "NOW"}, {8001, 8002});
    // The later record for key 11 decides the whole row, so the 1.5 that the first one brought for
    // NOW must not linger.
    ASSERT_EQ(Decode(*request, tavrin_sim::BuildQuotePushBody(true, {8001, 8002}, {a, again})), TK_SUCCESS);
    v = request->result->valueArray;
    EXPECT_EQ(v[0].vtype, TKVT_EMPTY);  // an empty text
    EXPECT_EQ(v[0].buffer.pChar, nullptr);
    EXPECT_EQ(v[1].vtype, TKVT_EMPTY);  // left out of the record that came last
    EXPECT_EQ(v[1].value.int64Value, 0);

    // A text that runs past the body fails the answer.
    request = MakeRequest({"NAME"}, {8001});
    const std::string body = tavrin_sim::BuildQuotePushBody(true, {8001}, {SimPushRecord{1, 11, QuoteCell(7, 0, "ABCDEF")}});
    EXPECT_EQ(Decode(*request, body.substr(0, body.size() - 2)), TK_ERR_PARSE_DATA);
    // A failed decode leaves no partial result on the request.
    EXPECT_EQ(request->result, nullptr);
}

TEST(SnapshotDecoder, CodeNamedTwiceTakesItsAnswerInItsLastRow) {
    RequestPtr request = MakeRequest({"NOW"}, {8002});
    request->codes = {"A.SH", "B.SZ", "A.SH", "C.SH"};
    request->stockIndexes = {1, 1, 1, 1};
    // Key 11 stands for rows 0 and 2, and the later row takes the answer. With one field per row,
    // the cell index is the row index.
    request->rowByKey.Assign({11, 22, 11, 33});
    SimPushRecord a{1, 11, QuoteCell(5, 1.5)}, b{1, 22, QuoteCell(5, 2.5)}, c{1, 33, QuoteCell(5, 3.5)};
    ASSERT_EQ(Decode(*request, tavrin_sim::BuildQuotePushBody(true, {8002}, {c, a, b})), TK_SUCCESS);
    const _tagTKVARIENT* v = request->result->valueArray;
    EXPECT_EQ(v[0].vtype, TKVT_EMPTY);
    EXPECT_FLOAT_EQ(v[1].value.floatValue, 2.5f);
    EXPECT_FLOAT_EQ(v[2].value.floatValue, 1.5f);
    EXPECT_FLOAT_EQ(v[3].value.floatValue, 3.5f);
}

TEST(SnapshotDecoder, RefusesMalformedAnswers) {
    const std::string good = tavrin_sim::BuildQuotePushBody(true, kAnswerIds, {FullRecord(11, 1, 1, 1, 1, 1)});
    std::string manyRecords = good;
    const int32_t huge = 100000000;
    // The record count is the four bytes from byte 6. That offset is not aligned for an int32_t,
    // hence memcpy.
    std::memcpy(&manyRecords[6], &huge, 4);
    std::string unknownKey = tavrin_sim::BuildQuotePushBody(true, kAnswerIds, {FullRecord(99, 1, 1, 1, 1, 1)});
    std::string negativeMask = good;
    const int64_t mask = -1;
    // The first record's mask follows an 11-byte head and five two-byte ids, at byte 21. A mask of
    // -1 still has the five field bits set, so the sign is what the decoder has to refuse.
    std::memcpy(&negativeMask[11 + 2 * 5], &mask, 8);
    // Pairs a body with the code it must give. Of the cuts below, 14 bytes end one byte into the
    // second id and 8 bytes end inside the 11-byte head.
    struct Case {
        const char* name;
        std::string body;
        int code;
    } cases[] = {
        {"not a begin pack", tavrin_sim::BuildQuotePushBody(false, kAnswerIds, {FullRecord(11, 1, 1, 1, 1, 1)}),
         TK_ERR_SERVICE},
        {"cut inside a value", good.substr(0, good.size() - 2), TK_ERR_PARSE_DATA},
        {"cut inside the id list", good.substr(0, 14), TK_ERR_PARSE_DATA},
        {"record count past the body", manyRecords, TK_ERR_PARSE_DATA},
        {"shorter than a head", good.substr(0, 8), TK_ERR_PARSE_DATA},
        {"unknown quote key", unknownKey, TK_ERR_INTERNAL},
        {"negative change mask", negativeMask, TK_ERR_PARSE_DATA},
        {"field without a catalogue row", tavrin_sim::BuildQuotePushBody(true, {1234}, {}), TK_ERR_PARSE_DATA},
    };
    for (const Case& c : cases) {
        RequestPtr request = MakeRequest({"NOW"}, {8002});
        EXPECT_EQ(Decode(*request, c.body), c.code) << c.name;
        EXPECT_EQ(request->result, nullptr) << c.name;
    }
    // An id the catalogue lacks fails the decode even with records present.
    SimPushRecord record;
    record.key = 11;
    record.mask = 1;
    record.values = QuoteCell(3, 1);
    RequestPtr request = MakeRequest({"NOW"}, {8002});
    // With a record to read, the unknown id gives TK_ERR_INTERNAL; in the table above, without
    // records, it gives TK_ERR_PARSE_DATA.
    EXPECT_EQ(Decode(*request, tavrin_sim::BuildQuotePushBody(true, {1234}, {record})), TK_ERR_INTERNAL);
}

// A chq answer is read against the chq catalogue: an id outside it (NOW, a csq field) makes the
// answer malformed, while the same id is csq's own.
TEST(SnapshotDecoder, ChqAnswerWithAFieldOutsideItsCatalogueIsMalformed) {
    // The second argument replaces the default type lookup. The status lookup is null, as this
    // request asks for no trade status.
    tavrin::CsqSnapshotDecoder chq(nullptr, [](int16_t id, int32_t& type) {
        return tavrin::GetChqIndicatorMgr().GetValueType(id, type);
    });
    SimPushRecord record;
    record.key = 11;
    record.mask = 1;
    record.values = QuoteCell(5, 3.5);
    const std::string body = tavrin_sim::BuildQuotePushBody(true, {8002}, {record});
    RequestPtr request = MakeRequest({"PDNUM"}, {8535});
    EXPECT_EQ(chq.DecodeBody(*request, body.data(), static_cast<int64_t>(body.size())), TK_ERR_PARSE_DATA);
    EXPECT_EQ(request->result, nullptr);
    RequestPtr csq = MakeRequest({"NOW"}, {8002});
    EXPECT_EQ(Decode(*csq, body), TK_SUCCESS);
}

TEST(SnapshotDecoder, FundValuationFieldsUseTheirOwnTypes) {
    RequestPtr request = MakeRequest({"PRICE", "DATE"}, {8531, 8533});
    request->fundValuation = true;
    SimPushRecord record;
    record.key = 11;
    record.mask = 3;
    // A cell of type 5 comes out in floatValue and one of type 3 in intValue, so price and date
    // are read from different members.
    record.values = QuoteCell(5, 3.25) + QuoteCell(3, 20261214);
    ASSERT_EQ(Decode(*request, tavrin_sim::BuildQuotePushBody(true, {8531, 8533}, {record})), TK_SUCCESS);
    EXPECT_FLOAT_EQ(request->result->valueArray[0].value.floatValue, 3.25f);
    EXPECT_EQ(request->result->valueArray[1].value.intValue, 20261214);
}

TEST(TradeStatusQuery, GroupsCodesByTypeInTheOrderGiven) {
    // Codes of type 1 share one prefix and are parted by commas; # opens the group of the next
    // type, and a line break ends the query.
    EXPECT_EQ(tavrin::BuildTradeStatusQuery({{1, "A"}, {1, "B"}, {5, "C"}}), "$secucode=1:A,B#5:C\r\n");
    EXPECT_EQ(tavrin::BuildTradeStatusQuery({{2, "X"}}), "$secucode=2:X\r\n");
}

}  // namespace
