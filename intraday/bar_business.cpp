// The business objects of the bar calls, their selection, their decoders and the usage count.
#include "intraday/bar_business.h"

#include <algorithm>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include "core/base_thread.h"
#include "core/lasting_instance.h"
#include "core/log_writer.h"
#include "core/result_arena.h"
#include "session/flow_objects.h"
#include "session/login_info_mgr.h"

namespace tavrin {

namespace {

// Records of fewer cells build in less time than a thread takes to start: their count is posted
// from the caller's thread.
constexpr int64_t kBackgroundCountCells = 65536;
// Bars a filling thread takes at a time: about a megabyte of cells.
constexpr int64_t kFillRunBars = 4096;

// The usage count of one reply (an authorisation, then the count of its bars), posted on a thread
// of its own while the caller builds the record: the posts wait on the account service, the build
// on memory. The service receives the same posts in the same order as from the caller itself.
// For a small record, or when no thread can be had, the posts run on the caller's thread at once.
class UsageCountPost {
public:
    UsageCountPost(int64_t n, int securityType, int callKind, int64_t cells) {
        if (cells >= kBackgroundCountCells) {
            try {
                thread_ = std::thread([this, n, securityType, callKind] {
                    try {
                        code_ = CountCscUsage(n, securityType, callKind);
                    } catch (...) {
                        code_ = FailedThreadStep("csc usage count");
                    }
                });
                return;
            } catch (const std::system_error&) {
                // no thread to be had: posted here below
            }
        }
        code_ = CountCscUsage(n, securityType, callKind);
    }
    ~UsageCountPost() { Wait(); }
    UsageCountPost(const UsageCountPost&) = delete;
    UsageCountPost& operator=(const UsageCountPost&) = delete;

