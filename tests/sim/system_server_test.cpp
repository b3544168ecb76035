// The system connection: heartbeat answers, the session check, the two notices on command and by
// script, silence, a delayed first answer and closing.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "sim/sim_service.h"
#include "sim_test_client.h"

namespace tavrin_sim {
namespace system_server_test {

// Takes ints so that values above 127 and zeros can be listed plainly. Appending one by one keeps
// embedded zeros, at which a string made from a C literal would end.
std::string Bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

// The 18-byte heartbeat frame: request type 25601, class 5, four zero bytes.
const std::string kHeartbeat = Bytes({0, 18, 0, 0, 0, 0x01, 0x64, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0});

// The session message travels as an ordinary data request of class 5, with the session text as its
// body.
std::string SessionFrame(const std::string& text) { return BuildRequestFrame(kDataRequestType, 5, text); }

// Each test calls Start once before Connect, which uses the service that Start creates. Scenario
// changes go in through Start's argument, while faults and switches can also be set on the running
// service.
class SystemServerTest : public ::testing::Test {
protected:
    void Start(Scenario scenario = Scenario::Default()) {
        scenario.netsPerType = 1;
        service_ = std::make_unique<SimService>(scenario);
        ASSERT_TRUE(service_->Start(dir_.Path()));
        const Account& a = service_->scenario().accounts[0];
        // The session is entered directly instead of through a login, so the system server knows
        // it when the session message arrives.
        service_->Sessions().Issue(a.uniqueId, a.sessionId);
        // Comma-separated, with the user's unique id first and the session id fifth. The test of
        // unknown sessions sends the same shape with another session id.
        session_ = a.uniqueId + ",1,1,2," + a.sessionId + ",582046617725318864";
    }
    std::unique_ptr<SimSocket> Connect() {
        auto socket = ConnectLoopback(service_->Port(kSystemServerType));
        EXPECT_TRUE(socket);
        return socket;
    }

