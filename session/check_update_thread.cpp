#include "session/check_update_thread.h"

#include <algorithm>
#include <new>
#include <vector>

#include "core/log_writer.h"
#include "core/text_helpers.h"
#include "core/timing.h"
#include "platform/clock.h"
#include "session/flow_access.h"
#include "session/flow_objects.h"
#include "session/login_info_mgr.h"
#include "session/server_list_mgr.h"
#include "session/service_hooks.h"

namespace tavrin {
namespace {

// The longest wait between two passes, whatever "CheckSecond" says.
uint32_t UpdatePeriodMs();

}  // namespace

CCheckUpdateThread& GetCheckUpdateThread() {
    // Never destroyed: the thread may still be waiting when the process exits.
    alignas(CCheckUpdateThread) static unsigned char storage[sizeof(CCheckUpdateThread)];
    static CCheckUpdateThread* thread = ::new (storage) CCheckUpdateThread();
    return *thread;
}

int CCheckUpdateThread::StopMe() {
    const int previous = CBaseThread::StopMe();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        waitFlag_ = false;
        event_.Set();
    }
    return previous;
}

// Runs on the update-check thread.
unsigned CCheckUpdateThread::DoThreadProc() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        waitFlag_ = true;
    }
    uint32_t last = GetTickCount32();
    while (true) {
        WaitForWake();
        if (IsStop()) return 0;
        const uint32_t now = GetTickCount32();
        if (TickDiff(now, last) >= UpdatePeriodMs()) {
            RunPass();
            last = now;
        }
        if (IsStop()) return 0;
    }
}

void CCheckUpdateThread::WaitForWake() {
    std::unique_lock<std::mutex> lock(mutex_);
    // A signal that finds the flag still set (a stale one) starts a new wait; a stop request that
    // came before the wait began ends it at once.
    while (waitFlag_ && !IsStop()) {
        if (SignalObjectAndWait(lock, event_, TimingMs(Timing::UpdateCheckWaitMs)) != WaitResult::Signalled) break;
    }
    waitFlag_ = true;
}

void CCheckUpdateThread::RunPass() {
    std::vector<int> lapsed;
    if (GetLoginInfoMgr().RecheckCffexAccess(lapsed) > 0 && !lapsed.empty()) {
        GetServiceHooks().cancelLapsedCffex(lapsed);
    }
    CServerListMgr& mgr = GetServerListMgr();
    if (mgr.CheckServerListVersion()) mgr.ReloadServerList();
    if (UpdateConfigFile(GetLoginInfoMgr().GetToken())) mgr.ReloadConfig();
}

bool UpdateConfigFile(const std::string& token) {
    // One fetch at a time: the calls of start and of the thread never share the content or the file.
    static std::mutex fetchLock;
    std::lock_guard<std::mutex> lock(fetchLock);

    CServerListMgr& mgr = GetServerListMgr();
    const std::string sign = mgr.GetConfigFileSign();
    std::string content;
    const int code = GetCheckConfigNew().FetchContent(token.c_str(), sign.c_str(), content);
    if (code != 0 || content.empty()) return false;
    const std::string folder = mgr.GetServerListPath();
    if (folder.empty()) return false;
    // Replaced whole or not at all, owner-only: the file may hold proxy user names and passwords.
    const std::string path = folder + CServerListMgr::kConfigFileName;
    if (!WriteOwnerOnlyFile(path, content)) {
        LogError("Config.e write fail. path:%s\n", path.c_str());
        return false;
    }
    LogDebug("Config.e update success.\n");
    return true;
}

namespace {

uint32_t UpdatePeriodMs() {
    const uint64_t configured =
        static_cast<uint64_t>(std::max(GetServerListMgr().GetCheckSecond(), 0)) * TimingMs(Timing::UpdateCheckSecondMs);
    const uint64_t floor = TimingMs(Timing::UpdateCheckMinPeriodMs);
    return static_cast<uint32_t>(std::min<uint64_t>(std::max(configured, floor), UINT32_MAX));
}

}  // namespace
}  // namespace tavrin
