// The request-specific answer walkers fed a valid answer cut at every byte length: each cut is a
// malformed answer, so it must give a non-zero code and no record, never a read past the cut (the
// sanitizer build runs this too).
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/result_arena.h"
#include "interface/TavrinAPI.h"
#include "interface/code_info_mgr.h"
#include "requests/csd_request.h"
#include "requests/date_rules.h"
#include "requests/percent_flag.h"
#include "requests/request_text.h"
#include "requests/trade_dates.h"
#include "sim/table_encoder.h"

namespace {

using tavrin_sim::CellValue;
using tavrin_sim::TableEncoder;
using tavrin_sim::WireType;

std::string Body(const TableEncoder& table) { return tavrin_sim::EncodeAnswerBody({table}); }

TableEncoder CodeTypes() {
    TableEncoder table("Code_Type");
    table.AddColumn("SECUCODE", WireType::Utf8)
        .AddColumn("SECURITYID", WireType::Utf8)
        .AddColumn("SECURITYTYPE", WireType::Utf8);
    table.AddRow({CellValue::Text("600000.SH"), CellValue::Text("2010000438"), CellValue::Text("1")});
    table.AddRow({CellValue::Text("000001.SZ"), CellValue::Text("2010000001"), CellValue::Text("2")});
    return table;
}

TableEncoder TradeDates() {
    TableEncoder table("Const_TradeDate");
    table.AddColumn("TRADEDATE", WireType::DateText);
    table.AddRow({CellValue::Text("2024/3/1 0:00:00")}).AddRow({CellValue::Text("2024/3/4 0:00:00")});
    return table;
}

TableEncoder TradeDatesNum() {
    TableEncoder table("TradeDatesNum");
    table.AddColumn("NUM", WireType::Int32).AddRow({CellValue::Int(2)});
    return table;
}

TableEncoder CsdBlock() {
    TableEncoder table("CLOSE");
    table.AddColumn("SECUCODE", WireType::Utf8)
        .AddColumn("TRADEDATE", WireType::Utf8)
        .AddColumn("VALUE", WireType::Double);
    table.AddRow({CellValue::Text("600000.SH"), CellValue::Text("2024/3/1"), CellValue::Real(7.5)});
    table.AddRow({CellValue::Text("600000.SH"), CellValue::Text("2024/3/4"), CellValue::Real(7.6)});
    return table;
}

TableEncoder PercentFlags() {
    TableEncoder table("ZR_API_PERCENTFLAG");
    table.AddColumn("ENGNAME_API", WireType::Utf8)
        .AddColumn("EOIFUNCTION", WireType::Utf8)
        .AddColumn("STYPE", WireType::Utf8);
    table.AddRow({CellValue::Text("PCTCHG"), CellValue::Text("ZR_CSD"), CellValue::Text("[1,2]")});
    table.AddRow({CellValue::Text("TURNOVER"), CellValue::Text("ZR_CSS"), CellValue::Text("[216]")});
    return table;
}

TableEncoder FirstListingDates() {
    TableEncoder table("FirstListingDate");
    table.AddColumn("SECUCODE", WireType::Utf8).AddColumn("LISTDATE", WireType::DateText);
    table.AddRow({CellValue::Text("600000.SH"), CellValue::Text("1999/11/10 0:00:00")});
    table.AddRow({CellValue::Text("000001.SZ"), CellValue::Text("1991/4/3 0:00:00")});
    return table;
}

// Parses one answer; returns its code and whether the walker left a record behind.
struct Outcome {
    int code;
    bool record;
};
using Walker = std::function<Outcome(const char* answer, int64_t length)>;

Outcome ByCodeTypes(const char* answer, int64_t length) {
    std::vector<tavrin::CodeInfo> records;
    const int code = tavrin::ParseCodeTypeAnswer(answer, length, records);
    return {code, !records.empty()};
}

template <class Request>
Outcome ByDateTable(const char* answer, int64_t length) {
    Request request;
    void* record = nullptr;
    const int code = request.ParseAnswer(&record, answer, length);
    const bool made = record != nullptr;
    tavrin::clistchunkwraper::ReleaseRecord(record);
    return {code, made};
}

Outcome ByTradeDatesNum(const char* answer, int64_t length) {
    tavrin::ctradedatesnum request;
    return {request.ParseAnswer(nullptr, answer, length), false};
}

// The csd record exists before its answer (the request makes it); a cut must fail the decode.
Outcome ByCsdBlocks(const char* answer, int64_t length) {
    void* record = nullptr;
    if (tavrin::CreateDataRecord(4096, {"600000.SH"}, {"CLOSE"}, {"2024/3/1", "2024/3/4"}, TK_ERR_NO_DATA,
                                 &record) != 0) {
        return {-1, true};
    }
    const int code = tavrin::DecodeCsdBlocks(static_cast<_tagTKDATA*>(record), answer, length, false, nullptr);
    tavrin::clistchunkwraper::ReleaseRecord(record);
    return {code, false};
}

// The process-wide lists keep what they held when a refresh answer is cut.
Outcome ByPercentList(const char* answer, int64_t length) {
    tavrin::cpercentflag& flags = tavrin::GetPercentFlag();
    flags.ClearLists();
    const int code = flags.ParseAnswer(nullptr, answer, length);
    const tavrin::PercentLists lists = flags.Lists();
    return {code, !lists.csd.empty() || !lists.css.empty() || !lists.cses.empty()};
}

Outcome ByFirstListingDate(const char* answer, int64_t length) {
    tavrin::cgetstartdate request;
    const int code = request.ParseAnswer(nullptr, answer, length);
    return {code, !request.FirstListingDate().empty()};
}

TEST(AnswerCutTest, EveryCutOfAValidAnswerFailsWithoutARecord) {
    struct Case {
        const char* walker;
        std::string body;
        Walker parse;
        int64_t emptyUpTo;  // cuts up to this length are read as an empty answer (code 0, no record)
    } cases[] = {
        // The code cache reads an answer of its head or less as "no codes known".
        {"code types", Body(CodeTypes()), ByCodeTypes, 8},
        {"trade dates", Body(TradeDates()), ByDateTable<tavrin::ctradedates>, -1},
        {"shifted date", Body(TradeDates()), ByDateTable<tavrin::cgetdate>, -1},
        {"trade dates count", Body(TradeDatesNum()), ByTradeDatesNum, -1},
        {"csd blocks", Body(CsdBlock()), ByCsdBlocks, -1},
        {"percent list", Body(PercentFlags()), ByPercentList, -1},
        {"first listing dates", Body(FirstListingDates()), ByFirstListingDate, -1},
    };
    for (const Case& c : cases) {
        // The whole answer is read, so a cut failing is the cut's doing.
        const Outcome whole = c.parse(c.body.data(), static_cast<int64_t>(c.body.size()));
        EXPECT_EQ(whole.code, 0) << c.walker;

        for (size_t cut = 0; cut < c.body.size(); ++cut) {
            // A buffer of exactly the cut's length, so that the sanitizer sees any read past it.
            const std::vector<char> bytes(c.body.begin(), c.body.begin() + static_cast<std::ptrdiff_t>(cut));
            const Outcome outcome = c.parse(bytes.empty() ? nullptr : bytes.data(), static_cast<int64_t>(cut));
            if (static_cast<int64_t>(cut) > c.emptyUpTo)
                EXPECT_NE(outcome.code, 0) << c.walker << " cut at " << cut << " of " << c.body.size();
            else
                EXPECT_EQ(outcome.code, 0) << c.walker << " cut at " << cut << " of " << c.body.size();
            EXPECT_FALSE(outcome.record) << c.walker << " cut at " << cut << " of " << c.body.size();
        }
    }
    tavrin::GetPercentFlag().ClearLists();
}

}  // namespace
