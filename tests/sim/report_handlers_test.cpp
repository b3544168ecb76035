// The report service reads its texts strictly: a table of malformed texts, each refused with a 'k'
// answer, beside well-formed ones of several kinds; an unknown report is refused with 'g' [10005].
// (The business server checks their tokens: business_server_test.)
#include "sim/report_handlers.h"

#include <gtest/gtest.h>

#include <string>

#include "sim/sim_service.h"

namespace tavrin_sim {
namespace {

// The text with the first `from` replaced by `to`.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

class ReportService : public ::testing::Test {
protected:
    ReportService() {
        Account account = sim_.scenario().accounts.front();
        CompleteAccount(account);
        token_ = account.token;
    }

    Answer Handle(const std::string& text) {
        BusinessRequest request;
        request.serverType = 20;
        request.frame.text = text;
        EXPECT_TRUE(ParseRequestText(text, request.text)) << text;
        const auto entry = sim_.Handlers().Find("api", "zr_ctr");
        const BusinessHandler handler = entry ? entry->handler : BusinessHandler();
        EXPECT_TRUE(handler);
        return handler ? RunHandler(handler, request, sim_.market()) : Answer::Error('k', "no handler");
    }

    // A report text with these codes and fields; the token and datacodes follow the fields.
    std::string Text(const std::string& codes, const std::string& report, const std::string& fields) {
        return "$-api\r\n$name=zr_ctr\r\n$secucode=" + codes + "\r\n$subfname=" + report + "," + fields +
               ",token=" + token_ + ",datacodes=" + report;
    }

    SimService sim_;
    std::string token_;
};

TEST_F(ReportService, WellFormedTextsAreAnswered) {
    const std::string texts[] = {
        Text("", "MARGINSECTORINFO", "secucode="),
        Text("600000.SH", "marginsectorinfo", "SECUCODE=600000.SH"),
        Text("", "BALANCESTATEMENTSHSZ",
             "REPORTDATE=2023-12-31,STARTDATE=2023-12-31,ENDDATE=2023-12-31,DATETYPE=0,STATISTICS=1,SORT=1,"
             "LISTSTATE=0,1,secucode="),
        Text("", "INSTHOLDERINFO", "Year=2023,ReportType=年报,REPORTDATE=2023-12-31,OrgType=QFII,secucode="),
        Replaced(Text("", "ADDITIONPLANINFO,IsList=-", "secucode="), "datacodes=ADDITIONPLANINFO,IsList=-",
                 "datacodes=ADDITIONPLANINFO"),
        Text("600000.SH,000001.SZ", "FINREPCORRSTATISTICINFO", "X=1"),
        Text("", "BondBigTradeDetailInfo2", "secucode="),
    };
    for (const std::string& text : texts) {
        const Answer answer = Handle(text);
        EXPECT_FALSE(answer.isError) << text << "\n" << answer.text;
    }
}

TEST_F(ReportService, MalformedTextsAreRefused) {
    const std::string good = Text("", "MARGINSECTORINFO", "secucode=");
    const std::string texts[] = {
        good + "\r\n",  // a line break after the last line
        "$-api\r\n$name=zr_ctr\r\n$secucode=\r\nsubfname=X,secucode=,token=" + token_ +
            ",datacodes=X",                                                                 // no "$"
        "$-api\r\n$name=zr_ctr\r\n$subfname=X,secucode=,token=" + token_ + ",datacodes=X",  // no code line
        Text("600000.SH", "MARGINSECTORINFO", "secucode="),  // codes without SECUCODE=
        Text("", "MARGINSECTORINFO", "X=1"),                 // no codes, no secucode=
        Text("", "MARGINSECTORINFO", "X=1, secucode="),      // a blank
        Replaced(good, "datacodes=MARGINSECTORINFO", "datacodes=OTHER"),
        "$-api\r\n$name=zr_ctr\r\n$secucode=\r\n$subfname=MARGINSECTORINFO,secucode=,datacodes="
        "MARGINSECTORINFO",
        Text("", "BALANCESTATEMENTSHSZ", "REPORTDATE=2023-12-31,secucode="),  // the forced keys missing
        Text("", "INSTHOLDERINFO", "REPORTDATE=2023-12-31,ORGTYPE=4,secucode="),
        Text("", "ISSUEALSTATICSINFO", "SECURITYTYPE=0,secucode="),
        Text("", "HOLDTRADEDETAILINFO", "HOLDTYPE=2,secucode="),
        Text("", "BLOCKTRADEDETAILINFO", "TRADEDATE=2024-01-10,STARTDATE=2024-01-01,secucode="),
        Text("", "BLOCKTRADEWINPROBINFO", "HOLDDAYS=5|10,secucode="),
        Text("", "STOCKINFO", "OLDID=X9123,secucode="),
    };
    for (const std::string& text : texts) {
        const Answer answer = Handle(text);
        EXPECT_TRUE(answer.isError) << text;
        EXPECT_EQ(answer.errorKind, 'k') << text << "\n" << answer.text;
    }
}

TEST_F(ReportService, UnknownReportsAreRefusedWithTheirNumber) {
    const Answer unknown = Handle(Text("", "ABC", "secucode="));
    EXPECT_TRUE(unknown.isError);
    EXPECT_EQ(unknown.errorKind, 'g');
    EXPECT_EQ(unknown.text.substr(unknown.text.size() - 7), "[10005]");
}

}  // namespace
}  // namespace tavrin_sim
