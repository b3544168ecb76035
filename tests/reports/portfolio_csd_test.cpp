// csd on portfolio codes against the simulator: the portfolios looked up, the series asked for
// under their "id-level" keys on the portfolio series server, the caller's codes put back, and
// percent values scaled for the portfolio security type.
#include <cmath>
#include <functional>

#include "core/dates.h"
#include "core/timing.h"
#include "sim/csd_handlers.h"
#include "tests/reports/portfolio_fixture.h"

namespace portfolio_test {
namespace {

using tavrin_sim::CellValue;
using tavrin_sim::TableEncoder;
using tavrin_sim::WireType;

// The base class logs in before each test through the simulator's own login server, so the
// requests carry a session its handlers accept. Expected figures are computed from a PortfolioBook
// over the same simulated market, which leaves the tests to check keys, order, scaling and request
// texts.
class PortfolioSeries : public IssuedSessionTest<PortfolioSeries> {
public:
    static constexpr const char* kFolderPrefix = "tavrin-pcsd-";

protected:
    // Formats through the simulator's own CsdDateText, so the expected dates have the unpadded
    // form the record carries, such as 2024/3/1 for 20240301.
    static std::vector<std::string> SlashDates(const std::vector<int>& days) {
        std::vector<std::string> texts;
        for (int day : days) texts.push_back(tavrin_sim::CsdDateText(day));
        return texts;
    }
};

TEST_F(PortfolioSeries, SeriesComeUnderTheCallersCodesWithPercentChangesScaled) {
    RecordGuard guard;
    // The first code is in lower case and a blank follows the comma, so this call also checks that
    // codes and indicators come back trimmed and in upper case, in the order given.
    ASSERT_EQ(csd("value02.pf, GROWTH01.PF", "nav,pctchg", "2024-03-01", "2024-03-29", "", &guard.record), 0);
    const _tagTKDATA* record = guard.record;
    EXPECT_EQ(Texts(record->codeArray), (std::vector<std::string>{"VALUE02.PF", "GROWTH01.PF"}));
    EXPECT_EQ(Texts(record->indicatorArray), (std::vector<std::string>{"NAV", "PCTCHG"}));
    const std::vector<int> days = sim_->market().TradingDays(tavrin_sim::kShanghai, 20240301, 20240329);
    // The loops below index the record by the position of each trading day, so a different number
    // of dates has to stop the test here.
    ASSERT_EQ(Texts(record->dateArray), SlashDates(days));

    const tavrin_sim::PortfolioBook book(sim_->market());
    const tavrin_sim::SimPortfolio* portfolios[] = {book.ByCode("VALUE02", false),
                                                    book.ByCode("GROWTH01", false)};
    for (int c = 0; c < 2; ++c) {
        for (size_t d = 0; d < days.size(); ++d) {
            const double asset = book.Day(*portfolios[c], days[d])->TotalAsset();
            // The first day of the range is compared with 29 February, which lies before the start
            // date: the change on day 0 must come from the previous trading day and not be empty
            // or zero.
            const double previous = book.Day(*portfolios[c], d == 0 ? 20240229 : days[d - 1])->TotalAsset();
            const _tagTKVARIENT* nav = tavrin::GetDataCell(record, c, 0, static_cast<int>(d));
            const _tagTKVARIENT* change = tavrin::GetDataCell(record, c, 1, static_cast<int>(d));
            ASSERT_EQ(nav->vtype, TKVT_DOUBLE);
            EXPECT_DOUBLE_EQ(nav->value.doubleValue, asset / portfolios[c]->initialFund);
            ASSERT_EQ(change->vtype, TKVT_DOUBLE);
            // The factor 100 is the scaling under test: assets going from 100 to 102 must give 2,
            // not 0.02.
            EXPECT_NEAR(change->value.doubleValue, (asset / previous - 1) * 100, 1e-9);
        }
    }

    const auto lookups = Received("GROUP_GetGroupInfo");
    ASSERT_EQ(lookups.size(), 1u);
    // Both codes travel in one lookup, without their .PF ending, joined by a bar and in the letter
    // case the caller used.
    EXPECT_NE(lookups[0].find(",combinCode=value02|GROWTH01,"), std::string::npos) << lookups[0];
    const auto series = sim_->Log().Find("business", "zr_csd");
    ASSERT_EQ(series.size(), 1u);
    // The keys follow the caller's order, and their id differs with the level: VALUE02 goes out as
    // 5002 with level 0, GROWTH01 as its account id ACC5001 with level 1. The empty options string
    // leaves the settings after EndDate at their defaults.
    EXPECT_EQ(series[0].text,
              "$-api\r\n$name=zr_csd\r\n$secucode=5002-0,ACC5001-1\r\n$subfname=NAV|PCTCHG,"
              "StartDate=2024-03-01,EndDate=2024-03-29,PARATYPE=1,PERIOD=1,ADJUSTFLAG=1,CURTYPE=1,"
              "PRICETYPE=1,TYPE=1,DATAADJUSTTYPE=1,token=" +
                  TheAccount().token);
}

TEST_F(PortfolioSeries, CrossSectionsComeUnderTheCallersCodesAtTheTradeDate) {
    RecordGuard guard;
    ASSERT_EQ(css("GROWTH01.PF,value02.pf", "NAV,pctchg", "TRADEDATE=2024-03-15", &guard.record), 0);
    const _tagTKDATA* record = guard.record;
    EXPECT_EQ(Texts(record->codeArray), (std::vector<std::string>{"GROWTH01.PF", "VALUE02.PF"}));
    // A cross-section has a single date, and it is today's local date, not the TRADEDATE that was
    // asked for.
    EXPECT_EQ(Texts(record->dateArray), std::vector<std::string>{tavrin::GetLocalDateString()});
    const tavrin_sim::PortfolioBook book(sim_->market());
    const tavrin_sim::SimPortfolio* portfolios[] = {book.ByCode("GROWTH01", false),
                                                    book.ByCode("VALUE02", false)};
    for (int c = 0; c < 2; ++c) {
        const double asset = book.Day(*portfolios[c], 20240315)->TotalAsset();
        // 14 March is the trading day before the trade date, so it is the base of the one-day
        // change.
        const double previous = book.Day(*portfolios[c], 20240314)->TotalAsset();
        EXPECT_DOUBLE_EQ(tavrin::GetDataCell(record, c, 0, 0)->value.doubleValue,
                         asset / portfolios[c]->initialFund);
        // The service's percent list marks PCTCHG of portfolios for csd only: the cross-section keeps
        // the fraction.
        EXPECT_NEAR(tavrin::GetDataCell(record, c, 1, 0)->value.doubleValue, asset / previous - 1, 1e-12);
    }
    // REPORTDATE defaults to the last day of the previous year: a local date of 20250610 gives
    // 2025 - 1, hence 2024-12-31.
    const int lastYear = tavrin::ParseDateText(tavrin::GetLocalDateString()) / 10000 - 1;
    const auto sent = sim_->Log().Find("business", "zr_css");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].text,
              "$-api\r\n$name=zr_css\r\n$secucode=ACC5001-1,5002-0\r\n$subfname=NAV|PCTCHG,"
              "TRADEDATE=2024-03-15,PERIOD=1,ADJUSTFLAG=1,CURTYPE=1,PRICETYPE=1,TYPE=1,REPORTDATE=" +
                  std::to_string(lastYear) + "-12-31,DATAADJUSTTYPE=1,token=" + TheAccount().token);

