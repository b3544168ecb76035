#include "cst_queue.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "core/lasting_instance.h"
#include "log_sink.h"

namespace tavrin_r {
namespace {

bool HasBuffer(int vtype) { return vtype == TKVT_BYTES || vtype == TKVT_TEXT || vtype == TKVT_TEXT2; }

// A buffer of its own with the `length` bytes of `from`; {null, 0} for an empty or missing one. A
// text's length counts its closing NUL, which the copy keeps: its last byte is a NUL, so a wrong
// length cuts the text instead of letting a reader run past the buffer.
TKString CopyString(const TKString& from, bool isText, bool& ok) {
    TKString to{nullptr, 0};
    if (from.pChar == nullptr || from.length <= 0) return to;
    const size_t length = static_cast<size_t>(from.length);
    to.pChar = static_cast<char*>(std::malloc(length));
    if (to.pChar == nullptr) {
        ok = false;
        return to;
    }
    std::memcpy(to.pChar, from.pChar, length);
    if (isText) to.pChar[length - 1] = '\0';
    to.length = from.length;
    return to;
}

TKStringArray CopyTexts(const TKStringArray& from, bool& ok) {
    TKStringArray to{nullptr, 0};
    if (from.entries == nullptr || from.size <= 0) return to;
    to.entries = static_cast<TKString*>(std::calloc(static_cast<size_t>(from.size), sizeof(TKString)));
    if (to.entries == nullptr) {
        ok = false;
        return to;
    }
    to.size = from.size;
    for (int k = 0; k < from.size; ++k) to.entries[k] = CopyString(from.entries[k], true, ok);
    return to;
}

void FreeTexts(TKStringArray& texts) {
    if (texts.entries == nullptr) return;
    for (int k = 0; k < texts.size; ++k) std::free(texts.entries[k].pChar);
    std::free(texts.entries);
    texts = TKStringArray{nullptr, 0};
}

}  // namespace

_tagTKDATA* copyfromdata(const _tagTKDATA* data, bool& ok) {
    if (data == nullptr) return nullptr;
    auto* copy = static_cast<_tagTKDATA*>(std::calloc(1, sizeof(_tagTKDATA)));
    if (copy == nullptr) {
        ok = false;
        return nullptr;
    }
    copy->codeArray = CopyTexts(data->codeArray, ok);
    copy->indicatorArray = CopyTexts(data->indicatorArray, ok);
    copy->dateArray = CopyTexts(data->dateArray, ok);
    if (data->valueArray == nullptr || data->valueCount <= 0) return copy;
    const size_t count = static_cast<size_t>(data->valueCount);
    copy->valueArray = static_cast<_tagTKVARIENT*>(std::malloc(count * sizeof(_tagTKVARIENT)));
    if (copy->valueArray == nullptr) {
        ok = false;  // not walked: no values at all rather than pointers into the library
        return copy;
    }
    copy->valueCount = data->valueCount;
    for (size_t k = 0; k < count; ++k) {
        const _tagTKVARIENT& from = data->valueArray[k];
        _tagTKVARIENT& to = copy->valueArray[k];
        to.vtype = from.vtype;
        to.value = from.value;
        to.buffer = HasBuffer(from.vtype) ? CopyString(from.buffer, from.vtype != TKVT_BYTES, ok)
                                          : TKString{nullptr, 0};
    }
    return copy;
}

void deletedata(_tagTKDATA* data) {
    if (data == nullptr) return;
    FreeTexts(data->codeArray);
    FreeTexts(data->indicatorArray);
    FreeTexts(data->dateArray);
    if (data->valueArray != nullptr) {
        for (int k = 0; k < data->valueCount; ++k) std::free(data->valueArray[k].buffer.pChar);
        std::free(data->valueArray);
    }
    std::free(data);
}

MessageCopy::MessageCopy(const _tagTKMSG& message) : message_(message) {
    message_.data = nullptr;
    if (message.err != TK_SUCCESS) return;
    bool ok = true;
    message_.data = copyfromdata(message.data, ok);
    if (!ok) message_.err = TK_ERR_OUT_OF_MEMORY;
}

void CstQueue::Push(std::unique_ptr<MessageCopy> copy) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        copies_.push_back(std::move(copy));
    }
    arrived_.notify_one();
}

size_t CstQueue::Size() const {
    std::lock_guard<std::mutex> hold(lock_);
    return copies_.size();
}

void CstQueue::Clear() {
    std::deque<std::unique_ptr<MessageCopy>> gone;
    std::lock_guard<std::mutex> hold(lock_);
    gone.swap(copies_);
}

void CstQueue::Drain(Clock::duration idle, Clock::duration slice, const std::function<void()>& between,
                     const std::function<void(const _tagTKMSG&)>& deliver) {
    Clock::time_point quietUntil = Clock::now() + idle;
    Clock::time_point nextCheck = Clock::now() + slice;
    while (true) {
        std::unique_ptr<MessageCopy> next;
        {
            std::unique_lock<std::mutex> hold(lock_);
            if (copies_.empty()) {
                const Clock::time_point now = Clock::now();
                if (now >= quietUntil) return;  // seen empty under the lock: nothing arrived in time
                arrived_.wait_until(hold, std::min(quietUntil, nextCheck), [this] { return !copies_.empty(); });
            }
            if (!copies_.empty()) {
                next = std::move(copies_.front());
                copies_.pop_front();
            }
        }
        if (next) {
            deliver(next->message());
            next.reset();
            quietUntil = Clock::now() + idle;
        }
        // Also while a steady feed keeps the queue full, the check runs at least once a slice.
        if (Clock::now() >= nextCheck) {
            between();
            nextCheck = Clock::now() + slice;
        }
    }
}

CstQueue& IntradayQueue() { return tavrin::LastingInstance<CstQueue>(); }

}  // namespace tavrin_r

extern "C" int cstdatacallback(const _tagTKMSG* message, void* user) {
    (void)user;
    if (message == nullptr) return 1;
    // No exception may reach the library's thread; a copy that cannot be had is reported.
    try {
        tavrin_r::IntradayQueue().Push(std::make_unique<tavrin_r::MessageCopy>(*message));
    } catch (const std::bad_alloc&) {
        tavrin_r::WriteOwnLine("cstdatacallback: out of memory, a message of serial id " +
                               std::to_string(message->serialid) + " was lost.");
    }
    return 1;
}
