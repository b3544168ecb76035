// The business objects of the bar calls, their selection, their decoders and the usage count.
#include "intraday/bar_business.h"

#include <system_error>
#include <thread>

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

// The usage count of one reply (an authorisation, then the count of its bars), posted on a thread
// of its own while the caller builds the record: the posts wait on the account service, the build
// on memory. The service receives the same posts in the same order as from the caller itself.
// For a small record, or when no thread can be had, the posts run on the caller's thread at once.
class UsageCountPost {
public:
    UsageCountPost(int64_t n, int securityType, int callKind, int64_t cells) {
        if (cells >= kBackgroundCountCells) {
            try {
                thread_ = std::thread(
                    [this, n, securityType, callKind] { code_ = CountCscUsage(n, securityType, callKind); });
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
                                 BarLayout layout, int callKind) const {
    *out = nullptr;
    int64_t count = 0;
    int code = CheckBarBody(body, length, count);
    if (code != TK_SUCCESS) return code;
    // The use is counted once the reply's bars are known, whatever the record's fate. The record is
    // handed out only when the count passed, and a missing factor is reported only then.
    UsageCountPost usage(count, securityType, callKind,
                         count * static_cast<int64_t>(codes.size() * names.size()));
    BarRecordShape shape;
    shape.codes = codes;
    shape.names = names;
    shape.columns = columns;
    shape.layout = layout;
    const int32_t missing = FirstDateWithoutFactor(body, count, factors);
    _tagTKDATA* record = nullptr;
    const int built = missing == 0 ? BuildCheckedBarRecord(body, count, shape, factors, &record) : TK_SUCCESS;
    code = usage.Wait();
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
                          const std::vector<int>& columns, const std::map<int, double>& factors, int callKind) {
    return DecodeBars(out, body, length, securityType, codes, names, columns, &factors, BarLayout::Bars, callKind);
}

int ccscqihuobusiness::Decode(_tagTKDATA** out, const char* body, int64_t length, int securityType, int,
                              const std::vector<std::string>& codes, const std::vector<std::string>& names,
                              const std::vector<int>& columns, const std::map<int, double>&, int callKind) {
    return DecodeBars(out, body, length, securityType, codes, names, columns, nullptr, BarLayout::Bars, callKind);
}

int ccscnbzjbusiness::Decode(_tagTKDATA** out, const char* body, int64_t length, int securityType, int,
                             const std::vector<std::string>& codes, const std::vector<std::string>& names,
                             const std::vector<int>& columns, const std::map<int, double>&, int callKind) {
    return DecodeBars(out, body, length, securityType, codes, names, columns, nullptr, BarLayout::CapitalFlow,
                      callKind);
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

}  // namespace tavrin
