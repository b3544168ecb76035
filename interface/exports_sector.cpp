// The export sector: the members of a sector on a date. The code picks the road: the four
// fund-valuation boards, the user's blocks ("SELFBLOCK=1" in the options, or a code ending in
// ".U"), or a service sector on the common road of the data exports.
// Runs on the caller's thread.
#include <string>

#include "core/text_helpers.h"
#include "interface/TavrinAPI.h"
#include "interface/data_exports.h"
#include "interface/export_guard.h"
#include "interface/option_text.h"
#include "core/frequence_ctrl.h"
#include "requests/sector_request.h"
#include "requests/user_blocks.h"

namespace tavrin {
namespace {

bool IsUserBlockCode(const char* sectorCode) {
    return sectorCode != nullptr && std::string_view(sectorCode).size() >= 2 && HasSuffixNoCase(sectorCode, ".U");
}

// The user's blocks, or the members of one: logged in, then one token of the sector bucket, then
// the request.
int UserBlockCall(ccustblock& request, const char* sectorCode, const char* tradeDate, const char* options,
                  _tagTKDATA** out) {
    if (int code = request.CheckLogin()) return code;
    if (int code = SectorRateCheck()) return code;
    DataCallArguments args;
    args.arg1 = sectorCode;
    args.arg3 = tradeDate;
    args.options = options;
    return RunDataExport("sector", request, args, out);
}

}  // namespace
}  // namespace tavrin

int sector(const char* sectorCode, const char* tradeDate, const char* options, _tagTKDATA** out) try {
    using namespace tavrin;
    if (out == nullptr) return RefuseNullOut("sector");
    *out = nullptr;
    const int board = FundBoardNumber(sectorCode);
    if (board >= 0) return SectorJjgzList(board, out);

    if (NormalizeOptions(options).find("SELFBLOCK=1") != std::string::npos) {
        ccustblock request;
        return UserBlockCall(request, sectorCode, tradeDate, options, out);
    }
    if (IsUserBlockCode(sectorCode)) {
        ccustblockelement request;
        return UserBlockCall(request, sectorCode, tradeDate, options, out);
    }

    csector request;
    DataCallArguments args;
    args.arg1 = sectorCode;
    args.arg3 = tradeDate;
    args.options = options;
    return RunDataExport("sector", request, args, out);
} catch (...) {
    return tavrin::FailedExport("sector", out);
}
