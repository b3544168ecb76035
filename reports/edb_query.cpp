/*
 * Fetches descriptive texts for a list of indicator ids and lays them out as one record with a
 * cell per id and detail. EdbQueryCall checks the ids, translates the caller's column names, runs
 * a cedbquery and copies its rows into a DataRecordBuilder. The wrapper's maps serve opposite
 * directions: library to service for the request, service to library for the answer. Within
 * cedbquery, BuildRequest must come before ParseAnswer, since it creates the slots in rows_ that
 * the answer's rows are matched against.
 */
#include "reports/edb_query.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>

#include "core/lasting_instance.h"
#include "core/log_writer.h"
#include "core/text_helpers.h"
#include "interface/answer_decoder.h"
#include "reports/edb_request.h"
#include "requests/request_text.h"
#include "session/flow_objects.h"
#include "session/login_info_mgr.h"
#include "session/server_types.h"

namespace tavrin {
namespace {

// The column that ties an answer row to its id, so TranslateColumns adds it when the caller leaves
// it out.
constexpr const char* kIdColumn = "STR_MACROID";

struct ColumnName {
    const char* library;
    const char* service;
};

// The order here becomes the default order of the indicators and of the joined service names.
// Names must stay unique on both sides: emplace keeps the first entry of a map, while the name
// list and the joined text would take a duplicate as well.
constexpr ColumnName kColumnNames[] = {
    {"ID", "STR_MACROID"},          {"NAME", "STR_MACRONAME"},  {"UNIT", "STR_UNIT"},
    {"SOURCE", "STR_DATASOURCE"},   {"REGION", "STR_REGION"},   {"FREQUENCY", "STR_UPDATEFREQUENCY"},
    {"STARTDATE", "STR_STARTDATE"}, {"ENDDATE", "STR_ENDDATE"}, {"UPDATETIME", "STR_GXDATE"},
};

// Drops spaces anywhere in the text but no other white space, so " name, Unit" becomes
// "NAME,UNIT". The text must not be null.
std::string UpperWithoutBlanks(const char* text) {
    std::string out;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c != ' ') out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(*c))));
    }
    return out;
}

// The caller's column names as indicators and the service columns to ask for. 10003003 for a
// name that is not one of the nine, 10003022 for two names of one service column.
int TranslateColumns(const cedbwraper& wraper, const char* columnNames, std::vector<std::string>& indicators,
                     std::string& serviceColumns) {
    // No column text means all the details, in table order.
    if (columnNames == nullptr || *columnNames == '\0') {
        indicators = wraper.LibraryNames();
        serviceColumns = wraper.AllServiceColumns();
        return TK_SUCCESS;
    }
    SplitString(UpperWithoutBlanks(columnNames), ",", indicators);
    std::set<std::string> taken;
    std::string joined;
    for (const std::string& name : indicators) {
        const auto found = wraper.LibraryToService().find(name);
        if (found == wraper.LibraryToService().end()) return TK_ERR_PARAMETER;
        // The set holds service names already taken. As the text was upper-cased before,
        // "NAME,name" is a repeat too.
        if (!taken.insert(found->second).second) return TK_ERR_INDICATOR_REPEAT;
        if (!joined.empty()) joined += ",";
        joined += found->second;
    }
    // "NAME,UNIT" asks the service for "STR_MACROID,STR_MACRONAME,STR_UNIT", while the indicators
    // stay NAME and UNIT, so the added id column never shows up in the record. When the caller
    // names ID, the order is left as given.
    serviceColumns = taken.count(kIdColumn) != 0 ? joined : std::string(kIdColumn) + "," + joined;
    return TK_SUCCESS;
}

}  // namespace

cedbwraper::cedbwraper() {
    // One pass fills both maps, the ordered list and the joined text, which keeps the four in
    // step.
    for (const ColumnName& column : kColumnNames) {
        toService_.emplace(column.library, column.service);
        toLibrary_.emplace(column.service, column.library);
        names_.emplace_back(column.library);
        if (!allColumns_.empty()) allColumns_ += ",";
        allColumns_ += column.service;
    }
}

cedbwraper& GetEdbWraper() { return LastingInstance<cedbwraper>(); }

// ---- cedbquery -------------------------------------------------------------------------------

cedbquery::cedbquery(int idKind) : idKind_(idKind) {
    SetName("edbquery");
    SetServerType(kServerHGZB);
}

