// The intraday decoders over packages built by the simulator's own writer: number encodings,
// scales and delta rows, empty values, blocks without rows, and every kind of bad body, each giving
// the messages the callers rely on (no crash, no read outside the body: run under ASan).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "intraday/cst_body_reader.h"
#include "intraday/cst_decoders.h"
#include "intraday/cst_mgr.h"
#include "intraday/cst_sink.h"
#include "sim/frames.h"
#include "sim/intraday_server.h"

namespace {

using tavrin_sim::IntradayBodyWriter;

using cst_test::Seen;
using cst_test::Sink;
constexpr auto Record = cst_test::Collect;

// A stock block of kind 1 with the columns TIME, NOW, VOLUME, BUYVOLUME1, AMOUNT.
struct StockBlock {
    std::string code = "600000.SH";
    int32_t exponents[4] = {2, 0, 2, 2};
    int64_t baseTime = 93000, basePrice = 1000, baseVolume = 500, baseAmount = 0, high = 1100, low = 900;
    // Rows: mode, then time, now, volume, bid volume, amount.
    std::vector<std::vector<int64_t>> rows = {{0, 93000, 1020, 600, 300, 12345}, {1, 3, 5, 100, 200, -1}};
    int rowsOverride = -1;
    int lengthCut = 0;  // bytes taken off the block's length field

    std::string Bytes() const {
        IntradayBodyWriter inner;
        inner.Number(rowsOverride >= 0 ? rowsOverride : static_cast<int64_t>(rows.size()));
        for (int32_t e : exponents) inner.Number(e);
        inner.Number(baseTime).Number(basePrice).Number(baseVolume).Number(baseAmount).Number(high).Number(low);
        for (const auto& row : rows) {
            inner.RawGroup(static_cast<uint8_t>(0x80 | row[0]));
            for (size_t i = 1; i < row.size(); ++i) inner.Number(row[i]);
        }
        IntradayBodyWriter out;
        out.Text(code).Number(static_cast<int64_t>(inner.size()) - lengthCut).Bytes(inner.str());
        return out.str();
    }
};

std::string StockBody(const std::vector<StockBlock>& blocks, std::vector<int64_t> ids = {2, 6, 9, 11, 35}) {
    IntradayBodyWriter body;
    body.Fixed32(static_cast<int32_t>(blocks.size())).Number(static_cast<int64_t>(ids.size()));
    for (int64_t id : ids) body.Number(id);
    for (const StockBlock& block : blocks) body.Bytes(block.Bytes());
    return body.str();
}

class CstDecodeTest : public ::testing::Test {
protected:
    using ccstbaseRef = tavrin::ccstbase&;

    void SetUp() override {
        stock_.EnsureDecodeBuffers();
        serial_ = stock_.RegisterCallback(Record, &sink_);
    }
    void TearDown() override { stock_.RemoveCallback(serial_); }

    void Feed(ccstbaseRef decoder, uint8_t kind, const std::string& body) {
        std::string package = tavrin_sim::BuildIntradayPackage(kind, serial_, body);
        FeedRaw(decoder, package);
    }
    void FeedRaw(ccstbaseRef decoder, std::string& package) {
        tavrin::CstPackage head = tavrin::CstPackage::ReadHead(package.data());
        head.body = &package[15];
        decoder.Decode(head);
    }
    std::vector<Seen> Messages() { return sink_.Copy(); }
    // The failure codes delivered, in order; data messages show as 0.
    std::vector<int> Codes() {
        std::vector<int> codes;
        for (const Seen& seen : Messages()) codes.push_back(seen.err);
        return codes;
    }

