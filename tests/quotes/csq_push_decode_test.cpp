// The csq push decoder on frames built by the simulator's own pack builder, without threads: a
// begin pack whose records come out of the subscription's order, then a following pack that
// changes two fields of one code, for each push type; numbers, texts, the derived CHANGE and the
// rows each push type delivers. Also records of one following pack that change different fields,
// a key of no row, records of numbers only, a code asked for twice, and packs of one size that
// refill one record.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "quotes/csq_record.h"
#include "quotes/quote_frames.h"
#include "quotes/replay_sink.h"
#include "sim/quote_server.h"

namespace csq_push_decode_test {

using tavrin_sim::QuoteCell;
using tavrin_sim::QuoteFieldWireType;
using tavrin_sim::SimPushRecord;

// The pack's fields in wire order: NOW, NAME, VOLUME, PRECLOSE, PRECLEAR.
const std::vector<int16_t> kPackIds = {8002, 8001, 8006, 8044, 8265};

// One delivered message as "code/FIELD" -> value text ("" for an empty value).
using Message = std::map<std::string, std::string>;

std::string ValueText(const _tagTKVARIENT& value) {
    char text[64] = {};
    switch (value.vtype) {
        case TKVT_FLOAT: std::snprintf(text, sizeof text, "%.2f", value.value.floatValue); return text;
        case TKVT_INT: return std::to_string(value.value.intValue);
        case TKVT_INT64: return std::to_string(value.value.int64Value);
        case TKVT_DOUBLE: std::snprintf(text, sizeof text, "%.3f", value.value.doubleValue); return text;
        case TKVT_TEXT: return value.buffer.pChar == nullptr ? "<null text>" : std::string(value.buffer.pChar);
        case TKVT_EMPTY: return "";
        default: return "<type " + std::to_string(value.vtype) + ">";
    }
}

// Keys values by code text, or by row position ("0/NOW") when `byRow`.
void CollectInto(const _tagTKMSG* message, std::vector<Message>& messages, bool byRow) {
    Message collected;
    if (message->err != 0 || message->data == nullptr) {
        collected["error"] = std::to_string(message->err);
    } else {
        const _tagTKDATA& data = *message->data;
        const int fields = data.indicatorArray.size;
        for (int c = 0; c < data.codeArray.size; ++c) {
            for (int i = 0; i < fields; ++i) {
                const std::string name = (byRow ? std::to_string(c) : std::string(data.codeArray.entries[c].pChar)) +
                                         "/" + data.indicatorArray.entries[i].pChar;
                collected[name] = ValueText(data.valueArray[c * fields + i]);
            }
        }
    }
    messages.push_back(collected);
}

int Collect(const _tagTKMSG* message, void* user) {
    CollectInto(message, *static_cast<std::vector<Message>*>(user), false);
    return 0;
}

int CollectByRow(const _tagTKMSG* message, void* user) {
    CollectInto(message, *static_cast<std::vector<Message>*>(user), true);
    return 0;
}

SimPushRecord Record(int64_t key, int64_t mask, std::vector<std::pair<int16_t, std::string>> values) {
    SimPushRecord record;
    record.key = key;
    record.mask = mask;
    for (const auto& value : values) {
        const int type = QuoteFieldWireType(value.first);
        record.values += type == 7 ? QuoteCell(type, 0, value.second) : QuoteCell(type, std::stod(value.second));
    }
    return record;
}

SimPushRecord Full(int64_t key, const char* now, const char* name, const char* volume, const char* preClose) {
    return Record(key, 0x1F, {{8002, now}, {8001, name}, {8006, volume}, {8044, preClose}, {8265, "1"}});
}

// The fields of a subscription: the caller's names, the table's ids (the caller's fields, then
// added sources) and the ids the server sends, in pack order.
struct FieldSetup {
    std::vector<std::string> names;
    std::vector<int16_t> requestedIds;
    std::vector<int16_t> packIds;
};

const FieldSetup kMixedFields = {{"NOW", "NAME", "VOLUME", "CHANGE"}, {8002, 8001, 8006, -1, 8044, 8265}, kPackIds};

class CsqPushDecode {
public:
    // `stockIndexes`: one per code, 1 for every code when empty.
    CsqPushDecode(int pushType, std::vector<std::string> codes, std::vector<int64_t> keys, TKCallback callback = Collect,
                  const FieldSetup& fields = kMixedFields, std::vector<int> stockIndexes = {})
        : packIds_(fields.packIds) {
        tavrin::CsqRecordSetup setup;
        setup.serialId = 1;
        setup.msgType = tavrin::kQuoteFields;
        setup.pushType = pushType;
        setup.codes = std::move(codes);
        setup.keys = std::move(keys);
        setup.stockIndexes = std::move(stockIndexes);
        if (setup.stockIndexes.empty()) setup.stockIndexes.assign(setup.codes.size(), 1);
        setup.fieldNames = fields.names;
        setup.requestedIds = fields.requestedIds;
        setup.sentIdCount = static_cast<int>(fields.packIds.size());
        setup.callback = callback;
        setup.user = &messages;
        created = tavrin::csqreqinfo::Create(setup, record_);
    }
    ~CsqPushDecode() {
        if (record_ != nullptr) record_->Release();
    }

