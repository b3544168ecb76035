#pragma once
// One real-time subscription as the quote connection and its decode thread see it: the frame to
// send, the caller's callback, the queue of received blocks with their 40 MiB receive ring, and the
// decode thread that turns the blocks into messages. csq records (quotes/csq_record.h) derive from
// it and supply DecodeBlock and MatchMarket; the chq family's records do the same.
//
// Threads: the connection thread claims bodies and queues blocks; the subscription's own decode
// thread pops them in order, decodes them and calls the callback (its own callback without a lock,
// else the main callback under the main-callback lock). A callback may call csq and csqcancel
// (also on its own subscription); stop and start refuse there. An idle decode thread looks for the
// next block for 100 microseconds (yielding) before it sleeps.
//
// Memory per subscription: queued bodies live in the 40 MiB ring; when it is full they take heap
// memory up to kHeapAllowanceBytes; beyond that a body is drained and counted. Once the queue has
// drained, the decode thread delivers {type 0, 10000003, request 10000}, logs the count and asks
// its owner to send the subscription again, so that a begin pack rebuilds its table. A record
// that ends (cancel or stop) before its queue drained logs the count instead: no callback may
// follow its end.
//
// Lifetime: reference-counted. A cancel first deactivates the record (Deactivate, under the
// registry lock): no callback of it begins afterwards, and its decode thread ends after the one
// that runs. The last Release deletes the record; when its decode thread has not been joined yet
// (the last reference falls on the connection thread or inside a callback, which must never wait
// for a decode thread), the join and the deletion go to a thread of their own, which
// WaitForRetiredSubscriptions waits for.
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "core/base_thread.h"
#include "core/block_queue.h"
#include "core/memory_chunk.h"
#include "interface/TavrinAPI.h"
#include "quotes/quote_frames.h"
#include "session/callback_delivery.h"

namespace tavrin {

constexpr int kPushRequestId = 10000;

// One received frame on its way to a decode thread.
struct QuoteBlock {
    QuoteRspHead head;
    char* data = nullptr;    // in the ring or on the heap; null in an error block
    int32_t errorCode = 0;   // 0 data; a TKErrorCode for an error block
    int32_t timeStamp = 0;
};

// The time of day as hhmmss * 1000 + milliseconds.
int32_t QuoteTimeStamp();
// Process-wide time-stamp mode of the real-time families: set by the first call that asks for one.
// Inline: every decoded block reads it.
inline std::atomic<int>& QuoteTimeStampMode() {
    static std::atomic<int> mode{0};
    return mode;
}

class QuoteSubscription;

// Waits until every record whose deletion went to a thread of its own is deleted (its decode
// thread joined), and joins and deletes those for which no such thread could be made. stop calls
// it; never from a callback.
void WaitForRetiredSubscriptions();

// What a subscription asks of the family that owns it.
class QuoteSubscriptionOwner {
public:
    // Send the subscription's frame again (cancel first), as after a market notice.
    virtual void Resend(int32_t serialId) = 0;

protected:
    ~QuoteSubscriptionOwner() = default;
};

// A subscribe call's own reference to the record it builds, dropped on every way out of the call,
// exceptions included. A record the call did not register has its decode thread joined first: it
// has delivered nothing, so the join waits for no callback, also from inside one.
//
//   CallReference<csqreqinfo> record;
//   int code = csqreqinfo::Create(setup, record.Slot());
//   ... code = call.Admit(*record, ...); if (code == TK_SUCCESS) record.Registered();
template <class Record>
class CallReference {
public:
    CallReference() = default;
    ~CallReference() {
        if (record_ == nullptr) return;
        if (!registered_) record_->StopDecoding();
        record_->Release();
    }
    CallReference(const CallReference&) = delete;
    CallReference& operator=(const CallReference&) = delete;

    // Where the record's maker puts the record with the call's reference.
    Record*& Slot() { return record_; }
    Record& operator*() const { return *record_; }
    Record* operator->() const { return record_; }
    // The registry holds its own reference now; the decode thread runs on.
    void Registered() { registered_ = true; }

private:
    Record* record_ = nullptr;
    bool registered_ = false;
};

class QuoteSubscription {
public:
    static constexpr int64_t kRingBytes = 40LL * 1024 * 1024;
    static constexpr int64_t kHeapAllowanceBytes = 24LL * 1024 * 1024;

    QuoteSubscription();
    QuoteSubscription(const QuoteSubscription&) = delete;
    QuoteSubscription& operator=(const QuoteSubscription&) = delete;

    void AddRef() { references_.fetch_add(1); }
    // Drops one reference; the last one deletes the record (see the header comment).
    void Release();

