/*
 * Turns a report kind, a portfolio's information and an option text into one report request, and
 * its table answer into a result record. PreportCall finds the kind in a table, and the cpreport
 * made for it calls that entry's builder, which reads dates and numbers through ReportOptions and
 * writes the text. The base class does the metering and decoding for all kinds and numbers the
 * rows. Only the "record" kind has a further step, which rewrites the record's date and one column
 * name. The portfolio must already be looked up, since the builders choose their ids from its
 * level.
 */
#include "reports/portfolio_report.h"

#include <strings.h>

#include <cstring>
#include <memory>
#include <vector>

#include "core/dates.h"
#include "core/lasting_instance.h"
#include "core/log_writer.h"
#include "core/text_helpers.h"
#include "interface/answer_decoder.h"
#include "interface/answer_table.h"
#include "interface/option_text.h"
#include "requests/csd_request.h"
#include "requests/request_text.h"
#include "session/flow_objects.h"
#include "session/login_info_mgr.h"
#include "session/server_types.h"

namespace tavrin {
namespace {

// The shape of the default dates. They skip NormalizeDate, so they have to be written here in the
// form the texts carry.
constexpr const char* kDateFormat = "%04d-%02d-%02d";
// A date text "yyyy-mm-dd" and its terminating zero.
constexpr size_t kDateTextBytes = 11;

// The dates and numbers one report reads from its options.
struct ReportOptions {
    std::string options;  // normalised
    std::string today;
    std::string yearAgo;

    // The two default dates are fixed once, so one report cannot mix two days when it is built
    // around midnight. A local date of 20240315 gives "2024-03-15" and "2023-03-15".
    explicit ReportOptions(const char* text) : options(NormalizeOptions(text)) {
        const int todayDate = ParseDateText(GetLocalDateString());
        today = FormatDateInt(todayDate, kDateFormat);
        yearAgo = FormatDateInt(AddYears(todayDate, -1), kDateFormat);
    }