    void Push(bool beginPack, const std::vector<SimPushRecord>& records, uint8_t compress) {
        const std::string frame = tavrin_sim::BuildQuoteReply(
            tavrin::kQuoteFields, 1, tavrin_sim::BuildQuotePushBody(beginPack, packIds_, records), compress);
        tavrin::RecordReplaySink sink(*record_, tavrin::kMaxQuoteBodyBytes);
        tavrin::QuoteFrameReader reader;
        reader.Feed(frame.data(), frame.size(), sink);
    }

    int created = -1;
    std::vector<Message> messages;

private:
    const std::vector<int16_t> packIds_;
    tavrin::csqreqinfo* record_ = nullptr;
};

struct PushCase {
    int pushType;
    uint8_t compress;
    Message following;  // the message of the following pack
};

class CsqPushDecodeTest : public ::testing::TestWithParam<PushCase> {};

TEST_P(CsqPushDecodeTest, BeginThenFollowingPack) {
    const PushCase& param = GetParam();
    CsqPushDecode decode(param.pushType, {"A.SH", "B.SZ", "C.SH"}, {11, 22, 33});
    ASSERT_EQ(decode.created, 0);
    // B before A: the rows come from the keys, not from the pack's order.
    decode.Push(true, {Full(22, "20.25", "Beta", "2000", "20"), Full(11, "10.5", "Alpha", "1000", "10")}, param.compress);
    // A's NOW and NAME change.
    decode.Push(false, {Record(11, 0x18, {{8002, "11"}, {8001, "Alpha2"}})}, param.compress);
    ASSERT_EQ(decode.messages.size(), 2u);

    Message begin = {{"B.SZ/NOW", "20.25"}, {"B.SZ/NAME", "Beta"}, {"B.SZ/VOLUME", "2000"}, {"B.SZ/CHANGE", "0.25"},
                     {"A.SH/NOW", "10.50"}, {"A.SH/NAME", "Alpha"}, {"A.SH/VOLUME", "1000"}, {"A.SH/CHANGE", "0.50"}};
    if (param.pushType == 1) {
        begin.insert({{"C.SH/NOW", ""}, {"C.SH/NAME", ""}, {"C.SH/VOLUME", ""}, {"C.SH/CHANGE", ""}});
    }
    EXPECT_EQ(decode.messages[0], begin);
    EXPECT_EQ(decode.messages[1], param.following);
}

INSTANTIATE_TEST_SUITE_P(
    PushTypes, CsqPushDecodeTest,
    ::testing::Values(
        // 0: the changed values only (CHANGE follows NOW).
        PushCase{0, 0, {{"A.SH/NOW", "11.00"}, {"A.SH/NAME", "Alpha2"}, {"A.SH/VOLUME", ""}, {"A.SH/CHANGE", "1.00"}}},
        // 1: every code, kept and updated in place.
        PushCase{1, 2,
                 {{"A.SH/NOW", "11.00"}, {"A.SH/NAME", "Alpha2"}, {"A.SH/VOLUME", "1000"}, {"A.SH/CHANGE", "1.00"},
                  {"B.SZ/NOW", "20.25"}, {"B.SZ/NAME", "Beta"}, {"B.SZ/VOLUME", "2000"}, {"B.SZ/CHANGE", "0.25"},
                  {"C.SH/NOW", ""}, {"C.SH/NAME", ""}, {"C.SH/VOLUME", ""}, {"C.SH/CHANGE", ""}}},
        // 2: the pack's codes with every latest value.
        PushCase{2, 1, {{"A.SH/NOW", "11.00"}, {"A.SH/NAME", "Alpha2"}, {"A.SH/VOLUME", "1000"}, {"A.SH/CHANGE", "1.00"}}}),
    [](const ::testing::TestParamInfo<PushCase>& info) { return "PushType" + std::to_string(info.param.pushType); });

// A second begin pack empties the table: a code it leaves out shows only what later packs bring,
// with each push type.
TEST_P(CsqPushDecodeTest, BeginPackEmptiesTheRowsItLeavesOut) {
    const int pushType = GetParam().pushType;
    CsqPushDecode decode(pushType, {"A.SH", "B.SZ"}, {11, 22});
    ASSERT_EQ(decode.created, 0);
    decode.Push(true, {Full(11, "10.5", "Alpha", "1000", "10"), Full(22, "20.25", "Beta", "2000", "20")}, 0);
    decode.Push(true, {Full(11, "10.75", "Alpha", "1100", "10")}, 0);
    decode.Push(false, {Record(22, 0x10, {{8002, "21"}})}, 0);  // B's NOW only
    ASSERT_EQ(decode.messages.size(), 3u);
    const Message& following = decode.messages[2];
    // CHANGE: NOW against an empty PRECLOSE counts as zero.
    EXPECT_EQ(following.at("B.SZ/NOW"), "21.00");
    EXPECT_EQ(following.at("B.SZ/NAME"), "");
    EXPECT_EQ(following.at("B.SZ/VOLUME"), "");
    EXPECT_EQ(following.at("B.SZ/CHANGE"), "0.00");
    if (pushType == 1) {
        EXPECT_EQ(following.at("A.SH/NOW"), "10.75");
        EXPECT_EQ(following.at("A.SH/VOLUME"), "1100");
    }
}

// Each record of a following pack stands alone: what one record brought or derived is neither
// delivered nor derived again for the next. B comes first in the begin pack and last in the
// following pack, so a value left out of B's message would show A's begin-pack value.
struct RecordsCase {
    int pushType;
    Message following;
};

class CsqPushDecodeRecordsTest : public ::testing::TestWithParam<RecordsCase> {};

TEST_P(CsqPushDecodeRecordsTest, EachRecordOfAFollowingPackStandsAlone) {
    CsqPushDecode decode(GetParam().pushType, {"A.SH", "B.SZ"}, {11, 22});
    ASSERT_EQ(decode.created, 0);
    decode.Push(true, {Full(22, "20.25", "Beta", "2000", "20"), Full(11, "10.5", "Alpha", "1000", "10")}, 0);
    // A's NOW (CHANGE follows it), then B's NAME alone.
    decode.Push(false, {Record(11, 0x10, {{8002, "11"}}), Record(22, 0x08, {{8001, "Beta2"}})}, 0);
    ASSERT_EQ(decode.messages.size(), 2u);
    EXPECT_EQ(decode.messages[1], GetParam().following);
}

const Message kBothLatest = {{"A.SH/NOW", "11.00"}, {"A.SH/NAME", "Alpha"},  {"A.SH/VOLUME", "1000"}, {"A.SH/CHANGE", "1.00"},
                             {"B.SZ/NOW", "20.25"}, {"B.SZ/NAME", "Beta2"}, {"B.SZ/VOLUME", "2000"}, {"B.SZ/CHANGE", "0.25"}};

INSTANTIATE_TEST_SUITE_P(
    PushTypes, CsqPushDecodeRecordsTest,
    ::testing::Values(RecordsCase{0,
                                  {{"A.SH/NOW", "11.00"}, {"A.SH/NAME", ""}, {"A.SH/VOLUME", ""}, {"A.SH/CHANGE", "1.00"},
                                   {"B.SZ/NOW", ""}, {"B.SZ/NAME", "Beta2"}, {"B.SZ/VOLUME", ""}, {"B.SZ/CHANGE", ""}}},
                      RecordsCase{1, kBothLatest}, RecordsCase{2, kBothLatest}),
    [](const ::testing::TestParamInfo<RecordsCase>& info) { return "PushType" + std::to_string(info.param.pushType); });

// A record whose key names no row fails its pack with 10000007; the next pack decodes.
TEST(CsqPushDecodeUnknownKey, FailsItsPackOnly) {
    CsqPushDecode decode(2, {"A.SH", "B.SZ"}, {11, 22});
    ASSERT_EQ(decode.created, 0);
    decode.Push(true, {Full(11, "10.5", "Alpha", "1000", "10"), Full(22, "20.25", "Beta", "2000", "20")}, 0);
    // 33 stands where B's row is expected.
    decode.Push(false, {Record(11, 0x10, {{8002, "11"}}), Record(33, 0x10, {{8002, "12"}})}, 0);
    decode.Push(false, {Record(22, 0x10, {{8002, "21"}})}, 0);
    ASSERT_EQ(decode.messages.size(), 3u);
    EXPECT_EQ(decode.messages[1], (Message{{"error", "10000007"}}));
    EXPECT_EQ(decode.messages[2], (Message{{"B.SZ/NOW", "21.00"}, {"B.SZ/NAME", "Beta"}, {"B.SZ/VOLUME", "2000"},
                                           {"B.SZ/CHANGE", "1.00"}}));
}

// Numbers only, sent in an order other than the table's (AMOUNT double, NOW float, VOLUME int64,
// ROUNDLOT int32 last, so that the body ends in a short value). Where the table has exactly the
// sent fields, a record that brings them all writes its row whole; the same pushes into a table
// with one more column, which never takes that path, must give the same messages.
const FieldSetup kNumberFields = {{"NOW", "VOLUME", "AMOUNT", "ROUNDLOT"}, {8002, 8006, 8024, 8007}, {8024, 8002, 8006, 8007}};
const FieldSetup kNumberFieldsAndPreClose = {kNumberFields.names, {8002, 8006, 8024, 8007, 8044}, kNumberFields.packIds};

std::vector<Message> PushRecord(int pushType, const FieldSetup& fields) {
    CsqPushDecode decode(pushType, {"A.SH", "B.SZ", "C.SH"}, {11, 22, 33}, Collect, fields);
    EXPECT_EQ(decode.created, 0);
    auto full = [](int64_t key, const char* amount, const char* now, const char* volume, const char* lot) {
        return Record(key, 0xF, {{8024, amount}, {8002, now}, {8006, volume}, {8007, lot}});
    };
    decode.Push(true, {full(11, "1.5", "10.5", "1000", "100"), full(22, "2.5", "20.5", "2000", "200")}, 1);
    // A second begin pack: B brings NOW alone, A everything anew.
    decode.Push(true, {Record(22, 0x4, {{8002, "21"}}), full(11, "1.75", "10.75", "1100", "110")}, 2);
    decode.Push(false, {Record(22, 0x2, {{8006, "2100"}}), Record(11, 0x1, {{8007, "120"}})}, 0);
    EXPECT_EQ(decode.messages.size(), 3u);
    return decode.messages;
}

TEST_P(CsqPushDecodeTest, RecordsOfEveryNumberGiveTheMessagesOfTheCellByCellPath) {
    const int pushType = GetParam().pushType;
    const std::vector<Message> whole = PushRecord(pushType, kNumberFields);
    ASSERT_EQ(whole.size(), 3u);
    EXPECT_EQ(whole, PushRecord(pushType, kNumberFieldsAndPreClose));
    EXPECT_EQ(whole[0].at("A.SH/AMOUNT"), "1.500");
    EXPECT_EQ(whole[0].at("B.SZ/ROUNDLOT"), "200");
    EXPECT_EQ(whole[1].at("A.SH/NOW"), "10.75");
    EXPECT_EQ(whole[1].at("A.SH/ROUNDLOT"), "110");
    // The second begin pack emptied B's row: only NOW is there.
    EXPECT_EQ(whole[1].at("B.SZ/NOW"), "21.00");
    EXPECT_EQ(whole[1].at("B.SZ/VOLUME"), "");
    EXPECT_EQ(whole[2].at("A.SH/ROUNDLOT"), "120");
    EXPECT_EQ(whole[2].at("B.SZ/VOLUME"), "2100");
    EXPECT_EQ(whole[2].at("B.SZ/AMOUNT"), "");
    EXPECT_EQ(whole[2].at("A.SH/AMOUNT"), pushType == 0 ? "" : "1.750");
}

// A stream of packs of every code in the subscription's order, each record with every field,
// interleaved with packs that differ from it (codes out of order, a record short of fields, a
// plain body, a begin pack of fewer codes, the next pack of every code again): the whole-row table
// must give the messages of the cell-by-cell table, for the push types that list the pack's codes.
std::vector<Message> PushEveryCode(int pushType, const FieldSetup& fields) {
    CsqPushDecode decode(pushType, {"A.SH", "B.SZ"}, {11, 22}, Collect, fields);
    EXPECT_EQ(decode.created, 0);
    auto full = [](int64_t key, int tick) {
        const std::string t = std::to_string(tick);
        return Record(key, 0xF, {{8024, t + ".5"}, {8002, t + ".25"}, {8006, t + "00"}, {8007, t}});
    };
    decode.Push(true, {full(11, 1), full(22, 2)}, 1);
    decode.Push(false, {full(11, 3), full(22, 4)}, 2);
    decode.Push(true, {full(11, 5), full(22, 6)}, 1);
    decode.Push(false, {full(22, 7), full(11, 8)}, 1);                          // out of order
    decode.Push(false, {full(11, 9), full(22, 10)}, 2);
    decode.Push(false, {Record(11, 0x4, {{8002, "11"}}), full(22, 12)}, 1);   // A's NOW only
    decode.Push(false, {full(11, 13), full(22, 14)}, 0);                        // plain body
    decode.Push(false, {full(11, 15), full(22, 16)}, 1);
    decode.Push(true, {full(11, 17)}, 2);                                       // B left out
    decode.Push(false, {full(11, 18), Record(22, 0x4, {{8002, "19"}})}, 1);
    decode.Push(false, {full(11, 20), full(22, 21)}, 2);
    decode.Push(false, {full(11, 22), full(22, 23)}, 1);
    EXPECT_EQ(decode.messages.size(), 12u);
    return decode.messages;
}

TEST(CsqPushDecodeEveryCode, PacksOfTheUsualShapeGiveTheMessagesOfTheCellByCellPath) {
    for (int pushType : {0, 2}) {
        SCOPED_TRACE(pushType);
        const std::vector<Message> whole = PushEveryCode(pushType, kNumberFields);
        ASSERT_EQ(whole.size(), 12u);
        EXPECT_EQ(whole, PushEveryCode(pushType, kNumberFieldsAndPreClose));
        struct Value {
            size_t message;
            const char* name;
            const char* text;
        };
        const Value values[] = {
            {1, "A.SH/NOW", "3.25"},        {1, "B.SZ/VOLUME", "400"},   {2, "B.SZ/AMOUNT", "6.500"},
            {3, "A.SH/ROUNDLOT", "8"},      {4, "A.SH/NOW", "9.25"},     {4, "B.SZ/ROUNDLOT", "10"},
            {5, "A.SH/NOW", "11.00"},       {5, "A.SH/VOLUME", pushType == 0 ? "" : "900"},
            {6, "B.SZ/ROUNDLOT", "14"},     {11, "A.SH/AMOUNT", "22.500"}, {11, "B.SZ/NOW", "23.25"},
            // The begin pack of A alone emptied B's row: the next pack's NOW stands alone there.
            {9, "B.SZ/NOW", "19.00"},       {9, "B.SZ/VOLUME", ""}};
        for (const Value& value : values) EXPECT_EQ(whole[value.message].at(value.name), value.text) << value.message;
    }
}

// CHANGE of the stock indexes 7, 10 and 13 is taken against PRECLEAR, of every other against
// PRECLOSE: in the begin pack, and in following packs that change NOW or the base alone.
TEST(CsqPushDecodeChangeBase, ClearingPriceIndexesUsePreClear) {
    const std::vector<int> indexes = {1, 7, 10, 13};
    CsqPushDecode decode(2, {"A.SH", "B.CFE", "C.CFE", "D.CFE"}, {11, 22, 33, 44}, Collect, kMixedFields, indexes);
    ASSERT_EQ(decode.created, 0);
    std::vector<SimPushRecord> begin;
    for (int64_t key : {11, 22, 33, 44}) {
        begin.push_back(Record(key, 0x1F, {{8002, "10.5"}, {8001, "N"}, {8006, "1"}, {8044, "10"}, {8265, "9.75"}}));
    }
    decode.Push(true, begin, 0);
    // NOW alone, then PRECLEAR alone (mask bits follow the pack's field order: 0x10 NOW, 0x1 PRECLEAR).
    std::vector<SimPushRecord> nowOnly, clearOnly;
    for (int64_t key : {11, 22, 33, 44}) {
        nowOnly.push_back(Record(key, 0x10, {{8002, "11"}}));
        clearOnly.push_back(Record(key, 0x1, {{8265, "10.5"}}));
    }
    decode.Push(false, nowOnly, 0);
    decode.Push(false, clearOnly, 0);
    ASSERT_EQ(decode.messages.size(), 3u);
    struct Step {
        const char* plain;  // CHANGE of A (index 1): NOW - PRECLOSE
        const char* clear;  // CHANGE of B, C, D: NOW - PRECLEAR
    } steps[] = {{"0.50", "0.75"}, {"1.00", "1.25"}, {"1.00", "0.50"}};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(decode.messages[i].at("A.SH/CHANGE"), steps[i].plain);
        for (const char* code : {"B.CFE", "C.CFE", "D.CFE"}) {
            EXPECT_EQ(decode.messages[i].at(std::string(code) + "/CHANGE"), steps[i].clear) << code;
        }
    }
}

