// The cross-section, sector-block, trading-status, factor and sector-member handlers read their
// texts strictly: a table of malformed texts, each refused with a 'k' answer, beside the well
// formed ones; an unknown block is refused with 'g' [10008]; the board server refuses a malformed
// board request with data flag 0. (The business server checks their tokens: business_server_test.)
#include <gtest/gtest.h>

#include <string>

#include "sim/css_handlers.h"
#include "sim/sector_handlers.h"
#include "sim/sim_service.h"
#include "sim_test_client.h"

namespace tavrin_sim {
namespace cross_section_handlers_test {

// The zr_css and zr_cses texts share these options. The run starts and ends without a comma, so a
// caller can put it straight after "CLOSE," and must write ",token=" itself.
const char* const kOptions = "PERIOD=1,ADJUSTFLAG=1,CURTYPE=1,PRICETYPE=1,TYPE=1,REPORTDATE=2023-12-31,"
                             "TRADEDATE=2024-03-05,DATAADJUSTTYPE=1";
const char* const kGuid = "0123ABCD-4567-89EF-0123-456789ABCDEF";

// The handler tests call the handlers in process on the service's market, without starting the
// service; the board test is the one that calls Start and opens sockets.
class StrictHandlers : public ::testing::Test {
protected:
    StrictHandlers() {
        // The account is a local copy, and the token is read after CompleteAccount has worked on
        // that copy.
        Account account = sim_.scenario().accounts.front();
        CompleteAccount(account);
        token_ = account.token;
    }

    // Takes the path from text to answer: parse, look the handler up by kind and name, run it. The
    // checks are EXPECTs because Google Test's fatal assertions cannot be used in a function that
    // returns a value.
    Answer Handle(const std::string& text) {
        BusinessRequest request;
        request.serverType = 3;
        request.frame.text = text;
        // The malformed texts must get through this parse as well, so that their refusal is shown
        // to come from the handler and not from the parser.
        EXPECT_TRUE(ParseRequestText(text, request.text)) << text;
        const auto entry = sim_.Handlers().Find(request.text.kind, request.text.name);
        EXPECT_TRUE(entry && entry->handler) << text;
        return entry && entry->handler ? RunHandler(entry->handler, request, sim_.market())
                                       : Answer::Error('k', "no handler");
    }

    // The tail follows "CLOSE," directly, so it must begin with an option. No CR LF is added at
    // the end, since a trailing one makes the text malformed.
    std::string Css(const std::string& tail) {
        return "$-api\r\n$name=zr_css\r\n$secucode=600000.SH\r\n$subfname=CLOSE," + tail;
    }
    // Here the block stands in $publishcode and the $secucode line is present but empty; a filled
    // $secucode is one of the refused texts.
    std::string Cses(const std::string& tail) {
        return "$-api\r\n$name=zr_cses\r\n$secucode=\r\n$publishcode=0001,indicatorsname=CLOSE," + tail;
    }

