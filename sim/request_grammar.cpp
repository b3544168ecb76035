/*
 * Splits request texts into lines that begin with a dollar sign and checks or reads their keys and
 * values. It reports failure in three styles: ParseRequestText skips lines it cannot read,
 * CheckSharedGrammar and RequestGrammar return the first fault as text, and the small readers such
 * as RequestLines and FieldValue throw RequestFault. A RequestGrammar is built by chained calls in
 * the order of the expected lines and then applied with Check. Check expects a text that already
 * passed CheckSharedGrammar, because it strips the first character of a line without testing for
 * an empty one.
 */
#include "sim/request_grammar.h"

#include <algorithm>
#include <cctype>

#include "sim/text_helpers.h"

namespace tavrin_sim {
namespace {

// Returns at least one line, even for empty text. A final line break produces an empty last line,
// which CheckSharedGrammar uses to detect it.
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t from = 0;
    while (true) {
        // Only the pair CR LF separates lines; a lone CR or LF stays inside its line for
        // CheckSharedGrammar to report.
        const size_t at = text.find("\r\n", from);
        lines.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos) return lines;
        from = at + 2;
    }
}

// The comparison is case-sensitive, which is why bond appears in two spellings.
bool IsCallKind(const std::string& kind) {
    return kind == "edb" || kind == "bond" || kind == "BOND" || kind == "EDBDATE";
}

// True for empty text, so IsGuid tests the length of a group before calling this.
bool IsUpperHex(const std::string& text) {
    return std::all_of(text.begin(), text.end(),
                       [](unsigned char c) { return std::isdigit(c) != 0 || (c >= 'A' && c <= 'F'); });
}

// Supplies the end of the "must be" message in CheckField. The return after the switch covers a
// value outside the enumerators.
const char* ValueName(Value value) {
    switch (value) {
        case Value::Any:
        case Value::Token:
            return "any text";
        case Value::NonEmpty:
            return "not empty";
        case Value::Empty:
            return "empty";
        case Value::Codes:
            return "codes joined by commas, without blanks";
        case Value::Date:
            return "a date yyyy-mm-dd";
        case Value::Integer:
            return "a decimal integer";
        case Value::Guid:
            return "a GUID in upper-case hexadecimal";
    }
    return "?";
}

// Judges only the form of a value. Any and Token accept everything, including empty text.
bool ValueFits(Value value, const std::string& text) {
    switch (value) {
        case Value::Any:
        case Value::Token:
            return true;
        case Value::NonEmpty:
            return !text.empty();
        case Value::Empty:
            return text.empty();
        case Value::Codes: {
            if (text.empty() || text.find(' ') != std::string::npos) return false;
            // SplitAt keeps empty pieces, so A,,B and A, both fail the test below.
            const std::vector<std::string> codes = SplitAt(text, ',');
            return std::none_of(codes.begin(), codes.end(), [](const std::string& c) { return c.empty(); });
        }
        case Value::Date:
            // RequestDate reports a bad date by throwing; only the verdict matters here, so its
            // message is dropped.
            try {
                RequestDate(text, "date");
                return true;
            } catch (const RequestFault&) {
                return false;
            }
        case Value::Integer:
            // One leading minus is removed before the digit test, so -12 is judged as 12.
            return IsDigits(!text.empty() && text[0] == '-' ? text.substr(1) : text);
        case Value::Guid:
            return IsGuid(text);
    }
    return false;
}

// Indexes count from zero, while the messages count lines from one.
std::string LineLabel(size_t index) { return "line " + std::to_string(index + 1); }

}  // namespace

// Ignores the case of the key, and a parameter with an empty value counts as present.
bool RequestText::Has(const std::string& key) const {
    return std::any_of(params.begin(), params.end(), [&](const auto& param) { return EqualsNoCase(param.first, key); });
}