    // A plain pointer is enough here, because the refused call must leave it null and there is
    // nothing to release.
    _tagTKDATA* mixed = nullptr;
    EXPECT_EQ(css("GROWTH01.PF,600000.SH", "NAV", "", &mixed), TK_ERR_MIXED_MARKET);
    EXPECT_EQ(mixed, nullptr);
    // Security codes still go to the cross-sections of securities.
    RecordGuard securities;
    ASSERT_EQ(css("600000.SH", "CLOSE", "TRADEDATE=2024-03-15", &securities.record), 0);
    EXPECT_DOUBLE_EQ(tavrin::GetDataCell(securities.record, 0, 0, 0)->value.doubleValue,
                     *sim_->market().Close("600000.SH", 20240315));
}

TEST_F(PortfolioSeries, MarketZeroGivesEveryCalendarDay) {
    RecordGuard guard;
    // The range holds ten calendar days and index 0 is 1 March, so index 1 is Saturday the 2nd and
    // index 7 is Friday the 8th.
    ASSERT_EQ(csd("GROWTH01.PF", "NAV", "2024-03-01", "2024-03-10", "MARKET=0,PERIOD=2", &guard.record), 0);
    ASSERT_EQ(guard.record->dateArray.size, 10);
    EXPECT_EQ(std::string(guard.record->dateArray.entries[0].pChar), "2024/3/1");
    // Saturday 2 March has no value; Friday 8 March, the week's last trading day, has one.
    EXPECT_EQ(tavrin::GetDataCell(guard.record, 0, 0, 1)->vtype, TKVT_EMPTY);
    EXPECT_EQ(tavrin::GetDataCell(guard.record, 0, 0, 7)->vtype, TKVT_DOUBLE);
    // With every calendar day wanted, the call must not ask the service for a trading calendar.
    EXPECT_TRUE(Received("Const_TradeDate").empty());
}

