#pragma once
// The time series request of csd: a value for every code, indicator and date of a range.
//
//   ccsd3   security codes: "$-api" "$name=zr_csd_2" on server type 3. Its build resolves the
//           dates, completes the options, runs the financial-indicator check for quarterly series
//           and the trading-calendar request for the trading-day axis, and creates the record over
//           every calendar day of the range; its decoder fills the values, multiplies the
//           percent-valued series by 100 as it writes them, fills gaps ("FILLDATA=1") and keeps
//           only the dates of the date mode ("MARKET=").
//   ccsd    the base of the portfolio request (ccsdgroup), which supplies its own build; it
//           contributes the reduced decoder: values only, block names taken whole.
//
// Answer body: an 8-byte head, then blocks: a signed 64-bit length of the rest of the block, the
// indicator name (varint text; ccsd3 reads it up to its last "#"), a signed 16-bit byte count of
// exactly three column descriptors (code, date, value), and rows of a code text, a date text and
// one value in the third descriptor's wire type. Codes match the record's ignoring case, dates
// byte for byte.
//
// Each object lives on the stack of one csd call and is run once, on the caller's thread.
#include <cstdint>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/result_arena.h"
#include "interface/TavrinAPI.h"
#include "interface/code_info_mgr.h"
#include "interface/quant_business.h"

namespace tavrin {

// Which dates the caller receives.
enum CsdDateMode : int {
    kCsdPeriodDates = 0,    // "MARKET=0": the calendar dates of the period
    kCsdAnsweredDates = 1,  // "MARKET=1": the dates that the answer holds
    kCsdTradingDates = 2,   // otherwise: the trading days of the trading-calendar request
};

using CsdDateSet = std::unordered_set<std::string>;

class ccsd : public cquantbusiness {
public:
    int ParseAnswer(void** result, const char* answer, int64_t answerLength) override;
};

// Portfolio series: "$-api" "$name=zr_csd" on server type 12, asked for under the portfolios'
// "id-level" keys (ResolvePortfolioCodes). Its date axis is the list of dates the caller receives:
// every calendar day for "MARKET=0", else the trading days of the range. Decoded by ccsd.
class ccsdgroup : public ccsd {
public:
    static constexpr int kRecvTimeoutSec = 300;

    ccsdgroup();

    // Position 1 the key text, 2 the indicators, 3 the start date, 4 the end date, 5 the options.
    int BuildRequest(void** result, std::string& request, const char* keys, const char* indicators,
                     const char* start, const char* end, const char* options, const void* arg6,
                     int arg7) override;
};

class ccsd3 : public cquantbusiness {
public:
    static constexpr int kRecvTimeoutSec = 300;

    ccsd3();

    // Position 1 the codes, 2 the indicators, 3 the start date, 4 the end date, 5 the options.
    int BuildRequest(void** result, std::string& request, const char* codes, const char* indicators,
                     const char* start, const char* end, const char* options, const void* arg6,
                     int arg7) override;
    int ParseAnswer(void** result, const char* answer, int64_t answerLength) override;

    // 0, or the code of the lookup of the codes' security types that the percent scaling needed:
    // the caller then frees the record and returns this code.
    int PercentLookupCode() const { return percentLookup_; }

    // The call's codes as its type lookup read and checked them (the same text, read the same
    // way), and their security types in list order: the build reads the list no second time and
    // the percent scaling needs no second lookup. The build takes the flags it needs from the
    // types once the record is made, and frees both.
    void UseCodeTypes(std::vector<std::string> codes, std::vector<CodeType> types) {
        codes_ = std::move(codes);
        codeTypes_ = std::move(types);
    }

    int Period() const { return period_; }
    int DateMode() const { return dateMode_; }
    bool FillData() const { return fill_ != 0; }
    const std::vector<std::string>& AxisDates() const { return axis_; }
    const std::vector<int>& PeriodNumbers() const { return periodNumbers_; }

private:
    int PrepareDateMode(const std::string& start, const std::string& end, const std::string& options);
    void LendValuesPlace(_tagTKDATA* record);
    const CsdDateSet& SelectedDates() const;

