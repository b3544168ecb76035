/*
 * Answers heartbeats on one connection at a time in Serve, which reads a frame, has Judge look for
 * a reason to refuse it, logs it and then acts on it. Session state, the refusal and the beat
 * count are locals of Serve, so each connection starts afresh. The silent, delay and check
 * switches are atomics shared by all connections, so a command can reach connections already being
 * served. Notices travel through the push hub, either on command or by a rule that counts
 * heartbeats.
 */
#include "sim/system_server.h"

#include <sstream>
#include <vector>

#include "sim/server_table.h"

namespace tavrin_sim {
namespace {

constexpr size_t kHeartbeatTextSize = 4;
constexpr int kSystemIdleReadMs = 10 * 60 * 1000;

// Empty fields inside the text are kept, but getline yields none after a final comma: "a,,b" gives
// three fields, "a,b," gives two and an empty text gives none.
std::vector<std::string> SplitCommas(const std::string& text) {
    std::vector<std::string> fields;
    std::stringstream stream(text);
    std::string field;
    while (std::getline(stream, field, ',')) fields.push_back(field);
    return fields;
}

// Looks at the type alone, so a heartbeat of the wrong class or size is still logged as a
// heartbeat and gets its precise reason from Judge.
bool IsHeartbeat(const RequestFrame& frame) { return frame.head.requestType == kHeartbeatRequestType; }
bool IsSession(const RequestFrame& frame) {
    return frame.head.requestType == kDataRequestType && frame.head.requestClass == 5;
}

}  // namespace

PushFrame NoticePush(SystemNotice notice) {
    PushFrame frame;
    frame.messageType = notice == SystemNotice::LoggedInElsewhere ? 2 : 5;
    frame.subCode = 4;
    // The count constructor is needed for the zero byte: a "\0" literal would convert to an empty
    // body.
    frame.body = std::string(1, notice == SystemNotice::LoggedInElsewhere ? '\x02' : '\x00');
    return frame;
}

std::string BuildNoticeFrame(SystemNotice notice) { return BuildPushFrame(NoticePush(notice)); }

std::string BuildHeartbeatAnswer() { return BuildDataReply(std::string(1, '\0'), false, kHeartbeatMessageType); }

PushRule NoticeAfterBeats(SystemNotice notice, int beats) {
    PushRule rule;
    rule.serverType = kSystemServerType;
    // Must match the name that Serve passes to hub_.Served.
    rule.afterRequest = "heartbeat";
    rule.afterCount = beats;
    rule.frame = NoticePush(notice);
    return rule;
}

// The three switches are copied from the scenario here and change only through the setters
// afterwards. closeAfterBeats and applicationId are still read through the reference, so the
// scenario must outlive the server.
SystemServer::SystemServer(const Scenario& scenario, FaultBook& faults, RequestLog& log, const SessionBook& sessions,
                           PushHub& hub)
    : scenario_(scenario),
      faults_(faults),
      log_(log),
      sessions_(sessions),
      hub_(hub),
      silent_(scenario.system.silent),
      firstAnswerDelayMs_(scenario.system.firstAnswerDelayMs),
      checkSession_(scenario.system.checkSession) {}

void SystemServer::Serve(SimSocket& socket) {
    PushHub::Membership membership(hub_, kSystemServerType, socket);
    PushHub::Connection& connection = membership.connection();
    bool sessionSeen = false;
    bool refused = false;  // after a refusal nothing more is answered on this connection
    int beats = 0;
    while (true) {
        RequestFrame frame;
        FrameRead read = ReadRequestFrame(socket, frame, 64 * 1024, kSystemIdleReadMs);
        if (read != FrameRead::Ok) {
            if (read != FrameRead::Closed)
                log_.Add({"system", "bad frame", "", frame.bytes, "bad request head", connection.number()});
            return;
        }
        const bool heartbeat = IsHeartbeat(frame);
        ReceivedRequest entry{"system", heartbeat ? "heartbeat" : IsSession(frame) ? "session" : "unknown",
                              heartbeat ? std::string() : frame.text, frame.bytes, std::string(), connection.number()};
        // After a refusal Judge is no longer asked, but later frames are still read and logged.
        entry.refusal = refused ? "connection already refused" : Judge(frame, sessionSeen);
        log_.Add(entry);
        if (!entry.refusal.empty()) {
            // The notice goes out once, on the first refusal. The connection then stays open
            // without answers until the peer leaves or a read fails.
            if (!refused && !connection.Send(BuildNoticeFrame(SystemNotice::Disconnected))) return;
            refused = true;
            continue;
        }
        // A session message is accepted without an answer; it only unlocks the heartbeats.
        if (!heartbeat) {
            sessionSeen = true;
            continue;
        }
        // Beats are counted before they are handled, so silent ones count too. Served follows the
        // answer, so the hub learns of a beat only once it has been handled.
        if (!HandleHeartbeat(connection, ++beats) || !hub_.Served(connection, "heartbeat")) return;
        // With closeAfterBeats at 3, the third beat is still handled before the connection ends; 0
        // matches no beat, as counting starts at 1.
        if (beats == scenario_.system.closeAfterBeats) return;
    }
}

// The form of a heartbeat is checked even when session checking is off; only the order of messages
// and the session text are then let through.
std::string SystemServer::Judge(const RequestFrame& frame, bool sessionSeen) const {
    if (IsHeartbeat(frame)) {
        if (frame.head.requestClass != 5 || frame.text.size() != kHeartbeatTextSize)
            return "a heartbeat is 18 bytes of request class 5";
        if (frame.text != std::string(kHeartbeatTextSize, '\0')) return "heartbeat tail is not zero";
        if (checkSession_.load() && !sessionSeen) return "heartbeat before the session message";
        return std::string();
    }
    if (!IsSession(frame)) return "neither a session message nor a heartbeat";
    if (!checkSession_.load()) return std::string();
    if (sessionSeen) return "a second session message on one connection";
    return KnownSession(frame.text) ? std::string() : "session message of no issued session";
}

// Session text: UniqueId ",1,1,2," SessionID "," application id.
bool SystemServer::KnownSession(const std::string& text) const {
    // "U,1,1,2,S,A" gives U as the unique id, S as the session id and A as the application id. A
    // comma within an id shifts the fields and the text is refused.
    std::vector<std::string> fields = SplitCommas(text);
    return fields.size() == 6 && fields[1] == "1" && fields[2] == "1" && fields[3] == "2" &&
           fields[5] == scenario_.applicationId && sessions_.Known(fields[0], fields[4]);
}

bool SystemServer::HandleHeartbeat(PushHub::Connection& connection, int beat) {
    // Taken before the silent check, so a heartbeat that gets no answer still asks the fault book
    // for its fault.
    std::optional<Fault> fault = faults_.Take(kSystemServerType, "heartbeat");
    if (silent_.load()) return true;
    int delay = firstAnswerDelayMs_.load();
    if (beat == 1 && delay > 0 && !WaitWhileOpen(connection.socket(), delay)) return false;
    Answer answer = Answer::Data(std::string(1, '\0'), false);
    answer.messageType = kHeartbeatMessageType;
    if (!connection.Deliver(answer, fault)) return false;
    // Reached only after a successful Deliver, so silent beats are not counted.
    ++heartbeatsAnswered_;
    return true;
}

void SystemServer::Push(SystemNotice notice) { hub_.Push(kSystemServerType, BuildNoticeFrame(notice)); }

void SystemServer::SetSilent(bool silent) { silent_ = silent; }

void SystemServer::SetFirstAnswerDelay(int milliseconds) { firstAnswerDelayMs_ = milliseconds; }

void SystemServer::SetCheckSession(bool check) { checkSession_ = check; }

void SystemServer::CloseAll() { hub_.CloseAll(kSystemServerType); }

int SystemServer::OpenConnections() const { return hub_.OpenConnections(kSystemServerType); }

}  // namespace tavrin_sim
