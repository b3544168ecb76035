#include "session/notice_thread.h"

#include <algorithm>
#include <new>
#include <utility>

#include "core/log_writer.h"
#include "core/timing.h"
#include "session/callback_delivery.h"
#include "session/flow_objects.h"
#include "session/login_info_mgr.h"
#include "session/service_hooks.h"

namespace tavrin {
namespace {

constexpr const char* kCsqStoppedLine = "all csq subscriptions have stopped pushing.\n";
constexpr const char* kInfoStoppedLine = "all info subscriptions have stopped pushing.\n";
constexpr const char* kChqStoppedLine = "all chq subscriptions have stopped pushing.\n";

struct MainCallbackState {
    CriticalSection lock;
    TKCallback callback = nullptr;
};

// Never destroyed: subscription threads may still deliver while the process exits.
MainCallbackState& CallbackState() {
    alignas(MainCallbackState) static unsigned char storage[sizeof(MainCallbackState)];
    static MainCallbackState* state = ::new (storage) MainCallbackState();
    return *state;
}

thread_local bool t_noticeDelivery = false;

bool EndsTheSession(int code) { return code == TK_ERR_LOGIN_COUNT_LIMIT || code == TK_ERR_LOGIN_DISCONNECT; }

}  // namespace

// ---- The main callback ----------------------------------------------------------------------

CriticalSection& MainCallbackLock() { return CallbackState().lock; }

TKCallback& MainCallback() { return CallbackState().callback; }

void DeliverToMainCallback(const _tagTKMSG& message, void* user) {
    CriticalSectionGuard guard(MainCallbackLock());
    TKCallback callback = MainCallback();
    if (callback == nullptr) return;
    InvokeCallback(callback, message, user);
}

// ---- The notice thread ----------------------------------------------------------------------

CNoticeThread& GetNoticeThread() {
    // Never destroyed: its queue must outlive producers that still push during process exit.
    alignas(CNoticeThread) static unsigned char storage[sizeof(CNoticeThread)];
    static CNoticeThread* thread = ::new (storage) CNoticeThread();
    return *thread;
}

void CNoticeThread::Push(int code, uint64_t linkRun) {
    std::lock_guard<std::mutex> lock(gate_);
    if (accepting_) {
        queue_.Push(Notice{code, linkRun});
    } else {
        ++dropped_;
    }
}

uint64_t CNoticeThread::OpenSession() {
    const uint64_t start = startsBegun_.fetch_add(1) + 1;
    int dropped = 0;
    {
        std::lock_guard<std::mutex> lock(gate_);
        if (accepting_) return start;
        accepting_ = true;
        std::swap(dropped, dropped_);
    }
    LogDropped("start", dropped);
    return start;
}

void CNoticeThread::SessionOpened(uint64_t start) {
    uint64_t latest = latestOpened_.load();
    while (latest < start && !latestOpened_.compare_exchange_weak(latest, start)) {
    }
    WakeStopWaiters();  // a loss's pause ends: its notice is dropped at once
}

void CNoticeThread::CloseSession() {
    std::lock_guard<std::mutex> lock(gate_);
    accepting_ = false;
}

void CNoticeThread::EndSession(const char* who) {
    int dropped = 0;
    {
        std::lock_guard<std::mutex> lock(gate_);
        accepting_ = false;
        // Popped one by one, which allocates nothing: stop and a loss empty it also without memory.
        for (Notice notice; queue_.TryPop(notice);) ++dropped_;
        std::swap(dropped, dropped_);
    }
    LogDropped(who, dropped);
}

// Outside the gate: the log callback is the caller's code.
void CNoticeThread::LogDropped(const char* who, int dropped) {
    if (dropped > 0) LogInfo("%s: %d connection notices of the ended session dropped.\n", who, dropped);
}

int CNoticeThread::StopMe() {
    const int previous = CBaseThread::StopMe();
    queue_.Deactivate();
    return previous;
}

bool CNoticeThread::IsStop() { return !OwnRunFlagSet(); }

unsigned CNoticeThread::DoThreadProc() {
    owner_.Bind();
    queue_.Activate();
    if (IsStop()) return 0;
    while (true) {
        Notice notice;
        queue_.Pop(notice);
        if (notice.code == 0) {
            if (IsStop()) return 0;
            continue;
        }
        if (ActOn(notice)) Deliver(notice.code);
        if (IsStop()) return 0;
    }
}

bool CNoticeThread::ActOn(const Notice& notice) {
    const ServiceHooks hooks = GetServiceHooks();
    const int code = notice.code;
    size_t ended = 0;  // subscriptions ended, by the codes that pause after ending some
    switch (code) {
        case TK_ERR_LOGIN_COUNT_LIMIT:
        case TK_ERR_LOGIN_DISCONNECT:
            EndLostSession(code == TK_ERR_LOGIN_COUNT_LIMIT ? kLoginStateElsewhere : kLoginStateNotLoggedIn);
            return LossStillToBeTold();
        case TK_ERR_QUOTE_LOGIN_VALIDATION:
            ended = hooks.csqPushStopped(FoldQueuedRefusals(notice));
            LogError("%s", kCsqStoppedLine);
            break;
        case TK_ERR_QUOTE_FLOW_VALIDATION:
            ended = hooks.csqFlowFailed();
            LogError("%s", kCsqStoppedLine);
            break;
        case TK_ERR_INFO_SUBSCRIBE_LOGIN_VALIDATION:
            ended = hooks.infoPushStopped(FoldQueuedRefusals(notice));
            LogError("%s", kInfoStoppedLine);
            break;
        case TK_ERR_INFO_FLOW_VALIDATION:
            ended = hooks.infoPushStopped(notice.linkRun);
            LogError("%s", kInfoStoppedLine);
            break;
        case TK_ERR_CHQ_LOGIN_VALIDATION:
            hooks.chqPushStopped(FoldQueuedRefusals(notice));
            LogError("%s", kChqStoppedLine);
            break;
        case TK_ERR_CHQ_ACCESS:
            hooks.chqCancelAll();
            LogError("%s", kChqStoppedLine);
            break;
        default:
            break;
    }
    // Only a notice that ended subscriptions pauses before it is told, and only while nothing else
    // waits: a later notice or a stop cuts the pause short, so that none waits behind another.
    if (ended > 0) queue_.WaitForItem(TimingMs(Timing::NoticeSubscriptionPauseMs));
    return true;
}

// The fold does sooner what the newest of the notices would have done when its turn came. Every
// subscription it ends was taken on that notice's run or an earlier one, which that notice ends,
// and none of a later run is touched. Nor does it leave one that notice would have ended: a run
// whose login was refused, and every run before it, takes no subscription once the notice is
// raised. The older notices end a part of the same set, so acting on them first changes nothing.
// Notices of other codes keep their order; those behind a loss are dropped with the session and
// are not folded.
uint64_t CNoticeThread::FoldQueuedRefusals(const Notice& notice) {
    uint64_t newest = notice.linkRun;
    bool behindALoss = false;
    const int folded = queue_.RemoveIf([&](const Notice& queued) {
        behindALoss = behindALoss || EndsTheSession(queued.code);
        if (behindALoss || queued.code != notice.code) return false;
        newest = std::max(newest, queued.linkRun);
        return true;
    });
    if (folded > 0) LogInfo("%d more refused-login notices %d folded into one.\n", folded, notice.code);
    return newest;
}

// Only a start begun after the loss sequence opens a later session: one under way before or
// during it (the session the loss ended may be its own, or the sequence reset its login) leaves
// the loss to be told. A start from the caller's own thread that logs in during the pause has
// opened the next session, which the loss is not told to; a start inside the delivery comes after
// this look.
bool CNoticeThread::LossStillToBeTold() {
    const uint64_t begun = startsBegun_.load();
    const auto opened = [this, begun] { return latestOpened_.load() > begun; };
    // A stop cuts the pause short; the notice is then still delivered.
    WaitForStopOr(TimingMs(Timing::NoticeSessionLossPauseMs), opened);
    if (!opened()) return true;
    LogDropped("session opened", 1);
    return false;
}

// The lost session's producers have been stopped: what they queued behind the loss, and what
// they push from now on, never reaches the caller, also not once a start inside the loss's
// delivery has opened the next session.
void CNoticeThread::EndLostSession(int loginState) {
    RunSessionLossSequence(loginState);
    EndSession("session lost");
}

void CNoticeThread::Deliver(int code) {
    TAVRIN_ASSERT_OWNING_THREAD(owner_);  // message_ is the notice thread's alone
    message_.version = TK_MESSAGE_VERSION;
    message_.msgtype = 0;
    message_.err = code;
    message_.requestid = 0;
    message_.serialid = 0;
    message_.data = nullptr;
    t_noticeDelivery = true;
    DeliverToMainCallback(message_, nullptr);
    t_noticeDelivery = false;
}

bool InNoticeDelivery() { return t_noticeDelivery; }

void RunSessionLossSequence(int loginState) {
    LibraryRunFlag.Exchange(0);
    const ServiceHooks hooks = GetServiceHooks();
    hooks.stopCsq();
    hooks.stopChq();
    hooks.stopIntraday();
    hooks.stopNews();
    {
        CLoginInfoMgr& store = GetLoginInfoMgr();
        // One locked step, so no reader sees the reset store before its final state.
        CriticalSectionGuard guard(store.Lock());
        store.Reset();
        store.SetLoginState(loginState);
    }
    GetCsqTypeCode().ResetPermissionRead();
}

}  // namespace tavrin
