// The subscription side of the news manager: serial ids, the registry of live subscriptions
// within the account's limits, the leases that the account service grants for their codes, the
// lease heartbeat, and the resubscription after the subscription connection was rebuilt.
#include <climits>
#include <deque>
#include <new>
#include <thread>

#include "core/log_writer.h"
#include "core/timing.h"
#include "news/info_mgr.h"
#include "session/callback_delivery.h"
#include "session/flow_access.h"
#include "session/flow_objects.h"
#include "session/login_info_mgr.h"
#include "session/notice_thread.h"
#include "session/server_list_mgr.h"

namespace tavrin {
namespace {

// Failed answers a subscription may collect within one run of InfoResubscribe. On reaching this
// count the run drops it from its queue, but its record stays in the registry, so the next rebuild
// tries it again.
constexpr int kResubscribeTries = 3;

// Two heartbeat periods plus 5 spare seconds: a heartbeat of 30 gives 65, which leaves room for
// one late renewal. The heartbeat thread works out the same formula itself, so change both
// together.
int LeaseSeconds() { return GetServerListMgr().GetCsqHeartSecond() * 2 + 5; }

}  // namespace

// ---- Code counters --------------------------------------------------------------------------

void CInfoCodeCounter::SetLimit(int limit) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A lower limit takes no code away. While more codes are held than the new limit allows,
    // AddCodes refuses every non-empty or empty list, even one that adds no new code, because
    // limit_ - held is then negative.
    limit_ = limit;
}

// Counts how many subscriptions hold each code, all or nothing: the checks come before the first
// change, so a refusal leaves the map as it was. With A held and a limit of 3, adding A and B
// gives held 1 and added 1; A then counts 2 and B counts 1.
bool CInfoCodeCounter::AddCodes(const std::vector<std::string>& codes, int& added, int& held) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The number of distinct codes before this call. It is set on a refusal too, as the caller
    // logs it in both cases.
    held = static_cast<int>(counts_.size());
    added = 0;
    // An estimate that can be too high: a new code listed twice counts as 2 here, so a list with
    // duplicates may be refused a little early.
    for (const std::string& code : codes) added += counts_.count(code) == 0 ? 1 : 0;
    // The list length is checked by itself as well, so a list longer than the limit is refused
    // even if all its codes are held already. Subtracting held from the limit avoids an overflow
    // that a sum could have.
    if (static_cast<int>(codes.size()) > limit_ || added > limit_ - held) return false;
    for (const std::string& code : codes) ++counts_[code];
    // The exact figure, taken from the growth of the map. A new code listed twice adds 1 here, and
    // this is the number the lease is asked for.
    added = static_cast<int>(counts_.size()) - held;
    return true;
}

// The reverse of AddCodes for the same list. The result counts the codes that lost their last
// holder: with A at 2 and B at 1, removing both leaves A at 1, erases B and sets removed to 1.
void CInfoCodeCounter::RemoveCodes(const std::vector<std::string>& codes, int& removed) {
    std::lock_guard<std::mutex> lock(mutex_);
    removed = 0;
    for (const std::string& code : codes) {
        auto found = counts_.find(code);
        // A code may be gone already because Clear ran in between. Skipping it keeps removed at 0,
        // so ReleaseCodes does not subtract from the lease a second time.
        if (found == counts_.end()) continue;
        if (--found->second == 0) {
            counts_.erase(found);
            ++removed;
        }
    }
}

// Forgets all holders at once and returns how many distinct codes there were, which EndAllRecords
// uses to decide whether the lease has to be emptied.
int CInfoCodeCounter::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    const int held = static_cast<int>(counts_.size());
    counts_.clear();
    return held;
}

int CInfoCodeCounter::Held() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(counts_.size());
}

int CInfoCodeCounter::Limit() {
    std::lock_guard<std::mutex> lock(mutex_);
    return limit_;
}

// ---- Sending --------------------------------------------------------------------------------

