#include "reports/report_table.h"

#include <climits>
#include <memory>
#include <new>

#include "core/result_arena.h"
#include "core/text_helpers.h"
#include "interface/answer_decoder.h"

namespace tavrin {
namespace {

// Arena budget, measured on the answer so that the table fits its first chunk with little to
// spare (a loose per-cell guess would make large tables fresh, cold memory on every call): the
// header, an entry and its name per column, a value per cell, and the bytes of every text the
// table keeps with room for its terminator and alignment.
constexpr int64_t kHeaderBudget = 40;
constexpr int64_t kColumnBudget = 48;
constexpr int64_t kCellBudget = static_cast<int64_t>(sizeof(_tagTKVARIENT));
constexpr int64_t kTextSlack = 16;
constexpr int64_t kEncodedNumberBudget = 48;  // "X9" and the digits of a 64-bit number, with slack

bool SameNameNoCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && (a.empty() || HasPrefixNoCase(a, b));
}

bool IsSpecial(const ReportColumnRules& rules, const std::string& name) {
    return rules.specialColumns != nullptr && rules.specialColumns->count(name) != 0;
}

// The answer column an indicator names: its exact name first, then the first equal ignoring case.
int FindAnswerColumn(const std::vector<std::string>& answerColumns, const std::string& indicator) {
    for (size_t i = 0; i < answerColumns.size(); ++i) {
        if (answerColumns[i] == indicator) return static_cast<int>(i);
    }
    for (size_t i = 0; i < answerColumns.size(); ++i) {
        if (SameNameNoCase(answerColumns[i], indicator)) return static_cast<int>(i);
    }
    return -1;
}

// What one block holds once its head and rows are measured.
struct BlockPlan {
    AnswerBlock block;
    int64_t rows = 0;
    int64_t textBytes = 0;  // arena bytes of the texts the table keeps
    std::vector<std::string> resultColumns;
    std::vector<int> target;
    std::vector<char> asText;  // per answer column
};

int MeasureBlock(const char* body, int64_t length, int64_t& position, const ReportColumnRules& rules,
                 BlockPlan& plan) {
    if (int code = ReadAnswerBlockHead(body, length, position, plan.block)) return code;
    const AnswerBlock& block = plan.block;
    if (block.columns.empty() || position >= block.end) return TK_ERR_NO_DATA;

    std::vector<std::string> names;
    names.reserve(block.columns.size());
    for (const AnswerColumn& column : block.columns) names.push_back(column.name);
    PlanReportColumns(names, rules, plan.resultColumns, plan.target);
    plan.asText.assign(names.size(), 0);
    std::vector<char> keepsBytes(names.size(), 0);
    for (size_t i = 0; i < names.size(); ++i) {
        if (plan.target[i] < 0) continue;
        const int wireType = block.columns[i].wireType;
        plan.asText[i] = rules.encodedColumn != nullptr && SameNameNoCase(names[i], rules.encodedColumn);
        keepsBytes[i] = wireType == kWireText || wireType == kWireDateText || wireType == kWireUtf8 ||
                        wireType == kWireBytes;
    }

    // Rows are counted first, with the bytes of the texts they bring, so that the table is
    // allocated once.
    int64_t cursor = position;
    while (cursor < block.end) {
        for (size_t i = 0; i < block.columns.size(); ++i) {
            const int64_t from = cursor;
            if (int code = SkipAnswerValue(body, cursor, block.columns[i].wireType, block.end)) return code;
            if (keepsBytes[i])
                plan.textBytes += cursor - from + kTextSlack;
            else if (plan.asText[i])
                plan.textBytes += kEncodedNumberBudget;
        }
        ++plan.rows;
    }
    return TK_SUCCESS;
}

int FillTable(const char* body, int64_t& position, const BlockPlan& plan,
              std::unique_ptr<clistchunkwraper>& arena, _tagTKCtrData*& table) {
    const int64_t columns = static_cast<int64_t>(plan.resultColumns.size());
    const int64_t cells = columns * plan.rows;  // both far below 2^31: bounded by the body's size
    if (cells < 1) return TK_ERR_NO_DATA;
    if (cells > INT_MAX || plan.rows > INT_MAX) return TK_ERR_OUT_OF_MEMORY;

    int64_t nameBytes = 0;
    for (const std::string& name : plan.resultColumns) nameBytes += static_cast<int64_t>(name.size());
    arena = clistchunkwraper::Create(kHeaderBudget + kColumnBudget * columns + nameBytes +
                                     kCellBudget * cells + plan.textBytes);
    if (!arena || !arena->AllocCtrHeader(&table)) return TK_ERR_OUT_OF_MEMORY;
    table->rowCount = static_cast<int>(plan.rows);
    table->columnCount = static_cast<int>(columns);

    std::vector<std::string> names(plan.resultColumns.size());
    for (size_t i = 0; i < names.size(); ++i) {
        if (!Utf8ToAnsi(plan.resultColumns[i].c_str(), names[i])) return TK_ERR_OUT_OF_MEMORY;
    }
    if (int code = CopyStringArray(*arena, table->columnNames, names)) return code;
    _tagTKVARIENT* values = nullptr;
    if (!arena->AllocValues(&values, cells)) return TK_ERR_OUT_OF_MEMORY;
    table->valueArray = values;
    table->valueCount = static_cast<int>(cells);

    const AnswerBlock& block = plan.block;
    const size_t answerColumns = block.columns.size();
    for (int64_t row = 0; row < plan.rows; ++row) {
        _tagTKVARIENT* rowCells = values + row * columns;
        for (size_t i = 0; i < answerColumns; ++i) {
            const int wireType = block.columns[i].wireType;
            const int target = plan.target[i];
            int code;
            if (target < 0) {
                code = SkipAnswerValue(body, position, wireType, block.end);
            } else if (plan.asText[i]) {
                code = ReadValueAsText(*arena, body, position, wireType, block.end, rowCells[target]);
            } else {
                code = ReadValue(*arena, body, position, wireType, block.end, rowCells[target]);
            }
            if (code != TK_SUCCESS) return code;
        }
    }
    return position == block.end ? TK_SUCCESS : TK_ERR_PARSE_DATA;
}

}  // namespace

