#include "quotes/snapshot_usage_thread.h"

#include "session/flow_access.h"
#include "session/login_info_mgr.h"

namespace tavrin {

SnapshotUsageThread::~SnapshotUsageThread() {
    StopMe();
    WaitThreadStop();
}

int SnapshotUsageThread::StopMe() {
    const int previous = CBaseThread::StopMe();
    queue_.Deactivate();
    // Counts the ending session could not report are not charged to the next one.
    int unreported = 0;
    while (queue_.TryPop(unreported)) {
    }
    return previous;
}

unsigned SnapshotUsageThread::DoThreadProc() {
    queue_.Activate();
    const std::string token = GetLoginInfoMgr().GetToken();
    while (!IsStop()) {
        int cells = 0;
        if (queue_.Pop(cells) < 0) break;
        int code = TK_SUCCESS;
        try {
            code = FlowAuthAndCount(flow_, token.c_str(), cells, 0, nullptr);
        } catch (...) {
            code = FailedThreadStep("snapshot usage");  // the next snapshot call authorises again
        }
        authorised.store(code == TK_SUCCESS ? 1 : 0);
    }
    return 0;
}

}  // namespace tavrin
