// The simulator's portfolio and economic-database handlers judge request texts strictly: lines,
// keys in order, and the identities of a session its login server issued.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "sim/business_server.h"
#include "sim/sim_service.h"

namespace tavrin_sim {
namespace {

// Sends request texts straight to the simulator's handlers on behalf of an account whose session
// the constructor has issued. Ask finds the handler by kind and name, hands it the raw and the
// parsed text, and lets its exceptions through. The tests set an accepted text beside near copies
// that must throw, so the accepted one shows that the refusals come from the changed details.
// Bookings and deletions stay in sim_ for the rest of a test, which makes the order of calls
// matter in the operations test.
class StrictPortfolioTexts : public ::testing::Test {
protected:
    StrictPortfolioTexts() {
        const Account& account = sim_.scenario().accounts.front();
        // The session is issued directly, without a login. It has to exist before the first Ask,
        // because texts that name a user without a session are refused.
        sim_.Sessions().Issue(account.uniqueId, account.sessionId);
        // Each identity has its own place: uid_ goes into the portfolio and operation texts, uidN_
        // into the userid of economic-database calls, and token_ into the series texts.
        uid_ = account.uniqueId;
        uidN_ = account.uniqueIdN;
        token_ = account.token;
    }

    // The handler's answer; a refusal throws std::invalid_argument.
    Answer Ask(const std::string& kind, const std::string& name, const std::string& text,
               int serverType = 4) {
        const auto entry = sim_.Handlers().Find(kind, name);
        const BusinessHandler handler = entry ? entry->handler : BusinessHandler();
        // A missing handler throws plain std::logic_error. That is a base class of
        // std::invalid_argument, so the tests that expect a refusal fail on it instead of taking
        // it for one.
        if (!handler) throw std::logic_error("no handler for " + kind + " " + name);
        BusinessRequest request;
        request.serverType = serverType;
        request.frame.text = text;
        // The result is not looked at, so a text that does not parse still goes on to the handler.
        ParseRequestText(text, request.text);
        return handler(request, sim_.market());
    }

