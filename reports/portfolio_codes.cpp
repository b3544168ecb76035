/*
 * Lets a data call that works on ids accept portfolio codes. The first half runs a nested lookup
 * that turns the codes into request keys and records in a map which code each key belongs to; the
 * second half walks the finished record and swaps the keys back. The map is the only link between
 * the two, so its key form must match the codes the record will contain. Lists of security codes
 * pass through without touching the map.
 */
#include "reports/portfolio_codes.h"

#include <utility>
#include <vector>

#include "core/log_writer.h"
#include "core/result_arena.h"
#include "core/text_helpers.h"
#include "interface/answer_decoder.h"
#include "interface/data_exports.h"
#include "reports/portfolio_query.h"
#include "requests/csd_request.h"
#include "requests/percent_scaling.h"

namespace tavrin {
namespace {

constexpr size_t kPortfolioSuffixLength = 3;  // ".PF"

// Frees the record and clears the caller's pointer, so a failed mapping leaves nothing
// half-translated to read or to free again. Called only once the record is known not to be null.
int FailMapping(_tagTKDATA** record, int code) {
    clistchunkwraper::ReleaseRecord(*record);
    *record = nullptr;
    return code;
}

}  // namespace

int ResolvePortfolioCodes(const char* codes, const char* options, std::string& codesOut, int& kind,
                          PortfolioCodeMap& map, int keyForm) {
    if (codes == nullptr || *codes == '\0') return TK_ERR_IN_PARAM_NULL;
    kind = kCodeKindSecurity;
    std::string text;
    if (int code = ClassifyCallCodes(codes, text, kind)) return code;
    // For securities the map stays as it was, and the caller skips the mapping step by looking at
    // kind.
    if (kind != kCodeKindPortfolio) {
        codesOut = std::move(text);
        return TK_SUCCESS;
    }

    // "ABC.PF,X1.PF" becomes "ABC|X1". Cutting three characters blindly relies on the
    // classification above, which has established that the pieces are portfolio codes.
    std::vector<std::string> pieces;
    SplitString(text, ",", pieces);
    std::string joined;
    for (const std::string& piece : pieces) {
        if (!joined.empty()) joined += "|";
        joined += piece.substr(0, piece.size() - kPortfolioSuffixLength);
    }
    cpquery3 lookup;
    DataCallArguments args;
    // Only the pointer is stored, so joined must stay alive until RunDataCall has returned.
    args.arg1 = joined.c_str();
    args.options = options;
    // The call needs somewhere to put a record, but the results are read from the lookup object
    // itself.
    void* noRecord = nullptr;
    if (int code = RunDataCall(lookup, args, &noRecord)) {
        LogError("get group infos fail.\n");
        return code;
    }
    codesOut = lookup.Summary();
    for (const GroupInfo& info : lookup.Infos()) {
        // For id 1234 at level 2 the key is "1234-2" or just "1234". If two entries give the same
        // key, the later one wins.
        const std::string key = keyForm == kPortfolioKeyWithLevel
                                    ? info.PortfolioId + "-" + IntToString(info.Level)
                                    : info.PortfolioId;
        map[key] = info.CombinCode + ".PF";
    }
    return TK_SUCCESS;
}

int MapCodesToPortfolios(_tagTKDATA** record, const PortfolioCodeMap& map) {
    if (*record == nullptr) {
        LogError("pTKData is %s.\n", "null");
        return TK_ERR_INTERNAL;
    }
    // The new codes are collected first and written in one step, so the record is not changed
    // until every code has been found. Order, count and repeats are kept.
    std::vector<std::string> portfolios;
    const TKStringArray& codes = (*record)->codeArray;
    for (int i = 0; i < codes.size; ++i) {
        const char* code = codes.entries[i].pChar;
        if (code == nullptr) {
            LogError("codeArray pChar is %s.\n", "null");
            return FailMapping(record, TK_ERR_INTERNAL);
        }
        const auto found = map.find(code);
        if (found == map.end()) {
            LogError("groupid %s cant find combinid.\n", code);
            return FailMapping(record, TK_ERR_INTERNAL);
        }
        portfolios.push_back(found->second);
    }
    // The replacement strings go through the record's own arena, which ties their lifetime to the
    // record.
    clistchunkwraper* arena = RecordArena(*record);
    if (arena == nullptr) {
        LogError("plcw is %s.\n", "null");
        return FailMapping(record, TK_ERR_INTERNAL);
    }
    if (int code = CopyStringArray(*arena, (*record)->codeArray, portfolios))
        return FailMapping(record, code);
    return TK_SUCCESS;
}

}  // namespace tavrin