    tavrin::ccstcustomstock& stock_ = tavrin::GetCstCustomStock();
    Sink sink_;
    int32_t serial_ = 0;
};

TEST(CstBodyReader, StopBitNumbersAndTexts) {
    struct Case {
        std::vector<uint8_t> bytes;
        size_t used;
        int64_t value;
    } cases[] = {{{0x81}, 1, 1}, {{0xFF}, 1, -1}, {{0x01, 0x80}, 2, 128}, {{0x80}, 1, 0},
                 {{0x7F, 0x7F, 0xFF}, 3, -1}, {{0x01}, 0, 0}, {{}, 0, 0}};
    for (const Case& c : cases) {
        int64_t value = 0;
        EXPECT_EQ(tavrin::ReadVarInt64(c.bytes.data(), c.bytes.size(), value), c.used);
        if (c.used != 0) {
            EXPECT_EQ(value, c.value);
        }
        int32_t small = 0;
        EXPECT_EQ(tavrin::ReadVarInt32(c.bytes.data(), c.bytes.size(), small), c.used);
    }
    uint8_t mode = 0;
    const uint8_t bad[] = {0x82};
    EXPECT_EQ(tavrin::ReadRowMode(bad, 1, mode), 1u);
    EXPECT_EQ(mode, 2);
    // The sim's writer and the client's reader agree over the whole range.
    for (int64_t v : {int64_t(0), int64_t(63), int64_t(64), int64_t(-64), int64_t(-65), int64_t(1) << 40,
                      -(int64_t(1) << 62), INT64_MAX, INT64_MIN}) {
        IntradayBodyWriter w;
        w.Number(v);
        int64_t back = 0;
        ASSERT_EQ(tavrin::ReadVarInt64(reinterpret_cast<const uint8_t*>(w.str().data()), w.size(), back), w.size());
        EXPECT_EQ(back, v);
    }
    std::string text;
    const uint8_t code[] = {'6', '0', '0', '0', '0', '0', '.', 'S', 'H' | 0x80, 'x'};
    EXPECT_EQ(tavrin::ReadStopBitText(code, sizeof code, text), 9u);
    EXPECT_EQ(text, "600000.SH");
    std::vector<uint8_t> longText(1024, 'A');
    longText.back() |= 0x80;
    EXPECT_EQ(tavrin::ReadStopBitText(longText.data(), longText.size(), text), 0u);
    longText.erase(longText.begin());
    EXPECT_EQ(tavrin::ReadStopBitText(longText.data(), longText.size(), text), 1023u);
}

// Far from the data's end the cursor reads a number without a bound test per byte: it must read
// what the bounded reader reads, fail where that fails (a number that ends only past its limit,
// where the bytes beyond it would end it), and take numbers longer than ten bytes the slow way.
TEST(CstBodyReader, CursorNumbersMatchTheBoundedReader) {
    std::vector<std::vector<uint8_t>> numbers;
    for (int64_t v : {int64_t(0), int64_t(-1), int64_t(63), int64_t(-64), int64_t(64), int64_t(93003),
                      int64_t(1) << 27, -(int64_t(1) << 34), int64_t(1) << 48, INT64_MAX, INT64_MIN}) {
        IntradayBodyWriter w;
        w.Number(v);
        numbers.emplace_back(w.str().begin(), w.str().end());
    }
    numbers.push_back(std::vector<uint8_t>(10, 0x7F));  // eleven groups, all ones: -1
    numbers.back().push_back(0xFF);
    numbers.push_back({0x01, 0x02, 0x03});  // no stop bit within it
    for (const auto& number : numbers) {
        for (const uint8_t padding : {uint8_t(0x00), uint8_t(0x81)}) {
            for (size_t limit : {number.size(), number.size() - 1}) {
                std::vector<uint8_t> data(number);
                data.resize(number.size() + 16, padding);
                int64_t expected64 = 0;
                int32_t expected32 = 0;
                uint8_t expectedMode = 0;
                const size_t used = tavrin::ReadVarInt64(data.data(), limit, expected64);
                tavrin::ReadVarInt32(data.data(), limit, expected32);
                tavrin::ReadRowMode(data.data(), limit, expectedMode);
                SCOPED_TRACE(testing::Message() << number.size() << " bytes, limit " << limit << ", padding "
                                                << int(padding));
                tavrin::CstBodyCursor wide(data.data(), data.size());
                ASSERT_TRUE(wide.Narrow(static_cast<int64_t>(limit)));
                tavrin::CstBodyCursor small = wide, mode = wide;
                int64_t value64 = 0;
                int32_t value32 = 0;
                uint8_t modeValue = 0;
                EXPECT_EQ(wide.Int64(value64), used != 0);
                EXPECT_EQ(small.Int32(value32), used != 0);
                EXPECT_EQ(mode.RowMode(modeValue), used != 0);
                EXPECT_EQ(wide.Position(), used);
                if (used != 0) {
                    EXPECT_EQ(value64, expected64);
                    EXPECT_EQ(value32, expected32);
                    EXPECT_EQ(modeValue, expectedMode);
                }
            }
        }
    }
}

TEST_F(CstDecodeTest, ScalesDeltaRowsAndEmptyValues) {
    Feed(stock_, 1, StockBody({StockBlock()}));
    auto seen = Messages();
    ASSERT_EQ(seen.size(), 1u);
    const Seen& m = seen[0];
    EXPECT_EQ(m.msgtype, 2);
    EXPECT_EQ(m.err, 0);
    EXPECT_EQ(m.serial, serial_);
    EXPECT_EQ(m.code, "600000.SH");
    EXPECT_EQ(m.names, (std::vector<std::string>{"TIME", "NOW", "VOLUME", "BUYVOLUME1", "AMOUNT"}));
    EXPECT_EQ(m.dates, (std::vector<std::string>{"093000", "093003"}));
    ASSERT_EQ(m.values.size(), 10u);
    // Row 0, absolute: 1020 at exponent 2 is 10.20.
    EXPECT_EQ(m.values[0].vtype, TKVT_INT);
    EXPECT_EQ(m.values[0].value.intValue, 93000);
    EXPECT_EQ(m.values[1].vtype, TKVT_FLOAT);
    EXPECT_FLOAT_EQ(m.values[1].value.floatValue, 10.20f);
    EXPECT_EQ(m.values[2].vtype, TKVT_INT64);
    EXPECT_EQ(m.values[2].value.int64Value, 600);
    EXPECT_EQ(m.values[3].value.intValue, 300);
    EXPECT_DOUBLE_EQ(m.values[4].value.doubleValue, 123.45);
    // Row 1, delta: bases added to time, price and volume, never to the bid volume.
    EXPECT_EQ(m.values[5].value.intValue, 93003);
    EXPECT_FLOAT_EQ(m.values[6].value.floatValue, 10.05f);
    EXPECT_EQ(m.values[7].value.int64Value, 600);
    EXPECT_EQ(m.values[8].value.intValue, 200);
    // -1 after the delta (base amount 0) is empty, not -0.01.
    EXPECT_EQ(m.values[9].vtype, TKVT_EMPTY);
    EXPECT_EQ(stock_.DeliveredCount(serial_), 1);
}

TEST_F(CstDecodeTest, LimitColumnsTakeTheirOwnScaleAndBases) {
    StockBlock block;
    block.exponents[0] = 3;  // prices in thousandths, limits in hundredths
    block.exponents[3] = 2;
    // Rows: mode, time, now, high limit, low limit.
    block.rows = {{0, 93000, 10200, 1100, 900}, {1, 3, 50, 10, -10}};
    Feed(stock_, 1, StockBody({block}, {2, 6, 130, 131}));
    const auto seen = Messages();
    ASSERT_EQ(seen.size(), 1u);
    const Seen& m = seen[0];
    EXPECT_EQ(m.names, (std::vector<std::string>{"TIME", "NOW", "HIGHLIMIT", "LOWLIMIT"}));
    ASSERT_EQ(m.values.size(), 8u);
    // NOW and the limits of row 0, then the limits of row 1 (their bases 1100 and 900 added).
    const float expected[] = {10.2f, 11.0f, 9.0f, 11.1f, 8.9f};
    const size_t cells[] = {1, 2, 3, 6, 7};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(m.values[cells[i]].vtype, TKVT_FLOAT) << "cell " << cells[i];
        EXPECT_FLOAT_EQ(m.values[cells[i]].value.floatValue, expected[i]) << "cell " << cells[i];
    }
    EXPECT_FLOAT_EQ(m.values[5].value.floatValue, 1.05f);  // a delta row adds the section's bases: 1000 + 50
}

