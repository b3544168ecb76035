/*
 * Turns a list of codes into a result table and then completes that table from the service's
 * answer. The requested codes are the backbone: building the request also allocates the table with
 * a row for each code, and parsing revisits those rows, so a code that appears only in the answer
 * adds nothing. Both request classes share the splitting, the table layout and the answer reader,
 * and differ in the request text and in how an answer row maps to a full code. CecCall picks the
 * class, locks its single object and runs it, and the table travels through the build and parse
 * steps in the same result slot.
 */
#include "requests/category_codes.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string_view>
#include <vector>

#include "core/lasting_instance.h"
#include "core/log_writer.h"
#include "core/result_arena.h"
#include "core/text_helpers.h"
#include "interface/answer_decoder.h"
#include "interface/option_text.h"
#include "requests/request_text.h"
#include "session/flow_objects.h"
#include "session/login_info_mgr.h"
#include "session/server_types.h"

namespace tavrin {
namespace {

// Also the stride of the value array: row r starts at value r * 4, so the enum below, the four
// column names in CreateCecTable and this number must change together.
constexpr int64_t kColumns = 4;
enum CecColumn : int64_t { kIndexColumn = 0, kCodeColumn = 1, kMarkColumn = 2, kFullCodeColumn = 3 };
// Arena bytes of the header, the column names and each cell besides its text.
constexpr int64_t kTableBudget = 512;
constexpr int64_t kCellBudget = 64;

using AnswerRow = std::vector<std::string>;

// Drops only the space character; tabs and line breaks stay. The cast to unsigned char is needed
// because toupper is undefined for negative char values, which bytes above 127 can be. The text
// must not be null.
std::string UpperWithoutBlanks(const char* text) {
    std::string out;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c != ' ') out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(*c))));
    }
    return out;
}

// A cell that is not text, or has no text pointer, reads as an empty code instead of being
// dereferenced.
std::string CellText(const _tagTKVARIENT& cell) {
    return cell.vtype == TKVT_TEXT && cell.buffer.pChar != nullptr ? std::string(cell.buffer.pChar) : std::string();
}

// Column 2 and 3 of one row: the mark, and the full code when marked (empty otherwise).
int SetMark(clistchunkwraper& arena, _tagTKVARIENT* row, const std::string& fullCode) {
    _tagTKVARIENT& mark = row[kMarkColumn];
    mark.vtype = TKVT_BOOL;
    mark.value.boolValue = fullCode.empty() ? 0 : 1;
    _tagTKVARIENT& full = row[kFullCodeColumn];
    // Cleared before the early return, because an earlier answer table may have left a full code
    // here that the current one no longer gives.
    full = _tagTKVARIENT{};
    if (fullCode.empty()) return TK_SUCCESS;
    full.vtype = TKVT_TEXT;
    return CopyTextToEntry(arena, fullCode, full.buffer);
}

// Every answer table of exactly `textColumns` text columns into rows of texts; `apply` runs
// after each table, so the last table decides. The rows must end exactly at their table's end.
template <typename Apply>
int ReadCategoryTables(const char* answer, int64_t answerLength, size_t textColumns, Apply apply) {
    // A body shorter than its head is malformed; the head alone carries no table.
    if (answer == nullptr || answerLength < kAnswerHeadBytes) return TK_ERR_PARSE_DATA;
    int64_t position = kAnswerHeadBytes;
    // With the head alone the loop never runs: `apply` is not called, the marks stay as
    // CreateCecTable left them and the result is still success.
    while (position < answerLength) {
        AnswerBlock block;
        if (int code = ReadAnswerBlockHead(answer, answerLength, position, block)) return code;
        // Checked before any row is read, since the callers index the row texts by fixed position.
        if (block.columns.size() != textColumns) return TK_ERR_PARSE_DATA;
        for (const AnswerColumn& column : block.columns) {
            if (column.wireType != kWireUtf8) return TK_ERR_PARSE_DATA;
        }
        std::vector<AnswerRow> rows;
        while (position < block.end) {
            AnswerRow row(textColumns);
            for (std::string& text : row) {
                std::string_view view;
                if (int code = ReadVarintText(answer, position, block.end, view)) return code;
                // Copies the bytes out of the view, so the rows own their texts.
                text.assign(view.data(), view.size());
            }
            rows.push_back(std::move(row));
        }
        if (position != block.end) return TK_ERR_PARSE_DATA;
        if (int code = apply(rows)) return code;
    }
    return TK_SUCCESS;
}