    // Starts the decode thread and sizes the ring. 0, or the thread's start code.
    int StartDecoding(QuoteSubscriptionOwner* owner);
    // Ends the decode thread: no callback runs after it returns (on the decode thread itself it
    // only asks the loop to end after the running callback). Idempotent.
    void StopDecoding();
    // No callback of the record begins after it returns; the decode thread is asked to end after
    // the running one. Waits for nothing, takes no lock but the queue's: callable under the
    // registry lock and from any callback.
    void Deactivate();

    // Connection thread: where a data body of `length` bytes goes, or null when the subscription is
    // over its memory bound (the body is then drained and counted).
    char* ClaimBody(int32_t length);
    // Connection thread: queues a complete block (its body claimed above) and wakes the decoder.
    void Enqueue(const QuoteBlock& block);
    // Connection thread: queues several complete blocks in order, waking the decoder once.
    void EnqueueAll(const std::vector<QuoteBlock>& blocks);
    // Gives a body of `length` bytes back (ring or heap).
    void ReturnBody(char*& body, int32_t length);

    int32_t SerialId() const { return serialId_; }
    const std::string& Frame() const { return frame_; }
    // Guarded by the owner's registry lock.
    bool sent = false;
    // The run of the family's link it was admitted on (CLinkThread::RunNumber); written and read
    // under the family's lifecycle lock.
    uint64_t linkRun = 0;

    uint64_t DrainedBodies() const { return drainedTotal_.load(); }
    // Blocks queued for the decode thread and not yet taken by it.
    int QueuedBlocks() const { return queued_.load(); }

    // True when a market notice for `market` concerns this subscription.
    virtual bool MatchMarket(int market) const = 0;
    // Decodes one data block and delivers its message; the decode thread only (public for tests
    // and the fuzz target, which decode without threads).
    virtual void DecodeBlock(QuoteBlock& block) = 0;

protected:
    virtual ~QuoteSubscription();
    void Deliver(_tagTKMSG& message) { DeliverResult(message, &callback_); }
    void DeliverError(int32_t code);
    // Asks the owner to send the subscription again (cancel first): its next begin pack rebuilds
    // the table. Drops a planned SubscribeAgainAfter.
    void SubscribeAgain();
    // The same once `pauseMs` have passed: the decode thread asks then, between blocks or from
    // its wait for the next one. An earlier plan stands. Decode thread only.
    void SubscribeAgainAfter(uint32_t pauseMs);
    // Drops a planned SubscribeAgainAfter. Decode thread only.
    void DropPlannedResend() { resendPlanned_ = false; }

    CallBackRecord callback_;
    int32_t serialId_ = 0;
    std::string frame_;
    int warnSize_ = 500;
    const char* family_ = "csq";  // in the log lines ("ccsqdecodethread", "warning: csq ...")
    // The one push type decoded (chq: 16064); 0 decodes every data type (16064, 16091, 16094).
    uint16_t decodedType_ = 0;

private:
    class DecodeThread : public CBaseThread {
    public:
        explicit DecodeThread(QuoteSubscription& owner) : owner_(owner) {}

    protected:
        unsigned DoThreadProc() override { return owner_.DecodeLoop(); }

    private:
        QuoteSubscription& owner_;
    };

    unsigned DecodeLoop();
    void Serve(QuoteBlock& block, int left);
    // The last reference fell where the decode thread may not be joined: a thread of its own joins it and deletes.
    void DeleteInBackground();
    // Joins the decode thread and deletes: for WaitForRetiredSubscriptions.
    void DeleteJoined();
    friend void WaitForRetiredSubscriptions();
    // Gives back the bodies of every queued block; allocates nothing (destructor and loop end).
    void ReturnQueuedBodies();
    bool InRing(const char* body) const;
    void HandleOverflow();
    // The decode thread's longest wait for a block: until a planned resend is due.
    uint32_t WaitForBlockMs() const;
    void ResendIfDue();

    std::atomic<int> references_{0};
    QuoteSubscriptionOwner* owner_ = nullptr;
    CBlockQueue<QuoteBlock> queue_;
    ccirclechunk ring_;
    std::atomic<int64_t> heapBytes_{0};
    std::atomic<uint64_t> drainedPending_{0};  // drained since the last overflow message
    std::atomic<uint64_t> drainedTotal_{0};
    std::atomic<int> queued_{0};
    uint32_t lastWarningTick_ = 0;
    bool resendPlanned_ = false;  // decode thread only, as the tick below
    uint32_t resendDueTick_ = 0;
    DecodeThread thread_;
    std::atomic<std::thread::id> decodeThreadId_{};
    std::atomic<bool> decoding_{false};
    QuoteSubscription* nextUnjoined_ = nullptr;  // in the list of records that wait for stop to delete them
};

}  // namespace tavrin