TEST_F(PortfolioSeries, CodesAndLookupsThatFailEndTheCallBeforeTheSeries) {
    struct Case {
        const char* name;
        const char* codes;
        int expected;
    };
    const Case cases[] = {
        {"mixed", "GROWTH01.PF,600000.SH", TK_ERR_MIXED_MARKET},
        {"mixed the other way", "600000.SH,GROWTH01.PF", TK_ERR_MIXED_MARKET},
        {"unknown portfolio", "NOSUCH.PF", TK_ERR_NO_DATA},
        {"blanks only", " ", TK_ERR_IN_PARAM_NULL},
        {"commas go the security-code road", " , ", TK_ERR_PARAMETER},
    };
    for (const Case& c : cases) {
        _tagTKDATA* record = nullptr;
        EXPECT_EQ(csd(c.codes, "NAV", "2024-03-01", "2024-03-29", "", &record), c.expected) << c.name;
        EXPECT_EQ(record, nullptr);
    }
    // Each mixed order of codes logs this line once, and only the unknown portfolio reaches a
    // failed lookup. The empty series log below shows that all five cases ended earlier.
    EXPECT_EQ(LinesWith("not support mixed codes and group."), 2);
    EXPECT_EQ(LinesWith("get group infos fail."), 1);
    EXPECT_TRUE(sim_->Log().Find("business", "zr_csd").empty());
}

