/*
 * Feeds login and special-permission replies, as JSON text, to a login store and checks the
 * rights, limits, type codes and log lines that result. A login is parsed before rights are asked
 * for, since it supplies the permission windows and the server time that later rechecks build on.
 * Tests move time on by adding milliseconds to tick_ between calls, and ClearLog() separates the
 * log lines of one step from those of the next.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/dates.h"
#include "interface/TavrinAPI.h"
#include "session/login_info_mgr.h"
#include "session/user_rights.h"
#include "tests/session/login_store_fixture.h"

namespace tavrin {
namespace {

using testing_store::Compact;
using testing_store::LoginStoreTest;

constexpr uint64_t kDayMs = 24ull * 3600 * 1000;

// Records of one type are alternatives: one window holding the login date, 5 March 2024, is
// enough. Types 7 and 6 have the same two windows in opposite order, so a lookup trusting just the
// first or last record would fail one of them.
TEST_F(LoginStoreTest, CheckPermissionLooksForAnyEntryInsideItsWindow) {
    Json::Value answer = SuccessAnswer("2024-03-05 09:30:00");
    Json::Value& list = answer["Data"]["CustomerPermissionList"];
    list.append(Permission("7", "2023-01-01", "2023-12-31"));  // 7: out, then in
    list.append(Permission("7", "2024-01-01", "2024-12-31"));
    list.append(Permission("6", "2024-01-01", "2024-12-31"));  // 6: in, then out
    list.append(Permission("6", "2023-01-01", "2023-12-31"));
    list.append(Permission("11", "2023-01-01", "2023-12-31"));  // 11: both out
    // An empty end date is not open-ended: the start has passed, yet type 11 stays out of window.
    list.append(Permission("11", "2024-01-01", ""));
    ASSERT_EQ(store().ParseLoginResult(Compact(answer), false), TK_SUCCESS);

    const std::pair<int, int> cases[] = {
        {7, kRightGranted}, {6, kRightGranted}, {11, kRightOutOfWindow}, {31, kRightAbsent}, {8, kRightAbsent},
    };
    for (const auto& [type, expected] : cases) EXPECT_EQ(store().CheckPermission(type), expected) << type;
}

// Logged in on 30 December 2024: subject SA runs through 2024, SB starts on 15 January 2025, and
// the subject of type code 40 matches no permission record.
class CffexRightsTest : public LoginStoreTest {
protected:
    // The subject id joins the two lists: code 31 takes SA's window, 32 takes SB's, and 40 finds
    // none for SX. Two days of ticks are enough to carry this login date past SA's end.
    void SetUp() override {
        LoginStoreTest::SetUp();
        Json::Value answer = SuccessAnswer("2024-12-30 10:00:00");
        answer["Data"]["CustomerPermissionList"].append(Permission("SA", "2024-01-01", "2024-12-31"));
        answer["Data"]["CustomerPermissionList"].append(Permission("SB", "2025-01-15", "2025-12-31"));
        Json::Value cffex(Json::objectValue);
        cffex["ParentCode"] = "500";
        cffex["List"].append(Subject("SA", "31"));
        cffex["List"].append(Subject("SB", "32"));
        cffex["List"].append(Subject("SX", "40"));
        answer["Data"]["SubscriptionList"].append(cffex);
        ASSERT_EQ(store().ParseLoginResult(Compact(answer), false), TK_SUCCESS);
        ClearLog();
    }

    // The store appends to the list it is given, so each call passes a fresh one; the returned
    // count is then the number of lapsed codes.
    std::vector<int> Recheck() {
        std::vector<int> lapsed;
        const int count = store().RecheckCffexAccess(lapsed);
        EXPECT_EQ(count, static_cast<int>(lapsed.size()));
        return lapsed;
    }
};

// A subscribed code without a permission record counts as out of window, like 32, and just the
// empty brackets in the log tell them apart. Code 99 is in no subscription and so counts as
// absent.
TEST_F(CffexRightsTest, AccessAtLoginWithItsLogLines) {
    EXPECT_EQ(store().CheckCffexTypeAccess(31), kRightGranted);
    EXPECT_TRUE(LogLines().empty());

    EXPECT_EQ(store().CheckCffexTypeAccess(32), kRightOutOfWindow);
    EXPECT_EQ(LinesWith("[Zr_Error]"), 1);
    EXPECT_EQ(LinesWith("CFFEX typecode:32 access is not within the validity period [[20250115-20251231] ]."), 1);

    EXPECT_EQ(store().CheckCffexTypeAccess(40), kRightOutOfWindow);
    EXPECT_EQ(LinesWith("CFFEX typecode:40 access is not within the validity period []."), 1);

    EXPECT_EQ(store().CheckCffexTypeAccess(99), kRightAbsent);
    EXPECT_EQ(LinesWith("CFFEX typecode:99 has no access."), 1);
}

// The check date is the login's server time plus the ticks passed since: 30 December plus 2 days,
// then plus 16 more. Each recheck judges the codes afresh, so one can lapse, as 31 does, or come
// into force, as 32 does.
TEST_F(CffexRightsTest, RecheckMovesTheServerDateOnWithTheMonotonicClock) {
    EXPECT_EQ(Recheck(), (std::vector<int>{32, 40}));
    EXPECT_EQ(LinesWith("checkdatetime 20241230:100000"), 1);
    EXPECT_EQ(LinesWith("[Zr_Debug]"), 3);
    EXPECT_EQ(LinesWith("CFFEX typecode:32 access is not within the validity period [[20250115-20251231] ]"), 1);

    // The local clock's own idea of the date plays no part.
    wall_ = MakeTime64(2031, 7, 7, 7, 7, 7);
    tick_ += 2 * kDayMs;  // 1 January 2025: SA has ended
    EXPECT_EQ(Recheck(), (std::vector<int>{31, 32, 40}));
    EXPECT_EQ(store().CheckCffexTypeAccess(31), kRightOutOfWindow);

    tick_ += 16 * kDayMs;  // 17 January 2025: SB has begun
    ClearLog();
    EXPECT_EQ(Recheck(), (std::vector<int>{31, 40}));
    EXPECT_EQ(LinesWith("checkdatetime 20250117:100000"), 1);
    EXPECT_EQ(store().CheckCffexTypeAccess(32), kRightGranted);
    EXPECT_EQ(LinesWith("typecode:99"), 0);
}

// The return value is the size of the whole list after the call, earlier entries included: 7 was
// there, 32 and 40 are appended, so it is 3 and not 2.
TEST_F(CffexRightsTest, RecheckAppendsToTheCallersListAndCountsIt) {
    std::vector<int> lapsed = {7};
    EXPECT_EQ(store().RecheckCffexAccess(lapsed), 3);
    EXPECT_EQ(lapsed, (std::vector<int>{7, 32, 40}));
}

// The tick at login is 4294966796. Cut to 32 bits, the tick 11 hours later would be 39599500,
// smaller than at login, and a plain 64-bit difference of the two would give a wrong date.
TEST_F(LoginStoreTest, RecheckElapsedTimeSurvivesTheThirtyTwoBitTickWrap) {
    tick_ = (uint64_t{1} << 32) - 500;  // a 32-bit tick would wrap half a second after the login
    Json::Value answer = SuccessAnswer("2024-12-31 12:00:00");
    answer["Data"]["CustomerPermissionList"].append(Permission("SA", "2024-01-01", "2024-12-31"));
    Json::Value cffex(Json::objectValue);
    cffex["ParentCode"] = "500";
    cffex["List"].append(Subject("SA", "31"));
    answer["Data"]["SubscriptionList"].append(cffex);
    ASSERT_EQ(store().ParseLoginResult(Compact(answer), false), TK_SUCCESS);

    std::vector<int> lapsed;
    tick_ += 11 * 3600 * 1000;  // 23:00 the same day
    EXPECT_EQ(store().RecheckCffexAccess(lapsed), 0);
    tick_ += 2 * 3600 * 1000;  // 01:00 the next day
    EXPECT_EQ(store().RecheckCffexAccess(lapsed), 1);
    EXPECT_EQ(LinesWith("checkdatetime 20250101:010000"), 1);
}

// Date and time come back as decimal numbers, YYYYMMDD and HHMMSS, so a leading zero vanishes:
// 09:30:07 becomes 93007.
TEST(SplitTime64, LocalDateAndTimeOfATimeValue) {
    int date = -1;
    int time = -1;
    SplitTime64(MakeTime64(2024, 3, 5, 9, 30, 7), date, time);
    EXPECT_EQ(date, 20240305);
    EXPECT_EQ(time, 93007);
    SplitTime64(MakeTime64(1999, 12, 31, 23, 59, 59), date, time);
    EXPECT_EQ(date, 19991231);
    EXPECT_EQ(time, 235959);
}

TEST_F(LoginStoreTest, SpecialPermissionFailuresLeaveTheDefaults) {
    struct Case {
        const char* reply;
        int result;
        const char* logPart;
    };
    // An empty reply or a code other than 200 is an HTTP error, and an absent code reads as 0.
    // Broken JSON, missing data or a member of the wrong kind is a data error. The reply with msg
    // 5 also lacks data but reports the parse failure, so msg is read first.
    const Case cases[] = {
        {"", TK_ERR_HTTP, "http post ret string is empty."},
        {"{\"code\":", TK_ERR_PARSE_DATA, "ret is not json, parse fail. ret:{\"code\":"},
        {R"({"code":500,"msg":"busy"})", TK_ERR_HTTP, R"(code:500, ret:{"code":500,"msg":"busy"})"},
        {R"({})", TK_ERR_HTTP, "code:0, ret:{}"},
        {R"({"code":200})", TK_ERR_PARSE_DATA, "data is empty."},
        {R"({"code":200,"data":null})", TK_ERR_PARSE_DATA, "data is empty."},
        {R"({"code":"200"})", TK_ERR_PARSE_DATA, R"(json parse fail. ret:{"code":"200"})"},
        {R"({"code":200,"msg":5})", TK_ERR_PARSE_DATA, "json parse fail."},
        {R"({"code":200,"data":"x"})", TK_ERR_PARSE_DATA, "json parse fail."},
        {R"({"code":200,"data":{"parentCode":103}})", TK_ERR_PARSE_DATA, "json parse fail."},
        {R"([200])", TK_ERR_PARSE_DATA, "json parse fail."},
    };
    for (const Case& c : cases) {
        ClearLog();
        EXPECT_EQ(store().ParseSpecialPermission(c.reply), c.result) << c.reply;
        EXPECT_EQ(LinesWith(c.logPart), 1) << c.reply;
        EXPECT_EQ(store().CsqRequestLimit(), 10);
        EXPECT_EQ(store().CsqStockCountLimit(), 300);
    }
}

// The elements' additional lists merge into one set, and the empty piece after the comma in "3,"
// adds nothing. The stock count limit ends as the later element's 800.
TEST_F(LoginStoreTest, SpecialPermissionSetsCsqTypesAndLimits) {
    const char* reply =
        R"({"code":200,"msg":"ok","data":{"parentCode":"103","limitNum":"20","list":[)"
        R"({"subjectId":"1","subjectName":"a","additional":"1,2","limit":"500","parentCode":"103"},)"
        R"({"subjectId":"2","subjectName":"b","additional":"3,","limit":"800","parentCode":"103"}]}})";
    EXPECT_EQ(store().ParseSpecialPermission(reply), TK_SUCCESS);
    EXPECT_EQ(store().CsqRequestLimit(), 20);
    EXPECT_EQ(store().CsqStockCountLimit(), 800);
    EXPECT_EQ(store().Snapshot().csqTypeCodes, (std::set<int>{1, 2, 3}));
    EXPECT_EQ(store().Snapshot().csqRequestLimitText, "20");
    EXPECT_EQ(store().Snapshot().csqStockCountLimitText, "800");
    EXPECT_TRUE(store().HasCsqTypeCode(3));
    EXPECT_FALSE(store().HasCsqTypeCode(4));
    EXPECT_EQ(LinesWith("Your csq request limit is 20, csq stock count limit is 800"), 1);

    // Only ever added to until the next login resets them.
    EXPECT_EQ(store().ParseSpecialPermission(R"({"code":200,"data":{"parentCode":"103","list":[{"additional":"9"}]}})"),
              TK_SUCCESS);
    EXPECT_EQ(store().Snapshot().csqTypeCodes, (std::set<int>{1, 2, 3, 9}));
    EXPECT_EQ(store().CsqRequestLimit(), 0);  // a missing limitNum reads as "0"
    // The element without a limit also yields 0 in place of 800: type codes accumulate over
    // replies, while limits are overwritten.
    EXPECT_EQ(store().CsqStockCountLimit(), 0);
    store().ParseLoginResult(Compact(SuccessAnswer()), false);
    EXPECT_TRUE(store().Snapshot().csqTypeCodes.empty());
    EXPECT_EQ(store().CsqRequestLimit(), 10);
    EXPECT_EQ(store().CsqStockCountLimit(), 300);
}

TEST_F(LoginStoreTest, SpecialPermissionOfAnotherParentChangesNothing) {
    const char* reply =
        R"({"code":200,"data":{"parentCode":"104","limitNum":"20","list":[{"additional":"1","limit":"5"}]}})";
    EXPECT_EQ(store().ParseSpecialPermission(reply), TK_SUCCESS);
    EXPECT_EQ(store().CsqRequestLimit(), 10);
    EXPECT_EQ(store().CsqStockCountLimit(), 300);
    EXPECT_TRUE(store().Snapshot().csqTypeCodes.empty());
    EXPECT_EQ(LinesWith("Your csq request limit is 10, csq stock count limit is 300"), 1);
}

// Storing goes piece by piece and is not undone: limitNum and the first element are in place when
// the second one's limit, a number instead of text, stops the parsing. Its code 3 is not stored,
// although it stands before the bad member.
TEST_F(LoginStoreTest, SpecialPermissionKeepsWhatWasStoredBeforeABadElement) {
    const char* reply =
        R"({"code":200,"data":{"parentCode":"103","limitNum":"20","list":[)"
        R"({"additional":"1,2","limit":"500"},{"additional":"3","limit":800}]}})";
    EXPECT_EQ(store().ParseSpecialPermission(reply), TK_ERR_PARSE_DATA);
    EXPECT_EQ(LinesWith("json parse fail."), 1);
    EXPECT_EQ(store().CsqRequestLimit(), 20);
    EXPECT_EQ(store().CsqStockCountLimit(), 500);
    EXPECT_EQ(store().Snapshot().csqTypeCodes, (std::set<int>{1, 2}));
}

}  // namespace
}  // namespace tavrin