int cedbquery::BuildRequest(void**, std::string& request, const char* ids, const char* columns, const char*,
                            const char*, const char*, const void*, int) {
    // EdbQueryCall has already refused such ids; this covers a direct use of the request.
    if (ids == nullptr || *ids == '\0') {
        LogError("please check cedbwraper.\n");
        return TK_ERR_PARAMETER;
    }
    std::string columnText = columns != nullptr ? columns : "";
    std::transform(columnText.begin(), columnText.end(), columnText.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    const std::string user = GetLoginInfoMgr().GetUniqueIdN();
    // The id kind decides both the request kind and the spelling of the call; the arguments after
    // the bracket are built the same way for both.
    const bool bond = idKind_ == kBondId;
    request = RequestText(bond ? RequestKind::BondUpper : RequestKind::Edb)
                  .Append(std::string(bond ? "\r\n$BONDINDICATEDETAILE(" : "\r\n$indicatedetaile(") +
                          "userid=" + user + "|name=" + ids + "|columns=" + columnText + ")")
                  .Text();
    // Slots are keyed by the ids exactly as passed, and ParseAnswer looks them up by exact text.
    // That is why the caller hands in the upper-cased text.
    AddEmptySlots(ids, rows_);
    return TK_SUCCESS;
}

int cedbquery::CheckFlow() {
    // A count of 0 here, against the number of answered ids that ParseAnswer passes.
    return FlowAuthAndCount(GetEdbQueryFlowAccess(), GetLoginInfoMgr().GetToken().c_str(), 0, 0, nullptr);
}

int cedbquery::ParseAnswer(void**, const char* answer, int64_t answerLength) {
    // An answer too short for its head is no error here: the slots just stay null, and
    // EdbQueryCall then finds no row for its first id. A head with nothing behind it is
    // TK_ERR_NO_DATA.
    if (answer == nullptr || answerLength < kAnswerHeadBytes) return TK_SUCCESS;
    if (answerLength == kAnswerHeadBytes) return TK_ERR_NO_DATA;
    int64_t position = kAnswerHeadBytes;
    while (position < answerLength) {
        AnswerBlock block;
        if (int code = ReadAnswerBlockHead(answer, answerLength, position, block)) return code;
        // Without a column named STR_MACROID the first column is taken as the id.
        size_t idColumn = 0;
        for (size_t c = 0; c < block.columns.size(); ++c) {
            const AnswerColumn& column = block.columns[c];
            if (column.name.size() > kMaxAnswerText || column.wireType != kWireUtf8) return TK_ERR_PARSE_DATA;
            // Names from all blocks go into one list. EdbQueryCall stops at the first match, so a
            // second block with the same columns does not change the positions.
            answerColumns_.push_back(column.name);
            if (strcasecmp(column.name.c_str(), kIdColumn) == 0) idColumn = c;
        }
        // Rows without columns consume nothing: such a block with row bytes is malformed.
        if (block.columns.empty() && position < block.end) return TK_ERR_PARSE_DATA;
        while (position < block.end) {
            // The row is filled before its id may be known. Once the id column is read, the row
            // moves into the slot of that id, taking along the texts already stored; a later row
            // for the same id replaces the earlier one.
            auto row = std::make_unique<EdbDetailRow>(block.columns.size());
            EdbDetailRow* filled = row.get();
            for (size_t c = 0; c < block.columns.size(); ++c) {
                std::string_view bytes;
                if (int code = ReadVarintText(answer, position, block.end, bytes)) return code;
                if (bytes.size() > kMaxAnswerText) return TK_ERR_PARSE_DATA;
                std::string text;
                // Conversion comes before the id lookup, so the slots are searched with the
                // converted text.
                if (!Utf8BytesToAnsi(bytes.data(), static_cast<int>(bytes.size()), text))
                    return TK_ERR_OUT_OF_MEMORY;
                if (c == idColumn) {
                    const auto slot = rows_.find(text);
                    // A row for an id that was not requested makes the whole answer invalid.
                    if (slot == rows_.end()) return TK_ERR_PARSE_DATA;
                    if (row) slot->second = std::move(row);
                    // Moving the unique_ptr leaves the row at its address; the remaining columns
                    // go on being written through this pointer.
                    filled = slot->second.get();
                }
                (*filled)[c] = std::move(text);
            }
        }
        if (position != block.end) return TK_ERR_PARSE_DATA;
    }
    // Counts map entries, so an id requested twice counts once. With nothing to count, no count is
    // reported, and a failure of the count becomes the result of the parse.
    int counted = 0;
    for (const auto& entry : rows_) {
        if (entry.second && !entry.second->empty()) ++counted;
    }
    if (counted <= 0) return TK_SUCCESS;
    return FlowAuthAndCount(GetEdbQueryFlowAccess(), GetLoginInfoMgr().GetToken().c_str(), counted, 0,
                            nullptr);
}

// ---- EdbQueryCall ----------------------------------------------------------------------------

int EdbQueryCall(const cedbwraper& wraper, const char* ids, const char* columnNames, const char* options,
                 _tagTKDATA** out) {
    if (out == nullptr) return TK_ERR_OUT_PARAM_NULL;
    *out = nullptr;
    std::string upper;
    std::vector<std::string> codes;
    int kind = kEdbNoId;
    // Ids and columns are checked before the login check and the request, so bad input sends
    // nothing.
    if (int code = CheckEdbIds(ids, upper, codes, kind)) return code;
    std::vector<std::string> indicators;
    std::string serviceColumns;
    if (int code = TranslateColumns(wraper, columnNames, indicators, serviceColumns)) return code;

    cedbquery request(kind);
    int code = request.CheckLogin();
    void* noRecord = nullptr;
    if (code == TK_SUCCESS)
        code = request.Run(&noRecord, upper.c_str(), serviceColumns.c_str(), nullptr, nullptr, options,
                           nullptr, 0);
    if (code != TK_SUCCESS) return code;

    const int64_t codeCount = static_cast<int64_t>(codes.size());
    const int64_t indicatorCount = static_cast<int64_t>(indicators.size());
    const int64_t estimate = ResultBudget(codeCount, indicatorCount, 1, 1.0f);
    if (codeCount * indicatorCount <= 0 || estimate <= 0) return TK_ERR_NO_DATA;
    DataRecordBuilder builder;
    code = builder.Create(estimate);
    if (code == TK_SUCCESS) code = builder.CopyCodes(codes);
    if (code == TK_SUCCESS) code = builder.CopyIndicators(indicators);
    // Details belong to no date, so the record gets a single one, today's local date.
    if (code == TK_SUCCESS) code = builder.CopyDates({GetLocalDateString()});
    if (code == TK_SUCCESS) code = builder.AllocValues(codeCount * indicatorCount);
    if (code != TK_SUCCESS) return code;

    // Each indicator's source: the first answer column whose library name is the indicator.
    std::vector<int> sources(indicators.size(), -1);
    std::vector<std::string> answerNames;
    for (const std::string& service : request.AnswerColumns()) {
        const auto found = wraper.ServiceToLibrary().find(service);
        // This lookup is exact, and an answer column outside the table fails the call.
        if (found == wraper.ServiceToLibrary().end()) return TK_ERR_PARSE_DATA;
        answerNames.push_back(found->second);
    }
    for (size_t i = 0; i < indicators.size(); ++i) {
        for (size_t a = 0; a < answerNames.size() && sources[i] < 0; ++a) {
            if (strcasecmp(answerNames[a].c_str(), indicators[i].c_str()) == 0)
                sources[i] = static_cast<int>(a);
        }
    }

    _tagTKVARIENT* cells = builder.Record()->valueArray;
    // A repeated id in the list gets its own cells, filled from the one row stored for it.
    for (int64_t c = 0; c < codeCount; ++c) {
        const auto found = request.RowsById().find(codes[c]);
        if (found == request.RowsById().end() || !found->second) return TK_ERR_PARSE_DATA;
        const EdbDetailRow& row = *found->second;
        for (int64_t i = 0; i < indicatorCount; ++i) {
            const int source = sources[i];
            if (source < 0 || static_cast<size_t>(source) >= row.size()) return TK_ERR_PARSE_DATA;
            // Indicators run fastest. With 3 indicators the second id (c = 1) starts at cell 3,
            // and its last indicator (i = 2) is cell 5.
            _tagTKVARIENT& cell = cells[i + indicatorCount * c];
            const std::string& text = row[source];
            char* bytes = nullptr;
            // The text must live in the record's arena, because the request and its rows are gone
            // once this function returns. The extra byte is the terminator, which the stored
            // length includes: a text of 3 bytes has length 4.
            if (!builder.Arena().AllocBytes(&bytes, static_cast<int64_t>(text.size()) + 1))
                return TK_ERR_OUT_OF_MEMORY;
            std::memcpy(bytes, text.c_str(), text.size() + 1);
            cell.vtype = TKVT_TEXT;
            cell.buffer.pChar = bytes;
            cell.buffer.length = static_cast<int>(text.size()) + 1;
        }
    }
    *out = builder.Release();
    return TK_SUCCESS;
}

}  // namespace tavrin
