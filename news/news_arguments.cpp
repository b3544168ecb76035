/*
 * Checks selection texts in a common course: normalize the caller's text, split it at the commas,
 * test the items, and answer with a result code. No state is kept between calls, so results depend
 * on the arguments alone. One constant table serves both directions of the content-type mapping,
 * caller's name to code and code back to name. Menu ids are tested in two stages, first for form
 * and repeats, then against the leaf ids that the caller passes in.
 */
#include "news/news_arguments.h"

#include <cstdlib>
#include <set>
#include <utility>

#include "core/dates.h"
#include "core/log_writer.h"
#include "core/text_helpers.h"
#include "interface/TavrinAPI.h"
#include "interface/option_text.h"

namespace tavrin {
namespace {

// Inclusive: an id of 19 characters passes, one of 20 is malformed.
constexpr size_t kMaxMenuIdLength = 19;

// Names in upper case, as NormalizeOptions leaves the caller's text.
constexpr std::pair<const char*, const char*> kContentTypes[] = {
    {"COMPANYNEWS", "27"}, {"INDUSTRYNEWS", "28"}, {"REPORT", "29"},
    {"REGULARREPORT", "30"}, {"TRADEINFO", "34"}, {"SECTORNEWS", "35"},
};

std::string LowerCase(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

}  // namespace

// The codes keep the caller's order: "report,companynews" gives "29,27". `codes` is written only
// at the end, so a failed call leaves it as it was.
int ParseContentTypes(const char* text, std::string& codes) {
    if (text == nullptr || text[0] == '\0') {
        LogError("content param is empty\n");
        return TK_ERR_IN_PARAM_NULL;
    }
    std::vector<std::string> items;
    SplitString(NormalizeOptions(text), ",", items);
    std::vector<std::string> found;
    std::set<std::string> seen;
    for (const std::string& item : items) {
        const char* code = nullptr;
        for (const auto& type : kContentTypes) {
            if (item == type.first) code = type.second;
        }
        if (code == nullptr) {
            LogError("content param error:%s\n", text);
            return TK_ERR_INVALID_INDICATOR;
        }
        found.push_back(code);
        seen.insert(item);
    }
    // The set drops repeats, so a smaller set means a name came twice. This test runs before the
    // sector-news rule, so "sectornews,sectornews" is reported as a repeat, not as a forbidden
    // combination.
    if (seen.size() < items.size()) return TK_ERR_INDICATOR_REPEAT;
    for (const std::string& code : found) {
        if (code == kSectorNewsType && found.size() > 1) return TK_ERR_INVALID_INDICATOR;
    }
    codes = JoinStrings(found, ',');
    return TK_SUCCESS;
}

// Names come out in lower case and in the order of the codes, repeats included. When no code is
// known the result is 0 with an empty text, so 0 does not promise a name.
int ContentTypeNames(std::string& names, const std::string& codes) {
    if (codes.empty()) return TK_ERR_IN_PARAM_NULL;
    std::vector<std::string> items;
    SplitString(codes, ",", items);
    std::vector<std::string> found;
    for (const std::string& item : items) {
        for (const auto& type : kContentTypes) {
            if (item == type.second) found.push_back(LowerCase(type.first));
        }
    }
    names = JoinStrings(found, ',');
    return TK_SUCCESS;
}

int ParseMenuIdList(const char* text, std::string& ids, std::vector<std::string>& malformed) {
    if (text == nullptr || text[0] == '\0') return TK_ERR_IN_PARAM_NULL;
    ids = NormalizeOptions(text);
    std::vector<std::string> items;
    SplitString(ids, ",", items);
    bool tooLong = false;
    for (const std::string& item : items) {
        if (item.size() > kMaxMenuIdLength) {
            malformed.push_back(item);
            tooLong = true;
        }
    }
    // The loop runs to its end first, so that `malformed` holds all overlong ids. Length is judged
    // before repeats: a list with both faults gives the length code.
    if (tooLong) return TK_ERR_INVALID_CODE;
    const std::set<std::string> distinct(items.begin(), items.end());
    if (distinct.size() < items.size()) return TK_ERR_INFO_BLOCK_CODE_REPEAT;
    return TK_SUCCESS;
}

int ParseNewsOptions(const char* options, const std::string& mode, std::string& startTime, std::string& endTime,
                     std::string& count) {
    if (options == nullptr || options[0] == '\0') return TK_ERR_IN_PARAM_NULL;
    const std::string normal = NormalizeOptions(options);
    startTime = GetOption(normal, "STARTTIME=", "");
    endTime = GetOption(normal, "ENDTIME=", "");
    count = GetOption(normal, "COUNT=", "");
    // Each mode clears the field it does not use: "1" the count, "2" the start time. Any other
    // mode returns 0 with the three texts as they were read.
    if (mode == "1") {
        if (!NormalizeDateTime(startTime, kBoundStart)) return TK_ERR_START_DATE_FORMAT;
        if (!endTime.empty()) {
            if (!NormalizeDateTime(endTime, kBoundEnd)) return TK_ERR_END_DATE_FORMAT;
            // The normalized times are compared as whole numbers; equal start and end times pass.
            if (std::strtoll(endTime.c_str(), nullptr, 10) < std::strtoll(startTime.c_str(), nullptr, 10)) {
                return TK_ERR_START_AFTER_END;
            }
        }
        count.clear();
    } else if (mode == "2") {
        // A missing count, a count without leading digits and "0" all read as 0 here and are
        // refused.
        if (std::atoi(count.c_str()) == 0) return TK_ERR_PARAMETER;
        if (!endTime.empty() && !NormalizeDateTime(endTime, kBoundEnd)) return TK_ERR_END_DATE_FORMAT;
        startTime.clear();
    }
    return TK_SUCCESS;
}

int CheckMenuIds(const std::string& ids, const std::vector<std::string>& leafIds) {
    if (ids.empty()) return TK_ERR_IN_PARAM_NULL;
    std::vector<std::string> items;
    SplitString(NormalizeOptions(ids.c_str()), ",", items);
    const std::set<std::string> leaves(leafIds.begin(), leafIds.end());
    for (const std::string& item : items) {
        if (leaves.count(item) == 0) return TK_ERR_INFO_BLOCK_CODE;
    }
    return TK_SUCCESS;
}

}  // namespace tavrin
