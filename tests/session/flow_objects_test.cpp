// The process-wide account-service objects against the simulated service: each one's path and
// body are accepted, the special permissions are read once per session (also by two threads at
// once), and the configuration content is fetched only when the service has a newer file.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "session/flow_objects.h"
#include "sim/http_server.h"
#include "tests/session/flow_fixture.h"

namespace tavrin_test {
namespace {

using tavrin::FlowRequest;

// Sends requests through the process-wide account objects and judges them by what the simulator
// logged or counted for each path. The base setup has to run first: it restores the service,
// empties the log and the counts, loads the service's URL into the server list and marks the
// session as logged in. The objects outlive a single test, so this class also clears the
// permission mark that ReadPermissionOnce goes by. The tests then use FlowRequest for one post,
// FetchContent for the configuration text and ReadPermissionOnce for the guarded read.
class FlowObjectTest : public FlowServiceTest {
protected:
    void SetUp() override {
        FlowServiceTest::SetUp();
        // A mark left by an earlier test would let ReadPermissionOnce return 0 without a post, and
        // the call counts expected below would come out one too low.
        tavrin::GetCsqTypeCode().ResetPermissionRead();
    }
};

// One request for each object, so an object set up with the wrong path, subject or module shows up
// under its own name.
TEST_F(FlowObjectTest, EveryObjectIsAcceptedByItsService) {
    struct Row {
        tavrin::cflowaccess& object;
        const char* path;
        const char* marker;  // a member the service must have received
        // What this means depends on the object's body: market history text, type list, location
        // or file sign. It is null where the body needs none.
        const char* extra;
    };
    // The ZR_CHQ marker spans two neighbouring members. It matches because the count is 0, which
    // leaves out "num"; with count 4 that member would stand between "additional" and
    // "subjectName".
    const Row rows[] = {
        {tavrin::GetCstFlowAccess(), "/api/auth", R"("subjectName":"ZR_CST")", nullptr},
        {tavrin::GetCscFlowAccess(), "/api/auth", R"("subjectName":"ZR_CSC")", nullptr},
        {tavrin::GetChmcFlowAccess(), "/api/auth", R"("subjectName":"ZR_CHMC")", "SHSZSTOCK_2020"},
        {tavrin::GetCmcFlowAccess(), "/api/auth", R"("subjectName":"ZR_CMC")", nullptr},
        {tavrin::GetCpsFlowAccess(), "/api/auth", R"("subjectName":"ZR_CPS")", nullptr},
        {tavrin::GetCfcFlowAccess(), "/api/auth", R"("subjectName":"ZR_CFC")", nullptr},
        {tavrin::GetCecFlowAccess(), "/api/auth", R"("subjectName":"ZR_CEC")", nullptr},
        {tavrin::GetZxgSectorFlowAccess(), "/api/auth", R"("subjectName":"ZR_SECTOR")", nullptr},
        {tavrin::GetPorderFlowAccess(), "/api/auth", R"("subjectName":"PORDER")", nullptr},
        {tavrin::GetPqueryFlowAccess(), "/api/auth", R"("subjectName":"PQUERY")", nullptr},
        {tavrin::GetPcreateFlowAccess(), "/api/auth", R"("subjectName":"PCREATE")", nullptr},
        {tavrin::GetPdeleteFlowAccess(), "/api/auth", R"("subjectName":"PDELETE")", nullptr},
        {tavrin::GetPctransferFlowAccess(), "/api/auth", R"("subjectName":"pctransfer")", nullptr},
        {tavrin::GetPreportFlowAccess(), "/api/auth", R"("subjectName":"PREPORT")", nullptr},
        {tavrin::GetEdbFlowAccess(), "/api/auth", R"("subjectName":"ZR_EDB")", nullptr},
        {tavrin::GetEdbQueryFlowAccess(), "/api/auth", R"("subjectName":"ZR_EDBQUERY")", nullptr},
        {tavrin::GetCsqSnapshotFlowAccess(), "/api/auth", R"("subjectName":"ZR_CSQSNAPSHOT")", nullptr},
        {tavrin::GetChqFlowAccess(), "/api/auth", R"("additional":"FUNDPR","subjectName":"ZR_CHQ")", nullptr},
        {tavrin::GetChqSnapshotFlowAccess(), "/api/auth", R"("subjectName":"ZR_CHQSNAPSHOT")", nullptr},
        {tavrin::GetCfnFlowAccess(), "/api/auth", R"("subjectName":"ZR_CFN")", nullptr},
        {tavrin::GetTypesCheck(), "/quote/upload", R"("typeCodes":"1,2,216")", "1,2,216"},
        {tavrin::GetCsqFlowAccess(), "/quote/auth", R"("moduleID":"00000235")", "loc"},
        {tavrin::GetCsqFlowHeartbeat(), "/quote/heartbeat", R"("moduleID":"00000235")", "loc"},
        {tavrin::GetCsqFlowAccessZero(), "/quote/reset", R"("moduleID":"00000235")", "loc"},
        {tavrin::GetCnqCodeFlowAccess(), "/quote/auth", R"("moduleID":"00000182")", "loc"},
        {tavrin::GetCnqCodeFlowHeartbeat(), "/quote/heartbeat", R"("moduleID":"00000182")", "loc"},
        {tavrin::GetCnqCodeFlowAccessZero(), "/quote/reset", R"("moduleID":"00000182")", "loc"},
        {tavrin::GetCnqBkFlowAccess(), "/quote/auth", R"("moduleID":"00000183")", "loc"},
        {tavrin::GetCnqBkFlowHeartbeat(), "/quote/heartbeat", R"("moduleID":"00000183")", "loc"},
        {tavrin::GetCnqBkFlowAccessZero(), "/quote/reset", R"("moduleID":"00000183")", "loc"},
        {tavrin::GetCsqTypeCode(), "/api/special/permission/search", R"("tokenID")", nullptr},
        {tavrin::GetCheckConfigNew(), "/api/file/content", R"("fileName":"config%2Ee")", "xxx"},
    };
    for (const Row& row : rows) {
        // Each row starts with an empty log, so the request found below belongs to this row's
        // object.
        log_->Clear();
        // The lease bodies write the 85 as "existTime"; the market row sends its extra text in
        // place of it.
        EXPECT_EQ(FlowRequest(row.object, kFlowToken, 0, 85, row.extra), 0) << row.object.Name();
        const auto requests = log_->Find("account");
        // An ASSERT, because requests[0] is read next. A size of 2 would mean that one call had
        // posted twice.
        ASSERT_EQ(requests.size(), 1u) << row.object.Name();
        EXPECT_EQ(requests[0].name, row.path) << row.object.Name();
        EXPECT_NE(requests[0].text.find(row.marker), std::string::npos) << row.object.Name() << ": " << requests[0].text;
    }
}

TEST_F(FlowObjectTest, ConfigContentComesOnlyWhenTheServiceHasANewerFile) {
    service_->SetConfigDocument("{\"CheckSecond\":600}");
    // Starting from a non-empty text shows that FetchContent replaces what the caller passed in.
    std::string content = "stale";
    ASSERT_EQ(tavrin::GetCheckConfigNew().FetchContent(kFlowToken, "xxx", content), 0);
    EXPECT_EQ(content, service_->ConfigFileText());
    // Without this the comparison above would also pass if both texts were empty.
    EXPECT_FALSE(content.empty());

    // The service answers 4007 for the file the library holds: nothing to write.
    ASSERT_EQ(tavrin::GetCheckConfigNew().FetchContent(kFlowToken, service_->ConfigFileSign().c_str(), content), 0);
    // The variable still held the first file's text, so the empty result shows that the call
    // cleared it. Code 0 with empty content is how a caller learns that there is nothing to write.
    EXPECT_EQ(content, "");
    // The object kept the text of the first fetch; the second answer has to drop that copy as
    // well.
    EXPECT_EQ(tavrin::GetCheckConfigNew().Content(), "");
}

TEST_F(FlowObjectTest, PermissionsAreReadUntilAReadSucceedsAndAgainAfterReset) {
    const std::string path = "/api/special/permission/search";
    // The path is refused until ClearRefusals, so the first read reaches the service and fails
    // there.
    service_->SetReplyCode(path, 500, "busy");
    EXPECT_EQ(tavrin::GetCsqTypeCode().ReadPermissionOnce(kFlowToken), TK_ERR_HTTP);
    // A failed read must leave the mark unset, or the permissions would stay unread for the rest
    // of the session.
    EXPECT_FALSE(tavrin::GetCsqTypeCode().PermissionRead());

    service_->ClearRefusals();
    EXPECT_EQ(tavrin::GetCsqTypeCode().ReadPermissionOnce(kFlowToken), 0);
    EXPECT_TRUE(tavrin::GetCsqTypeCode().PermissionRead());
    EXPECT_EQ(tavrin::GetCsqTypeCode().ReadPermissionOnce(kFlowToken), 0);
    // Three calls, two posts: the refused one counts, the successful one counts, and the third
    // call finds the mark and returns 0 without posting.
    EXPECT_EQ(service_->Counts().calls.at(path), 2u);

    // A new session (after stop or a lost session) reads them anew.
    tavrin::GetCsqTypeCode().ResetPermissionRead();
    EXPECT_EQ(tavrin::GetCsqTypeCode().ReadPermissionOnce(kFlowToken), 0);
    EXPECT_EQ(service_->Counts().calls.at(path), 3u);
}

TEST_F(FlowObjectTest, ConcurrentPermissionReadsPostOnce) {
    const std::string path = "/api/special/permission/search";
    tavrin_sim::HttpFault slow;
    slow.delayMs = 300;  // both threads are inside the read while the first post waits
    service_->Http().SetFault(path, slow);

    // Starting at -1 keeps a thread that stored no result from passing as a success. Each thread
    // writes its own element, so the array needs no lock.
    int codes[2] = {-1, -1};
    std::thread first([&codes] { codes[0] = tavrin::GetCsqTypeCode().ReadPermissionOnce(kFlowToken); });
    std::thread second([&codes] { codes[1] = tavrin::GetCsqTypeCode().ReadPermissionOnce(kFlowToken); });
    // Both joins come before the checks, since the codes may be read safely once their writers
    // have ended.
    first.join();
    second.join();

    EXPECT_EQ(codes[0], 0);
    EXPECT_EQ(codes[1], 0);
    // Two successes from one post: the second caller has to share the outcome of the first read
    // instead of sending its own.
    EXPECT_EQ(service_->Counts().calls.at(path), 1u);
    EXPECT_TRUE(tavrin::GetCsqTypeCode().PermissionRead());
}

}  // namespace
}  // namespace tavrin_test