// The first matching parameter wins; the fallback stands in only for an absent key, not for an
// empty value.
std::string RequestText::Param(const std::string& key, const std::string& fallback) const {
    for (const auto& param : params) {
        if (EqualsNoCase(param.first, key)) return param.second;
    }
    return fallback;
}

// Fails only when the text does not begin with the kind marker. The output is cleared first, so
// nothing from an earlier parse survives even then.
bool ParseRequestText(const std::string& text, RequestText& out) {
    out = RequestText{};
    if (text.compare(0, 2, "$-") != 0) return false;
    const std::vector<std::string> lines = SplitLines(text);
    out.kind = lines[0].substr(2);
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        // Lines without the leading dollar sign are skipped, not reported; strictness is left to
        // CheckSharedGrammar.
        if (line.empty() || line[0] != '$') continue;
        // The first equals sign separates key from value, so $a=b=c gives key a and value b=c.
        // Without one, the rest of the line is the key and the value is empty.
        const size_t eq = line.find('=');
        const std::string key = line.substr(1, eq == std::string::npos ? std::string::npos : eq - 1);
        const std::string value = eq == std::string::npos ? std::string() : line.substr(eq + 1);
        const size_t paren = line.find('(');
        // Only the first name line sets the name; a later one is stored as an ordinary parameter.
        if (key == "name" && out.name.empty()) {
            out.name = value;
        } else if (out.name.empty() && out.params.empty() && paren != std::string::npos &&
                   (eq == std::string::npos || paren < eq)) {
            // A call line ("$indicate(userid=...|...)", "$$indicatedetaile(...)"): its call name names it.
            const size_t begin = line.find_first_not_of('$');
            // For $indicate(userid=7) the name becomes indicate, while the parameter stored next
            // has the key indicate(userid and the value 7) with its bracket. A bracket after the
            // equals sign belongs to a value and does not lead here.
            out.name = line.substr(begin, paren - begin);
            out.params.emplace_back(key, value);
        } else {
            out.params.emplace_back(key, value);
        }
    }
    return true;
}

// Check uses the same answer to decide how many lines to skip, so a kind added here changes both
// the shared check and the line numbering of its grammars.
bool KindHasNameLine(const std::string& kind) {
    return kind == "api" || kind == "ofun" || kind == "fun" || kind == "rpt" || kind == "grp" || kind == "gop";
}

std::string CheckSharedGrammar(const std::string& text) {
    if (!IsValidUtf8(text)) return "request text is not valid UTF-8";
    const std::vector<std::string> lines = SplitLines(text);
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.empty()) {
            return i + 1 == lines.size() && i > 0 ? "request text ends with a line break"
                                                  : LineLabel(i) + " is empty";
        }
        if (line[0] != '$') return LineLabel(i) + " does not begin with \"$\"";
        if (line.find_first_of("\r\n") != std::string::npos) return LineLabel(i) + " holds a bare CR or LF";
    }
    // The size test refuses a marker with no kind after it.
    if (lines[0].compare(0, 2, "$-") != 0 || lines[0].size() == 2) return "line 1 is not \"$-\" and a request kind";
    const std::string kind = lines[0].substr(2);
    if (KindHasNameLine(kind)) {
        if (lines.size() < 2 || lines[1].compare(0, 6, "$name=") != 0 || lines[1].size() == 6)
            return "line 2 is not \"$name=\" and a name";
    } else if (IsCallKind(kind)) {
        // A missing second line becomes empty text, which has no bracket and so fails below before
        // back() could be called on it.
        const std::string& call = lines.size() < 2 ? std::string() : lines[1];
        // The name starts after one or two dollar signs. A bracket at or before that position
        // means the name is empty.
        const size_t begin = call.compare(0, 2, "$$") == 0 ? 2 : 1;
        const size_t paren = call.find('(');
        if (paren == std::string::npos || paren <= begin || call.back() != ')')
            return "line 2 is not a call \"$name(...)\"";
    }
    return std::string();
}

