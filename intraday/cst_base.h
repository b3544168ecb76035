#pragma once
// ccstbase: one intraday series decoder (stocks, futures or funds) with everything its connection
// needs: the request thread (intraday/cst_request_thread.h) with its queue of requests to send, the
// decode thread with its queue of received packages, the 50 MB receive ring that holds their
// bodies, the 20 MB inflate buffer and the 15 MB arena in which each message is built, the
// indicator table, and the registry of the subscriptions' callbacks by serial id.
//
// Threads and locks:
// - cst callers register callbacks, queue requests and start the threads;
// - the request thread sends, receives packages into the ring and queues them; what it has to tell
//   a subscription (a refused request, a gap after dropped packages, the end of its connection or
//   of its answer wait) it queues too, so it never calls a caller's code;
// - the decode thread decodes and delivers every message, and closes series at their end packages.
// So every cst callback of a decoder runs on its decode thread, one at a time and in the order the
// packages came. No lock is held while a callback runs: a delivery takes its record (shared) out
// of the registry under the callback lock and calls the callback after leaving it, so a callback
// may call cst of either family. The callback lock, the request lock and the queue mutex are
// leaves (CCstMgr's locks are taken after the callback lock is left).
// After StopThreads and WaitThreadsStop no callback of the decoder runs any more.
//
// Memory: queued bodies (in the 50 MB ring, or on the heap when the ring has no room) are held to
// an allowance; a package beyond it is read off the connection and dropped, and the subscription
// later gets {type 0, 10000003, request 10001} for the packages it lost. A package announcing a
// raw size above kCstMaxRawBytes is refused before anything is allocated for it.
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/base_thread.h"
#include "core/block_queue.h"
#include "core/memory_chunk.h"
#include "core/result_arena.h"
#include "intraday/cst_frames.h"
#include "intraday/cst_indicators.h"
#include "intraday/cst_request_thread.h"
#include "platform/critical_section.h"
#include "session/callback_delivery.h"

namespace tavrin {

constexpr int kCstRequestId = 10001;
constexpr int kCstRingBytes = 52428800;
constexpr int kCstInflateBytes = 20971520;
constexpr int kCstArenaBytes = 15728640;
// Queued package bodies beyond this are dropped and counted (as much as the receive ring holds).
constexpr int64_t kCstQueueAllowanceBytes = kCstRingBytes;
// The largest raw size a package may announce: its inflated body is never given more.
constexpr int64_t kCstMaxRawBytes = 209715200;

// Draws the next intraday serial id: 1 after load, 1 again after 2,147,483,647.
int32_t DrawCstSerialId();
// For tests: the counter's next draw yields `next`.
void SetCstSerialCounter(int32_t last);

class ccstbase {
public:
    ccstbase(int serverType, int securityType, std::vector<CstIndicatorRow> table);
    virtual ~ccstbase();
    ccstbase(const ccstbase&) = delete;
    ccstbase& operator=(const ccstbase&) = delete;

    int ServerType() const { return serverType_; }
    int SecurityType() const { return securityType_; }

    // ---- Threads ----
    // The decode thread (started when not running), then the request thread: 0, or 10002002 when
    // the request thread could not connect.
    int StartThreads();
    void StopThreads();
    // Joins both threads; then the queued requests and packages go, the ring is emptied and every
    // subscription is forgotten without a message.
    void WaitThreadsStop();
    ccstreqthread& RequestThread() { return requestThread_; }

    // ---- Requests ----
    // Queues the request and wakes the request thread to send it.
    void PushRequest(const CstRequestRecord& request);
    bool TakeRequest(CstRequestRecord& request);
    size_t QueuedRequests() const;

    // ---- Callback registry ----
    // Registers the callback under a fresh serial id (ids still registered are passed over).
    int32_t RegisterCallback(TKCallback callback, void* user);
    void RemoveCallback(int32_t serialId);
    void ClearCallbacks();
    bool IsRegistered(int32_t serialId) const;
    size_t RegisteredCount() const;
    // Hands the message to its serial id's callback (the record is taken under the callback lock,
    // the callback runs outside it); a data message is counted for the series. An ended
    // subscription still gets what was queued before its end, uncounted. False (dropped) when the
    // serial id has no record.
    bool DeliverToSerial(const _tagTKMSG& message);
    // A message without data carrying `code` to the serial id's callback.
    void DeliverNoData(int32_t serialId, int code);
    // Every subscription ends: no data reaches it any more, its queued requests and its CCstMgr
    // entries go at once, and the decode thread hands its callback a message without data carrying
    // `code` (it counts as registered until then).
    void ReportErrorToAll(int code);
    // The same for one subscription (its answer did not come in time).
    void EndSubscription(int32_t serialId, int code);
    // Queues for the decode thread a message without data carrying `code` to the serial id's
    // callback. Nothing when the serial id has no record.
    void QueueNotice(int32_t serialId, int code);
    // Drops what a subscription queued after its connection had already ended it (its record is
    // gone): its requests and its CCstMgr entries. True when it was so.
    bool DropOrphanedRequests(int32_t serialId);

