// The orchestrator and the program: the data folder's documents in the client's format, the
// settings file, scenarios read from JSON, and tavrin-sim started and stopped by a signal.
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "sim/request_log.h"
#include "sim/scenario.h"
#include "sim/sim_service.h"
#include "sim/table_encoder.h"
#include "tests/core/thread_wait_until.h"
#include "sim_test_client.h"

namespace tavrin_sim {
namespace {

// A path that cannot be opened gives an empty string, not an error, so a caller can poll for a
// file that does not exist yet, as the program test does with the pid file. Binary mode keeps
// every byte as written.
std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// A parse error is recorded with the parser's message and the caller goes on with whatever the
// value then holds. The check is EXPECT because the fatal ASSERT form cannot be used in a function
// that returns a value.
Json::Value ParseJson(const std::string& text) {
    Json::Value value;
    std::string errors;
    std::istringstream stream(text);
    EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), stream, &value, &errors)) << errors;
    return value;
}

TEST(SimService, DataFolderPointsTheClientAtEveryServer) {
    sim_test::TempDir dir;
    Scenario scenario = Scenario::Default();
    scenario.netsPerType = 3;
    // Pairs of type and net: net 2 of type 3 turns connections away, yet the server list must
    // still name it, as the check on the nets of type 3 below expects.
    scenario.refusedNets = {{3, 2}};
    SimService service(scenario);
    ASSERT_TRUE(service.Start(dir.Path()));
    const std::filesystem::path folder(dir.Path());

    std::string serverList = ReadFile(folder / "ServerList.json");
    // The same document is served under two names. Comparing the bytes first means that one parse
    // covers both.
    EXPECT_EQ(ReadFile(folder / "config"), serverList);
    Json::Value doc = ParseJson(serverList);
    ASSERT_TRUE(doc["ServerList"].isArray());
    EXPECT_EQ(doc["ServerListVersion"].asInt(), 1);

    // Every TCP type has three nets on loopback, at the ports the service listens on.
    std::map<int, std::set<int>> nets;
    for (const Json::Value& s : doc["ServerList"]) {
        const int type = s["Type"].asInt();
        EXPECT_EQ(s["Host"].asString(), "127.0.0.1");
        // The port is looked up by the type and net of the entry itself, so two entries with their
        // ports swapped would fail here.
        EXPECT_EQ(s["Port"].asInt(), service.Port(type, s["Net"].asInt()));
        EXPECT_EQ(s["BAK"].asInt(), 0);
        nets[type].insert(s["Net"].asInt());
    }
    // A type missing from the list gets an empty set from operator[], so it fails the comparison
    // and prints its number.
    for (int type : {2, 19, 3, 4, 5, 12, 20, 22}) EXPECT_EQ(nets[type], (std::set<int>{1, 2, 3})) << type;
    // The refused net has a port but takes no connection. Net 3 of the same type must still
    // connect, which shows that the refusal covers one net and not the whole type.
    EXPECT_EQ(ConnectLoopback(service.Port(3, 2)), nullptr);
    EXPECT_NE(ConnectLoopback(service.Port(3, 3)), nullptr);

    std::map<int, std::string> urls;
    for (const Json::Value& s : doc["UrlServerList"]) urls[s["Type"].asInt()] = s["URL"].asString();
    // rfind with position 0 can match only at the very start, so a result of 0 means "begins
    // with". Type 202 must be served over https and type 203 over plain http.
    EXPECT_EQ(urls[202].rfind("https://127.0.0.1:", 0), 0u) << urls[202];
    EXPECT_EQ(urls[203].rfind("http://127.0.0.1:", 0), 0u) << urls[203];
    EXPECT_EQ(doc["CheckUrl"].asString().rfind("http://127.0.0.1:", 0), 0u);
    // 29 is the length of the path expected at the end of the URL. It must change together with
    // that text.
    EXPECT_EQ(doc["CheckUrl"].asString().substr(doc["CheckUrl"].asString().size() - 29),
              "/Vestra/TavrinAPI/ServerList/");
    for (const char* key : {"HuShenType", "GangGuType", "ZhongJinSuoType", "csqprefixindex", "isSupport"})
        EXPECT_TRUE(doc[key].isArray() && doc[key].size() > 0) << key;

    // sim.env: one export per setting; the CA file exists.
    std::map<std::string, std::string> settings;
    std::istringstream env(ReadFile(folder / "sim.env"));
    for (std::string line; std::getline(env, line);) {
        if (line.empty() || line[0] == '#') continue;
        // After blank lines and # comments are skipped, each line must be an export of a TAVRIN_
        // name. The cut below relies on this prefix.
        ASSERT_EQ(line.rfind("export TAVRIN_", 0), 0u) << line;
        // "export " is 7 characters long, so the name runs from 7 up to the first '='. In "export
        // TAVRIN_CA_FILE=/x" the '=' is at 21, which gives a name of 14 characters and the value
        // "/x". Further '=' signs stay in the value.
        size_t eq = line.find('=');
        settings[line.substr(7, eq - 7)] = line.substr(eq + 1);
    }
    // A setting absent from the file reads as an empty path, which does not exist, so this catches
    // a missing line as well as a missing file.
    EXPECT_TRUE(std::filesystem::exists(settings["TAVRIN_CA_FILE"]));
    EXPECT_FALSE(settings["TAVRIN_ACCOUNT_RSA_PUBLIC_KEY"].empty());
    // The environment file and the server list must lead to the same update server. The host
    // setting therefore carries the port too, as CheckUrl begins with the loopback address and a
    // colon.
    EXPECT_EQ("http://" + settings["TAVRIN_UPDATE_HOST"] + "/Vestra/TavrinAPI/ServerList/", doc["CheckUrl"].asString());

    service.Stop();
    // Net 1 was never in the refused list, so a failed connection here comes from the stop. The
    // port number can still be asked for after Stop.
    EXPECT_EQ(ConnectLoopback(service.Port(3, 1)), nullptr);
}

