/*
 * Asks for today's trading status of the securities in the caller's code line and turns the answer
 * into a map from code to status number. BuildRequest composes the request text; ParseAnswer walks
 * the answer block by block and looks each status text up in the table that TradeStatusNames
 * builds once. The result slot stays untouched, so a caller reads the map after a successful run.
 */
#include "requests/trade_status.h"

#include <string_view>
#include <vector>

#include "core/log_writer.h"
#include "interface/answer_decoder.h"
#include "platform/codepage.h"
#include "requests/request_text.h"

namespace tavrin {
namespace {

// The status texts in code order, as GBK bytes.
const char* const kTradeStatusGbkNames[] = {
    "\xB4\xFD\xB2\xE9\xD1\xAF",  // 0
    "\xD5\xFD\xB3\xA3\xBD\xBB\xD2\xD7",  // 1
    "\xB8\xB4\xC5\xC6",  // 2
    "\xCE\xB4\xC9\xCF\xCA\xD0",  // 3
    "\xD4\xDD\xCD\xA3\xC9\xCF\xCA\xD0",  // 4
    "\xC1\xAC\xD0\xF8\xCD\xA3\xC5\xC6",  // 5
    "\xCD\xA3\xC5\xC6\xD2\xBB\xCC\xEC",  // 6
    "\xC5\xCC\xD6\xD0\xCD\xA3\xC5\xC6",  // 7
    "\xCD\xA3\xC5\xC6\xB0\xEB\xD0\xA1\xCA\xB1",  // 8
    "\xCD\xA3\xC5\xC6\xD2\xBB\xD0\xA1\xCA\xB1",  // 9
    "\xCD\xA3\xC5\xC6\xB0\xEB\xCC\xEC",  // 10
    "\xB7\xC7\xBD\xBB\xD2\xD7\xC8\xD5",  // 11
    "\xD6\xD5\xD6\xB9\xC9\xCF\xCA\xD0",  // 12
    "\xD7\xCA\xB2\xFA\xD6\xD8\xD7\xE9\xC6\xFA\xD3\xC3",  // 13
    "\xCE\xDE\xD0\xA7\xB2\xE9\xD1\xAF",  // 14
    "\xBB\xD6\xB8\xB4\xC9\xCF\xCA\xD0",  // 15
};

}  // namespace

const std::map<std::string, int>& TradeStatusNames() {
    static const std::map<std::string, int> names = [] {
        std::map<std::string, int> built;
        int code = 0;
        for (const char* gbk : kTradeStatusGbkNames) {
            std::string utf8;
            if (ConvertCodePage(gbk, kCodePageGbk, kCodePageUtf8, utf8)) built.emplace(utf8, code);
            // Counts on even when a text failed to convert, so that the later names keep their own
            // codes. A name left out this way makes its rows decode to 0.
            ++code;
        }
        return built;
    }();
    return names;
}

int ctradestatus::BuildRequest(void**, std::string& request, const char* codeLine, const char*, const char*,
                               const char*, const char*, const void*, int) {
    if (codeLine == nullptr || *codeLine == '\0') return TK_ERR_IN_PARAM_NULL;
    // The code line goes in unchanged and brings its own line end, which is why none is added
    // before "$subfname".
    request = RequestText(RequestKind::Ofun).Name("zr_css").Text() + "\r\n" + codeLine +
              "$subfname=Tradestatus,TradeDate=" + GetLocalDateString();
    return TK_SUCCESS;
}

int ctradestatus::ParseAnswer(void**, const char* answer, int64_t answerLength) {
    // An answer shorter than its head is malformed, never an empty success.
    if (answer == nullptr || answerLength < kAnswerHeadBytes) return TK_ERR_PARSE_DATA;
    if (answerLength == kAnswerHeadBytes) return TK_ERR_NO_DATA;
    const std::map<std::string, int>& names = TradeStatusNames();
    int64_t position = kAnswerHeadBytes;
    while (position < answerLength) {
        AnswerBlock block;
        if (int code = ReadAnswerBlockHead(answer, answerLength, position, block)) return code;
        if (block.columns.size() != 2 || block.columns[1].wireType != kWireUtf8) return TK_ERR_PARSE_DATA;
        // No row count is used: code and status are read in turn until the block's end is reached
        // exactly.
        while (position < block.end) {
            std::string_view code;
            std::string_view status;
            if (int result = ReadVarintText(answer, position, block.end, code)) return result;
            if (code.size() > kMaxAnswerText) return TK_ERR_PARSE_DATA;
            if (int result = ReadVarintText(answer, position, block.end, status)) return result;
            if (status.size() > kMaxAnswerText) return TK_ERR_PARSE_DATA;
            int value = kTradeStatusNonTradingDay;
            if (!status.empty()) {
                const auto found = names.find(std::string(status));
                value = found == names.end() ? kTradeStatusToBeQueried : found->second;
            }
            // Rows stored before a later block fails stay in the map, so its content counts only
            // when this method returned success.
            statuses_[std::string(code)] = value;
        }
        if (position != block.end) return TK_ERR_PARSE_DATA;
    }
    return TK_SUCCESS;
}

}  // namespace tavrin
