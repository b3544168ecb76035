/*
 * Keeps, for each kind of data call, a map from indicator name to the security types whose values
 * are percentages, and answers lookups in it. Refresh fills empty lists from the cache file, then,
 * when due, runs the service request, whose ParseAnswer builds new lists, swaps them in and
 * rewrites that file. FlagPercentIndicators reads whatever lists are in place at that moment.
 * listsLock_ covers the lists and the file, while refreshLock_ lets one thread at a time test and
 * request.
 */
#include "requests/percent_flag.h"

#include <cstdio>
#include <memory>

#include "core/lasting_instance.h"
#include "core/log_writer.h"
#include "core/text_helpers.h"
#include "core/timing.h"
#include "interface/TavrinAPI.h"
#include "interface/answer_decoder.h"
#include "platform/clock.h"
#include "session/server_files.h"
#include "session/server_list_mgr.h"
#include "session/server_types.h"

namespace tavrin {
namespace {

constexpr const char* kNameColumn = "ENGNAME_API";
constexpr const char* kFunctionColumn = "EOIFUNCTION";
constexpr const char* kTypesColumn = "STYPE";

struct RowTexts {
    std::string name;
    std::string function;
    std::string types;
};

int ReadPercentRow(const char* body, int64_t& position, const AnswerBlock& block, const int roles[], RowTexts& row);
void AddPercentRow(const RowTexts& row, PercentLists& lists);
PercentList* ListOfCallKind(PercentLists& lists, int callKind);
const PercentList* ListOfCallKind(const PercentLists& lists, int callKind);
std::string UpperNoBlanks(const std::string& text);
bool EqualsNoCase(std::string_view text, std::string_view other);

}  // namespace

cpercentflag& GetPercentFlag() {
    // Never destructed: a data call running during teardown still finds the list.
    return LastingInstance<cpercentflag>(DestroyPercentFlag);
}

void DestroyPercentFlag() { GetPercentFlag().ClearLists(); }

cpercentflag::cpercentflag() {
    SetName("percentflag");
    SetServerType(kServerZBFW);
    SetRecvTimeoutSec(kRecvTimeoutSec);
}

int cpercentflag::Refresh() {
    LoadCacheFileIfEmpty();

    // Held through the whole request: threads that arrive meanwhile wait here and, if it
    // succeeded, normally find nothing due and return.
    CriticalSectionGuard guard(refreshLock_);
    const uint32_t now = GetTickCount32();
    if (!PercentFlagRefreshDue(failed_.load() != 0, lastRefreshTick_, now, TimingMs(Timing::PercentFlagRefreshMs)))
        return TK_SUCCESS;
    // Stamped before the request, so the period runs from its start. A failure needs no reset of
    // the tick, because failed_ alone makes the next call due.
    lastRefreshTick_ = now;

    int code = CheckLogin();
    if (code == TK_SUCCESS) code = Run(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
    if (code != TK_SUCCESS) {
        failed_.store(1);
        LogError("percentflag(for csd/css/cses) update fail, errid: %d\n", code);
    } else {
        failed_.store(0);
        LogInfo("percentflag(for csd/css/cses) update success.\n");
    }
    return code;
}

bool cpercentflag::FlagPercentIndicators(int securityType, const std::vector<std::string>& names, int callKind,
                                         std::vector<bool>& flags) const {
    flags.assign(names.size(), false);
    CriticalSectionGuard guard(listsLock_);
    const PercentList* list = ListOfCallKind(lists_, callKind);
    if (list == nullptr) return false;
    bool any = false;
    for (size_t i = 0; i < names.size(); ++i) {
        // The keys were stored through UpperNoBlanks, so the asked name must take the same form:
        // "pct chg" is looked up as "PCTCHG".
        const auto entry = list->find(UpperNoBlanks(names[i]));
        if (entry != list->end() && entry->second.count(securityType) != 0) {
            flags[i] = true;
            any = true;
        }
    }
    return any;
}

int cpercentflag::BuildRequest(void**, std::string& request, const char*, const char*, const char*, const char*,
                               const char*, const void*, int) {
    request = "$-rpt\r\n$name=ZR_API_PERCENTFLAG\r\n$ifWriteWithNetStream=0";
    return TK_SUCCESS;
}

// Rows go into a local set of lists, and lists_ is touched after the last check. An early return
// therefore leaves the lists in memory and the cache file as they were.
int cpercentflag::ParseAnswer(void**, const char* answer, int64_t answerLength) {
    // A body shorter than its head is malformed, not an empty refresh.
    if (answer == nullptr || answerLength < kAnswerHeadBytes) return TK_ERR_PARSE_DATA;
    if (answerLength == kAnswerHeadBytes) return TK_ERR_NO_DATA;

    int64_t position = kAnswerHeadBytes;
    AnswerBlock block;
    if (int code = ReadAnswerBlockHead(answer, answerLength, position, block)) return code;
    if (block.columns.empty()) return TK_ERR_NO_DATA;

    // Role of each column: 0 name, 1 data call, 2 types, -1 skipped.
    std::vector<int> roles(block.columns.size(), -1);
    // The index here is the role, and ReadPercentRow uses the same number to pick its target, so
    // both arrays must keep the order name, function, types.
    const char* const roleNames[] = {kNameColumn, kFunctionColumn, kTypesColumn};
    for (int role = 0; role < 3; ++role) {
        for (size_t c = 0; c < block.columns.size(); ++c) {
            // The first UTF-8 column with the right name takes the role. A second one of that
            // name, or one of another wire type, keeps -1 and its values are skipped.
            if (roles[c] < 0 && block.columns[c].wireType == kWireUtf8 &&
                EqualsNoCase(block.columns[c].name, roleNames[role])) {
                roles[c] = role;
                break;
            }
        }
    }

    PercentLists fresh;
    while (position < block.end) {
        RowTexts row;
        if (int code = ReadPercentRow(answer, position, block, roles.data(), row)) return code;
        AddPercentRow(row, fresh);
    }
    // The loop ends at or beyond block.end. Beyond it, the last row did not fit the block, and the
    // answer is refused before anything is replaced.
    if (position != block.end) return TK_ERR_PARSE_DATA;

    // Held over the file write too, so that LoadCacheFileIfEmpty cannot read a half-written file
    // from another thread. A failed write is logged and does not fail the refresh.
    CriticalSectionGuard guard(listsLock_);
    lists_ = fresh;
    WriteCacheFile(lists_);
    return TK_SUCCESS;
}

void cpercentflag::ClearLists() {
    CriticalSectionGuard guard(listsLock_);
    lists_ = PercentLists();
}

PercentLists cpercentflag::Lists() const {
    CriticalSectionGuard guard(listsLock_);
    return lists_;
}

std::string cpercentflag::CacheFilePath() { return GetServerListMgr().GetServerListPath() + kCacheFileName; }

// Once either list has an entry the file is not read again; a file that does not decipher leaves
// the lists empty without a message.
void cpercentflag::LoadCacheFileIfEmpty() {
    CriticalSectionGuard guard(listsLock_);
    // A filled cses list alone does not stop the read; the parsed entries are then merged into it,
    // replacing those of the same name.
    if (!lists_.css.empty() || !lists_.csd.empty()) return;
    size_t size = 0;
    std::unique_ptr<char[]> bytes = ReadWholeFile(CacheFilePath().c_str(), size);
    if (!bytes || size == 0) return;
    ParsePercentLists(DecipherDocumentText(std::string(bytes.get(), size)), lists_);
}

void cpercentflag::WriteCacheFile(const PercentLists& lists) const {
    const std::string path = CacheFilePath();
    const std::string cipher = EncipherDocumentText(FormatPercentLists(lists));
    if (!WriteOwnerOnlyFile(path, cipher)) LogError("Failed to write %s\n", path.c_str());
}

bool PercentFlagRefreshDue(bool failed, uint32_t last, uint32_t now, uint32_t period) {
    // For example, last 0xFFFFFF00 and now 0x00000100 give 0x200, that is 512 ms passed, although
    // now is the smaller number.
    return failed || last == 0 || static_cast<uint32_t>(now - last) >= period;
}

std::string FormatPercentLists(const PercentLists& lists) {
    std::string text;
    const std::pair<const char*, const PercentList*> tagged[] = {
        {"CSS:", &lists.css}, {"CSD:", &lists.csd}, {"CSES:", &lists.cses}};
    for (const auto& [tag, list] : tagged) {
        for (const auto& [name, types] : *list) {
            // A css entry PCTCHG with types 2 and 1 becomes "CSS:PCTCHG:1,2," and a line end; the
            // set yields its types in ascending order.
            text.append(tag).append(name).push_back(':');
            for (int type : types) text.append(IntToString(type)).push_back(',');
            text.append("\r\n");
        }
    }
    return text;
}

void ParsePercentLists(const std::string& plain, PercentLists& lists) {
    std::vector<std::string> lines;
    SplitString(plain, "\r\n", lines, true);
    for (const std::string& line : lines) {
        std::vector<std::string> pieces;
        if (SplitString(line, ":", pieces) != 3) continue;
        PercentList* list = pieces[0] == "CSS"    ? &lists.css
                            : pieces[0] == "CSD"  ? &lists.csd
                            : pieces[0] == "CSES" ? &lists.cses
                                                  : nullptr;
        if (list == nullptr) continue;
        std::vector<std::string> numbers;
        SplitString(pieces[2], ",", numbers);
        std::set<int>& types = (*list)[pieces[1]];
        // A name that comes twice under one tag keeps the types of its last line, unlike
        // AddPercentRow, which merges them.
        types.clear();
        for (const std::string& number : numbers) types.insert(std::atoi(number.c_str()));
    }
}

namespace {

// One row: the three wanted texts read, every other value skipped.
int ReadPercentRow(const char* body, int64_t& position, const AnswerBlock& block, const int roles[], RowTexts& row) {
    std::string* targets[] = {&row.name, &row.function, &row.types};
    for (size_t c = 0; c < block.columns.size(); ++c) {
        const int wireType = block.columns[c].wireType;
        // Unwanted values must still be walked over, since the next value starts where position
        // ends up.
        const int code = roles[c] >= 0 ? ReadAnswerString(body, position, wireType, block.end, *targets[roles[c]])
                                       : SkipAnswerValue(body, position, wireType, block.end);
        if (code != TK_SUCCESS) return code;
    }
    return TK_SUCCESS;
}

void AddPercentRow(const RowTexts& row, PercentLists& lists) {
    const std::string name = UpperNoBlanks(row.name);
    PercentList* list = EqualsNoCase(row.function, "ZR_CSS")    ? &lists.css
                        : EqualsNoCase(row.function, "ZR_CSD")  ? &lists.csd
                        : EqualsNoCase(row.function, "ZR_CSES") ? &lists.cses
                                                                : nullptr;
    if (name.empty() || list == nullptr) return;
    // Made before the types are looked at: a row without types leaves an empty set, which flags
    // nothing. Further rows of the same name and call add to the set.
    std::set<int>& types = (*list)[name];
    // "[1,2]": the enclosing characters go; a text of two characters or fewer holds no type.
    if (row.types.size() <= 2) return;
    std::vector<std::string> numbers;
    // For "[1,2]", five characters long, substr(1, 3) gives "1,2", so types 1 and 2 are added.
    // atoi passes over leading blanks and turns a text without digits into 0.
    SplitString(std::string_view(row.types).substr(1, row.types.size() - 2), ",", numbers);
    for (const std::string& number : numbers) types.insert(std::atoi(number.c_str()));
}

PercentList* ListOfCallKind(PercentLists& lists, int callKind) {
    switch (callKind) {
        case kPercentCallCsd:
            return &lists.csd;
        case kPercentCallCss:
            return &lists.css;
        case kPercentCallCses:
            return &lists.cses;
        default:
            return nullptr;
    }
}

const PercentList* ListOfCallKind(const PercentLists& lists, int callKind) {
    return ListOfCallKind(const_cast<PercentLists&>(lists), callKind);
}

std::string UpperNoBlanks(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == ' ') continue;
        // ASCII letters alone change, whatever the locale; bytes of multi-byte characters pass
        // through, and tabs are kept.
        out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    }
    return out;
}

bool EqualsNoCase(std::string_view text, std::string_view other) {
    // Equal sizes turn the prefix test into a test of the whole text: "ZR_CSSX" does not pass for
    // "ZR_CSS".
    return text.size() == other.size() && HasPrefixNoCase(text, other);
}

}  // namespace
}  // namespace tavrin