    // An absent or empty key takes `fallback`; a value that is no date gives `badDateCode`.
    int Date(const char* key, const std::string& fallback, int badDateCode, std::string& date) const {
        // The default is used as it stands and only a caller's value is checked. When the check
        // fails `date` may hold the rejected text, so builders return before using it. The caller
        // passes the error code, which lets a start date and an end date fail with different
        // codes.
        date = GetOption(options, key, "");
        if (date.empty()) {
            date = fallback;
            return TK_SUCCESS;
        }
        return NormalizeDate(date) ? TK_SUCCESS : badDateCode;
    }
    // The number is passed on as text without a range check; accepting or refusing a value is left
    // to the service.
    std::string Number(const char* key, int fallback) const {
        return IntToString(GetOptionInt(options, key, fallback));
    }
};

// "yyyymmdd" of a "yyyy-mm-dd" text.
std::string CompactDate(const std::string& date) { return IntToString(ParseDateText(date)); }

// This and the next function complement each other: level 1 fills only the account id, any other
// level only the group id. They read the plain ids, not the derived PortfolioId.
std::string GroupIdUnlessLevelOne(const GroupInfo& info) {
    return info.Level == 1 ? std::string() : info.GroupId;
}
std::string AccountIdIfLevelOne(const GroupInfo& info) {
    return info.Level == 1 ? info.AccountId : std::string();
}

// The head every report text shares: kind, report name and the portfolio's style.
RequestText ReportHead(RequestKind kind, const char* report, const GroupInfo& info) {
    RequestText text(kind);
    text.Name(report).Line("combinStyle", IntToString(info.CombinStyle));
    return text;
}

using ReportBuilder = int (*)(const GroupInfo& info, const ReportOptions& options, std::string& request);

// The holdings on the trade date, addressed by group id or account id by level.
int BuildHold(const GroupInfo& info, const ReportOptions& o, std::string& request) {
    std::string date;
    // Bad dates are refused before any text is built. This kind has a single date, so it uses the
    // general date code rather than the start or end one.
    if (int code = o.Date("TRADEDATE=", o.today, TK_ERR_DATE_FORMAT, date)) return code;
    request = ReportHead(RequestKind::Grp, "GROUP_POSITIONDETAILHIS", info)
                  .Pair("groupId", GroupIdUnlessLevelOne(info))
                  .Pair("accountId", AccountIdIfLevelOne(info))
                  .Pair("date", date)
                  .Pair("Level", IntToString(info.Level))
                  .Pair("RequestServiceType", "1")
                  .Text();
    return TK_SUCCESS;
}

// The operation records; the dates travel as yyyymmdd integers.
int BuildRecord(const GroupInfo& info, const ReportOptions& o, std::string& request) {
    std::string start;
    std::string end;
    if (int code = o.Date("STARTDATE=", o.today, TK_ERR_START_DATE_FORMAT, start)) return code;
    if (int code = o.Date("ENDDATE=", o.today, TK_ERR_END_DATE_FORMAT, end)) return code;
    request = ReportHead(RequestKind::Grp, "GROUP_OPHOSTORYDETIAL", info)
                  .Pair("GroupID", GroupIdUnlessLevelOne(info))
                  .Pair("accountId", AccountIdIfLevelOne(info))
                  .Pair("StartDate", CompactDate(start))
                  .Pair("EndDate", CompactDate(end))
                  .Pair("opType", "0")
                  .Pair("RequestServiceType", "1")
                  .Text();
    return TK_SUCCESS;
}

// The account key carries the derived PortfolioId, which is a group id for portfolios not at level
// 1, so the level is sent along with it. The other reports using PortfolioId do the same.
int BuildContri(const GroupInfo& info, const ReportOptions& o, std::string& request) {
    std::string end;
    if (int code = o.Date("ENDDATE=", o.today, TK_ERR_END_DATE_FORMAT, end)) return code;
    request = ReportHead(RequestKind::Rpt, "GROUP_SOLD_MEMBER", info)
                  .Pair("AccountId", info.PortfolioId)
                  .Pair("EndDate", end)
                  .Pair("Level", IntToString(info.Level))
                  .Pair("RequestServiceType", "1")
                  .Text();
    return TK_SUCCESS;
}

// Needs only an end date, today by default; the criteria number falls back to 3 when the option is
// absent.
int BuildStagePerf(const GroupInfo& info, const ReportOptions& o, std::string& request) {
    std::string end;
    if (int code = o.Date("ENDDATE=", o.today, TK_ERR_END_DATE_FORMAT, end)) return code;
    request = ReportHead(RequestKind::Rpt, "GROUP_PERFORMANCE_STAGE_AT", info)
                  .Pair("accountId", info.PortfolioId)
                  .Pair("EndDate", end)
                  .Pair("Criteria", o.Number("CRITERIA=", 3))
                  .Pair("Level", IntToString(info.Level))
                  .Pair("RequestServiceType", "1")
                  .Text();
    return TK_SUCCESS;
}

// The reports over a range that starts a year ago by default.
int RangeDates(const ReportOptions& o, std::string& start, std::string& end) {
    if (int code = o.Date("STARTDATE=", o.yearAgo, TK_ERR_START_DATE_FORMAT, start)) return code;
    return o.Date("ENDDATE=", o.today, TK_ERR_END_DATE_FORMAT, end);
}

// Dates keep their dashes here, unlike the record and cash transfer reports, which send them
// through CompactDate.
int BuildLinePerf(const GroupInfo& info, const ReportOptions& o, std::string& request) {
    std::string start, end;
    if (int code = RangeDates(o, start, end)) return code;
    request = ReportHead(RequestKind::Rpt, "GROUP_PERFORMANCE_DATE_AT", info)
                  .Pair("accountId", info.PortfolioId)
                  .Pair("StartDate", start)
                  .Pair("EndDate", end)
                  .Pair("Criteria", o.Number("CRITERIA=", 3))
                  .Pair("level", IntToString(info.Level))
                  .Pair("RequestServiceType", "1")
                  .Text();
    return TK_SUCCESS;
}

// Differs from the line report by the PERIOD option, 1 by default, next to the criteria.
int BuildProfAna(const GroupInfo& info, const ReportOptions& o, std::string& request) {
    std::string start, end;
    if (int code = RangeDates(o, start, end)) return code;
    request = ReportHead(RequestKind::Rpt, "GROUP_PROFITLOSS_ANALYSIS_AT", info)
                  .Pair("accountId", info.PortfolioId)
                  .Pair("StartDate", start)
                  .Pair("EndDate", end)
                  .Pair("Period", o.Number("PERIOD=", 1))
                  .Pair("Criteria", o.Number("CRITERIA=", 3))
                  .Pair("Level", IntToString(info.Level))
                  .Pair("RequestServiceType", "1")
                  .Text();
    return TK_SUCCESS;
}

// The criteria travel twice: the service reads the target index from them too.
int BuildRiskAna(const GroupInfo& info, const ReportOptions& o, std::string& request) {
    std::string start, end;
    if (int code = RangeDates(o, start, end)) return code;
    // Read once so that both pairs below carry the same value: without a CRITERIA option each says
    // "3", with CRITERIA=5 each says "5".
    const std::string criteria = o.Number("CRITERIA=", 3);
    request = ReportHead(RequestKind::Rpt, "GROUP_RISKANALYSTS_AT", info)
                  .Pair("accountId", info.PortfolioId)
                  .Pair("StartDate", start)
                  .Pair("EndDate", end)
                  .Pair("Period", o.Number("PERIOD=", 1))
                  .Pair("TargetIndex", criteria)
                  .Pair("Criteria", criteria)
                  .Pair("Level", IntToString(info.Level))
                  .Pair("RequestServiceType", "1")
                  .Text();
    return TK_SUCCESS;
}

// Takes an end date but no start date; a STARTDATE in the options is not read, so even a malformed
// one does not fail the call.
int BuildVarAna(const GroupInfo& info, const ReportOptions& o, std::string& request) {
    std::string end;
    if (int code = o.Date("ENDDATE=", o.today, TK_ERR_END_DATE_FORMAT, end)) return code;
    request = ReportHead(RequestKind::Rpt, "GROUP_VARANALYSTS_AT", info)
                  .Pair("accountId", info.PortfolioId)
                  .Pair("EndDate", end)
                  .Pair("ConfidenceLevel", o.Number("CONFIDENCELEVEL=", 1))
                  .Pair("Period", o.Number("PERIOD=", 1))
                  .Pair("Level", IntToString(info.Level))
                  .Pair("RequestServiceType", "1")
                  .Text();
    return TK_SUCCESS;
}

// One of the range reports sent as a Grp text rather than Rpt; the kind is part of the request and
// has to stay with its report name.
int BuildGDaily(const GroupInfo& info, const ReportOptions& o, std::string& request) {
    std::string start, end;
    if (int code = RangeDates(o, start, end)) return code;
    request = ReportHead(RequestKind::Grp, "GROUP_DAILY_AT", info)
                  .Pair("accountId", info.PortfolioId)
                  .Pair("StartDate", start)
                  .Pair("EndDate", end)
                  .Pair("AssetUnit", o.Number("ASSETUNIT=", 1))
                  .Pair("Level", IntToString(info.Level))
                  .Pair("RequestServiceType", "1")
                  .Text();
    return TK_SUCCESS;
}

// Reads nothing but the two dates from the options, so a criteria or period option has no effect.
int BuildTDaily(const GroupInfo& info, const ReportOptions& o, std::string& request) {
    std::string start, end;
    if (int code = RangeDates(o, start, end)) return code;
    request = ReportHead(RequestKind::Grp, "GROUP_DAILYTRANCEACTIONS_AT", info)
                  .Pair("accountId", info.PortfolioId)
                  .Pair("StartDate", start)
                  .Pair("EndDate", end)
                  .Pair("Level", IntToString(info.Level))
                  .Pair("RequestServiceType", "1")
                  .Text();
    return TK_SUCCESS;
}

// Cash transfers are kept by account; a POP portfolio has none.
int BuildCTransferRecord(const GroupInfo& info, const ReportOptions& o, std::string& request) {
    // Refused before the options are read, so a POP portfolio gives this code even when its dates
    // are bad too.
    if (info.Level == kPopGroupLevel) return TK_ERR_POP_GROUP;
    std::string start, end;
    if (int code = RangeDates(o, start, end)) return code;
    request = ReportHead(RequestKind::Grp, "GROUP_CHANGECASHOHISTORY", info)
                  .Pair("accountId", info.AccountId)
                  .Pair("startDate", CompactDate(start))
                  .Pair("endDate", CompactDate(end))
                  .Pair("RequestServiceType", "1")
                  .Text();
    return TK_SUCCESS;
}

struct PortfolioReportKind {
    const char* kind;
    const char* requestName;
    ReportBuilder build;
};

// A new report needs a builder and one row here. The table has static storage, which lets
// FindReportKind return pointers into it and cpreport keep a reference. Kinds are matched without
// regard to case, so two entries must not differ in case alone.
constexpr PortfolioReportKind kReportKinds[] = {
    {"hold", "preporthold", BuildHold},
    {"record", "preportrecord", BuildRecord},
    {"contri", "preportcontri", BuildContri},
    {"stageperf", "preportstageperf", BuildStagePerf},
    {"lineperf", "preportlineperf", BuildLinePerf},
    {"profana", "preportprofana", BuildProfAna},
    {"riskana", "preportriskana", BuildRiskAna},
    {"varana", "preportvarana", BuildVarAna},
    {"gdaily", "preportgdaily", BuildGDaily},
    {"tdaily", "preporttdaily", BuildTDaily},
    {"ctransferrecord", "preportctransferrecord", BuildCTransferRecord},
};

// Needs a non-null kind, which PreportCall checks first. Null means that no entry matches.
const PortfolioReportKind* FindReportKind(const char* kind) {
    for (const PortfolioReportKind& entry : kReportKinds) {
        if (strcasecmp(entry.kind, kind) == 0) return &entry;
    }
    return nullptr;
}

// One report kind: the family's check and decoder with the kind's own text.
class cpreport : public cpreportgroupbase {
public:
    explicit cpreport(const PortfolioReportKind& kind) : kind_(kind) { SetName(kind.requestName); }