int CInfoMgr::SendSubscribe(const std::shared_ptr<CInfoAddSub>& request, int mode) {
    if (request == nullptr) {
        LogError("assert false, pInfoBase is null\n");
        return TK_ERR_INTERNAL;
    }
    // Mode 0 subscribes and mode 1 cancels; anything else is refused before a message id is used
    // up.
    if (mode != 0 && mode != 1) {
        LogError("assert false, cls is not right\n");
        return TK_ERR_INTERNAL;
    }
    InfoFrame frame;
    // Built before threads are started or codes are held, so a request that cannot be encoded
    // leaves nothing to undo.
    if (int code = BuildInfoFrame(NextInfoMessageId(), request.get(), frame)) {
        LogError("make request fail. error:%d\n", code);
        return code;
    }
    return mode == 0 ? Subscribe(request, frame) : Cancel(request, frame);
}

// The codes a subscribe holds before its record is inserted: given back on every way out unless
// the inserted record took them over.
class CInfoMgr::HeldCodes {
public:
    // Keeps references, so the manager and the record must outlive this object unless Keep was
    // called; after Keep the destructor touches neither of them.
    HeldCodes(CInfoMgr& manager, int serialId, const CInfoAddSub& record)
        : manager_(manager), serialId_(serialId), record_(record) {}
    ~HeldCodes() {
        if (kept_) return;
        // ReleaseCodes builds strings and may throw. An exception leaving a destructor would end
        // the process, so it stops here and is logged.
        try {
            manager_.ReleaseCodes(serialId_, record_);
        } catch (...) {
            LogError("cnq [serialid:%d]: its codes were not given back.\n", serialId_);
        }
    }
    HeldCodes(const HeldCodes&) = delete;
    HeldCodes& operator=(const HeldCodes&) = delete;
    // From here on the record in the registry answers for the codes, and they go back when
    // RemoveSubscription or RemoveAllSubscriptions takes it out.
    void Keep() { kept_ = true; }

private:
    CInfoMgr& manager_;
    const int serialId_;
    const CInfoAddSub& record_;
    bool kept_ = false;
};

int CInfoMgr::Subscribe(const std::shared_ptr<CInfoAddSub>& request, InfoFrame& frame) {
    // Counted in until it returns: a cancel or a refused login's notice meanwhile leaves the
    // threads it starts.
    SubscriptionLifecycle::Call call(lifecycle_);
    int code = call.StartLink();
    // Nothing is registered up to this point, so these early returns need no cleanup.
    if (code != TK_SUCCESS) return code;
    GetZrTimer().Start();
    if ((code = call.StartThread(subscribeWorker_)) != TK_SUCCESS) return code;
    if ((code = call.StartThread(leaseThread_)) != TK_SUCCESS) return code;
    const int serialId = request->SerialId();
    // The registry gets a copy of its own. The caller's request goes into the pending table and is
    // completed by its answer, while the copy serves later as the pattern for resubscription.
    std::unique_ptr<CInfoAddSub> copy = request->Clone();
    if (!copy) {
        LogError("new CInfoAddSub copy fail.\n");
        return TK_ERR_OUT_OF_MEMORY;
    }
    Records made;  // the record's map node, made here: its insert allocates nothing
    // The reference stays good after the merge below, because merging maps moves the node and
    // leaves the object where it is.
    CInfoAddSub& record = *made.emplace(serialId, std::move(copy)).first->second;
    // Done without recordsMutex_, since asking for the lease is a call to the account service and
    // would hold up everyone who reads the registry.
    if ((code = HoldCodes(serialId, record)) != TK_SUCCESS) return code;
    HeldCodes held(*this, serialId, record);
    uint64_t linkRun = 0;
    code = call.Admit([&](uint64_t run) {
        linkRun = run;
        std::lock_guard<std::mutex> lock(recordsMutex_);
        // Written before the record becomes visible in records_, under the same lock, so whoever
        // finds the record there also finds its run.
        record.linkRun = run;
        records_.merge(made);
        return true;
    });
    // On a refusal the record is still owned by made. The guard was declared later, so it is
    // destroyed first and gives the codes back while the record exists.
    if (code != TK_SUCCESS) return code;
    held.Keep();
    int result = TK_SUCCESS;
    try {
        // On the run it was recorded on: a run that ends fails what it has pending before it ends.
        if (QueueSubscription(request, frame, [&] { return subscribeThread_.LiveRun() == linkRun; })) {
            result = AwaitSubscriptionAnswer(*request);
        } else {
            LogError("cnq [serialid:%d]: the subscription connection ended before it was sent.\n", serialId);
            result = TK_ERR_NET_CONNECT;
        }
    } catch (...) {
        // The record is in the registry by now, so an exception must take it out again before it
        // travels on; otherwise its codes would stay held for a subscription the caller believes
        // failed.
        RemoveSubscription(serialId);
        throw;
    }
    // Covers a refusal, a timeout and a lost connection alike: removing the record also gives its
    // codes and lease share back.
    if (result != TK_SUCCESS) RemoveSubscription(serialId);
    return result;
}