    // Declared before the service and therefore destroyed after it: the folder outlives the
    // service that was started on it.
    sim_test::TempDir dir_;
    std::unique_ptr<SimService> service_;
    std::string session_;
};

TEST_F(SystemServerTest, HeartbeatsAreAnsweredAndNoticesPushedOnCommand) {
    Start();
    auto socket = Connect();
    // Both frames go out in one write, so the server has to split them by their lengths. The
    // session message draws no reply of its own: the first thing read back is the heartbeat's
    // answer, type 100.
    ASSERT_TRUE(socket->WriteAll(SessionFrame(session_) + kHeartbeat));
    sim_test::Reply beat = sim_test::ReadReply(*socket);
    ASSERT_TRUE(beat.complete);
    EXPECT_EQ(beat.parsed.messageType, 100);
    EXPECT_GE(beat.body.size(), 1u);
    // at(0) throws when the log has no such entry, which fails the test instead of reading past
    // the end.
    EXPECT_EQ(service_->Log().Find("system", "session").at(0).text, session_);
    EXPECT_EQ(service_->Log().Find("system", "heartbeat").at(0).bytes, kHeartbeat);

    service_->System().Push(SystemNotice::LoggedInElsewhere);
    sim_test::Reply elsewhere = sim_test::ReadReply(*socket);
    // The length 14 is the 13 head bytes plus one body byte, stored low byte first after the
    // leading zero. The 2 that follows the 1 is the message type.
    EXPECT_EQ(elsewhere.head, Bytes({0, 14, 0, 0, 0, 1, 2, 0, 0, 0, 0, 0, 4}));
    EXPECT_EQ(elsewhere.body, Bytes({2}));

    service_->System().Push(SystemNotice::Disconnected);
    sim_test::Reply disconnected = sim_test::ReadReply(*socket);
    EXPECT_EQ(disconnected.parsed.messageType, 5);
    EXPECT_EQ(disconnected.parsed.subCode, 4);

    service_->System().SetSilent(true);
    ASSERT_TRUE(socket->WriteAll(kHeartbeat));
    std::string nothing;
    // Here false means that 300 ms passed without a byte; the connection itself stays open and is
    // used again below.
    EXPECT_FALSE(socket->ReadSome(nothing, 1, 300));
    service_->System().SetSilent(false);
    ASSERT_TRUE(socket->WriteAll(kHeartbeat));
    EXPECT_EQ(sim_test::ReadReply(*socket).parsed.messageType, 100);

    service_->System().CloseAll();
    // PeerClosed returns false if data is waiting, so this also shows that the beat sent during
    // the silence was not answered late.
    EXPECT_TRUE(sim_test::PeerClosed(*socket));
}

TEST_F(SystemServerTest, ReloadPushesItsNoticeOnceAndReplacesTheFaults) {
    Scenario first = Scenario::Default();
    // No request name is set and count 0 keeps the rule in force for every request, so only the
    // reload can end it.
    FaultRule refuse;
    refuse.serverType = kSystemServerType;
    refuse.fault.kind = FaultKind::ErrorReply;
    refuse.fault.text = "busy";
    refuse.count = 0;
    first.faults.push_back(refuse);
    Start(first);
    auto socket = Connect();
    ASSERT_TRUE(socket->WriteAll(SessionFrame(session_)));
    // Waits up to 5 s (1000 times 5 ms) until the server has logged the session message. Without
    // this the reload could push its notice before the server had dealt with the new connection.
    for (int i = 0; i < 1000 && service_->Log().Find("system", "session").empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    Scenario fresh = Scenario::Default();
    fresh.noticeOnReload = "disconnected";
    service_->Reload(fresh);
    // The notice is the first thing to arrive, so the session message did not set off the error
    // fault.
    sim_test::Reply notice = sim_test::ReadReply(*socket);
    EXPECT_EQ(notice.parsed.messageType, 5);
    EXPECT_EQ(notice.parsed.subCode, 4);
    // The error fault is gone: the heartbeat is answered, and nothing else came before it.
    ASSERT_TRUE(socket->WriteAll(kHeartbeat));
    // One reply of type 100 right after the notice shows both that the old fault was replaced and
    // that the notice was not pushed a second time.
    EXPECT_EQ(sim_test::ReadReply(*socket).parsed.messageType, 100);
}

TEST_F(SystemServerTest, UnknownSessionsAreDisconnected) {
    Start();
    // The first text is well formed but names a session that was never issued; the second does not
    // have the form at all. Both must end in the same notice.
    for (const std::string& text : {std::string("U-simuser,1,1,2,other-session,582046617725318864"),
                                   std::string("garbage")}) {
        auto socket = Connect();
        ASSERT_TRUE(socket->WriteAll(SessionFrame(text)));
        sim_test::Reply notice = sim_test::ReadReply(*socket);
        EXPECT_EQ(notice.parsed.messageType, 5) << text;
        EXPECT_EQ(notice.parsed.subCode, 4) << text;
    }
}

TEST_F(SystemServerTest, ScriptPushesAfterBeatsAndDelaysTheFirstAnswer) {
    Scenario scenario = Scenario::Default();
    scenario.system.firstAnswerDelayMs = 300;
    // The push and the close are both set for the second beat, which tests their order: answer,
    // then notice, then close.
    scenario.pushes.push_back(NoticeAfterBeats(SystemNotice::LoggedInElsewhere, 2));
    scenario.system.closeAfterBeats = 2;
    Start(scenario);
    auto socket = Connect();
    // The clock starts before the write, so the measured time cannot come out shorter than the
    // server's delay. Only a lower bound is checked, as a loaded machine may add to it.
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(socket->WriteAll(SessionFrame(session_) + kHeartbeat));
    EXPECT_EQ(sim_test::ReadReply(*socket).parsed.messageType, 100);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));