TEST_F(CstDecodeTest, VolumeExponentAndNoScale) {
    StockBlock block;
    block.exponents[0] = -1;  // no scale: 1020 stays 1020
    block.exponents[1] = 2;   // divisor 100: 600 is 6
    Feed(stock_, 1, StockBody({block}));
    auto seen = Messages();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FLOAT_EQ(seen[0].values[1].value.floatValue, 1020.0f);
    EXPECT_EQ(seen[0].values[2].value.int64Value, 6);
    EXPECT_EQ(seen[0].values[3].value.intValue, 3);
}

// Prices are scaled by a product where that rounds as the float division does; each case must
// give the division's float to the bit, on both sides of 2^24 where the division takes over.
TEST_F(CstDecodeTest, PricesRoundAsTheFloatDivision) {
    const struct Case {
        int32_t exponent;
        int64_t wire;
    } cases[] = {{2, 1020},         {2, 1},         {2, -12345},        {0, 777},           {-1, 16777217},
                 {3, 16777215},     {3, 16777216},  {3, 16777217},      {7, 9999999},       {7, -16777216},
                 {5, 123456789012}, {2, 33554431},  {8, 123456789},     {-3, 5},            {4, 16777213}};
    for (const Case& c : cases) {
        StockBlock block;
        block.exponents[0] = c.exponent;
        block.rows = {{0, 93000, c.wire, 600, 300, 12345}};
        Feed(stock_, 1, StockBody({block}));
    }
    const auto seen = Messages();
    ASSERT_EQ(seen.size(), sizeof cases / sizeof cases[0]);
    for (size_t i = 0; i < seen.size(); ++i) {
        const Case& c = cases[i];
        float scale = 1;
        if (c.exponent >= 0) {
            for (int32_t e = 0; e < c.exponent; ++e) scale *= 10;
        } else if (c.exponent < -1) {
            for (int32_t e = 0; e < -c.exponent; ++e) scale *= 10;
            scale = 1 / scale;
        }
        const float expected = static_cast<float>(c.wire) / scale;
        ASSERT_EQ(seen[i].values.size(), 5u);
        EXPECT_EQ(seen[i].values[1].vtype, TKVT_FLOAT);
        EXPECT_EQ(std::memcmp(&seen[i].values[1].value.floatValue, &expected, sizeof expected), 0)
            << "exponent " << c.exponent << ", wire " << c.wire << ": " << seen[i].values[1].value.floatValue
            << " against " << expected;
    }
}

