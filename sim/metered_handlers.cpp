/*
 * Answers three families of requests against the simulated market: user-block lists and members,
 * screening scripts, and the completion of bare codes to full ones. Registration binds the
 * handlers to their request keys and gives them the sessions or token they check. A handler first
 * validates the message strictly and throws std::invalid_argument when it is out of form, then
 * computes its rows and encodes them. User blocks are answered as JSON, the other two as binary
 * tables. An unknown block and a wrong screening token are ordinary outcomes and get an answer
 * instead of an exception.
 */
#include "sim/metered_handlers.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "sim/json_text.h"
#include "sim/request_grammar.h"
#include "sim/table_encoder.h"
#include "sim/text_helpers.h"

namespace tavrin_sim {
namespace {

constexpr const char* kBlockNotFoundCode = "2001";
// Used for a block given without "@date". It lies after the listing date of every sector member,
// so such a request gets the whole sector.
constexpr int kScreeningDefaultDate = 20241231;

std::string JsonAnswer(const Json::Value& value) { return WriteJsonCompact(value); }

// compare clips the length to what the text has, so a text shorter than the prefix is simply
// unequal.
bool StartsWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

// ---- User blocks -------------------------------------------------------------------------------

// The fields of a user-block message, its separators all of one form, and the user an issued one.
void CheckUserBlockMessage(const BusinessRequest& request, const IssuedSessions& sessions, const char* service) {
    const std::string& text = request.frame.text;
    const bool utf8 = text.find(kUserBlockSeparatorUtf8) != std::string::npos;
    const bool gbk = text.find(kUserBlockSeparatorGbk) != std::string::npos;
    // Equal flags mean that neither separator occurs or that both do, and either case is refused.
    if (utf8 == gbk) throw std::invalid_argument("separators missing or of two forms");
    if (utf8 && !IsValidUtf8(text)) throw std::invalid_argument("message is not UTF-8");
    const auto& fields = request.text.params;
    // Guards the indexing below and the params.back() in UserBlockArgument: id, service, "api",
    // "1", then the JSON argument.
    if (fields.size() != 5) throw std::invalid_argument("expected six fields");
    sessions.RequireUniqueIdN(fields[0].second);
    if (fields[1].second != service) throw std::invalid_argument(std::string("service is not ") + service);
    if (fields[2].second != "api" || fields[3].second != "1") throw std::invalid_argument("expected api and 1");
}

// The JSON argument, which must be exactly the compact form of its value.
Json::Value UserBlockArgument(const BusinessRequest& request) {
    // Relies on CheckUserBlockMessage having run first, since back() needs a non-empty list.
    const std::string& text = request.text.params.back().second;
    Json::Value value;
    // Writing the parsed value back and comparing the texts catches input that parses but is
    // spelled differently, such as with extra spaces. The size test limits the object to one
    // member.
    if (!ParseJsonText(text, value) || !value.isObject() || value.size() != 1 || text != WriteJsonCompact(value))
        throw std::invalid_argument("argument is not one compact JSON member: " + text);
    return value;
}

// Builds the success envelope: Code is the text "0", not a number, and the list sits in Data under
// the given name.
Json::Value Success(const char* listName, Json::Value list) {
    Json::Value answer(Json::objectValue);
    answer["Code"] = "0";
    answer["Msg"] = "";
    answer["Data"] = Json::Value(Json::objectValue);
    answer["Data"][listName] = std::move(list);
    return answer;
}

Answer AnswerBlockList(const BusinessRequest& request, const IssuedSessions& sessions) {
    CheckUserBlockMessage(request, sessions, "UserBlockService");
    const Json::Value argument = UserBlockArgument(request);
    // The argument is const, so looking up a missing member yields a null value and inserts
    // nothing. Null is not an int, so an object with some other member is refused here too.
    if (!argument["SearchType"].isInt() || argument["SearchType"].asInt() != 1)
        throw std::invalid_argument("expected SearchType 1");
    Json::Value list(Json::arrayValue);
    for (const UserBlock& block : UserBlocks()) {
        Json::Value item(Json::objectValue);
        item["BlockId"] = block.id;
        item["BlockName"] = block.name;
        list.append(item);
    }
    return Answer::Data(JsonAnswer(Success("BlockList", list)), false);
}

Answer AnswerBlockMembers(const BusinessRequest& request, const Market& market, const IssuedSessions& sessions) {
    CheckUserBlockMessage(request, sessions, "UserStockService");
    const Json::Value argument = UserBlockArgument(request);
    if (!argument["BlockId"].isString()) throw std::invalid_argument("expected a text BlockId");
    const std::string id = argument["BlockId"].asString();
    for (const UserBlock& block : UserBlocks()) {
        if (block.id != id) continue;
        Json::Value list(Json::arrayValue);
        for (const std::string& code : block.members) {
            Json::Value item(Json::objectValue);
            item["SecuCode"] = code;
            // The result of Find is used without a null test, so every member code in UserBlocks
            // has to exist in the market's table.
            item["SecuName"] = market.Find(code)->name;
            list.append(item);
        }
        return Answer::Data(JsonAnswer(Success("StockList", list)), false);
    }
    // An unknown id is reported inside the answer, with a code other than "0" and no Data member.
    Json::Value answer(Json::objectValue);
    answer["Code"] = kBlockNotFoundCode;
    answer["Msg"] = "block not found";
    return Answer::Data(JsonAnswer(answer), false);
}

// ---- Screening -----------------------------------------------------------------------------

struct Condition {
    // The name titles the result column and is what the filter expression and ORDERBY refer to.
    std::string name;
    std::string indicator;
    std::string date;  // "yyyy-mm-dd" or empty
};

// Bytes from 0x80 up count as name characters, so names in multi-byte UTF-8 stay whole. The cast
// comes first because isalnum is undefined for negative values.
bool IsNameChar(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return std::isalnum(u) != 0 || c == '_' || u >= 0x80;
}

// "#NAME=zr_css('A'[,'B'...])".
Condition ParseCondition(const std::string& line) {
    // The caller has removed the leading "$". For "#C1=zr_css('CLOSE','2024-06-07')" the equals
    // sign is at 3, the name is "C1", the indicator CLOSE and the date 2024-06-07. An equals sign
    // before position 2 would leave no name.
    const size_t equals = line.find('=');
    const std::string head = "=zr_css(";
    if (equals == std::string::npos || line.compare(equals, head.size(), head) != 0 || line.back() != ')' ||
        equals < 2)
        throw std::invalid_argument("condition line out of form: " + line);
    Condition condition;
    condition.name = line.substr(1, equals - 1);
    const std::string args = line.substr(equals + head.size(), line.size() - equals - head.size() - 1);
    std::vector<std::string> values;
    // The split ignores quotes, so a comma inside a quoted argument leaves pieces that fail the
    // quote test.
    for (const std::string& arg : SplitPieces(args, ',')) {
        if (arg.size() < 2 || arg.front() != '\'' || arg.back() != '\'')
            throw std::invalid_argument("condition argument not quoted: " + arg);
        values.push_back(arg.substr(1, arg.size() - 2));
    }
    if (values.empty() || condition.name.empty()) throw std::invalid_argument("condition without arguments");
    condition.indicator = values[0];
    // Only a second argument shaped like a date is kept. Anything else there, and any further
    // argument, has no effect on the condition.
    if (values.size() > 1 && values[1].size() == 10 && values[1][4] == '-') condition.date = values[1];
    return condition;
}

// The expression as the client must send it.
void CheckExpression(const std::string& expression) {
    if (std::count(expression.begin(), expression.end(), '\'') % 2 != 0) throw std::invalid_argument("unbalanced quotes");
    for (const char* wide : {"\xEF\xBC\x8C", "\xEF\xBC\x88", "\xEF\xBC\x89"}) {
        if (expression.find(wide) != std::string::npos) throw std::invalid_argument("full-width punctuation left");
    }
    // Finds D( or d( standing as a call of its own. ROUND( passes, because its D follows a name
    // character.
    for (size_t at = 0; at + 1 < expression.size(); ++at) {
        if ((expression[at] == 'D' || expression[at] == 'd') && expression[at + 1] == '(' &&
            (at == 0 || !IsNameChar(expression[at - 1])))
            throw std::invalid_argument("date call left in the expression");
    }
    // Every compared value: empty, a date #..#, digits, or quoted.
    size_t from = 0;
    while ((from = expression.find('=', from)) != std::string::npos) {
        size_t end = expression.size();
        // The value ends at the nearest connective. find returns the largest size_t when there is
        // none, so min then keeps the end of the expression.
        for (const char* connective : {" and ", " or ", " not "}) end = std::min(end, expression.find(connective, from));
        const std::string value = Trim(expression.substr(from + 1, end - from - 1));
        const bool digits = !value.empty() && std::all_of(value.begin(), value.end(), [](unsigned char c) {
            return std::isdigit(c) != 0;
        });
        // A decimal has to be quoted: A=5.5 is refused because the point is not a digit, while
        // A='5.5' passes and PassesFilter strips the quotes. Operators that end in "=" are checked
        // as well; a plain < or > is not.
        if (!value.empty() && value[0] != '#' && !digits && value[0] != '\'')
            throw std::invalid_argument("compared value not quoted: " + value);
        from = end;
    }
}

bool Compare(double left, const std::string& op, double right) {
    if (op == ">") return left > right;
    if (op == "<") return left < right;
    if (op == ">=") return left >= right;
    if (op == "<=") return left <= right;
    // Exact equality works for values of two decimals: a whole number divided by 100.0 and the
    // same decimal read by strtod round to the same double.
    if (op == "=") return left == right;
    return left != right;  // "!=" and "<>"
}

// "NAME op number" comparisons joined by " and " filter; other clauses keep every row.
bool PassesFilter(const std::string& expression, const std::vector<Condition>& conditions,
                  const std::vector<double>& values) {
    std::string rest = expression;
    while (!rest.empty()) {
        // Only " and " separates clauses. In "A>5 or B>3" the number text becomes "5 or B>3",
        // which does not parse in full, so the clause is skipped and the row stays.
        const size_t cut = rest.find(" and ");
        std::string clause = rest.substr(0, cut);
        rest = cut == std::string::npos ? std::string() : rest.substr(cut + 5);
        const size_t op = clause.find_first_of("<>=!");
        if (op == std::string::npos) continue;
        // For "C1>=10" the operator runs from 2 to 4, giving the name "C1", the operator ">=" and
        // the limit 10.
        size_t opEnd = clause.find_first_not_of("<>=!", op);
        if (opEnd == std::string::npos) continue;
        const std::string name = Trim(clause.substr(0, op));
        std::string number = Trim(clause.substr(opEnd));
        if (number.size() >= 2 && number.front() == '\'' && number.back() == '\'') number = number.substr(1, number.size() - 2);
        char* parsed = nullptr;
        const double limit = std::strtod(number.c_str(), &parsed);
        if (number.empty() || parsed == nullptr || *parsed != '\0') continue;
        for (size_t i = 0; i < conditions.size(); ++i) {
            // values[i] belongs to conditions[i]. A clause whose name matches no condition drops
            // nothing.
            if (conditions[i].name == name && !Compare(values[i], clause.substr(op, opEnd - op), limit)) return false;
        }
    }
    return true;
}

Answer AnswerScreening(const BusinessRequest& request, const Market& market, const std::string& screeningToken) {
    const std::vector<std::string> lines = RequestLines(request.frame.text);
    if (lines.size() < 3 || lines[0] != "$--filter" || !StartsWith(lines[1], "$secucode="))
        throw std::invalid_argument("expected $--filter, $secucode= and $token=");
    // Tested before the rest of the script is parsed, so a wrong token gives this error even when
    // later lines are malformed.
    if (lines.back() != "$token=" + screeningToken)
        return Answer::Error('g', NumberedErrorText("screening token is not valid", kTokenUnknownNumber));

    std::vector<std::string> codes;
    const std::string codeText = lines[1].substr(10);
    if (StartsWith(codeText, "B_")) {
        int date = kScreeningDefaultDate;
        const size_t at = codeText.find('@');
        if (at != std::string::npos) {
            const std::string digits = codeText.substr(at + 1);
            if (digits.size() != 8 || !IsDigits(digits) || !IsValidDate(std::atoi(digits.c_str())))
                throw std::invalid_argument("block date is not yyyymmdd");
            date = std::atoi(digits.c_str());
        }
        // "B_0001@20240607" has its "@" at 6, so four characters from position 2 give the sector
        // "0001". The date leaves out members listed later.
        codes = market.SectorMembers(codeText.substr(2, at == std::string::npos ? std::string::npos : at - 2), date);
    } else {
        if (codeText.find(' ') != std::string::npos || codeText.find('@') != std::string::npos)
            throw std::invalid_argument("code list out of form");
        for (const std::string& code : SplitPieces(codeText, ',')) {
            if (code != Upper(code)) throw std::invalid_argument("codes are not upper case");
            // Unknown codes are dropped without an error; the others keep their order and any
            // repeats. This also ensures that Find succeeds when the table is written.
            if (market.Find(code) != nullptr) codes.push_back(code);
        }
    }

    // The optional parts are read in a fixed order: conditions, expression, ORDERBY, TOP. Each
    // test uses line + 1 so that the closing token line is never consumed.
    size_t line = 2;
    std::vector<Condition> conditions;
    while (line + 1 < lines.size() && StartsWith(lines[line], "$#")) conditions.push_back(ParseCondition(lines[line++].substr(1)));
    std::string expression;
    if (line + 1 < lines.size() && StartsWith(lines[line], "$filterExpression=")) {
        expression = lines[line++].substr(18);
        CheckExpression(expression);
    }
    std::string orderBy;
    if (line + 1 < lines.size() && StartsWith(lines[line], "$ORDERBY=")) orderBy = lines[line++].substr(9);
    // -1 means no limit, which keeps it apart from TOP=0, an empty table.
    int top = -1;
    if (line + 1 < lines.size() && StartsWith(lines[line], "$TOP=")) {
        const std::string count = lines[line++].substr(5);
        if (!IsDigits(count)) throw std::invalid_argument("TOP is not a number");
        top = std::atoi(count.c_str());
    }
    // A repeated, unknown or misplaced line stops the reading early and is caught here, because
    // only the token line may remain.
    if (line + 1 != lines.size()) throw std::invalid_argument("unexpected line " + lines[line]);

    struct Row {
        std::string code;
        std::vector<double> values;
    };
    std::vector<Row> rows;
    for (const std::string& code : codes) {
        // Values are added in condition order; the filter, the sort and the table columns all
        // depend on that.
        Row row{code, {}};
        for (const Condition& condition : conditions)
            row.values.push_back(ScreeningValue(market, code, condition.indicator, condition.date));
        if (PassesFilter(expression, conditions, row.values)) rows.push_back(std::move(row));
    }
    if (!orderBy.empty()) {
        const std::vector<std::string> parts = SplitPieces(orderBy, ',');
        // The number of conditions serves as "not found". When two conditions share the name, the
        // later one is used.
        size_t column = conditions.size();
        for (size_t i = 0; i < conditions.size(); ++i) {
            if (!parts.empty() && conditions[i].name == parts[0]) column = i;
        }
        if (column == conditions.size()) throw std::invalid_argument("ORDERBY names no condition");
        const bool descending = parts.size() > 1 && parts[1] == "DESC";
        // Stable, so rows with equal values keep the order of the code list and repeated requests
        // agree.
        std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
            return descending ? a.values[column] > b.values[column] : a.values[column] < b.values[column];
        });
    }
    // Cutting after the sort makes TOP keep the first rows of the requested order, not of the code
    // list.
    if (top >= 0 && rows.size() > static_cast<size_t>(top)) rows.resize(static_cast<size_t>(top));