// Serial id 0 cancels every subscription, any other id just that one. An id that is not registered
// counts as success, so cancelling twice does no harm.
int CInfoMgr::Cancel(const std::shared_ptr<CInfoAddSub>& request, InfoFrame& frame) {
    const int serialId = request->SerialId();
    bool exists = false;
    {
        std::lock_guard<std::mutex> lock(recordsMutex_);
        exists = serialId == 0 ? !records_.empty() : records_.count(serialId) != 0;
    }
    if (!exists) {
        LogDebug("no cnq subscribe exist.\n");
        // Even without records this clears the code counters, logs drops nobody was told of, and
        // tries again an emptying of the leases that failed before.
        if (serialId == 0) RemoveAllSubscriptions(0);
        // A cancel of every subscription may have taken it out while its callback still runs.
        AwaitDeliveryEnd(serialId);
        return TK_SUCCESS;
    }
    // The server forgets a subscription with the connection it was made on: with none logged in
    // (the run ended, or the connection is being rebuilt) the cancel is done here, and so it is
    // when the connection it went out on is lost before its answer.
    const uint64_t connection = subscribeThread_.LoggedInConnection();
    // Connection 0 means none is logged in. Comparing with the number read above makes a
    // connection rebuilt meanwhile count as gone, since the new one does not know the old
    // subscription.
    const auto onConnection = [&] { return connection != 0 && subscribeThread_.LoggedInConnection() == connection; };
    bool answered = false;
    if (QueueSubscription(request, frame, onConnection)) {
        const int result = AwaitSubscriptionAnswer(*request);
        // The server refused or did not answer on a connection that is still up, so the
        // subscription may be alive there. The record stays and the caller can cancel again.
        if (result != TK_SUCCESS && onConnection()) return result;
        answered = result == TK_SUCCESS;
    }
    if (!answered) LogInfo("cnqcancel [serialid:%d]: its connection is gone, cancelled here.\n", serialId);
    if (serialId == 0) {
        RemoveAllSubscriptions(0);
    } else if (RemoveSubscription(serialId)) {
        // The last subscription went: an emptying of the leases that failed before is tried again.
        EmptyLease(true, 0);
        EmptyLease(false, 0);
    }
    return TK_SUCCESS;
}

// Returns false, with nothing recorded or queued, when onLink says the link is gone. On true the
// request is in the pending table and its frame in the send queue.
bool CInfoMgr::QueueSubscription(const std::shared_ptr<CInfoBase>& request, InfoFrame& frame,
                                 const std::function<bool()>& onLink) {
    // Copied first, because the frame is moved into the queue and the catch block still needs the
    // id.
    const uint16_t messageId = frame.messageId;
    {
        std::lock_guard<std::mutex> lock(pendingSubMutex_);
        // Asked under the lock that guards the pending table, so the check and the entry are one
        // step for any other user of that table.
        if (!onLink()) return false;
        // Entered before the frame is queued: the answer could arrive on the connection thread
        // before this thread gets any further.
        pendingSub_[messageId] = request;
    }
    try {
        subscribeThread_.QueueFrame(std::move(frame));
    } catch (...) {
        TakePending(pendingSubMutex_, pendingSub_, messageId);
        throw;
    }
    return true;
}

