/*
 * Multiplies by 100, in place, the cells of a result record that the percent list marks as
 * fractions. The flags are one byte per series, a pair of code and indicator; they come from
 * security types the caller already has or from a code lookup, and VisitFlaggedCells then walks
 * the dates of the flagged series. LogUnscaledPercentCells makes the same walk without changing a
 * cell. The percent list is read as it stands, with no refresh here, and nothing marks a record as
 * scaled, so scaling one twice multiplies by 10000.
 */
#include "requests/percent_scaling.h"

#include <algorithm>
#include <string>
#include <type_traits>
#include <vector>

#include "core/log_writer.h"
#include "core/result_arena.h"
#include "interface/code_info_mgr.h"
#include "interface/data_cell.h"
#include "requests/percent_flag.h"

namespace tavrin {
namespace {

std::vector<std::string> EntryTexts(const TKStringArray& array);
template <class Record>
bool FlagSeriesOfRecords(const _tagTKDATA& record, const std::vector<Record>& records, int callKind,
                         std::vector<uint8_t>& flags);
template <class Record>
void FlagByType(const std::vector<Record>& records, const std::vector<std::string>& indicators, int callKind,
                std::vector<uint8_t>& flags);
std::vector<uint8_t> FlagBytes(const std::vector<bool>& indicatorFlags);
void FlagCode(std::vector<uint8_t>& flags, int codeIndex, const std::vector<uint8_t>& indicatorFlags);
void VisitFlaggedCells(const _tagTKDATA& record, const std::vector<uint8_t>& flags, int callKind, bool scale);
const char* CallName(int callKind);

// The types ScaleCellByHundred multiplies.
bool IsScalableCell(const _tagTKVARIENT& cell) { return cell.vtype >= TKVT_SHORT && cell.vtype <= TKVT_DOUBLE; }

}  // namespace

int ScalePercentValues(_tagTKDATA** record, int code, int callKind, int codeKind,
                       const std::vector<CodeInfo>* infos) {
    if (code != TK_SUCCESS) return code;
    if (record == nullptr || *record == nullptr || (*record)->indicatorArray.size <= 0) return TK_SUCCESS;
    std::vector<uint8_t> flags;
    // Types the caller already holds spare the lookup, but count only if they match the record's
    // codes one by one; otherwise FlagPercentSeries fetches them.
    const bool known = codeKind == kCodeKindSecurity && infos != nullptr &&
                       FlagPercentSeriesOf(**record, *infos, callKind, flags);
    const int lookup = known ? TK_SUCCESS : FlagPercentSeries(**record, callKind, codeKind, flags);
    if (lookup != TK_SUCCESS) {
        // Without the types the fractions cannot be told apart, so the record is released and
        // cleared rather than handed out unscaled beside an error code.
        clistchunkwraper::ReleaseRecord(*record);
        *record = nullptr;
        return lookup;
    }
    VisitFlaggedCells(**record, flags, callKind, true);
    return TK_SUCCESS;
}

int FlagPercentSeries(const _tagTKDATA& record, int callKind, int codeKind, std::vector<uint8_t>& flags) {
    // A negative size would turn into a huge count in the cast to size_t, hence the clamp to 0.
    const int codes = std::max(record.codeArray.size, 0);
    // The layout the helpers share: series (c, i) sits at c * indicators + i, so with 2 codes and
    // 3 indicators the last one is at 1 * 3 + 2 = 5. Zeroed before the lookup, so a failing one
    // leaves no flag set.
    flags.assign(static_cast<size_t>(codes) * static_cast<size_t>(std::max(record.indicatorArray.size, 0)), 0);
    if (record.indicatorArray.size <= 0) return TK_SUCCESS;
    const std::vector<std::string> indicators = EntryTexts(record.indicatorArray);
    const cpercentflag& percent = GetPercentFlag();
    std::vector<bool> indicatorFlags;
    if (codeKind == kCodeKindSecurity) {
        std::string joined;
        for (const std::string& text : EntryTexts(record.codeArray)) {
            if (!joined.empty()) joined.push_back(',');
            joined += text;
        }
        std::vector<CodeInfo> infos;
        if (int lookup = GetCodeInfoMgr().GetCodeInfos(joined.c_str(), infos, true)) return lookup;
        FlagByType(infos, indicators, callKind, flags);
        return TK_SUCCESS;
    }

    // Portfolios and sectors have one type for all codes, so a single question to the list serves
    // every code. Another code kind gets 0 and no flags, which is still success.
    const int fixedType = codeKind == kCodeKindPortfolio ? kPortfolioSecurityType
                          : codeKind == kCodeKindSector  ? kSectorBlockSecurityType
                                                         : 0;
    if (fixedType == 0 || !percent.FlagPercentIndicators(fixedType, indicators, callKind, indicatorFlags))
        return TK_SUCCESS;
    const std::vector<uint8_t> bytes = FlagBytes(indicatorFlags);
    for (int c = 0; c < codes; ++c) FlagCode(flags, c, bytes);
    return TK_SUCCESS;
}

// On false, flags keeps its earlier content and must not be used; ScalePercentValues then falls
// back to FlagPercentSeries.
bool FlagPercentSeriesOf(const _tagTKDATA& record, const std::vector<CodeInfo>& infos, int callKind,
                         std::vector<uint8_t>& flags) {
    return FlagSeriesOfRecords(record, infos, callKind, flags);
}

// CodeType records are matched by number alone, so the caller must give them in the order of the
// record's codes.
bool FlagPercentSeriesOf(const _tagTKDATA& record, const std::vector<CodeType>& types, int callKind,
                         std::vector<uint8_t>& flags) {
    return FlagSeriesOfRecords(record, types, callKind, flags);
}

void LogUnscaledPercentCells(const _tagTKDATA& record, const std::vector<uint8_t>& flags, int callKind) {
    // Tested before the walk, which does nothing but log here.
    if (!GetLogWriter().Delivers(kLogDebug)) return;
    VisitFlaggedCells(record, flags, callKind, false);
}

bool ScaleCellByHundred(_tagTKVARIENT& cell) {
    auto& v = cell.value;
    switch (cell.vtype) {
        case TKVT_SHORT:
            // Integers are multiplied unsigned, where overflow wraps instead of being undefined.
            // The type is not widened: a short of 400 gives 40000, stored as -25536.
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
        // A null text becomes an empty one rather than being left out, so positions in the result
        // stay those of the array.
        texts.emplace_back(entry.pChar != nullptr ? entry.pChar : "");
    }
    return texts;
}

// `records` (CodeInfo or CodeType) are those of the record's codes when each names its code.
template <class Record>
bool FlagSeriesOfRecords(const _tagTKDATA& record, const std::vector<Record>& records, int callKind,
                         std::vector<uint8_t>& flags) {
    const int codes = record.codeArray.size;
    if (codes < 0 || records.size() != static_cast<size_t>(codes)) return false;
    if constexpr (std::is_same_v<Record, CodeInfo>) {
        for (int c = 0; c < codes; ++c) {
            const char* text = record.codeArray.entries[c].pChar;
            if (text == nullptr || records[static_cast<size_t>(c)].code != text) return false;
        }
    }
    flags.assign(static_cast<size_t>(codes) * static_cast<size_t>(std::max(record.indicatorArray.size, 0)), 0);
    if (record.indicatorArray.size > 0) FlagByType(records, EntryTexts(record.indicatorArray), callKind, flags);
    return true;
}

// The flags of each code's series; the percent list is asked once per security type of the codes.
template <class Record>
void FlagByType(const std::vector<Record>& infos, const std::vector<std::string>& indicators, int callKind,
                std::vector<uint8_t>& flags) {
    struct TypeFlags {
        int securityType;
        bool any;
        std::vector<uint8_t> indicatorFlags;  // one byte each: a code's flags are copied whole
    };
    std::vector<TypeFlags> known;  // a call's codes are of a few types
    const cpercentflag& percent = GetPercentFlag();
    size_t last = 0;  // codes of one type tend to come together
    for (size_t c = 0; c < infos.size(); ++c) {
        const int type = infos[c].securityType;
        // For types 1, 1, 2, 1 the first and third codes ask the list, the second reuses last, and
        // the fourth finds type 1 in known: two questions for four codes.
        if (last >= known.size() || known[last].securityType != type) {
            auto found =
                std::find_if(known.begin(), known.end(), [type](const TypeFlags& k) { return k.securityType == type; });
            if (found == known.end()) {
                std::vector<bool> indicatorFlags;
                const bool any = percent.FlagPercentIndicators(type, indicators, callKind, indicatorFlags);
                known.push_back({type, any, FlagBytes(indicatorFlags)});
                // push_back may move the elements and invalidate found, so it is taken anew; last
                // is an index for the same reason.
                found = known.end() - 1;
            }
            last = static_cast<size_t>(found - known.begin());
        }
        // Codes of an unflagged type need no copy, as the callers pass flags filled with zeros.
        if (known[last].any) FlagCode(flags, static_cast<int>(c), known[last].indicatorFlags);
    }
}

std::vector<uint8_t> FlagBytes(const std::vector<bool>& indicatorFlags) {
    return std::vector<uint8_t>(indicatorFlags.begin(), indicatorFlags.end());
}

void FlagCode(std::vector<uint8_t>& flags, int codeIndex, const std::vector<uint8_t>& indicatorFlags) {
    // The row width is indicatorFlags.size(), which must equal the record's indicator count for
    // the rows to land where VisitFlaggedCells reads them.
    std::copy(indicatorFlags.begin(), indicatorFlags.end(),
              flags.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(codeIndex) * indicatorFlags.size()));
}