TEST_F(PortfolioSeries, AnAnswerForAPortfolioNotAskedForIsDroppedAndAnUnmappedCodeFails) {
    TableEncoder table("NAV");
    table.AddColumn("SECUCODE", WireType::Utf8)
        .AddColumn("TRADEDATE", WireType::Utf8)
        .AddColumn("VALUE", WireType::Double);
    // The answer names the portfolio by its bare id, without the level that the request key
    // carries, and must still be mapped back to GROWTH01.PF.
    table.AddRow({CellValue::Text("ACC5001"), CellValue::Text("2024/3/1"), CellValue::Real(1.25)});
    table.AddRow({CellValue::Text("OTHER"), CellValue::Text("2024/3/1"), CellValue::Real(9.0)});
    // The script answers only the next zr_csd request, so the second csd call below gets the
    // simulator's ordinary series answer.
    ScriptTables(kSeriesServerType, "zr_csd", {table});
    RecordGuard guard;
    ASSERT_EQ(csd("GROWTH01.PF", "NAV", "2024-03-01", "2024-03-05", "", &guard.record), 0);
    EXPECT_DOUBLE_EQ(tavrin::GetDataCell(guard.record, 0, 0, 0)->value.doubleValue, 1.25);
    // Index 1 is Monday 4 March, a trading day for which the scripted table has no row, so the
    // cell stays empty.
    EXPECT_EQ(tavrin::GetDataCell(guard.record, 0, 0, 1)->vtype, TKVT_EMPTY);

    // The lookup answers an id that its own summary names, but under another level: the series
    // record then holds a code the map lacks.
    TableEncoder info("info");
    info.AddColumn("CombinStyle", WireType::Int32)
        .AddColumn("GroupId", WireType::Utf8)
        .AddColumn("CombinCode", WireType::Utf8)
        .AddColumn("AccountId", WireType::Utf8)
        .AddColumn("Level", WireType::Int32);
    // The account id is given in lower case here, while the id that later cannot be found is
    // logged as ACC5001.
    info.AddRow({CellValue::Int(1), CellValue::Text("5001"), CellValue::Text("GROWTH01"),
                 CellValue::Text("acc5001"), CellValue::Int(1)});
    ScriptTables(kPortfolioServerType, "GROUP_GetGroupInfo", {info});
    _tagTKDATA* record = nullptr;
    EXPECT_EQ(csd("GROWTH01.PF", "NAV", "2024-03-01", "2024-03-05", "", &record), TK_ERR_INTERNAL);
    EXPECT_EQ(record, nullptr);
    EXPECT_EQ(LinesWith("groupid ACC5001 cant find combinid."), 1);
}

// Each request class waits its own receive time-out for an answer: 60 s for portfolio series
// and cross-sections, 300 s for those of securities. With one second shortened to 10 ms, an answer
// that comes after 1.5 s is too late only for the 60-second classes.
TEST_F(PortfolioSeries, EachRequestClassWaitsItsOwnReceiveTimeOut) {
    struct Case {
        const char* label;
        int serverType;
        const char* name;
        std::function<int(_tagTKDATA**)> call;
        int code;
    } cases[] = {
        {"csd of portfolios, 60 s", kSeriesServerType, "zr_csd",
         [](_tagTKDATA** out) { return csd("GROWTH01.PF", "NAV", "2024-03-01", "2024-03-05", "", out); },
         TK_ERR_NET_RECV_TIMEOUT},
        {"css of portfolios, 60 s", kSeriesServerType, "zr_css",
         [](_tagTKDATA** out) { return css("GROWTH01.PF", "NAV", "TRADEDATE=2024-03-15", out); }, TK_ERR_NET_RECV_TIMEOUT},
        {"csd of securities, 300 s", 3, "zr_csd",
         [](_tagTKDATA** out) { return csd("600000.SH", "CLOSE", "2024-03-01", "2024-03-05", "", out); }, 0},
        {"css of securities, 300 s", 3, "zr_css",
         [](_tagTKDATA** out) { return css("600000.SH", "CLOSE", "TRADEDATE=2024-03-15", out); }, 0},
    };
    // A 60-second limit becomes 600 ms and a 300-second one 3000 ms, so the delay of 1500 ms falls
    // between the two.
    tavrin::OverrideTiming(tavrin::Timing::SocketTimeoutSecondMs, 10);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        tavrin_sim::FaultRule rule;
        // The server type is needed besides the name, because portfolios and securities use the
        // same request names on different servers.
        rule.serverType = c.serverType;
        rule.name = c.name;
        rule.fault.kind = tavrin_sim::FaultKind::Delay;
        rule.fault.delayMs = 1500;
        sim_->Faults().Add(rule);
        RecordGuard guard;
        EXPECT_EQ(c.call(&guard.record), c.code);
        EXPECT_EQ(guard.record == nullptr, c.code != 0);
    }
    // The checks in the loop do not end the test when they fail, so this line is reached and later
    // tests in the process get their normal time-outs back.
    tavrin::ResetTimings();
}

}  // namespace
}  // namespace portfolio_test
