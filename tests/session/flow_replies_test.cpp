// What the account-service objects write and how they read answers, without a peer: the request
// body of every kind, the reply checks with their codes, and the rewrite of an enciphered reply.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/cipher_text.h"
#include "interface/TavrinAPI.h"
#include "session/flow_objects.h"
#include "session/server_list_mgr.h"
#include "tests/session/server_list_fixture.h"

namespace tavrin_test {
namespace {

using tavrin::cflowaccess;

// Calls BuildBody, ParseReply and RewriteEncipheredReply directly and compares their text and
// codes with tables of cases. Bodies depend on the type-to-market table, which the first test
// loads into the process-wide server-list manager before it builds any. The reply tests use the
// process-wide objects where the returned code or the log is the result, and a local object where
// the stored content is compared too. For an enciphered reply the order is rewrite first, then
// parse, and the last test runs both steps on one reply.
struct BodyCase {
    const char* what;
    cflowaccess& object;
    const char* token;
    int count;
    int additional;
    const char* extra;
    int code;
    const char* body;  // without its final line feed
};

// Bodies are compared as whole strings, so the member order (alphabetical), the quoting of numbers
// as text and the left-out members are all part of what is fixed here. A market body turns type 1
// into "SHSZSTOCK" through the table loaded first; type 99 still gives a body, with an empty
// "additional".
TEST(FlowBodyTest, EveryBodyKindWritesItsMembers) {
    // Security type 1 is a share market (index 1); type 99 has no row.
    ASSERT_EQ(tavrin::GetServerListMgr().ParseConfigJson(DocumentJson(
                  ServerJson(3, 1, "127.0.0.1", 1), ",\"GetStockIndexByType\":[{\"value\":1,\"types\":[1]}]")),
              0);
    // In a plain body, 0 leaves "num" out while -2 is written, and "additional" is written for 5
    // but not for 0 or -4. History text takes the place of the market and also suppresses the
    // count of 3. The fund body ignores the 7 and sends its fixed text. Of the lease family, the
    // first request writes count and time, the heartbeat drops the count, and the reset drops
    // both. A missing token, location, type list or sign is refused with TK_ERR_PARAMETER.
    const BodyCase cases[] = {
        {"plain auth", tavrin::GetCpsFlowAccess(), "t", 0, 0, nullptr, 0, R"({"subjectName":"ZR_CPS","tokenID":"t"})"},
        {"plain with additional and negative count", tavrin::GetEdbFlowAccess(), "t", -2, 5, nullptr, 0,
         R"({"additional":"5","num":"-2","subjectName":"ZR_EDB","tokenID":"t"})"},
        {"plain in lower case", tavrin::GetPctransferFlowAccess(), "t", 1, -4, nullptr, 0,
         R"({"num":"1","subjectName":"pctransfer","tokenID":"t"})"},
        {"plain without token", tavrin::GetCpsFlowAccess(), "", 0, 0, nullptr, TK_ERR_PARAMETER, ""},
        {"market from the type", tavrin::GetChmcFlowAccess(), "t", 2, 1, nullptr, 0,
         R"({"additional":"SHSZSTOCK","num":"2","subjectName":"ZR_CHMC","tokenID":"t"})"},
        {"market of an unknown type", tavrin::GetChmcFlowAccess(), "t", 0, 99, nullptr, 0,
         R"({"additional":"","subjectName":"ZR_CHMC","tokenID":"t"})"},
        {"market history text", tavrin::GetChmcFlowAccess(), "t", 3, 1, "SHSZSTOCK_2019|SHSZSTOCK_2020", 0,
         R"({"additional":"SHSZSTOCK_2019|SHSZSTOCK_2020","subjectName":"ZR_CHMC","tokenID":"t"})"},
        {"fund", tavrin::GetChqFlowAccess(), "t", 4, 7, nullptr, 0,
         R"({"additional":"FUNDPR","num":"4","subjectName":"ZR_CHQ","tokenID":"t"})"},
        {"lease count", tavrin::GetCnqBkFlowAccess(), "t", 4, 85, "loc", 0,
         R"({"existTime":"85","locationID":"loc","moduleID":"00000183","num":"4","tokenID":"t"})"},
        {"lease without location", tavrin::GetCsqFlowAccess(), "t", 4, 85, nullptr, TK_ERR_PARAMETER, ""},
        {"heartbeat", tavrin::GetCnqCodeFlowHeartbeat(), "t", 3, 85, "loc", 0,
         R"({"existTime":"85","locationID":"loc","moduleID":"00000182","tokenID":"t"})"},
        {"reset", tavrin::GetCsqFlowAccessZero(), "t", 0, 85, "loc", 0,
         R"({"locationID":"loc","moduleID":"00000235","tokenID":"t"})"},
        {"types", tavrin::GetTypesCheck(), "t", 0, 0, "1,2,216", 0, R"({"tokenID":"t","typeCodes":"1,2,216"})"},
        {"types missing", tavrin::GetTypesCheck(), "t", 0, 0, "", TK_ERR_PARAMETER, ""},
        {"token only", tavrin::GetCsqTypeCode(), "t", 0, 0, nullptr, 0, R"({"tokenID":"t"})"},
        {"file", tavrin::GetCheckConfigNew(), "t", 0, 0, "d41d8cd9", 0,
         R"({"fileName":"config%2Ee","sign":"d41d8cd9","tokenID":"t"})"},
        {"file without sign", tavrin::GetCheckConfigNew(), "t", 0, 0, nullptr, TK_ERR_PARAMETER, ""},
        {"text needing escapes", tavrin::GetCpsFlowAccess(), "a\"b\\c", 0, 0, nullptr, 0,
         R"({"subjectName":"ZR_CPS","tokenID":"a\"b\\c"})"},
    };
    for (const BodyCase& c : cases) {
        std::string body;
        EXPECT_EQ(c.object.BuildBody(body, c.token, c.count, c.additional, c.extra), c.code) << c.what;
        // The refused rows carry an empty body as filler, so the text is compared for successful
        // rows alone.
        if (c.code == 0) {
            // BuildBody ends the JSON with a line feed, which the table leaves out to stay
            // readable.
            EXPECT_EQ(body, std::string(c.body) + "\n") << c.what;
        }
    }
}

struct ReplyCase {
    const char* reply;
    int code;
};

// Compares codes alone, so the rows do not depend on each other's order. The kind and the reply
// are printed because the same reply can be right for one kind and wrong for another.
void ExpectReplies(cflowaccess& object, const char* kind, const std::vector<ReplyCase>& cases) {
    for (const ReplyCase& c : cases) EXPECT_EQ(object.ParseReply(c.reply), c.code) << kind << ": " << c.reply;
}

TEST(FlowReplyTest, EachReplyKindChecksCodeAndData) {
    // The code is judged before the data: 500 with a granted list is still TK_ERR_HTTP. After a
    // 200, the data must be a non-empty array of objects with a boolean flag, otherwise the result
    // is TK_ERR_PARSE_DATA. An element may lack "returnCode" when its flag is true, while
    // returnCode 3 without a flag counts as a refusal.
    ExpectReplies(tavrin::GetCpsFlowAccess(), "list",
                  {{"", TK_ERR_HTTP},
                   {"<html>busy</html>", TK_ERR_PARSE_DATA},
                   {R"({"msg":"no code"})", TK_ERR_HTTP},
                   {R"({"code":500,"data":[{"flag":true}]})", TK_ERR_HTTP},
                   {R"({"code":200,"data":[]})", TK_ERR_PARSE_DATA},
                   {R"({"code":200,"data":{"flag":true}})", TK_ERR_PARSE_DATA},
                   {R"({"code":200,"data":"granted"})", TK_ERR_PARSE_DATA},
                   {R"({"code":200,"data":[{"flag":true},{"flag":true,"returnCode":0}]})", 0},
                   {R"({"code":200,"data":[{"returnCode":3}]})", TK_ERR_INSUFFICIENT_ACCESS},
                   {R"({"code":{"value":200}})", TK_ERR_PARSE_DATA},
                   {R"({"code":200,"data":[{"flag":"yes"}]})", TK_ERR_PARSE_DATA},
                   {R"({"code":200,"data":[7]})", TK_ERR_PARSE_DATA}});
    // This kind needs no data, so a bare code 200 succeeds. A code that is not a plain value is a
    // parse error, unlike a readable code such as 401, which is TK_ERR_HTTP.
    ExpectReplies(tavrin::GetCsqFlowHeartbeat(), "code",
                  {{R"({"code":200})", 0},
                   {R"({"code":401,"msg":"token invalid"})", TK_ERR_HTTP},
                   {"not json", TK_ERR_PARSE_DATA},
                   {R"({"code":[200]})", TK_ERR_PARSE_DATA}});
    // An empty reply is TK_ERR_HTTP, not a parse error, just as for the list kind.
    ExpectReplies(tavrin::GetTypesCheck(), "types",
                  {{"", TK_ERR_HTTP}, {R"({"code":200})", 0}, {R"({"code":404})", TK_ERR_HTTP}});
}

TEST(FlowReplyTest, ListReplyLogsEveryRefusedElement) {
    // The capture has to exist before ParseReply runs, since the lines are written during that
    // call.
    LogCapture logs;
    // The two literals join into one reply, with a granted element between two refused ones. The
    // call returns a single code for the list, so the log is where each refusal can be told apart.
    EXPECT_EQ(tavrin::GetCpsFlowAccess().ParseReply(
                  R"({"code":200,"data":[{"flag":false,"returnCode":11,"returnMsg":"first"},{"flag":true},)"
                  R"({"flag":false,"returnCode":12,"returnMsg":"second"}]})"),
              TK_ERR_INSUFFICIENT_ACCESS);
    EXPECT_TRUE(logs.Has("returnCode:11, returnMsg:first")) << logs.All();
    // This line shows that the check goes on after the first refusal instead of returning at once.
    EXPECT_TRUE(logs.Has("returnCode:12, returnMsg:second")) << logs.All();
}

TEST(FlowReplyTest, ContentReplyKeepsTheFileTextOnlyOnSuccess) {
    // A local object starts without content; the process-wide one could still hold text from
    // another test.
    tavrin::ccheckconfignew object;
    // All rows run on the same object, so their order matters. The failing rows near the top
    // expect "" because nothing has been stored yet, and the last row expects the text stored by
    // the row before it. Codes 4005 and 4007 return 0 with no content, while 200 without a text in
    // "data" is a parse error. The text is kept as received, still in Base64.
    const struct {
        const char* reply;
        int code;
        const char* content;
    } cases[] = {
        {R"({"code":4005,"msg":"no file"})", 0, ""},
        {R"({"code":4007,"msg":"current"})", 0, ""},
        {R"({"code":500})", TK_ERR_HTTP, ""},
        {R"({"code":200})", TK_ERR_PARSE_DATA, ""},
        {R"({"code":200,"data":{"file":"x"}})", TK_ERR_PARSE_DATA, ""},
        {R"({"code":200,"data":"QUJDRA=="})", 0, "QUJDRA=="},
        {"", TK_ERR_HTTP, "QUJDRA=="},  // a failure leaves the last content as it was
    };
    for (const auto& c : cases) {
        EXPECT_EQ(object.ParseReply(c.reply), c.code) << c.reply;
        EXPECT_EQ(object.Content(), c.content) << c.reply;
    }
}

// An enciphered answer as the service sends it: "data" AES-128-ECB under the call's key, as Base64.
std::string EncipheredReply(const std::string& key, const std::string& plain) {
    // The key must hold at least 16 bytes, as that many are read from its data. ECB takes no
    // initialisation vector, hence the null. Base64 has no quotes or backslashes, so the result
    // can go into the JSON text below without escaping.
    const std::string cipher = tavrin::AesCryptText(plain, key.data(), 16, nullptr, tavrin::kAesEncrypt, tavrin::kCipherEcb);
    return "{\"code\":200,\"data\":\"" + cipher + "\",\"msg\":\"success\"}";
}

TEST(FlowEncipheredReplyTest, DataIsReplacedByItsDecipheredForm) {
    // Sixteen characters, the key length of AES-128.
    const std::string key = "0123456789abcdef";
    // Deciphered text that is JSON as a whole goes in as JSON, anything else as an escaped string:
    // "[1] tail" begins like a list but stays a string because text follows it. Missing or empty
    // data leaves the reply unchanged with 0, even under code 401, so judging the code is left to
    // ParseReply.
    const struct {
        const char* what;
        std::string reply;
        int code;
        std::string rewritten;
    } cases[] = {
        {"JSON array", EncipheredReply(key, R"([{"flag":true}])"), 0,
         R"({"code":200,"data":[{"flag":true}],"msg":"success"})"},
        {"plain text", EncipheredReply(key, "config text"), 0, R"({"code":200,"data":"config text","msg":"success"})"},
        {"text with quotes and a line break", EncipheredReply(key, "a\"b\nc"), 0,
         R"({"code":200,"data":"a\"b\nc","msg":"success"})"},
        {"JSON followed by more text", EncipheredReply(key, "[1] tail"), 0,
         R"({"code":200,"data":"[1] tail","msg":"success"})"},
        {"no data", R"({"code":401,"msg":"token invalid"})", 0, R"({"code":401,"msg":"token invalid"})"},
        {"empty data", R"({"code":200,"data":""})", 0, R"({"code":200,"data":""})"},
        {"data not a text", R"({"code":200,"data":{"flag":true}})", TK_ERR_PARSE_DATA, ""},
        {"reply not JSON", "Bad Gateway", TK_ERR_PARSE_DATA, ""},
    };
    for (const auto& c : cases) {
        // The rewrite works in place, so each case needs its own copy of the constant row.
        std::string reply = c.reply;
        EXPECT_EQ(tavrin::RewriteEncipheredReply(reply, key), c.code) << c.what;
        if (c.code == 0) {
            EXPECT_EQ(reply, c.rewritten) << c.what;
        }
    }
    // A text that deciphers to a list reaches the list check as one.
    std::string reply = EncipheredReply(key, R"([{"flag":false,"returnCode":9}])");
    ASSERT_EQ(tavrin::RewriteEncipheredReply(reply, key), 0);
    // Had the list been put back as a string, ParseReply would answer TK_ERR_PARSE_DATA, as it
    // does for "granted" above. The refusal code proves that the element was reached.
    EXPECT_EQ(tavrin::GetCpsFlowAccess().ParseReply(reply), TK_ERR_INSUFFICIENT_ACCESS);
}

}  // namespace
}  // namespace tavrin_test
