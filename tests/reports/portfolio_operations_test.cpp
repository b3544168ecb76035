// porder, pcreate, pctransfer and pdelete against the simulator: the texts the service receives,
// byte for byte; a portfolio's life from creation to deletion, each step seen by the next; the
// checks that refuse a call before anything is sent; refused operations that leave the book as it
// was; and the metering of every call.
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/dates.h"
#include "core/log_writer.h"
#include "interface/data_cell.h"
#include "reports/portfolio_order.h"
#include "reports/portfolio_query.h"
#include "tests/reports/portfolio_fixture.h"

namespace portfolio_test {
namespace {

// OrderHead spells this name out again inside the expected text, so the two have to be changed
// together.
constexpr const char* kOrderName = "Group_CompImportBatchOperation";
// The separator of two data lines as it reaches the service (UTF-8).
constexpr const char* kSeparator = "\xE2\x97\x87";

// Starts from a zeroed structure, so cost and rate are 0 unless a case sets them; a cost of 0 is
// what the expected texts treat as no cost given.
_tagTKOrderInfo Order(const char* code, double volume, float price, int date, int time, int optype,
                      float cost = 0, float rate = 0) {
    _tagTKOrderInfo line{};
    // strncpy writes no final zero when the text fills the field, so codes passed here must be
    // shorter than the field. The case that needs an unterminated code overwrites the field
    // itself.
    std::strncpy(line.code, code, sizeof line.code);
    line.volume = volume;
    line.price = price;
    line.date = date;
    line.time = time;
    line.optype = optype;
    line.cost = cost;
    line.rate = rate;
    return line;
}

// Expected texts are put together from the ids of the simulated market, the account ids that a
// real lookup returns and today's date. The tests then compare them with the request the simulator
// received last, and read the effect back through preport, csd and css.
class PortfolioOperations : public IssuedSessionTest<PortfolioOperations> {
public:
    static constexpr const char* kFolderPrefix = "tavrin-porder-";

protected:
    // Order lines name a security by its id, not by its code. The result of Find is used
    // unchecked, so the code must exist in the simulated market.
    static std::string Id(const char* code) { return std::to_string(sim_->market().Find(code)->securityId); }
    static int Today() { return tavrin::GetTodayInt(); }
    // The day the simulator funds a portfolio created today: the last trading day up to today.
    static int FundingDay() { return sim_->market().ShiftTradingDay(tavrin_sim::kShanghai, Today(), 0); }
    // Turns 20240315 into 2024-03-15, the form in which the tests pass dates to the interface.
    static std::string Iso(int date) { return tavrin::FormatDateInt(date, "%04d-%02d-%02d"); }

    // The comma after the account id is already included, so the fields must begin with
    // importMode.
    static std::string OrderHead(const std::string& account, const std::string& fields) {
        return "$-gop\r\n$name=Group_CompImportBatchOperation\r\n$combinStyle=1,accountId=" + account + "," +
               fields;
    }
    // The account id the service gave a portfolio.
    static std::string AccountOf(const char* portfolio) {
        tavrin::GroupInfo info;
        // An ASSERT cannot be used in a function that returns a value, so a failed lookup is
        // reported here and the test goes on with whatever id the structure holds.
        EXPECT_EQ(tavrin::LookupPortfolio(portfolio, "", info), 0) << portfolio;
        return info.AccountId;
    }
    static std::string LastText(const std::string& name) {
        const std::vector<std::string> texts = Received(name);
        // When nothing was received, the empty text makes the caller's comparison fail instead of
        // reading past the end of an empty list.
        return texts.empty() ? std::string() : texts.back();
    }

