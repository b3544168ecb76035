// The export cses: sector cross-sections, one caller at a time in the whole process. The busy
// flag is claimed in one atomic step and released on every path after it, whatever the request's
// outcome; the percent values are scaled after the release.
// Runs on the caller's thread.
#include <atomic>

#include "core/log_writer.h"
#include "core/result_arena.h"
#include "interface/TavrinAPI.h"
#include "interface/data_exports.h"
#include "interface/export_guard.h"
#include "requests/cses_request.h"
#include "requests/percent_flag.h"
#include "requests/percent_scaling.h"
#include "session/login_info_mgr.h"

namespace tavrin {
namespace {

// Holds the process-wide cses flag for one call.
class CsesClaim {
public:
    CsesClaim() {
        int idle = 0;
        held_ = Flag().compare_exchange_strong(idle, 1);
    }
    ~CsesClaim() { Release(); }
    CsesClaim(const CsesClaim&) = delete;
    CsesClaim& operator=(const CsesClaim&) = delete;

    bool Held() const { return held_; }
    void Release() {
        if (held_) Flag().store(0);
        held_ = false;
    }

private:
    static std::atomic<int>& Flag() {
        static std::atomic<int> busy{0};
        return busy;
    }

    bool held_ = false;
};

}  // namespace
}  // namespace tavrin

int cses(const char* blockCodes, const char* indicators, const char* options, _tagTKDATA** out) try {
    using namespace tavrin;
    if (out == nullptr) return RefuseNullOut("cses");
    *out = nullptr;
    if (int code = GetLoginInfoMgr().GetLoginError()) return code;

    CsesClaim claim;
    if (!claim.Held()) {
        LogError("please use cses in a single thread.\n");
        return TK_ERR_REQUEST_FREQUENCY;
    }
    GetPercentFlag().Refresh();  // a stale or empty list only scales less

    ccses request;
    DataCallArguments args;
    args.arg1 = blockCodes;
    args.arg2 = indicators;
    args.options = options;
    void* record = nullptr;
    int code = RunDataCall(request, args, &record);
    claim.Release();

    _tagTKDATA* data = static_cast<_tagTKDATA*>(record);
    RecordFreedOnThrow<_tagTKDATA> unhanded(data);
    code = ScalePercentValues(&data, code, kPercentCallCses, kCodeKindSector);
    *out = code == TK_SUCCESS ? data : nullptr;
    return code;
} catch (...) {
    return tavrin::FailedExport("cses", out);
}