// The message memory is reused without zeroing for blocks whose every cell has a rule: a block
// laid over the bytes of a larger one before it still shows zero padding, empty buffers and
// empty cells without old values.
TEST_F(CstDecodeTest, ReusedMessageMemoryShowsNoOldBytes) {
    StockBlock larger;
    larger.code = "600000.SH.LONGER.CODE";
    larger.rows = {{0, 93000, 1020, 600, 300, 12345}, {0, 93003, 1030, 700, 400, 23456},
                   {0, 93006, 1040, 800, 500, 34567}, {0, 93009, 1050, 900, 600, 45678}};
    StockBlock smaller;
    smaller.rows = {{0, 93000, -1, -1, -1, -1}, {0, -1, 1020, 600, 300, 12345}};
    Feed(stock_, 1, StockBody({larger}));
    Feed(stock_, 1, StockBody({smaller}));
    const auto seen = Messages();
    ASSERT_EQ(seen.size(), 2u);
    const Seen& m = seen[1];
    EXPECT_EQ(m.dates, (std::vector<std::string>{"093000", "-00001"}));
    EXPECT_TRUE(m.badTexts.empty());
    ASSERT_EQ(m.values.size(), 10u);
    const int expectedTypes[] = {TKVT_INT,   TKVT_EMPTY, TKVT_EMPTY, TKVT_EMPTY, TKVT_EMPTY,
                                 TKVT_EMPTY, TKVT_FLOAT, TKVT_INT64, TKVT_INT,   TKVT_DOUBLE};
    for (size_t i = 0; i < m.values.size(); ++i) {
        const _tagTKVARIENT& cell = m.values[i];
        EXPECT_EQ(cell.vtype, expectedTypes[i]) << "cell " << i;
        uint8_t bytes[sizeof(_tagTKVARIENT)];
        std::memcpy(bytes, &cell, sizeof bytes);
        // What no value uses: the padding after the type, the buffer; and the high half of the
        // value for 4-byte values, the whole value for an empty cell.
        size_t valueBytes = 8;
        if (cell.vtype == TKVT_INT || cell.vtype == TKVT_FLOAT) valueBytes = 4;
        if (cell.vtype == TKVT_EMPTY) valueBytes = 0;
        for (size_t b = 4; b < sizeof bytes; ++b) {
            if (b >= 8 && b < 8 + valueBytes) continue;
            EXPECT_EQ(bytes[b], 0) << "cell " << i << ", byte " << b;
        }
    }
    EXPECT_EQ(m.values[0].value.intValue, 93000);
    EXPECT_FLOAT_EQ(m.values[6].value.floatValue, 10.20f);
    EXPECT_EQ(m.values[7].value.int64Value, 600);
    EXPECT_EQ(m.values[8].value.intValue, 300);
    EXPECT_DOUBLE_EQ(m.values[9].value.doubleValue, 123.45);
}