    // ---- Indicators ----
    // Upper-cased, blanks removed, split at ","; empty fields skipped. False at the first unknown name.
    bool ParseIndicatorNames(const char* names, std::vector<int32_t>& ids) const;
    const CstIndicatorRow* FindIndicator(int32_t id) const;

    // ---- Packages (request thread) ----
    void EnsureReceiveRing();
    // Whether a body of `length` bytes may still be queued (the queue's allowance).
    bool WithinAllowance(int64_t length) const;
    // `length` bytes of the ring (or the heap when it is full); null when none can be had.
    char* TakeBody(int32_t length);
    void QueuePackage(const CstPackage& package);
    // A body that could not be read whole goes back to the ring behind the packages queued before it.
    void QueueUnreadBody(char* body, int32_t length);
    // For tests: the allowance (default kCstQueueAllowanceBytes), and the most bytes ever queued.
    void SetQueueAllowance(int64_t bytes) { queueAllowance_ = bytes; }
    int64_t PeakQueuedBytes() const { return peakQueuedBytes_.load(); }

    // ---- Decoding (decode thread, also tests and the fuzz target) ----
    // Inflates the package's body and delivers one message per code block.
    virtual void Decode(CstPackage& package) = 0;
    // Makes the inflate buffer and the arena when missing (the decode thread's first step).
    void EnsureDecodeBuffers();
    // One series of the serial id ended (an end package): its delivered messages are counted with
    // the account service; at its `last` series the serial's callback and security type go too.
    void FinishSeries(int32_t serialId, bool last);
    // Delivered data messages counted for a serial id's current series.
    int64_t DeliveredCount(int32_t serialId) const;

    // Inflates the body into the inflate buffer. 0 with the data, else the failure code (logged).
    int InflateBody(const CstPackage& package, const uint8_t*& data, size_t& size);
    const std::vector<CstIndicatorRow>& Table() const { return table_; }

protected:
    clistchunkwraper* Arena() { return arena_.get(); }

private:
    class DecodeThread : public CBaseThread {
    public:
        explicit DecodeThread(ccstbase& owner) : owner_(owner) {}

    protected:
        unsigned DoThreadProc() override { return owner_.DecodeLoop(); }

    private:
        ccstbase& owner_;
    };

    // What the request thread hands to the decode thread: a package, or a message without data
    // for the subscription whose record it carries.
    struct QueueItem {
        CstPackage package;
        int32_t bodyBytes = 0;  // the claimed size of package.body (counted against the allowance)
        int32_t code = 0;       // not 0: a message carrying this code instead of a package
        bool ends = false;      // the last message of an ended subscription (in ending_ until handed over)
        std::shared_ptr<CallBackRecord> record;
    };

    unsigned DecodeLoop();
    void HandleItem(QueueItem& item);
    void GiveBack(QueueItem& item);
    void DropQueuedPackages();
    void ForgetSerials(const std::set<int32_t>& serials);
    std::shared_ptr<CallBackRecord> FindRecord(int32_t serialId) const;

    const int serverType_;
    const int securityType_;
    const std::vector<CstIndicatorRow> table_;
    std::map<int32_t, const CstIndicatorRow*> byId_;
    std::map<std::string, const CstIndicatorRow*> byName_;

    CBlockQueue<QueueItem> packages_;
    ccirclechunk ring_;
    std::atomic<int64_t> queuedBytes_{0};
    std::atomic<int64_t> peakQueuedBytes_{0};
    std::atomic<int64_t> queueAllowance_{kCstQueueAllowanceBytes};

    mutable std::mutex requestMutex_;
    std::deque<CstRequestRecord> requests_;

    mutable CriticalSection callbackLock_;
    std::map<int32_t, std::shared_ptr<CallBackRecord>> callbacks_;
    // Ended subscriptions whose last message the decode thread has not handed over yet: still
    // registered for IsRegistered, and their ids are not drawn again.
    std::map<int32_t, std::shared_ptr<CallBackRecord>> ending_;
    std::map<int32_t, int64_t> delivered_;  // under the callback lock

    std::unique_ptr<uint8_t[]> inflateBuffer_;  // the decode thread's alone
    size_t inflateSize_ = 0;
    std::unique_ptr<clistchunkwraper> arena_;

    ccstreqthread requestThread_;
    DecodeThread decodeThread_;
};

}  // namespace tavrin
