// The simulator's portfolio and economic-database handlers judge request texts strictly: lines,
// keys in order, and the identities of a session its login server issued.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "sim/business_server.h"
#include "sim/sim_service.h"

namespace tavrin_sim {
namespace {

class StrictPortfolioTexts : public ::testing::Test {
protected:
    StrictPortfolioTexts() {
        const Account& account = sim_.scenario().accounts.front();
        sim_.Sessions().Issue(account.uniqueId, account.sessionId);
        uid_ = account.uniqueId;
        uidN_ = account.uniqueIdN;
        token_ = account.token;
    }

    // The handler's answer; a refusal throws std::invalid_argument.
    Answer Ask(const std::string& kind, const std::string& name, const std::string& text,
               int serverType = 4) {
        const auto entry = sim_.Handlers().Find(kind, name);
        const BusinessHandler handler = entry ? entry->handler : BusinessHandler();
        if (!handler) throw std::logic_error("no handler for " + kind + " " + name);
        BusinessRequest request;
        request.serverType = serverType;
        request.frame.text = text;
        ParseRequestText(text, request.text);
        return handler(request, sim_.market());
    }

    SimService sim_;
    std::string uid_, uidN_, token_;
};

TEST_F(StrictPortfolioTexts, ListAndLookupTextsMustBeExact) {
    const std::string list = "$-grp\r\n$name=GROUP_TITLEGROUPACCOUNT\r\n$combinStyle=1,userAccount=" + uid_ +
                             ",styleMode=0,byMode=1,RequestServiceType=1";
    EXPECT_FALSE(Ask("grp", "GROUP_TITLEGROUPACCOUNT", list).isError);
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
    const std::string hold =
        "$-grp\r\n$name=GROUP_POSITIONDETAILHIS\r\n$combinStyle=1,groupId=,accountId=ACC5001,"
        "date=2024-03-15,Level=1,RequestServiceType=1";
    EXPECT_FALSE(Ask("grp", "GROUP_POSITIONDETAILHIS", hold).isError);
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

TEST_F(StrictPortfolioTexts, SeriesNeedTheIssuedTokenOnTheirOwnServer) {
    const std::string series =
        "$-api\r\n$name=zr_csd\r\n$secucode=ACC5001-1\r\n$subfname=NAV,StartDate=2024-03-01,"
        "EndDate=2024-03-29,PERIOD=1,token=";
    EXPECT_FALSE(Ask("api", "zr_csd", series + token_, 12).isError);
    EXPECT_THROW(Ask("api", "zr_csd", series + "forged", 12), std::invalid_argument);
    EXPECT_THROW(Ask("api", "zr_csd", series + token_, 3), std::invalid_argument);
    EXPECT_THROW(Ask("api", "zr_csd",
                     "$-api\r\n$name=zr_csd\r\n$secucode=ACC5001-1\r\n$subfname=NAV,EndDate=2024-03-29,"
                     "StartDate=2024-03-01,token=" +
                         token_,
                     12),
                 std::invalid_argument);
}

TEST_F(StrictPortfolioTexts, EconomicDatabaseCallsMustBeExact) {
    const std::string values =
        "$-edb\r\n$indicate(userid=" + uidN_ + "|name=ZRM00000001|startDate=2020-01-01)";
    EXPECT_FALSE(Ask("edb", "indicate", values, 6).isError);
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
    EXPECT_THROW(
        Ask("edb", "latestindicate",
            "$-edb\r\n$latestindicate(userid=" + uidN_ + "|name=ZRM00000001|startDate=2020-01-01)", 6),
        std::invalid_argument);
    EXPECT_THROW(Ask("edb", "indicatedetaile",
                     "$-edb\r\n$$indicatedetaile(name=ZRM00000001|columns=STR_MACROID,STR_UNIT)", 6),
                 std::invalid_argument);
    EXPECT_THROW(
        Ask("edb", "indicatedetaile",
            "$-edb\r\n$indicatedetaile(userid=" + uidN_ + "|name=ZRM00000001|columns=STR_MACROID,STR_COLOUR)",
            6),
        std::invalid_argument);
}

}  // namespace
}  // namespace tavrin_sim