    // The count's code, once its posts are done.
    int Wait() {
        if (thread_.joinable()) thread_.join();
        return code_;
    }

private:
    int code_ = TK_SUCCESS;
    std::thread thread_;
};

}  // namespace

int ccscbusinessbase::DecodeBars(_tagTKDATA** out, const char* body, int64_t length, int securityType,
                                 const std::vector<std::string>& codes, const std::vector<std::string>& names,
                                 const std::vector<int>& columns, const std::map<int, double>* factors,
                                 BarLayout layout, int callKind, BarCallHelper* helper) const {
    *out = nullptr;
    int64_t count = 0;
    int code = CheckBarBody(body, length, count);
    if (code != TK_SUCCESS) return code;
    // The use is counted once the reply's bars are known, whatever the record's fate. The record is
    // handed out only when the count passed, and a missing factor is reported only then.
    const bool helped = helper != nullptr && helper->PostCount(count);
    std::optional<UsageCountPost> usage;
    if (!helped)
        usage.emplace(count, securityType, callKind,
                      count * static_cast<int64_t>(codes.size() * names.size()));
    BarRecordShape shape;
    shape.codes = codes;
    shape.names = names;
    shape.columns = columns;
    shape.layout = layout;
    const int32_t missing = FirstDateWithoutFactor(body, count, factors);
    _tagTKDATA* record = nullptr;
    int built = TK_SUCCESS;
    if (missing == 0) {
        BarRecordMemory memory;
        built = helper != nullptr && helper->TakeMemory(count, memory)
                    ? helper->Fill(body, shape, factors, memory, &record)
                    : BuildCheckedBarRecord(body, count, shape, factors, &record);
    }
    code = helped ? helper->WaitCount() : usage->Wait();
    if (code == TK_SUCCESS) code = missing != 0 ? MissingFactorError(missing) : built;
    if (code != TK_SUCCESS) {
        clistchunkwraper::ReleaseRecord(record);
        return code;
    }
    *out = record;
    return TK_SUCCESS;
}

int ccscbusiness2::Decode(_tagTKDATA** out, const char* body, int64_t length, int securityType, int,
                          const std::vector<std::string>& codes, const std::vector<std::string>& names,
                          const std::vector<int>& columns, const std::map<int, double>& factors, int callKind,
                          BarCallHelper* helper) {
    return DecodeBars(out, body, length, securityType, codes, names, columns, &factors, BarLayout::Bars,
                      callKind, helper);
}

int ccscqihuobusiness::Decode(_tagTKDATA** out, const char* body, int64_t length, int securityType, int,
                              const std::vector<std::string>& codes, const std::vector<std::string>& names,
                              const std::vector<int>& columns, const std::map<int, double>&, int callKind,
                              BarCallHelper* helper) {
    return DecodeBars(out, body, length, securityType, codes, names, columns, nullptr, BarLayout::Bars,
                      callKind, helper);
}

int ccscnbzjbusiness::Decode(_tagTKDATA** out, const char* body, int64_t length, int securityType, int,
                             const std::vector<std::string>& codes, const std::vector<std::string>& names,
                             const std::vector<int>& columns, const std::map<int, double>&, int callKind,
                             BarCallHelper* helper) {
    return DecodeBars(out, body, length, securityType, codes, names, columns, nullptr, BarLayout::CapitalFlow,
                      callKind, helper);
}

ccscbusiness2& GetCscBusiness2() { return LastingInstance<ccscbusiness2>(); }
ccscrealbusiness& GetCscRealBusiness() { return LastingInstance<ccscrealbusiness>(); }
ccscrealbusiness2& GetCscRealBusiness2() { return LastingInstance<ccscrealbusiness2>(); }
ccscqihuobusiness& GetCscQihuoBusiness() { return LastingInstance<ccscqihuobusiness>(); }
ccscqihuorealbusiness& GetCscQihuoRealBusiness() { return LastingInstance<ccscqihuorealbusiness>(); }
ccscqihuorealbusiness2& GetCscQihuoRealBusiness2() { return LastingInstance<ccscqihuorealbusiness2>(); }
ccscnbzjbusiness& GetCscNbzjBusiness() { return LastingInstance<ccscnbzjbusiness>(); }
ccscnbzjrealbusiness& GetCscNbzjRealBusiness() { return LastingInstance<ccscnbzjrealbusiness>(); }
ccscnbzjrealbusiness2& GetCscNbzjRealBusiness2() { return LastingInstance<ccscnbzjrealbusiness2>(); }

ccscbusinessbase* SelectCscBusiness(int barKind, int historyFlag, bool hasTimes) {
    const bool history = historyFlag == 1;
    switch (barKind) {
    case 1:
        if (history) return &GetCscBusiness2();
        return hasTimes ? static_cast<ccscbusinessbase*>(&GetCscRealBusiness2()) : &GetCscRealBusiness();
    case 2:
        if (history) return &GetCscQihuoBusiness();
        return hasTimes ? static_cast<ccscbusinessbase*>(&GetCscQihuoRealBusiness2()) : &GetCscQihuoRealBusiness();
    case 3:
    case 4:
        if (history) return &GetCscNbzjBusiness();
        return hasTimes ? static_cast<ccscbusinessbase*>(&GetCscNbzjRealBusiness2()) : &GetCscNbzjRealBusiness();
    default:
        return nullptr;
    }
}

int CountCscUsage(int64_t n, int securityType, int callKind) {
    cflowaccess* meter = nullptr;
    switch (callKind) {
    case kCscCall: meter = &GetCscFlowAccess(); break;
    case kCmcCall: meter = &GetCmcFlowAccess(); break;
    case kChmcCall: meter = &GetChmcFlowAccess(); break;
    default:
        LogError("cm is not support %d\n", callKind);
        return TK_ERR_INTERNAL;
    }
    // The count travels as an int; a reply's n always fits (its body is a 32-bit length).
    const int count = n > INT32_MAX ? INT32_MAX : static_cast<int>(n);
    return FlowAuthAndCount(*meter, GetLoginInfoMgr().GetToken().c_str(), count, securityType, nullptr);
}

// ---- BarCallHelper -------------------------------------------------------------------------------

BarCallHelper::BarCallHelper(BarRecordShape shape, int securityType, int callKind)
    : shape_(std::move(shape)), securityType_(securityType), callKind_(callKind) {}

BarCallHelper::~BarCallHelper() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ending_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void BarCallHelper::Start(int64_t count) {
    if (thread_.joinable() || count <= 0) return;
    const int64_t perBar = static_cast<int64_t>(shape_.codes.size() * shape_.names.size());
    int64_t cells = 0;
    if (__builtin_mul_overflow(count, perBar, &cells) || cells < kBackgroundCountCells) return;
    count_ = count;
    try {
        thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
        count_ = -1;  // no thread to be had: the caller does it all
    }
}

bool BarCallHelper::PostCount(int64_t count) {
    if (!thread_.joinable() || count != count_) return false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        countAsked_ = true;
    }
    changed_.notify_all();
    return true;
}

