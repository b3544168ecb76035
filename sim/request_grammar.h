#pragma once
// How the business servers read a request text, and how each handler declares the text it takes.
//
// Every request text follows one grammar, checked before any handler runs:
//   - lines joined by "\r\n", each beginning with "$"; no "\r\n" after the last line and no other
//     line break inside a line; the whole text well-formed UTF-8;
//   - line 1 is "$-" and the request kind; for the kinds that name a function ("api", "ofun",
//     "fun", "rpt", "grp", "gop") line 2 is "$name=" and the name; for the economic-database
//     kinds line 2 is a call "$name(...)" (or "$$name(...)") whose call name names the request.
//
// A handler declares, when it registers, the lines that follow line 2, in order. For example the
// time series text "$secucode=A.SH,B.SZ" + "$subfname=CLOSE,StartDate=...,<options>,token=...,SessionId=...":
//
//   registry.Add(RequestGrammar("api", "zr_csd_2")
//                    .Line("secucode", Value::Codes)
//                    .Line("subfname", Value::NonEmpty)
//                    .Key("StartDate", Value::Date)
//                    .Key("EndDate", Value::Date)
//                    .Options({"PARATYPE", "PERIOD"})  // the option text, holding at least these keys
//                    .Key("token", Value::Token)
//                    .Key("SessionId", Value::Guid),
//                AnswerCsd);
//
//   Line(key, value)   a new line "$key=value"; a line with nothing after its first key takes the
//                      rest of the line as its value (commas included), else the line is split at ","
//   Key(key, value)    ",key=value" on the current line
//   Fixed(key, text)   Line or Key with exactly this value (FixedKey for the ",key=text" form)
//   Options(keys)      the caller's option text at this place: fields "KEY=VALUE" or "KEY" in upper
//                      case without blanks, holding every key named (empty fields are tolerated)
//   BareLine()         a line holding only "$"
// Keys are compared exactly, case included, and must come in the declared order with nothing
// before, between or after them. A text that breaks the grammar is answered with 'k' and the reason
// in the request log.
//
// Every "api" text carries the session token as the one field "token=" of its last line, whether
// or not its handler declares a grammar (a Token value only marks the field's place). The business
// server checks it for every server and handler alike: an empty token, or one that no login of
// this service issued, is answered with the 'g' reply that the client reads as "insufficient user
// access".
// Handlers registered without a grammar read their texts with the strict readers at the end of
// this file; they get the shared grammar and the token rule alone.
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tavrin_sim {

// A parsed request text: "$-kind", "$name=..." (or a call line "$call(...)", whose call name
// becomes the name), then "$key=value" lines joined by "\r\n". Handlers read their values here.
struct RequestText {
    std::string kind;
    std::string name;
    std::vector<std::pair<std::string, std::string>> params;  // in text order, "$name" excluded

    bool Has(const std::string& key) const;
    // The value of the first line with `key` (compared without regard to case); `fallback` when absent.
    std::string Param(const std::string& key, const std::string& fallback = "") const;
};
// False when the text does not start with "$-". Reads leniently; the grammar below judges.
bool ParseRequestText(const std::string& text, RequestText& out);

// The shared grammar of every request text: an empty text when `text` follows it, else the reason.
std::string CheckSharedGrammar(const std::string& text);

enum class Value {
    Any,       // anything, also nothing
    NonEmpty,  // at least one character
    Empty,     // nothing ("$secucode=" of a function that takes no codes)
    Codes,     // codes joined by ",": no empty code, no blank
    Date,      // "yyyy-mm-dd", a real date
    Integer,   // decimal digits, an optional "-" before them
    Guid,      // "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX", upper-case hexadecimal
    Token,     // the session token's place; its issue is checked by the server (see above)
};

// What a check found.
struct GrammarVerdict {
    std::string fault;  // empty: the text follows the grammar
};

class RequestGrammar {
public:
    RequestGrammar(std::string kind, std::string name);

    RequestGrammar& Line(const std::string& key, Value value);
    RequestGrammar& Fixed(const std::string& key, const std::string& text);
    RequestGrammar& Key(const std::string& key, Value value);
    RequestGrammar& FixedKey(const std::string& key, const std::string& text);
    RequestGrammar& Options(std::vector<std::string> requiredKeys);
    RequestGrammar& BareLine();

    const std::string& kind() const { return kind_; }
    const std::string& name() const { return name_; }
    // Checks a whole text whose shared grammar already holds.
    GrammarVerdict Check(const std::string& text) const;

private:
    struct Field {
        std::string key;
        Value value = Value::Any;
        bool fixed = false;
        std::string text;  // the fixed value
    };
    struct LineRule {
        bool bare = false;
        std::vector<Field> leading;  // the line's own key first
        bool options = false;
        std::vector<std::string> requiredOptions;
        std::vector<Field> trailing;  // after the options
    };
    std::vector<Field>& CurrentFields();
    std::string CheckLine(const LineRule& rule, const std::string& line) const;
    std::string CheckField(const Field& field, const std::string& text) const;

    std::string kind_;
    std::string name_;
    std::vector<LineRule> lines_;
};

// True for the kinds whose line 2 is "$name=".
bool KindHasNameLine(const std::string& kind);

// The session token of an "api" text: the value of the one field "token=" of its last line.
// False when the text has no such field or more than one.
bool FindApiToken(const std::string& text, std::string& token);

// ---- Strict readers for the handlers that read their texts by hand. ----
// Each throws RequestFault naming what is out of form; the business server answers it with 'k'.
struct RequestFault : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// The lines of a text that follows the shared grammar, each with its "$"; `count` lines exactly
// when `count` is not 0.
std::vector<std::string> RequestLines(const std::string& text, size_t count = 0);
// The value of a line "$key=value" whose key is exactly `key`.
std::string LineValue(const std::string& line, const std::string& key);
// The value of a field "key=value" whose key is exactly `key`.
std::string FieldValue(const std::string& field, const std::string& key);
// Every piece of `text` between `separator`s, empty ones included.
std::vector<std::string> SplitAt(const std::string& text, char separator);
// The pieces of `text` between commas; an empty piece is refused.
std::vector<std::string> StrictFields(const std::string& text);
// The non-empty pieces of `text` between `separator`s.
std::vector<std::string> SplitPieces(const std::string& text, char separator);

using OrderedPairs = std::vector<std::pair<std::string, std::string>>;
// "key=value" fields separated by `separator`, whose keys must be exactly `keys` in this order
// (case included).
OrderedPairs StrictPairs(const std::string& fields, char separator, const std::vector<std::string>& keys);
// The value of `key` in pairs that StrictPairs read.
const std::string& ValueOf(const OrderedPairs& pairs, const std::string& key);

// "yyyy-mm-dd", a real date, as yyyymmdd.
int RequestDate(const std::string& text, const char* what);
// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" in upper-case hexadecimal.
bool IsGuid(const std::string& text);

}  // namespace tavrin_sim
