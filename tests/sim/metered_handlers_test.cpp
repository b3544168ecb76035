// The simulator's metered services judge what they receive: screening texts that are not as the
// client must rewrite them, a wrong screening token, and user-block messages out of form are
// refused; well-formed ones are answered with deterministic data.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "sim/metered_handlers.h"
#include "sim/sim_service.h"

namespace tavrin_sim {
namespace {

// Calls the screening and user-block handlers directly, with no network between. Handle builds the
// request, looks the handler up in the simulator's registry and runs it on the simulator's market;
// Screen wraps screening lines with their head and the valid token before passing them to Handle.
// Refusals come in two forms that the tests keep apart: a malformed text throws
// std::invalid_argument, while a wrong token comes back as an error Answer. The last test skips
// the handlers and calls ScreeningValue itself.
class MeteredHandlers : public ::testing::Test {
protected:
    Answer Handle(const std::string& kind, const std::string& name, const std::string& text, int serverType) {
        BusinessRequest request;
        request.serverType = serverType;
        // The raw text travels beside its parsed form, so both must be filled from the same
        // string.
        request.frame.text = text;
        // User-block messages are split here instead of going through ParseRequestText. What
        // stands before the first separator is not stored, and the later fields are named by
        // number: 1001, 1 and UserBlockService become parameter "1" with value 1 and parameter "2"
        // with value UserBlockService.
        if (kind == kUserBlockKind) {
            request.text.kind = kind;
            request.text.name = name;
            size_t from = text.find(kUserBlockSeparatorUtf8);
            int field = 1;
            while (from != std::string::npos) {
                // The separator is 3 bytes long in UTF-8, hence the steps of 3. After the last
                // one, next is npos and the field runs to the end of the text.
                const size_t next = text.find(kUserBlockSeparatorUtf8, from + 3);
                request.text.params.emplace_back(std::to_string(field++),
                                                 text.substr(from + 3, next == std::string::npos ? next : next - from - 3));
                from = next;
            }
        } else {
            // This call also fills request.text, so it is a needed step and not just a check.
            EXPECT_TRUE(ParseRequestText(text, request.text));
        }
        const auto entry = sim_.Handlers().Find(kind, name);
        EXPECT_TRUE(entry && entry->handler);
        return entry->handler(request, sim_.market());
    }

    Answer Screen(const std::string& lines) {
        return Handle("-filter", "", "$--filter\r\n" + lines + "\r\n$token=" + sim_.scenario().screeningToken,
                      kScreeningServerType);
    }

    SimService sim_;
};

TEST_F(MeteredHandlers, ScreeningTextsNotAsTheClientRewritesThemAreRefused) {
    // The accepted form shows the rules at work: PE is defined by a $# line before the filter and
    // the order use it, texts stand in single quotes and dates between # signs.
    EXPECT_FALSE(Screen("$secucode=600000.SH,000001.SZ\r\n$#PE=zr_css('PETTM')\r\n$filterExpression=PE>1 and "
                        "N='x' and T=#2024-01-02#\r\n$ORDERBY=PE\r\n$TOP=1")
                     .isError);
    const char* refused[] = {
        "$secucode=600000.sh",                                         // codes not upper case
        "$secucode=600000.SH\r\n$filterExpression=T>D(2020-01-02)",   // a date call left
        "$secucode=600000.SH\r\n$filterExpression=N=x",               // a compared text not quoted
        "$secucode=600000.SH\r\n$filterExpression=N='x",              // unbalanced quotes
        "$secucode=600000.SH\r\n$#PE=zr_css(PETTM)",                  // an argument not quoted
        "$secucode=600000.SH\r\n$TOP=1\r\n$ORDERBY=PE",               // options out of order
        "$secucode=B_0001@2024030",                                   // a block date of 7 digits
        "$secucode=600000.SH\r\n$ORDERBY=PE",                         // ordered by no condition
    };
    // Screen adds the valid token to each text, so the token cannot be the cause of these
    // refusals.
    for (const char* lines : refused) EXPECT_THROW(Screen(lines), std::invalid_argument) << lines;

    // This text goes through Handle, since Screen would append the right token.
    const Answer wrongToken =
        Handle("-filter", "", "$--filter\r\n$secucode=600000.SH\r\n$token=0000000000000000", kScreeningServerType);
    EXPECT_TRUE(wrongToken.isError);
    EXPECT_EQ(wrongToken.errorKind, 'g');
}

TEST_F(MeteredHandlers, UserBlockMessagesOutOfFormAreRefused) {
    const std::string sep = kUserBlockSeparatorUtf8;
    // One separator is in GBK bytes. The split on the UTF-8 form leaves it inside a field, so 4
    // parameters result where a full message gives 5.
    const std::string mixed = "1001" + sep + "1" + kUserBlockSeparatorGbk + "UserBlockService" + sep + "api" + sep +
                              "1" + sep + "{\"SearchType\":1}";
    EXPECT_THROW(Handle(kUserBlockKind, "1001", mixed, kUserBlockServerType), std::invalid_argument);
    const std::string fiveFields = "1001" + sep + "1" + sep + "UserBlockService" + sep + "api" + sep + "1";
    EXPECT_THROW(Handle(kUserBlockKind, "1001", fiveFields, kUserBlockServerType), std::invalid_argument);
    // All six fields are present here, so only the user in the second one is at odds.
    const std::string unknownUser =
        "1001" + sep + "no-such-user" + sep + "UserBlockService" + sep + "api" + sep + "1" + sep + "{\"SearchType\":1}";
    EXPECT_THROW(Handle(kUserBlockKind, "1001", unknownUser, kUserBlockServerType), std::invalid_argument);
}

TEST_F(MeteredHandlers, ScreeningValuesAreDeterministicAndCloseIsTheMarketClose) {
    const double pe = ScreeningValue(sim_.market(), "600000.SH", "PETTM", "2020-01-02");
    EXPECT_EQ(pe, ScreeningValue(sim_.market(), "600000.SH", "PETTM", "2020-01-02"));
    // The range is half open: 5 may occur, 95 may not.
    EXPECT_GE(pe, 5.0);
    EXPECT_LT(pe, 95.0);
    // The screening value takes its date as dashed text and the market as an integer, yet both
    // must reach the same close.
    EXPECT_EQ(ScreeningValue(sim_.market(), "600000.SH", "CLOSE", "2024-03-05"),
              *sim_.market().Close("600000.SH", 20240305));
}

}  // namespace
}  // namespace tavrin_sim