int BarCallHelper::WaitCount() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return counted_; });
    return countCode_;
}

bool BarCallHelper::TakeMemory(int64_t count, BarRecordMemory& memory) {
    if (!thread_.joinable() || count != count_) return false;
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return faulted_; });
    if (!memoryMade_) return false;
    memoryMade_ = false;
    memory = std::move(memory_);
    return true;
}

int BarCallHelper::Fill(const char* body, const BarRecordShape& shape, const std::map<int, double>* factors,
                        BarRecordMemory& memory, _tagTKDATA** out) {
    *out = nullptr;
    if (!FitsBarRecord(shape, memory)) return TK_ERR_INTERNAL;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        job_ = {body, &shape, factors, &memory};
        nextBar_.store(0);
        fillOpen_ = true;
    }
    changed_.notify_all();
    FillRuns();
    {
        std::unique_lock<std::mutex> lock(mutex_);
        fillOpen_ = false;
        changed_.wait(lock, [this] { return !threadFilling_; });
    }
    *out = FinishBarRecord(memory);
    return TK_SUCCESS;
}

// Runs on the caller's thread and on the helper thread at once.
void BarCallHelper::FillRuns() {
    const int64_t count = job_.memory->count;
    for (int64_t from = nextBar_.fetch_add(kFillRunBars); from < count;
         from = nextBar_.fetch_add(kFillRunBars)) {
        FillBarRows(job_.body, *job_.shape, job_.factors, *job_.memory, from,
                    std::min(from + kFillRunBars, count));
    }
}

void BarCallHelper::Run() {
    bool made = false;
    std::vector<PageSpan> steps;
    try {
        made = PrepareBarRecord(count_, shape_, memory_) == TK_SUCCESS;
        if (made) steps = BarRecordFaultSteps(memory_);
    } catch (const std::bad_alloc&) {
        // the pages fault in as the caller fills them
    }
    // Step by step until the caller, its body inflated, asks for the count: the pages left fault in
    // as it fills them.
    for (const PageSpan& step : steps) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (countAsked_ || ending_) break;
        }
        FaultInPages(step);
    }
    {
        std::unique_lock<std::mutex> lock(mutex_);
        faulted_ = true;
        memoryMade_ = made;
        changed_.notify_all();
        changed_.wait(lock, [this] { return countAsked_ || ending_; });
        if (!countAsked_) return;
    }
    int code = TK_ERR_OUT_OF_MEMORY;
    try {
        code = CountCscUsage(count_, securityType_, callKind_);
    } catch (const std::bad_alloc&) {
        // the call fails with the code (and its line) below
    }
    std::unique_lock<std::mutex> lock(mutex_);
    countCode_ = code;
    counted_ = true;
    changed_.notify_all();
    // Then some of the bars, when the caller still fills.
    changed_.wait(lock, [this] { return fillOpen_ || ending_; });
    if (!fillOpen_) return;
    threadFilling_ = true;
    lock.unlock();
    FillRuns();
    lock.lock();
    threadFilling_ = false;
    changed_.notify_all();
}

}  // namespace tavrin
