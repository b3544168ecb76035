#include "session/notice_thread.h"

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
    uint32_t pauseMs = 0;
    switch (code) {
        case TK_ERR_LOGIN_COUNT_LIMIT:
        case TK_ERR_LOGIN_DISCONNECT:
            EndLostSession(code == TK_ERR_LOGIN_COUNT_LIMIT ? kLoginStateElsewhere : kLoginStateNotLoggedIn);
            return LossStillToBeTold();
        case TK_ERR_QUOTE_LOGIN_VALIDATION:
            hooks.csqPushStopped(notice.linkRun);
            LogError("%s", kCsqStoppedLine);
            pauseMs = TimingMs(Timing::NoticeSubscriptionPauseMs);
            break;
        case TK_ERR_QUOTE_FLOW_VALIDATION:
            hooks.csqFlowFailed();
            LogError("%s", kCsqStoppedLine);
            pauseMs = TimingMs(Timing::NoticeSubscriptionPauseMs);
            break;
        case TK_ERR_INFO_SUBSCRIBE_LOGIN_VALIDATION:
        case TK_ERR_INFO_FLOW_VALIDATION:
            hooks.infoPushStopped(notice.linkRun);
            LogError("%s", kInfoStoppedLine);
            pauseMs = TimingMs(Timing::NoticeSubscriptionPauseMs);
            break;
        case TK_ERR_CHQ_LOGIN_VALIDATION:
            hooks.chqPushStopped(notice.linkRun);
            LogError("%s", kChqStoppedLine);
            break;
        case TK_ERR_CHQ_ACCESS:
            hooks.chqCancelAll();
            LogError("%s", kChqStoppedLine);
            break;
        default:
            break;
    }
    // A stop cuts the pause short; the notice is still delivered.
    if (pauseMs > 0) WaitForStop(pauseMs);
    return true;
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
