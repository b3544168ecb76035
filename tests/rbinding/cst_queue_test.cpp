// The way of an intraday message from a library thread to R's thread: the deep copy, the queue
// that a producer fills while the consumer drains it, and the cancellable automatic re-login.
#include "cst_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "main_callback.h"
#include "tests/core/thread_wait_until.h"

namespace tavrin_r {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// A record as the library hands it over. Its memory is the test's: it is overwritten and freed
// right after the copy, as the library's is once its callback has returned.
class LibraryRecord {
public:
    LibraryRecord(int codes, int indicators, int dates) {
        Texts(codeTexts_, codes, "C", record_.codeArray, codeEntries_);
        Texts(indicatorTexts_, indicators, "I", record_.indicatorArray, indicatorEntries_);
        Texts(dateTexts_, dates, "D", record_.dateArray, dateEntries_);
        const size_t count = static_cast<size_t>(codes * indicators * dates);
        values_.resize(count);
        bytes_.resize(count);
        for (size_t k = 0; k < count; ++k) {
            _tagTKVARIENT& v = values_[k];
            std::memset(&v, 0, sizeof v);
            switch (k % 4) {
                case 0:  // a number whose buffer field holds a stale pointer
                    v.vtype = TKVT_DOUBLE;
                    v.value.doubleValue = static_cast<double>(k) + 0.25;
                    v.buffer = {junk_, 8};
                    break;
                case 1:
                    v.vtype = TKVT_TEXT;
                    bytes_[k] = "text" + std::to_string(k);
                    v.buffer = {&bytes_[k][0], static_cast<int>(bytes_[k].size()) + 1};
                    break;
                case 2:
                    v.vtype = TKVT_BYTES;
                    bytes_[k] = std::string("\0b\1", 3) + std::to_string(k);
                    v.buffer = {&bytes_[k][0], static_cast<int>(bytes_[k].size())};
                    break;
                default:  // an empty text that still points somewhere
                    v.vtype = TKVT_TEXT2;
                    v.buffer = {junk_, 0};
                    break;
            }
        }
        record_.valueArray = values_.data();
        record_.valueCount = static_cast<int>(count);
    }

    const _tagTKDATA& record() const { return record_; }

    // What the library's memory looks like once it has been reused.
    void Overwrite() {
        for (auto* texts : {&codeTexts_, &indicatorTexts_, &dateTexts_, &bytes_}) {
            for (std::string& text : *texts) std::fill(text.begin(), text.end(), '#');
        }
        std::memset(values_.data(), 0x5A, values_.size() * sizeof(_tagTKVARIENT));
        std::memset(junk_, '#', sizeof junk_);
    }

private:
    static void Texts(std::vector<std::string>& texts, int count, const char* prefix, TKStringArray& array,
                      std::vector<TKString>& entries) {
        for (int k = 0; k < count; ++k) texts.push_back(prefix + std::to_string(k));
        texts.push_back("");  // an empty entry: length 0, pointer into the library
        for (std::string& text : texts) {
            entries.push_back({&text[0], text.empty() ? 0 : static_cast<int>(text.size()) + 1});
        }
        array = {entries.data(), static_cast<int>(entries.size())};
    }