// Hands out positive ids that no record uses. Id 0 is left out because Cancel and TakeDropped read
// it as all subscriptions.
int CInfoMgr::NewSubscriptionId() {
    for (;;) {
        int full = INT_MAX;
        // At INT_MAX the counter goes back to 0, so the next id is 1. At any other value the
        // exchange does nothing.
        serialCounter_.compare_exchange_strong(full, 0);
        const int candidate = serialCounter_.fetch_add(1) + 1;
        if (candidate <= 0) continue;
        std::lock_guard<std::mutex> lock(recordsMutex_);
        // After the counter has started over, a long-lived subscription may still use a low
        // number; the loop then moves on to the next one.
        if (records_.count(candidate) == 0) return candidate;
    }
}

// ---- Registry and leases --------------------------------------------------------------------

int CInfoMgr::HoldCodes(int serialId, const CInfoAddSub& record) {
    // Three hurdles in turn: the number of subscriptions, the number of distinct codes of this
    // kind, and the grant of the account service for the codes that are new. If any refuses, no
    // code of this record stays counted.
    CLoginInfoMgr& store = GetLoginInfoMgr();
    {
        std::lock_guard<std::mutex> lock(recordsMutex_);
        const int limit = store.NewsRequestLimit();
        if (static_cast<int>(records_.size()) >= limit) {
            LogError("cnq req [serialid:%d] up to limit [now:%d / max:%d]\n", serialId,
                     static_cast<int>(records_.size()), limit);
            return TK_ERR_SUBSCRIPTION_LIMIT;
        }
    }
    const bool blocks = record.Blocks();
    CInfoCodeCounter& counter = blocks ? blockCounter_ : stockCounter_;
    // Read from the login data again on each subscribe, so limits that changed since the last one
    // apply from now on.
    counter.SetLimit(blocks ? store.NewsBlockLimit() : store.NewsStockCodeLimit());
    cflowaccess& lease = blocks ? static_cast<cflowaccess&>(GetCnqBkFlowAccess())
                                : static_cast<cflowaccess&>(GetCnqCodeFlowAccess());
    const std::string location = store.GetLocationId();
    const int count = static_cast<int>(record.Codes().size());
    int added = 0;
    int held = 0;
    if (!counter.AddCodes(record.Codes(), added, held)) {
        LogError("[locationid:%s] %s req [serialid:%d count:%d / real add:%d] up to limit [local now:%d / total "
                 "max:%d]\n",
                 location.c_str(), counter.GetName().c_str(), serialId, count, added, held, counter.Limit());
        return TK_ERR_SUBSCRIPTION_LIMIT;
    }
    LogInfo("[locationid:%s] %s req [serialid:%d] [count:%d / real add:%d] [local now:%d / total max:%d]\n",
            location.c_str(), counter.GetName().c_str(), serialId, count, added, held, counter.Limit());
    // The lease counts distinct codes. If another subscription holds A already, a request for A
    // and B asks for 1 more, and a request for A alone asks for nothing.
    if (added > 0) {
        const int code = FlowAuthAndCount(lease, store.GetToken().c_str(), added, LeaseSeconds(), location.c_str());
        if (code != TK_SUCCESS) {
            int removed = 0;
            // Takes back what AddCodes counted. The service granted nothing, so the removed figure
            // is not needed for a subtraction.
            counter.RemoveCodes(record.Codes(), removed);
            LogError("[locationid:%s][serialid:%d] %s try add:%d fail, errid: %d.\n", location.c_str(), serialId,
                     counter.GetName().c_str(), added, code);
            return code;
        }
        LogInfo("[locationid:%s][serialid:%d] %s try add:%d success.\n", location.c_str(), serialId,
                counter.GetName().c_str(), added);
    }
    return TK_SUCCESS;
}