// A code asked for twice has one key: its values land in the code's last row, as the key map
// says, and the first row stays empty.
TEST(CsqPushDecodeRepeatedCode, ValuesGoToTheLastRowOfTheKey) {
    CsqPushDecode decode(1, {"A.SH", "B.SZ", "A.SH"}, {11, 22, 11}, CollectByRow);
    ASSERT_EQ(decode.created, 0);
    decode.Push(true, {Full(11, "10.5", "Alpha", "1000", "10")}, 0);
    ASSERT_EQ(decode.messages.size(), 1u);
    const Message& message = decode.messages[0];
    EXPECT_EQ(message.at("0/NOW"), "");
    EXPECT_EQ(message.at("1/NOW"), "");
    EXPECT_EQ(message.at("2/NOW"), "10.50");
    EXPECT_EQ(message.at("2/NAME"), "Alpha");
}

// A pack finds the code, field and date arrays of the pack before where it carves its own, when
// that pack wrote them there for the same rows. Here a pack of one code with a text writes over
// the arrays of every code, a pack of another code carves the same piece, and the next pack of
// every code, whose arrays land where they were, must write them anew.
TEST(CsqPushDecodeArrays, PackOfOtherRowsOrAfterOneThatWroteOverTheArraysWritesThemAgain) {
    CsqPushDecode decode(2, {"A.SH", "B.SZ", "C.SH"}, {11, 22, 33});
    ASSERT_EQ(decode.created, 0);
    // Numbers only (no NAME: 0x17), so that no text is carved before the arrays.
    auto numbers = [](int64_t key, const char* now) {
        return Record(key, 0x17, {{8002, now}, {8006, "1000"}, {8044, "10"}, {8265, "1"}});
    };
    const std::vector<SimPushRecord> every = {numbers(11, "10.5"), numbers(22, "20.25"), numbers(33, "30")};
    decode.Push(true, every, 0);
    decode.Push(false, every, 1);
    decode.Push(false, {Record(33, 0x08, {{8001, "Gamma"}})}, 0);
    decode.Push(false, {Record(22, 0x08, {{8001, "Beta"}})}, 0);
    decode.Push(true, every, 2);  // empties the NAMEs again
    ASSERT_EQ(decode.messages.size(), 5u);
    const Message whole = {{"A.SH/NOW", "10.50"}, {"A.SH/NAME", ""}, {"A.SH/VOLUME", "1000"}, {"A.SH/CHANGE", "0.50"},
                           {"B.SZ/NOW", "20.25"}, {"B.SZ/NAME", ""}, {"B.SZ/VOLUME", "1000"}, {"B.SZ/CHANGE", "10.25"},
                           {"C.SH/NOW", "30.00"}, {"C.SH/NAME", ""}, {"C.SH/VOLUME", "1000"}, {"C.SH/CHANGE", "20.00"}};
    EXPECT_EQ(decode.messages[0], whole);
    EXPECT_EQ(decode.messages[1], whole);
    EXPECT_EQ(decode.messages[2].at("C.SH/NAME"), "Gamma");
    EXPECT_EQ(decode.messages[3],
              (Message{{"B.SZ/NOW", "20.25"}, {"B.SZ/NAME", "Beta"}, {"B.SZ/VOLUME", "1000"}, {"B.SZ/CHANGE", "10.25"}}));
    EXPECT_EQ(decode.messages[4], whole);
}

