#include "requests/percent_scaling.h"

#include <string>
#include <vector>

#include "core/log_writer.h"
#include "core/result_arena.h"
#include "interface/code_info_mgr.h"
#include "interface/data_cell.h"
#include "requests/percent_flag.h"

namespace tavrin {
namespace {

std::vector<std::string> EntryTexts(const TKStringArray& array);
void ScaleCodeCells(_tagTKDATA& record, int codeIndex, const std::vector<bool>& flags,
                    const std::vector<std::string>& indicators, int callKind);
const char* CallName(int callKind);

}  // namespace

int ScalePercentValues(_tagTKDATA** record, int code, int callKind, int codeKind) {
    if (code != TK_SUCCESS) return code;
    if (record == nullptr || *record == nullptr || (*record)->indicatorArray.size <= 0) return TK_SUCCESS;
    _tagTKDATA& data = **record;
    const std::vector<std::string> indicators = EntryTexts(data.indicatorArray);
    const cpercentflag& percent = GetPercentFlag();
    std::vector<bool> flags;

    if (codeKind == kCodeKindSecurity) {
        std::string joined;
        for (const std::string& text : EntryTexts(data.codeArray)) {
            if (!joined.empty()) joined.push_back(',');
            joined += text;
        }
        std::vector<CodeInfo> infos;
        const int lookup = GetCodeInfoMgr().GetCodeInfos(joined.c_str(), infos, true);
        if (lookup != TK_SUCCESS) {
            clistchunkwraper::ReleaseRecord(*record);
            *record = nullptr;
            return lookup;
        }
        for (int c = 0; c < data.codeArray.size && static_cast<size_t>(c) < infos.size(); ++c) {
            if (percent.FlagPercentIndicators(infos[c].securityType, indicators, callKind, flags))
                ScaleCodeCells(data, c, flags, indicators, callKind);
        }
        return TK_SUCCESS;
    }

    const int fixedType = codeKind == kCodeKindPortfolio ? kPortfolioSecurityType
                          : codeKind == kCodeKindSector  ? kSectorBlockSecurityType
                                                         : 0;
    if (fixedType == 0 || !percent.FlagPercentIndicators(fixedType, indicators, callKind, flags)) return TK_SUCCESS;
    for (int c = 0; c < data.codeArray.size; ++c) ScaleCodeCells(data, c, flags, indicators, callKind);
    return TK_SUCCESS;
}

bool ScaleCellByHundred(_tagTKVARIENT& cell) {
    auto& v = cell.value;
    switch (cell.vtype) {
        case TKVT_SHORT:
            v.shortValue = static_cast<int16_t>(static_cast<uint16_t>(v.shortValue) * 100u);
            return true;
        case TKVT_USHORT:
            v.ushortValue = static_cast<uint16_t>(v.ushortValue * 100u);
            return true;
        case TKVT_INT:
            v.intValue = static_cast<int32_t>(static_cast<uint32_t>(v.intValue) * 100u);
            return true;
        case TKVT_UINT:
            v.uintValue *= 100u;
            return true;
        case TKVT_INT64:
            v.int64Value = static_cast<int64_t>(static_cast<uint64_t>(v.int64Value) * 100u);
            return true;
        case TKVT_UINT64:
            v.uint64Value *= 100u;
            return true;
        case TKVT_FLOAT:
            v.floatValue *= 100.0f;
            return true;
        case TKVT_DOUBLE:
            v.doubleValue *= 100.0;
            return true;
        default:
            return false;
    }
}

namespace {

std::vector<std::string> EntryTexts(const TKStringArray& array) {
    std::vector<std::string> texts;
    for (int i = 0; i < array.size; ++i) {
        const TKString& entry = array.entries[i];
        texts.emplace_back(entry.pChar != nullptr ? entry.pChar : "");
    }
    return texts;
}

void ScaleCodeCells(_tagTKDATA& record, int codeIndex, const std::vector<bool>& flags,
                    const std::vector<std::string>& indicators, int callKind) {
    for (size_t i = 0; i < flags.size(); ++i) {
        if (!flags[i]) continue;
        for (int d = 0; d < record.dateArray.size; ++d) {
            _tagTKVARIENT* cell = GetDataCell(&record, codeIndex, static_cast<int>(i), d);
            if (cell == nullptr || ScaleCellByHundred(*cell) || GetLogWriter().LeastLevel() > kLogDebug) continue;
            LogDebug("%s assert false. %s vtype is %d \n", CallName(callKind), indicators[i].c_str(),
                     cell->vtype);
        }
    }
}

const char* CallName(int callKind) {
    return callKind == kPercentCallCsd ? "csd" : callKind == kPercentCallCss ? "css" : "cses";
}

}  // namespace
}  // namespace tavrin