void PlanReportColumns(const std::vector<std::string>& answerColumns, const ReportColumnRules& rules,
                       std::vector<std::string>& resultColumns, std::vector<int>& target) {
    resultColumns.clear();
    std::set<std::string> taken;
    if (rules.indicators != nullptr) {
        for (const std::string& indicator : *rules.indicators) {
            if (IsSpecial(rules, indicator)) continue;
            const int found = FindAnswerColumn(answerColumns, indicator);
            if (found < 0) continue;
            const std::string& name = answerColumns[static_cast<size_t>(found)];
            if (taken.insert(name).second) resultColumns.push_back(name);
        }
    }
    if (resultColumns.empty()) {
        for (const std::string& name : answerColumns) {
            if (!IsSpecial(rules, name)) resultColumns.push_back(name);
        }
    }

    target.assign(answerColumns.size(), -1);
    std::vector<char> claimed(resultColumns.size(), 0);
    auto claim = [&](size_t answer, bool exact) {
        for (size_t r = 0; r < resultColumns.size(); ++r) {
            if (claimed[r]) continue;
            const bool same = exact ? resultColumns[r] == answerColumns[answer]
                                    : SameNameNoCase(resultColumns[r], answerColumns[answer]);
            if (!same) continue;
            claimed[r] = 1;
            target[answer] = static_cast<int>(r);
            return;
        }
    };
    for (size_t a = 0; a < answerColumns.size(); ++a) claim(a, true);
    for (size_t a = 0; a < answerColumns.size(); ++a) {
        if (target[a] < 0) claim(a, false);
    }
}

int DecodeReportTable(const char* body, int64_t length, const ReportColumnRules& rules,
                      _tagTKCtrData** table) {
    if (table == nullptr) return TK_ERR_INTERNAL;
    *table = nullptr;
    // A body shorter than its head holds no table: that is a malformed answer, never a success.
    if (body == nullptr || length < kAnswerHeadBytes) return TK_ERR_PARSE_DATA;
    if (length == kAnswerHeadBytes) return TK_ERR_NO_DATA;

    try {
        std::unique_ptr<clistchunkwraper> arena;
        _tagTKCtrData* current = nullptr;
        int64_t position = kAnswerHeadBytes;
        while (position < length) {
            BlockPlan plan;
            if (int code = MeasureBlock(body, length, position, rules, plan)) return code;
            // The table of a later block replaces the one before it.
            std::unique_ptr<clistchunkwraper> next;
            _tagTKCtrData* nextTable = nullptr;
            if (int code = FillTable(body, position, plan, next, nextTable)) return code;
            arena = std::move(next);
            current = nextTable;
        }
        arena.release();  // from now on releasedata of the table frees its arena
        *table = current;
        return TK_SUCCESS;
    } catch (const std::bad_alloc&) {
        return TK_ERR_OUT_OF_MEMORY;
    }
}

}  // namespace tavrin