    std::vector<std::string> codeTexts_, indicatorTexts_, dateTexts_, bytes_;
    std::vector<TKString> codeEntries_, indicatorEntries_, dateEntries_;
    std::vector<_tagTKVARIENT> values_;
    char junk_[8] = "junk";
    _tagTKDATA record_{};
};

struct Expected {
    std::vector<std::string> codes, indicators, dates;
    std::vector<_tagTKVARIENT> cells;
    std::vector<std::string> buffers;
};

std::vector<std::string> TextsOf(const TKStringArray& array) {
    std::vector<std::string> out;
    for (int k = 0; k < array.size; ++k) {
        const TKString& e = array.entries[k];
        out.push_back(e.pChar == nullptr ? std::string() : std::string(e.pChar, static_cast<size_t>(e.length)));
    }
    return out;
}

Expected Snapshot(const _tagTKDATA& data) {
    Expected e{TextsOf(data.codeArray), TextsOf(data.indicatorArray), TextsOf(data.dateArray), {}, {}};
    for (int k = 0; k < data.valueCount; ++k) {
        const _tagTKVARIENT& v = data.valueArray[k];
        e.cells.push_back(v);
        const bool buffered = v.vtype == TKVT_TEXT || v.vtype == TKVT_BYTES || v.vtype == TKVT_TEXT2;
        e.buffers.push_back(buffered && v.buffer.length > 0 ? std::string(v.buffer.pChar, static_cast<size_t>(v.buffer.length))
                                                            : std::string());
    }
    return e;
}

// Every pointer of the copy is its own: a non-empty text or buffer equal to the library's, an
// empty one null, a number's buffer null.
void ExpectOwnCopy(const _tagTKDATA& copy, const Expected& e) {
    EXPECT_EQ(TextsOf(copy.codeArray), e.codes);
    EXPECT_EQ(TextsOf(copy.indicatorArray), e.indicators);
    EXPECT_EQ(TextsOf(copy.dateArray), e.dates);
    for (const TKStringArray* array : {&copy.codeArray, &copy.indicatorArray, &copy.dateArray}) {
        const TKString& last = array->entries[array->size - 1];
        EXPECT_EQ(last.pChar, nullptr);
        EXPECT_EQ(last.length, 0);
    }
    ASSERT_EQ(copy.valueCount, static_cast<int>(e.cells.size()));
    for (size_t k = 0; k < e.cells.size(); ++k) {
        const _tagTKVARIENT& v = copy.valueArray[k];
        ASSERT_EQ(v.vtype, e.cells[k].vtype) << k;
        EXPECT_EQ(std::memcmp(&v.value, &e.cells[k].value, sizeof v.value), 0) << k;
        if (e.buffers[k].empty()) {
            EXPECT_EQ(v.buffer.pChar, nullptr) << k;
        } else {
            ASSERT_NE(v.buffer.pChar, nullptr) << k;
            EXPECT_EQ(std::string(v.buffer.pChar, static_cast<size_t>(v.buffer.length)), e.buffers[k]) << k;
        }
    }
}

_tagTKMSG DataMessage(const _tagTKDATA* data, int serialId, int err = 0) {
    return _tagTKMSG{TK_MESSAGE_VERSION, 2, err, 10001, serialId, const_cast<_tagTKDATA*>(data)};
}

TEST(RBindingCstCopy, TwoHundredValuesSurviveTheLibraryFreeingItsRecord) {
    auto library = std::make_unique<LibraryRecord>(2, 10, 10);
    const Expected expected = Snapshot(library->record());
    ASSERT_EQ(expected.cells.size(), 200u);
    const _tagTKMSG message = DataMessage(&library->record(), 7);
    auto copy = std::make_unique<MessageCopy>(message);
    library->Overwrite();
    library.reset();  // under ASan a pointer left into it is a use after free

    ASSERT_EQ(copy->message().err, 0);
    EXPECT_EQ(copy->message().serialid, 7);
    ASSERT_NE(copy->message().data, nullptr);
    ExpectOwnCopy(*copy->message().data, expected);
    copy.reset();  // and a shared or borrowed pointer freed twice
}

TEST(RBindingCstCopy, MessagesWithoutUsableDataCarryNone) {
    LibraryRecord library(1, 2, 1);
    struct Case {
        const char* label;
        _tagTKMSG message;
        int err;
    };
    const Case cases[] = {
        {"an error", DataMessage(&library.record(), 3, TK_ERR_NO_DATA), TK_ERR_NO_DATA},
        {"no record", DataMessage(nullptr, 3), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        MessageCopy copy(c.message);
        EXPECT_EQ(copy.message().err, c.err);
        EXPECT_EQ(copy.message().data, nullptr);
        EXPECT_EQ(copy.message().serialid, 3);
    }
    bool ok = true;
    EXPECT_EQ(copyfromdata(nullptr, ok), nullptr);
    EXPECT_TRUE(ok);
    deletedata(nullptr);

    // Empty arrays and negative counts give null arrays with count 0.
    _tagTKDATA odd{};
    odd.codeArray.size = -3;
    odd.valueCount = 5;  // no values array
    _tagTKDATA* copy = copyfromdata(&odd, ok);
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(ok);
    EXPECT_EQ(copy->codeArray.entries, nullptr);
    EXPECT_EQ(copy->codeArray.size, 0);
    EXPECT_EQ(copy->valueArray, nullptr);
    EXPECT_EQ(copy->valueCount, 0);
    deletedata(copy);
}

TEST(RBindingCstCopy, TextsKeepTheLengthThatCountsTheirNul) {
    char code[] = {'6', '0', '0', 'X', 'Y'};  // a length of 4 that holds no NUL: the copy ends within it
    char date[] = "093000";
    TKString codes[] = {{code, 4}};
    TKString dates[] = {{date, 7}};
    _tagTKDATA record{};
    record.codeArray = {codes, 1};
    record.dateArray = {dates, 1};
    bool ok = true;
    _tagTKDATA* copy = copyfromdata(&record, ok);
    ASSERT_TRUE(ok);
    EXPECT_STREQ(copy->codeArray.entries[0].pChar, "600");
    EXPECT_EQ(copy->codeArray.entries[0].length, 4);
    EXPECT_STREQ(copy->dateArray.entries[0].pChar, "093000");
    EXPECT_EQ(copy->dateArray.entries[0].length, 7);
    deletedata(copy);
}

// The consumer's side of a drain, recording what it was handed.
struct Delivered {
    std::vector<int> serials;
    Clock::time_point last;
    void operator()(const _tagTKMSG& m) {
        serials.push_back(m.serialid);
        last = Clock::now();
    }
};

class RBindingCstQueue : public ::testing::Test {
protected:
    static void Push(CstQueue& queue, int serialId) {
        queue.Push(std::make_unique<MessageCopy>(DataMessage(nullptr, serialId)));
    }
    static std::vector<int> Range(int from, int to) {
        std::vector<int> out;
        for (int k = from; k <= to; ++k) out.push_back(k);
        return out;
    }
};

TEST_F(RBindingCstQueue, BurstPushedWhileTheConsumerIsSlowArrivesWholeAndInOrder) {
    CstQueue queue;
    Delivered got;
    std::atomic<bool> pushed{false};
    std::thread producer([&] {
        for (int k = 1; k <= 1000; ++k) {
            Push(queue, k);
            if (k % 100 == 0) std::this_thread::sleep_for(milliseconds(2));
        }
        pushed = true;
    });
    queue.Drain(milliseconds(300), milliseconds(20), [] {}, [&](const _tagTKMSG& m) {
        if (m.serialid % 50 == 0) std::this_thread::sleep_for(milliseconds(1));  // a busy R function
        got(m);
    });
    producer.join();
    EXPECT_TRUE(pushed);
    EXPECT_EQ(got.serials, Range(1, 1000));
    EXPECT_EQ(queue.Size(), 0u);
    // The idle time ran from the last delivery.
    EXPECT_GE(Clock::now() - got.last, milliseconds(300));
}

TEST_F(RBindingCstQueue, AFailingDeliveryKeepsTheRestForTheNextDrain) {
    CstQueue queue;
    for (int k = 1; k <= 5; ++k) Push(queue, k);
    Delivered first;
    EXPECT_THROW(queue.Drain(milliseconds(50), milliseconds(10), [] {},
                             [&](const _tagTKMSG& m) {
                                 first(m);
                                 if (m.serialid == 2) throw std::runtime_error("R error");
                             }),
                 std::runtime_error);
    EXPECT_EQ(first.serials, Range(1, 2));
    EXPECT_EQ(queue.Size(), 3u);

    Push(queue, 6);  // arrived after the first drain ended
    Delivered second;
    queue.Drain(milliseconds(50), milliseconds(10), [] {}, std::ref(second));
    EXPECT_EQ(second.serials, Range(3, 6));
}

TEST_F(RBindingCstQueue, SilentFeedEndsAfterTheIdleTimeAndChecksEverySlice) {
    CstQueue queue;
    int checks = 0;
    const Clock::time_point began = Clock::now();
    queue.Drain(milliseconds(250), milliseconds(20), [&] { ++checks; }, [](const _tagTKMSG&) { FAIL(); });
    const auto took = Clock::now() - began;
    EXPECT_GE(took, milliseconds(250));
    EXPECT_GE(checks, 5);  // about one check per slice, none skipped for long

    // An interrupt raised by the check ends the wait at the next slice.
    const Clock::time_point again = Clock::now();
    EXPECT_THROW(queue.Drain(std::chrono::hours(1), milliseconds(20), [] { throw std::runtime_error("interrupt"); },
                             [](const _tagTKMSG&) {}),
                 std::runtime_error);
    EXPECT_LT(Clock::now() - again, std::chrono::seconds(10));  // not the hour
}

TEST_F(RBindingCstQueue, SteadyFeedStillChecksForInterrupts) {
    CstQueue queue;
    std::atomic<bool> stop{false};
    std::thread producer([&] {
        for (int k = 1; !stop; ++k) {
            Push(queue, k);
            std::this_thread::sleep_for(milliseconds(1));
        }
    });
    int delivered = 0;
    EXPECT_THROW(queue.Drain(milliseconds(500), milliseconds(20), [] { throw std::runtime_error("interrupt"); },
                             [&](const _tagTKMSG&) { ++delivered; }),
                 std::runtime_error);
    stop = true;
    producer.join();
    EXPECT_GT(delivered, 0);
    queue.Clear();
    EXPECT_EQ(queue.Size(), 0u);
}

TEST(RBindingCstCallback, QueuesACopyOfEachMessage) {
    IntradayQueue().Clear();
    LibraryRecord library(1, 3, 2);
    const Expected expected = Snapshot(library.record());
    const _tagTKMSG message = DataMessage(&library.record(), 11);
    EXPECT_EQ(cstdatacallback(&message, nullptr), 1);
    EXPECT_EQ(cstdatacallback(nullptr, nullptr), 1);
    library.Overwrite();
    ASSERT_EQ(IntradayQueue().Size(), 1u);
    Delivered got;
    IntradayQueue().Drain(milliseconds(10), milliseconds(10), [] {}, [&](const _tagTKMSG& m) {
        got(m);
        ExpectOwnCopy(*m.data, expected);
    });
    EXPECT_EQ(got.serials, std::vector<int>{11});
}

TEST(RBindingReloginGateThread, CancelAfterTheNoticeArrivedEndsItsWaitWithoutLogin) {
    ReloginGate gate;
    std::atomic<bool> loggedIn{false};
    bool ran = true;
    const Clock::time_point began = Clock::now();
    const uint64_t ticket = gate.Arm();
    std::thread notice([&] { ran = gate.WaitThenRun(ticket, std::chrono::seconds(30), [&] { loggedIn = true; }); });
    // One cancel counts whether the wait has begun or not.
    gate.Cancel();
    notice.join();
    EXPECT_FALSE(ran);
    EXPECT_FALSE(loggedIn);
    EXPECT_LT(Clock::now() - began, std::chrono::seconds(10));

    // A cancel before the notice does not disarm a later re-login.
    EXPECT_TRUE(gate.WaitThenRun(gate.Arm(), milliseconds(20), [&] { loggedIn = true; }));
    EXPECT_TRUE(loggedIn);
}

TEST(RBindingReloginGate, ReloginArmedWhileAStopRunsStaysVoidAndALaterOneRuns) {
    ReloginGate gate;
    bool loggedIn = false;
    uint64_t armedInTheStop = 0;
    const int stopped = gate.CancelWhile([&] {
        armedInTheStop = gate.Arm();
        return TK_ERR_OPERATION;
    });
    EXPECT_EQ(stopped, TK_ERR_OPERATION);  // the stop's own result
    // Void also when its wait begins after the stop has returned.
    const Clock::time_point began = Clock::now();
    EXPECT_FALSE(gate.WaitThenRun(armedInTheStop, std::chrono::seconds(30), [&] { loggedIn = true; }));
    EXPECT_LT(Clock::now() - began, std::chrono::seconds(10));
    EXPECT_FALSE(loggedIn);

    // The stop's cancel ends with it: a notice of a later session logs in again.
    EXPECT_TRUE(gate.WaitThenRun(gate.Arm(), milliseconds(20), [&] { loggedIn = true; }));
    EXPECT_TRUE(loggedIn);
}

TEST(RBindingReloginGateThread, CancelWaitsForALoginThatHasBegun) {
    ReloginGate gate;
    std::atomic<bool> inLogin{false}, loginDone{false};
    std::thread notice([&] {
        gate.WaitThenRun(gate.Arm(), milliseconds(1), [&] {
            inLogin = true;
            std::this_thread::sleep_for(milliseconds(100));  // a login under way, which Cancel awaits
            loginDone = true;
        });
    });
    while (!inLogin) std::this_thread::sleep_for(milliseconds(1));
    gate.Cancel();
    EXPECT_TRUE(loginDone);  // the stop that follows sees the session the login opened
    notice.join();
}

}  // namespace
}  // namespace tavrin_r
