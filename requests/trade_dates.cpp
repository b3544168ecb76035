/*
 * Asks the calendar service for a range of trading dates, for their number, or for the date at an
 * offset from a given date. Each class resolves its dates and options in BuildRequest and writes a
 * request text. The three ParseAnswer methods share WalkSingleColumnTables, which checks the
 * framing and calls a visitor for each table. Two of the visitors build a date record through
 * BuildDateRecord, while the count is stored in its request object and makes no record.
 */
#include "requests/trade_dates.h"

#include <cstring>
#include <functional>
#include <iterator>
#include <vector>

#include "core/text_helpers.h"
#include "interface/TavrinAPI.h"
#include "interface/answer_decoder.h"
#include "interface/option_text.h"
#include "requests/date_rules.h"
#include "requests/macro_dates.h"
#include "requests/request_text.h"
#include "session/server_types.h"

namespace tavrin {
namespace {

constexpr const char* kDefaultMarket = "CNSESH";
constexpr const char* kMarketKey = "MARKET=";
constexpr const char* kTradeDatesNumTable = "-1638872401";
constexpr const char* kGetDateTable = "29667350-bc95-70df-f087-1e3a9822302e";
constexpr int kFirstPeriod = 1;
constexpr int kLastPeriod = 5;

// Called inline on the caller's thread for each table of an answer.
using TableVisitor = std::function<int(const char* body, const AnswerBlock& table)>;

// Declared here because the ParseAnswer methods use both helpers ahead of their definitions, in
// the reopened namespace at the end.
int WalkSingleColumnTables(const char* body, int64_t length, const TableVisitor& visit);
int BuildDateRecord(const char* body, const AnswerBlock& table, const char* indicator, void** result);

}  // namespace

// ---- ctradedates ---------------------------------------------------------------------------

ctradedates::ctradedates() {
    SetName("tradedates");
    SetServerType(kServerZBFW);
}

int ctradedates::BuildRequest(void**, std::string& request, const char*, const char*, const char* start,
                              const char* end, const char* options, const void*, int) {
    std::string startDate;
    std::string endDate;
    std::string normalized;
    const int code = ResolveTradeDatesRange(start, end, options, startDate, endDate, normalized);
    if (code != TK_SUCCESS) return code;

    static constexpr const char* kOptionKeys[] = {"PERIOD=", "ORDER=", kMarketKey};
    // Defaults for the keys above, matched by index, so the two arrays must keep the same order
    // and length.
    std::string values[] = {"1", "1", kDefaultMarket};
    for (size_t i = 0; i < std::size(kOptionKeys); ++i)
        OptionGetOrAdd(values[i], normalized, kOptionKeys[i], false);

    int period = 0;
    ReadLeadingInt(values[0], period);
    // A period outside 1 to 5 falls back to 1 and is not moved to the nearest limit: 9 gives 1,
    // not 5.
    if (period < kFirstPeriod || period > kLastPeriod) period = kFirstPeriod;
    int order = 0;
    // Order 1 is sent as "ESC" and other numbers as "DESC". With no options given the text is
    // "PERIOD=1,DESC=ESC,TEXCH=CNSESH".
    ReadLeadingInt(values[1], order);

    // Only these three reach the service, whatever else the caller gave.
    const std::string sent =
        "PERIOD=" + IntToString(period) + ",DESC=" + (order == 1 ? "ESC" : "DESC") + ",TEXCH=" + values[2];
    request = RequestText(RequestKind::Rpt)
                  .Name("Const_TradeDate")
                  .Line("StartDate", startDate)
                  .Pair("EndDate", endDate)
                  .Pair("DataType", "1")
                  .Append(",")
                  .Append(sent)
                  .Text();
    return TK_SUCCESS;
}

int ctradedates::ParseAnswer(void** result, const char* answer, int64_t answerLength) {
    // The lambda runs inside this call, so capturing the bare `result` pointer is sound. Indexing
    // columns[0] relies on the walker having refused tables without exactly one column.
    return WalkSingleColumnTables(answer, answerLength,
                                  [result](const char* body, const AnswerBlock& table) -> int {
                                      if (table.columns[0].wireType != kWireDateText)
                                          return TK_ERR_PARSE_DATA;
                                      return BuildDateRecord(body, table, "TRADEDATE", result);
                                  });
}

// ---- ctradedatesnum ------------------------------------------------------------------------

ctradedatesnum::ctradedatesnum() {
    SetName("tradedatesnum");
    SetServerType(kServerZBFW);
}

int ctradedatesnum::BuildRequest(void**, std::string& request, const char*, const char*, const char* start,
                                 const char* end, const char* options, const void*, int) {
    std::string startDate;
    std::string endDate;
    std::string normalized;
    const int code = ResolveTradeDatesRange(start, end, options, startDate, endDate, normalized);
    if (code != TK_SUCCESS) return code;

    static constexpr const char* kOptionKeys[] = {kMarketKey};
    std::string market = kDefaultMarket;
    // The market is the one option that goes into this request; the rest of the normalized text is
    // not sent.
    OptionGetOrAdd(market, normalized, kOptionKeys[0], false);

    request = RequestText(RequestKind::Fun)
                  .Name("100000000022053")
                  .Codes("")
                  .Line("TableName", kTradeDatesNumTable)
                  .Pair("StartDate", startDate)
                  .Pair("EndDate", endDate)
                  .Pair("TEXCH", market)
                  .Text();
    return TK_SUCCESS;
}

int ctradedatesnum::ParseAnswer(void**, const char* answer, int64_t answerLength) {
    // `result` is left alone and the number goes to count_. If the answer has several tables, the
    // last one sets it.
    return WalkSingleColumnTables(
        answer, answerLength, [this](const char* body, const AnswerBlock& table) -> int {
            if (table.columns[0].wireType != kWireInt) return TK_ERR_PARSE_DATA;
            // Tested before the size check, so that an empty table reports no data and not a
            // malformed answer.
            if (table.valuesStart == table.end) return TK_ERR_NO_DATA;
            // One value is expected: 4 bytes pass, while 8 bytes, two counts, are refused.
            if (table.end - table.valuesStart != static_cast<int64_t>(sizeof(int32_t)))
                return TK_ERR_PARSE_DATA;
            int32_t count = 0;
            std::memcpy(&count, body + table.valuesStart, sizeof count);  // little-endian, as this host
            count_ = count;
            return TK_SUCCESS;
        });
}

// ---- cgetdate ------------------------------------------------------------------------------

cgetdate::cgetdate() {
    SetName("getdate");
    SetServerType(kServerZBFW);
}

int cgetdate::BuildRequest(void**, std::string& request, const char*, const char*, const char* date,
                           const char*, const char* options, const void*, int offset) {
    // Null is refused before the macro is resolved.
    if (date == nullptr) return TK_ERR_DATE_FORMAT;
    std::string resolved;
    const int code = ResolveMacroDate(date, resolved, options, nullptr);
    if (code != TK_SUCCESS) return code;

    static constexpr const char* kOptionKeys[] = {kMarketKey};
    std::string normalized = NormalizeOptions(options);
    std::string market = kDefaultMarket;
    // Must run before the rename below, since it looks for "MARKET=". The value in `market` is not
    // read again: what goes out is the normalized text itself.
    OptionGetOrAdd(market, normalized, kOptionKeys[0], false);
    // The service names the market TEXCH; every other option is sent as given.
    StringReplaceAll(normalized, kMarketKey, "TEXCH=");

    request = RequestText(RequestKind::Fun)
                  .Name("100000000016831")
                  .Codes("")
                  .Line("TableName", kGetDateTable)
                  .Pair("TradeDate", resolved)
                  .Pair("N", IntToString(offset))
                  .Append(",")
                  .Append(normalized)
                  .Text();
    return TK_SUCCESS;
}

int cgetdate::ParseAnswer(void** result, const char* answer, int64_t answerLength) {
    // Decodes like ctradedates with another indicator name. The column's wire type is not tested
    // here but handed to CountAnswerStrings by BuildDateRecord.
    return WalkSingleColumnTables(answer, answerLength,
                                  [result](const char* body, const AnswerBlock& table) -> int {
                                      return BuildDateRecord(body, table, "DATE", result);
                                  });
}

namespace {

// The calendar answers hold tables of exactly one column; every length is checked against its
// table and the body before anything behind it is read.
int WalkSingleColumnTables(const char* body, int64_t length, const TableVisitor& visit) {
    // An answer of the head alone is reported as no data, unlike in ctafactor, where it is a
    // success.
    if (body == nullptr || length <= kAnswerHeadBytes) return TK_ERR_NO_DATA;
    int64_t position = kAnswerHeadBytes;
    while (position < length) {
        AnswerBlock table;
        int code = ReadAnswerBlockHead(body, length, position, table);
        if (code != TK_SUCCESS) return code;
        if (table.columns.size() != 1) return TK_ERR_PARSE_DATA;
        code = visit(body, table);
        if (code != TK_SUCCESS) return code;
        // The walker moves on by the table's own end, so a visitor need not report how much it has
        // read.
        position = table.end;
    }
    return TK_SUCCESS;
}

// A record of one empty code, one indicator and a date per text of the table, each date's value
// a copy of its text. A later table replaces the record of an earlier one, so that one record at
// most reaches the caller.
int BuildDateRecord(const char* body, const AnswerBlock& table, const char* indicator, void** result) {
    if (result == nullptr) return TK_ERR_INTERNAL;
    const int wireType = table.columns[0].wireType;
    // Counting first lets the arena and the arrays be sized once, before a text is copied.
    const int64_t rows = CountAnswerStrings(body, table.valuesStart, table.end, wireType);
    if (rows == 0) return TK_ERR_NO_DATA;
    // The record stores its date count as an int, so a larger count would not survive the cast
    // below.
    if (rows > INT32_MAX) return TK_ERR_PARSE_DATA;

    DataRecordBuilder builder;
    // The estimate grows with the rows: 10 dates give 112 × 10 + 160 = 1280.
    int code = builder.Create(112 * rows + 160);
    // One code, one indicator and `rows` dates make 1 × 1 × `rows` cells, which is why AllocValues
    // gets `rows` below.
    if (code == TK_SUCCESS) code = builder.CopyCodes({""});
    if (code == TK_SUCCESS) code = builder.CopyIndicators({indicator});
    if (code != TK_SUCCESS) return code;

    clistchunkwraper& arena = builder.Arena();
    _tagTKDATA* record = builder.Record();
    TKString* dates = nullptr;
    if (!arena.AllocStrings(&dates, rows)) return TK_ERR_OUT_OF_MEMORY;
    record->dateArray.entries = dates;
    record->dateArray.size = static_cast<int>(rows);
    int64_t position = table.valuesStart;
    for (int64_t row = 0; row < rows; ++row) {
        code = ReadStringValue(arena, body, position, table.end, dates[row]);
        if (code != TK_SUCCESS) return code;
    }
    // The texts read must fill the table exactly; bytes left over mean that the count and the
    // contents disagree.
    if (position != table.end) return TK_ERR_PARSE_DATA;

    code = builder.AllocValues(rows);
    if (code != TK_SUCCESS) return code;
    for (int64_t row = 0; row < rows; ++row) {
        if (dates[row].pChar == nullptr) continue;  // an empty text stays an empty value
        _tagTKVARIENT& value = record->valueArray[row];
        // The value gets its own copy in the arena, so it does not share a buffer with the date
        // entry.
        code = CopyTextToEntry(arena, dates[row].pChar, value.buffer);
        if (code != TK_SUCCESS) return code;
        value.vtype = TKVT_TEXT;
    }

    // The old record is released once the new one is complete, so an error on the way here leaves
    // the caller's earlier record in place. `*result` must therefore be null or a live record on
    // entry.
    if (*result != nullptr) releasedata(*result);
    *result = builder.Release();
    return TK_SUCCESS;
}

}  // namespace
}  // namespace tavrin
