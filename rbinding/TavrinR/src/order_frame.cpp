// Orders of a portfolio given as an R data frame, one order per row, turned into the library's
// order lines. Columns are found by name without regard to case; every row is checked before
// anything is sent, and a refused row refuses the whole batch.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "entry_frame.h"
#include "log_sink.h"

using namespace tavrin_r;

namespace {

constexpr int kRefused = 10003003;
constexpr R_xlen_t kMaxOrders = 10000;
// The library takes codes of at most 19 characters; a longer code is refused here rather than cut,
// since a cut code may name another security.
constexpr size_t kMaxOrderCodeLength = 19;
constexpr const char* kOrderInfoLine =
    "param error :orderinfo must be a data.frame with (code volume(destvolume(ordermode=1),weight(ordermode=2) "
    "price date ...).";

enum Column { kCode, kVolume, kPrice, kDate, kTime, kOptype, kCost, kRate, kReserve, kDestVolume, kWeight };
constexpr std::array<const char*, 11> kColumnNames = {"code", "volume", "price",   "date",       "time",  "optype",
                                                      "cost", "rate",   "reserve", "destvolume", "weight"};

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The index of the first column of each recognised name, -1 when the frame has none.
std::array<R_xlen_t, kColumnNames.size()> MatchColumns(const Rcpp::CharacterVector& names) {
    std::array<R_xlen_t, kColumnNames.size()> found;
    found.fill(-1);
    for (R_xlen_t k = names.size() - 1; k >= 0; --k) {
        if (STRING_ELT(names, k) == NA_STRING) continue;
        const std::string name = Lower(Rcpp::as<std::string>(names[k]));
        for (size_t c = 0; c < kColumnNames.size(); ++c) {
            if (name == kColumnNames[c]) found[c] = k;
        }
    }
    return found;
}

// A column of R's numbers: doubles, or integers that are no factor.
bool IsNumberColumn(SEXP column) {
    return TYPEOF(column) == REALSXP || (TYPEOF(column) == INTSXP && !Rf_isFactor(column));
}

// One element of a character column as the library reads it (the ANSI code page).
bool ElementText(const Rcpp::CharacterVector& column, R_xlen_t row, std::string& text) {
    if (STRING_ELT(column, row) == NA_STRING) return false;
    Rcpp::CharacterVector one(1);
    one[0] = column[row];
    return SEXP2string(one, text) == 0;
}

struct OrderColumns {
    Rcpp::CharacterVector code, date, time;
    Rcpp::NumericVector volume, price, cost, rate;
    Rcpp::IntegerVector optype, reserve;
    bool hasTime = false, hasOptype = false, hasCost = false, hasRate = false, hasReserve = false;
};

// The order line of one row; 0, or 10003003 after the row's own log line.
int FillLine(const OrderColumns& in, R_xlen_t row, _tagTKOrderInfo& line) {
    std::string code;
    if (!ElementText(in.code, row, code) || ISNAN(in.volume[row]) || ISNAN(in.price[row])) {
        WriteOwnLine("param error :code, volume and price must not be NA.");
        return kRefused;
    }
    if (code.size() > kMaxOrderCodeLength) {
        WriteOwnLine("param error :code is longer than 19 characters.");
        return kRefused;
    }
    std::memcpy(line.code, code.data(), code.size());
    line.volume = in.volume[row];
    line.price = static_cast<float>(in.price[row]);
    std::string date;
    if (!ElementText(in.date, row, date) || !CheckIfDate(date, line.date)) {
        WriteOwnLine("param error :date format error.");
        return kRefused;
    }
    if (in.hasTime) {
        std::string time;
        if (!ElementText(in.time, row, time) || !CheckIfTime(time, line.time)) {
            WriteOwnLine("param error :time format error.");
            return kRefused;
        }
    }
    if (in.hasOptype) line.optype = in.optype[row] >= 5 ? 0 : in.optype[row];
    if (in.hasCost) line.cost = static_cast<float>(in.cost[row]);
    if (in.hasRate) line.rate = static_cast<float>(in.rate[row]);
    if (in.hasReserve) line.reserve = in.reserve[row];
    return 0;
}

int OrderFromFrame(SEXP orderinfo, SEXP portfoliocode, SEXP remark, SEXP options) {
    if (TYPEOF(orderinfo) != VECSXP) {
        WriteOwnLine(kOrderInfoLine);
        return kRefused;
    }
    std::string optionText;
    if (SEXP2string(options, optionText) != 0) return kRefused;
    const std::string mode = checkoptionstring(optionText, "ORDERMODE=", "0");

    Rcpp::List frame(orderinfo);
    if (!Rf_inherits(orderinfo, "data.frame")) frame = Rcpp::Function("as.data.frame")(orderinfo);
    SEXP names = Rf_getAttrib(frame, R_NamesSymbol);
    if (frame.size() < 4 || TYPEOF(names) != STRSXP) {
        WriteOwnLine(kOrderInfoLine);
        return kRefused;
    }
    const auto found = MatchColumns(Rcpp::CharacterVector(names));
    const Column volumeColumn = mode == "1" ? kDestVolume : mode == "2" ? kWeight : kVolume;
    if (found[kCode] < 0 || found[kPrice] < 0 || found[kDate] < 0 || found[volumeColumn] < 0) {
        WriteOwnLine(kOrderInfoLine);
        return kRefused;
    }

    // Numbers only where numbers are expected: R would turn a factor into its level numbers and
    // refuse texts with an R error.
    for (const Column numeric : {volumeColumn, kPrice, kOptype, kCost, kRate, kReserve}) {
        if (found[numeric] >= 0 && !IsNumberColumn(frame[found[numeric]])) {
            WriteOwnLine(std::string("param error :") + kColumnNames[numeric] + " must be a numeric column.");
            return kRefused;
        }
    }

    // R's own coercions of whole columns: texts as as.character gives them, numbers as R converts.
    Rcpp::Function asCharacter("as.character");
    OrderColumns in;
    in.code = asCharacter(frame[found[kCode]]);
    in.volume = Rcpp::as<Rcpp::NumericVector>(frame[found[volumeColumn]]);
    in.price = Rcpp::as<Rcpp::NumericVector>(frame[found[kPrice]]);
    in.date = asCharacter(frame[found[kDate]]);
    if ((in.hasTime = found[kTime] >= 0)) in.time = asCharacter(frame[found[kTime]]);
    if ((in.hasOptype = found[kOptype] >= 0)) in.optype = Rcpp::as<Rcpp::IntegerVector>(frame[found[kOptype]]);
    if ((in.hasCost = found[kCost] >= 0)) in.cost = Rcpp::as<Rcpp::NumericVector>(frame[found[kCost]]);
    if ((in.hasRate = found[kRate] >= 0)) in.rate = Rcpp::as<Rcpp::NumericVector>(frame[found[kRate]]);
    if ((in.hasReserve = found[kReserve] >= 0)) in.reserve = Rcpp::as<Rcpp::IntegerVector>(frame[found[kReserve]]);

    const R_xlen_t count = in.code.size();
    if (count == 0 || count > kMaxOrders) {
        WriteOwnLine("param error :orderinfosize is: " + std::to_string(count));
        return kRefused;
    }
    // A list given the data.frame class by hand may hold columns of other lengths.
    const bool aligned = in.volume.size() == count && in.price.size() == count && in.date.size() == count &&
                         (!in.hasTime || in.time.size() == count) && (!in.hasOptype || in.optype.size() == count) &&
                         (!in.hasCost || in.cost.size() == count) && (!in.hasRate || in.rate.size() == count) &&
                         (!in.hasReserve || in.reserve.size() == count);
    if (!aligned) {
        WriteOwnLine(kOrderInfoLine);
        return kRefused;
    }
    std::vector<_tagTKOrderInfo> lines(static_cast<size_t>(count));  // zero-filled
    for (R_xlen_t row = 0; row < count; ++row) {
        if (int code = FillLine(in, row, lines[row])) return code;
    }

    Texts texts;
    if (ArgumentTexts({portfoliocode, remark}, texts) != 0) return kRefused;
    return porder(lines.data(), static_cast<int>(count), texts[0].c_str(), texts[1].c_str(), optionText.c_str());
}

}  // namespace

// [[Rcpp::export]]
SEXP zrporder(SEXP orderinfo, SEXP portfoliocode, SEXP remark = R_NilValue, SEXP options = R_NilValue) {
    return createlist(OrderFromFrame(orderinfo, portfoliocode, remark, options));
}