TEST_F(CstDecodeTest, BlockWithoutRowsAndFailureInThirdBlock) {
    StockBlock empty;
    empty.code = "000001.SZ";
    empty.rows.clear();
    StockBlock bad;
    bad.code = "000002.SZ";
    bad.rows[1][0] = 2;  // row mode 0x82
    Feed(stock_, 1, StockBody({empty, StockBlock(), bad}));
    const auto seen = Messages();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].err, TK_ERR_NO_DATA);
    EXPECT_EQ(seen[0].msgtype, 0);
    EXPECT_EQ(seen[1].err, 0);
    EXPECT_EQ(seen[1].code, "600000.SH");
    EXPECT_EQ(seen[2].err, TK_ERR_PARSE_DATA);
    EXPECT_EQ(seen[2].msgtype, 0);
}

TEST_F(CstDecodeTest, MalformedBlocksFailTheirPackage) {
    struct Case {
        const char* what;
        std::function<void(StockBlock&)> spoil;
        std::vector<int64_t> ids;
    };
    const std::vector<int64_t> usual = {2, 6, 9, 11, 35};
    const Case cases[] = {
        {"base -1 in a delta row", [](StockBlock& b) { b.basePrice = -1; }, usual},
        {"base time -1", [](StockBlock& b) { b.baseTime = -1; }, usual},
        {"negative volume exponent", [](StockBlock& b) { b.exponents[1] = -2; }, usual},
        {"huge volume exponent", [](StockBlock& b) { b.exponents[1] = 40; }, usual},
        {"negative row count", [](StockBlock& b) { b.rowsOverride = 0; b.rows.clear(); }, usual},
        {"more rows than bytes", [](StockBlock& b) { b.rowsOverride = 1000; }, usual},
        {"code text over 1023 bytes", [](StockBlock& b) { b.code = std::string(1100, 'C'); }, usual},
        {"unknown indicator id", [](StockBlock&) {}, {2, 6, 999}},
        {"row without TIME", [](StockBlock& b) { for (auto& r : b.rows) r.erase(r.begin() + 1); }, {6, 9, 11, 35}},
        {"last number past the block's end", [](StockBlock& b) { b.lengthCut = 1; }, usual},
        {"row mode 2", [](StockBlock& b) { b.rows[1][0] = 2; }, usual},
    };
    // Behind a long block, the spoilt rows lie far from the body's end and are read the fast way
    // first; alone, near it, they are read bounded from the start. Both fail alike.
    StockBlock longTail;
    longTail.rows.assign(40, {1, 3, 5, 100, 200, 300});
    for (const Case& c : cases) {
        for (const bool tail : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (tail ? ", before a long block" : ""));
            sink_.Clear();
            StockBlock block;
            c.spoil(block);
            std::string body = tail ? StockBody({block, longTail}, c.ids) : StockBody({block}, c.ids);
            if (std::string(c.what) == "negative row count") {
                // A row count of -5 behind the code and length.
                IntradayBodyWriter inner;
                inner.Number(-5);
                IntradayBodyWriter b;
                b.Fixed32(1).Number(1).Number(2).Text("600000.SH");
                b.Number(static_cast<int64_t>(inner.size())).Bytes(inner.str());
                body = b.str();
            }
            Feed(stock_, 1, body);
            EXPECT_EQ(Codes(), std::vector<int>{TK_ERR_PARSE_DATA});
        }
    }
}