    ASSERT_TRUE(socket->WriteAll(kHeartbeat));
    EXPECT_EQ(sim_test::ReadReply(*socket).parsed.messageType, 100);
    sim_test::Reply notice = sim_test::ReadReply(*socket);
    EXPECT_EQ(notice.parsed.messageType, 2);
    EXPECT_EQ(notice.body, Bytes({2}));
    // With the notice already read, a closed connection without waiting data proves that the
    // notice was the last thing sent.
    EXPECT_TRUE(sim_test::PeerClosed(*socket));
}

TEST_F(SystemServerTest, HeartbeatFaultsApply) {
    Start();
    Fault drop;
    drop.kind = FaultKind::Drop;
    // The rule is bound to the name "heartbeat", so the session message ahead of it passes, and
    // count 1 lets it drop a single beat. The second connection, sending the same bytes, must then
    // be answered.
    service_->Faults().Add({kSystemServerType, "heartbeat", drop, 1});
    auto socket = Connect();
    ASSERT_TRUE(socket->WriteAll(SessionFrame(session_) + kHeartbeat));
    EXPECT_TRUE(sim_test::PeerClosed(*socket));
    auto again = Connect();
    ASSERT_TRUE(again->WriteAll(SessionFrame(session_) + kHeartbeat));
    EXPECT_EQ(sim_test::ReadReply(*again).parsed.messageType, 100);
}

// Each connection opens with its session message; a connection that does otherwise, or sends a
// heartbeat whose tail is not zero, gets the "disconnected" notice and no further answer, and
// the log says why.
TEST_F(SystemServerTest, ConnectionsOutOfOrderAreDisconnectedWithTheReasonLogged) {
    Start();
    std::string dirtyBeat = kHeartbeat;
    // Index 17 is the last of the frame's 18 bytes and so the end of its four-byte tail. The
    // length stays right, so only the tail's content is wrong.
    dirtyBeat[17] = 1;
    struct Case {
        const char* what;
        std::string frames;
        const char* reason;
    };
    const Case cases[] = {
        {"heartbeat before the session message", kHeartbeat, "heartbeat before the session message"},
        {"heartbeat tail not zero", SessionFrame(session_) + dirtyBeat, "tail is not zero"},
        {"session message twice", SessionFrame(session_) + SessionFrame(session_), "second session message"},
        {"heartbeat of class 4", SessionFrame(session_) + BuildRequestFrame(kHeartbeatRequestType, 4, std::string(4, '\0')),
         "class 5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Emptied for each case, so that the entries checked below belong to this connection
        // alone.
        service_->Log().Clear();
        auto socket = Connect();
        ASSERT_TRUE(socket->WriteAll(c.frames));
        sim_test::Reply notice = sim_test::ReadReply(*socket);
        EXPECT_EQ(notice.head, BuildNoticeFrame(SystemNotice::Disconnected).substr(0, 13));
        // Nothing more is answered on this connection.
        ASSERT_TRUE(socket->WriteAll(kHeartbeat));
        std::string nothing;
        // The 200 ms of silence also give the server time to log the extra beat, whose entry is
        // read next.
        EXPECT_FALSE(socket->ReadSome(nothing, 1, 200));
        const auto logged = service_->Log().Find("system");
        ASSERT_GE(logged.size(), 2u);
        bool found = false;
        // All entries are searched because the reason is not at a fixed place: in three of the
        // cases a valid session message is logged first.
        for (const auto& entry : logged) found = found || entry.refusal.find(c.reason) != std::string::npos;
        EXPECT_TRUE(found);
        EXPECT_EQ(logged.back().refusal, "connection already refused");
    }
    // Counted over all four connections, including those whose session message was accepted before
    // the fault in order.
    EXPECT_EQ(service_->System().HeartbeatsAnswered(), 0);

    // A server told to expect no session message answers beats at once.
    service_->System().SetCheckSession(false);
    auto socket = Connect();
    ASSERT_TRUE(socket->WriteAll(kHeartbeat));
    EXPECT_EQ(sim_test::ReadReply(*socket).parsed.messageType, 100);
}

// The log numbers connections in the order they opened, so a reconnect shows as a new number
// whose session message comes before its beats.
TEST_F(SystemServerTest, LogNumbersConnectionsInTheirOrder) {
    Start();
    auto first = Connect();
    ASSERT_TRUE(first->WriteAll(SessionFrame(session_) + kHeartbeat));
    // Reading the answer before closing makes sure that the server has handled both frames, so the
    // entries of the two connections cannot mix.
    ASSERT_EQ(sim_test::ReadReply(*first).parsed.messageType, 100);
    first->Close();
    auto second = Connect();
    ASSERT_TRUE(second->WriteAll(SessionFrame(session_) + kHeartbeat));
    ASSERT_EQ(sim_test::ReadReply(*second).parsed.messageType, 100);

    const auto logged = service_->Log().Find("system");
    ASSERT_EQ(logged.size(), 4u);
    const std::vector<std::pair<std::string, int>> expected = {
        {"session", 1}, {"heartbeat", 1}, {"session", 2}, {"heartbeat", 2}};
    for (size_t i = 0; i < logged.size(); ++i) {
        EXPECT_EQ(logged[i].name, expected[i].first) << i;
        // Numbers are taken relative to the first entry, so the test does not depend on where
        // counting starts: if the first connection were 7, the second would have to be 8, giving 1
        // and 2.
        EXPECT_EQ(logged[i].connection - logged[0].connection + 1, expected[i].second) << i;
        EXPECT_EQ(logged[i].refusal, "") << i;
    }
}

}  // namespace system_server_test
}  // namespace tavrin_sim