// Stop wakes every accept thread and connection before it joins any: with forty listeners a stop
// that waited out each accept poll in turn would take seconds.
TEST(SimService, StopsEveryListenerAndConnectionInOneStep) {
    sim_test::TempDir dir;
    Scenario scenario = Scenario::Default();
    // Five nets for each of the eight TCP types checked in the test above make the forty
    // listeners.
    scenario.netsPerType = 5;
    SimService service(scenario);
    ASSERT_TRUE(service.Start(dir.Path()));
    // The time bound below proves something only when there are many listeners to stop, so the
    // test ends here if the setting had no effect.
    ASSERT_GE(service.Nets(3).size(), 5u);
    auto idle = ConnectLoopback(service.Port(3, 1));  // its handler sits in a read
    ASSERT_NE(idle, nullptr);

    // An accept thread that stop failed to wake would sit out its 30 s poll; the bound leaves room
    // for joining every thread on two loaded cores.
    const auto began = std::chrono::steady_clock::now();
    service.Stop();
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count(),
              10000);
    std::string rest;
    EXPECT_FALSE(idle->ReadSome(rest, 1, 5000));  // the open connection was ended
    // The highest net is probed here, so a stop that closed just the first listener of a type
    // would be noticed.
    EXPECT_EQ(ConnectLoopback(service.Port(3, 5)), nullptr);
}

