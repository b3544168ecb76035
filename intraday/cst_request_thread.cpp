#include "intraday/cst_request_thread.h"

#include <new>

#include "core/log_writer.h"
#include "core/timing.h"
#include "interface/frame_reader.h"
#include "intraday/cst_base.h"
#include "intraday/cst_frames.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "session/server_connect.h"
#include "session/server_list_mgr.h"

namespace tavrin {
namespace {

constexpr uint32_t kIdleSleepMs = 1;
constexpr uint32_t kNothingToSendSleepMs = 10;

}  // namespace

ccstreqthread::ccstreqthread(ccstbase& owner) : owner_(owner), keepAlive_(BuildCstKeepAlive()) {}

ccstreqthread::~ccstreqthread() { Stop(); }

int ccstreqthread::ThreadStart() {
    // A callback on the run's own thread (a refused request, or the end of the run) can neither
    // wait for this run nor for a join that waits for it: it gets this run's state at once.
    if (OnRunThread()) return RunTakesCallers() ? TK_SUCCESS : TK_ERR_NET_CONNECT;
    {
        std::lock_guard<std::mutex> lifecycle(lifecycleMutex_);
        if (!RunTakesCallers()) {
            // A run that is ending has told its subscriptions already: a caller joining it would
            // queue requests that are never sent. It is joined and a new run started.
            WaitThreadStop();
            {
                std::lock_guard<std::mutex> lock(attemptMutex_);
                attemptFinished_ = false;
                connected_ = false;
            }
            if (CBaseThread::ThreadStart() != TK_SUCCESS) return TK_ERR_NET_CONNECT;
        }
    }
    std::unique_lock<std::mutex> lock(attemptMutex_);
    attemptDone_.wait(lock, [this] { return attemptFinished_; });
    return connected_.load() ? TK_SUCCESS : TK_ERR_NET_CONNECT;
}

void ccstreqthread::Stop() {
    std::lock_guard<std::mutex> lifecycle(lifecycleMutex_);
    StopMe();
    WaitThreadStop();
}

void ccstreqthread::SignalAttempt(bool connected) {
    std::lock_guard<std::mutex> lock(attemptMutex_);
    connected_ = connected;
    attemptFinished_ = true;
    attemptDone_.notify_all();
}

bool ccstreqthread::RunTakesCallers() {
    std::lock_guard<std::mutex> lock(attemptMutex_);
    return IsStarted() && !(attemptFinished_ && !connected_);
}

bool ccstreqthread::OnRunThread() {
    std::lock_guard<std::mutex> lock(attemptMutex_);
    return runThread_ == std::this_thread::get_id();
}

void ccstreqthread::EndRun(int code) {
    SignalAttempt(false);  // closed to new callers before anyone hears of the end
    owner_.ReportErrorToAll(code);
}

void ccstreqthread::CountNetFailure(int code) {
    if (code < TK_ERR_NETWORK || code > TK_ERR_QUOTE_RECONNECT_FAIL) return;
    NoteFailure();
}

void ccstreqthread::NoteFailure() {
    if (failures_.fetch_add(1) + 1 >= kFailoverAfter) {
        failures_ = 0;
        GetServerListMgr().SwitchToNextNet(serverType_);
    }
}

unsigned ccstreqthread::DoThreadProc() {
    {
        std::lock_guard<std::mutex> lock(attemptMutex_);
        runThread_ = std::this_thread::get_id();
    }
    Run();
    std::lock_guard<std::mutex> lock(attemptMutex_);
    runThread_ = std::thread::id();  // a later thread may be given the same id
    return 0;
}

void ccstreqthread::Run() {
    connected_ = false;
    owner_.EnsureReceiveRing();
    lastKeepAlive_ = 0;
    if (!command_) {
        command_.reset(new (std::nothrow) char[kCstMaxFrameBytes]);
        if (!command_) {
            LogError("apply pCommand 1M fail.\n");
            SignalAttempt(false);
            return;
        }
    }
    socket_.sendTimeoutSec = kSendTimeoutSec;
    socket_.recvTimeoutSec = kRecvTimeoutSec;
    if (ConnectServerType(GetServerListMgr(), serverType_, socket_) != TK_SUCCESS) {
        SignalAttempt(false);
        return;
    }
    SignalAttempt(true);
    while (!IsStop()) {
        SockWaitSet sets;
        const int ready = SelectSock(sets, socket_.socket);
        if (ready < 0) {
            LogError("ccstreqthread select fail return %d. errid:%d\n", ready, TK_ERR_NET);
            EndRun(TK_ERR_NET);
            CountNetFailure(TK_ERR_NET);
            break;
        }
        if (ready == 0) {
            if (WaitForStop(kIdleSleepMs)) break;
            continue;
        }
        if (sets.readable && !ReadPackage()) break;
        if (sets.writable) {
            bool sent = false;
            if (!WriteDue(sent)) break;
            if (!sent && !sets.readable && WaitForStop(kNothingToSendSleepMs)) break;
        }
        if (sets.error) {
            LogError("ccstreqthread Client socket has an error [%d].\n", SocketLastError());
            NoteFailure();
            // The connection is gone: its subscriptions would otherwise wait for ever.
            EndRun(TK_ERR_NET);
            break;
        }
    }
    CloseSock(socket_);
    SignalAttempt(false);  // the connected flag goes with the run
    LogDebug("ccstreqthread end.\n");
}

bool ccstreqthread::ReadPackage() {
    CFrameReader reader(socket_);
    char head[kCstReplyHeadBytes];
    int code = reader.ReadBody(head, kCstReplyHeadBytes);
    if (code != TK_SUCCESS) {
        LogError("ccstreqthread recv header fail return %d. errid:%d\n", -1, code);
        EndRun(code);
        CountNetFailure(code);
        return false;
    }
    CstPackage package = CstPackage::ReadHead(head);
    if (package.length < kCstReplyHeadBytes) {
        LogError("ccstreqthread body len is [%d] , errid:%d\n", package.length, TK_ERR_SERVICE);
        EndRun(TK_ERR_SERVICE);
        return false;
    }
    if (package.length == kCstReplyHeadBytes) {
        if (package.kind == kCstPackageEmpty) failures_ = 0;
        if (package.kind == kCstPackageEnd) {
            failures_ = 0;
            LogDebug("ccstreqthread %s.\n", "end package");
            owner_.QueuePackage(package);
        }
        return true;
    }
    package.body = owner_.TakeBody(package.BodyLength());
    if (package.body == nullptr) {
        LogError("ccstreqthread new memory fail.\n");
        EndRun(TK_ERR_OUT_OF_MEMORY);
        return false;
    }
    code = reader.ReadBody(package.body, package.BodyLength());
    if (code != TK_SUCCESS) {
        LogError("ccstreqthread recv body fail return %d. errid:%d\n", -1, code);
        package.length = kCstReplyHeadBytes;  // queued only to give the body back in order
        package.kind = kCstPackageEmpty;
        owner_.QueuePackage(package);
        EndRun(code);
        CountNetFailure(code);
        return false;
    }
    failures_ = 0;
    owner_.QueuePackage(package);
    return true;
}

bool ccstreqthread::WriteDue(bool& sent) {
    const uint32_t now = GetTickCount32();
    if (lastKeepAlive_ == 0 || now < lastKeepAlive_ || now - lastKeepAlive_ > TimingMs(Timing::IntradayKeepAliveMs)) {
        SendSock(socket_, keepAlive_.data(), kCstKeepAliveBytes);  // a failed one shows in the next read
        lastKeepAlive_ = now == 0 ? 1 : now;
    }
    CstRequestRecord request;
    if (!owner_.TakeRequest(request)) return true;
    sent = true;
    if (!WriteCstRequestFrame(request, command_.get(), kCstMaxFrameBytes)) {
        LogError("req command too long.\n");
        RefuseRequest(request);
        return true;
    }
    const int length = static_cast<int>(CstFrameLength(request));
    const int wrote = SendSock(socket_, command_.get(), length);
    if (wrote != length) {
        const int code = SendErrorCode(socket_);
        LogError("ccstreqthread send fail return %d. errid:%d\n", wrote, code);
        EndRun(code);
        CountNetFailure(code);
        return false;
    }
    return true;
}

void ccstreqthread::RefuseRequest(const CstRequestRecord& request) {
    owner_.DeliverNoData(request.serialId, TK_ERR_PARAMETER);
    CstPackage end;
    end.length = kCstReplyHeadBytes;
    end.kind = kCstPackageEnd;
    end.serialId = request.serialId;
    owner_.QueuePackage(end);
}

}  // namespace tavrin