// The kind decides how many opening lines Check skips; the name serves only as the prefix of fault
// messages.
RequestGrammar::RequestGrammar(std::string kind, std::string name) : kind_(std::move(kind)), name_(std::move(name)) {}

// Starts a new line rule, so the order of these calls is the order of the lines expected in the
// text.
RequestGrammar& RequestGrammar::Line(const std::string& key, Value value) {
    lines_.emplace_back();
    lines_.back().leading.push_back(Field{key, value, false, std::string()});
    return *this;
}

// Opens a new line like Line, but the value must equal the given text. Value::Any is only a
// placeholder, as CheckField compares fixed fields before looking at the value kind.
RequestGrammar& RequestGrammar::Fixed(const std::string& key, const std::string& text) {
    lines_.emplace_back();
    lines_.back().leading.push_back(Field{key, Value::Any, true, text});
    return *this;
}

// Extends the line opened last. After Options the field is counted from the end of the line
// instead of the start.
RequestGrammar& RequestGrammar::Key(const std::string& key, Value value) {
    CurrentFields().push_back(Field{key, value, false, std::string()});
    return *this;
}

RequestGrammar& RequestGrammar::FixedKey(const std::string& key, const std::string& text) {
    CurrentFields().push_back(Field{key, Value::Any, true, text});
    return *this;
}

// Marks where a run of free options may stand in the current line. Line, Options and Key in that
// order describe a first field, any number of options, then a closing field. A second call on the
// same line replaces the required keys.
RequestGrammar& RequestGrammar::Options(std::vector<std::string> requiredKeys) {
    if (lines_.empty()) lines_.emplace_back();
    lines_.back().options = true;
    lines_.back().requiredOptions = std::move(requiredKeys);
    return *this;
}

// Describes a line that holds the dollar sign alone.
RequestGrammar& RequestGrammar::BareLine() {
    lines_.emplace_back();
    lines_.back().bare = true;
    return *this;
}

// Chooses the list that Key and FixedKey append to. The reference is good only until another line
// is added, since that can move the rules in memory.
std::vector<RequestGrammar::Field>& RequestGrammar::CurrentFields() {
    if (lines_.empty()) lines_.emplace_back();
    return lines_.back().options ? lines_.back().trailing : lines_.back().leading;
}

GrammarVerdict RequestGrammar::Check(const std::string& text) const {
    GrammarVerdict verdict;
    const std::vector<std::string> lines = SplitLines(text);
    const size_t first = KindHasNameLine(kind_) || IsCallKind(kind_) ? 2 : 1;
    // The sizes are unsigned, so a text shorter than its opening lines must be caught before
    // subtracting.
    const size_t count = lines.size() < first ? 0 : lines.size() - first;
    if (count != lines_.size()) {
        verdict.fault = name_ + " takes " + std::to_string(lines_.size()) + " lines after its name, not " +
                        std::to_string(count);
        return verdict;
    }
    for (size_t i = 0; i < lines_.size() && verdict.fault.empty(); ++i) {
        std::string fault = CheckLine(lines_[i], lines[first + i]);
        if (!fault.empty()) verdict.fault = name_ + " " + LineLabel(first + i) + ": " + fault;
    }
    return verdict;
}

