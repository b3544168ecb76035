#pragma once
// A cst callback for tests: every message with its cells copied out, kept under a lock.
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "interface/TavrinAPI.h"

namespace cst_test {

struct Seen {
    int msgtype = 0, err = 0, serial = 0;
    std::string code;
    std::vector<std::string> names, dates;
    std::vector<_tagTKVARIENT> values;
    std::vector<std::string> badTexts;  // texts whose length does not count their closing NUL
};

// Every text of a record (its code, indicator names and dates) checked against its length.
inline void CheckTexts(const _tagTKDATA& data, std::vector<std::string>& bad) {
    const std::pair<const char*, const TKStringArray*> arrays[] = {
        {"code", &data.codeArray}, {"indicator", &data.indicatorArray}, {"date", &data.dateArray}};
    for (const auto& array : arrays) {
        for (int i = 0; i < array.second->size; ++i) {
            const TKString& text = array.second->entries[i];
            if (text.pChar != nullptr && text.length == static_cast<int>(std::strlen(text.pChar)) + 1)
                continue;
            bad.push_back(std::string(array.first) + " " + std::to_string(i) + ": length " +
                          std::to_string(text.length) + " of \"" +
                          (text.pChar != nullptr ? text.pChar : "(null)") + "\"");
        }
    }
}

struct Sink {
    std::mutex mutex;
    std::vector<Seen> messages;
    std::atomic<bool> closed{false};  // set once stop has returned
    std::atomic<int> afterClose{0};   // callbacks that came after it
    std::atomic<int> pauseMs{0};      // each callback takes this long
    std::atomic<bool> giveBack{false};  // each callback also hands its record to releasedata

    size_t Size() {
        std::lock_guard<std::mutex> lock(mutex);
        return messages.size();
    }
    std::vector<Seen> Copy() {
        std::lock_guard<std::mutex> lock(mutex);
        return messages;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex);
        messages.clear();
    }
};

// The callback; `user` is a Sink.
inline int Collect(const _tagTKMSG* message, void* user) {
    auto* sink = static_cast<Sink*>(user);
    if (sink->closed.load()) sink->afterClose.fetch_add(1);
    Seen seen;
    seen.msgtype = message->msgtype;
    seen.err = message->err;
    seen.serial = message->serialid;
    if (const _tagTKDATA* data = message->data) {
        seen.code = data->codeArray.entries[0].pChar;
        for (int i = 0; i < data->indicatorArray.size; ++i) seen.names.push_back(data->indicatorArray.entries[i].pChar);
        for (int i = 0; i < data->dateArray.size; ++i) seen.dates.push_back(data->dateArray.entries[i].pChar);
        seen.values.assign(data->valueArray, data->valueArray + data->valueCount);
        CheckTexts(*data, seen.badTexts);
    }
    {
        std::lock_guard<std::mutex> lock(sink->mutex);
        sink->messages.push_back(seen);
    }
    if (sink->giveBack.load() && message->data != nullptr) releasedata(message->data);
    if (sink->pauseMs.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(sink->pauseMs.load()));
    return 0;
}

// The number in a cell; NaN when it is empty.
inline double Number(const _tagTKVARIENT& v) {
    switch (v.vtype) {
        case TKVT_INT: return v.value.intValue;
        case TKVT_INT64: return static_cast<double>(v.value.int64Value);
        case TKVT_FLOAT: return v.value.floatValue;
        case TKVT_DOUBLE: return v.value.doubleValue;
        default: return __builtin_nan("");
    }
}

}  // namespace cst_test