    // The test framework builds a new fixture for each test, so what one test books is not seen by
    // the next.
    SimService sim_;
    std::string uid_, uidN_, token_;
};

TEST_F(StrictPortfolioTexts, ListAndLookupTextsMustBeExact) {
    const std::string list = "$-grp\r\n$name=GROUP_TITLEGROUPACCOUNT\r\n$combinStyle=1,userAccount=" + uid_ +
                             ",styleMode=0,byMode=1,RequestServiceType=1";
    EXPECT_FALSE(Ask("grp", "GROUP_TITLEGROUPACCOUNT", list).isError);
    // In order: a line break at the end, a missing "$", two keys swapped, an unknown key, a user
    // without a session, and a head that names another kind than the handler's.
    const std::string refused[] = {
        list + "\r\n",
        "$-grp\r\n$name=GROUP_TITLEGROUPACCOUNT\r\ncombinStyle=1,userAccount=" + uid_ +
            ",styleMode=0,byMode=1,RequestServiceType=1",
        "$-grp\r\n$name=GROUP_TITLEGROUPACCOUNT\r\n$userAccount=" + uid_ +
            ",combinStyle=1,styleMode=0,byMode=1,RequestServiceType=1",
        list + ",extra=1",
        "$-grp\r\n$name=GROUP_TITLEGROUPACCOUNT\r\n$combinStyle=1,userAccount=U-nobody,styleMode=0,byMode=1,"
        "RequestServiceType=1",
        "$-rpt\r\n$name=GROUP_TITLEGROUPACCOUNT\r\n$combinStyle=1,userAccount=" + uid_ +
            ",styleMode=0,byMode=1,RequestServiceType=1",
    };
    for (const std::string& text : refused)
        EXPECT_THROW(Ask("grp", "GROUP_TITLEGROUPACCOUNT", text), std::invalid_argument) << text;

    const std::string lookup =
        "$-grp\r\n$name=GROUP_GetGroupInfo\r\n$combinStyle=1,uId=" + uid_ +
        ",combinCode=GROWTH01|STAR88,combinName=,groupId=5001,accountId=,isLevel=0,isFollowed=1,"
        "RequestServiceType=1";
    EXPECT_THROW(Ask("grp", "GROUP_GetGroupInfo", lookup),
                 std::invalid_argument);  // two codes, one followed id
}

TEST_F(StrictPortfolioTexts, ReportsMustAddressAPortfolioAsItIs) {
    // The key for the unused address stays in the text with an empty value; here that is groupId.
    const std::string hold =
        "$-grp\r\n$name=GROUP_POSITIONDETAILHIS\r\n$combinStyle=1,groupId=,accountId=ACC5001,"
        "date=2024-03-15,Level=1,RequestServiceType=1";
    EXPECT_FALSE(Ask("grp", "GROUP_POSITIONDETAILHIS", hold).isError);
    // After the group address come a combinStyle that does not fit this account, a date with
    // slashes, and level 0 for an account at level 1.
    const std::string refused[] = {
        // level 1 portfolios are addressed by account, never by group
        "$-grp\r\n$name=GROUP_POSITIONDETAILHIS\r\n$combinStyle=1,groupId=5001,accountId=,date=2024-03-15,"
        "Level=1,"
        "RequestServiceType=1",
        "$-grp\r\n$name=GROUP_POSITIONDETAILHIS\r\n$combinStyle=2,groupId=,accountId=ACC5001,date=2024-03-15,"
        "Level=1,"
        "RequestServiceType=1",
        "$-grp\r\n$name=GROUP_POSITIONDETAILHIS\r\n$combinStyle=1,groupId=,accountId=ACC5001,date=2024/03/"
        "15,Level=1,"
        "RequestServiceType=1",
        "$-grp\r\n$name=GROUP_POSITIONDETAILHIS\r\n$combinStyle=1,groupId=,accountId=ACC5001,date=2024-03-15,"
        "Level=0,"
        "RequestServiceType=1",
    };
    for (const std::string& text : refused)
        EXPECT_THROW(Ask("grp", "GROUP_POSITIONDETAILHIS", text), std::invalid_argument) << text;
    EXPECT_THROW(
        Ask("grp", "GROUP_CHANGECASHOHISTORY",
            "$-grp\r\n$name=GROUP_CHANGECASHOHISTORY\r\n$combinStyle=2,accountId=ACC5003,startDate=20240101,"
            "endDate=20240301,RequestServiceType=1"),
        std::invalid_argument);
}

TEST_F(StrictPortfolioTexts, SeriesAreExactAndServedOnTheirOwnServer) {
    // The text stops at "token=" so that the same series can be sent to two server types with the
    // token appended.
    const std::string series =
        "$-api\r\n$name=zr_csd\r\n$secucode=ACC5001-1\r\n$subfname=NAV,StartDate=2024-03-01,"
        "EndDate=2024-03-29,PERIOD=1,token=";
    EXPECT_FALSE(Ask("api", "zr_csd", series + token_, 12).isError);
    // This text was just accepted on server type 12, so the server type alone causes the refusal.
    EXPECT_THROW(Ask("api", "zr_csd", series + token_, 3), std::invalid_argument);
    // Here the two dates are swapped and PERIOD is absent.
    EXPECT_THROW(Ask("api", "zr_csd",
                     "$-api\r\n$name=zr_csd\r\n$secucode=ACC5001-1\r\n$subfname=NAV,EndDate=2024-03-29,"
                     "StartDate=2024-03-01,token=" +
                         token_,
                     12),
                 std::invalid_argument);
}

TEST_F(StrictPortfolioTexts, EconomicDatabaseCallsMustBeExact) {
    // The arguments stand in parentheses, parted by "|", with userid first.
    const std::string values =
        "$-edb\r\n$indicate(userid=" + uidN_ + "|name=ZRM00000001|startDate=2020-01-01)";
    EXPECT_FALSE(Ask("edb", "indicate", values, 6).isError);
    // In order: a user without a session, enddate ahead of startDate, name ahead of userid, no
    // closing parenthesis, a line break at the end, and a date with slashes.
    const std::string refused[] = {
        "$-edb\r\n$indicate(userid=N-nobody|name=ZRM00000001)",
        "$-edb\r\n$indicate(userid=" + uidN_ + "|name=ZRM00000001|enddate=2020-01-01|startDate=2019-01-01)",
        "$-edb\r\n$indicate(name=ZRM00000001|userid=" + uidN_ + ")",
        "$-edb\r\n$indicate(userid=" + uidN_ + "|name=ZRM00000001",
        values + "\r\n",
        "$-edb\r\n$indicate(userid=" + uidN_ + "|name=ZRM00000001|startDate=2020/01/01)",
    };
    for (const std::string& text : refused)
        EXPECT_THROW(Ask("edb", "indicate", text, 6), std::invalid_argument) << text;
    // indicate accepts these same arguments, but latestindicate does not take a startDate.
    EXPECT_THROW(
        Ask("edb", "latestindicate",
            "$-edb\r\n$latestindicate(userid=" + uidN_ + "|name=ZRM00000001|startDate=2020-01-01)", 6),
        std::invalid_argument);
    // This text has a doubled "$" and lacks the userid.
    EXPECT_THROW(Ask("edb", "indicatedetaile",
                     "$-edb\r\n$$indicatedetaile(name=ZRM00000001|columns=STR_MACROID,STR_UNIT)", 6),
                 std::invalid_argument);
    EXPECT_THROW(
        Ask("edb", "indicatedetaile",
            "$-edb\r\n$indicatedetaile(userid=" + uidN_ + "|name=ZRM00000001|columns=STR_MACROID,STR_COLOUR)",
            6),
        std::invalid_argument);
}

TEST_F(StrictPortfolioTexts, OperationsMustBeExactAndAreBookedWholeOrNotAtAll) {
    // The id is read from the market, so the test does not depend on how ids are assigned.
    const std::string id = std::to_string(sim_.market().Find("600000.SH")->securityId);
    const std::string head =
        "$-gop\r\n$name=Group_CompImportBatchOperation\r\n$combinStyle=1,accountId=ACC5001,"
        "importMode=0,autoAddCash=0,priceMode=0,testMode=0,remark=%61,opUser=" +
        uid_ + ",quoteTime=,data1=";
    // The line lacks its last field, a counter that starts at 0 and rises by 1 within the batch;
    // the order below adds 0 to the first copy and 1 to the second. A positive share count buys
    // and a negative one sells.
    const std::string line = "1|" + id + "|100|10.500000|-1|20240315150000|";
    const std::string tail = ",data2=,data3=,data4=,data5=";
    const std::string order = head + line + "0\xE2\x97\x87" + line + "1" + tail;
    // Reads the position report for 2024-03-15, the day of the trades, so a booked trade changes
    // its body. Comparing bodies shows whether a request left anything behind.
    const auto holding = [this] {
        const std::string hold =
            "$-grp\r\n$name=GROUP_POSITIONDETAILHIS\r\n$combinStyle=1,groupId=,"
            "accountId=ACC5001,date=2024-03-15,Level=1,RequestServiceType=1";
        return Ask("grp", "GROUP_POSITIONDETAILHIS", hold).body;
    };
    // This has to be read before the first order, as it is the reference for the comparisons
    // below.
    const std::string before = holding();
    // The last two entries, which have no note of their own, put a value into data3 and add a line
    // break at the end.
    const std::string refused[] = {
        head + line + "0\xA1\xF3" + line + "1" + tail,                          // the separator as GBK bytes
        head + line + "0\xE2\x97\x87" + line + "0" + tail,                      // a counter out of order
        head + "1|" + id + "|100.000000|10.500000|-1|20240315150000|0" + tail,  // a share in decimals
        head + "1|" + id + "|100|10.500000|-1|20240315100000|0" + tail,  // an earlier day not at the close
        head + "2|" + id + "|100|10.500000|-1|20240315150000|0" + tail,  // the id under another type
        head + line + "0,data2=,data3=x,data4=,data5=",
        order + "\r\n",
    };
    for (const std::string& text : refused)
        EXPECT_THROW(Ask("gop", "Group_CompImportBatchOperation", text), std::invalid_argument) << text;
    // The order itself is well formed and is booked further down on the default server type 4; on
    // 12 it is refused.
    EXPECT_THROW(Ask("gop", "Group_CompImportBatchOperation", order, 12), std::invalid_argument);
    EXPECT_EQ(holding(), before);

    // A batch that sells more than the portfolio holds is refused whole.
    const std::string oversell =
        head + line + "0\xE2\x97\x87" + "1|" + id + "|-99999|10.500000|-1|20240315150000|1" + tail;
    // The first line buys 100 and could be booked alone, but the second sells 99999. Such a
    // refusal comes back as a body starting with "0|", not as an exception, because the text is in
    // good form.
    EXPECT_EQ(Ask("gop", "Group_CompImportBatchOperation", oversell).body, "0|not enough 600000.SH to sell");
    EXPECT_EQ(holding(), before);
    // This has to follow the checks for unchanged holdings, since it is the first call that books
    // anything.
    EXPECT_EQ(Ask("gop", "Group_CompImportBatchOperation", order).body, "1|ok");
    EXPECT_NE(holding(), before);

    // The text stops before the second amount so that it can be varied. The two amounts must
    // cancel out: -50 with 40 leaves -10 and is refused, -50 with 50 leaves 0 and passes.
    const std::string transfer =
        "$-gop\r\n$name=Group_ChageCashTrade2Trade\r\n$combinStyle=1,accountId1=ACC5001,"
        "accountId2=ACC5002,date=20240315,time=093000,opCash1=-50.000000,opCash2=";
    const std::string transferTail = ",opUser=" + uid_ + ",quoteTime=,remark=";
    EXPECT_THROW(Ask("gop", "Group_ChageCashTrade2Trade", transfer + "40.000000" + transferTail),
                 std::invalid_argument);
    // The amounts balance here, but the receiving account is empty.
    EXPECT_THROW(
        Ask("gop", "Group_ChageCashTrade2Trade",
            "$-gop\r\n$name=Group_ChageCashTrade2Trade\r\n$combinStyle=1,accountId1=ACC5001,accountId2=,"
            "date=20240315,time=093000,opCash1=-50.000000,opCash2=50.000000" +
                transferTail),
        std::invalid_argument);
    // Only the time differs from the accepted transfer: 100000 instead of 093000.
    EXPECT_THROW(Ask("gop", "Group_ChageCashTrade2Trade",
                     "$-gop\r\n$name=Group_ChageCashTrade2Trade\r\n$combinStyle=1,accountId1=ACC5001,"
                     "accountId2=ACC5002,date=20240315,time=100000,opCash1=-50.000000,opCash2=50.000000" +
                         transferTail),
                 std::invalid_argument);
    EXPECT_EQ(Ask("gop", "Group_ChageCashTrade2Trade", transfer + "50.000000" + transferTail).body, "1|ok");

    // The level is left open because it must match the portfolio: group 5002 is refused at level 1
    // and deleted at level 0.
    const std::string remove =
        "$-gop\r\n$name=PortfolioDeleteOperation\r\n$combinStyle=1,GROUPID=5002,level=";
    // The wrong level has to be tried while the portfolio still exists; after the deletion even
    // the right level is refused.
    EXPECT_THROW(Ask("gop", "PortfolioDeleteOperation", remove + "1,userAccount=" + uid_),
                 std::invalid_argument);
    EXPECT_EQ(Ask("gop", "PortfolioDeleteOperation", remove + "0,userAccount=" + uid_).body, "1|ok");
    // Repeating the accepted text proves that the deletion took effect, since the portfolio can no
    // longer be found.
    EXPECT_THROW(Ask("gop", "PortfolioDeleteOperation", remove + "0,userAccount=" + uid_),
                 std::invalid_argument);
}

}  // namespace
}  // namespace tavrin_sim