// Every cell of a flagged series, by code, indicator and date: multiplied when `scale`, and logged
// at debug level when it holds no number.
void VisitFlaggedCells(const _tagTKDATA& record, const std::vector<uint8_t>& flags, int callKind, bool scale) {
    const int indicators = record.indicatorArray.size;
    for (int c = 0; c < record.codeArray.size; ++c) {
        for (int i = 0; i < indicators; ++i) {
            // flags must have been built for this very record: its size is not checked here.
            if (flags[static_cast<size_t>(c) * static_cast<size_t>(indicators) + static_cast<size_t>(i)] == 0)
                continue;
            for (int d = 0; d < record.dateArray.size; ++d) {
                _tagTKVARIENT* cell = GetDataCell(&record, c, i, d);
                if (cell == nullptr) continue;
                // record is const, yet its cells are reached through a pointer and do change when
                // scale is set.
                const bool number = scale ? ScaleCellByHundred(*cell) : IsScalableCell(*cell);
                if (number || !GetLogWriter().Delivers(kLogDebug)) continue;
                const char* name = record.indicatorArray.entries[i].pChar;
                LogDebug("%s assert false. %s vtype is %d \n", CallName(callKind), name != nullptr ? name : "",
                         cell->vtype);
            }
        }
    }
}

const char* CallName(int callKind) {
    // Any kind other than csd and css is named cses.
    return callKind == kPercentCallCsd ? "csd" : callKind == kPercentCallCss ? "css" : "cses";
}

}  // namespace
}  // namespace tavrin