std::string RequestGrammar::CheckLine(const LineRule& rule, const std::string& line) const {
    if (rule.bare) return line == "$" ? std::string() : "expected a line holding only \"$\"";
    const std::string body = line.substr(1);
    // A line with a single field is not split at commas, so a list such as $codes=A,B reaches
    // CheckField as one value.
    if (rule.leading.size() == 1 && !rule.options && rule.trailing.empty()) return CheckField(rule.leading[0], body);

    const std::vector<std::string> fields = SplitAt(body, ',');
    // Without options the number of fields must match exactly; with options this is the minimum,
    // which also keeps the subtraction for trailingStart from wrapping.
    const size_t fixedCount = rule.leading.size() + rule.trailing.size();
    if (fields.size() < fixedCount || (!rule.options && fields.size() != fixedCount))
        return std::to_string(fields.size()) + " fields, expected " + (rule.options ? "at least " : "") +
               std::to_string(fixedCount);
    for (size_t i = 0; i < rule.leading.size(); ++i) {
        std::string fault = CheckField(rule.leading[i], fields[i]);
        if (!fault.empty()) return fault;
    }
    // Closing fields are located from the end. With one leading field, one trailing field and five
    // in total, the trailing one is at index 4 and the options are at 1 to 3.
    const size_t trailingStart = fields.size() - rule.trailing.size();
    for (size_t i = 0; i < rule.trailing.size(); ++i) {
        std::string fault = CheckField(rule.trailing[i], fields[trailingStart + i]);
        if (!fault.empty()) return fault;
    }
    if (!rule.options) return std::string();
    std::vector<std::string> optionKeys;
    for (size_t i = rule.leading.size(); i < trailingStart; ++i) {
        const std::string& option = fields[i];
        // Empty option fields, as left by doubled commas, are tolerated and do not count as keys.
        if (option.empty()) continue;
        // The test covers the whole option, so a lower-case letter in the value is refused just as
        // one in the key.
        const bool lower = std::any_of(option.begin(), option.end(), [](unsigned char c) { return std::islower(c); });
        if (lower || option.find_first_of(" \t") != std::string::npos)
            return "option field " + std::to_string(i + 1) + " is not in upper case without blanks";
        // An option without an equals sign is its own key, so a bare word can satisfy a required
        // option.
        optionKeys.push_back(option.substr(0, option.find('=')));
    }
    // Required options may stand in any order and may repeat; only their presence is checked.
    for (const std::string& key : rule.requiredOptions) {
        if (std::find(optionKeys.begin(), optionKeys.end(), key) == optionKeys.end())
            return "the option text lacks " + key;
    }
    return std::string();
}

// The key must match exactly, including case. An unexpected key is cut to 40 characters in the
// message, so a long line cannot flood it.
std::string RequestGrammar::CheckField(const Field& field, const std::string& text) const {
    const size_t eq = text.find('=');
    const std::string key = text.substr(0, eq);
    if (eq == std::string::npos || key != field.key)
        return "expected the key \"" + field.key + "\", found \"" + key.substr(0, 40) + "\"";
    const std::string value = text.substr(eq + 1);
    if (field.fixed) {
        return value == field.text ? std::string() : "\"" + field.key + "\" must be \"" + field.text + "\"";
    }
    return ValueFits(field.value, value) ? std::string()
                                         : "\"" + field.key + "\" must be " + ValueName(field.value);
}

// Succeeds only when exactly one token field stands on the last line. With two, the output already
// holds the second when false is returned, so read it only after a true result.
bool FindApiToken(const std::string& text, std::string& token) {
    const size_t lastLine = text.rfind("\r\n");
    const std::string line = text.substr(lastLine == std::string::npos ? 0 : lastLine + 2);
    size_t found = 0;
    // Drops the leading dollar sign so that a token in first place is found too; the guard avoids
    // cutting past the end of an empty line.
    for (const std::string& field : SplitAt(line.substr(line.empty() ? 0 : 1), ',')) {
        if (field.compare(0, 6, "token=") != 0) continue;
        token = field.substr(6);
        ++found;
    }
    return found == 1;
}

// A count of 0 accepts any number of lines. Otherwise the returned vector has exactly that many,
// so callers may index it without further tests.
std::vector<std::string> RequestLines(const std::string& text, size_t count) {
    const std::string fault = CheckSharedGrammar(text);
    if (!fault.empty()) throw RequestFault(fault);
    std::vector<std::string> lines = SplitLines(text);
    if (count != 0 && lines.size() != count)
        throw RequestFault("expected " + std::to_string(count) + " lines, got " + std::to_string(lines.size()));
    return lines;
}

