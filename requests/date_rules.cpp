/*
 * Turns the start, end and option texts of a call into concrete dates, replacing macros that refer
 * to today, to the start (SD) or to the end (ED). The resolvers normalize the option text, replace
 * special values such as "S" where they support them, resolve start and end, then the further date
 * keys that may build on them, and finally rewrite the options. A value of "S" needs a nested
 * server request for the earliest listing date of the codes, which has to finish before any macro
 * is resolved. Nothing is kept between calls; intermediate results travel in a list of ResolvedKey
 * entries.
 */
#include "requests/date_rules.h"

#include <string_view>
#include <vector>

#include "core/dates.h"
#include "core/log_writer.h"
#include "core/text_helpers.h"
#include "interface/TavrinAPI.h"
#include "interface/answer_decoder.h"
#include "interface/option_text.h"
#include "requests/macro_dates.h"
#include "requests/request_text.h"
#include "session/server_types.h"

namespace tavrin {
namespace {

// The keys include their "=", so the same text serves for the lookup, for the prefix test on a
// field and for writing the field anew.
constexpr const char* kStartKey = "STARTDATE=";
constexpr const char* kEndKey = "ENDDATE=";
constexpr const char* kMostRecentReport = "9999-12-31";
// Exclusive upper bound for a listing date: 99991231 and anything above it is ignored when the
// earliest is sought.
constexpr int kNoListingDate = 99991231;

// Option keys resolved after the pair, in this order, with the names their log lines give them.
struct FurtherKey {
    const char* key;
    const char* logName;
};
constexpr FurtherKey kFurtherKeys[] = {
    {"TRADEDATE=", "TradeDate"},
    {"REPORTDATE=", "ReportDate"},
    {"STARTREPORTDATE=", "StartReportDate"},
    {"ENDREPORTDATE=", "EndReportDate"},
    {"BASEDATE=", "BaseDate"},
};
constexpr FurtherKey kBaseDateOnly[] = {{"BASEDATE=", "BaseDate"}};

// One option key as read and as resolved.
struct ResolvedKey {
    std::string key;
    std::string read;
    std::string resolved;
};

// Looks for the letters anywhere in the text and minds case, so a lone "S" does not count as
// naming SD.
bool Names(const std::string& text, const char* base) { return text.find(base) != std::string::npos; }
bool IsMissing(const char* text) { return text == nullptr || *text == '\0'; }

// Declared here because the resolvers below use them before their definitions, which stand in the
// second unnamed namespace at the end.
int ResolvePair(const std::string& start, const std::string& end, const char* options, std::string& startOut,
                std::string& endOut);
template <size_t N>
int ResolveFurtherKeys(const std::string& normalized, const FurtherKey (&keys)[N], const std::string& start,
                       const std::string& end, const char* options, std::vector<ResolvedKey>& resolved);
std::string RewriteOptions(const std::string& normalized, const std::vector<ResolvedKey>& keys,
                           bool dropRange);
std::vector<std::string_view> SplitFields(std::string_view options);
bool HasDateFieldValue(const std::string& options, std::string_view value);
template <class Request>
int RunFirstListing(const char* codes, std::string& date);
std::string ReplaceDateFieldValues(const std::string& options, std::string_view value,
                                   std::string_view replacement);

}  // namespace

int ResolveTradeDatesRange(const char* start, const char* end, const char* options, std::string& startOut,
                           std::string& endOut, std::string& optionsOut) {
    // Set before the checks, so the caller holds the normalized options even when a date is
    // missing or wrong. Date macros in the options are not resolved here.
    optionsOut = NormalizeOptions(options);
    if (IsMissing(start) || IsMissing(end)) return TK_ERR_IN_PARAM_NULL;
    return ResolvePair(NormalizeOptions(start), NormalizeOptions(end), options, startOut, endOut);
}

int ResolveCscDates(const char* start, const char* end, const char* options, std::string& startOut,
                    std::string& endOut, std::string& optionsOut) {
    std::string normalized;
    // Start and end come first because BASEDATE= may name SD or ED and needs their resolved
    // values.
    int code = ResolveTradeDatesRange(start, end, options, startOut, endOut, normalized);
    if (code != TK_SUCCESS) return code;
    std::vector<ResolvedKey> resolved;
    code = ResolveFurtherKeys(normalized, kBaseDateOnly, startOut, endOut, options, resolved);
    if (code != TK_SUCCESS) return code;
    optionsOut = RewriteOptions(normalized, resolved, true);
    return TK_SUCCESS;
}

int ResolveCsdDates(const char* start, const char* end, const char* options, const char* codes,
                    bool portfolioCodes, std::string& startOut, std::string& endOut,
                    std::string& optionsOut) {
    if (IsMissing(start) || IsMissing(end)) return TK_ERR_IN_PARAM_NULL;
    std::string startText = NormalizeOptions(start);
    std::string endText = NormalizeOptions(end);
    std::string normalized = NormalizeOptions(options);

    // "S" is the codes' first listing date, wherever it stands, with or without other options.
    if (startText == "S" || endText == "S" || HasDateFieldValue(normalized, "S")) {
        std::string listingDate;
        const int code = FetchFirstListingDate(codes, portfolioCodes, listingDate);
        if (code != TK_SUCCESS) return code;
        // The listing date replaces "S" before the pair is resolved, so it then passes as an
        // ordinary date. With a listing date of 2001-08-27, start "S" and "BASEDATE=S" both become
        // 2001-08-27, and the check of start against end covers it too.
        normalized = ReplaceDateFieldValues(normalized, "S", listingDate);
        if (startText == "S") startText = listingDate;
        if (endText == "S") endText = listingDate;
    }

    int code = ResolvePair(startText, endText, options, startOut, endOut);
    if (code != TK_SUCCESS) return code;
    std::vector<ResolvedKey> resolved;
    code = ResolveFurtherKeys(normalized, kFurtherKeys, startOut, endOut, options, resolved);
    if (code != TK_SUCCESS) return code;
    optionsOut = RewriteOptions(normalized, resolved, true);
    return TK_SUCCESS;
}

int ResolveDateOptions(const char* options, std::string& optionsOut) {
    const std::string normalized = NormalizeOptions(options);
    // Until the final rewrite the output is the normalized text, which is also what the caller
    // holds after an early return or an error.
    optionsOut = normalized;
    if (normalized.empty()) return TK_SUCCESS;

    const std::string start = GetOption(normalized, kStartKey, "");
    const std::string end = GetOption(normalized, kEndKey, "");
    // Without a value for any of the date keys there is nothing to resolve, and the text is
    // returned as normalized.
    bool anyKey = !start.empty() || !end.empty();
    for (const FurtherKey& further : kFurtherKeys)
        anyKey = anyKey || !GetOption(normalized, further.key, "").empty();
    if (!anyKey) return TK_SUCCESS;

    // A start that refers to itself has no base to count from; the next two checks refuse the same
    // for the end and for a pair that refer to each other. After them at most one side depends on
    // the other.
    if (Names(start, "SD")) {
        LogError("SD micro is start date, can not be StartDate=SD...\n");
        return TK_ERR_DATE_FORMAT;
    }
    if (Names(end, "ED")) {
        LogError("ED micro is end date, can not be EndDate=ED...\n");
        return TK_ERR_DATE_FORMAT;
    }
    if (Names(start, "ED") && Names(end, "SD")) {
        LogError("StartDate=ED... EndDate=SD... can not be both use micro\n");
        return TK_ERR_DATE_FORMAT;
    }

    std::string startOut;
    std::string endOut;
    // A start without an end does not stop the work: the other keys are still resolved and the
    // options rewritten, and only then is this code returned. A macro that fails along the way is
    // reported instead.
    int missingEnd = TK_SUCCESS;
    int code = TK_SUCCESS;
    // The side that serves as the base is resolved first, since its result is handed over as the
    // base of the other.
    if (Names(start, "ED")) {
        code = ResolveMacroDate(end.c_str(), endOut, options, nullptr);
        if (code == TK_SUCCESS) code = ResolveMacroDate(start.c_str(), startOut, options, endOut.c_str());
    } else if (Names(end, "SD")) {
        code = ResolveMacroDate(start.c_str(), startOut, options, nullptr);
        if (code == TK_SUCCESS) code = ResolveMacroDate(end.c_str(), endOut, options, startOut.c_str());
    } else {
        // Neither side depends on the other here, and either may be absent; an absent one leaves
        // its output empty.
        if (!start.empty()) code = ResolveMacroDate(start.c_str(), startOut, options, nullptr);
        if (code == TK_SUCCESS && !end.empty())
            code = ResolveMacroDate(end.c_str(), endOut, options, nullptr);
        if (!start.empty() && end.empty()) {
            LogError("EndDate=... param missed.\n");
            missingEnd = TK_ERR_DATE_FORMAT;
        }
    }
    if (code != TK_SUCCESS) return code;

    std::vector<ResolvedKey> resolved;
    // Only keys that held a value are listed. The rewrite changes existing fields and adds none,
    // so an absent key stays absent.
    if (!start.empty()) resolved.push_back({kStartKey, start, startOut});
    if (!end.empty()) resolved.push_back({kEndKey, end, endOut});
    code = ResolveFurtherKeys(normalized, kFurtherKeys, startOut, endOut, options, resolved);
    if (code != TK_SUCCESS) return code;
    // The range keys stay in the text, because here the options are the only place that carries
    // start and end.
    optionsOut = RewriteOptions(normalized, resolved, false);
    return missingEnd;
}

int ResolveCssDates(const char* options, const char* codes, bool portfolioCodes, std::string& optionsOut) {
    std::string normalized = NormalizeOptions(options);
    optionsOut = normalized;
    if (normalized.empty()) return TK_SUCCESS;
    // Must come before the replacement below, which would otherwise turn this start into
    // 9999-12-31 as it does for other date keys. Being a substring search, it also refuses values
    // that merely begin with MRQ.
    if (normalized.find("STARTDATE=MRQ") != std::string::npos) {
        LogError("StartDate=MRQ is not support\n");
        return TK_ERR_DATE_FORMAT;
    }
    // Only a value that is exactly "MRQ" is replaced: "REPORTDATE=MRQ" becomes
    // "REPORTDATE=9999-12-31".
    normalized = ReplaceDateFieldValues(normalized, "MRQ", kMostRecentReport);
    if (HasDateFieldValue(normalized, "S")) {
        std::string listingDate;
        const int code = FetchFirstListingDate(codes, portfolioCodes, listingDate);
        if (code != TK_SUCCESS) return code;
        normalized = ReplaceDateFieldValues(normalized, "S", listingDate);
    }
    // By now "MRQ" and "S" have given way to plain dates, and the general resolver deals with the
    // macros that remain.
    return ResolveDateOptions(normalized.c_str(), optionsOut);
}

// ---- First listing dates ---------------------------------------------------------------------

cgetstartdate::cgetstartdate() {
    SetName("getstartdate");
    SetServerType(kServerZBFW);
}

// The result pointer is left alone, since this request makes no record; its outcome is the date
// that ParseAnswer stores in the object.
int cgetstartdate::BuildRequest(void**, std::string& request, const char* codes, const char*, const char*,
                                const char*, const char*, const void*, int) {
    if (IsMissing(codes)) return TK_ERR_IN_PARAM_NULL;
    // The text ends in a line holding only "$".
    request =
        RequestText(RequestKind::Fun).Name(FunctionNumber()).Codes(std::string_view(codes)).BareLine().Text();
    return TK_SUCCESS;
}

int cgetstartdate::ParseAnswer(void**, const char* answer, int64_t answerLength) {
    AnswerTableList tables;
    int code = ParseAnswerTables(answer, answerLength, tables);
    if (code != TK_SUCCESS) return code;
    if (tables.tables.empty()) return TK_ERR_INTERNAL;

    AnswerTable& table = *tables.tables.front();
    // The dates are taken from the second column of the first table. The type is looked at only
    // after GetColumn has accepted that column and there is one cell for each row.
    std::vector<AnswerCell*> dates;
    if (table.GetColumn(1, dates) < 0 || static_cast<int64_t>(dates.size()) != table.RowCount() ||
        table.columnTypes[1] != kWireDateText) {
        return TK_ERR_SERVICE;
    }
    // 0 stands for "none found yet". Among 20010827, 0 and 19991110 the 0 is skipped and 19991110
    // stays as the earliest, later written as "1999-11-10".
    int earliest = 0;
    for (const AnswerCell* cell : dates) {
        const int date = ParseDateText(cell->text);
        if (date != 0 && date < kNoListingDate && (earliest == 0 || date < earliest)) earliest = date;
    }
    // An answer without a single usable date is an error, so no empty text can take the place of
    // an "S".
    if (earliest == 0) {
        LogError("can not get first day of listing.\n");
        return TK_ERR_DATE_FORMAT;
    }
    firstListingDate_ = FormatDateInt(earliest, "%04d-%02d-%02d");
    return TK_SUCCESS;
}

const char* cgetstartdate::FunctionNumber() const { return "100000000000871"; }

const char* cgroupgetstartdate::FunctionNumber() const { return "100000000021487"; }

// The flag must fit the kind of `codes`: true for portfolio keys, false for security codes.
int FetchFirstListingDate(const char* codes, bool portfolioCodes, std::string& date) {
    return portfolioCodes ? RunFirstListing<cgroupgetstartdate>(codes, date)
                          : RunFirstListing<cgetstartdate>(codes, date);
}

namespace {

// The start and end of a call: which base each names, resolved in the order that makes the base
// known first, then checked for order.
int ResolvePair(const std::string& start, const std::string& end, const char* options, std::string& startOut,
                std::string& endOut) {
    // The same macro rules as in ResolveDateOptions, but each failure is reported as a start or an
    // end error, so the caller learns which argument was at fault. The macro resolver's own code
    // is dropped for that reason.
    if (Names(start, "SD")) {
        LogError("SD micro is start date, can not be StartDate=SD...\n");
        return TK_ERR_START_DATE_FORMAT;
    }
    if (Names(end, "ED")) {
        LogError("ED micro is end date, can not be EndDate=ED...\n");
        return TK_ERR_END_DATE_FORMAT;
    }
    // The end has to be known before a start that counts from it, so the usual order is reversed.
    // The mutual case is refused first, as neither side could then be resolved.
    if (Names(start, "ED")) {
        if (Names(end, "SD")) {
            LogError("StartDate=ED... EndDate=SD... can not be both use micro\n");
            return TK_ERR_DATE_FORMAT;
        }
        if (ResolveMacroDate(end.c_str(), endOut, options, nullptr) != TK_SUCCESS)
            return TK_ERR_END_DATE_FORMAT;
        if (ResolveMacroDate(start.c_str(), startOut, options, endOut.c_str()) != TK_SUCCESS) {
            return TK_ERR_START_DATE_FORMAT;
        }
    } else if (Names(end, "SD")) {
        if (ResolveMacroDate(start.c_str(), startOut, options, nullptr) != TK_SUCCESS)
            return TK_ERR_START_DATE_FORMAT;
        if (ResolveMacroDate(end.c_str(), endOut, options, startOut.c_str()) != TK_SUCCESS) {
            return TK_ERR_END_DATE_FORMAT;
        }
    } else {
        if (ResolveMacroDate(start.c_str(), startOut, options, nullptr) != TK_SUCCESS)
            return TK_ERR_START_DATE_FORMAT;
        if (ResolveMacroDate(end.c_str(), endOut, options, nullptr) != TK_SUCCESS)
            return TK_ERR_END_DATE_FORMAT;
    }
    // Both are yyyy-mm-dd with four-digit years, so the texts order as the dates do.
    return startOut > endOut ? TK_ERR_START_AFTER_END : TK_SUCCESS;
}

// Each key with a value, in order: a macro naming SD resolves against the resolved start, one
// naming ED against the resolved end, any other against today.
template <size_t N>
int ResolveFurtherKeys(const std::string& normalized, const FurtherKey (&keys)[N], const std::string& start,
                       const std::string& end, const char* options, std::vector<ResolvedKey>& resolved) {
    for (const FurtherKey& further : keys) {
        const std::string value = GetOption(normalized, further.key, "");
        // Absent and empty keys are treated alike: they get no entry, and the rewrite leaves an
        // empty field's value as it is.
        if (value.empty()) continue;
        const bool namesStart = Names(value, "SD");
        const bool namesEnd = Names(value, "ED");
        if (namesStart && namesEnd) {
            LogError("%s=ED... SD... can not use micro ED SD together\n", further.logName);
            return TK_ERR_DATE_FORMAT;
        }
        // A null base means the value names neither side. The pointer refers to the caller's start
        // or end text, which outlives the call it is used in.
        const char* base = namesStart ? start.c_str() : namesEnd ? end.c_str() : nullptr;
        std::string date;
        const int code = ResolveMacroDate(value.c_str(), date, options, base);
        if (code != TK_SUCCESS) return code;
        resolved.push_back({further.key, value, date});
    }
    return TK_SUCCESS;
}

// When a key's value changed, the fields are joined anew (empty fields dropped) with the changed
// keys' resolved values; calls that carry start and end as arguments drop those keys.
std::string RewriteOptions(const std::string& normalized, const std::vector<ResolvedKey>& keys,
                           bool dropRange) {
    bool changed = false;
    for (const ResolvedKey& key : keys) changed = changed || key.read != key.resolved;
    // With nothing changed the text goes back byte for byte, with its empty fields and any range
    // keys still in it, whatever `dropRange` says.
    if (!changed) return normalized;

    std::string rewritten;
    for (std::string_view piece : SplitFields(normalized)) {
        if (piece.empty()) continue;
        std::string field(piece);
        for (const ResolvedKey& key : keys) {
            // The test is made from the beginning of the field, so "REPORTDATE=" does not touch
            // "STARTREPORTDATE=". A key that occurs twice gets the same resolved value in both
            // places.
            if (key.read != key.resolved && HasPrefixNoCase(field, key.key)) field = key.key + key.resolved;
        }
        // Checked after the replacement, so range fields go whether or not their value changed.
        if (dropRange && (HasPrefixNoCase(field, kStartKey) || HasPrefixNoCase(field, kEndKey))) continue;
        if (!rewritten.empty()) rewritten.push_back(',');
        rewritten.append(field);
    }
    return rewritten;
}

// A date field: a key that ends in "DATE=" and its value.
bool SplitDateField(std::string_view field, std::string_view& value) {
    const size_t equals = field.find('=');
    if (equals == std::string_view::npos) return false;
    const std::string_view key = field.substr(0, equals + 1);
    // The length test keeps the subtraction from wrapping. Comparing only the ending, and minding
    // case, takes in TRADEDATE=, ENDREPORTDATE= and other such keys without a list of them.
    if (key.size() < 5 || key.substr(key.size() - 5) != "DATE=") return false;
    value = field.substr(equals + 1);
    return true;
}

// The fields of an option text, empty ones included, in order.
std::vector<std::string_view> SplitFields(std::string_view options) {
    // The pieces are views into the caller's text, which has to live as long as they are used.
    // "A=1,,B=2" gives "A=1", "" and "B=2", and an empty text gives one empty field.
    std::vector<std::string_view> fields;
    size_t from = 0;
    while (true) {
        const size_t comma = options.find(',', from);
        fields.push_back(
            options.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from));
        if (comma == std::string_view::npos) return fields;
        from = comma + 1;
    }
}

bool HasDateFieldValue(const std::string& options, std::string_view value) {
    std::string_view fieldValue;
    for (std::string_view field : SplitFields(options)) {
        // The value has to match as a whole, so a longer macro that merely contains the letters is
        // not taken for it.
        if (SplitDateField(field, fieldValue) && fieldValue == value) return true;
    }
    return false;
}

// Every date field whose value is exactly `value`, in every position, gets `replacement`; all
// else stays byte for byte.
std::string ReplaceDateFieldValues(const std::string& options, std::string_view value,
                                   std::string_view replacement) {
    std::string out;
    std::string_view fieldValue;
    // A flag is used instead of testing `out` for emptiness, because an empty first field must
    // still be followed by its comma: ",A=1" keeps its leading comma.
    bool first = true;
    for (std::string_view field : SplitFields(options)) {
        if (!first) out.push_back(',');
        first = false;
        if (SplitDateField(field, fieldValue) && fieldValue == value) {
            // Everything up to and including "=" is kept and only the value is exchanged:
            // "BASEDATE=S" keeps its first 10 - 1 = 9 characters of key.
            out.append(field.substr(0, field.size() - fieldValue.size())).append(replacement);
        } else {
            out.append(field);
        }
    }
    return out;
}

// Runs one listing date request from start to finish on a local object. The login is checked first
// and the request is sent only if that succeeds; `date` is written only on success, so a failed
// lookup leaves the caller's text alone.
template <class Request>
int RunFirstListing(const char* codes, std::string& date) {
    Request request;
    int code = request.CheckLogin();
    void* noRecord = nullptr;
    if (code == TK_SUCCESS)
        code = request.Run(&noRecord, codes, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
    if (code == TK_SUCCESS) date = request.FirstListingDate();
    return code;
}

}  // namespace
}  // namespace tavrin
