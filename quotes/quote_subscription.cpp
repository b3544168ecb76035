#include "quotes/quote_subscription.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/lasting_instance.h"
#include "core/log_writer.h"
#include "platform/clock.h"
#include "session/notice_thread.h"

namespace tavrin {
namespace {

constexpr uint32_t kQueueWarningPeriodMs = 5000;
// How long the decode thread looks for the next block before it sleeps: blocks come in read
// batches, and a thread that stays awake between close batches saves a wake-up per batch.
constexpr std::chrono::microseconds kDecodeSpin{100};

// Records being deleted on threads of their own.
struct RetiringRecords {
    std::mutex mutex;
    std::condition_variable done;
    int pending = 0;
    QuoteSubscription* unjoined = nullptr;  // no deleting thread could be made for them
};

// In static storage and never destroyed: deleters may outlive exit handlers, and stop, which
// waits on it, allocates nothing for it.
RetiringRecords& Retiring() { return LastingInstance<RetiringRecords>(); }

}  // namespace

void WaitForRetiredSubscriptions() {
    RetiringRecords& retiring = Retiring();
    QuoteSubscription* unjoined = nullptr;
    {
        std::unique_lock<std::mutex> lock(retiring.mutex);
        retiring.done.wait(lock, [&] { return retiring.pending == 0; });
        std::swap(unjoined, retiring.unjoined);
    }
    while (unjoined != nullptr) {
        QuoteSubscription* const record = unjoined;
        unjoined = record->nextUnjoined_;
        record->DeleteJoined();
    }
}

int32_t QuoteTimeStamp() { return GetTimeOfDayInt(); }

QuoteSubscription::QuoteSubscription() : thread_(*this) {}

QuoteSubscription::~QuoteSubscription() {
    StopDecoding();
    // Cancelled or stopped before its queue drained: the gap it was never told of is logged.
    LogDropsUntoldAtEnd(family_, serialId_, drainedPending_.exchange(0));
    // A body cut short after the decode loop had ended was queued without a reader.
    ReturnQueuedBodies();
}

void QuoteSubscription::ReturnQueuedBodies() {
    QuoteBlock block;
    while (queue_.TryPop(block)) ReturnBody(block.data, block.head.bodyLength);
}

void QuoteSubscription::Release() {
    if (references_.fetch_sub(1) != 1) return;
    if (decoding_.load()) {
        // The connection thread, a callback or the decode thread itself: none of them may wait
        // for the decode thread, which may be inside a callback that waits for them.
        DeleteInBackground();
        return;
    }
    delete this;
}

void QuoteSubscription::DeleteInBackground() {
    Deactivate();
    {
        std::lock_guard<std::mutex> lock(Retiring().mutex);
        ++Retiring().pending;
    }
    try {
        std::thread([this] {
            StopDecoding();  // before the derived parts go: the decode thread uses them
            delete this;
            RetiringRecords& retiring = Retiring();
            std::lock_guard<std::mutex> lock(retiring.mutex);
            --retiring.pending;
            retiring.done.notify_all();
        }).detach();
    } catch (...) {
        // No thread to be had: the record waits, deactivated, for stop, which joins and deletes it.
        FailedThreadStep("subscription end");
        RetiringRecords& retiring = Retiring();
        std::lock_guard<std::mutex> lock(retiring.mutex);
        nextUnjoined_ = retiring.unjoined;  // linked through the records: nothing to allocate
        retiring.unjoined = this;
        --retiring.pending;
        retiring.done.notify_all();
    }
}

void QuoteSubscription::DeleteJoined() {
    StopDecoding();
    delete this;
}

void QuoteSubscription::Deactivate() {
    callback_.closed = true;
    thread_.StopMe();
    queue_.Deactivate();
}

int QuoteSubscription::StartDecoding(QuoteSubscriptionOwner* owner) {
    owner_ = owner;
    if (!ring_.Alloc(kRingBytes)) LogError("%s create 40M memory fail, bodies come from the heap.\n", family_);
    LogDebug("%s create 40M memory for receive data.\n", family_);
    queue_.SetSpinBeforeWait(kDecodeSpin);
    queue_.Activate();
    decoding_ = true;
    return thread_.ThreadStart();
}

void QuoteSubscription::StopDecoding() {
    if (decodeThreadId_.load() == std::this_thread::get_id()) {
        // From a callback: the loop ends once it returns; the join is left to another thread.
        thread_.StopMe();
        queue_.Deactivate();
        return;
    }
    if (!decoding_.load()) return;
    thread_.StopMe();
    queue_.Deactivate();
    thread_.WaitThreadStop();
    decoding_ = false;
}

char* QuoteSubscription::ClaimBody(int32_t length) {
    char* body = ring_.Get(length);
    if (body != nullptr && !InRing(body)) {
        // The ring is full: heap memory, within the allowance.
        if (heapBytes_.fetch_add(length) + length > kHeapAllowanceBytes) {
            heapBytes_.fetch_sub(length);
            ring_.Put(body);
            body = nullptr;
        }
    }
    if (body == nullptr) {
        drainedPending_.fetch_add(1);
        drainedTotal_.fetch_add(1);
    }
    return body;
}

bool QuoteSubscription::InRing(const char* body) const {
    const char* ring = ring_.Block();
    return ring != nullptr && body > ring && body < ring + ring_.Capacity();
}

void QuoteSubscription::ReturnBody(char*& body, int32_t length) {
    if (body == nullptr) return;
    if (!InRing(body)) heapBytes_.fetch_sub(length);
    ring_.Put(body);
}

void QuoteSubscription::Enqueue(const QuoteBlock& block) {
    queued_.fetch_add(1);
    queue_.Push(block);
}

void QuoteSubscription::EnqueueAll(const std::vector<QuoteBlock>& blocks) {
    queued_.fetch_add(static_cast<int>(blocks.size()));
    try {
        queue_.PushAll(blocks);  // all of them or, out of memory, none
    } catch (...) {
        queued_.fetch_sub(static_cast<int>(blocks.size()));
        throw;
    }
}

void QuoteSubscription::DeliverError(int32_t code) {
    _tagTKMSG message{kMessageVersion, 0, code, kPushRequestId, serialId_, nullptr};
    Deliver(message);
}

unsigned QuoteSubscription::DecodeLoop() {
    std::deque<QuoteBlock> taken;  // blocks taken from the queue together, decoded one by one in order
    decodeThreadId_ = std::this_thread::get_id();
    callback_.deliverer.Bind();
    lastWarningTick_ = 0;
    while (!thread_.IsStop()) {
        if (resendPlanned_) ResendIfDue();
        if (taken.empty()) {
            const int got = queue_.PopAll(taken, WaitForBlockMs());
            if (got < 0) break;
            if (got == 0) continue;  // a planned resend is due
        }
        QuoteBlock block = taken.front();
        taken.pop_front();
        const int left = static_cast<int>(taken.size()) + queue_.Size();
        queued_.fetch_sub(1);
        if (block.errorCode != 0) {
            ReturnBody(block.data, block.head.bodyLength);
            DeliverError(block.errorCode);
            continue;
        }
        try {
            Serve(block, left);
        } catch (...) {
            // The decode turns its own failures into its message; this is a step that could not.
            ReturnBody(block.data, block.head.bodyLength);
            DeliverError(FailedThreadStep(family_));
        }
    }
    for (QuoteBlock& block : taken) ReturnBody(block.data, block.head.bodyLength);
    ReturnQueuedBodies();
    LogDebug("c%sdecodethread [serialid:%d] end.\n", family_, serialId_);
    callback_.deliverer.Release();
    decodeThreadId_ = std::thread::id();
    return 0;
}

// One data block taken from the queue: decoded and delivered, its body given back.
void QuoteSubscription::Serve(QuoteBlock& block, int left) {
    if (warnSize_ != 0 && left >= warnSize_) {
        const uint32_t now = GetTickCount32();
        if (lastWarningTick_ == 0 || now - lastWarningTick_ > kQueueWarningPeriodMs) {
            LogInfo("warning: %s [serialid:%d] has %d data wait process.\n", family_, serialId_, left);
            lastWarningTick_ = now;
        }
    }
    if (block.head.bodyLength > 0 && block.data != nullptr && block.head.dataFlag != 0 &&
        (decodedType_ == 0 ? IsQuoteDataType(block.head.msgType) : block.head.msgType == decodedType_)) {
        DecodeBlock(block);
    }
    ReturnBody(block.data, block.head.bodyLength);
    if (left == 0 && drainedPending_.load() != 0) HandleOverflow();
}

// The queue has drained after bodies were dropped: the caller learns of the gap, and the
// subscription is sent again so that a begin pack rebuilds its table. A record that has ended
// meanwhile (cancel or stop) only logs the count.
void QuoteSubscription::HandleOverflow() {
    const uint64_t dropped = drainedPending_.exchange(0);
    if (callback_.closed.load()) {
        LogDropsUntoldAtEnd(family_, serialId_, dropped);
        return;
    }
    LogError("%s [serialid:%d] callback too slow, %llu pushed blocks dropped.\n", family_, serialId_,
             static_cast<unsigned long long>(dropped));
    DeliverError(TK_ERR_OUT_OF_MEMORY);
    SubscribeAgain();
}

void QuoteSubscription::SubscribeAgain() {
    resendPlanned_ = false;
    if (owner_ != nullptr) owner_->Resend(serialId_);
}

void QuoteSubscription::SubscribeAgainAfter(uint32_t pauseMs) {
    if (resendPlanned_) return;
    resendPlanned_ = true;
    resendDueTick_ = GetTickCount32() + pauseMs;
}

uint32_t QuoteSubscription::WaitForBlockMs() const {
    if (!resendPlanned_) return kInfinite;
    const int32_t left = static_cast<int32_t>(resendDueTick_ - GetTickCount32());
    return left > 0 ? static_cast<uint32_t>(left) : 0;
}

void QuoteSubscription::ResendIfDue() {
    if (static_cast<int32_t>(resendDueTick_ - GetTickCount32()) <= 0) SubscribeAgain();
}

}  // namespace tavrin
