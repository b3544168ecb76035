#include "sim/system_server.h"

#include <sys/socket.h>

#include <algorithm>
#include <sstream>

namespace tavrin_sim {
namespace {

constexpr size_t kHeartbeatTextSize = 4;
constexpr int kIdleReadMs = 10 * 60 * 1000;

std::vector<std::string> SplitCommas(const std::string& text) {
    std::vector<std::string> fields;
    std::stringstream stream(text);
    std::string field;
    while (std::getline(stream, field, ',')) fields.push_back(field);
    return fields;
}

}  // namespace

std::string BuildNoticeFrame(SystemNotice notice) {
    ReplyHead head;
    head.total = kReplyHeadSize + 1;
    head.messageType = notice == SystemNotice::LoggedInElsewhere ? 2 : 5;
    head.subCode = 4;
    return BuildReplyHead(head) + std::string(1, notice == SystemNotice::LoggedInElsewhere ? '\x02' : '\x00');
}

std::string BuildHeartbeatAnswer() { return BuildDataReply(std::string(1, '\0'), false, kHeartbeatMessageType); }

SystemServer::SystemServer(const Scenario& scenario, FaultBook& faults, RequestLog& log, const SessionBook& sessions)
    : scenario_(scenario),
      faults_(faults),
      log_(log),
      sessions_(sessions),
      silent_(scenario.system.silent),
      firstAnswerDelayMs_(scenario.system.firstAnswerDelayMs) {}

void SystemServer::Serve(SimSocket& socket) {
    auto connection = std::make_shared<Connection>();
    connection->socket = &socket;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        connections_.push_back(connection);
    }
    int beats = 0;
    while (true) {
        RequestFrame frame;
        FrameRead read = ReadRequestFrame(socket, frame, 64 * 1024, kIdleReadMs);
        if (read != FrameRead::Ok) {
            if (read != FrameRead::Closed) log_.Add({"system", "bad frame", "", frame.bytes});
            break;
        }
        if (frame.head.requestType == kHeartbeatRequestType && frame.head.requestClass == 5 &&
            frame.text.size() == kHeartbeatTextSize) {
            log_.Add({"system", "heartbeat", "", frame.bytes});
            if (!HandleHeartbeat(*connection, ++beats)) break;
        } else if (frame.head.requestType == kDataRequestType && frame.head.requestClass == 5) {
            log_.Add({"system", "session", frame.text, frame.bytes});
            HandleSession(*connection, frame);
        } else {
            log_.Add({"system", "unknown", frame.text, frame.bytes});  // read and ignored
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.erase(std::remove(connections_.begin(), connections_.end(), connection), connections_.end());
}

// Session text: UniqueId ",1,1,2," SessionID "," application id.
void SystemServer::HandleSession(Connection& connection, const RequestFrame& frame) {
    if (!scenario_.system.checkSession) return;
    std::vector<std::string> fields = SplitCommas(frame.text);
    bool valid = fields.size() == 6 && fields[1] == "1" && fields[2] == "1" && fields[3] == "2" &&
                 fields[5] == scenario_.applicationId && sessions_.Known(fields[0], fields[4]);
    if (!valid) Send(connection, BuildNoticeFrame(SystemNotice::Disconnected));
}

// False when the connection is to end.
bool SystemServer::HandleHeartbeat(Connection& connection, int beat) {
    std::optional<Fault> fault = faults_.Take(2, "heartbeat");
    if (!silent_.load()) {
        int delay = firstAnswerDelayMs_.load();
        if (beat == 1 && delay > 0 && !WaitWhileOpen(*connection.socket, delay)) return false;
        Answer answer = Answer::Data(std::string(1, '\0'), false);
        answer.messageType = kHeartbeatMessageType;
        bool open;
        {
            std::lock_guard<std::mutex> lock(connection.writeMutex);
            open = DeliverAnswer(*connection.socket, answer, fault);
        }
        if (!open) return false;
        ++heartbeatsAnswered_;
    }
    const SystemScript& script = scenario_.system;
    if (beat == script.pushElsewhereAfterBeats) Send(connection, BuildNoticeFrame(SystemNotice::LoggedInElsewhere));
    if (beat == script.pushDisconnectAfterBeats) Send(connection, BuildNoticeFrame(SystemNotice::Disconnected));
    return beat != script.closeAfterBeats;
}

bool SystemServer::Send(Connection& connection, const std::string& bytes) {
    std::lock_guard<std::mutex> lock(connection.writeMutex);
    return connection.socket->WriteAll(bytes);
}

void SystemServer::Push(SystemNotice notice) {
    // Under the registry lock, so no connection's socket goes away while it is written to.
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& connection : connections_) Send(*connection, BuildNoticeFrame(notice));
}

void SystemServer::SetSilent(bool silent) { silent_ = silent; }

void SystemServer::SetFirstAnswerDelay(int milliseconds) { firstAnswerDelayMs_ = milliseconds; }

void SystemServer::CloseAll() {
    // Shut down only: the connection's own thread sees the end and closes the socket, so no
    // thread can read from a descriptor number that a new connection has taken meanwhile.
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& connection : connections_) {
        int fd = connection->socket->fd();
        if (fd >= 0) shutdown(fd, SHUT_RDWR);
    }
}

int SystemServer::OpenConnections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(connections_.size());
}

}  // namespace tavrin_sim