    int BuildRequest(void**, std::string& request, const char*, const char*, const char*, const char*,
                     const char* options, const void* info, int) override {
        // The extra argument is untyped and must point to a GroupInfo, as PreportCall passes it.
        // The ReportOptions is a temporary that lives until the builder returns, so builders must
        // copy what they take from it into the text.
        if (info == nullptr) return TK_ERR_INTERNAL;
        return kind_.build(*static_cast<const GroupInfo*>(info), ReportOptions(options), request);
    }

private:
    const PortfolioReportKind& kind_;
};

}  // namespace

cpreportgroupbase::cpreportgroupbase() {
    SetName("preportgroupbase");
    SetServerType(kServerDARA);
}

// The base has no text of its own; a derived class that does not override this fails here instead
// of sending an empty request.
int cpreportgroupbase::BuildRequest(void**, std::string&, const char*, const char*, const char*, const char*,
                                    const char*, const void*, int) {
    return TK_ERR_INTERNAL;
}

// Authorises without counting, on the meter that ParseAnswer later passes on for the count, so a
// report that fails on the way is not counted.
int cpreportgroupbase::CheckFlow() {
    return FlowAuthAndCount(GetPreportFlowAccess(), GetLoginInfoMgr().GetToken().c_str(), 0, 0, nullptr);
}

int cpreportgroupbase::ParseAnswer(void** result, const char* answer, int64_t answerLength) {
    AnswerTableList tables;
    if (int code = ParseAnswerTables(answer, answerLength, tables)) return code;
    if (tables.tables.empty()) return TK_ERR_INTERNAL;
    const AnswerTable& table = *tables.tables.front();
    const int64_t rows = table.RowCount();

    std::vector<std::string> codes;
    // Report rows have no portfolio code of their own, so the record's codes are row numbers from
    // 1: three rows give "1", "2", "3". With no rows the list is empty and CountedTableRecord
    // answers that there is no data.
    for (int64_t r = 1; r <= rows; ++r) codes.push_back(Int64ToString(r));
    return CountedTableRecord(table, codes, GetPreportFlowAccess(), result);
}

cpreportwraper& GetPreportWraper() { return LastingInstance<cpreportwraper>(); }

// `info` must come from a finished lookup and stay alive for the call, as the report gets only its
// address. `*out` is set on success alone; the caller then owns the record. A missing or unknown
// kind is refused before the login check and before anything is sent.
int PreportCall(const GroupInfo& info, const char* kind, const char* options, _tagTKDATA** out) {
    if (kind == nullptr || *kind == '\0') return TK_ERR_IN_PARAM_NULL;
    const PortfolioReportKind* found = FindReportKind(kind);
    if (found == nullptr) return TK_ERR_PARAMETER;

    auto report = std::make_unique<cpreport>(*found);
    void* record = nullptr;
    int code = report->CheckLogin();
    if (code == TK_SUCCESS)
        code = report->Run(&record, nullptr, nullptr, nullptr, nullptr, options, &info, 0);
    _tagTKDATA* data = static_cast<_tagTKDATA*>(record);
    // Compares the table's own spelling, not the caller's, so an exact comparison is enough even
    // if the caller wrote "Record".
    if (code == TK_SUCCESS && std::strcmp(found->kind, "record") == 0) {
        code = ApplyRecordTradeDate(options, data);
        // The record is already complete at this point and the caller will not receive it, so it
        // has to be released here.
        if (code != TK_SUCCESS) clistchunkwraper::ReleaseRecord(data);
    }
    if (code == TK_SUCCESS) *out = data;
    return code;
}

// Changes a finished record in place: its single date becomes the trade date and the column
// COMPONENTDATE is renamed to match. Both new texts go into the record's own arena, so they live
// and are released with it.
int ApplyRecordTradeDate(const char* options, _tagTKDATA* record) {
    if (record == nullptr || record->dateArray.size < 1) return TK_ERR_INTERNAL;
    clistchunkwraper* arena = RecordArena(record);
    if (arena == nullptr) return TK_ERR_INTERNAL;
    std::string date = GetOption(NormalizeOptions(options), "TRADEDATE=", "");
    // Without the option the entry is written again with today's local date, the same source
    // CountedTableRecord used.
    if (date.empty()) date = GetLocalDateString();
    // The record's date entry owns its bytes in the arena; a longer option is cut to a date text.
    if (date.size() > kDateTextBytes - 1) date.resize(kDateTextBytes - 1);
    if (int code = CopyTextToEntry(*arena, date, record->dateArray.entries[0])) return code;

    for (int i = 0; i < record->indicatorArray.size; ++i) {
        const char* name = record->indicatorArray.entries[i].pChar;
        // Only the first matching column is renamed. An answer without that column is no error and
        // keeps just the new date.
        if (name != nullptr && strcasecmp(name, "COMPONENTDATE") == 0) {
            return CopyTextToEntry(*arena, "TRADEDATE", record->indicatorArray.entries[i]);
        }
    }
    return TK_SUCCESS;
}

}  // namespace tavrin
