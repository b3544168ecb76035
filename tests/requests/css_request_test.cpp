// css end to end against the simulator: values at the selected date in a record dated today, the
// option texts as sent, answers that skip or break, and argument faults.
#include <cmath>

#include "interface/code_info_mgr.h"
#include "requests/css_request.h"
#include "tests/requests/cross_section_fixture.h"

namespace cross_section_test {
namespace {

// Exercises css from the arguments to the record: the codes and options are checked and completed,
// one request goes to the simulator, and its answer is placed into cells by code and indicator.
// Some tests compare the cells with the simulator's own bars, while others queue a hand-built body
// to reach answers that the market would not give. The request log shows what was sent, or that
// nothing was sent when the arguments were refused. The log, the login state and the code cache
// outlive a single call, so tests that count requests or change settings clear or restore them at
// fixed points.
constexpr const char* kCssName = "zr_css";

class CssRequests : public CrossSectionSimTest {};

// Integer division takes the year out of a yyyymmdd number: 20240305 / 10000 - 1 = 2023 gives
// "2023-12-31".
std::string LastYearEnd() { return std::to_string(tavrin::GetTodayInt() / 10000 - 1) + "-12-31"; }

TEST_F(CssRequests, ReturnsTheValuesOfTheTradeDateInARecordDatedToday) {
    RecordGuard guard;
    // The second code is written with a small sz and a blank before it, and must come back as
    // 000001.SZ in the record and in the request.
    ASSERT_EQ(css("600000.SH, 000001.sz", "close,pctchg,secname", "TRADEDATE=2024-03-05", &guard.record), 0);
    const _tagTKDATA* record = guard.record;
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(Texts(record->codeArray), (std::vector<std::string>{"600000.SH", "000001.SZ"}));
    EXPECT_EQ(Texts(record->indicatorArray), (std::vector<std::string>{"CLOSE", "PCTCHG", "SECNAME"}));
    EXPECT_EQ(Texts(record->dateArray), std::vector<std::string>{tavrin::GetLocalDateString()});
    ASSERT_EQ(record->valueCount, 6);

    const char* codes[] = {"600000.SH", "000001.SZ"};
    for (int c = 0; c < 2; ++c) {
        const auto bar = TheMarket().Bar(codes[c], 20240305);
        // The bar is dereferenced below, so a missing one has to end the test here.
        ASSERT_TRUE(bar.has_value());
        // The indexes are code, indicator and date, in that order; the record has a single date,
        // so the last one is 0.
        const _tagTKVARIENT* close = tavrin::GetDataCell(record, c, 0, 0);
        const _tagTKVARIENT* change = tavrin::GetDataCell(record, c, 1, 0);
        ASSERT_EQ(close->vtype, TKVT_DOUBLE);
        EXPECT_DOUBLE_EQ(close->value.doubleValue, bar->close);
        ASSERT_EQ(change->vtype, TKVT_DOUBLE);  // sent as a fraction, scaled by the percent list
        EXPECT_NEAR(change->value.doubleValue, bar->pctChange, 1e-9 * (1 + std::fabs(bar->pctChange)));
        EXPECT_FALSE(CellText(*tavrin::GetDataCell(record, c, 2, 0)).empty());
    }

    const std::vector<std::string> sent = Received(kCssName);
    ASSERT_EQ(sent.size(), 1u);
    const std::string expected = "$-api\r\n$name=zr_css\r\n$secucode=600000.SH,000001.SZ\r\n"
                                 "$subfname=CLOSE|PCTCHG|SECNAME,TRADEDATE=2024-03-05,PERIOD=1,ADJUSTFLAG=1,CURTYPE=1,"
                                 "PRICETYPE=1,TYPE=1,REPORTDATE=" +
                                 LastYearEnd() + ",DATAADJUSTTYPE=1,token=" + IssuedToken() + ",SessionId=";
    // The session id is not known to the test, so the text is compared up to "SessionId=" and the
    // rest is checked only by its length. The token before it is still compared in full.
    EXPECT_EQ(sent[0].substr(0, expected.size()), expected);
    EXPECT_EQ(sent[0].size(), expected.size() + 36) << sent[0];
}

TEST_F(CssRequests, ACallLooksUpItsCodesOnceAndScalesByWhatItFound) {
    // With no expiry time every lookup asks the service, so each lookup shows as a request.
    tavrin::CCodeInfoMgr& cache = tavrin::GetCodeInfoMgr();
    cache.SetExpirySeconds(0);
    RecordGuard guard;
    const int result = css("000001.SZ,600000.SH", "PCTCHG", "TRADEDATE=2024-03-05", &guard.record);
    // Restored before the assertion, because a failing ASSERT_EQ returns from the test at once and
    // would leave the shared cache without an expiry time for whatever runs next.
    cache.SetExpirySeconds(tavrin::CCodeInfoMgr::kDefaultExpirySeconds);
    ASSERT_EQ(result, 0);
    // Checking the codes and scaling PCTCHG must share one lookup; a second lookup inside the same
    // call would show here as a second request.
    EXPECT_EQ(Received("Code_Type").size(), 1u);

    const char* codes[] = {"000001.SZ", "600000.SH"};
    for (int c = 0; c < 2; ++c) {
        const auto bar = TheMarket().Bar(codes[c], 20240305);
        ASSERT_TRUE(bar.has_value());
        const _tagTKVARIENT* change = tavrin::GetDataCell(guard.record, c, 0, 0);
        ASSERT_EQ(change->vtype, TKVT_DOUBLE);
        EXPECT_NEAR(change->value.doubleValue, bar->pctChange, 1e-9 * (1 + std::fabs(bar->pctChange))) << codes[c];
    }
}

TEST_F(CssRequests, OptionTextsAreCompletedWithTheDefaultsInTableOrder) {
    const std::string today = tavrin::GetLocalDateString();
    const std::string defaults = "PERIOD=1,ADJUSTFLAG=1,CURTYPE=1,PRICETYPE=1,TYPE=1,REPORTDATE=" + LastYearEnd() +
                                 ",TRADEDATE=" + today + ",DATAADJUSTTYPE=1";
    struct Case {
        const char* options;
        std::string expected;  // the options part of the parameter line
    };
    // The caller's options come first in the caller's order, then the defaults not yet named, in
    // table order. For "curtype=2, Type=3", CURTYPE and TYPE lead and are missing from the tail.
    // Dates are normalised on the way, so 2024/3/5 becomes 2024-03-05 and MRQ becomes 9999-12-31.
    const Case cases[] = {
        {"", defaults},
        {nullptr, defaults},
        {"curtype=2, Type=3",
         "CURTYPE=2,TYPE=3,PERIOD=1,ADJUSTFLAG=1,PRICETYPE=1,REPORTDATE=" + LastYearEnd() + ",TRADEDATE=" + today +
             ",DATAADJUSTTYPE=1"},
        {"ReportDate=2022-12-31,TradeDate=2024-03-05,period=3",
         "REPORTDATE=2022-12-31,TRADEDATE=2024-03-05,PERIOD=3,ADJUSTFLAG=1,CURTYPE=1,PRICETYPE=1,TYPE=1,"
         "DATAADJUSTTYPE=1"},
        {"TRADEDATE=2024/3/5",
         "TRADEDATE=2024-03-05,PERIOD=1,ADJUSTFLAG=1,CURTYPE=1,PRICETYPE=1,TYPE=1,REPORTDATE=" + LastYearEnd() +
             ",DATAADJUSTTYPE=1"},
        {"REPORTDATE=MRQ",
         "REPORTDATE=9999-12-31,PERIOD=1,ADJUSTFLAG=1,CURTYPE=1,PRICETYPE=1,TYPE=1,TRADEDATE=" + today +
             ",DATAADJUSTTYPE=1"},
    };
    for (const Case& c : cases) {
        // Without this, requests from earlier rows would still be counted and the size check below
        // would fail on the second row.
        sim_->Log().Clear();
        RecordGuard guard;
        ASSERT_EQ(css("600000.SH", "CLOSE", c.options, &guard.record), 0) << (c.options ? c.options : "null");
        // The record is dated today even in the rows where TRADEDATE selects another day.
        EXPECT_EQ(Texts(guard.record->dateArray), std::vector<std::string>{today});
        const std::vector<std::string> sent = Received(kCssName);
        ASSERT_EQ(sent.size(), 1u);
        const std::string line = "$subfname=CLOSE," + c.expected + ",token=" + IssuedToken() + ",SessionId=";
        // The leading line break ties the match to the start of the parameter line, and the token
        // directly after the options shows that nothing extra was added between them.
        EXPECT_NE(sent[0].find("\r\n" + line), std::string::npos) << sent[0];
    }
}

TEST_F(CssRequests, BlocksAndRowsNotAskedForAreSkipped) {
    // The block name and the first row's code are in small letters although the call uses
    // capitals, so matching must ignore case.
    TableEncoder close = PairTable("close");
    close.AddRow({CellValue::Text("600000.sh"), CellValue::Real(7.5)})
        .AddRow({CellValue::Text("601398.SH"), CellValue::Real(9.5)});
    TableEncoder other = PairTable("OPEN");
    other.AddRow({CellValue::Text("600000.SH"), CellValue::Real(1)});
    // The unwanted OPEN block goes first, so the reader has to step over it correctly to find the
    // CLOSE block behind it.
    ScriptBody(kDataServerType, kCssName, tavrin_sim::EncodeAnswerBody({other, close}));

    RecordGuard guard;
    ASSERT_EQ(css("600000.SH,000001.SZ", "CLOSE,HIGH", "", &guard.record), 0);
    ASSERT_EQ(guard.record->valueCount, 4);
    EXPECT_EQ(tavrin::GetDataCell(guard.record, 0, 0, 0)->value.doubleValue, 7.5);
    // Cells that no row fills stay TKVT_EMPTY, so a missing value cannot be mistaken for a zero.
    // Of the 2 * 2 cells, only the first code's CLOSE gets a value.
    EXPECT_EQ(tavrin::GetDataCell(guard.record, 0, 1, 0)->vtype, TKVT_EMPTY);
    EXPECT_EQ(tavrin::GetDataCell(guard.record, 1, 0, 0)->vtype, TKVT_EMPTY);
    EXPECT_EQ(tavrin::GetDataCell(guard.record, 1, 1, 0)->vtype, TKVT_EMPTY);
}

TEST_F(CssRequests, MalformedAnswersGiveTheirCodesAndNoRecord) {
    auto body = [](const std::vector<TableEncoder>& tables) { return tavrin_sim::EncodeAnswerBody(tables); };
    TableEncoder valid = PairTable("CLOSE");
    valid.AddRow({CellValue::Text("600000.SH"), CellValue::Real(1)});
    TableEncoder three = PairTable("CLOSE");
    three.AddColumn("EXTRA", WireType::Double);
    three.AddRow({CellValue::Text("600000.SH"), CellValue::Real(1), CellValue::Real(2)});
    TableEncoder one("CLOSE");
    one.AddColumn("SECUCODE", WireType::Utf8);
    // 256 bytes is one more than the longest block name that is accepted; the code below is sized
    // the same way.
    TableEncoder longName = PairTable(std::string(256, 'C'));
    TableEncoder longCode = PairTable("CLOSE");
    longCode.AddRow({CellValue::Text(std::string(256, '6')), CellValue::Real(1)});
    // The one well-formed body, which the rows below spoil by cutting off its last byte or by
    // adding three after its end.
    const std::string whole = body({valid});

    struct Case {
        const char* name;
        std::string body;
        int expected;
    };
    // A body with only its head is not treated as broken: it simply holds no blocks, so it gives
    // TK_ERR_NO_DATA where the other rows give the parse error.
    const Case cases[] = {
        {"three columns", body({three}), TK_ERR_PARSE_DATA},
        {"one column", body({one}), TK_ERR_PARSE_DATA},
        {"block name over 255 bytes", body({longName}), TK_ERR_PARSE_DATA},
        {"code over 255 bytes", body({longCode}), TK_ERR_PARSE_DATA},
        {"block longer than the body", whole.substr(0, whole.size() - 1), TK_ERR_PARSE_DATA},
        {"trailing bytes after the last block", whole + std::string(3, '\0'), TK_ERR_PARSE_DATA},
        {"head alone", std::string(8, '\0'), TK_ERR_NO_DATA},
    };
    for (const Case& c : cases) {
        ScriptBody(kDataServerType, kCssName, c.body);
        _tagTKDATA* record = reinterpret_cast<_tagTKDATA*>(0x1);
        EXPECT_EQ(css("600000.SH", "CLOSE", "", &record), c.expected) << c.name;
        EXPECT_EQ(record, nullptr) << c.name;
    }
}

TEST_F(CssRequests, ArgumentAndSessionFaultsComeFirst) {
    struct Case {
        const char* name;
        const char* codes;
        const char* indicators;
        const char* options;
        int expected;
    };
    // Blank text counts as a missing argument, while a lone comma is text and fails later with a
    // different code. Repeats are found after upper-casing, so 600000.SH and 600000.sh collide, as
    // do close and Close.
    const Case cases[] = {
        {"null codes", nullptr, "CLOSE", "", TK_ERR_IN_PARAM_NULL},
        {"blank codes", " ", "CLOSE", "", TK_ERR_IN_PARAM_NULL},
        {"a list of commas goes the security-code road", " , ", "CLOSE", "", TK_ERR_PARAMETER},
        {"null indicators", "600000.SH", nullptr, "", TK_ERR_IN_PARAM_NULL},
        {"empty indicators", "600000.SH", "", "", TK_ERR_IN_PARAM_NULL},
        {"repeated indicator", "600000.SH", "close,Close", "", TK_ERR_INDICATOR_REPEAT},
        {"repeated code", "600000.SH,600000.sh", "CLOSE", "", TK_ERR_CODE_REPEAT},
        {"unknown code", "600000.SH,999999.SH", "CLOSE", "", TK_ERR_INVALID_CODE},
        {"code without a point", "600000", "CLOSE", "", TK_ERR_INVALID_CODE},
        {"mixed codes", "600000.SH,P1.PF", "CLOSE", "", TK_ERR_MIXED_MARKET},
        {"most recent quarter as a start", "600000.SH", "CLOSE", "STARTDATE=MRQ", TK_ERR_DATE_FORMAT},
        {"bad trade date", "600000.SH", "CLOSE", "TRADEDATE=2024-13-45", TK_ERR_DATE_FORMAT},
    };
    for (const Case& c : cases) {
        _tagTKDATA* record = reinterpret_cast<_tagTKDATA*>(0x1);
        EXPECT_EQ(css(c.codes, c.indicators, c.options, &record), c.expected) << c.name;
        EXPECT_EQ(record, nullptr) << c.name;
    }
    // This rules out only css requests; a row such as the unknown code may still have caused a
    // code lookup under another name.
    EXPECT_TRUE(Received(kCssName).empty());
    // With no place to put a record, the call must report that through its own code rather than
    // write through the null pointer.
    EXPECT_EQ(css("600000.SH", "CLOSE", "", nullptr), TK_ERR_OUT_PARAM_NULL);

    tavrin::GetLoginInfoMgr().SetLoginState(tavrin::kLoginStateNotLoggedIn);
    _tagTKDATA* record = nullptr;
    EXPECT_EQ(css("600000.SH", "CLOSE", "", &record), TK_ERR_NOT_LOGGED_IN);
    EXPECT_EQ(record, nullptr);
}

TEST_F(CssRequests, AForeignTokenIsRefusedByTheService) {
    const std::string answer =
        "{\"Code\":\"0\",\"Msg\":\"success\",\"Data\":{\"BaseInfo\":{\"UniqueId\":\"U-1\",\"Token\":\"forged\"}}}";
    // The client accepts this login answer and takes over its token, so the css call below passes
    // the local login check and the refusal has to come from the simulator.
    ASSERT_EQ(tavrin::GetLoginInfoMgr().ParseLoginResult(answer, false), 0);
    _tagTKDATA* record = nullptr;
    EXPECT_EQ(css("600000.SH", "CLOSE", "", &record), TK_ERR_INSUFFICIENT_ACCESS);
    EXPECT_EQ(record, nullptr);
}

}  // namespace
}  // namespace cross_section_test