TEST_F(CstDecodeTest, EveryCutOfABodyFailsCleanly) {
    StockBlock second;
    second.code = "000001.SZ";
    const std::string body = StockBody({StockBlock(), second});
    for (size_t cut = 0; cut < body.size(); ++cut) {
        sink_.Clear();
        Feed(stock_, 1, body.substr(0, cut));
        const auto codes = Codes();
        ASSERT_FALSE(codes.empty()) << cut;
        EXPECT_EQ(codes.back(), TK_ERR_PARSE_DATA) << cut;
        for (size_t i = 0; i + 1 < codes.size(); ++i) EXPECT_EQ(codes[i], 0) << cut;
    }
    // A gzip body cut short, and a body absent.
    std::string package = tavrin_sim::BuildIntradayPackage(1, serial_, body);
    sink_.Clear();
    std::string cutPackage = package.substr(0, package.size() - 6);
    const int32_t length = static_cast<int32_t>(cutPackage.size());
    std::memcpy(&cutPackage[0], &length, 4);
    FeedRaw(stock_, cutPackage);
    tavrin::CstPackage bodiless = tavrin::CstPackage::ReadHead(package.data());
    stock_.Decode(bodiless);
    EXPECT_EQ(Codes(), (std::vector<int>{TK_ERR_GZIP, TK_ERR_GZIP}));
}

TEST_F(CstDecodeTest, AfterHoursSectionAndRememberedColumns) {
    // Kind 4: TIME, NOW regular; CLOSEDTIME, CLOSEDAMOUNT after hours; one row in each section.
    IntradayBodyWriter regular;
    regular.Number(1).Number(2).Number(0).Number(2).Number(2).Number(93000);
    for (int i = 0; i < 5; ++i) regular.Number(100);
    regular.RawGroup(0x80).Number(93000).Number(1234);
    IntradayBodyWriter closed;
    closed.Number(1).Number(2).Number(0).Number(2).Number(2).Number(150500);
    for (int i = 0; i < 5; ++i) closed.Number(0);
    closed.RawGroup(0x81).Number(0).Number(5000);
    IntradayBodyWriter body;
    body.Fixed32(1).Number(2).Number(2).Number(6).Number(2).Number(284).Number(285);
    body.Text("300750.SZ").Number(static_cast<int64_t>(regular.size())).Number(static_cast<int64_t>(closed.size()));
    body.Bytes(regular.str()).Bytes(closed.str());
    Feed(stock_, 4, body.str());
    auto seen = Messages();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].names, (std::vector<std::string>{"TIME", "NOW", "CLOSEDTIME", "CLOSEDAMOUNT"}));
    EXPECT_EQ(seen[0].dates, (std::vector<std::string>{"093000", "150500"}));
    EXPECT_FLOAT_EQ(seen[0].values[1].value.floatValue, 12.34f);
    EXPECT_EQ(seen[0].values[2].vtype, TKVT_EMPTY);  // the regular row reads no after-hours column
    EXPECT_EQ(seen[0].values[4 + 2].value.intValue, 150500);
    EXPECT_DOUBLE_EQ(seen[0].values[4 + 3].value.doubleValue, 50.0);
    EXPECT_EQ(seen[0].values[4 + 1].vtype, TKVT_EMPTY);

    // Kind 1 of a serial that remembered CLOSEDTIME: an extra column, all empty.
    sink_.Clear();
    tavrin::GetCstMgr().SetClosedIndicators(serial_, {284});
    Feed(stock_, 1, StockBody({StockBlock()}));
    tavrin::GetCstMgr().EraseClosedIndicators(serial_);
    seen = Messages();
    ASSERT_EQ(seen.size(), 1u);
    ASSERT_EQ(seen[0].names.size(), 6u);
    EXPECT_EQ(seen[0].names[5], "CLOSEDTIME");
    EXPECT_EQ(seen[0].values[5].vtype, TKVT_EMPTY);
    EXPECT_EQ(seen[0].values[11].vtype, TKVT_EMPTY);
}