    // The value of the first cell of row `row` whose indicator is `indicator`.
    static const _tagTKVARIENT* Cell(const _tagTKDATA* record, int row, const std::string& indicator) {
        const std::vector<std::string> names = Texts(record->indicatorArray);
        for (size_t i = 0; i < names.size(); ++i) {
            if (names[i] == indicator) return tavrin::GetDataCell(record, row, static_cast<int>(i), 0);
        }
        // Some callers use the returned cell directly, so they must name an indicator the report
        // really has.
        return nullptr;
    }
    static int Rows(const char* portfolio, const char* kind, const char* options) {
        RecordGuard guard;
        // A failed report gives -1, which keeps it apart from a report that succeeds with no rows.
        if (preport(portfolio, kind, options, &guard.record) != 0) return -1;
        return guard.record->codeArray.size;
    }
};

TEST_F(PortfolioOperations, OrderKindsReachTheServiceByteForByte) {
    // The four securities cover what changes the format of a line: the two shares send whole
    // units, while the fund and the bond send six decimals.
    const std::string share = Id("600000.SH"), bank = Id("000001.SZ"), fund = Id("510300.SH"),
                      bond = Id("019547.SH");
    const std::string past = "20240315150000";  // an earlier day is booked at the close
    struct Case {
        const char* what;
        std::vector<_tagTKOrderInfo> lines;
        const char* remark;
        const char* options;
        std::string fields;  // after "accountId=ACC5001,"
    };
    // The order type decides the sign, not the caller's volume: 300.7 of type 2 goes out as -300,
    // and -100.5 of type 1 as 100.500000. The last field of a line is a counter from 0, kept
    // separately for data1 and data2, so the share between two bond orders is number 0 in data1
    // while the bonds are 0 and 1 in data2. A remark goes out as the hexadecimal code of each
    // character, ab as %61%62.
    const Case cases[] = {
        {"type 0 on whole units drops the fraction; no cost is -1",
         {Order("600000.SH", 300.7, 10.5f, 20240315, 100000, 0)},
         "ab",
         "",
         "importMode=0,autoAddCash=0,priceMode=0,testMode=0,remark=%61%62,opUser=" + TheAccount().uniqueId +
             ",quoteTime=,data1=1|" + share + "|300|10.500000|-1|" + past + "|0,data2=,data3=,data4=,data5="},
        {"type 2 sells: minus the absolute volume, cost as a float",
         {Order("600000.sh", 300.7, 10.5f, 20240315, 100000, 2, 5.25f)},
         "",
         "AUTOADDCASH=3,PRICEMODE=1,QUOTETIME=20240315093000",
         "importMode=0,autoAddCash=0,priceMode=0,testMode=0,remark=,opUser=" + TheAccount().uniqueId +
             ",quoteTime=20240315093000,data1=1|" + share + "|-300|10.500000|5.25|" + past +
             "|0,data2=,data3=,data4=,data5="},
        {"type 1 on a fund keeps six decimals",
         {Order("510300.SH", -100.5, 3.875f, 20240315, 100000, 1, 0.0003f)},
         "",
         "",
         "importMode=0,autoAddCash=0,priceMode=0,testMode=0,remark=,opUser=" + TheAccount().uniqueId +
             ",quoteTime=,data1=222|" + fund + "|100.500000|3.875000|0.0003|" + past +
             "|0,data2=,data3=,data4=,data5="},
        {"types 3 and 4 go to data2 with their own counter",
         {Order("019547.SH", 10, 100.5f, 20240315, 100000, 3),
          Order("000001.SZ", 100, 11.25f, 20240315, 100000, 1),
          Order("019547.SH", 5, 100.5f, 20240315, 100000, 4, 1.5f)},
         "",
         "",
         "importMode=0,autoAddCash=0,priceMode=0,testMode=0,remark=,opUser=" + TheAccount().uniqueId +
             ",quoteTime=,data1=2|" + bank + "|100|11.250000|-1|" + past + "|0,data2=236|" + bond +
             "|10.000000|100.500000|0|0|" + past + "|0" + kSeparator + "236|" + bond +
             "|-5.000000|100.500000|1.5||" + past + "|1,data3=,data4=,data5="},
        {"target volumes carry no cost",
         {Order("600000.SH", 20100, 10.5f, 20240315, 100000, 0)},
         "",
         "ORDERMODE=1,PRICEMODE=1",
         "importMode=1,autoAddCash=0,priceMode=1,testMode=0,remark=,opUser=" + TheAccount().uniqueId +
             ",quoteTime=,data1=1|" + share + "|20100|10.500000|" + past + "|0,data2=,data3=,data4=,data5="},
        {"weights on two days may each reach one; sent in percent",
         {Order("600000.SH", 0.6, 10.5f, 20240315, 100000, 0),
          Order("000001.SZ", 0.5, 11.25f, 20240318, 100000, 0)},
         "",
         "ORDERMODE=2,PRICEMODE=7,AUTOADDCASH=1",
         "importMode=2,autoAddCash=1,priceMode=0,testMode=0,remark=,opUser=" + TheAccount().uniqueId +
             ",quoteTime=,data1=1|" + share + "|60.000000|10.500000|" + past + "|0" + kSeparator + "2|" +
             bank + "|50.000000|11.250000|20240318150000|1,data2=,data3=,data4=,data5="},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(
            porder(c.lines.data(), static_cast<int>(c.lines.size()), "GROWTH01.PF", c.remark, c.options), 0)
            << c.what;
        EXPECT_EQ(LastText(kOrderName), OrderHead("ACC5001", c.fields)) << c.what;
    }
    // AUTOADDCASH=3 occurs in one case and PRICEMODE=7 in another. Both fall back to 0 with a log
    // line, and the order is still sent.
    EXPECT_EQ(LinesWith("AutoAddCash only support 0,1,2, auto set to 0."), 1);
    EXPECT_EQ(LinesWith("PriceMode only support 0,1, auto set to 0."), 1);
    // Taken from the table, so a new case raises the expected count by one and the expected
    // authorisations by two.
    const auto count = static_cast<int64_t>(sizeof cases / sizeof cases[0]);
    EXPECT_EQ(Counted("PORDER"), count);
    // Each call is authorised before it is sent, and again with its count after the answer.
    EXPECT_EQ(Auths("PORDER"), static_cast<size_t>(2 * count));
}

TEST_F(PortfolioOperations, TodaysOrdersKeepTheirTimeWithinTheSessionOnly) {
    // Both code pages write the data-line separator the same way on the wire.
    for (const char* codePage : {"65001", "936"}) {
        setenv("TAVRIN_ANSI_CODEPAGE", codePage, 1);
        // The session runs from 93000 to 150000 with both ends included. Those two times are kept,
        // while one second before the opening and one second after the close are both booked at
        // 150000. On the wire the time has six digits, so 93000 becomes 093000.
        const _tagTKOrderInfo lines[] = {Order("600000.SH", 100, 10.5f, Today(), 93000, 1),
                                         Order("600000.SH", 100, 10.5f, Today(), 92959, 2),
                                         Order("600000.SH", 100, 10.5f, Today(), 150001, 1),
                                         Order("600000.SH", 100, 10.5f, Today(), 150000, 2)};
        EXPECT_EQ(porder(lines, 4, "GROWTH01", "", ""), 0) << codePage;
        const std::string day = std::to_string(Today()), id = Id("600000.SH");
        // The separator stands only between lines, so the last one is followed directly by the
        // empty data2.
        const std::string data1 = "1|" + id + "|100|10.500000|-1|" + day + "093000|0" + kSeparator + "1|" +
                                  id + "|-100|10.500000|-1|" + day + "150000|1" + kSeparator + "1|" + id +
                                  "|100|10.500000|-1|" + day + "150000|2" + kSeparator + "1|" + id +
                                  "|-100|10.500000|-1|" + day + "150000|3";
        EXPECT_NE(LastText(kOrderName).find(",data1=" + data1 + ",data2=,"), std::string::npos)
            << codePage << "\n"
            << LastText(kOrderName);
    }
    // The variable belongs to the whole process, so it is removed before other tests run.
    unsetenv("TAVRIN_ANSI_CODEPAGE");
}

TEST_F(PortfolioOperations, OrdersThatFailTheirChecksAreNeverSent) {
    _tagTKOrderInfo unterminated = Order("", 100, 10.5f, 20240315, 100000, 1);
    // Copies exactly as many bytes as the field has and so overwrites the zeros that Order left.
    // The literal must be at least as long as the field.
    std::memcpy(unterminated.code, "600000.SH...............", sizeof unterminated.code);  // no zero
    const _tagTKOrderInfo good = Order("600000.SH", 100, 10.5f, 20240315, 100000, 1);
    std::vector<_tagTKOrderInfo> tooMany(tavrin::kMaxOrderLines + 1, good);
    // The count is kept apart from the lines so that a case can pass 0 together with a real line.
    // Among the cases, 20240230 has eight digits but is no day of the calendar, and 96000 would be
    // 09:60:00.
    struct Case {
        const char* what;
        std::vector<_tagTKOrderInfo> lines;
        int count;
        const char* portfolio;
        const char* options;
        int expected;
    } cases[] = {
        {"no portfolio code", {good}, 1, nullptr, "", TK_ERR_IN_PARAM_NULL},
        {"two portfolio codes", {good}, 1, "GROWTH01.PF,VALUE02.PF", "", TK_ERR_PARAMETER},
        {"a POP portfolio", {good}, 1, "POP03.PF", "", TK_ERR_POP_GROUP},
        {"no lines", {good}, 0, "GROWTH01.PF", "", TK_ERR_PARAMETER},
        {"8001 lines", tooMany, tavrin::kMaxOrderLines + 1, "GROWTH01.PF", "", TK_ERR_ORDER_LIMIT},
        {"a code field without its zero", {unterminated}, 1, "GROWTH01.PF", "", TK_ERR_INVALID_CODE},
        {"a code of 20 characters",
         {Order("600000.SHXXXXXXXXXXX", 1, 1, 20240315, 0, 1)},
         1,
         "GROWTH01.PF",
         "",
         TK_ERR_INVALID_CODE},
        {"a code without a point",
         {Order("600000SH", 1, 1, 20240315, 0, 1)},
         1,
         "GROWTH01.PF",
         "",
         TK_ERR_INVALID_CODE},
        {"date 0", {Order("600000.SH", 1, 1, 0, 0, 1)}, 1, "GROWTH01.PF", "", TK_ERR_DATE_FORMAT},
        {"a negative time",
         {Order("600000.SH", 1, 1, 20240315, -1, 1)},
         1,
         "GROWTH01.PF",
         "",
         TK_ERR_PARAMETER},
        {"an index",
         {Order("000300.SH", 1, 1, 20240315, 0, 1)},
         1,
         "GROWTH01.PF",
         "",
         TK_ERR_UNSUPPORTED_MARKET},
        {"zero volume", {Order("600000.SH", 0, 1, 20240315, 0, 1)}, 1, "GROWTH01.PF", "", TK_ERR_PARAMETER},
        {"a rate order on a share",
         {Order("600000.SH", 1, 1, 20240315, 0, 3)},
         1,
         "GROWTH01.PF",
         "",
         TK_ERR_UNSUPPORTED_ORDER_TYPE},
        {"a rate order on a fund",
         {Order("510300.SH", 1, 1, 20240315, 0, 4)},
         1,
         "GROWTH01.PF",
         "",
         TK_ERR_UNSUPPORTED_ORDER_TYPE},
        {"order type 5",
         {Order("019547.SH", 1, 1, 20240315, 0, 5)},
         1,
         "GROWTH01.PF",
         "",
         TK_ERR_UNSUPPORTED_ORDER_TYPE},
        {"an impossible date",
         {Order("600000.SH", 1, 1, 20240230, 0, 1)},
         1,
         "GROWTH01.PF",
         "",
         TK_ERR_DATE_FORMAT},
        {"minute 60", {Order("600000.SH", 1, 1, 20240315, 96000, 1)}, 1, "GROWTH01.PF", "", TK_ERR_PARAMETER},
        {"a negative target",
         {Order("600000.SH", -1, 1, 20240315, 0, 1)},
         1,
         "GROWTH01.PF",
         "ORDERMODE=1",
         TK_ERR_PARAMETER},
        {"weights of one day above one",
         {Order("600000.SH", 0.6, 1, 20240315, 0, 0), Order("000001.SZ", 0.5, 1, 20240315, 0, 0)},
         2,
         "GROWTH01.PF",
         "ORDERMODE=2",
         TK_ERR_PARAMETER},
        {"a weight above one",
         {Order("600000.SH", 1.5, 1, 20240315, 0, 0)},
         1,
         "GROWTH01.PF",
         "ORDERMODE=2",
         TK_ERR_PARAMETER},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(porder(c.lines.data(), c.count, c.portfolio, "", c.options), c.expected) << c.what;
    }
    EXPECT_TRUE(Received(kOrderName).empty());
    // Not even an authorisation is asked for, so the checks on the lines and on the portfolio come
    // before the account service is involved.
    EXPECT_EQ(Auths("PORDER"), 0u);
    EXPECT_EQ(LinesWith("]:000300.SH code market not support porder now.\n"), 1);
    // The two weights share one date and add up to 0.6 + 0.5 = 1.1. The same weights on two
    // different dates are accepted in the test of the order kinds.
    EXPECT_EQ(LinesWith("]:20240315 volume(importMode 2 weight) total:1.100000 bigger than 1.\n"), 1);
    // 8000 lines are accepted: the service receives them all.
    std::vector<_tagTKOrderInfo> most(tavrin::kMaxOrderLines, Order("600000.SH", 1, 10.5f, 20240315, 0, 0));
    EXPECT_EQ(porder(most.data(), tavrin::kMaxOrderLines, "GROWTH01.PF", "", "AUTOADDCASH=1"), 0);
    // The counter starts at 0, so the last of 8000 lines carries 7999, and data2 right after it
    // shows that no line follows.
    EXPECT_NE(LastText(kOrderName).find("|7999,data2="), std::string::npos);
}

// A number that cannot go out as it was given (not finite, or a count beyond 64 bits) is refused
// before anything is sent; it used to go out as "nan" or as a wrapped count of the other sign.
TEST_F(PortfolioOperations, NumbersThatCannotGoOutAreRefusedBeforeSending) {
    // Volumes and cash amounts are double while price, cost and rate are float, so each kind needs
    // its own special values.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const float floatNan = std::numeric_limits<float>::quiet_NaN();
    const float floatInf = std::numeric_limits<float>::infinity();
    // Whole units go out as a signed 64-bit count, whose largest value is about 9.22e18, so 1e19
    // is already too large. Fund volumes and weights go out with decimals, and there the cases
    // test values that are not finite.
    struct Case {
        const char* what;
        _tagTKOrderInfo line;
        const char* options;
    } cases[] = {
        {"a buy of 1e30 whole units", Order("600000.SH", 1e30, 10.5f, 20240315, 100000, 1), ""},
        {"a sell of 1e30 whole units", Order("600000.SH", 1e30, 10.5f, 20240315, 100000, 2), ""},
        {"a target of 1e19 whole units", Order("600000.SH", 1e19, 10.5f, 20240315, 100000, 0), "ORDERMODE=1"},
        {"a NaN volume", Order("600000.SH", nan, 10.5f, 20240315, 100000, 0), ""},
        {"an infinite fund volume", Order("510300.SH", inf, 3.875f, 20240315, 100000, 1), ""},
        {"a NaN weight", Order("600000.SH", nan, 10.5f, 20240315, 100000, 0), "ORDERMODE=2"},
        {"a NaN price", Order("600000.SH", 100, floatNan, 20240315, 100000, 1), ""},
        {"an infinite cost", Order("600000.SH", 100, 10.5f, 20240315, 100000, 1, floatInf), ""},
        {"a NaN rate of a rate order", Order("019547.SH", 10, 100.5f, 20240315, 100000, 3, 0, floatNan), ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(porder(&c.line, 1, "GROWTH01.PF", "", c.options), TK_ERR_PARAMETER) << c.what;
    }
    EXPECT_EQ(pctransfer("GROWTH01", "in", "2024-03-15", nan, "", ""), TK_ERR_PARAMETER);
    EXPECT_EQ(pctransfer("GROWTH01", "out", "2024-03-15", inf, "", ""), TK_ERR_PARAMETER);
    // A transfer between two portfolios is sent under another request name, so its amount is
    // checked separately.
    EXPECT_EQ(pctransfer("GROWTH01", "in", "2024-03-15", inf, "", "TRANSFERTYPE=2,COMBINCODE2=VALUE02"),
              TK_ERR_PARAMETER);
    EXPECT_TRUE(Received(kOrderName).empty());
    EXPECT_TRUE(Received("Group_ChageCashOut2TradeAccount").empty());
    EXPECT_TRUE(Received("Group_ChageCashTrade2Trade").empty());
    EXPECT_EQ(Auths("PORDER"), 0u);
    // The buy and the sell of 1e30 give two lines, and so do the NaN volume and the NaN weight,
    // which is logged as a volume. For opCash, the two infinite amounts are counted; the NaN
    // amount has a different text.
    EXPECT_EQ(LinesWith("volume 1e+30 is not a number that can be sent."), 2);
    EXPECT_EQ(LinesWith("volume nan is not a number that can be sent."), 2);
    EXPECT_EQ(LinesWith("rate nan is not a number that can be sent."), 1);
    EXPECT_EQ(LinesWith("opCash inf is not a number that can be sent."), 2);

    // A count within 64 bits still goes out whole.
    const _tagTKOrderInfo large = Order("600000.SH", 9e18, 10.5f, 20240315, 100000, 2);
    // The return code is not checked, because this step is only about the text that was sent.
    porder(&large, 1, "GROWTH01.PF", "", "");
    EXPECT_NE(LastText(kOrderName).find("|-9000000000000000000|10.500000|"), std::string::npos);
}

TEST_F(PortfolioOperations, APortfolioLivesFromCreationToDeletionEachStepSeenByTheNext) {
    // The day is looked up instead of written down, because the new portfolio has no money before
    // it. Orders, transfers and reports below all use this one day.
    const int day = FundingDay();
    const double close = *sim_->market().Close("600000.SH", day);
    ASSERT_EQ(pcreate("LIFE01.PF", "Life", 1000000, "first", ""), 0);
    RecordGuard list;
    ASSERT_EQ(pquery("", &list.record), 0);
    const std::vector<std::string> codes = Texts(list.record->codeArray);
    EXPECT_NE(std::find(codes.begin(), codes.end(), "LIFE01.PF"), codes.end());
    // The second attempt uses lower case and no .PF ending, so the service must treat life01 and
    // LIFE01 as the same code. The log line keeps the caller's spelling.
    EXPECT_EQ(pcreate("life01", "Again", 1000, "", ""), TK_ERR_OPERATION);  // the code is taken
    EXPECT_EQ(LinesWith("[pcreate] error: 0|portfolio life01 exists"), 1);

    // Orders and cash on the funding day (an earlier day is booked at the close).
    const _tagTKOrderInfo buy = Order("600000.SH", 1000, 10.5f, day, 100000, 1);
    ASSERT_EQ(porder(&buy, 1, "LIFE01.PF", "", ""), 0);
    // One transfer gives its direction in lower case and the next in upper case; both spellings
    // must work.
    ASSERT_EQ(pctransfer("LIFE01.PF", "in", Iso(day).c_str(), 5000, "top up", ""), 0);
    ASSERT_EQ(pctransfer("LIFE01.PF", "OUT", Iso(day).c_str(), 2000, "", ""), 0);

    RecordGuard hold;
    ASSERT_EQ(preport("LIFE01.PF", "hold", ("TRADEDATE=" + Iso(day)).c_str(), &hold.record), 0);
    ASSERT_EQ(hold.record->codeArray.size, 1);
    EXPECT_EQ(CellText(Cell(hold.record, 0, "SECUCODE")), "600000.SH");
    EXPECT_DOUBLE_EQ(Cell(hold.record, 0, "VOLUME")->value.doubleValue, 1000);
    EXPECT_EQ(Rows("LIFE01.PF", "ctransferrecord", ("STARTDATE=" + Iso(day)).c_str()), 3);
    EXPECT_EQ(Rows("LIFE01.PF", "record", ("STARTDATE=" + Iso(day) + ",ENDDATE=" + Iso(day)).c_str()), 1);

    // 1000000 - 10500 + 5000 - 2000 = 992500. The price 10.5 is exact as a float, so the cash can
    // be compared without a wider tolerance.
    const double cash = 1000000 - 1000 * 10.5 + 5000 - 2000;
    RecordGuard series;
    ASSERT_EQ(csd("LIFE01.PF", "CASH,MARKETVALUE", Iso(day).c_str(), Iso(day).c_str(), "", &series.record),
              0);
    EXPECT_EQ(Texts(series.record->codeArray), std::vector<std::string>{"LIFE01.PF"});
    ASSERT_EQ(series.record->dateArray.size, 1);
    EXPECT_DOUBLE_EQ(tavrin::GetDataCell(series.record, 0, 0, 0)->value.doubleValue, cash);
    // The holding is valued at the closing price of the day, not at the 10.5 paid for it.
    EXPECT_DOUBLE_EQ(tavrin::GetDataCell(series.record, 0, 1, 0)->value.doubleValue, 1000 * close);
    RecordGuard section;
    ASSERT_EQ(css("LIFE01.PF", "CASH", ("TRADEDATE=" + Iso(day)).c_str(), &section.record), 0);
    EXPECT_DOUBLE_EQ(tavrin::GetDataCell(section.record, 0, 0, 0)->value.doubleValue, cash);

    // Must be read before the delete, because afterwards the portfolio can no longer be looked up.
    const std::string account = AccountOf("LIFE01.PF");
    ASSERT_EQ(pdelete("LIFE01.PF", ""), 0);
    EXPECT_EQ(LastText("PortfolioDeleteOperation"),
              "$-gop\r\n$name=PortfolioDeleteOperation\r\n$combinStyle=1,GROUPID=" + account +
                  ",level=1,userAccount=" + TheAccount().uniqueId);
    _tagTKDATA* gone = nullptr;
    EXPECT_EQ(preport("LIFE01.PF", "hold", "", &gone), TK_ERR_NO_DATA);
    EXPECT_EQ(gone, nullptr);
    // A second delete fails in the lookup, before authorisation, so it adds nothing to the PDELETE
    // totals checked below.
    EXPECT_EQ(pdelete("LIFE01.PF", ""), TK_ERR_NO_DATA);
    for (const char* meter : {"PCREATE", "PORDER", "pctransfer", "PDELETE"}) {
        // A successful call is authorised twice and counted once. The two transfers therefore need
        // 4 authorisations, PORDER and PDELETE need 2 each, and PCREATE needs 2 + 1 = 3 because of
        // its refused attempt.
        const int64_t calls = std::strcmp(meter, "pctransfer") == 0 ? 2 : 1;
        EXPECT_EQ(Counted(meter), calls) << meter;
        // pcreate was refused once: authorised, never counted.
        EXPECT_EQ(Auths(meter), static_cast<size_t>(2 * calls + (std::strcmp(meter, "PCREATE") == 0)))
            << meter;
    }
}

TEST_F(PortfolioOperations, RefusedOrdersAndTransfersLeaveTheBookUnchanged) {
    const std::string before = "TRADEDATE=2024-03-15";
    RecordGuard hold;
    ASSERT_EQ(preport("VALUE02.PF", "hold", before.c_str(), &hold.record), 0);
    // The volume is read from the book, so the order below exceeds the holding whatever the
    // scenario gives this portfolio.
    const double held = Cell(hold.record, 0, "VOLUME")->value.doubleValue;
    const int transfers = Rows("VALUE02.PF", "ctransferrecord", "STARTDATE=2023-01-01");

    // A batch whose second line sells more than the portfolio holds: none of it is booked.
    const _tagTKOrderInfo lines[] = {Order("601398.SH", 100, 5.0f, 20240315, 100000, 1),
                                     Order("601398.SH", held + 1000, 5.0f, 20240315, 100000, 2)};
    EXPECT_EQ(porder(lines, 2, "VALUE02.PF", "", ""), TK_ERR_OPERATION);
    EXPECT_EQ(LinesWith("[porder] error: 0|not enough 601398.SH to sell"), 1);
    // More cash out than the portfolio has, and a transfer into a POP portfolio.
    EXPECT_EQ(pctransfer("VALUE02.PF", "out", "2024-03-15", 1e9, "", ""), TK_ERR_OPERATION);
    EXPECT_EQ(pctransfer("VALUE02.PF", "in", "2024-03-15", 10, "", "TRANSFERTYPE=2,COMBINCODE2=POP03.PF"),
              TK_ERR_POP_GROUP);

    RecordGuard after;
    ASSERT_EQ(preport("VALUE02.PF", "hold", before.c_str(), &after.record), 0);
    ASSERT_EQ(after.record->codeArray.size, 1);
    EXPECT_DOUBLE_EQ(Cell(after.record, 0, "VOLUME")->value.doubleValue, held);
    EXPECT_EQ(Rows("VALUE02.PF", "ctransferrecord", "STARTDATE=2023-01-01"), transfers);
    // A refused operation is never counted, so both meters stay at zero although requests were
    // sent.
    EXPECT_EQ(Counted("PORDER"), 0);
    EXPECT_EQ(Counted("pctransfer"), 0);
}

TEST_F(PortfolioOperations, CreateTransferAndDeleteTexts) {
    // The code has the full ten characters allowed, and the fund is the largest accepted: one
    // more, 100000000000, is refused in the test of the checks.
    ASSERT_EQ(pcreate("Text10abcd", "Ab", 99999999999LL, "ab", "CREATECOMPANY=x y,CRITERIA=5"), 0);
    const std::string created = LastText("PortfolioAddOperation");
    const std::string user = TheAccount().uniqueId;
    const std::string head =
        "$-gop\r\n$name=PortfolioAddOperation\r\n$combinStyle=1,combinCode=Text10abcd,"
        "combinName=%41%62,initialFound=99999999999,createuserName=";
    // Only the beginning is compared, because the text goes on with the user's name, which this
    // test leaves open. The later fields are searched for separately.
    EXPECT_EQ(created.compare(0, head.size(), head), 0) << created;
    const std::string tail =
        ",combinType=1,createuserAccount=" + user + ",combinCreateDate=" + std::to_string(Today());
    EXPECT_NE(created.find(tail), std::string::npos) << created;
    // The company given as x y arrives as %58%59, which is XY: option values lose their blanks and
    // become upper case. The remark is an argument of its own and keeps its lower case, %61%62.
    EXPECT_NE(created.find(",createCompany=%58%59,bascCurrency=1,remark=%61%62,criteria=5,tradeType=2,"
                           "accountLinkTradeID=,strategyId=,clientSrc=1"),
              std::string::npos)
        << created;

    const std::string account = AccountOf("Text10abcd.PF");

    // Dated another day: written as eight digits, booked at the open, TIME= not read.
    const int yesterday = tavrin::PrevDay(Today());
    // Month and day are written without leading zeros, so 20240305 becomes 2024/3/5 and the call
    // has to accept that form.
    const std::string slashed = std::to_string(yesterday / 10000) + "/" +
                                std::to_string(yesterday / 100 % 100) + "/" + std::to_string(yesterday % 100);
    ASSERT_EQ(pctransfer("growth01.pf", "in", slashed.c_str(), 100, "", "TIME=10:00:00"), 0);
    // A transfer on an earlier day is booked at 093000, whereas orders for an earlier day are
    // booked at 150000.
    EXPECT_EQ(LastText("Group_ChageCashOut2TradeAccount"),
              "$-gop\r\n$name=Group_ChageCashOut2TradeAccount\r\n$combinStyle=1,accountId=ACC5001,date=" +
                  std::to_string(yesterday) + ",time=093000,opCash=100.000000,opUser=" + user +
                  ",quoteTime=,remark=");
    // Today: the TIME= value.
    ASSERT_EQ(pctransfer("Text10abcd.PF", "in", Iso(Today()).c_str(), 50, "", "TIME=9:5:7"), 0);
    // Each part of 9:5:7 is filled up to two digits, giving 090507.
    EXPECT_NE(LastText("Group_ChageCashOut2TradeAccount").find(",time=090507,opCash=50.000000,"),
              std::string::npos);
    // The direction is seen from the first portfolio: OUT takes 50 from it as opCash1 and gives
    // the same 50 to the second as opCash2. The time is written here without colons, which must
    // work as well.
    ASSERT_EQ(pctransfer("Text10abcd.PF", "OUT", Iso(Today()).c_str(), 50, "r",
                         "TRANSFERTYPE=2,COMBINCODE2=growth01.PF,TIME=100000"),
              0);
    EXPECT_EQ(LastText("Group_ChageCashTrade2Trade"),
              "$-gop\r\n$name=Group_ChageCashTrade2Trade\r\n$combinStyle=1,accountId1=" + account +
                  ",accountId2=ACC5001,date=" + std::to_string(Today()) +
                  ",time=100000,opCash1=-50.000000,opCash2=50.000000,opUser=" + user +
                  ",quoteTime=,remark=%72");
    // A level-1 portfolio is deleted by its account id; the caller's options reach the lookup only.
    ASSERT_EQ(pdelete("Text10abcd", "RECVTIMEOUT=30"), 0);
    EXPECT_EQ(LastText("PortfolioDeleteOperation"),
              "$-gop\r\n$name=PortfolioDeleteOperation\r\n$combinStyle=1,GROUPID=" + account +
                  ",level=1,userAccount=" + user);
}

TEST_F(PortfolioOperations, CreateAndTransferChecksComeBeforeSending) {
    // The result is stored as a value, so every call has already been made when the table is
    // complete, and the loop below only compares.
    struct Case {
        const char* what;
        int result;
        int expected;
    };
    // Most transfers use a past date, but the case with the bad time must use today, since TIME=
    // is not read for another day. The last POP case shows that a portfolio of that kind is
    // refused as the first party too, not only as the second.
    const Case cases[] = {
        {"create: no code", pcreate(nullptr, "n", 1, "", ""), TK_ERR_IN_PARAM_NULL},
        {"create: no name", pcreate("A1", "", 1, "", ""), TK_ERR_IN_PARAM_NULL},
        {"create: 11 characters", pcreate("ABCDEFGHIJK", "n", 1, "", ""), TK_ERR_PARAMETER},
        {"create: an underscore", pcreate("AB_1", "n", 1, "", ""), TK_ERR_PARAMETER},
        {"create: fund too large", pcreate("A1", "n", 100000000000LL, "", ""), TK_ERR_PARAMETER},
        {"create: negative fund", pcreate("A1", "n", -1, "", ""), TK_ERR_PARAMETER},
        {"transfer: negative amount", pctransfer("GROWTH01", "in", "2024-03-15", -1, "", ""),
         TK_ERR_PARAMETER},
        {"transfer: no direction", pctransfer("GROWTH01", "", "2024-03-15", 1, "", ""), TK_ERR_IN_PARAM_NULL},
        {"transfer: bad direction", pctransfer("GROWTH01", "up", "2024-03-15", 1, "", ""), TK_ERR_PARAMETER},
        {"transfer: no date", pctransfer("GROWTH01", "in", nullptr, 1, "", ""), TK_ERR_IN_PARAM_NULL},
        {"transfer: bad date", pctransfer("GROWTH01", "in", "2024-02-30", 1, "", ""), TK_ERR_PARAMETER},
        {"transfer: no code", pctransfer(nullptr, "in", "2024-03-15", 1, "", ""), TK_ERR_IN_PARAM_NULL},
        {"transfer: bad time", pctransfer("GROWTH01", "in", Iso(Today()).c_str(), 1, "", "TIME=25:00:00"),
         TK_ERR_PARAMETER},
        {"transfer: type 2 without a second code",
         pctransfer("GROWTH01", "in", "2024-03-15", 1, "", "TRANSFERTYPE=2"), TK_ERR_PARAMETER},
        // Any type but 1 and 2 would send cash to a second portfolio that nobody named.
        {"transfer: type 3", pctransfer("GROWTH01", "in", "2024-03-15", 1, "", "TRANSFERTYPE=3"),
         TK_ERR_PARAMETER},
        {"transfer: a POP portfolio", pctransfer("POP03.PF", "in", "2024-03-15", 1, "", ""),
         TK_ERR_POP_GROUP},
        {"delete: no code", pdelete(nullptr, ""), TK_ERR_IN_PARAM_NULL},
    };
    for (const Case& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;
    // The three names cover creation and both forms of transfer, so no refused call got as far as
    // the service.
    EXPECT_TRUE(Received("PortfolioAddOperation").empty());
    EXPECT_TRUE(Received("Group_ChageCashOut2TradeAccount").empty());
    EXPECT_TRUE(Received("Group_ChageCashTrade2Trade").empty());
    EXPECT_EQ(LinesWith("combincode's largest length is 10, now is 11."), 1);
    EXPECT_EQ(LinesWith("transfertype must be 1 or 2, now is 3."), 1);
}

TEST_F(PortfolioOperations, OnlyTheDeleteIsDecidedByItsCountAfterSuccess) {
    // Only the count after the answer is refused, while the authorisation before sending still
    // succeeds. SetUp clears refusals, so they do not reach the next test.
    sim_->Account()->Refuse("/api/count", 502, "no quota", "PCREATE");
    sim_->Account()->Refuse("/api/count", 502, "no quota", "PDELETE");
    // The creation is reported as successful although its count was refused, and the delete below
    // finds the portfolio.
    EXPECT_EQ(pcreate("COUNT1", "c", 1000, "", ""), 0);
    const int refused = pdelete("COUNT1.PF", "");
    EXPECT_NE(refused, 0);
    // The service deleted it all the same.
    EXPECT_EQ(pdelete("COUNT1.PF", ""), TK_ERR_NO_DATA);
    // Here the authorisation itself is refused. It comes before sending, so the order must not
    // reach the service at all.
    sim_->Account()->Refuse("/api/auth", 501, "no rights", "PORDER");
    const _tagTKOrderInfo line = Order("600000.SH", 1, 10.5f, 20240315, 0, 1);
    EXPECT_NE(porder(&line, 1, "GROWTH01.PF", "", ""), 0);
    EXPECT_TRUE(Received(kOrderName).empty());
}

}  // namespace
}  // namespace portfolio_test
