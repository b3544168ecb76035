/*
 * Builds the portfolio list and lookup texts and decodes their table answers. The list requests
 * turn the first answer table into a result record through CountedTableRecord, while the lookups
 * check a fixed five-column table and keep it as GroupInfo for the caller to read after the run.
 * LookupPortfolio strips the code, runs one cpquery2 and copies its information out. The login
 * manager supplies the user id and the token. Lists are metered in two steps: authorised in
 * CheckFlow, counted only when the record is complete.
 */
#include "reports/portfolio_query.h"

#include <utility>

#include "core/log_writer.h"
#include "core/text_helpers.h"
#include "interface/answer_decoder.h"
#include "interface/answer_table.h"
#include "interface/data_exports.h"
#include "interface/option_text.h"
#include "requests/request_text.h"
#include "session/flow_objects.h"
#include "session/login_info_mgr.h"
#include "session/server_types.h"

namespace tavrin {
namespace {

// Handed to ResultBudget by CountedTableRecord, so it affects the size estimate of the list
// records and of the reports that share that function.
constexpr float kListTextShare = 0.1f;
constexpr const char* kFollowedIdKey = "FOLLOWEDID=";

// The five columns every portfolio-information answer must carry, in this order and these types.
const std::vector<std::string>& InfoColumns() {
    // Built once on first use. The order is a contract: kInfoColumnTypes is matched to it by index
    // and InfoOfRow reads the cells by the same positions, so a new column must be added in all
    // three places.
    static const std::vector<std::string> names = {"CombinStyle", "GroupId", "CombinCode", "AccountId",
                                                   "Level"};
    return names;
}
constexpr int kInfoColumnTypes[] = {kWireInt, kWireUtf8, kWireUtf8, kWireUtf8, kWireInt};

// Shared by the constructors here, so that a request cannot get its name without its server type.
void SetPortfolioRequest(cquantbusiness& request, const char* name) {
    request.SetName(name);
    request.SetServerType(kServerDARA);
}

// Only the exact value "1" selects followed portfolios; an absent key reads as "0", and any other
// text also means the user's own.
bool FollowedPortfolio(const char* options) {
    return GetOption(NormalizeOptions(options), "COMBINETYPE=", "0") == "1";
}

// The one-portfolio and several-portfolio texts differ only in the codes and the followed ids.
std::string GroupInfoText(const std::string& codes, bool followed, const std::string& followedIds) {
    // The ids are sent only when `followed` is set: a FOLLOWEDID given without COMBINETYPE=1 is
    // dropped and both groupId and isFollowed say "own portfolio".
    return RequestText(RequestKind::Grp)
        .Name("GROUP_GetGroupInfo")
        .Line("combinStyle", "1")
        .Pair("uId", GetLoginInfoMgr().GetUniqueId())
        .Pair("combinCode", codes)
        .Pair("combinName", "")
        .Pair("groupId", followed ? followedIds : "")
        .Pair("accountId", "")
        .Pair("isLevel", "0")
        .Pair("isFollowed", followed ? "1" : "0")
        .Pair("RequestServiceType", "1")
        .Text();
}

// The first table's five information columns, checked. `className` names the request in the log.
int ReadInfoTable(const char* answer, int64_t answerLength, const char* className, AnswerTable& info) {
    AnswerTableList tables;
    if (int code = ParseAnswerTables(answer, answerLength, tables)) return code;
    if (tables.tables.empty()) return TK_ERR_INTERNAL;
    // SelectColumns puts the columns into the order of InfoColumns whatever order the service
    // used; the type check below and InfoOfRow depend on that order.
    tables.tables.front()->SelectColumns(InfoColumns(), info);
    // Checked here so that callers may read row 0 without a test of their own.
    if (info.RowCount() <= 0) return TK_ERR_NO_DATA;
    for (size_t i = 0; i < InfoColumns().size(); ++i) {
        // InfoOfRow reads intValue or text by position without looking at the type, so a column of
        // another type has to stop the answer here.
        if (info.columnTypes[i] != kInfoColumnTypes[i]) {
            LogError(
                "%s data type change or not has these five indicator CombinStyle GroupId CombinCode "
                "AccountId "
                "Level.\n",
                className);
            return TK_ERR_SERVICE;
        }
    }
    return TK_SUCCESS;
}

// Needs a table that passed ReadInfoTable and a row below its RowCount. Cells lie row after row in
// one flat list: with five columns, row 2 starts at cell 10.
GroupInfo InfoOfRow(const AnswerTable& table, int64_t row) {
    const AnswerCell* cells = &table.cells[static_cast<size_t>(row) * table.columnNames.size()];
    GroupInfo info;
    info.CombinStyle = cells[0].value.intValue;
    info.GroupId = cells[1].text;
    info.CombinCode = cells[2].text;
    info.AccountId = cells[3].text;
    info.Level = cells[4].value.intValue;
    // Must come after the level and both ids are set, because the derived id is chosen from them.
    info.DerivePortfolioId();
    return info;
}

}  // namespace

void GroupInfo::DerivePortfolioId() {
    // Level 1 with an empty AccountId and GroupId "G7" first gives an empty text, and the next
    // line then picks "G7". Level 2 with an empty GroupId ends with the AccountId. The result is
    // empty only when both ids are.
    PortfolioId = Level == 1 ? AccountId : GroupId;
    if (PortfolioId.empty()) PortfolioId = GroupId.empty() ? AccountId : GroupId;
}

// ---- The portfolio lists -------------------------------------------------------------------

cpquery::cpquery() { SetPortfolioRequest(*this, "pquery"); }

// Takes nothing from the caller's arguments or options; the user comes from the login information.
int cpquery::BuildRequest(void**, std::string& request, const char*, const char*, const char*, const char*,
                          const char*, const void*, int) {
    request = RequestText(RequestKind::Grp)
                  .Name("GROUP_TITLEGROUPACCOUNT")
                  .Line("combinStyle", "1")
                  .Pair("userAccount", GetLoginInfoMgr().GetUniqueId())
                  .Pair("styleMode", "0")
                  .Pair("byMode", "1")
                  .Pair("RequestServiceType", "1")
                  .Text();
    return TK_SUCCESS;
}

// The first 0 after the token asks for authorisation without a count; CountedTableRecord makes the
// same call with 1 once there is a record. Followed lists inherit this, so both lists use one
// meter.
int cpquery::CheckFlow() {
    return FlowAuthAndCount(GetPqueryFlowAccess(), GetLoginInfoMgr().GetToken().c_str(), 0, 0, nullptr);
}

int cpquery::ParseAnswer(void** result, const char* answer, int64_t answerLength) {
    AnswerTableList tables;
    if (int code = ParseAnswerTables(answer, answerLength, tables)) return code;
    if (tables.tables.empty()) return TK_ERR_INTERNAL;
    // A copy, because the steps below rewrite cells, column names and types before the table
    // becomes a record.
    AnswerTable table = *tables.tables.front();
    const int64_t rows = table.RowCount();

    const int codeColumn = table.FindColumn("COMBINCODE");
    if (codeColumn < 0) {
        LogError("not has combincode indicator.\n");
        return TK_ERR_SERVICE;
    }
    // The suffix is appended to the cell's text, so an integer code column cannot be used.
    if (table.columnTypes[codeColumn] != kWireUtf8) {
        LogError("combincode type not string.\n");
        return TK_ERR_SERVICE;
    }
    const size_t columns = table.columnNames.size();
    const int levelColumn = table.FindColumn("LEVEL");
    if (levelColumn >= 0 && table.columnTypes[levelColumn] == kWireInt) {
        for (int64_t r = 0; r < rows; ++r) {
            AnswerCell& cell = table.cells[r * columns + levelColumn];
            // A level of 0 is reported as 1; other levels pass unchanged, and a level column that
            // is missing or not an integer is left alone.
            if (cell.value.intValue == 0) cell.value.intValue = 1;
        }
    }
    std::vector<std::string> codes;
    for (int64_t r = 0; r < rows; ++r) {
        AnswerCell& cell = table.cells[r * columns + codeColumn];
        // The suffix goes into the cell as well as into the record's codes, so the code column and
        // the code of each row show the same text. "P01" becomes "P01.PF" in both.
        cell.text += ".PF";
        codes.push_back(cell.text);
    }
    const int groupColumn = table.FindColumn("GROUPID");
    if (groupColumn >= 0) {
        table.columnNames[groupColumn] = "FOLLOWEDID";
        if (table.columnTypes[groupColumn] == kWireInt) {
            // The column's type and every cell's text change together, since the conversion to
            // variants works from the type. A group column that is already text keeps its contents
            // and is only renamed and moved.
            table.columnTypes[groupColumn] = kWireUtf8;
            for (int64_t r = 0; r < rows; ++r) {
                AnswerCell& cell = table.cells[r * columns + groupColumn];
                cell.text = KeepsFollowedIds() ? IntToString(cell.value.intValue) : std::string();
            }
        }
        // Moved last: the move shifts the columns behind it, and the code and level indexes found
        // above would no longer fit.
        table.MoveColumn(groupColumn, static_cast<int>(columns) - 1);
    }

    return CountedTableRecord(table, codes, GetPqueryFlowAccess(), result);
}

// Builds the record in steps, each run only if the earlier ones succeeded, so the first failure's
// code is the one returned. The caller must give one code per table row, because the cell count
// comes from the codes: 3 codes and 5 columns make 15 cells.
int CountedTableRecord(const AnswerTable& table, const std::vector<std::string>& codes, cflowaccess& meter,
                       void** result) {
    const int64_t columns = table.ColumnCount();
    const int64_t cells = static_cast<int64_t>(codes.size()) * columns;
    const int64_t estimate = ResultBudget(static_cast<int64_t>(codes.size()), columns, 1, kListTextShare);
    // An answer with a header but no rows ends here, before anything is allocated or counted.
    if (cells <= 0 || estimate <= 0) return TK_ERR_NO_DATA;
    DataRecordBuilder builder;
    int code = builder.Create(estimate);
    if (code == TK_SUCCESS) code = builder.CopyCodes(codes);
    if (code == TK_SUCCESS) code = builder.CopyIndicators(table.columnNames);
    if (code == TK_SUCCESS) code = builder.CopyDates({GetLocalDateString()});
    if (code == TK_SUCCESS) code = builder.AllocValues(cells);
    if (code == TK_SUCCESS) code = table.ToVariants(builder.Record()->valueArray, cells, &builder.Arena());
    // Counted after the last step that can fail for lack of memory or a bad cell, so a failed
    // conversion costs the user no use. If the count itself fails, the record is not handed out.
    if (code == TK_SUCCESS)
        code = FlowAuthAndCount(meter, GetLoginInfoMgr().GetToken().c_str(), 1, 0, nullptr);
    if (code != TK_SUCCESS) return code;
    *result = builder.Release();
    return TK_SUCCESS;
}

// The base constructor has already set the server type; only the name differs. Decoding and
// metering are inherited, with KeepsFollowedIds as the one switch in the decoder.
cpqueryfollow::cpqueryfollow() { SetName("pqueryfollow"); }

int cpqueryfollow::BuildRequest(void**, std::string& request, const char*, const char*, const char*,
                                const char*, const char*, const void*, int) {
    request = RequestText(RequestKind::Grp)
                  .Name("GROUP_GroupFollowInfo")
                  .Line("UserId", GetLoginInfoMgr().GetUniqueId())
                  .Pair("combinStyle", "0")
                  .Pair("RequestServiceType", "1")
                  .Text();
    return TK_SUCCESS;
}

// ---- One portfolio -------------------------------------------------------------------------

cpquery2::cpquery2() { SetPortfolioRequest(*this, "pquery2"); }

int cpquery2::BuildRequest(void**, std::string& request, const char* code, const char*, const char*,
                           const char*, const char* options, const void*, int) {
    if (code == nullptr || *code == '\0') return TK_ERR_IN_PARAM_NULL;
    const bool followed = FollowedPortfolio(options);
    const std::string followedId = GetOption(NormalizeOptions(options), kFollowedIdKey, "");
    // Followed portfolios need the id as well as the code. For the user's own, a missing id is
    // fine and a given one is ignored.
    if (followed && followedId.empty()) {
        LogError("cpquery2: followedID is empty.\n");
        return TK_ERR_PARAMETER;
    }
    request = GroupInfoText(code, followed, followedId);
    return TK_SUCCESS;
}

int cpquery2::ParseAnswer(void**, const char* answer, int64_t answerLength) {
    AnswerTable table;
    if (int code = ReadInfoTable(answer, answerLength, "pquery2", table)) return code;
    // Only the first row is kept, even if the answer has more. `info_` keeps its defaults when the
    // answer is refused.
    info_ = InfoOfRow(table, 0);
    return TK_SUCCESS;
}

// ---- Several portfolios --------------------------------------------------------------------

cpquery3::cpquery3() { SetPortfolioRequest(*this, "pquery3"); }

int cpquery3::BuildRequest(void**, std::string& request, const char* codes, const char*, const char*,
                           const char*, const char* options, const void*, int) {
    if (codes == nullptr || *codes == '\0') return TK_ERR_IN_PARAM_NULL;
    const bool followed = FollowedPortfolio(options);
    const std::string followedIds = GetOption(NormalizeOptions(options), kFollowedIdKey, "");
    if (followed) {
        if (followedIds.empty()) {
            LogError("cpquery3: followedID in options is empty.\n");
            return TK_ERR_PARAMETER;
        }
        std::vector<std::string> codePieces;
        std::vector<std::string> idPieces;
        SplitString(codes, "|", codePieces);
        SplitString(followedIds, "|", idPieces);
        // The two lists are joined by "|" and must have the same number of pieces: codes "A|B"
        // with ids "11|12" pass, with "11" alone they are refused before anything is sent.
        if (codePieces.size() != idPieces.size()) {
            LogError(
                "the count of followedID(import from options) must be same as combinCodes, and split with |, "
                "yours[combinCode:%s  followedID:%s]\n",
                codes, followedIds.c_str());
            return TK_ERR_PARAMETER;
        }
    }
    request = GroupInfoText(codes, followed, followedIds);
    return TK_SUCCESS;
}

int cpquery3::ParseAnswer(void**, const char* answer, int64_t answerLength) {
    AnswerTable table;
    if (int code = ReadInfoTable(answer, answerLength, "pquery3", table)) return code;
    for (int64_t r = 0; r < table.RowCount(); ++r) infos_.push_back(InfoOfRow(table, r));
    for (const GroupInfo& info : infos_) {
        // An empty summary marks the first entry; this works because every entry contains at least
        // the "-" and the level. Level 1 with account "A1" and level 2 with group "G7" give
        // "A1-1,G7-2".
        if (!summary_.empty()) summary_ += ",";
        summary_ += info.PortfolioId + "-" + IntToString(info.Level);
    }
    return TK_SUCCESS;
}

int LookupPortfolio(const char* portfolioCode, const char* options, GroupInfo& info) {
    std::string code;
    if (int failure = StripPortfolioSuffix(portfolioCode, code)) return failure;
    return LookupStrippedPortfolio(code, options, info);
}

// `info` is written only on success, so a caller's earlier contents survive a failure. The
// argument pointer refers to `code`, which must stay alive until the run ends; `noRecord` is only
// there to satisfy the call, as cpquery2 produces no record.
int LookupStrippedPortfolio(const std::string& code, const char* options, GroupInfo& info) {
    cpquery2 request;
    DataCallArguments args;
    args.arg1 = code.c_str();
    args.options = options;
    void* noRecord = nullptr;
    if (int failure = RunDataCall(request, args, &noRecord)) return failure;
    info = request.Info();
    return TK_SUCCESS;
}

}  // namespace tavrin