// One document sets fields in most sections and each is read back, a second covers the reload
// notice and bursts, and a list of malformed documents must each be refused with a reason.
TEST(Scenario, ReadsItsJsonForm) {
    const char* text = R"({
        "netsPerType": 3,
        "refusedNets": [{"type": 19, "net": 1}],
        "gzipLogin": true,
        "nowDate": "2024-03-05 09:30:00",
        "accounts": [{"account": "a1", "password": "p1", "phone": "13800000009", "refusal": 50,
                      "permissions": [{"type": "8", "start": "2024-01-01", "end": "2024-12-31"}],
                      "cffexSubjects": [{"subjectId": "50001", "typeCodes": "12,51"}]}],
        "quotes": {"compress": 2, "followingAfterBegin": 3, "streamPeriodMs": 250},
        "faults": [{"serverType": 3, "name": "Code_Type", "kind": "error", "answerKind": "g",
                    "text": "slow [10002]", "count": 2},
                   {"name": "X", "kind": "answer",
                    "table": {"name": "T", "columns": [{"name": "n", "type": "int32"}], "rows": [[7], [null]]}}],
        "system": {"firstAnswerDelayMs": 16000},
        "pushes": [{"serverType": 2, "afterRequest": "heartbeat", "afterCount": 3, "messageType": 5,
                    "subCode": 4, "bodyHex": "00"}]
    })";
    Scenario s;
    std::string error;
    ASSERT_TRUE(Scenario::FromJson(text, s, error)) << error;
    EXPECT_EQ(s.netsPerType, 3);
    // Each JSON object with "type" and "net" becomes a pair in that order, type first.
    EXPECT_EQ(s.refusedNets, (std::vector<std::pair<int, int>>{{19, 1}}));
    EXPECT_TRUE(s.gzipLogin);
    ASSERT_EQ(s.accounts.size(), 1u);
    EXPECT_EQ(s.accounts[0].refusal, 50);
    EXPECT_EQ(s.accounts[0].permissions.size(), 1u);
    EXPECT_EQ(s.accounts[0].ctoken, "ctoken-a1");  // filled in from the name
    ASSERT_EQ(s.accounts[0].cffexSubjects.size(), 1u);
    EXPECT_EQ(s.accounts[0].cffexSubjects[0].typeCodes, "12,51");
    EXPECT_EQ(s.quotes.compress, 2);
    EXPECT_EQ(s.quotes.followingAfterBegin, 3);
    EXPECT_EQ(s.quotes.streamPeriodMs, 250);
    ASSERT_EQ(s.faults.size(), 2u);
    // The one-letter JSON string becomes a single character, the form in which the reply head
    // carries it.
    EXPECT_EQ(s.faults[0].fault.errorKind, 'g');
    EXPECT_EQ(s.faults[0].count, 2);
    // The scripted table: 8-byte head, block of 4 + 1 + 2 + 3 descriptor bytes and two int32 rows.
    EXPECT_EQ(s.faults[1].fault.kind, FaultKind::Answer);
    // 8 zero bytes open the body, then come 8 for the block length, 2 for the name "T" with its
    // length byte, 2 for the descriptor length, 3 for the column (length, "n", type code) and 4
    // for each of two rows: 31 in all. The null cell takes four bytes like the 7, since an int32
    // without a value is still written at full width.
    EXPECT_EQ(s.faults[1].fault.text.size(), 8u + 8u + 2 + 2 + 3 + 8);
    EXPECT_EQ(s.system.firstAnswerDelayMs, 16000);
    ASSERT_EQ(s.pushes.size(), 1u);
    EXPECT_EQ(s.pushes[0].afterCount, 3);
    // The push was spelled out in JSON as message type 5, sub code 4 and one zero byte. It must
    // give the same bytes as the built-in notice, so a script can send that notice without naming
    // it.
    EXPECT_EQ(BuildPushFrame(s.pushes[0].frame), BuildNoticeFrame(SystemNotice::Disconnected));

    Scenario reload;
    ASSERT_TRUE(Scenario::FromJson(R"({"noticeOnReload": "loggedInElsewhere", "faults": [{"serverType": 8,
        "name": "request", "kind": "burst", "burstPackages": 1000, "burstRows": 20}]})", reload, error)) << error;
    EXPECT_EQ(reload.noticeOnReload, "loggedInElsewhere");
    ASSERT_EQ(reload.faults.size(), 1u);
    EXPECT_EQ(reload.faults[0].fault.kind, FaultKind::Burst);
    EXPECT_EQ(reload.faults[0].fault.burstPackages, 1000);
    EXPECT_EQ(reload.faults[0].fault.burstRows, 20);

    // The entries cover a root that is not an object, values of the wrong JSON type, unknown names
    // for a fault kind, answer kind, column type or notice, numbers out of range such as compress
    // 3 or zero burst rows, a text cell in an int32 column, a push without afterRequest, and a hex
    // body of one digit, which is only half a byte.
    const char* bad[] = {
        "[]",
        R"({"netsPerType": "2"})",
        R"({"netsPerType": 0})",
        R"({"faults": [{"kind": "explode"}]})",
        R"({"faults": [{"kind": "error", "answerKind": "x"}]})",
        R"({"faults": [{"kind": "answer", "table": {"columns": [{"name": "n", "type": "int99"}], "rows": []}}]})",
        R"({"faults": [{"kind": "answer", "table": {"columns": [{"name": "n", "type": "int32"}], "rows": [["x"]]}}]})",
        R"({"accounts": [{"account": 5}]})",
        R"({"system": {"silent": 1}})",
        R"({"pushes": [{"serverType": 2, "afterRequest": "heartbeat", "bodyHex": "0"}]})",
        R"({"pushes": [{"serverType": 2, "afterCount": 1}]})",
        R"({"quotes": []})",
        R"({"quotes": {"compress": 3}})",
        R"({"quotes": {"followingAfterBegin": -1}})",
        R"({"accounts": [{"account": "a", "cffexSubjects": [{"subjectId": 5}]}]})",
        R"({"noticeOnReload": "later"})",
        R"({"faults": [{"kind": "burst", "burstPackages": 3, "burstRows": 0}]})",
        R"({"faults": [{"kind": "burst", "burstPackages": -1}]})",
    };
    for (const char* b : bad) {
        // The scenario and the message are new for each document, so a reason left by an earlier
        // one cannot satisfy the check that this one was explained.
        Scenario ignored;
        std::string why;
        EXPECT_FALSE(Scenario::FromJson(b, ignored, why)) << b;
        EXPECT_FALSE(why.empty()) << b;
    }
}

