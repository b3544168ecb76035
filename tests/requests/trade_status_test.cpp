// Trading status and adjustment factors against the simulator: the request texts as sent, and
// the answers decoded into the request objects' maps.
#include <cmath>

#include "interface/code_info_mgr.h"
#include "requests/tafactor_request.h"
#include "requests/trade_status.h"
#include "tests/requests/cross_section_fixture.h"

namespace cross_section_test {
namespace {

// These names key the simulator's side of a request: ScriptBody sets the answer for a name, and
// Received returns the texts sent under it. The same name stands in each text as "$name=zr_css" or
// "$name=zr_csd".
constexpr const char* kStatusName = "zr_css";
constexpr const char* kFactorName = "zr_csd";

using StatusMap = std::map<std::string, int>;
using FactorMap = std::map<int, double>;

// The Run helpers build a new request object per call, so no decoded entry is carried from one
// case to the next. The Body helpers encode an answer with the simulator's own encoder, with one
// column type left open so that a test can declare a wrong one.
class TradeStatusRequests : public CrossSectionSimTest {
protected:
    // The caller's map is replaced whatever the result, so after a failure it holds what the
    // failed request had, not the statuses of an earlier call.
    static int RunStatus(const char* codeLine, StatusMap& statuses) {
        tavrin::ctradestatus request;
        int code = request.CheckLogin();
        // A login error is returned as it is and Run is skipped. Of the text arguments only the
        // code line is given.
        if (code == 0) code = request.Run(nullptr, codeLine, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
        statuses = request.Statuses();
        return code;
    }

    static int RunFactors(const tavrin::CodeInfo& info, bool relative, const char* base, const char* start,
                          const char* end, FactorMap& factors) {
        tavrin::ctafactor request;
        // The flag has to be set before Fetch, because it decides the request sent: TAFACTOR
        // without a base date, or FRONTTAFACTOR with BaseDate.
        request.SetRelativeToBaseDate(relative);
        int code = request.CheckLogin();
        if (code == 0) code = request.Fetch(info, base, start, end);
        // The swap replaces the caller's entries without copying. The old ones go into the local
        // request and die with it, so two runs never mix in one map.
        factors.swap(request.Factors());
        return code;
    }

    // EXPECT_EQ does not end the function, so an empty result needs its own way out: front() on an
    // empty vector is undefined, and a default CodeInfo is returned instead.
    static tavrin::CodeInfo InfoOf(const char* code) {
        std::vector<tavrin::CodeInfo> infos;
        EXPECT_EQ(tavrin::GetCodeInfoMgr().GetCodeInfos(code, infos, false), 0);
        return infos.empty() ? tavrin::CodeInfo() : infos.front();
    }

    // A status type other than Utf8 is used with no rows, so the declared column type alone has to
    // make the decoder refuse the answer.
    static std::string StatusBody(const std::vector<std::pair<std::string, std::string>>& rows,
                                  WireType statusType = WireType::Utf8) {
        TableEncoder table("Tradestatus");
        table.AddColumn("SECUCODE", WireType::Utf8).AddColumn("TRADESTATUS", statusType);
        for (const auto& row : rows) table.AddRow({CellValue::Text(row.first), CellValue::Text(row.second)});
        return tavrin_sim::EncodeAnswerBody({table});
    }

    static std::string FactorBody(const std::vector<std::pair<std::string, double>>& rows,
                                  WireType factorType = WireType::Double) {
        TableEncoder table("TAFACTOR");
        table.AddColumn("SECUCODE", WireType::Utf8).AddColumn("TRADEDATE", WireType::Utf8).AddColumn("F", factorType);
        for (const auto& row : rows)
            table.AddRow({CellValue::Text("600000.SH"), CellValue::Text(row.first), CellValue::Real(row.second)});
        return tavrin_sim::EncodeAnswerBody({table});
    }
};

// The size check catches an added or lost name, while the six lookups sample the numbering from 0
// to 15. A missing name makes at() throw, which fails the test.
TEST_F(TradeStatusRequests, TheSixteenNamesAreTheServicesUtf8Texts) {
    const StatusMap& names = tavrin::TradeStatusNames();
    ASSERT_EQ(names.size(), 16u);
    EXPECT_EQ(names.at("待查询"), 0);
    EXPECT_EQ(names.at("正常交易"), 1);
    EXPECT_EQ(names.at("停牌半小时"), 8);
    EXPECT_EQ(names.at("非交易日"), 11);
    EXPECT_EQ(names.at("资产重组弃用"), 13);
    EXPECT_EQ(names.at("恢复上市"), 15);
}

TEST_F(TradeStatusRequests, StatusesOfTodayDecodeIntoTheMap) {
    // The line holds three groups, each a type number and its codes. Its closing line break
    // matters, because the request text continues straight after it with "$subfname".
    const std::string line = "$secucode=1:600000.SH,600036.SH#2:000001.SZ,000002.SZ,600519.SH#216:300750.SZ\r\n";
    StatusMap statuses;
    ASSERT_EQ(RunStatus(line.c_str(), statuses), 0);

    const int today = tavrin::GetTodayInt();
    // The same pairs as in the line above, kept by hand in step with it. The type goes along
    // because the simulator's answer depends on it as well as on the code.
    const std::vector<std::pair<std::string, int>> sent = {
        {"600000.SH", 1}, {"600036.SH", 1}, {"000001.SZ", 2}, {"000002.SZ", 2}, {"600519.SH", 2}, {"300750.SZ", 216}};
    StatusMap expected;
    for (const auto& entry : sent)
        expected[entry.first] = tavrin::TradeStatusNames().at(
            tavrin_sim::TradeStatusText(TheMarket(), entry.first, entry.second, today));
    EXPECT_EQ(statuses, expected);
    EXPECT_EQ(statuses.at("600519.SH"), tavrin::kTradeStatusInvalidQuery);  // sent under the wrong type
    // On a day without trading the status need not be the suspension, so this is checked on
    // Shenzhen trading days only.
    if (TheMarket().IsTradingDay(tavrin_sim::kShenzhen, today)) {
        EXPECT_EQ(statuses.at("000002.SZ"), tavrin::kTradeStatusSuspended);
    }

    const std::vector<std::string> texts = Received(kStatusName);
    // All three groups travel in a single request.
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], "$-ofun\r\n$name=zr_css\r\n" + line + "$subfname=Tradestatus,TradeDate=" +
                            tavrin::GetLocalDateString());
}

TEST_F(TradeStatusRequests, StatusAnswersDecodeByTheirRules) {
    StatusMap statuses;
    // An empty text becomes 11, an unknown text becomes 0, and for a code sent twice the later row
    // wins: C.SH is first "复牌" and ends as 12 from "终止上市".
    ScriptBody(kDataServerType, kStatusName,
               StatusBody({{"A.SH", ""}, {"B.SH", "无此状态"}, {"C.SH", "复牌"}, {"C.SH", "终止上市"}}));
    ASSERT_EQ(RunStatus("$secucode=1:A.SH\r\n", statuses), 0);
    EXPECT_EQ(statuses, (StatusMap{{"A.SH", 11}, {"B.SH", 0}, {"C.SH", 12}}));

    struct Case {
        const char* name;
        std::string body;
        int expected;
    };
    TableEncoder three("Tradestatus");
    three.AddColumn("A", WireType::Utf8).AddColumn("B", WireType::Utf8).AddColumn("C", WireType::Utf8);
    const std::string whole = StatusBody({{"A.SH", "复牌"}});
    // 256 bytes is the first length over the limit. Eight zero bytes are a complete head with
    // nothing after it, which counts as no data, while five bytes cannot even fill the head and
    // are a parse error.
    const Case cases[] = {
        {"second column of wire type 13", StatusBody({}, WireType::UInt32), TK_ERR_PARSE_DATA},
        {"three columns", tavrin_sim::EncodeAnswerBody({three}), TK_ERR_PARSE_DATA},
        {"code over 255 bytes", StatusBody({{std::string(256, 'A'), "复牌"}}), TK_ERR_PARSE_DATA},
        {"status over 255 bytes", StatusBody({{"A.SH", std::string(256, 'x')}}), TK_ERR_PARSE_DATA},
        {"block past the body", whole.substr(0, whole.size() - 2), TK_ERR_PARSE_DATA},
        {"head alone", std::string(8, '\0'), TK_ERR_NO_DATA},
        {"shorter than the head", std::string(5, '\0'), TK_ERR_PARSE_DATA},
    };
    for (const Case& c : cases) {
        ScriptBody(kDataServerType, kStatusName, c.body);
        EXPECT_EQ(RunStatus("$secucode=1:A.SH\r\n", statuses), c.expected) << c.name;
    }
    EXPECT_EQ(RunStatus(nullptr, statuses), TK_ERR_IN_PARAM_NULL);
    EXPECT_EQ(RunStatus("", statuses), TK_ERR_IN_PARAM_NULL);
}

TEST_F(TradeStatusRequests, AdjustmentFactorsDecodeIntoTheMap) {
    const tavrin::CodeInfo info = InfoOf("600000.SH");
    // The expected texts below carry type 1 in "$secucode=1:600000.SH", so another type would make
    // them fail for an unrelated reason.
    ASSERT_EQ(info.securityType, 1);
    FactorMap factors;
    ASSERT_EQ(RunFactors(info, false, nullptr, "2019-01-01", "2024-12-31", factors), 0);
    FactorMap expected;
    for (int day : TheMarket().TradingDays(tavrin_sim::kShanghai, 20190101, 20241231))
        expected[day] = tavrin_sim::AdjustmentFactor(TheMarket(), "600000.SH", day);
    ASSERT_EQ(factors.size(), expected.size());
    // One step a year, at the ex-date.
    EXPECT_EQ(tavrin_sim::ExDates(TheMarket(), "600000.SH", 20190101, 20241231).size(), 6u);
    // Map equality compares the doubles with ==, so the factors must arrive without any rounding.
    EXPECT_EQ(factors, expected);

    ASSERT_EQ(RunFactors(info, true, "2024-12-31", "2019-01-01", "2024-12-31", factors), 0);
    const double base = tavrin_sim::AdjustmentFactor(TheMarket(), "600000.SH", 20241231);
    // The loop below looks up expected days only, so this size check is what catches surplus days.
    ASSERT_EQ(factors.size(), expected.size());
    // Each factor is divided by that of the base date, so the base date itself would give 1. The
    // quotient may round differently, hence a comparison within a few units in the last place.
    for (const auto& entry : expected) EXPECT_DOUBLE_EQ(factors.at(entry.first), entry.second / base);

    const std::vector<std::string> texts = Received(kFactorName);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "$-ofun\r\n$name=zr_csd\r\n$secucode=1:600000.SH\r\n"
                        "$subfname=TAFACTOR,StartDate=2019-01-01,EndDate=2024-12-31,period=1");
    EXPECT_EQ(texts[1], "$-ofun\r\n$name=zr_csd\r\n$secucode=1:600000.SH\r\n"
                        "$subfname=FRONTTAFACTOR,StartDate=2019-01-01,EndDate=2024-12-31,BaseDate=2024-12-31,period=1");
}

