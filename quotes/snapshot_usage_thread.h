#pragma once
// The usage count of a family's snapshots (csq's ccsqsnapshotliuliangthread, and chq's): the cells
// delivered by each snapshot are queued here and counted with the account service off the
// caller's path. A failed count clears the authorised flag, so the family's next snapshot call
// authorises synchronously first (and fails when the service refuses).
//
// Threads: PushCount and Authorised on callers' threads; the counts on the thread's own.
#include <atomic>

#include "core/base_thread.h"
#include "core/block_queue.h"

namespace tavrin {

class cflowaccess;

class SnapshotUsageThread : public CBaseThread {
public:
    explicit SnapshotUsageThread(cflowaccess& flow) : flow_(flow) {}
    ~SnapshotUsageThread() override;

    void PushCount(int cells) { queue_.Push(cells); }
    // Clears the own run flag and ends a waiting pop.
    int StopMe() override;

    std::atomic<int> authorised{0};

protected:
    unsigned DoThreadProc() override;

private:
    cflowaccess& flow_;
    CBlockQueue<int> queue_;
};

}  // namespace tavrin
