// The binding's result conversion against base R, with R embedded: a table of 100 codes × 10
// indicators (8 double, 2 text) × 1,000 dates, converted into one data frame and into one data
// frame per date, each against base R reading the same columns from raw vectors with readBin and
// making the data frames with list2DF in the same run. "ratio" is conversion time ÷ base R time.
#include <benchmark/benchmark.h>

#include <Rinternals.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/ratio.h"
#include "embedded_r.h"
#include "result_lists.h"

namespace {

constexpr int kCodes = 100;
constexpr int kDoubles = 8;
constexpr int kIndicators = 10;  // the doubles first, then two texts
constexpr int kDates = 1000;

double ValueOf(int code, int indicator, int date) { return code * 1000.0 + date * 0.25 + indicator / 8.0; }

// A csd-shaped record held in plain vectors, its text cells pointing into `texts`.
struct Table {
    std::vector<std::string> codes, indicators, dates, texts;
    std::vector<TKString> codeEntries, indicatorEntries, dateEntries;
    std::vector<_tagTKVARIENT> cells;
    _tagTKDATA record{};

    Table() {
        char text[32];
        for (int c = 0; c < kCodes; ++c) {
            std::snprintf(text, sizeof text, "%06d.SZ", c);
            codes.push_back(text);
        }
        for (int i = 0; i < kIndicators; ++i) indicators.push_back(i < kDoubles ? "D" + std::to_string(i) : "T" + std::to_string(i - kDoubles));
        for (int d = 0; d < kDates; ++d) {
            std::snprintf(text, sizeof text, "%d/%d/%d", 2000 + d / 336, 1 + d / 28 % 12, 1 + d % 28);
            dates.push_back(text);
        }
        // First text: a name per code; second: one of seven kinds that changes with the date.
        for (int c = 0; c < kCodes; ++c) texts.push_back("name of " + codes[c]);
        for (int k = 0; k < 7; ++k) texts.push_back("kind " + std::to_string(k));

        cells.resize(static_cast<size_t>(kCodes) * kIndicators * kDates);
        for (int d = 0; d < kDates; ++d) {
            for (int c = 0; c < kCodes; ++c) {
                for (int i = 0; i < kIndicators; ++i) {
                    _tagTKVARIENT& cell = cells[i + kIndicators * (c + kCodes * static_cast<size_t>(d))];
                    if (i < kDoubles) {
                        cell.vtype = TKVT_DOUBLE;
                        cell.value.doubleValue = ValueOf(c, i, d);
                    } else {
                        std::string& value = TextOf(c, i, d);
                        cell.vtype = TKVT_TEXT;
                        cell.buffer = {value.data(), static_cast<int>(value.size())};
                    }
                }
            }
        }
        record.codeArray = Entries(codes, codeEntries);
        record.indicatorArray = Entries(indicators, indicatorEntries);
        record.dateArray = Entries(dates, dateEntries);
        record.valueArray = cells.data();
        record.valueCount = static_cast<int>(cells.size());
    }

    std::string& TextOf(int code, int indicator, int date) {
        return indicator == kDoubles ? texts[code] : texts[kCodes + (code + date) % 7];
    }

    static TKStringArray Entries(std::vector<std::string>& texts, std::vector<TKString>& entries) {
        for (std::string& text : texts) entries.push_back({text.data(), static_cast<int>(text.size())});
        return {entries.data(), static_cast<int>(entries.size())};
    }
};

// The bytes of one column over rows (code, date) as readBin reads them: doubles in the machine's
// order, texts NUL-terminated.
class ColumnBytes {
public:
    void Add(double value) { bytes_.append(reinterpret_cast<const char*>(&value), sizeof value); }
    void Add(const std::string& text) { bytes_.append(text.c_str(), text.size() + 1); }
    SEXP Raw() const {
        SEXP raw = Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(bytes_.size()));
        std::memcpy(RAW(raw), bytes_.data(), bytes_.size());
        return raw;
    }

private:
    std::string bytes_;
};

