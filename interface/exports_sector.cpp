// The export sector: the members of a sector on a date. The code picks the road: the four
// fund-valuation boards, the user's blocks ("SELFBLOCK=1" in the options, or a code ending in
// ".U"), or a service sector on the common road of the data exports.
// Runs on the caller's thread.
#include <string>

#include "core/log_writer.h"
#include "core/text_helpers.h"
#include "interface/TavrinAPI.h"
#include "interface/data_exports.h"
#include "interface/option_text.h"
#include "requests/sector_request.h"

namespace tavrin {
namespace {

bool IsUserBlockCall(const char* sectorCode, const std::string& normalizedOptions) {
    if (normalizedOptions.find("SELFBLOCK=1") != std::string::npos) return true;
    return sectorCode != nullptr && std::string_view(sectorCode).size() >= 2 && HasSuffixNoCase(sectorCode, ".U");
}

}  // namespace
}  // namespace tavrin

int sector(const char* sectorCode, const char* tradeDate, const char* options, _tagTKDATA** out) {
    using namespace tavrin;
    if (out == nullptr) return RefuseNullOut("sector");
    *out = nullptr;
    const int board = FundBoardNumber(sectorCode);
    if (board >= 0) return SectorJjgzList(board, out);

    if (IsUserBlockCall(sectorCode, NormalizeOptions(options))) {
        // The user blocks and their members (with the sector rate limit) join here once built.
        LogError("sector user blocks are not supported.\n");
        return TK_ERR_PARAMETER;
    }

    csector request;
    DataCallArguments args;
    args.arg1 = sectorCode;
    args.arg3 = tradeDate;
    args.options = options;
    return RunDataExport("sector", request, args, out);
}