TEST_F(TradeStatusRequests, FactorAnswersAndArgumentsByTheirRules) {
    const tavrin::CodeInfo info = InfoOf("600000.SH");
    FactorMap factors;
    // A time after the date is dropped, giving 20200102. A text that is no date lands under key 0
    // with 2.5. "2021/6/1" and "2021-06-01" both become 20210601, and the later 3.5 replaces 3.0.
    ScriptBody(kDataServerType, kFactorName,
               FactorBody({{"2020-01-02 00:00:00", 1.5}, {"no date", 2.5}, {"2021/6/1", 3.0}, {"2021-06-01", 3.5}}));
    ASSERT_EQ(RunFactors(info, false, nullptr, "2019-01-01", "2024-12-31", factors), 0);
    EXPECT_EQ(factors, (FactorMap{{0, 2.5}, {20200102, 1.5}, {20210601, 3.5}}));

    TableEncoder two("TAFACTOR");
    two.AddColumn("A", WireType::Utf8).AddColumn("B", WireType::Double);
    const std::string whole = FactorBody({{"2020-01-02", 1.5}});
    struct Case {
        const char* name;
        std::string body;
        int expected;
        size_t entries;
    };
    // Unlike a status answer, a factor answer of the head alone is a success with an empty map.
    const Case cases[] = {
        {"head alone", std::string(8, '\0'), 0, 0},
        {"third column of wire type 9", FactorBody({}, WireType::Int32), TK_ERR_PARSE_DATA, 0},
        {"two columns", tavrin_sim::EncodeAnswerBody({two}), TK_ERR_PARSE_DATA, 0},
        {"factor cut short", whole.substr(0, whole.size() - 3), TK_ERR_PARSE_DATA, 0},
        {"date over 255 bytes", FactorBody({{std::string(256, '2'), 1}}), TK_ERR_PARSE_DATA, 0},
    };
    for (const Case& c : cases) {
        ScriptBody(kDataServerType, kFactorName, c.body);
        EXPECT_EQ(RunFactors(info, false, nullptr, "2019-01-01", "2024-12-31", factors), c.expected) << c.name;
        // After an error only the code is checked; the map's contents are left open, so the entry
        // counts of the failing cases are not read.
        if (c.expected == 0) {
            EXPECT_EQ(factors.size(), c.entries) << c.name;
        }
    }

    // Only the code is cleared in a copy of a valid info, so nothing else can cause the refusal.
    tavrin::CodeInfo noCode = info;
    noCode.code.clear();
    EXPECT_EQ(RunFactors(noCode, false, nullptr, "2019-01-01", "2024-12-31", factors), TK_ERR_IN_PARAM_NULL);
    EXPECT_EQ(RunFactors(info, false, nullptr, nullptr, "2024-12-31", factors), TK_ERR_IN_PARAM_NULL);
    EXPECT_EQ(RunFactors(info, false, nullptr, "2019-01-01", "", factors), TK_ERR_IN_PARAM_NULL);
    EXPECT_EQ(RunFactors(info, true, nullptr, "2019-01-01", "2024-12-31", factors), TK_ERR_IN_PARAM_NULL);
    // Without the relative flag the base date is not looked at: even a text that is no date does
    // no harm, whereas the relative call above fails for want of one.
    EXPECT_EQ(RunFactors(info, false, "ignored", "2019-01-01", "2024-12-31", factors), 0);
}

}  // namespace
}  // namespace cross_section_test
