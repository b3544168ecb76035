/*
 * Runs one synchronous bar request, from the caller's raw text to a decoded record. CscCall passes
 * one result code through the parsing steps, and a step runs only while that code is still
 * TK_SUCCESS. The parsed structs then go to CscExecute, which picks a shared business object and
 * has it build the frame, exchange it and decode the reply. The ccsc object supplies the indicator
 * maps and the clock that the date rules read. Options are parsed at the end of the date step,
 * because they are read from the option text that resolving the dates produces.
 */
#include "intraday/bar_request.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include "core/dates.h"
#include "core/lasting_instance.h"
#include "core/log_writer.h"
#include "core/result_arena.h"
#include "core/text_helpers.h"
#include "interface/error_table.h"
#include "interface/option_text.h"
#include "requests/date_rules.h"
#include "requests/request_text.h"
#include "requests/tafactor_request.h"
#include "session/flow_objects.h"
#include "session/login_info_mgr.h"
#include "session/server_list_mgr.h"

namespace tavrin {
namespace {

constexpr const char* kDateFormat = "%04d-%02d-%02d";

// The types whose prices are never adjusted (futures, bonds, capital flow and the like).
constexpr int kUnadjustedTypes[] = {11, 12, 50, 51, 52, 68, 80, 81, 84, 180, 224, 225};

const char* CallName(int callKind) {
    switch (callKind) {
    case kCscCall: return "csc";
    case kCmcCall: return "cmc";
    case kChmcCall: return "chmc";
    default: return "cm";
    }
}

bool IsMissing(const char* text) { return text == nullptr || *text == '\0'; }

// The leading integer of an option value (0 when it does not begin with one).
int LeadingInt(const std::string& text) {
    // Zero stands for unreadable text and is caught by later range checks: a PERIOD of 0 fails in
    // CscExecute, an ADJUSTFLAG of 0 in ParseCscOptions.
    int value = 0;
    ReadLeadingInt(text, value);
    return value;
}

// Fills names and columns as parallel lists, so columns[i] belongs to names[i]; the names DATE and
// BIAS give kBarDate and 13. An unknown name stops the loop with columns shorter than names, so
// the lists may be used only on TK_SUCCESS.
int ParseIndicatorsWith(const std::map<std::string, int>& map, const char* text, std::string& normalized,
                        std::vector<std::string>& names, std::vector<int>& columns) {
    names.clear();
    columns.clear();
    if (text == nullptr) return TK_ERR_IN_PARAM_NULL;
    const int code = ParseIndicatorList(text, normalized, names, false);
    if (code != TK_SUCCESS) return code;
    for (const std::string& name : names) {
        const auto found = map.find(name);
        if (found == map.end()) return TK_ERR_INVALID_INDICATOR;
        columns.push_back(found->second);
    }
    return TK_SUCCESS;
}

// The first day a call of the kind may start on; 0 when the kind has no window.
int WindowStart(int today, int callKind) {
    if (callKind == kCscCall) {
        // The day is cut to the length of the target month, because the same day may not exist
        // three years back: 20240229 gives 20210228.
        const int year = today / 10000 - 3;
        const int month = today / 100 % 100;
        const int day = std::min(today % 100, DaysInMonth(static_cast<unsigned>(year), static_cast<unsigned>(month)));
        return year * 10000 + month * 100 + day;
    }
    // Today is itself one of the 30 days, hence 29: on 20240130 the first allowed day is 20240101.
    if (callKind == kCmcCall) return AddDays(today, -29);
    return 0;
}

// Packs date and time into yyyymmddhhmm: 20240105 and 930 give 202401050930. The cast comes before
// the multiplication because the product does not fit in 32 bits.
int64_t WithTime(int32_t date, int32_t time) { return static_cast<int64_t>(date) * 10000 + time; }

}  // namespace

// ---- ccsc ----------------------------------------------------------------------------------------

ccsc::ccsc() { BuildIndicatorMaps(); }

ccsc::~ccsc() = default;

void ccsc::BuildIndicatorMaps() {
    static const std::pair<const char*, int> kCscRows[] = {
        {"DATE", kBarDate},   {"TIME", kBarTime},         {"HIGH", kBarHigh},
        {"OPEN", kBarOpen},   {"LOW", kBarLow},           {"CLOSE", kBarClose},
        {"VOLUME", kBarVolume}, {"AMOUNT", kBarAmount},   {"HQOI", kBarOpenInterest},
        {"CHANGEOI", kBarOpenInterestChange},             {"CLEAR", kBarClear},
        {"CHANGE", kBarChange}, {"PCTCHANGE", kBarPctChange}, {"BIAS", 13},
        {"BOLL", 14},         {"DMI", 15},                {"EXPMA", 16},
        {"KDJ", 17},          {"MA", 18},                 {"MACD", 19},
        {"RSI", 20},
    };
    // Capital flow replies use the ordinary bar columns under other names, for example PURCHASES
    // for the volume column, so both maps lead into the same set of column numbers.
    static const std::pair<const char*, int> kCapitalFlowRows[] = {
        {"DATE", kBarDate}, {"TIME", kBarTime}, {"PURCHASES", kBarVolume},
        {"QUOTA", kBarOpenInterest}, {"FLOW", kBarOpenInterestChange},
    };
    // Assignment by key makes a second build harmless: it writes the same values again.
    for (const auto& row : kCscRows) cscMap_[row.first] = row.second;
    for (const auto& row : kCapitalFlowRows) capitalFlowMap_[row.first] = row.second;
}

int ccsc::LocalToday() { return GetTodayInt(); }

ccsc& GetCsc() { return LastingInstance<ccsc>(); }

// ---- The call ------------------------------------------------------------------------------------

int CscCall(ccsc& csc, _tagTKDATA** out, const char* codes, const char* indicators, const char* start,
            const char* end, const char* options, int callKind) {
    *out = nullptr;
    // Login state is checked before the arguments, so a login error is reported even when the
    // arguments are bad too.
    int code = GetLoginInfoMgr().GetLoginError(true);
    if (code == TK_SUCCESS && GetLoginInfoMgr().IsOverSeasIP()) code = TK_ERR_OVERSEAS_IP;
    std::string normalizedCode;
    CodeInfo info;
    if (code == TK_SUCCESS) code = codes == nullptr ? TK_ERR_IN_PARAM_NULL : ParseCscCode(codes, normalizedCode, info);
    std::string normalizedIndicators;
    std::vector<std::string> names;
    std::vector<int> columns;
    if (code == TK_SUCCESS) {
        // The code must be parsed before the indicators, since the security type it resolves to
        // picks the map. For types 224 and 225 FLOW is accepted and CLOSE is refused.
        const bool capitalFlow = info.securityType == 224 || info.securityType == 225;
        code = capitalFlow ? ParseNbzjIndicators(csc, indicators, normalizedIndicators, names, columns)
                           : ParseCscIndicators(csc, indicators, normalizedIndicators, names, columns);
    }
    CscDateRange range;
    CscOptions parsed;
    if (code == TK_SUCCESS) code = ParseCscDateRange(csc, start, end, range, options, parsed);
    if (code == TK_SUCCESS) {
        // Must run before CscExecute: LoadAdjustFactors looks only at the flag, so a flag reset to
        // 1 here also saves the factor request.
        ApplyAdjustRule(parsed.adjustFlag, info.securityType);
        code = CscExecute(csc, out, info, names, columns, range, parsed, callKind);
    }
    if (code != TK_SUCCESS) {
        // A step may fail after it has stored a record, so the record is released here to keep the
        // promise of a null *out on failure.
        if (*out != nullptr) clistchunkwraper::ReleaseRecord(*out);
        *out = nullptr;
        LogError("[%s] fail: [%d] %s\n", CallName(callKind), code, ErrorText(code, kLanguageEnglish));
    }
    return code;
}

// Accepts exactly one code, shorter than 20 characters and with a dot. The order of the tests
// decides the error: "A.X,B.Y" passes the first test and fails as TK_ERR_PARAMETER, while a list
// of 20 characters or more fails as TK_ERR_INVALID_CODE.
int ParseCscCode(const char* text, std::string& normalized, CodeInfo& info) {
    if (IsMissing(text)) return TK_ERR_IN_PARAM_NULL;
    normalized = text;
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    for (char& c : normalized) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (normalized.size() >= 20 || normalized.find('.') == std::string::npos) return TK_ERR_INVALID_CODE;
    if (normalized.find(',') != std::string::npos) return TK_ERR_PARAMETER;
    std::vector<CodeInfo> records;
    const int code = GetCodeInfoMgr().GetCodeInfos(normalized.c_str(), records, false);
    if (code != TK_SUCCESS) return code;
    if (records.empty()) return TK_ERR_INVALID_CODE;
    info = records.front();
    return TK_SUCCESS;
}

int ParseCscIndicators(const ccsc& csc, const char* text, std::string& normalized, std::vector<std::string>& names,
                       std::vector<int>& columns) {
    return ParseIndicatorsWith(csc.CscMap(), text, normalized, names, columns);
}

int ParseNbzjIndicators(const ccsc& csc, const char* text, std::string& normalized,
                        std::vector<std::string>& names, std::vector<int>& columns) {
    return ParseIndicatorsWith(csc.CapitalFlowMap(), text, normalized, names, columns);
}

int ParseCscDateRange(const ccsc& csc, const char* start, const char* end, CscDateRange& range,
                      const char* options, CscOptions& parsed) {
    if (IsMissing(start) || IsMissing(end)) return TK_ERR_IN_PARAM_NULL;
    std::string startText = WithoutBlanks(start);
    std::string endText = WithoutBlanks(end);
    range.startTime = -1;
    range.endTime = -1;
    // Times are read only when both ends have 14 characters. With just one such end, both texts go
    // to the date resolver uncut and the range keeps -1 for its times.
    if (startText.size() == 14 && endText.size() == 14) {
        const auto digits = [](const std::string& t) {
            return std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
        };
        if (!digits(startText) || !digits(endText)) return TK_ERR_DATE_FORMAT;
        const auto two = [](const std::string& t, size_t at) { return (t[at] - '0') * 10 + (t[at + 1] - '0'); };
        const int startHour = two(startText, 8), startMinute = two(startText, 10);
        const int endHour = two(endText, 8), endMinute = two(endText, 10);
        if (startHour > 23 || endHour > 23 || startMinute > 59 || endMinute > 59) return TK_ERR_DATE_FORMAT;
        // "20240105093000" gives hour 9 and minute 30, stored as 930, and the text is then cut to
        // "20240105". The last two characters must be digits but do not enter the result.
        range.startTime = startHour * 100 + startMinute;
        range.endTime = endHour * 100 + endMinute;
        startText.resize(8);
        endText.resize(8);
        // Times decide the order only within one day; 1500 on one day to 0930 on a later day is a
        // valid range.
        if (startText == endText && range.startTime > range.endTime) return TK_ERR_START_AFTER_END;
    }
    std::string resolvedOptions;
    int code = ResolveCscDates(startText.c_str(), endText.c_str(), options, range.startText, range.endText,
                               resolvedOptions);
    if (code != TK_SUCCESS) return code;
    range.startDate = ParseDateText(range.startText);
    range.endDate = ParseDateText(range.endText);
    // Only the start is held against today here, and a start equal to today passes.
    if (range.startDate > csc.Today()) return TK_ERR_DATE_BEYOND_SUPPORT;
    return ParseCscOptions(csc, resolvedOptions.c_str(), parsed);
}

int ParseCscOptions(const ccsc& csc, const char* options, CscOptions& parsed) {
    std::string text = NormalizeOptions(options);
    std::string period = "1";
    std::string adjustFlag = "1";
    // The default base date is today on csc's clock. With ADJUSTFLAG=3 and a range ending after
    // today, LoadAdjustFactors therefore refuses the call unless BASEDATE is given.
    std::string baseDate = FormatDateInt(csc.Today(), kDateFormat);
    std::string history = "1";
    std::string recvTimeout = "60";
    OptionGetOrAdd(period, text, "PERIOD=", false);
    OptionGetOrAdd(adjustFlag, text, "ADJUSTFLAG=", false);
    OptionGetOrAdd(baseDate, text, "BASEDATE=", false);
    OptionGetOrAdd(history, text, "ISHISTORY=", false);
    OptionGetOrAdd(recvTimeout, text, "RECVTIMEOUT=", false);
    parsed.period = LeadingInt(period);
    parsed.adjustFlag = LeadingInt(adjustFlag);
    parsed.historyFlag = LeadingInt(history);
    // Kept as text and not checked here; LoadAdjustFactors validates it, and only when the flag is
    // 3.
    parsed.baseDate = baseDate;
    // Tested before ApplyAdjustRule runs, so a flag of 4 is an error even for a type whose flag
    // would be reset to 1.
    if (parsed.adjustFlag < 1 || parsed.adjustFlag > 3) return TK_ERR_PARAMETER;
    parsed.recvTimeoutSec = LeadingInt(recvTimeout);
    return TK_SUCCESS;
}

// Overrides the caller's choice without an error: flag 3 on type 11 becomes 1 and the call goes on
// unadjusted.
void ApplyAdjustRule(int32_t& adjustFlag, int securityType) {
    if (std::find(std::begin(kUnadjustedTypes), std::end(kUnadjustedTypes), securityType) != std::end(kUnadjustedTypes))
        adjustFlag = 1;
}

int CscExecute(const ccsc& csc, _tagTKDATA** out, const CodeInfo& info, const std::vector<std::string>& names,
               const std::vector<int>& columns, const CscDateRange& range, const CscOptions& options, int callKind) {
    int maxPeriod = 0;
    const int kind = GetCscKind(info.securityType, maxPeriod);
    if (kind == 0) return TK_ERR_UNSUPPORTED_MARKET;
    int code = CheckCscUsage(csc, info, options, range, callKind);
    if (code != TK_SUCCESS) return code;
    if (options.period > maxPeriod) {
        LogError("period %d is too big\n", options.period);
        return TK_ERR_PARAMETER;
    }
    if (options.period <= 0) {
        LogError("period %d is not available\n", options.period);
        return TK_ERR_PARAMETER;
    }
    const bool hasTimes = range.startTime >= 0 && range.endTime >= 0;
    // The business object gets plain yyyymmdd values for a range without times and yyyymmddhhmm
    // values for one with times.
    int64_t start = range.startDate;
    int64_t end = range.endDate;
    if (hasTimes) {
        start = WithTime(range.startDate, range.startTime);
        end = WithTime(range.endDate, range.endTime);
        // Minutes from start to end: whole days at 1440 each, minus the start's minute of the day,
        // plus the end's. From 0930 to 1000 on one day this is 0 - 570 + 600 = 30, so a period of
        // 30 passes and one of 60 is refused.
        const int64_t gap = static_cast<int64_t>(DaysBetween(range.startDate, range.endDate)) * 1440 -
                            (range.startTime / 100 * 60 + range.startTime % 100) +
                            (range.endTime / 100 * 60 + range.endTime % 100);
        if (options.period > gap) {
            LogError("period %d is bigger than request minitue gap %lld\n", options.period, static_cast<long long>(gap));
            return TK_ERR_PARAMETER;
        }
    }
    ccscbusinessbase* business = SelectCscBusiness(kind, options.historyFlag, hasTimes);
    if (business == nullptr) return TK_ERR_UNSUPPORTED_MARKET;

    // Stays empty when the flag is 1; Decode is given the map either way.
    std::map<int, double> factors;
    code = LoadAdjustFactors(info, options, range, factors);
    if (code != TK_SUCCESS) return code;

    std::unique_ptr<char[]> frame;
    int32_t frameLength = 0;
    // A failed build is not returned at once: it skips the exchange, and the check after
    // frame.reset() returns its code.
    code = business->BuildFrame(info, start, end, frame, frameLength, options.period);
    // The record's memory depends on its codes and names alone.
    BarRecordShape shape;
    shape.codes = {info.code};
    // Copied rather than moved, because Decode still needs names and columns after the shape has
    // gone into the helper. The helper serves both the exchange and the decoder, so it has to live
    // until Decode returns.
    shape.names = names;
    shape.columns = columns;
    BarCallHelper helper(std::move(shape), info.securityType, callKind);
    BarReplyBody body;
    // The call's own time-out goes with the exchange; the shared business object keeps none.
    if (code == TK_SUCCESS)
        code = business->SendAndRecv(frame.get(), frameLength, options.recvTimeoutSec, body, &helper);
    frame.reset();
    if (code != TK_SUCCESS) return code;
    return business->Decode(out, body.Data(), body.Length(), info.securityType, options.period, {info.code},
                            names, columns, factors, callKind, &helper);
}

int GetCscKind(int securityType, int& maxPeriod) {
    int kind = 0;
    if (!GetServerListMgr().FindVestraInterfaceType(securityType, kind, maxPeriod)) {
        // Cleared so that a failed lookup leaves no usable period behind, whatever it wrote.
        maxPeriod = 0;
        return 0;
    }
    return kind;
}

int CheckCscUsage(const ccsc& csc, const CodeInfo& info, const CscOptions& options, const CscDateRange& range,
                  int callKind) {
    const int today = csc.Today();
    switch (callKind) {
    case kCscCall:
        if (options.historyFlag == 1) {
            const int code = FlowAuthAndCount(GetCscFlowAccess(), GetLoginInfoMgr().GetToken().c_str(), 0,
                                              info.securityType, nullptr);
            if (code != TK_SUCCESS) return code;
        }
        // The comparison is strict, so the first day of the window itself is allowed.
        return range.startDate < WindowStart(today, kCscCall) ? TK_ERR_DATE_BEYOND_SUPPORT : TK_SUCCESS;
    case kCmcCall:
        return range.startDate < WindowStart(today, kCmcCall) ? TK_ERR_DATE_BEYOND_SUPPORT : TK_SUCCESS;
    case kChmcCall: {
        const std::string market = GetMarketTypeName(info.securityType);
        if (market.empty()) {
            LogError("chmc has no %d market access.\n", info.securityType);
            return TK_ERR_UNSUPPORTED_MARKET;
        }
        std::string years;
        // Lists each calendar year the range touches, not just its two ends. For a market name M
        // and a range from 20221230 to 20240105 the text is "M_2022|M_2023|M_2024".
        for (int year = range.startDate / 10000; year <= range.endDate / 10000; ++year) {
            if (!years.empty()) years += "|";
            years += market + "_" + std::to_string(year);
        }
        return FlowAuthAndCount(GetChmcFlowAccess(), GetLoginInfoMgr().GetToken().c_str(), 0, info.securityType,
                                years.c_str());
    }
    default:
        LogError("cm not support %d\n", callKind);
        return TK_ERR_INTERNAL;
    }
}

int LoadAdjustFactors(const CodeInfo& info, const CscOptions& options, const CscDateRange& range,
                      std::map<int, double>& factors) {
    // Flags 2 and 3 need factors; for flag 1 the map is left as it came and nothing is requested.
    if (options.adjustFlag != 2 && options.adjustFlag != 3) return TK_SUCCESS;
    std::string baseDate;
    if (options.adjustFlag == 3) {
        baseDate = options.baseDate;
        if (!NormalizeDate(baseDate)) return TK_ERR_DATE_FORMAT;
        // The base date may equal the end of the range but not precede it. It is compared as
        // yyyymmdd integers, after NormalizeDate has accepted the text.
        if (ParseDateText(baseDate) < range.endDate) return TK_ERR_BASE_DATE_BEFORE_END;
    }
    // Factors are asked for from ten calendar days before the first bar, so one dated shortly
    // before the range can be included: a start of 20240105 asks from 2023-12-26.
    const std::string factorStart = FormatDateInt(AddDays(range.startDate, -10), kDateFormat);
    ctafactor request;
    // Has to agree with the base date passed to Fetch: on with a date for flag 3, off with null
    // for flag 2.
    request.SetRelativeToBaseDate(options.adjustFlag == 3);
    int code = request.CheckLogin();
    if (code == TK_SUCCESS)
        code = request.Fetch(info, options.adjustFlag == 3 ? baseDate.c_str() : nullptr, factorStart.c_str(),
                             range.endText.c_str());
    // Swapped only on success, so a failed request leaves the caller's map unchanged.
    if (code == TK_SUCCESS) factors.swap(request.Factors());
    return code;
}

}  // namespace tavrin