    int period_ = 1;
    int dateMode_ = kCsdTradingDates;
    int fill_ = 0;
    int percentLookup_ = 0;
    std::vector<CodeType> codeTypes_;
    bool percentKnown_ = false;           // percentSeries_ flagged from codeTypes_ by the build
    std::vector<uint8_t> percentSeries_;
    std::vector<std::string> codes_;      // freed once the record holds them
    std::vector<std::string> indicators_;
    std::vector<std::string> axis_;  // every calendar day from start to end, "%d/%d/%d"
    std::vector<int> periodNumbers_;
    CsdDateSet periodDates_;
    CsdDateSet answeredDates_;
    CsdDateSet tradingDates_;
};

// ---- The steps of the decoder, on a record built over the axis dates --------------------------

// Reads the blocks of `body` into the values of `record` (allocated here; a cell without a row is
// empty, and the record holds the values only once the decode succeeded).
// `cutNameAtHash`: a block "CLOSE#2" fills CLOSE. Every date text of a row goes to `answeredDates`
// when given. The numbers of the series that `percentSeries` flags (FlagPercentSeries) are
// multiplied by 100 (ScaleCellByHundred) as they are written. `giveBackRead`: the body's pages were
// first touched by this answer, and those of the rows read may go back to the kernel as the record
// is written (they read as zeros afterwards), so that a small record and its answer are not both
// resident whole. 0, 10000009 (head alone), 10000004 (malformed), 10000003, 10000007 (no record or
// arena).
int DecodeCsdBlocks(_tagTKDATA* record, const char* body, int64_t length, bool cutNameAtHash,
                    CsdDateSet* answeredDates, const std::vector<uint8_t>* percentSeries = nullptr,
                    bool giveBackRead = false);

// Fills the gaps of every series (one code and one indicator along the dates). Period 1: an empty
// cell takes the last value before it. Periods 2 to 5, by the dates' period numbers: inside a
// period, empty cells before its first value take that value and later ones the last value before
// them; a period without values takes the value of the last date before it. Texts are copied into
// the record's arena. 0 or 10000003.
int FillCsdGaps(_tagTKDATA& record, clistchunkwraper& arena, int period, const std::vector<int>& periodNumbers);

// Keeps the dates found in `keep`, in their order, with the cells of each, at the front of the
// record; the date and value counts shrink to match (no dates, no values when none stays).
void SelectCsdDates(_tagTKDATA& record, const CsdDateSet& keep);

// "PERIOD=" with a value other than "1" to "5" becomes "PERIOD=1" everywhere in the options;
// returns the period (1 when the key is absent or empty).
int NormalizeCsdPeriod(std::string& options);
// A valid "BASEDATE=" is rewritten as yyyy-mm-dd; an invalid one stays as it is.
void NormalizeCsdBaseDate(std::string& options);

// The trading days of a range, in the calendar's order, from a nested trading-calendar request
// that sees the caller's options ("MARKET=", "PERIOD="). 0 or the request's code.
int FetchTradingDateTexts(const std::string& start, const std::string& end, const std::string& options,
                          std::vector<std::string>& dates);

// The arena named in the 8 bytes before a record; null for a null record.
clistchunkwraper* RecordArena(const void* record);

// The opening checks of a block answer about to be decoded into `record`: 0 with the record's
// arena in `arena` when the body holds blocks, else TK_ERR_INTERNAL (no record or arena),
// TK_ERR_PARSE_DATA (shorter than its head) or TK_ERR_NO_DATA (the head alone).
int CheckBlockAnswer(_tagTKDATA* record, const char* body, int64_t length, clistchunkwraper*& arena);

}  // namespace tavrin
