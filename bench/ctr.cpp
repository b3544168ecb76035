// The report table decoder against the csd decoder on the same number of cells (1e6), both over
// pre-built answer bodies (no simulator, no socket): a report of 100,000 rows × 10 columns (a
// code, a date text, eight doubles) into a fresh table, against csd's block decoder filling a
// record of 250 codes × 4 indicators × 1,000 dates. "ratio" is report time ÷ csd time.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/ratio.h"
#include "interface/TavrinAPI.h"
#include "interface/answer_decoder.h"
#include "reports/report_table.h"
#include "requests/csd_request.h"
#include "requests/request_text.h"
#include "sim/table_encoder.h"

namespace {

using tavrin_sim::CellValue;
using tavrin_sim::TableEncoder;
using tavrin_sim::WireType;

// The two shapes must keep equal cell counts, or the ratio compares unequal work: 100,000 × (2
// texts + 8 doubles) = 250 × 4 × 1,000 = 1,000,000.
constexpr int kReportRows = 100000;
constexpr int kReportDoubles = 8;
constexpr int kCodes = 250;
constexpr int kIndicators = 4;
constexpr int kDates = 1000;

// Pads to six digits, so 7 gives "000007.SH"; sixteen bytes hold the text of any int with the
// suffix and its terminator.
std::string CodeText(int i) {
    char code[16];
    std::snprintf(code, sizeof code, "%06d.SH", i);
    return code;
}

// A distinct date text for each of the record's dates, in csd's "Y/M/D" form.
std::string DateText(int i) {
    // Counts in months of 28 days and years of 336, so every month has each day used and no text
    // repeats: 0 gives "2000/1/1", 999 gives "2002/12/20".
    return std::to_string(2000 + i / 336) + "/" + std::to_string(1 + i / 28 % 12) + "/" +
           std::to_string(1 + i % 28);
}

// Both encoded answers, plus the code, indicator and date lists that DecodeCsd needs again to lay
// out its record. The decode methods are const, so each run starts from the same bytes.
struct Bodies {
    std::string report;
    std::string csd;
    std::vector<std::string> codes, indicators, dates;

    Bodies() {
        TableEncoder table("REPORT");
        table.AddColumn("SECUCODE", WireType::Utf8).AddColumn("ENDDATE", WireType::Utf8);
        for (int c = 0; c < kReportDoubles; ++c) table.AddColumn("V" + std::to_string(c), WireType::Double);
        for (int r = 0; r < kReportRows; ++r) {
            // Codes repeat every 5,000 rows, so each one occurs 20 times in the report.
            std::vector<CellValue> row = {CellValue::Text(CodeText(r % 5000)), CellValue::Text("2024-06-28")};
            for (int c = 0; c < kReportDoubles; ++c) row.push_back(CellValue::Real(r * 0.5 + c));
            table.AddRow(row);
        }
        report = tavrin_sim::EncodeAnswerBody({table});

        for (int c = 0; c < kCodes; ++c) codes.push_back(CodeText(c));
        for (int d = 0; d < kDates; ++d) dates.push_back(DateText(d));
        std::vector<TableEncoder> blocks;
        for (int i = 0; i < kIndicators; ++i) {
            indicators.push_back("I" + std::to_string(i));
            // Blocks are named by indicator and one-based position, "I0#1" to "I3#4".
            TableEncoder block(indicators.back() + "#" + std::to_string(i + 1));
            block.AddColumn("SECUCODE", WireType::Utf8)
                .AddColumn("TRADEDATE", WireType::Utf8)
                .AddColumn("VALUE", WireType::Double);
            // Rows run through all dates of one code before the next code, 250,000 to a block, in
            // the order of the lists handed to CreateDataRecord.
            for (int c = 0; c < kCodes; ++c) {
                for (int d = 0; d < kDates; ++d) {
                    block.AddRow({CellValue::Text(codes[c]), CellValue::Text(dates[d]),
                                  CellValue::Real(c + d * 0.01)});
                }
            }
            blocks.push_back(std::move(block));
        }
        csd = tavrin_sim::EncodeAnswerBody(blocks);
    }

    void DecodeReport() const {
        tavrin::ReportColumnRules rules;
        _tagTKCtrData* table = nullptr;
        if (tavrin::DecodeReportTable(report.data(), static_cast<int64_t>(report.size()), rules, &table) != 0)
            std::abort();
        // The table has to be used before releasedata; the release is part of the measured time,
        // as it is in DecodeCsd.
        benchmark::DoNotOptimize(table->valueArray);
        releasedata(table);
    }

    void DecodeCsd() const {
        void* slot = nullptr;
        // The record is created anew on every run, so its allocation and the copying in of its
        // labels count towards the csd time, not just the block decoding.
        if (tavrin::CreateDataRecord(tavrin::ResultBudget(kCodes, kIndicators, kDates, 0.0f), codes,
                                     indicators, dates, TK_ERR_NO_DATA, &slot) != 0) {
            std::abort();
        }
        auto* record = static_cast<_tagTKDATA*>(slot);
        if (tavrin::DecodeCsdBlocks(record, csd.data(), static_cast<int64_t>(csd.size()), true, nullptr) != 0)
            std::abort();
        benchmark::DoNotOptimize(record->valueArray);
        releasedata(record);
    }
};

// Built on the first call and shared by the three benchmarks. Each fetches it ahead of its timing,
// so the encoding is never measured.
const Bodies& TheBodies() {
    static const Bodies bodies;
    return bodies;
}

void BM_CtrDecode(benchmark::State& state) {
    const Bodies& bodies = TheBodies();
    for (auto _ : state) bodies.DecodeReport();
}
void BM_CsdDecodeSameCells(benchmark::State& state) {
    const Bodies& bodies = TheBodies();
    for (auto _ : state) bodies.DecodeCsd();
}
void BM_CtrDecode_Ratio(benchmark::State& state) {
    const Bodies& bodies = TheBodies();
    // The measured side goes first and the floor second; swapping them would invert the ratio.
    tavrin_bench::TimeAgainstFloor(
        state, [&] { bodies.DecodeReport(); }, [&] { bodies.DecodeCsd(); });
    state.counters["cells"] = static_cast<double>(kReportRows) * (2 + kReportDoubles);
}

BENCHMARK(BM_CtrDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CsdDecodeSameCells)->Unit(benchmark::kMillisecond);
// Two seconds instead of the library's default half second gives the ratio more iterations to rest
// on.
BENCHMARK(BM_CtrDecode_Ratio)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