// Several tables of one scripted answer, for one request of a name picked out by its text.
TEST(Scenario, ScriptsAnswersOfSeveralTablesForOneRequestText) {
    const char* text = R"({"faults": [{"serverType": 3, "name": "zr_css", "textHas": "RCELLS", "count": 0,
        "kind": "answer", "tables": [
            {"name": "RCELLS", "columns": [{"name": "C", "type": "utf8"}, {"name": "V", "type": "int32"}],
             "rows": [["A.SH", 7]]},
            {"name": "RCELLS", "columns": [{"name": "C", "type": "utf8"}, {"name": "V", "type": "utf8"}],
             "rows": [["B.SZ", "x"], ["C.SZ", null]]}]}]})";
    Scenario s;
    std::string error;
    ASSERT_TRUE(Scenario::FromJson(text, s, error)) << error;
    ASSERT_EQ(s.faults.size(), 1u);
    // The expected body is built with the encoder from the same cells. Both tables bear one name
    // but differ in the type of column V, so neither may be merged into or replaced by the other.
    TableEncoder first("RCELLS"), second("RCELLS");
    first.AddColumn("C", WireType::Utf8).AddColumn("V", WireType::Int32).AddRow({CellValue::Text("A.SH"), CellValue::Int(7)});
    second.AddColumn("C", WireType::Utf8).AddColumn("V", WireType::Utf8);
    second.AddRow({CellValue::Text("B.SZ"), CellValue::Text("x")}).AddRow({CellValue::Text("C.SZ"), CellValue::Empty()});
    // Byte equality also fixes the order of the tables and shows that a JSON null becomes an empty
    // cell.
    EXPECT_EQ(s.faults[0].fault.text, EncodeAnswerBody({first, second}));

    FaultBook book;
    book.Add(s.faults[0]);
    // The server type and name fit, but the text lacks RCELLS, so the rule must not fire.
    EXPECT_FALSE(book.Take(3, "zr_css", "$-api\r\n$name=zr_css\r\n$subfname=CLOSE"));
    // Without a request text, a rule that asks for one cannot match.
    EXPECT_FALSE(book.Take(3, "zr_css"));
    // The text fits here but the server type is 4 and not 3: every condition of a rule has to
    // hold.
    EXPECT_FALSE(book.Take(4, "zr_css", "$subfname=RCELLS"));
    EXPECT_TRUE(book.Take(3, "zr_css", "$subfname=RCELLS"));
    EXPECT_TRUE(book.Take(3, "zr_css", "$subfname=RCELLS"));  // count 0: every one

    // In turn: an empty list of tables, an object where the list belongs, a column without a type,
    // and a number as the text to look for.
    for (const char* bad : {R"({"faults": [{"kind": "answer", "tables": []}]})",
                            R"({"faults": [{"kind": "answer", "tables": {"columns": [], "rows": []}}]})",
                            R"({"faults": [{"kind": "answer", "tables": [{"columns": [{"name": "n"}], "rows": []}]}]})",
                            R"({"faults": [{"kind": "answer", "textHas": 5}]})"}) {
        Scenario ignored;
        std::string why;
        EXPECT_FALSE(Scenario::FromJson(bad, ignored, why)) << bad;
        EXPECT_FALSE(why.empty()) << bad;
    }
}