// The table of `list`: row numbers and codes, marks empty.
int CreateCecTable(const std::vector<std::string>& list, void** result) {
    const int64_t rows = static_cast<int64_t>(list.size());
    int64_t textBytes = 0;
    // Each code counts twice its length plus 16 bytes of slack. Two codes of six characters give 2
    // * 28 = 56, and the arena is asked for 512 + 64 * 2 * 4 + 56 = 1080 bytes.
    for (const std::string& code : list) textBytes += static_cast<int64_t>(code.size()) * 2 + 16;
    auto arena = clistchunkwraper::Create(kTableBudget + kCellBudget * rows * kColumns + textBytes);
    _tagTKCtrData* table = nullptr;
    if (!arena || !arena->AllocCtrHeader(&table)) return TK_ERR_OUT_OF_MEMORY;
    table->rowCount = static_cast<int>(rows);
    table->columnCount = static_cast<int>(kColumns);
    if (int code = CopyStringArray(*arena, table->columnNames, {"INDEX", "CODE", "T/F", "FULLCODES"})) return code;
    if (!arena->AllocValues(&table->valueArray, rows * kColumns)) return TK_ERR_OUT_OF_MEMORY;
    table->valueCount = static_cast<int>(rows * kColumns);
    for (int64_t r = 0; r < rows; ++r) {
        _tagTKVARIENT* row = table->valueArray + r * kColumns;
        row[kIndexColumn].vtype = TKVT_INT;
        row[kIndexColumn].value.intValue = static_cast<int>(r + 1);
        row[kCodeColumn].vtype = TKVT_TEXT;
        if (int code = CopyTextToEntry(*arena, list[static_cast<size_t>(r)], row[kCodeColumn].buffer)) return code;
    }
    // Until this line every early return frees the arena through the unique_ptr, and `*result` is
    // still untouched.
    arena.release();  // the record's owner slot keeps it; Run frees it on any failure
    *result = table;
    return TK_SUCCESS;
}

}  // namespace

// ---- ccec -----------------------------------------------------------------------------------

ccec::ccec() {
    SetName("cec");
    SetServerType(kServerZBFW);
}

int ccec::SplitCodes(const char* codes, std::vector<std::string>& list) {
    if (codes == nullptr || *codes == '\0') {
        LogError("codes is null or is empty\n");
        return TK_ERR_IN_PARAM_NULL;
    }
    SplitString(UpperWithoutBlanks(codes), ",", list);
    return list.empty() ? TK_ERR_NO_DATA : TK_SUCCESS;
}

int ccec::BuildRequest(void** result, std::string& request, const char* codes, const char*, const char*,
                       const char*, const char*, const void*, int) {
    std::vector<std::string> list;
    if (int code = SplitCodes(codes, list)) return code;
    // The request carries the same split list as the table, so the codes sent are spelled exactly
    // like those in the rows.
    request = RequestText(RequestKind::Rpt).Name("Code_Type").Codes(list).Line("type", "0").Text();
    return CreateCecTable(list, result);
}

// The fourth-from-last step of a call is not repeated here: the 0 after the token marks the use
// before sending, while ReadTables passes 1 once the answer is read. ccec2 inherits this check.
int ccec::CheckFlow() {
    return FlowAuthAndCount(GetCecFlowAccess(), GetLoginInfoMgr().GetToken().c_str(), 0, 0, nullptr);
}

template <typename OnTable, typename OnRow>
int ccec::ReadTables(void** result, const char* answer, int64_t answerLength, size_t textColumns, OnTable onTable,
                     OnRow onRow) {
    _tagTKCtrData* table = result != nullptr ? static_cast<_tagTKCtrData*>(*result) : nullptr;
    if (table == nullptr) {
        LogError("ccec here should not be null.\n");
        return TK_ERR_INTERNAL;
    }
    // Full codes are written into the arena that already owns the table, so they live exactly as
    // long as it does.
    clistchunkwraper* arena = clistchunkwraper::OwnerOf(table);
    if (arena == nullptr) {
        LogError("assert false, please tell tavrinapi engineer.\n");
        return TK_ERR_INTERNAL;
    }
    int code = ReadCategoryTables(answer, answerLength, textColumns, [&](const std::vector<AnswerRow>& rows) {
        onTable(rows);
        // Every row is rewritten for each answer table, including codes the table lacks, which
        // lose their mark.
        for (int r = 0; r < table->rowCount; ++r) {
            _tagTKVARIENT* row = table->valueArray + static_cast<int64_t>(r) * kColumns;
            if (int status = SetMark(*arena, row, onRow(CellText(row[kCodeColumn])))) return status;
        }
        return static_cast<int>(TK_SUCCESS);
    });
    // An answer that fails to parse returns here and is not counted.
    if (code != TK_SUCCESS) return code;
    return FlowAuthAndCount(GetCecFlowAccess(), GetLoginInfoMgr().GetToken().c_str(), 1, 0, nullptr);
}