    TableEncoder table("filter");
    table.AddColumn("SECUCODE", WireType::Utf8).AddColumn("SECURITYSHORTNAME", WireType::Utf8);
    for (const Condition& condition : conditions) table.AddColumn(condition.name, WireType::Double);
    for (const Row& row : rows) {
        std::vector<CellValue> cells = {CellValue::Text(row.code), CellValue::Text(market.Find(row.code)->name)};
        for (double value : row.values) cells.push_back(CellValue::Real(value));
        table.AddRow(cells);
    }
    return Answer::Data(EncodeAnswerBody({table}), false);
}

// ---- Full codes of a category --------------------------------------------------------------

bool InCategory(const Security& security, int category) {
    // Growth-board shares count as shares along with both exchanges' own types. A category outside
    // 1 to 4 matches nothing, so the table comes back empty.
    switch (category) {
        case 1:
            return security.securityType == 1 || security.securityType == 2 || security.securityType == 216;
        case 2:
            return security.securityType == 3 || security.securityType == 4;
        case 3:
            return security.securityType == 222;
        case 4:
            return security.securityType == 236;
    }
    return false;
}

bool OnMarket(const Security& security, int market) {
    // 1 accepts any market, 2 only Shanghai and 3 only Shenzhen; other numbers match nothing.
    return market == 1 || (market == 2 && security.market == kShanghai) || (market == 3 && security.market == kShenzhen);
}