// The raw vectors of one frame's columns, as an R list.
SEXP RawColumns(Table& table, const std::vector<std::pair<int, int>>& rows, bool withKeys) {
    std::vector<ColumnBytes> columns((withKeys ? 2 : 0) + kIndicators);
    for (const auto& [c, d] : rows) {
        size_t k = 0;
        if (withKeys) {
            columns[k++].Add(table.codes[c]);
            columns[k++].Add(table.dates[d]);
        }
        for (int i = 0; i < kIndicators; ++i, ++k) {
            if (i < kDoubles) columns[k].Add(ValueOf(c, i, d));
            else columns[k].Add(table.TextOf(c, i, d));
        }
    }
    SEXP list = PROTECT(Rf_allocVector(VECSXP, static_cast<R_xlen_t>(columns.size())));
    for (size_t k = 0; k < columns.size(); ++k) SET_VECTOR_ELT(list, static_cast<R_xlen_t>(k), columns[k].Raw());
    UNPROTECT(1);
    return list;
}

// The table, its raw columns in R's global environment and the base R calls over them.
struct Inputs {
    Table table;
    SEXP oneFrameFloor = R_NilValue;
    SEXP perDateFloor = R_NilValue;

    static Inputs& Get() {
        static Inputs inputs;
        return inputs;
    }

private:
    Inputs() {
        tavrin_r::StartEmbeddedR();
        std::vector<std::pair<int, int>> rows;
        for (int c = 0; c < kCodes; ++c) {
            for (int d = 0; d < kDates; ++d) rows.emplace_back(c, d);
        }
        Rf_defineVar(Rf_install("one_raws"), RawColumns(table, rows, true), R_GlobalEnv);
        SEXP perDate = PROTECT(Rf_allocVector(VECSXP, kDates));
        for (int d = 0; d < kDates; ++d) {
            rows.clear();
            for (int c = 0; c < kCodes; ++c) rows.emplace_back(c, d);
            SET_VECTOR_ELT(perDate, d, RawColumns(table, rows, false));
        }
        Rf_defineVar(Rf_install("date_raws"), perDate, R_GlobalEnv);
        UNPROTECT(1);
        tavrin_r::EvalR(R"(
            value_kinds <- c(rep("double", 8), "character", "character")
            value_names <- c(paste0("D", 0:7), "T0", "T1")
            read_frame <- function(raws, kinds, names, n) {
                columns <- vector("list", length(raws))
                for (k in seq_along(raws)) columns[[k]] <- readBin(raws[[k]], kinds[[k]], n = n)
                names(columns) <- names
                list2DF(columns)
            }
        )");
        oneFrameFloor = tavrin_r::EvalR(
            "quote(read_frame(one_raws, c('character', 'character', value_kinds), c('CODES', 'DATES', value_names), "
            "100000L))");
        R_PreserveObject(oneFrameFloor);
        perDateFloor = tavrin_r::EvalR("quote(lapply(date_raws, read_frame, value_kinds, value_names, 100L))");
        R_PreserveObject(perDateFloor);
    }
};

void Convert(const Table& table, int oneFrame) {
    SEXP list = PROTECT(tavrin_r::createlistbytkdata(0, &table.record, 0, oneFrame, 0));
    benchmark::DoNotOptimize(list);
    UNPROTECT(1);
}

void Floor(SEXP call) {
    SEXP frames = PROTECT(Rf_eval(call, R_GlobalEnv));
    benchmark::DoNotOptimize(frames);
    UNPROTECT(1);
}

void BM_OneFrame(benchmark::State& state) {
    Inputs& inputs = Inputs::Get();
    tavrin_bench::TimeAgainstFloor(state, [&] { Convert(inputs.table, 1); }, [&] { Floor(inputs.oneFrameFloor); });
}
BENCHMARK(BM_OneFrame)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_FramePerDate(benchmark::State& state) {
    Inputs& inputs = Inputs::Get();
    tavrin_bench::TimeAgainstFloor(state, [&] { Convert(inputs.table, 0); }, [&] { Floor(inputs.perDateFloor); });
}
BENCHMARK(BM_FramePerDate)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
