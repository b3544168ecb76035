/*
 * Runs push subscriptions on two threads: a request thread woken for queued requests, and a decode
 * thread that takes packages and notices off one queue and calls the subscribers. A subscriber
 * sits in callbacks_ while active and in ending_ from the moment its end is queued until that end
 * is delivered, so messages queued earlier still reach it. callbackLock_ guards both maps and the
 * delivery counts, requestMutex_ guards the request queue, and the two are not held together.
 * Package bodies are borrowed from the receive ring, and GiveBack returns them and lowers the
 * queued byte count.
 */
#include "intraday/cst_base.h"

#include <new>

#include "core/gzip.h"
#include "core/log_writer.h"
#include "core/text_helpers.h"
#include "interface/answer_inflater.h"
#include "interface/option_text.h"
#include "intraday/cst_mgr.h"
#include "session/flow_access.h"
#include "session/flow_objects.h"
#include "session/login_info_mgr.h"

namespace tavrin {
namespace {

constexpr int32_t kLastSerialId = 2147483647;

// One counter for the whole process, so serials do not repeat between ccstbase objects until the
// counter wraps. As a function-local static it is ready at first use, even during the start-up of
// other globals.
std::atomic<int32_t>& CstSerialCounter() {
    static std::atomic<int32_t> counter{0};
    return counter;
}

}  // namespace

// Serials run from 1 to kLastSerialId and then start again. A counter at 41 gives 42; a counter at
// kLastSerialId is first set to 0 and gives 1. The exchange writes to its expected value when it
// fails, hence the local copy.
int32_t DrawCstSerialId() {
    std::atomic<int32_t>& counter = CstSerialCounter();
    int32_t last = kLastSerialId;
    counter.compare_exchange_strong(last, 0);
    return counter.fetch_add(1) + 1;
}

// Takes the last serial drawn, not the next one: after a call with 41 the next draw gives 42.
void SetCstSerialCounter(int32_t last) { CstSerialCounter() = last; }

ccstbase::ccstbase(int serverType, int securityType, std::vector<CstIndicatorRow> table)
    : serverType_(serverType),
      securityType_(securityType),
      table_(std::move(table)),
      requestThread_(*this, serverType),
      decodeThread_(*this) {
    // Both indexes hold pointers into table_, so the table must not change after this loop.
    for (const CstIndicatorRow& row : table_) {
        byId_.emplace(row.id, &row);  // the first row of an id holds (the fund table repeats 127)
        byName_.emplace(row.name, &row);
    }
}

// Both threads hold a reference to this object, so they have to be finished before its members are
// destroyed.
ccstbase::~ccstbase() {
    StopThreads();
    WaitThreadsStop();
}

// ---- Threads -----------------------------------------------------------------------------------

int ccstbase::StartThreads() {
    // The decoder starts first, so it is there before any request can bring in packages. If it
    // fails to start, the request thread is not started.
    if (const int code = decodeThread_.ThreadStart()) return code;
    return requestThread_.StartAndWait();
}

// Only signals and does not wait. Deactivating the queue is part of the signal, because the decode
// loop may be sitting in Pop and would not look at its stop flag.
void ccstbase::StopThreads() {
    requestThread_.StopMe();
    decodeThread_.StopMe();
    packages_.Deactivate();
}

void ccstbase::WaitThreadsStop() {
    // Repeated because DecodeLoop activates the queue as it starts, which may have happened after
    // StopThreads switched it off.
    packages_.Deactivate();
    requestThread_.Stop();
    decodeThread_.WaitThreadStop();
    {
        std::lock_guard<std::mutex> lock(requestMutex_);
        requests_.clear();
    }
    // Must follow the wait for the decode thread: clearing the ring earlier could take away a body
    // that is still being decoded.
    DropQueuedPackages();
    ClearCallbacks();
}

// ---- Requests ----------------------------------------------------------------------------------

void ccstbase::PushRequest(const CstRequestRecord& request) {
    {
        std::lock_guard<std::mutex> lock(requestMutex_);
        requests_.push_back(request);
    }
    // Woken after the lock is released, so the request thread can take the mutex at once.
    requestThread_.Wake();
}

// Returns false and leaves request untouched when nothing is queued; otherwise requests leave in
// the order they were pushed.
bool ccstbase::TakeRequest(CstRequestRecord& request) {
    std::lock_guard<std::mutex> lock(requestMutex_);
    if (requests_.empty()) return false;
    request = std::move(requests_.front());
    requests_.pop_front();
    return true;
}

size_t ccstbase::QueuedRequests() const {
    std::lock_guard<std::mutex> lock(requestMutex_);
    return requests_.size();
}

// ---- Callback registry -------------------------------------------------------------------------

int32_t ccstbase::RegisterCallback(TKCallback callback, void* user) {
    auto record = std::make_shared<CallBackRecord>();
    record->callback = callback;
    record->user = user;
    int32_t serialId = DrawCstSerialId();
    // After the counter wraps, a drawn serial may still belong to an active or ending
    // subscription, so drawing repeats until one is free. Check and insertion share one lock, so
    // no other thread can take the serial in between.
    CriticalSectionGuard guard(callbackLock_);
    while (callbacks_.count(serialId) != 0 || ending_.count(serialId) != 0) serialId = DrawCstSerialId();
    callbacks_.emplace(serialId, std::move(record));
    return serialId;
}

// Touches active entries only; an ending one stays until HandleItem has delivered its end. A
// delivery already under way keeps its own shared pointer to the record.
void ccstbase::RemoveCallback(int32_t serialId) {
    CriticalSectionGuard guard(callbackLock_);
    callbacks_.erase(serialId);
}

void ccstbase::ClearCallbacks() {
    // Swapped out, not copied: stop allocates nothing here.
    std::map<int32_t, std::shared_ptr<CallBackRecord>> cleared;
    {
        CriticalSectionGuard guard(callbackLock_);
        cleared.swap(callbacks_);
        ending_.clear();
        delivered_.clear();
    }
    // Only the active serials are reported to the manager here: those in ending_ were already
    // forgotten by ForgetSerials when they moved there.
    for (const auto& entry : cleared) GetCstMgr().ForgetSerial(entry.first);
}

// A subscription counts as registered until its end has been delivered, which also keeps its
// serial from being drawn again.
bool ccstbase::IsRegistered(int32_t serialId) const {
    CriticalSectionGuard guard(callbackLock_);
    return callbacks_.count(serialId) != 0 || ending_.count(serialId) != 0;
}

size_t ccstbase::RegisteredCount() const {
    CriticalSectionGuard guard(callbackLock_);
    // The sum counts no serial twice, because a serial is taken out of callbacks_ before or as it
    // enters ending_, under the same lock.
    return callbacks_.size() + ending_.size();
}

std::shared_ptr<CallBackRecord> ccstbase::FindRecord(int32_t serialId) const {
    CriticalSectionGuard guard(callbackLock_);
    auto found = callbacks_.find(serialId);
    return found == callbacks_.end() ? nullptr : found->second;
}

bool ccstbase::DeliverToSerial(const _tagTKMSG& message) {
    std::shared_ptr<CallBackRecord> record;
    {
        // The lock covers only the lookup. The callback runs after it is released and may register
        // or remove subscriptions itself, while the shared pointer keeps the record alive.
        CriticalSectionGuard guard(callbackLock_);
        auto found = callbacks_.find(message.serialid);
        if (found != callbacks_.end()) {
            record = found->second;
            // Counted before the call: the callback may end its own subscription.
            if (message.data != nullptr) ++delivered_[message.serialid];
        } else {
            // An ended subscription still gets what came before its end (its end's message is
            // queued behind it); its series is not counted any more.
            found = ending_.find(message.serialid);
            if (found == ending_.end()) return false;
            record = found->second;
        }
    }
    DeliverResult(message, record.get());
    return true;
}

// Sends a code with null data, which DeliverToSerial does not add to the delivery count.
void ccstbase::DeliverNoData(int32_t serialId, int code) {
    const _tagTKMSG message{kMessageVersion, 0, code, kCstRequestId, serialId, nullptr};
    DeliverToSerial(message);
}

void ccstbase::ReportErrorToAll(int code) {
    // Taken out first: a callback that calls cst registers into a fresh registry. The queued
    // requests and registry entries go before anyone hears of the end.
    std::map<int32_t, std::shared_ptr<CallBackRecord>> records;
    std::set<int32_t> ended;
    {
        CriticalSectionGuard guard(callbackLock_);
        // The whole registry moves to ending_ under one lock, so no other thread sees a serial
        // missing from both maps.
        records.swap(callbacks_);
        for (const auto& entry : records) {
            ended.insert(entry.first);
            delivered_.erase(entry.first);
            ending_.insert(entry);
        }
    }
    ForgetSerials(ended);
    // The ends are queued instead of called here, so each subscriber hears its end on the decode
    // thread, after the packages queued before it.
    for (auto& entry : records) {
        QueueItem item;
        item.package.serialId = entry.first;
        item.code = code;
        item.ends = true;
        item.record = std::move(entry.second);
        packages_.Push(item);
    }
}

void ccstbase::EndSubscription(int32_t serialId, int code) {
    QueueItem item;
    {
        CriticalSectionGuard guard(callbackLock_);
        auto found = callbacks_.find(serialId);
        // A serial that is unknown or already ending is ignored, so a second call queues no second
        // end.
        if (found == callbacks_.end()) return;
        item.record = std::move(found->second);
        callbacks_.erase(found);
        // With its count gone, a later FinishSeries for this serial finds nothing to report to the
        // usage call.
        delivered_.erase(serialId);
        ending_.emplace(serialId, item.record);
    }
    ForgetSerials({serialId});
    item.package.serialId = serialId;
    item.code = code;
    item.ends = true;
    packages_.Push(item);
}

// Leaves the subscription active, since item.ends is not set. The code must not be 0, because
// HandleItem treats an item with code 0 as an ordinary package.
void ccstbase::QueueNotice(int32_t serialId, int code) {
    QueueItem item;
    item.record = FindRecord(serialId);
    if (!item.record) return;
    item.package.serialId = serialId;
    item.code = code;
    packages_.Push(item);
}

// Returns true when the serial is gone and its leftover requests have been dropped. An ending
// serial still counts as registered and gives false.
bool ccstbase::DropOrphanedRequests(int32_t serialId) {
    if (IsRegistered(serialId)) return false;
    ForgetSerials({serialId});
    return true;
}

void ccstbase::ForgetSerials(const std::set<int32_t>& serials) {
    if (serials.empty()) return;
    {
        std::lock_guard<std::mutex> lock(requestMutex_);
        for (auto it = requests_.begin(); it != requests_.end();) {
            it = serials.count(it->serialId) != 0 ? requests_.erase(it) : std::next(it);
        }
    }
    // The manager is called only after requestMutex_ has been released.
    for (int32_t serialId : serials) GetCstMgr().ForgetSerial(serialId);
}

// ---- Indicators --------------------------------------------------------------------------------

bool ccstbase::ParseIndicatorNames(const char* names, std::vector<int32_t>& ids) const {
    std::vector<std::string> pieces;
    SplitString(NormalizeOptions(names), ",", pieces);
    // The ids follow the order of the names, and a repeated name gives a repeated id. When an
    // unknown name makes the result false, ids still holds those found before it.
    ids.clear();
    for (const std::string& name : pieces) {
        auto found = byName_.find(name);
        if (found == byName_.end()) return false;
        ids.push_back(found->second->id);
    }
    return true;
}

// The result points into table_, so it is valid as long as this object; an unknown id gives null.
const CstIndicatorRow* ccstbase::FindIndicator(int32_t id) const {
    auto found = byId_.find(id);
    return found == byId_.end() ? nullptr : found->second;
}

// ---- Packages ----------------------------------------------------------------------------------

void ccstbase::EnsureReceiveRing() {
    // A ring that is already allocated is kept; after a failed allocation the next call tries
    // again.
    if (ring_.Block() != nullptr && ring_.Capacity() > 0) return;
    if (ring_.Alloc(kCstRingBytes)) LogDebug("cst create 50M memory for receive data.\n");
}

// Only a look, nothing is reserved; TakeBody does the counting. The bound is inclusive: with 90
// bytes queued and 100 allowed, 10 more pass and 11 do not.
bool ccstbase::WithinAllowance(int64_t length) const {
    return queuedBytes_.load() + length <= queueAllowance_.load();
}

char* ccstbase::TakeBody(int32_t length) {
    char* body = ring_.Get(length);
    if (body == nullptr) return nullptr;
    // fetch_add returns the old total, so length is added again to get the new one.
    const int64_t queued = queuedBytes_.fetch_add(length) + length;
    int64_t peak = peakQueuedBytes_.load();
    // A failed exchange reloads peak, so the loop ends once another thread has recorded a higher
    // value: with 500 queued and a peak just raised to 600, the 600 stays.
    while (queued > peak && !peakQueuedBytes_.compare_exchange_weak(peak, queued)) {
    }
    return body;
}

void ccstbase::QueuePackage(const CstPackage& package) {
    QueueItem item;
    item.package = package;
    // Has to equal the length TakeBody counted, because GiveBack subtracts this number.
    item.bodyBytes = package.body != nullptr ? package.BodyLength() : 0;
    packages_.Push(item);
}

void ccstbase::QueueUnreadBody(char* body, int32_t length) {
    QueueItem item;
    // A length of just the head makes HandleItem skip Decode and go straight to GiveBack, so the
    // body is returned in its turn behind earlier packages. The real size travels in bodyBytes.
    item.package.length = kCstReplyHeadBytes;
    item.package.kind = kCstPackageEmpty;
    item.package.body = body;
    item.bodyBytes = length;
    packages_.Push(item);
}

// To be called once per item: the pointer is not cleared, so a second call would subtract the
// bytes twice.
void ccstbase::GiveBack(QueueItem& item) {
    if (item.package.body == nullptr) return;
    ring_.Put(item.package.body);
    queuedBytes_.fetch_sub(item.bodyBytes);
}

void ccstbase::DropQueuedPackages() {
    QueueItem item;
    while (packages_.TryPop(item)) GiveBack(item);
    ring_.Clear();
}

// ---- Decoding ----------------------------------------------------------------------------------

void ccstbase::EnsureDecodeBuffers() {
    if (!inflateBuffer_) {
        // When memory is short the buffer stays null with size 0, and InflateBody then tries its
        // own allocation or fails that one package.
        inflateBuffer_.reset(new (std::nothrow) uint8_t[kCstInflateBytes]);
        inflateSize_ = inflateBuffer_ ? kCstInflateBytes : 0;
        LogDebug("cst create 20M memory for gzip decode data.\n");
    }
    if (!arena_) {
        auto arena = std::make_unique<clistchunkwraper>();
        arena->KeepFromRelease();  // its records go to the callbacks and are refilled
        // arena_ is set only after Init succeeds, so a non-null arena_ is an initialised one.
        if (arena->Init(kCstArenaBytes)) {
            arena_ = std::move(arena);
            LogDebug("cst create 15M memory for callback data.\n");
        }
    }
}

// On success data points into inflateBuffer_. It holds only until the next inflation or until
// HandleItem shrinks the buffer, so Decode has to be done with it by then.
int ccstbase::InflateBody(const CstPackage& package, const uint8_t*& data, size_t& size) {
    // The size is announced by the package itself, so it is bounded before anything is allocated
    // from it.
    if (package.rawSize > kCstMaxRawBytes) {
        LogError("cst package announces raw size %d above the bound of %lld bytes; refused.\n", package.rawSize,
                 static_cast<long long>(kCstMaxRawBytes));
        return TK_ERR_OUT_OF_MEMORY;
    }
    if (package.rawSize > 0 && static_cast<size_t>(package.rawSize) > inflateSize_) {
        // Grown to what the package announces for this package only (HandleItem shrinks it back);
        // when that cannot be had only this package fails.
        std::unique_ptr<uint8_t[]> larger(new (std::nothrow) uint8_t[static_cast<size_t>(package.rawSize)]);
        if (!larger) return TK_ERR_OUT_OF_MEMORY;
        // The old buffer is let go only once the larger one exists, so a failed allocation leaves
        // the usual buffer in place.
        inflateBuffer_ = std::move(larger);
        inflateSize_ = static_cast<size_t>(package.rawSize);
    }
    if (!inflateBuffer_) return TK_ERR_OUT_OF_MEMORY;
    const size_t compressed = static_cast<size_t>(package.BodyLength());
    int code = 0;
    // Starts as the room in the buffer and ends as the number of bytes inflated, which becomes
    // size.
    size_t capacity = inflateSize_;
    if (package.body == nullptr) {
        code = -3;
    } else if (compressed >= inflateSize_) {
        code = kGzipOutputFull;
    } else {
        // One pass of the thread's libdeflate decompressor, with no inflater set up per package; a
        // body it refuses is left to zlib, whose code the log names.
        int64_t produced = 0;
        const int inflated = InflateGzipInto(package.body, static_cast<int64_t>(compressed),
                                             reinterpret_cast<char*>(inflateBuffer_.get()),
                                             static_cast<int64_t>(inflateSize_), produced);
        if (inflated == TK_SUCCESS) {
            capacity = static_cast<size_t>(produced);
        } else if (inflated == TK_ERR_OUT_OF_MEMORY) {
            return TK_ERR_OUT_OF_MEMORY;
        } else {
            code = GzipDecompress(inflateBuffer_.get(), capacity, package.body, compressed);
        }
    }
    if (code == kGzipOutOfMemory) {
        LogError("cst decode ungzip fail: out of memory, source length:%d\n", static_cast<int>(compressed));
        return TK_ERR_OUT_OF_MEMORY;
    }
    if (code != 0) {
        LogError("cst decode ungzip fail, fail code:%d, source length:%d\n", code, static_cast<int>(compressed));
        return TK_ERR_GZIP;
    }
    data = inflateBuffer_.get();
    size = capacity;
    return TK_SUCCESS;
}

void ccstbase::FinishSeries(int32_t serialId, bool last) {
    int64_t count = 0;
    {
        CriticalSectionGuard guard(callbackLock_);
        // Read and erased under one lock, so the next series of the same serial counts from zero.
        auto found = delivered_.find(serialId);
        if (found != delivered_.end()) {
            count = found->second;
            delivered_.erase(found);
        }
    }
    CCstMgr& manager = GetCstMgr();
    // Read before EraseSecurityType below, because the usage call at the end still needs the type.
    const int securityType = manager.SecurityType(serialId, 1);
    if (last) {
        // The serial's last series: its type and its callback go (its first end must not take the
        // type the second series is counted with).
        manager.EraseSecurityType(serialId);
        RemoveCallback(serialId);
    }
    // A series that delivered no data makes no usage call; one with 120 data messages reports 120.
    if (count == 0) return;
    const std::string token = GetLoginInfoMgr().GetToken();
    FlowAuthAndCount(GetCstFlowAccess(), token.c_str(), static_cast<int>(count), securityType, nullptr);
}

int64_t ccstbase::DeliveredCount(int32_t serialId) const {
    CriticalSectionGuard guard(callbackLock_);
    auto found = delivered_.find(serialId);
    return found == delivered_.end() ? 0 : found->second;
}

unsigned ccstbase::DecodeLoop() {
    EnsureDecodeBuffers();
    packages_.Activate();
    while (!decodeThread_.IsStop()) {
        QueueItem item;
        item.package.length = -1;  // stays when the pop returns without an item
        // A negative result without an item ends the loop, while an empty pop with any other
        // result goes round again to test the stop flag.
        if (packages_.Pop(item) < 0 && item.package.length < 0) break;
        if (item.package.length < 0) continue;
        // An exception is caught per item, so one failing package becomes a message to its
        // subscriber and the thread goes on serving the others.
        try {
            HandleItem(item);
        } catch (...) {
            // The decode turns its own failures into its message; this is a step that could not.
            DeliverNoData(item.package.serialId, FailedThreadStep("cst"));
        }
    }
    return 0;
}

void ccstbase::HandleItem(QueueItem& item) {
    CstPackage& package = item.package;
    if (item.code != 0) {
        const _tagTKMSG message{kMessageVersion, 0, item.code, kCstRequestId, package.serialId, nullptr};
        // Uses the record carried by the item, because an ending serial is no longer in
        // callbacks_.
        DeliverResult(message, item.record.get());
        if (item.ends) {
            CriticalSectionGuard guard(callbackLock_);
            auto found = ending_.find(package.serialId);
            // Erased only after the callback has run, and only if the entry is still this item's
            // own record; the map may have been cleared and the serial given out again.
            if (found != ending_.end() && found->second == item.record) ending_.erase(found);
        }
        return;
    }
    if (package.IsEnd()) {
        GiveBack(item);
        // The series is the serial's last when ReleasePending leaves nothing pending, and
        // FinishSeries then drops the callback too.
        FinishSeries(package.serialId, GetCstMgr().ReleasePending(package.serialId) == 0);
        return;
    }
    if (package.body == nullptr) return;
    if (package.length > kCstReplyHeadBytes) Decode(package);
    // Has to come after Decode, which reads the body in place; a package with only a head skips
    // Decode but still returns its body.
    GiveBack(item);
    if (inflateSize_ > static_cast<size_t>(kCstInflateBytes)) {
        // A package that needed more than the usual buffer does not keep it resident.
        inflateBuffer_.reset(new (std::nothrow) uint8_t[kCstInflateBytes]);
        inflateSize_ = inflateBuffer_ ? kCstInflateBytes : 0;
    }
}

}  // namespace tavrin