    SimService sim_;
    std::string token_;
};

TEST_F(StrictHandlers, WellFormedTextsAreAnswered) {
    const std::string texts[] = {
        Css(std::string(kOptions) + ",token=" + token_ + ",SessionId=" + kGuid),
        Cses(std::string(kOptions) + ",token=" + token_),
        "$-ofun\r\n$name=zr_css\r\n$secucode=1:600000.SH,600036.SH#2:000001.SZ\r\n"
        "$subfname=Tradestatus,TradeDate=2024-03-05",
        "$-ofun\r\n$name=zr_csd\r\n$secucode=1:600000.SH\r\n$subfname=TAFACTOR,StartDate=2020-01-01,"
        "EndDate=2024-12-31,period=1",
        "$-ofun\r\n$name=zr_csd\r\n$secucode=1:600000.SH\r\n$subfname=FRONTTAFACTOR,StartDate=2020-01-01,"
        "EndDate=2024-12-31,BaseDate=2024-12-31,period=1",
        "$-rpt\r\n$name=ZR_AB_PUBLISHHISTORYMRMBERS\r\n$publishCode=0001,tradeDate=2024-03-05",
    };
    for (const std::string& text : texts) {
        const Answer answer = Handle(text);
        EXPECT_FALSE(answer.isError) << text << "\n" << answer.text;
    }
}

TEST_F(StrictHandlers, MalformedTextsAreRefused) {
    // Without a SessionId this run is complete for zr_cses but not for zr_css, which is why
    // Css(good) stands in the table below and Cses(good) among the accepted texts.
    const std::string good = std::string(kOptions) + ",token=" + token_;
    // The rows without a note break these rules, in order: zr_cses leaves $secucode empty, codes
    // carry a group prefix such as "1:", dates use dashes, TAFACTOR needs period, FRONTTAFACTOR
    // needs BaseDate, and the member list needs tradeDate and takes no trailing CR LF.
    const std::string texts[] = {
        Css(good + ",SessionId=" + kGuid) + "\r\n",                                  // trailing CR LF
        Css(good + ",SessionId=lower-case-guid"),                                    // SessionId no GUID
        Css(good),                                                                   // SessionId missing
        Css("PERIOD=1,token=" + token_ + ",SessionId=" + kGuid),                     // defaults missing
        "$-api\r\n$name=zr_css\r\nsecucode=600000.SH\r\n$subfname=CLOSE," + good,   // line without "$"
        "$-api\r\n$name=zr_css\r\n$subfname=CLOSE," + good + ",SessionId=" + kGuid,  // code line missing
        Cses(good + ",SessionId=" + kGuid),                                          // a SessionId cses never sends
        Cses("TRADEDATE=2024-03-05,token=" + token_),                               // defaults missing
        "$-api\r\n$name=zr_cses\r\n$secucode=B_0001\r\n$publishcode=0001,indicatorsname=CLOSE," + good,
        "$-ofun\r\n$name=zr_css\r\n$secucode=600000.SH\r\n$subfname=Tradestatus,TradeDate=2024-03-05",
        "$-ofun\r\n$name=zr_css\r\n$secucode=1:600000.SH\r\n$subfname=Tradestatus,TradeDate=2024/3/5",
        "$-ofun\r\n$name=zr_csd\r\n$secucode=1:600000.SH\r\n$subfname=TAFACTOR,StartDate=2020-01-01,"
        "EndDate=2024-12-31",
        "$-ofun\r\n$name=zr_csd\r\n$secucode=1:600000.SH\r\n$subfname=FRONTTAFACTOR,StartDate=2020-01-01,"
        "EndDate=2024-12-31,period=1",
        "$-rpt\r\n$name=ZR_AB_PUBLISHHISTORYMRMBERS\r\n$publishCode=0001",
        "$-rpt\r\n$name=ZR_AB_PUBLISHHISTORYMRMBERS\r\n$publishCode=0001,tradeDate=2024-03-05\r\n",
    };
    for (const std::string& text : texts) {
        const Answer answer = Handle(text);
        EXPECT_TRUE(answer.isError) << text;
        EXPECT_EQ(answer.errorKind, 'k') << text;
    }
}

TEST_F(StrictHandlers, UnknownBlocksGetTheServicesNumberedAnswer) {
    // Block 0001 is answered in the well formed table, so 9999 is what causes the refusal: one
    // unknown block in the list fails the whole request. The form is right, hence 'g' and not 'k'.
    const Answer cses = Handle("$-api\r\n$name=zr_cses\r\n$secucode=\r\n$publishcode=0001,9999,indicatorsname=CLOSE," +
                               std::string(kOptions) + ",token=" + token_);
    EXPECT_TRUE(cses.isError);
    EXPECT_EQ(cses.errorKind, 'g');
    EXPECT_NE(cses.text.find("[10008]"), std::string::npos);
}

TEST_F(StrictHandlers, TheBoardServerRefusesAMalformedRequestWithDataFlagZero) {
    ASSERT_TRUE(sim_.Start(::testing::TempDir() + "strict-boards/"));
    std::string wrongMessage = BoardRequest(0);
    wrongMessage[4] = 1;
    // The well formed request comes last and each request has its own connection, so the run also
    // shows that the server still serves after two refusals.
    for (const std::string& request : {BoardRequest(4), wrongMessage, BoardRequest(2)}) {
        auto socket = ConnectLoopback(sim_.Port(kBoardServerType));
        ASSERT_TRUE(socket && socket->WriteAll(request));
        std::string head;
        ASSERT_TRUE(socket->ReadExact(kBoardHeadSize, head));
        const bool wellFormed = request == BoardRequest(2);
        EXPECT_EQ(head[10], wellFormed ? 1 : 0);
        // The first four bytes of the head give the body length, low byte first. The body is read
        // for refusals too, so a refusal must also send as many bytes as its head announces.
        const uint64_t length = GetLittleEndian(head, 0, 4);
        std::string body;
        ASSERT_TRUE(socket->ReadExact(length, body));
        if (wellFormed) {
            EXPECT_EQ(body, BoardBody(sim_.market(), 2));
        }
    }
    sim_.Stop();
}

}  // namespace cross_section_handlers_test
}  // namespace tavrin_sim