// The result is what the lifecycle reports on the end of the family, which Cancel uses to retry
// failed emptyings. The slow steps, waiting for a callback and calling the account service, come
// after the locks are released.
bool CInfoMgr::RemoveSubscription(int serialId) {
    std::unique_ptr<CInfoAddSub> record;
    std::map<int, uint64_t> untold;
    const bool familyEnded = lifecycle_.Remove([&] {
        std::lock_guard<std::mutex> lock(recordsMutex_);
        auto found = records_.find(serialId);
        if (found == records_.end()) return false;
        // Taken out of the map so that its code list is still there for ReleaseCodes once the lock
        // is gone.
        record = std::move(found->second);
        records_.erase(found);
        // Takes the push worker's mutex while recordsMutex_ is held. Code that needs both must
        // take them in this order.
        untold = subscribeWorker_.TakeDropped(serialId);  // allocates nothing
        return true;
    });
    // Another thread removed this record or it was never inserted. Returning here keeps its codes
    // from being given back twice.
    if (!record) return familyEnded;
    LogDropsUntold(untold);
    AwaitDeliveryEnd(serialId);
    ReleaseCodes(serialId, *record);
    return familyEnded;
}

// Lowers the local counts first and then the lease, by the number of codes that no other
// subscription holds. Two lost codes are sent as a count of -2.
void CInfoMgr::ReleaseCodes(int serialId, const CInfoAddSub& record) {
    const bool blocks = record.Blocks();
    CInfoCodeCounter& counter = blocks ? blockCounter_ : stockCounter_;
    int removed = 0;
    counter.RemoveCodes(record.Codes(), removed);
    if (removed <= 0) return;
    cflowaccess& lease = blocks ? static_cast<cflowaccess&>(GetCnqBkFlowAccess())
                                : static_cast<cflowaccess&>(GetCnqCodeFlowAccess());
    CLoginInfoMgr& store = GetLoginInfoMgr();
    const std::string token = store.GetToken();
    const std::string location = store.GetLocationId();
    const int code = FlowAuthAndCount(lease, token.c_str(), -removed, LeaseSeconds(), location.c_str());
    if (code != TK_SUCCESS) {
        LogError("[locationid:%s] cancel [serialid:%d %s count:%d] try subtract:%d fail, errid:%d, retry...\n",
                 location.c_str(), serialId, counter.GetName().c_str(), static_cast<int>(record.Codes().size()),
                 removed, code);
        // One retry whose result is not looked at: the subscription has ended here either way, and
        // the local counts are already lowered.
        FlowAuthAndCount(lease, token.c_str(), -removed, LeaseSeconds(), location.c_str());
    }
}

void CInfoMgr::RemoveAllSubscriptions(int flag) {
    Records removed;
    std::map<int, uint64_t> untold;
    lifecycle_.Remove([&] {
        // The records are just moved out under the locks; they are destroyed when this method
        // returns, after callbacks were waited for.
        TakeAllRecords(removed, untold);
        return true;
    });
    EndAllRecords(untold, flag);
}

void CInfoMgr::TakeAllRecords(Records& removed, std::map<int, uint64_t>& untold) {
    std::lock_guard<std::mutex> lock(recordsMutex_);
    // The map passed in must be empty, as its contents would become the registry. A swap neither
    // copies nor allocates.
    removed.swap(records_);
    untold = subscribeWorker_.TakeDropped(0);
}

// The second half of removing everything, run without the registry lock. A nonzero flag clears the
// counters here but sends nothing to the account service.
void CInfoMgr::EndAllRecords(const std::map<int, uint64_t>& untold, int flag) {
    LogDropsUntold(untold);
    AwaitDeliveryEnd(0);
    const int blocks = blockCounter_.Clear();
    const int codes = stockCounter_.Clear();
    if (flag != 0) return;
    EmptyLease(true, blocks);
    EmptyLease(false, codes);
}

void CInfoMgr::LogDropsUntold(const std::map<int, uint64_t>& untold) {
    for (const auto& entry : untold) LogDropsUntoldAtEnd("cnq", entry.first, entry.second);
}