// A pack of as many records as the one before refills that one's record. Its rows, a text carved
// behind its values, and a pack that fails after carving one must still give every message whole.
TEST(CsqPushDecodeArrays, PacksOfOneSizeGiveTheirOwnRowsTextsAndValues) {
    CsqPushDecode decode(2, {"A.SH", "B.SZ", "C.SH"}, {11, 22, 33});
    ASSERT_EQ(decode.created, 0);
    auto numbers = [](int64_t key, const char* now) {
        return Record(key, 0x17, {{8002, now}, {8006, "1000"}, {8044, "10"}, {8265, "1"}});
    };
    auto now = [](int64_t key, const char* value) { return Record(key, 0x10, {{8002, value}}); };
    auto name = [](int64_t key, const char* value) { return Record(key, 0x08, {{8001, value}}); };
    decode.Push(true, {numbers(11, "10.5"), numbers(22, "20.25")}, 0);
    decode.Push(false, {now(11, "11"), now(22, "21")}, 1);
    decode.Push(false, {now(22, "22"), now(33, "30")}, 2);          // other rows
    decode.Push(false, {now(22, "23"), name(33, "Gamma")}, 0);     // a text behind the values
    decode.Push(true, {numbers(11, "10.5"), numbers(22, "20.25")}, 0);
    decode.Push(false, {name(33, "Delta"), now(99, "1")}, 0);      // a text, then a key of no row
    decode.Push(false, {now(11, "12"), now(22, "22")}, 0);
    ASSERT_EQ(decode.messages.size(), 7u);
    const Message begin = {{"A.SH/NOW", "10.50"}, {"A.SH/NAME", ""}, {"A.SH/VOLUME", "1000"}, {"A.SH/CHANGE", "0.50"},
                           {"B.SZ/NOW", "20.25"}, {"B.SZ/NAME", ""}, {"B.SZ/VOLUME", "1000"}, {"B.SZ/CHANGE", "10.25"}};
    EXPECT_EQ(decode.messages[0], begin);
    EXPECT_EQ(decode.messages[1],
              (Message{{"A.SH/NOW", "11.00"}, {"A.SH/NAME", ""}, {"A.SH/VOLUME", "1000"}, {"A.SH/CHANGE", "1.00"},
                       {"B.SZ/NOW", "21.00"}, {"B.SZ/NAME", ""}, {"B.SZ/VOLUME", "1000"}, {"B.SZ/CHANGE", "11.00"}}));
    EXPECT_EQ(decode.messages[2],
              (Message{{"B.SZ/NOW", "22.00"}, {"B.SZ/NAME", ""}, {"B.SZ/VOLUME", "1000"}, {"B.SZ/CHANGE", "12.00"},
                       {"C.SH/NOW", "30.00"}, {"C.SH/NAME", ""}, {"C.SH/VOLUME", ""}, {"C.SH/CHANGE", "0.00"}}));
    EXPECT_EQ(decode.messages[3],
              (Message{{"B.SZ/NOW", "23.00"}, {"B.SZ/NAME", ""}, {"B.SZ/VOLUME", "1000"}, {"B.SZ/CHANGE", "13.00"},
                       {"C.SH/NOW", "30.00"}, {"C.SH/NAME", "Gamma"}, {"C.SH/VOLUME", ""}, {"C.SH/CHANGE", "0.00"}}));
    EXPECT_EQ(decode.messages[4], begin);
    EXPECT_EQ(decode.messages[5], (Message{{"error", "10000007"}}));
    EXPECT_EQ(decode.messages[6],
              (Message{{"A.SH/NOW", "12.00"}, {"A.SH/NAME", ""}, {"A.SH/VOLUME", "1000"}, {"A.SH/CHANGE", "2.00"},
                       {"B.SZ/NOW", "22.00"}, {"B.SZ/NAME", ""}, {"B.SZ/VOLUME", "1000"}, {"B.SZ/CHANGE", "12.00"}}));
}

}  // namespace csq_push_decode_test