int ccec::ParseAnswer(void** result, const char* answer, int64_t answerLength) {
    std::set<std::string> listed;
    return ReadTables(
        result, answer, answerLength, 3,
        [&](const std::vector<AnswerRow>& rows) {
            listed.clear();
            // Only the first text is used. The comparison is exact, against codes that were
            // upper-cased on the way in.
            for (const AnswerRow& row : rows) listed.insert(row[0]);
        },
        [&](const std::string& code) { return listed.count(code) != 0 ? code : std::string(); });
}

// ---- ccec2 ----------------------------------------------------------------------------------

ccec2::ccec2() { SetName("cec2"); }

int ccec2::BuildRequest(void** result, std::string& request, const char* codes, const char*, const char*,
                        const char*, const char* options, const void*, int) {
    std::vector<std::string> list;
    if (int code = SplitCodes(codes, list)) return code;
    const std::string normalized = NormalizeOptions(options);
    // Both numbers are read from the normalized options and sent even when the caller gives
    // neither, as 1 and 1.
    const int securityType = GetOptionInt(normalized, "SECUTYPE=", 1);
    const int securityMarket = GetOptionInt(normalized, "SECUMARKET=", 1);
    request = RequestText(RequestKind::Fun)
                  .Name("100000000031553")
                  .Codes(list)
                  .Line("SecuType", std::to_string(securityType))
                  .Pair("SecuMarket", std::to_string(securityMarket))
                  .Text();
    return CreateCecTable(list, result);
}

int ccec2::ParseAnswer(void** result, const char* answer, int64_t answerLength) {
    std::map<std::string, std::string> fullCodes;
    return ReadTables(
        result, answer, answerLength, 2,
        [&](const std::vector<AnswerRow>& rows) {
            fullCodes.clear();
            // When a code appears in several rows, the last one wins.
            for (const AnswerRow& row : rows) fullCodes[row[0]] = row[1];
        },
        [&](const std::string& code) {
            // If the answer pairs A with A.X and B with B, then A is marked with A.X, while B and
            // a code absent from the map both give an empty text and stay unmarked.
            const auto found = fullCodes.find(code);
            // A code paired with itself has no other full code.
            return found == fullCodes.end() || found->second == code ? std::string() : found->second;
        });
}

// ---- CecCall --------------------------------------------------------------------------------

int CecCall(const char* codes, const char* options, _tagTKCtrData** out) {
    *out = nullptr;
    // A login error is reported ahead of any problem with the arguments.
    if (int code = GetLoginInfoMgr().GetLoginError()) return code;
    if (codes == nullptr || *codes == '\0') {
        LogError("codes is null or empty.\n");
        return TK_ERR_IN_PARAM_NULL;
    }
    const int returnType = GetOptionInt(NormalizeOptions(options), "RETURNTYPE=", 0);
    ccec* request = nullptr;
    if (returnType == 0) {
        // Each class has its own object and therefore its own lock, so a call of one return type
        // does not wait for a call of the other.
        request = &LastingInstance<ccec>();
    } else if (returnType == 1) {
        request = &LastingInstance<ccec2>();
    } else {
        LogError("ReturnType only support 0 or 1 now.\n");
        return TK_ERR_PARAMETER;
    }
    // Taken before the login check and held until the return, because the object is shared by all
    // threads.
    std::lock_guard<std::mutex> lock(request->CallLock());
    int code = request->CheckLogin();
    void* record = nullptr;
    // Skipped when the login check fails, which leaves `record` null and so `*out` null as well.
    if (code == TK_SUCCESS) code = request->Run(&record, codes, nullptr, nullptr, nullptr, options, nullptr, 0);
    *out = static_cast<_tagTKCtrData*>(record);
    return code;
}

}  // namespace tavrin
