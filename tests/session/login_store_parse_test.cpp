/*
 * Feeds login answers to the store as JSON text and checks what comes back: the result code, the
 * session the store then holds and the log lines written. The fixture gives each store test a new
 * store, with clocks that stand still unless the test moves them, so times can be compared
 * exactly. One store often takes many answers in a row, which works because a parse replaces the
 * session before it. Log lines pile up instead, so the loops that count them clear the log first.
 * Version comparison and token masking are plain functions and are tested without a store.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "interface/TavrinAPI.h"
#include "session/login_info_mgr.h"
#include "tests/session/login_store_fixture.h"

namespace tavrin {
namespace {

using testing_store::Compact;
using testing_store::LoginStoreTest;

// One answer and what it must lead to. State and result are separate because they do not map one
// to one: state 9999 comes with TK_ERR_NO_DATA for an empty answer but with TK_ERR_PARSE_DATA for
// a malformed one.
struct AnswerCase {
    const char* name;
    const char* answer;
    // Changes the meaning of two codes. With true, "20" becomes state 90 and "30" becomes 1030;
    // with false, "20" stays 20 and "30" ends as the unknown state 10000.
    bool accountLogin;
    // The loginState left in the session: 0 for success, 9999 for an answer that gave no session,
    // 10000 for a code the store does not know.
    int state;
    int result;
    const char* logPart;  // a line that must have been written
};

// Every refusal, missing part and wrong kind of member gives its state, result code and line.
TEST_F(LoginStoreTest, AnswerGivesStateResultAndLogLine) {
    // A missing Code and a null Code part ways: the missing one is logged as 9999 and ends in
    // state 10000, while the null one is taken like "0" and fails only because Data is absent. The
    // logged code is not always the final state either: a phone login refused with "30" logs 30
    // but holds 10000, whereas an account login refused with "20" logs the 90 it was turned into.
    const AnswerCase cases[] = {
        {"empty", "", false, 9999, TK_ERR_NO_DATA, "login response is empty."},
        {"not json", "{\"Code\":", false, 9999, TK_ERR_PARSE_DATA, "login response is not json,parse fail."},
        {"elsewhere", R"({"Code":"130"})", false, 130, TK_ERR_LOGIN_COUNT_LIMIT, "login fail: code:130."},
        {"phone unconfirmed", R"({"Code":"20"})", false, 20, TK_ERR_INVALID_MOBILE_ORIGINAL, "login fail: code:20."},
        {"account 20", R"({"Code":"20"})", true, 90, TK_ERR_BAD_USER_OR_PASSWORD, "login fail: code:90."},
        {"account 30", R"({"Code":"30"})", true, 1030, TK_ERR_LOGIN_FAIL, "not support this login type"},
        {"phone 30", R"({"Code":"30"})", false, 10000, TK_ERR_UNKNOWN, "login fail: code:30."},
        {"unknown code", R"({"Code":"7"})", false, 10000, TK_ERR_UNKNOWN, "login fail: code:7."},
        {"no code", R"({"Msg":"x"})", false, 10000, TK_ERR_UNKNOWN, "login fail: code:9999."},
        {"user info", R"({"Code":"1"})", false, 1, TK_ERR_GET_USER_INFO, "code:1."},
        {"token stale", R"({"Code":"10"})", false, 10, TK_ERR_LOGIN_FAIL, "code:10."},
        {"old version", R"({"Code":"50"})", false, 50, TK_ERR_VERSION_EXPIRED, "code:50."},
        {"wrong password", R"({"Code":"90"})", true, 90, TK_ERR_BAD_USER_OR_PASSWORD, "code:90."},
        {"no api access", R"({"Code":"160"})", false, 160, TK_ERR_NO_API_ACCESS, "code:160."},
        {"api expired", R"({"Code":"170"})", false, 170, TK_ERR_API_ACCESS_EXPIRED, "code:170."},
        {"known but unmapped", R"({"Code":"200"})", false, 200, TK_ERR_UNKNOWN, "code:200."},
        {"service 300", R"({"Code":"300"})", false, 300, TK_ERR_LOGIN_SERVICE, "code:300."},
        {"service 500", R"({"Code":"500"})", false, 500, TK_ERR_LOGIN_SERVICE, "code:500."},
        // Code 0 without a session stays "not logged in".
        {"no data", R"({"Code":"0"})", false, 9999, TK_ERR_PARSE_DATA, "Data is empty."},
        {"null code, no data", R"({"Code":null})", false, 9999, TK_ERR_PARSE_DATA, "Data is empty."},
        {"null data", R"({"Code":"0","Data":null})", false, 9999, TK_ERR_PARSE_DATA, "Data is empty."},
        {"no base info", R"({"Code":"0","Data":{}})", false, 9999, TK_ERR_PARSE_DATA, "vBaseInfo is empty."},
        // Members of the wrong kind.
        {"numeric code", R"({"Code":0})", false, 9999, TK_ERR_PARSE_DATA, "not json,parse fail."},
        {"numeric msg", R"({"Code":"130","Msg":3})", false, 9999, TK_ERR_PARSE_DATA, "not json,parse fail."},
        {"array root", R"(["Code"])", false, 9999, TK_ERR_PARSE_DATA, "not json,parse fail."},
        {"text data", R"({"Code":"0","Data":"x"})", false, 9999, TK_ERR_PARSE_DATA, "not json,parse fail."},
        {"array base info", R"({"Code":"0","Data":{"BaseInfo":[]}})", false, 9999, TK_ERR_PARSE_DATA,
         "not json,parse fail."},
        {"numeric token", R"({"Code":"0","Data":{"BaseInfo":{"Token":5}}})", false, 9999, TK_ERR_PARSE_DATA,
         "not json,parse fail."},
        {"text manager", R"({"Code":"0","Data":{"BaseInfo":{},"CustomerManagerInfo":"m"}})", false, 9999,
         TK_ERR_PARSE_DATA, "not json,parse fail."},
        {"numeric permission date",
         R"({"Code":"0","Data":{"BaseInfo":{},"CustomerPermissionList":[{"PermissionType":"7","StartTime":20240101}]}})",
         false, 9999, TK_ERR_PARSE_DATA, "not json,parse fail."},
        {"permission not object", R"({"Code":"0","Data":{"BaseInfo":{},"CustomerPermissionList":[7]}})", false,
         9999, TK_ERR_PARSE_DATA, "not json,parse fail."},
        {"subscriptions object", R"({"Code":"0","Data":{"BaseInfo":{},"SubscriptionList":{"a":1}}})", false, 9999,
         TK_ERR_PARSE_DATA, "not json,parse fail."},
        {"numeric limit",
         R"({"Code":"0","Data":{"BaseInfo":{},"SubscriptionList":[{"ParentCode":"114","LimitNum":5}]}})", false,
         9999, TK_ERR_PARSE_DATA, "not json,parse fail."},
        {"minimal success", R"({"Code":"0","Data":{"BaseInfo":{}}})", false, 0, TK_SUCCESS, ""},
        {"null base members", R"({"Code":"0","Data":{"BaseInfo":{"Token":null},"SubscriptionList":null}})", false,
         0, TK_SUCCESS, ""},
    };
    // All rows go through the same store, so a row also shows that nothing of the row before it
    // decides the outcome.
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Needed for the exact count below: three rows expect "Data is empty." once each, and
        // without clearing the second of them would find two.
        ClearLog();
        EXPECT_EQ(store().ParseLoginResult(c.answer, c.accountLogin), c.result);
        EXPECT_EQ(store().Snapshot().loginState, c.state);
        // The store keeps only the state, not the reason. After state 9999 the later query can
        // therefore say just "not logged in", even where the parse itself returned a more precise
        // code; for other states the two agree.
        EXPECT_EQ(store().GetLoginError(), c.state == 9999 ? TK_ERR_NOT_LOGGED_IN : c.result);
        // An empty logPart, as in the two success rows, makes no claim about the log.
        if (*c.logPart != 0) {
            EXPECT_EQ(LinesWith(c.logPart), 1);
        }
    }
}

// The same answer is parsed twice and only the login kind differs. For an account login the code
// 20 is turned into 90, and the line must then stay away.
TEST_F(LoginStoreTest, SmsLineOnlyForAPhoneOrTokenLoginRefusedWith20) {
    store().ParseLoginResult(R"({"Code":"20"})", false);
    EXPECT_EQ(LinesWith("SXDL"), 1);
    // The first parse left its line in the log, which would spoil the count of 0 below.
    ClearLog();
    store().ParseLoginResult(R"({"Code":"20"})", true);
    EXPECT_EQ(LinesWith("SXDL"), 0);
}

// Sets the state directly, so the mapping is checked apart from parsing. Several states share a
// code (10 and 1030; 300, 400 and 500), and a state outside the table, even a negative one, must
// give TK_ERR_UNKNOWN.
TEST_F(LoginStoreTest, LoginStateMapsToResultCode) {
    const std::pair<int, int> cases[] = {
        {0, TK_SUCCESS},           {1, TK_ERR_GET_USER_INFO},          {10, TK_ERR_LOGIN_FAIL},
        {1030, TK_ERR_LOGIN_FAIL}, {20, TK_ERR_INVALID_MOBILE_ORIGINAL}, {50, TK_ERR_VERSION_EXPIRED},
        {90, TK_ERR_BAD_USER_OR_PASSWORD}, {130, TK_ERR_LOGIN_COUNT_LIMIT}, {160, TK_ERR_NO_API_ACCESS},
        {170, TK_ERR_API_ACCESS_EXPIRED}, {300, TK_ERR_LOGIN_SERVICE},  {400, TK_ERR_LOGIN_SERVICE},
        {500, TK_ERR_LOGIN_SERVICE}, {9999, TK_ERR_NOT_LOGGED_IN},      {200, TK_ERR_UNKNOWN},
        {10000, TK_ERR_UNKNOWN},   {-3, TK_ERR_UNKNOWN},
    };
    for (const auto& [state, code] : cases) {
        store().SetLoginState(state);
        EXPECT_EQ(store().GetLoginError(), code) << "state " << state;
    }
}

// Three logins on one store: a success that fills the fields, the same success again, and a
// refusal that must empty them.
TEST_F(LoginStoreTest, SuccessFillsEverySessionField) {
    Json::Value answer = SuccessAnswer("2024-03-05 09:30:00");
    // A reference, not a copy: the assignments below have to change the answer that is turned into
    // text later.
    Json::Value& base = answer["Data"]["BaseInfo"];
    base["CreateDate"] = "2020-01-01";
    base["NickName"] = "nick";
    base["UserName"] = "user";
    base["RealName"] = "real";
    // Older than LatelyVersion on the next line, which is what brings out the version line checked
    // below.
    base["Version"] = "2.5.4.6";
    base["LatelyVersion"] = "2.5.5.0";
    base["SSO"] = "sso";
    base["IsOverSeasIP"] = true;
    answer["Data"]["CustomerManagerInfo"]["ManagerName"] = "manager";
    answer["Data"]["CustomerManagerInfo"]["ManagerMoblie"] = "138";
    answer["Data"]["CustomerManagerInfo"]["ManagerEmail"] = "m@x";

    ASSERT_EQ(store().ParseLoginResult(Compact(answer), false), TK_SUCCESS);
    const LoginSession s = store().Snapshot();
    EXPECT_EQ(s.loginState, 0);
    EXPECT_EQ(store().GetUniqueId(), "U-1001");
    EXPECT_EQ(store().GetUniqueIdN(), "N-1001");
    EXPECT_EQ(store().GetCtoken(), "ctoken-abc");
    EXPECT_EQ(store().GetUtoken(), "utoken-def");
    EXPECT_EQ(store().GetToken(), "session-token-42");
    EXPECT_EQ(store().GetSessionId(), "sid-77");
    EXPECT_EQ(store().GetUserName(), "user");
    EXPECT_EQ(s.CreateDate, "2020-01-01");
    EXPECT_EQ(s.NickName, "nick");
    EXPECT_EQ(s.RealName, "real");
    EXPECT_EQ(s.SSO, "sso");
    EXPECT_EQ(s.ManagerName, "manager");
    EXPECT_EQ(s.ManagerMoblie, "138");
    EXPECT_EQ(s.ManagerEmail, "m@x");
    EXPECT_TRUE(store().IsOverSeasIP());
    // Taken from NowDate; the test's wall clock stands in 2030 and would give another value.
    EXPECT_EQ(store().ServerTimeAtLogin(), MakeTime64(2024, 3, 5, 9, 30, 0));
    EXPECT_EQ(s.tickAtLogin, tick_.load());
    // The answer holds no location id, so the store makes it up itself: upper-case hex digits in
    // groups of 8, 4, 4, 4 and 12.
    EXPECT_TRUE(std::regex_match(store().GetLocationId(),
                                 std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));
    // Has to be counted before the second login, which writes the line again without the log being
    // cleared.
    EXPECT_EQ(LinesWith("The latest version is TavrinAPI(V2.5.5.0), download from "), 1);

    // A new login starts from nothing: a refusal leaves no trace of the session before it.
    const std::string firstLocation = store().GetLocationId();
    // The text is identical to the first one, so a different location id can only come from the
    // login itself and not from the answer.
    ASSERT_EQ(store().ParseLoginResult(Compact(answer), false), TK_SUCCESS);
    EXPECT_NE(store().GetLocationId(), firstLocation);
    store().ParseLoginResult(R"({"Code":"90"})", true);
    EXPECT_EQ(store().GetToken(), "");
    EXPECT_EQ(store().GetLocationId(), "");
    EXPECT_FALSE(store().IsOverSeasIP());
}

// BaseInfo is complete and valid here and only the subscription list has the wrong kind. The parse
// is all or nothing: token and ids must stay blank although they were readable.
TEST_F(LoginStoreTest, WrongKindLateInTheAnswerLeavesNothingOfIt) {
    Json::Value answer = SuccessAnswer();
    // A text is refused where a list belongs, while a null list is accepted, as the "null base
    // members" row above shows.
    answer["Data"]["SubscriptionList"] = "not a list";
    EXPECT_EQ(store().ParseLoginResult(Compact(answer), false), TK_ERR_PARSE_DATA);
    const LoginSession s = store().Snapshot();
    EXPECT_EQ(s.loginState, 9999);
    EXPECT_EQ(s.Token, "");
    EXPECT_EQ(s.UniqueId, "");
    EXPECT_EQ(s.locationId, "");
}

// The flag is not limited to JSON booleans. Numbers count as true unless zero, so 0.5 must not be
// cut down to 0; texts, arrays and objects go by whether they are empty, so [0] is true despite
// the zero in it.
TEST_F(LoginStoreTest, OverseasFlagFollowsJsonTruth) {
    const std::pair<const char*, bool> cases[] = {
        {"true", true},  {"false", false}, {"1", true},  {"0", false},   {"0.5", true}, {"\"x\"", true},
        {"\"\"", false}, {"[]", false},    {"[0]", true}, {"{}", false}, {"null", false},
    };
    for (const auto& [json, expected] : cases) {
        // Joined by hand so that the value goes in unquoted and keeps its JSON kind. The closing
        // braces end BaseInfo, Data and the root.
        const std::string answer =
            std::string(R"({"Code":"0","Data":{"BaseInfo":{"IsOverSeasIP":)") + json + "}}}";
        ASSERT_EQ(store().ParseLoginResult(answer, false), TK_SUCCESS) << json;
        EXPECT_EQ(store().IsOverSeasIP(), expected) << json;
    }
}

TEST_F(LoginStoreTest, VersionLineOnlyWhenALaterVersionExists) {
    const std::pair<const char*, int> cases[] = {{"2.5.5.0", 1}, {"2.5", 0}, {"2.5.4.6", 0}, {"", 0}};
    for (const auto& [lately, lines] : cases) {
        // The first row writes a line, which would otherwise be counted in the rows that expect
        // none.
        ClearLog();
        Json::Value answer = SuccessAnswer();
        answer["Data"]["BaseInfo"]["Version"] = "2.5.4.6";
        answer["Data"]["BaseInfo"]["LatelyVersion"] = lately;
        store().ParseLoginResult(Compact(answer), false);
        EXPECT_EQ(LinesWith("The latest version is"), lines) << lately;
    }
}

// More pieces win before any number is looked at: "1.0.0" is later than "9.9" because 3 pieces
// beat 2. With equal counts the pieces compare as numbers, so "2.10" is later than "2.9" and
// "2.05" equals "2.5". Empty pieces do not count: "3..1" has two, like "3.1".
TEST(CompareVersionText, PieceCountFirstThenNumericPieces) {
    struct Case {
        const char* a;
        const char* b;
        // Compared exactly, so the function must return -1, 0 or 1 and not just a value of the
        // right sign.
        int expected;
    };
    const Case cases[] = {
        {"2.5.4.6", "2.5.5.0", -1}, {"2.5.4.6", "2.5", 1}, {"2.5.4.6", "2.5.4.6", 0}, {"2.10", "2.9", 1},
        {"3..1", "3.1", 0},         {"1.0.0", "9.9", 1},   {"", "", 0},               {"2.05", "2.5", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(CompareVersionText(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

// NowDate feeds two separate things, the server time and the date that permissions are held
// against. The second is not read directly but shows in whether the 2024 permission is inside its
// window. The clock stays in 2030 during the loop, so falling back to it puts the permission
// outside.
TEST_F(LoginStoreTest, ServerTimeAndReferenceDateFromNowDate) {
    // A permission valid through 2024 shows which reference date the parse took.
    struct Case {
        const char* nowDate;
        int64_t serverTime;  // 0: the wall clock
        bool inWindow;
    };
    const Case cases[] = {
        {"2024-03-05 09:30:00", MakeTime64(2024, 3, 5, 9, 30, 0), true},
        {"2024-03-05", 0, true},          // another length: the clock's time, the text's date
        {"2025-01-01 00:00:00", MakeTime64(2025, 1, 1, 0, 0, 0), false},
        {"", 0, false},                   // no date at all: the clock's date (2030)
        {"garbage", 0, false},
    };
    for (const Case& c : cases) {
        Json::Value answer = SuccessAnswer(c.nowDate);
        // The answer has no permission list yet; append turns the missing member into an array.
        answer["Data"]["CustomerPermissionList"].append(Permission("8", "2024-01-01", "2024-12-31"));
        ASSERT_EQ(store().ParseLoginResult(Compact(answer), false), TK_SUCCESS) << c.nowDate;
        const LoginSession s = store().Snapshot();
        EXPECT_EQ(store().ServerTimeAtLogin(), c.serverTime != 0 ? c.serverTime : wall_.load()) << c.nowDate;
        // Stops the test before the element below is read from an empty list.
        ASSERT_EQ(s.permissions.size(), 1u);
        EXPECT_EQ(s.permissions[0].outOfWindow, !c.inWindow) << c.nowDate;
    }

    // With no date in NowDate the local clock's date stands in.
    wall_ = MakeTime64(2024, 6, 1, 12, 0, 0);
    // The same empty NowDate gave "outside" in the loop. Moving only the clock turns it to
    // "inside", which proves that the clock's date is compared and that a missing date is not
    // simply refused.
    Json::Value answer = SuccessAnswer("");
    answer["Data"]["CustomerPermissionList"].append(Permission("8", "2024-01-01", "2024-12-31"));
    ASSERT_EQ(store().ParseLoginResult(Compact(answer), false), TK_SUCCESS);
    EXPECT_FALSE(store().Snapshot().permissions[0].outOfWindow);
}

// The dates are held against 2024-03-05, the date in NowDate. A window includes both its ends, so
// one that starts and ends on that day is open, and a missing end closes it.
TEST_F(LoginStoreTest, PermissionListKeepsTheFiveTypesWithTheirWindows) {
    Json::Value answer = SuccessAnswer("2024-03-05 09:30:00");
    Json::Value& list = answer["Data"]["CustomerPermissionList"];
    list.append(Permission("8", "2024-01-01", "2024-12-31"));   // inside
    list.append(Permission("7", "2023-01-01", "2023-12-31"));   // ended
    list.append(Permission("6", "2024-01-01", ""));             // no end: outside whatever the dates
    list.append(Permission("11", "2024-04-01", "2024-12-31"));  // not yet begun
    list.append(Permission("31", "2024-03-05", "2024-03-05"));  // the day itself
    list.append(Permission("07", "2024-01-01", "2024-12-31"));  // not exactly a listed type: a subject
    Json::Value noType(Json::objectValue);
    noType["StartTime"] = "2024-01-01";
    list.append(noType);  // type "0": a subject
    ASSERT_EQ(store().ParseLoginResult(Compact(answer), false), TK_SUCCESS);

    const std::vector<permissioninfo> permissions = store().Snapshot().permissions;
    // Seven entries went in. "07" and the one without a type are left out, because the type is
    // matched as exact text before it becomes a number.
    ASSERT_EQ(permissions.size(), 5u);
    // In the order of the answer, not sorted by type.
    const std::pair<int, bool> expected[] = {{8, false}, {7, true}, {6, true}, {11, true}, {31, false}};
    for (size_t i = 0; i < permissions.size(); ++i) {
        EXPECT_EQ(permissions[i].PermissionType, expected[i].first);
        EXPECT_EQ(permissions[i].outOfWindow, expected[i].second) << "type " << expected[i].first;
    }
    EXPECT_EQ(permissions[0].PermissionName, "name 8");
    EXPECT_EQ(permissions[0].StartTime, "2024-01-01");
    EXPECT_EQ(permissions[0].EndTime, "2024-12-31");
}

// Subscription 114 carries three limits: LimitNum for requests, the Limit of subject 00000182 for
// stock codes and that of 00000183 for blocks. Without such an element they are 10, 300 and 10.
TEST_F(LoginStoreTest, NewsLimitsFromSubscription114) {
    struct Case {
        const char* name;
        Json::Value element;
        int requests, stockCodes, blocks;
    };
    Json::Value full(Json::objectValue);
    full["ParentCode"] = "114";
    full["LimitNum"] = "5";
    full["List"].append(Subject("00000182", "", "200"));
    // A subject the limits do not know; its 7 must not turn up in any of them.
    full["List"].append(Subject("00000999", "", "7"));
    // Has no LimitNum, and its only subject has no Limit. Present but without a number means 0,
    // not the default, whereas stock codes keep 300 because their subject is not listed at all.
    Json::Value blocks(Json::objectValue);
    blocks["ParentCode"] = "114";
    Json::Value noLimit = Subject("00000183", "");
    // Subject() always writes a Limit, so it has to be taken out again.
    noLimit.removeMember("Limit");
    blocks["List"].append(noLimit);
    Json::Value other(Json::objectValue);
    other["ParentCode"] = "103";
    other["LimitNum"] = "99";
    other["List"].append(Subject("00000182", "", "1"));

    // The order matters: the last row expects the defaults right after a row that left zeros, so
    // limits must not carry over from one login to the next.
    const Case cases[] = {
        {"stock codes", full, 5, 200, 10},
        {"missing limits read as 0", blocks, 0, 300, 0},
        {"other parent changes nothing", other, 10, 300, 10},
    };
    for (const Case& c : cases) {
        Json::Value answer = SuccessAnswer();
        answer["Data"]["SubscriptionList"].append(c.element);
        ASSERT_EQ(store().ParseLoginResult(Compact(answer), false), TK_SUCCESS) << c.name;
        EXPECT_EQ(store().NewsRequestLimit(), c.requests) << c.name;
        EXPECT_EQ(store().NewsStockCodeLimit(), c.stockCodes) << c.name;
        EXPECT_EQ(store().NewsBlockLimit(), c.blocks) << c.name;
    }
}

// Joins two lists. A subject under "500" names CFFEX types in Additional, and the permissions
// whose type equals its SubjectId supply the date windows. S1 with "31,32," and two permissions
// thus gives both type 31 and type 32 two windows.
TEST_F(LoginStoreTest, CffexTablesFromSubscription500) {
    Json::Value answer = SuccessAnswer("2024-03-05 09:30:00");
    Json::Value& permissions = answer["Data"]["CustomerPermissionList"];
    permissions.append(Permission("S1", "2024-01-01", "2024-12-31"));
    permissions.append(Permission("S9", "2023-01-01", "2023-06-30"));
    permissions.append(Permission("S10", "2025-01-01", "2025-12-31"));
    permissions.append(Permission("S1", "2026-01-01", "2026-12-31"));

    Json::Value earlier(Json::objectValue);  // replaced by the later "500" element
    earlier["ParentCode"] = "500";
    earlier["List"].append(Subject("S1", "77"));
    Json::Value cffex(Json::objectValue);
    cffex["ParentCode"] = "500";
    // The trailing comma here and the leading one in ",33" leave empty pieces, which must not
    // become types of their own.
    cffex["List"].append(Subject("S1", "31,32,"));
    cffex["List"].append(Subject("S9", "33"));
    cffex["List"].append(Subject("S10", ",33"));
    // No permission has this id, so type 40 is known but has no window.
    cffex["List"].append(Subject("S404", "40"));
    answer["Data"]["SubscriptionList"].append(earlier);
    answer["Data"]["SubscriptionList"].append(cffex);
    ASSERT_EQ(store().ParseLoginResult(Compact(answer), false), TK_SUCCESS);

    const LoginSession s = store().Snapshot();
    // The types are 31, 32, 33 and 40; one entry made from an empty piece would raise the count to
    // five.
    ASSERT_EQ(s.cffexSubjects.size(), 4u);
    EXPECT_EQ(s.cffexSubjects.count(77), 0u);
    // Dates lose their hyphens, each window ends with a space, and one subject's windows follow
    // the order of the permission list.
    const std::string s1Dates = "[20240101-20241231] [20260101-20261231] ";
    EXPECT_EQ(s.cffexDateTexts.at(31), s1Dates);
    EXPECT_EQ(s.cffexDateTexts.at(32), s1Dates);
    ASSERT_EQ(s.cffexSubjects.at(31).size(), 2u);
    // On 2024-03-05 the 2024 window is open and the 2026 one has not begun. Both are kept, as
    // closed windows are marked and not dropped.
    EXPECT_FALSE(s.cffexSubjects.at(31)[0].outOfWindow);
    EXPECT_TRUE(s.cffexSubjects.at(31)[1].outOfWindow);
    // Subject ids in byte order: "S10" before "S9".
    EXPECT_EQ(s.cffexDateTexts.at(33), "[20250101-20251231] [20230101-20230630] ");
    EXPECT_TRUE(s.cffexSubjects.at(40).empty());
    EXPECT_EQ(s.cffexDateTexts.at(40), "");
    EXPECT_EQ(LinesWith("CFFEX type 31 access date:" + s1Dates), 1);
    // The line break right after the colon makes sure that no dates follow.
    EXPECT_EQ(LinesWith("CFFEX type 40 access date:\n"), 1);
}

// The answer is handed to the recorder with its tokens starred out, one star per character, so the
// length of the text stays the same.
TEST_F(LoginStoreTest, RecordedAnswerMasksEveryToken) {
    Json::Value answer = SuccessAnswer();
    // Puts a token's value outside its own member. Masking has to go by value, not just by member
    // name, to catch it.
    answer["Msg"] = "your token is session-token-42";
    const std::string text = Compact(answer);
    store().ParseLoginResult(text, false);

    ASSERT_EQ(records_.size(), 1u);
    EXPECT_EQ(records_[0].name, "loginresult");
    EXPECT_EQ(records_[0].serverType, 19);
    const std::string& recorded = records_[0].text;
    EXPECT_EQ(recorded.size(), text.size());
    for (const char* secret : {"ctoken-abc", "utoken-def", "session-token-42", "sid-77"}) {
        EXPECT_EQ(recorded.find(secret), std::string::npos) << secret;
    }
    // The token has 16 characters, hence 16 stars.
    EXPECT_NE(recorded.find("\"Token\":\"****************\""), std::string::npos);
    EXPECT_NE(recorded.find("your token is ****************"), std::string::npos);
    EXPECT_NE(recorded.find("N-1001"), std::string::npos);  // not a token
}

// Works on the raw text, so an answer that is cut off or no JSON at all can be passed too. A value
// without its closing quote is masked up to the end of the text.
TEST(MaskLoginTokens, MasksCutOffEscapedAndSpacedValues) {
    // An escaped value counts its backslash: a\"b is four characters and gives four stars. A value
    // is also replaced inside a longer text, so "sid9x" becomes "****x". Where one token begins
    // another, the longer must be masked first: starring "abc" first would turn "abcdef" into
    // "***def" and leave its tail readable. Empty and numeric tokens change nothing.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"Data":{"BaseInfo":{"Token":"abcdef)", R"({"Data":{"BaseInfo":{"Token":"******)"},
        {R"({"Utoken" : "a\"b", "x":"a\"b"})", R"({"Utoken" : "****", "x":"****"})"},
        {R"({"SessionID":"sid9","Ctoken":"", "Other":"sid9x"})", R"({"SessionID":"****","Ctoken":"", "Other":"****x"})"},
        {R"({"Token":"abc","Ctoken":"abcdef"})", R"({"Token":"***","Ctoken":"******"})"},
        {R"({"Token":5})", R"({"Token":5})"},
        {"not json at all", "not json at all"},
    };
    for (const auto& [answer, masked] : cases) EXPECT_EQ(MaskLoginTokens(answer), masked) << answer;
}

}  // namespace
}  // namespace tavrin