Answer AnswerFullCodes(const BusinessRequest& request, const Market& market) {
    const int category = std::atoi(request.text.Param("SecuType").c_str());
    // SecuMarket shares a line with SecuType, as in "$SecuType=1,SecuMarket=2", so it is cut from
    // the raw text. The 12 below is the length of ",SecuMarket=", and atoi stops at the first
    // character that is not a digit.
    const std::string fields = request.frame.text.substr(request.frame.text.rfind("$SecuType="));
    const int onMarket = std::atoi(fields.substr(fields.find(",SecuMarket=") + 12).c_str());
    TableEncoder table("100000000031553");
    table.AddColumn("CODE", WireType::Utf8).AddColumn("FULLCODE", WireType::Utf8);
    for (const std::string& code : SplitPieces(request.text.Param("secucode"), ',')) {
        const std::string digits = code.substr(0, code.find('.'));
        for (const Security& security : market.Securities()) {
            // Only the part before the point is compared, so the category settles codes used
            // twice: "000001" gives 000001.SZ for category 1 and 000001.SH for category 2. A code
            // without a match adds no row.
            if (security.code.substr(0, security.code.find('.')) != digits) continue;
            if (InCategory(security, category) && OnMarket(security, onMarket))
                table.AddRow({CellValue::Text(code), CellValue::Text(security.code)});
        }
    }
    return Answer::Data(EncodeAnswerBody({table}), false);
}

}  // namespace