// Sets the lease of one kind to zero, with one retry. The outcome is kept per kind, slot 0 for
// blocks and slot 1 for stock codes, so a failure is remembered until a later emptying succeeds.
void CInfoMgr::EmptyLease(bool blocks, int held) {
    std::atomic<int>& failed = emptyFailed_[blocks ? 0 : 1];
    // With nothing held and no earlier failure there is nothing to tell. Callers that pass 0
    // therefore cause a request just when the last one failed.
    if (held <= 0 && failed.load() == 0) return;
    cflowaccess& zero = blocks ? static_cast<cflowaccess&>(GetCnqBkFlowAccessZero())
                               : static_cast<cflowaccess&>(GetCnqCodeFlowAccessZero());
    try {
        CLoginInfoMgr& store = GetLoginInfoMgr();
        const std::string token = store.GetToken();
        const std::string location = store.GetLocationId();
        int code = FlowRequest(zero, token.c_str(), 0, LeaseSeconds(), location.c_str());
        if (code != TK_SUCCESS) {
            LogError("[locationid:%s] cnqcancel try empty fail, errid:%d. retry...\n", location.c_str(), code);
            code = FlowRequest(zero, token.c_str(), 0, LeaseSeconds(), location.c_str());
        }
        // Holds the code of the last try. Success is 0, which is what the test at the top compares
        // with.
        failed = code;
    } catch (const std::bad_alloc&) {
        // The subscriptions have ended here; the next emptying tells the account service.
        LogError("cnqcancel: the lease was not emptied: out of memory.\n");
        failed = TK_ERR_OUT_OF_MEMORY;
    }
}

int CInfoMgr::LeasesHeld() {
    int held = 0;
    std::lock_guard<std::mutex> lock(recordsMutex_);
    // A bit set: 1 for blocks, 2 for stock codes, so one subscription of each kind gives 3. It is
    // read from the records, so codes held by a subscribe that is not yet recorded do not count.
    for (const auto& entry : records_) held |= entry.second->Blocks() ? 1 : 2;
    return held;
}

size_t CInfoMgr::SubscriptionCount() {
    std::lock_guard<std::mutex> lock(recordsMutex_);
    return records_.size();
}

// ---- Lease heartbeat ------------------------------------------------------------------------

namespace {

// One renewal; two failures in a row post 10001025 once.
int SendLeaseHeartbeat(cflowaccess& beat, const char* name, int& failures, int leaseTime,
                       const std::string& location, const std::string& token) {
    LogDebug("send %sflowheart beat.\n", name);
    const int code = FlowRequest(beat, token.c_str(), 0, leaseTime, location.c_str());
    if (code == TK_SUCCESS) {
        failures = 0;
        return TK_SUCCESS;
    }
    // Compares the old value and then adds 1: the first failure takes 0 to 1 silently, the second
    // finds 1 and posts, the third finds 2 and stays quiet. A success starts the count over.
    if (failures++ == 1) {
        LogError("%s flow validation fail.\n", name);
        GetNoticeThread().Push(TK_ERR_INFO_FLOW_VALIDATION);
    }
    return code;
}

}  // namespace

int SendCnqBkLeaseHeartbeat(int& failures, int leaseTime, const std::string& location, const std::string& token) {
    return SendLeaseHeartbeat(GetCnqBkFlowHeartbeat(), "cnqbk", failures, leaseTime, location, token);
}

int SendCnqCodeLeaseHeartbeat(int& failures, int leaseTime, const std::string& location, const std::string& token) {
    return SendLeaseHeartbeat(GetCnqCodeFlowHeartbeat(), "cnqcode", failures, leaseTime, location, token);
}

unsigned ccnqheartbeatthread::DoThreadProc() {
    // Shared by both kinds of lease, so a failed block renewal followed by a failed stock code
    // renewal in the same pass already makes two in a row.
    int failures = 0;
    uint32_t waitMs = 0;  // the first pass runs at once
    while (!WaitForStop(waitMs)) {
        if (mediator_ == nullptr) break;
        // Read on each pass, so a changed period takes effect at the next wait, and the lease time
        // below is computed from the same value as that wait.
        const int seconds = GetServerListMgr().GetCsqHeartSecond();
        waitMs = static_cast<uint32_t>(seconds) * TimingMs(Timing::InfoLeaseSecondMs);
        const int held = mediator_->LeasesHeld();
        // The thread stays alive with no subscriptions and looks again after the next wait.
        if (held == 0) continue;
        CLoginInfoMgr& store = GetLoginInfoMgr();
        const std::string token = store.GetToken();
        const std::string location = store.GetLocationId();
        const int leaseTime = seconds * 2 + 5;
        if ((held & 1) != 0) SendCnqBkLeaseHeartbeat(failures, leaseTime, location, token);
        // The renewal before may have taken a while, so a stop that came meanwhile skips this one.
        if ((held & 2) != 0 && !IsStop()) SendCnqCodeLeaseHeartbeat(failures, leaseTime, location, token);
    }
    return 0;
}