TEST_F(CstDecodeTest, RawSizeAboveTheBufferGrowsIt) {
    std::string package = tavrin_sim::BuildIntradayPackage(1, serial_, StockBody({StockBlock()}));
    const int32_t raw = 20971520 + 4096;
    std::memcpy(&package[11], &raw, 4);
    FeedRaw(stock_, package);
    EXPECT_EQ(Codes(), std::vector<int>{0});
}

TEST_F(CstDecodeTest, MessagesForUnregisteredSerialsAreDropped) {
    stock_.RemoveCallback(serial_);
    Feed(stock_, 1, StockBody({StockBlock()}));
    EXPECT_TRUE(Messages().empty());
    EXPECT_EQ(stock_.DeliveredCount(serial_), 0);
}

TEST(CstDecodeFamilies, FuturesAndFundsThroughTheSimulatorsSeries) {
    // The simulator's answer to a request, decoded by the client's decoders, gives the simulator's values.
    Sink sink;
    const tavrin_sim::Market& market = tavrin_sim::Market::Default();
    tavrin_sim::FaultBook faults;
    tavrin_sim::RequestLog log;
    tavrin_sim::PushHub hub({});
    struct Family {
        int type;
        tavrin::ccstbase* decoder;
        uint8_t kind;
        std::string code;
        std::vector<int32_t> ids;
        std::vector<std::string> names;
    } families[] = {
        {9, &tavrin::GetCstFinancialFutures(), 1, "IF2412.CFE", {2, 6, 14, 21, 1, 9, 35, 127}, {"TIME", "NOW", "HQOI", "CHANGEOI", "TDATE", "VOLUME", "AMOUNT", "PRECLEAR"}},
        {21, &tavrin::GetCstFundStock(), 5, "000011.OF", {133, 115, 117, 132}, {"TIMEESTIMATE", "BUYNUM", "BUYAMOUNT", "IOPVESTIMATE"}},
    };
    for (Family& f : families) {
        SCOPED_TRACE(f.code);
        f.decoder->EnsureDecodeBuffers();
        const int32_t serial = f.decoder->RegisterCallback(Record, &sink);
        tavrin_sim::IntradayServer server(f.type, market, faults, log, hub);
        tavrin_sim::IntradayRequest request;
        request.kind = f.kind;
        request.serialId = serial;
        request.codes = {f.code};
        request.start = 20240603093000;
        request.end = 20240603094500;
        request.ids = f.ids;
        ASSERT_EQ(server.Judge(request), "");
        std::vector<std::string> packages = server.Answer(request);
        ASSERT_EQ(packages.size(), 2u);
        tavrin::CstPackage head = tavrin::CstPackage::ReadHead(packages[0].data());
        head.body = &packages[0][15];
        f.decoder->Decode(head);
        f.decoder->RemoveCallback(serial);
        std::lock_guard<std::mutex> lock(sink.mutex);
        ASSERT_EQ(sink.messages.size(), 1u);
        const Seen& m = sink.messages[0];
        EXPECT_EQ(m.names, f.names);
        const auto series = tavrin_sim::IntradaySeries(market, *market.Find(f.code), request.start, request.end, false);
        ASSERT_EQ(m.dates.size(), series.size());
        for (size_t row = 0; row < series.size(); ++row) {
            for (size_t c = 0; c < f.ids.size(); ++c) {
                const _tagTKVARIENT& v = m.values[c + f.ids.size() * row];
                const double expected = series[row].values.at(f.ids[c]);
                const double got = cst_test::Number(v);
                EXPECT_NEAR(got, expected, std::fabs(expected) * 1e-6 + 1e-6) << f.names[c] << " row " << row;
            }
        }
        sink.messages.clear();
    }
}

}  // namespace