// The order here is the order of the block list answer. The ids are what a member request has to
// send back.
const std::vector<UserBlock>& UserBlocks() {
    static const std::vector<UserBlock> blocks = {
        {"001.U", "\xE8\x87\xAA\xE9\x80\x89\xE8\x82\xA1", {"600000.SH", "000001.SZ", "600519.SH"}},
        {"002.U", "Banks", {"600036.SH", "601398.SH"}},
        {"003.U", "", {"300750.SZ"}},
    };
    return blocks;
}

double ScreeningValue(const Market& market, const std::string& code, const std::string& indicator,
                      const std::string& date) {
    if (indicator == "CLOSE" && !date.empty()) {
        // Turns "2024-06-07" into 20240607. The fixed positions need a date of ten characters,
        // which ParseCondition ensures for any date it keeps.
        const int day = std::atoi((date.substr(0, 4) + date.substr(5, 2) + date.substr(8, 2)).c_str());
        const std::optional<double> close = market.Close(code, day);
        // A day without a bar falls through to the hashed value, so every cell still gets a
        // number.
        if (close) return *close;
    }
    uint32_t hash = 2166136261u;
    // The value depends only on code, indicator and date, so repeated requests agree. The "|"
    // keeps the parts apart: "A" with "BC" hashes differently from "AB" with "C" in practice.
    for (char c : code + "|" + indicator + "|" + date) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
    // A remainder of 1234 becomes 1734 and then 17.34.
    return std::round(static_cast<double>(hash % 9000 + 500)) / 100.0;  // 5.00 to 94.99
}

// The lambdas hold their own copies of the sessions and the token, so the handlers do not depend
// on the arguments after this call returns.
void RegisterMeteredHandlers(HandlerRegistry& registry, IssuedSessions sessions, std::string screeningToken) {
    registry.Add(kUserBlockKind, "1001", [sessions](const BusinessRequest& request, const Market&) {
        return AnswerBlockList(request, sessions);
    });
    registry.Add(kUserBlockKind, "1002", [sessions](const BusinessRequest& request, const Market& market) {
        return AnswerBlockMembers(request, market, sessions);
    });
    registry.Add("-filter", "", [screeningToken](const BusinessRequest& request, const Market& market) {
        return AnswerScreening(request, market, screeningToken);
    });
    // The full-code handler needs no session or token and is registered directly. Its grammar
    // names the fields that AnswerFullCodes reads, so the two must change together.
    registry.Add(RequestGrammar("fun", "100000000031553")
                     .Line("secucode", Value::Codes)
                     .Line("SecuType", Value::Integer)
                     .Key("SecuMarket", Value::Integer),
                 AnswerFullCodes);
}

}  // namespace tavrin_sim