// Masking works in two ways: the value after a credential key is replaced whatever it is, and a
// listed secret is replaced wherever it occurs. Control bytes turn into visible escapes, so one
// request stays on one log line; "\\r\\n" in the expected texts is a backslash and a letter,
// twice. Other fields, such as Account and DeviceID, pass unchanged.
TEST(RequestLogFile, MasksCredentialsAndEscapesLineBreaks) {
    const std::vector<std::string> secrets{"tok-123", "secretpw"};
    struct Case {
        const char* text;
        const char* logged;
    } cases[] = {
        {"$-api\r\n$name=zr_css\r\n$subfname=CLOSE,token=tok-123,SessionId=ab-cd",
         "$-api\\r\\n$name=zr_css\\r\\n$subfname=CLOSE,token=***,SessionId=***"},
        // An unknown token is masked by its key, a known one wherever it stands.
        {"$token=stale,X=tok-123", "$token=***,X=***"},
        {R"({"Account":"simuser","Password":"0a1b","CToken":"c9","DeviceID":"d"})",
         R"({"Account":"simuser","Password":"***","CToken":"***","DeviceID":"d"})"},
        {"say secretpw\x01", "say ***\\x01"},
        {"$-rpt\r\n$name=Code_Type\r\n$secucode=600000.SH", "$-rpt\\r\\n$name=Code_Type\\r\\n$secucode=600000.SH"},
    };
    for (const Case& c : cases) EXPECT_EQ(MaskedRequestText(c.text, secrets), c.logged) << c.text;
}

#ifdef TAVRIN_SIM_PATH
TEST(SimProgram, WritesTheFolderServesAndStopsOnSigterm) {
    sim_test::TempDir dir;
    const std::string scenarioFile = dir.Path() + "/scenario.json";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the program is started. The fault names no request and still has to hit the Code_Type
    // request below.
    std::ofstream(scenarioFile) << R"({"netsPerType": 1, "faults": [{"serverType": 3, "kind": "error",
                                        "answerKind": "f", "text": "timeout"}]})";
    const std::string dataDir = dir.Path() + "/data";
    const std::string requestLog = dir.Path() + "/requests.log";
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child's standard output is discarded to keep it out of the test's own. Standard
        // error stays connected, so its messages can still be seen.
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        execl(TAVRIN_SIM_PATH, TAVRIN_SIM_PATH, "--data-dir", dataDir.c_str(), "--scenario", scenarioFile.c_str(),
              "--request-log", requestLog.c_str(), static_cast<char*>(nullptr));
        // Reached only when execl fails. _exit skips the exit handlers and stream buffers that the
        // child copied from the test program, which exit would run and flush a second time.
        _exit(127);
    }
    // The pid file is written last, once the program serves and waits for its signals.
    const std::string pidFile = dataDir + "/sim.pid";
    // The whole text is compared, newline included, so a half-written file does not count as
    // ready, and the number proves that this very child wrote it.
    ASSERT_TRUE(tavrin::testing_support::WaitUntil([&] { return ReadFile(pidFile) == std::to_string(child) + "\n"; }))
        << "no pid file";
    Json::Value doc = ParseJson(ReadFile(std::filesystem::path(dataDir) / "ServerList.json"));
    int port = 0;
    for (const Json::Value& s : doc["ServerList"]) {
        // With one net per type there is a single entry of type 3 to find. Port 0 is left when
        // there is none.
        if (s["Type"].asInt() == 3) port = s["Port"].asInt();
    }
    ASSERT_NE(port, 0);
    auto answerKind = [port] {
        return sim_test::Exchange(static_cast<uint16_t>(port), sim_test::DataFrame(sim_test::CodeTypeText("600000.SH")))
            .parsed.answerKind;
    };
    EXPECT_EQ(answerKind(), 'f');  // the scenario file's fault
    // The line has to be in the file by the time the reply has been read, and it is the only one
    // after one request. The secrets list is empty because this text carries no credentials.
    EXPECT_EQ(ReadFile(requestLog), "business Code_Type: " + MaskedRequestText(sim_test::CodeTypeText("600000.SH"), {}) + "\n");

    // SIGHUP reads the file again: its faults replace those in force.
    std::ofstream(scenarioFile, std::ios::trunc) << R"({"faults": [{"serverType": 3, "kind": "error",
                                                         "answerKind": "g", "text": "busy", "count": 0}]})";
    ASSERT_EQ(kill(child, SIGHUP), 0);
    char kind = 'f';
    // The signal is handled at some point after kill returns, so the test keeps asking: up to 200
    // tries 25 ms apart, 5 s plus the exchanges. The new fault has count 0 and does not wear out,
    // so it does not matter which try meets it first.
    for (int i = 0; i < 200 && kind != 'g'; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        kind = answerKind();
    }
    EXPECT_EQ(kind, 'g');

    ASSERT_EQ(kill(child, SIGTERM), 0);
    int status = 0;
    // Waits for the program to end and collects its status, so no zombie process is left.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // WIFEXITED tells an orderly exit from death by the signal itself: a program that did not
    // handle SIGTERM would fail here.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(std::filesystem::exists(pidFile));
}
#endif

}  // namespace
}  // namespace tavrin_sim