// The 2 stands for the dollar sign and the equals sign: for the key name, the first 6 characters
// must be $name= and the rest is returned. An empty value is allowed.
std::string LineValue(const std::string& line, const std::string& key) {
    if (line.compare(0, key.size() + 2, "$" + key + "=") != 0) throw RequestFault("expected the line " + key);
    return line.substr(key.size() + 2);
}

// Does the same for one comma-separated field, which has no dollar sign of its own.
std::string FieldValue(const std::string& field, const std::string& key) {
    if (field.compare(0, key.size() + 1, key + "=") != 0) throw RequestFault("expected the key " + key);
    return field.substr(key.size() + 1);
}

// Keeps empty pieces, so a,,b gives three and empty text gives one empty piece. The result is
// never empty, which makes front() and back() valid for callers.
std::vector<std::string> SplitAt(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    size_t from = 0;
    while (true) {
        const size_t at = text.find(separator, from);
        pieces.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos) return pieces;
        from = at + 1;
    }
}

// Empty text is refused as well, because it splits into one empty piece.
std::vector<std::string> StrictFields(const std::string& text) {
    std::vector<std::string> fields = SplitAt(text, ',');
    if (std::any_of(fields.begin(), fields.end(), [](const std::string& field) { return field.empty(); }))
        throw RequestFault("empty field");
    return fields;
}

// The lenient counterpart of StrictFields: empty pieces are removed, so empty text gives an empty
// vector.
std::vector<std::string> SplitPieces(const std::string& text, char separator) {
    std::vector<std::string> pieces = SplitAt(text, separator);
    pieces.erase(std::remove(pieces.begin(), pieces.end(), std::string()), pieces.end());
    return pieces;
}

// Demands the given keys in the given order with nothing left over. The list of keys must not be
// empty, since the last message names its final entry.
OrderedPairs StrictPairs(const std::string& fields, char separator, const std::vector<std::string>& keys) {
    const std::vector<std::string> pieces = SplitAt(fields, separator);
    OrderedPairs pairs;
    for (size_t k = 0; k < keys.size(); ++k) {
        // Tested before pieces is indexed, so a text that ends early is reported by the first key
        // it lacks.
        if (k == pieces.size()) throw RequestFault("missing key " + keys[k] + " in: " + fields);
        const size_t equals = pieces[k].find('=');
        if (equals == std::string::npos || pieces[k].compare(0, equals, keys[k]) != 0 || equals != keys[k].size())
            throw RequestFault("expected key " + keys[k] + " in: " + fields);
        pairs.emplace_back(keys[k], pieces[k].substr(equals + 1));
    }
    if (pieces.size() != keys.size()) throw RequestFault("unexpected fields after " + keys.back() + " in: " + fields);
    return pairs;
}

// Returns a reference into the pairs, so they must outlive its use. The first of several equal
// keys is taken, and a missing one throws.
const std::string& ValueOf(const OrderedPairs& pairs, const std::string& key) {
    for (const auto& pair : pairs) {
        if (pair.first == key) return pair.second;
    }
    throw RequestFault("missing key " + key);
}

// Turns the parser's invalid_argument into a RequestFault with the same message, the type that
// ValueFits and other callers catch.
int RequestDate(const std::string& text, const char* what) {
    try {
        return ParseRequestDate(text, what);
    } catch (const std::invalid_argument& e) {
        throw RequestFault(e.what());
    }
}

// Five groups of 8, 4, 4, 4 and 12 digits joined by dashes. Braces and lower-case letters are
// refused, and the group count is checked before the groups are indexed.
bool IsGuid(const std::string& text) {
    const std::vector<std::string> groups = SplitAt(text, '-');
    const size_t sizes[] = {8, 4, 4, 4, 12};
    if (groups.size() != 5) return false;
    for (size_t i = 0; i < 5; ++i) {
        if (groups[i].size() != sizes[i] || !IsUpperHex(groups[i])) return false;
    }
    return true;
}

}  // namespace tavrin_sim