// ---- Resubscription -------------------------------------------------------------------------

void CInfoMgr::StartResubscribe() {
    {
        std::lock_guard<std::mutex> lock(resubscribeMutex_);
        // Counted before the thread exists, so whoever waits for the count to reach 0 cannot miss
        // a run that is about to start.
        ++resubscribeRuns_;
    }
    try {
        // The thread is detached and uses the manager through this. The run count is what shows
        // when it has finished with it.
        std::thread([this] {
            try {
                InfoResubscribe();
            } catch (...) {
                FailedThreadStep("cnq resubscribe");  // the subscriptions not sent again wait for the next rebuild
            }
            std::lock_guard<std::mutex> lock(resubscribeMutex_);
            --resubscribeRuns_;
            // Notified with the lock held: a waiter cannot proceed until this thread has released
            // the mutex, which is its last use of the manager.
            resubscribeEnded_.notify_all();
        }).detach();
    } catch (const std::exception&) {  // no thread, or no memory for its state
        LogError("%s _beginthreadex fail.\n", subscribeThread_.Name().c_str());
        // No thread was started to lower the count, so it is lowered here; otherwise a waiter
        // would wait forever.
        std::lock_guard<std::mutex> lock(resubscribeMutex_);
        --resubscribeRuns_;
        resubscribeEnded_.notify_all();
    }
}

void CInfoMgr::InfoResubscribe() {
    // Bound to the run it was started for: a later run sends what is recorded by then itself.
    const uint64_t run = subscribeThread_.LiveRun();
    // Run 0 means no live run, in which case nothing is sent.
    const auto onRun = [this, run] { return run != 0 && subscribeThread_.LiveRun() == run; };
    // The records lock is held only while copying, so pushes flow while the run waits.
    std::deque<std::shared_ptr<CInfoAddSub>> queue;
    {
        std::lock_guard<std::mutex> lock(recordsMutex_);
        for (const auto& entry : records_) {
            if (auto copy = entry.second->Clone()) queue.push_back(std::move(copy));
        }
    }
    std::map<int, int> failures;
    while (!queue.empty()) {
        if (!onRun()) return;
        std::shared_ptr<CInfoAddSub> copy = std::move(queue.front());
        queue.pop_front();
        const int serialId = copy->SerialId();
        {
            std::lock_guard<std::mutex> lock(recordsMutex_);
            // The queue holds copies made earlier, so the registry is asked again; sending a
            // cancelled one would bring it back on the server.
            if (records_.count(serialId) == 0) continue;  // cancelled meanwhile
        }
        LogInfo("resub info serialid:%d\n", serialId);
        InfoFrame frame;
        // Every attempt gets a new message id, so a late answer to an earlier attempt is not
        // matched to this one.
        if (int code = BuildInfoFrame(NextInfoMessageId(), copy.get(), frame)) {
            LogError("resub make request fail.serialid:%d, errid:%d\n", serialId, code);
            continue;
        }
        if (!QueueSubscription(copy, frame, onRun)) return;
        // One subscription at a time: the next goes out after this answer or its failure.
        const int result = AwaitSubscriptionAnswer(*copy);
        if (result == TK_SUCCESS) continue;
        LogError("resub info serialid:%d fail, error:%d\n", serialId, result);
        // With a limit of 3, the first and second failures put a copy at the back of the queue,
        // behind the others, and the third gives up for this run.
        if (++failures[serialId] >= kResubscribeTries) {
            LogError("resub info serialid:%d fail 3 times, error:%d, not resub again.\n", serialId, result);
            continue;
        }
        // A fresh copy: one whose answer came too late may still be completed by its completer.
        if (auto again = copy->Clone()) queue.push_back(std::move(again));
    }
}

}  // namespace tavrin
