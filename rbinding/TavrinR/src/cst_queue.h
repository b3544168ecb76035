#pragma once
// Intraday messages on their way from the client library's threads to R's thread. The library's
// message is valid only during its callback, so the callback deep-copies it and queues the copy;
// R's thread drains the queue inside zrcst. Nothing here touches R: the R side hands in what to
// call between waits and for each message.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "TavrinAPI.h"

namespace tavrin_r {

// A deep copy of a record: every pointer in it is an allocation of its own or null (an array whose
// allocation failed is null with count 0; an empty text or buffer is null), and every text and
// buffer ends in a NUL behind its `length` bytes. `ok` is cleared when
// an allocation fails; copying goes on. Null for a null record.
_tagTKDATA* copyfromdata(const _tagTKDATA* data, bool& ok);
// Frees a copy made by copyfromdata with everything it points to; null is ignored.
void deletedata(_tagTKDATA* data);

// A message with its own copy of the data: without data when the message carried an error;
// error 10000003 (with what could be copied) when an allocation failed.
class MessageCopy {
public:
    explicit MessageCopy(const _tagTKMSG& message);
    ~MessageCopy() { deletedata(message_.data); }
    MessageCopy(const MessageCopy&) = delete;
    MessageCopy& operator=(const MessageCopy&) = delete;

    const _tagTKMSG& message() const { return message_; }

private:
    _tagTKMSG message_;
};

// The unbounded first-in first-out queue of message copies and the wake-up of its consumer.
// Push runs on any thread; Drain runs on one consumer thread at a time (R's).
class CstQueue {
public:
    using Clock = std::chrono::steady_clock;

    void Push(std::unique_ptr<MessageCopy> copy);
    size_t Size() const;
    // Frees every queued copy.
    void Clear();

    // Delivers every queued copy, in order, to `deliver`, and then each copy that arrives, until
    // the queue has stayed empty for `idle` since the last delivery (or since the call). Waits in
    // slices of at most `slice` and calls `between` after each slice. Both hooks may throw: the
    // copy in hand is freed, the copies not yet delivered stay queued for the next Drain, and the
    // exception leaves Drain. No lock is held while a hook runs.
    void Drain(Clock::duration idle, Clock::duration slice, const std::function<void()>& between,
               const std::function<void(const _tagTKMSG&)>& deliver);

private:
    mutable std::mutex lock_;
    std::condition_variable arrived_;
    std::deque<std::unique_ptr<MessageCopy>> copies_;
};

// The queue of the binding, never destroyed (library threads may push until the process ends).
CstQueue& IntradayQueue();

}  // namespace tavrin_r

// The TKCallback of every subscription made by zrcst: copies the message and queues the copy.
// Runs on the client library's intraday threads; never touches R. Returns 1.
extern "C" int cstdatacallback(const _tagTKMSG* message, void* user);
