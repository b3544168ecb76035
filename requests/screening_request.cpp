/*
 * Turns a screening call into a "$--filter" text and the service's answer into one record.
 * BuildRequest validates the codes, writes a line per condition, passes the filter expression
 * through the rewriting functions and picks the known clauses out of the options. CheckFlow and
 * ParseAnswer both go through the account service, the first to authorise the use, the second to
 * count each table. ParseAnswer walks a table twice, first to count rows and collect codes, then
 * to fill a record sized from that count. The rewriting functions work on plain text positions,
 * and their order matters.
 */
#include "requests/screening_request.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <vector>

#include "core/dates.h"
#include "core/log_writer.h"
#include "core/settings.h"
#include "core/text_helpers.h"
#include "interface/TavrinAPI.h"
#include "interface/answer_decoder.h"
#include "interface/option_text.h"
#include "platform/codepage.h"
#include "requests/request_text.h"
#include "session/flow_objects.h"
#include "session/login_info_mgr.h"
#include "session/server_types.h"

namespace tavrin {
namespace {

// Stands after a block code until the block date is known.
constexpr const char* kBlockDatePlaceholder = "@_#_@";
// Option keys are searched for clause ends only below this position.
constexpr size_t kClauseSearchLimit = 10000;
// Upper case, because BuildRequest upper-cases the option text before these are searched for.
constexpr const char* kClauseKeys[] = {"ORDERBY=", "TOP=", "SECTORDATE="};
// Upper case and with the parenthesis, to match the upper-cased copy that QuoteFunctionArgs
// searches.
constexpr const char* kQuotedFunctions[] = {"CONTAINANY(", "CONTAINALL(", "CASE(", "ANY("};
// The blanks on both sides belong to the match, so the "or" inside a name such as "sector" does
// not end a value.
constexpr const char* kConnectives[] = {" and ", " or ", " not "};

// Changes bytes one for one, so a position found in the result is also valid in the original text;
// QuoteFunctionArgs depends on that. The cast is needed because toupper is undefined for negative
// char values.
std::string UpperAscii(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Also true for an empty text, so a caller that treats empty differently must test for it first.
bool AllDigits(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

// Full-width comma and parentheses (as the ANSI code page writes them) to their ASCII forms.
void ReplaceFullWidth(std::string& text) {
    StringReplaceAll(text, GbkToAnsi("\xA3\xAC"), ",");
    StringReplaceAll(text, GbkToAnsi("\xA3\xA8"), "(");
    StringReplaceAll(text, GbkToAnsi("\xA3\xA9"), ")");
}

// A byte that belongs to a name: letters, digits, "_" and the bytes of non-ASCII characters.
bool IsNameByte(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return std::isalnum(u) != 0 || c == '_' || u >= 0x80;
}

// The first "D(" or "d(" at or after `from` that starts a word; npos when none.
size_t FindDateCall(const std::string& text, size_t from) {
    for (size_t at = from; at + 1 < text.size(); ++at) {
        // The byte before decides: ">D(" is a date call, while the "D(" in "MAD(" is the end of
        // another name.
        if ((text[at] == 'D' || text[at] == 'd') && text[at + 1] == '(' && (at == 0 || !IsNameByte(text[at - 1])))
            return at;
    }
    return std::string::npos;
}

// Date calls D(date) become #yyyy-mm-dd#; every copy of the same call at once.
void RewriteDateCalls(std::string& expression) {
    size_t at;
    while ((at = FindDateCall(expression, 0)) != std::string::npos) {
        const size_t close = expression.find(')', at + 2);
        if (close == std::string::npos) return;  // the rest stays as written
        std::string call = expression.substr(at, close - at + 1);
        // Drops the two leading characters and the closing parenthesis: "D(2021-02-26)" has 13
        // characters and leaves the 10 of the date.
        std::string inner = call.substr(2, call.size() - 3);
        NormalizeDate(inner);
        const std::string marked = "#" + inner + "#";
        // Replacing from the found call on leaves every earlier text alone; each pass removes at
        // least one call, so the loop ends.
        size_t from = at;
        while ((from = expression.find(call, from)) != std::string::npos) {
            // The same text can also be the tail of a longer name, as in "MAD(2021-02-26)"; such a
            // copy is stepped over.
            if (from == 0 || !IsNameByte(expression[from - 1])) {
                expression.replace(from, call.size(), marked);
                from += marked.size();
            } else {
                from += call.size();
            }
        }
    }
}

}  // namespace

// ---- Request text ---------------------------------------------------------------------------

void QuoteFunctionArgs(std::string& expression, const std::string& name) {
    size_t from = 0;
    while (true) {
        // The upper-cased copy is made anew on each turn because the replacement below changes the
        // text and shifts positions.
        const size_t at = UpperAscii(expression).find(name, from);
        if (at == std::string::npos) return;
        from = at + 1;
        // Keeps the pass for "ANY(" from matching inside "CONTAINANY(", where the byte before is
        // an "N".
        if (at > 0 && expression[at - 1] != ',' && expression[at - 1] != ' ') continue;
        const size_t close = expression.find(')', at);
        if (close == std::string::npos) continue;
        const std::string compact = WithoutBlanks(expression.substr(at, close - at + 1));
        // Without a comma there is no argument to quote, and the closing quote added below would
        // have no partner.
        if (compact.find(',') == std::string::npos) continue;
        std::string rewritten;
        bool first = true;
        // Stops before the closing parenthesis, which is added afterwards together with the last
        // quote. "ANY(NAME, a,b)" is compacted to "ANY(NAME,a,b)" and becomes "ANY(NAME,'a','b')":
        // the first comma only opens a quote, later ones close one and open the next.
        for (size_t i = 0; i + 1 < compact.size(); ++i) {
            if (compact[i] == ',') {
                rewritten += first ? ",'" : "','";
                first = false;
            } else {
                rewritten.push_back(compact[i]);
            }
        }
        rewritten += "')";
        // Only this call: a copy further on is rewritten when the search reaches it.
        expression.replace(at, close - at + 1, rewritten);
    }
}

// Goes from one "=" to the next, resuming behind the connective that ended the value, so an "="
// inside a value is not taken for a comparison. In "NAME=abc and PE=10" the value "abc" ends at
// position 8; quoting moves that end to 10, the search resumes at 15, and "10" stays bare because
// it is all digits.
void QuoteComparedValues(std::string& expression) {
    size_t from = 0;
    while (true) {
        const size_t equals = expression.find('=', from);
        if (equals == std::string::npos) return;
        const size_t valueStart = equals + 1;
        size_t end = std::string::npos;
        size_t connectiveLength = 0;
        for (const char* connective : kConnectives) {
            const size_t found = expression.find(connective, valueStart);
            // npos is the largest size_t, so the first connective found replaces it, and a
            // connective that is absent never wins.
            if (found < end) {
                end = found;
                connectiveLength = std::char_traits<char>::length(connective);
            }
        }
        const bool last = end == std::string::npos;
        if (last) end = expression.size();
        std::string value = expression.substr(valueStart, end - valueStart);
        const size_t first = value.find_first_not_of(' ');
        // A value of blanks only has no first character, and substr would throw on npos, hence the
        // separate case.
        value = first == std::string::npos ? std::string() : value.substr(first, value.find_last_not_of(' ') - first + 1);
        if (!value.empty() && value[0] != '#' && !AllDigits(value)) {
            const std::string quoted = "'" + value + "'";
            expression.replace(valueStart, end - valueStart, quoted);
            // The replacement has another length than the text it replaced, so the end must be
            // recomputed before the search moves on.
            end = valueStart + quoted.size();
        }
        if (last) return;
        from = end + connectiveLength;
    }
}

// Full-width characters go first because the later steps look for the ASCII forms. Date calls must
// be rewritten before compared values are quoted: "#2021-02-26#" is left bare for its "#", whereas
// a remaining "D(2021-02-26)" would be put in quotes as a text.
std::string RewriteFilterExpression(std::string expression) {
    ReplaceFullWidth(expression);
    for (const char* name : kQuotedFunctions) QuoteFunctionArgs(expression, name);
    RewriteDateCalls(expression);
    QuoteComparedValues(expression);
    return expression;
}

// In "ORDERBY=PE,TOP=10" the clause for "ORDERBY=" starts at 0 and is cut at 11, where "TOP="
// begins; dropping the comma leaves "ORDERBY=PE". The smallest position wins, so the order of
// kClauseKeys does not matter.
std::string ExtractOptionClause(const std::string& options, const std::string& key) {
    const size_t start = options.find(key);
    if (start == std::string::npos) return std::string();
    size_t end = options.size();
    for (const char* other : kClauseKeys) {
        if (key == other) continue;
        const size_t found = options.find(other);
        if (found != std::string::npos && found > start && found < kClauseSearchLimit && found < end) end = found;
    }
    std::string clause = options.substr(start, end - start);
    if (!clause.empty() && clause.back() == ',') clause.pop_back();
    return clause;
}

// ---- ccps -----------------------------------------------------------------------------------

ccps::ccps() {
    SetName("cps");
    SetServerType(kServerXGFW);
}

int ccps::BuildRequest(void**, std::string& request, const char* codes, const char* conditions,
                       const char* expression, const char*, const char* options, const void*, int) {
    if (codes == nullptr || *codes == '\0') return TK_ERR_IN_PARAM_NULL;
    const std::string codeText = WithoutBlanks(UpperAscii(codes));
    const bool block = codeText.find("B_") != std::string::npos;
    // Exactly one of the two marks must be present: "B_001004" and "600000.SH" pass, while
    // "600000" has neither and "B_001004,600000.SH" has both, and these are refused.
    if (block == (codeText.find('.') != std::string::npos)) return TK_ERR_INVALID_CODE;

    RequestText text(RequestKind::Filter);
    // The code line comes before the options are read, so a block gets a placeholder here that is
    // replaced once the whole text stands.
    text.Codes(block ? codeText + kBlockDatePlaceholder : codeText);

    if (conditions != nullptr && *conditions != '\0') {
        std::vector<std::string> list;
        SplitString(WithoutBlanks(conditions), ";", list);
        for (const std::string& condition : list) {
            std::vector<std::string> parts;
            // A condition needs its name and at least one argument; a single bad one fails the
            // whole call.
            if (SplitString(condition, ",", parts) < 2) return TK_ERR_PARAMETER;
            std::string call = "zr_css(";
            // The first part names the line and the rest become quoted arguments:
            // "PE,PETTM,2020-01-02" gives the key "#PE" and the call zr_css('PETTM','2020-01-02').
            for (size_t i = 1; i < parts.size(); ++i) call += (i > 1 ? ",'" : "'") + parts[i] + "'";
            text.Line("#" + parts[0], call + ")");
        }
    }
    if (expression != nullptr && *expression != '\0') {
        // Unlike the other arguments, the expression keeps its blanks, since QuoteComparedValues
        // recognises connectives by them.
        text.Line("filterExpression", RewriteFilterExpression(expression));
    }

    std::string blockDate;
    if (options != nullptr && *options != '\0') {
        std::string optionText = WithoutBlanks(UpperAscii(options));
        ReplaceFullWidth(optionText);
        // SECTORDATE= is absent here because it gets no line of its own; it is joined to the block
        // code below.
        for (const char* key : {"ORDERBY=", "TOP="}) {
            const std::string clause = ExtractOptionClause(optionText, key);
            if (clause.empty()) continue;
            // Always found, since a clause that is not empty starts with its key and each key ends
            // in "=".
            const size_t equals = clause.find('=');
            text.Line(clause.substr(0, equals), clause.substr(equals + 1));
        }
        if (block) {
            std::string date = GetOption(ExtractOptionClause(optionText, "SECTORDATE="), "SECTORDATE=", "");
            // A missing or unusable date leaves blockDate empty, and the block is then sent
            // without a date.
            if (NormalizeDate(date)) blockDate = "@" + std::to_string(ParseDateText(date));
        }
    }
    text.Line("token", GetSetting(Setting::ScreeningToken));

    request = text.Text();
    // Must run for every block, dated or not: with an empty blockDate it simply removes the
    // placeholder.
    if (block) StringReplaceAll(request, kBlockDatePlaceholder, blockDate);
    return TK_SUCCESS;
}

int ccps::CheckFlow() {
    // The 0 in third place only authorises; ParseAnswer passes 1 there to count a table.
    return FlowAuthAndCount(GetCpsFlowAccess(), GetLoginInfoMgr().GetToken().c_str(), 0, 0, nullptr);
}

// Each answer table is counted with the account service and becomes the record; a later table
// replaces the one before it.
int ccps::ParseAnswer(void** result, const char* answer, int64_t answerLength) {
    // A body shorter than its head holds no table: a malformed answer, never a success.
    if (answer == nullptr || answerLength < kAnswerHeadBytes) return TK_ERR_PARSE_DATA;
    // Past this test at least one byte follows the head, so the loop below is entered. Each pass
    // either returns or sets `current`, which is why it can be released afterwards without a null
    // test.
    if (answerLength == kAnswerHeadBytes) return TK_ERR_NO_DATA;

    std::unique_ptr<DataRecordBuilder> current;
    int64_t position = kAnswerHeadBytes;
    while (position < answerLength) {
        AnswerBlock block;
        if (int code = ReadAnswerBlockHead(answer, answerLength, position, block)) return code;
        // A table without rows ends the whole call, and a record kept from an earlier table is
        // freed with `current`.
        if (position == block.end) return TK_ERR_NO_DATA;
        // The row loop below needs at least one column: with none, its cursor would never advance,
        // and front() on an empty list is undefined.
        if (block.columns.empty()) return TK_ERR_PARSE_DATA;

        std::vector<std::string> names;
        for (const AnswerColumn& column : block.columns) {
            names.emplace_back();
            if (!Utf8ToAnsi(column.name.c_str(), names.back())) return TK_ERR_OUT_OF_MEMORY;
        }
        // Rows are counted (and the codes of a text first column read) before anything is made.
        const bool textCodes = block.columns.front().wireType == kWireUtf8;
        std::vector<std::string> codes;
        // A separate cursor for the counting walk; `position` has to stay at the first row for
        // ReadAnswerRows.
        int64_t cursor = position;
        while (cursor < block.end) {
            for (size_t c = 0; c < block.columns.size(); ++c) {
                const int wireType = block.columns[c].wireType;
                std::string code;
                int status = c == 0 && textCodes ? ReadAnswerString(answer, cursor, wireType, block.end, code)
                                                 : SkipAnswerValue(answer, cursor, wireType, block.end);
                if (status != TK_SUCCESS) return status;
                // Added for every row, even when the first column is no text and the code stays
                // empty, so that the size of `codes` is the row count.
                if (c == 0) codes.push_back(std::move(code));
            }
        }
        // Placed after the walk, so a table that cannot be read is not counted, and before the
        // record is made, so a refused count yields no record.
        if (int code = FlowAuthAndCount(GetCpsFlowAccess(), GetLoginInfoMgr().GetToken().c_str(), 1, 0, nullptr))
            return code;

        const int64_t rows = static_cast<int64_t>(codes.size());
        const int64_t columns = static_cast<int64_t>(names.size());
        auto builder = std::make_unique<DataRecordBuilder>();
        int code = builder->Create(ResultBudget(rows, columns, 1, 1.0f) + (block.end - position));
        if (code == TK_SUCCESS) code = builder->CopyCodes(codes);
        // The names cover every column, the first included, so that column supplies both the codes
        // and an indicator of its own.
        if (code == TK_SUCCESS) code = builder->CopyIndicators(names);
        if (code == TK_SUCCESS) code = builder->CopyDates({GetLocalDateString()});
        // Three rows of two columns take 6 cells. They are not zeroed, so the record must not
        // leave this method unless ReadAnswerRows has succeeded.
        if (code == TK_SUCCESS) code = builder->AllocValuesForWrite(rows * columns);
        if (code == TK_SUCCESS) {
            code = ReadAnswerRows(builder->Arena(), answer, position, block, builder->Record()->valueArray,
                                  rows * columns);
        }
        // Frees the unfinished record and any earlier one; `*result` has not been written yet.
        if (code != TK_SUCCESS) return code;
        current = std::move(builder);
    }
    *result = current->Release();
    return TK_SUCCESS;
}

}  // namespace tavrin
