/*
 * Builds requests for date series, and turns their answers into records of codes, indicators and
 * dates. In ccsd3, BuildRequest settles the options, the date axis and the date mode and creates
 * the record; ParseAnswer relies on that state and must run after it. The answer is decoded first,
 * then gaps are filled over the whole axis, and only then are unwanted dates dropped. The free
 * functions for filling, selecting and normalizing work on the record or option text they are
 * given and keep no state of their own.
 */
#include "requests/csd_request.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <set>

#include "core/dates.h"
#include "core/device_identity.h"
#include "core/log_writer.h"
#include "core/text_helpers.h"
#include "interface/answer_decoder.h"
#include "interface/code_info_mgr.h"
#include "interface/option_text.h"
#include "requests/date_rules.h"
#include "requests/financial_check.h"
#include "requests/percent_flag.h"
#include "requests/percent_scaling.h"
#include "requests/request_text.h"
#include "requests/trade_dates.h"
#include "session/login_info_mgr.h"
#include "session/server_types.h"

namespace tavrin {
namespace {

constexpr float kCsdTextShare = 0.1f;
constexpr const char* kPeriodKey = "PERIOD=";
constexpr const char* kBaseDateKey = "BASEDATE=";

// The option keys the builder completes, each with the default "1"; built on first use.
const std::vector<std::string>& Csd3OptionKeys() {
    static const std::vector<std::string> keys = {"PARATYPE=", "PERIOD=", "ADJUSTFLAG=", "CURTYPE=",
                                                  "PRICETYPE=", "TYPE=", "DATAADJUSTTYPE="};
    return keys;
}

// Declared early because ccsd3 calls them before their definitions at the end of the file; the
// unnamed namespace reopened there is the same one.
int RunFinancialCheck(const std::vector<std::string>& codes, const std::vector<std::string>& indicators);
int FetchTradingDates(const std::string& start, const std::string& end, const std::string& options,
                      CsdDateSet& dates);

}  // namespace

// ---- ccsd ------------------------------------------------------------------------------------

int ccsd::ParseAnswer(void** result, const char* answer, int64_t answerLength) {
    // A null result pointer is passed on as a null record.
    return DecodeCsdBlocks(result != nullptr ? static_cast<_tagTKDATA*>(*result) : nullptr, answer, answerLength,
                           false, nullptr);
}

// ---- ccsd3 -----------------------------------------------------------------------------------

ccsd3::ccsd3() {
    SetName("csd");
    SetServerType(kServerZBFW);
    SetRecvTimeoutSec(kRecvTimeoutSec);
}

// The steps build on each other: the defaults go in before the period is read, the axis is listed
// before the date mode is chosen, and the record is created over the final axis. Any error code
// returned on the way ends the build.
int ccsd3::BuildRequest(void** result, std::string& request, const char* codes, const char* indicators,
                        const char* start, const char* end, const char* options, const void*, int) {
    if (codes == nullptr || *codes == '\0') return TK_ERR_IN_PARAM_NULL;
    // A code list that is already filled is used as it stands, and the text is not parsed again.
    if (codes_.empty()) {
        if (int code = ParseCodeList(codes, codes_, false, 1)) return code;
    }
    if (indicators == nullptr) return TK_ERR_IN_PARAM_NULL;
    std::string joinedIndicators;
    if (int code = ParseIndicatorList(indicators, joinedIndicators, indicators_, false)) return code;
    if (start == nullptr) return TK_ERR_IN_PARAM_NULL;

    std::string startDate;
    std::string endDate;
    std::string opts;
    if (int code = ResolveCsdDates(start, end, options, codes, false, startDate, endDate, opts)) return code;

    for (const std::string& key : Csd3OptionKeys()) {
        std::string value = "1";
        OptionGetOrAdd(value, opts, key, false);
    }
    // The defaults are already in, so the period is read from the completed options; it is kept
    // for the gap filling in ParseAnswer.
    period_ = NormalizeCsdPeriod(opts);
    // Only quarterly requests go through the indicator check, and a failed check stops the build
    // before any request text is written.
    if (period_ == kPeriodQuarter) {
        if (int code = RunFinancialCheck(codes_, indicators_)) return code;
    }
    NormalizeCsdBaseDate(opts);

    request = RequestText(RequestKind::Api)
                  .Name("zr_csd_2")
                  .Codes(codes_)
                  .Line("subfname", joinedIndicators)
                  .Pair("StartDate", startDate)
                  .Pair("EndDate", endDate)
                  .Append(",")
                  .Append(opts)
                  .Pair("token", GetLoginInfoMgr().GetToken())
                  .Pair("SessionId", NewGuidString())
                  .TakeText();

    // The axis is daily whatever the period is. The period numbers are then made from it, so that
    // entry n of one belongs to entry n of the other, which the gap filling depends on.
    ListPeriodDates(startDate, endDate, axis_, kPeriodDay);
    GroupDatesByPeriod(axis_, GetOptionInt(opts, kPeriodKey, 1), periodNumbers_);
    // Needs the full daily axis, which it may copy as the set of dates to keep, so it comes before
    // the axis is narrowed below.
    if (int code = PrepareDateMode(startDate, endDate, opts)) return code;
    fill_ = GetOption(opts, "FILLDATA=", "0") == "1" ? 1 : 0;
    // Without gap filling only the trading days are handed out: the record is built over them at
    // once, instead of over every calendar day and compacted after the decode.
    if (dateMode_ == kCsdTradingDates && fill_ == 0) {
        std::vector<std::string> tradingAxis;
        for (const std::string& date : axis_) {
            if (tradingDates_.count(date) != 0) tradingAxis.push_back(date);
        }
        // If no axis date is a trading day, the full axis stays and the selection after the decode
        // decides. The period numbers still match the full axis, which does no harm: ParseAnswer
        // uses them only when filling is on.
        if (!tradingAxis.empty()) axis_ = std::move(tradingAxis);
    }

    const int64_t estimate = ResultBudget(static_cast<int64_t>(codes_.size()), static_cast<int64_t>(indicators_.size()),
                                          static_cast<int64_t>(axis_.size()), kCsdTextShare);
    if (estimate <= 0) return TK_ERR_NO_DATA;
    if (int code = CreateDataRecord(estimate, codes_, indicators_, axis_, TK_ERR_NO_DATA, result)) return code;
    // The percent flags need only the record and the looked-up types. Taken now, the types and
    // the code list are freed before the answer arrives, and the answer and the decoder's tables
    // take their place instead of fresh pages.
    if (result != nullptr && *result != nullptr) {
        percentKnown_ = FlagPercentSeriesOf(*static_cast<_tagTKDATA*>(*result), codeTypes_, kPercentCallCsd,
                                            percentSeries_);
    }
    // Swapping with an empty vector gives the memory back, whereas clear() would keep the
    // capacity. The emptied code list also makes a later build parse its codes anew.
    std::vector<CodeType>().swap(codeTypes_);
    std::vector<std::string>().swap(codes_);
    LendValuesPlace(result != nullptr ? static_cast<_tagTKDATA*>(*result) : nullptr);
    return TK_SUCCESS;
}

// The decode carves the values from the free tail of the record's chunk and writes every byte of
// them; until then the tail holds the compressed answer, which so takes no pages of its own. The
// tail is counted as written first, so that whatever is carved from it later is zeroed as needed.
void ccsd3::LendValuesPlace(_tagTKDATA* record) {
    // Withdrawn before any of the early returns below, so that none of them leaves an old place
    // lent out.
    LendGzipPlace(nullptr, 0);  // never a place of an earlier run's record
    clistchunkwraper* arena = RecordArena(record);
    if (arena == nullptr) return;
    const clistchunkwraper::FreeTail tail = arena->OpenTail();
    // One cell for each code, indicator and date: 2 codes, 3 indicators and 10 dates need 60
    // cells. The first factor is widened so that the product is computed in 64 bits.
    const int64_t values = static_cast<int64_t>(record->codeArray.size) * record->indicatorArray.size *
                           record->dateArray.size * static_cast<int64_t>(sizeof(_tagTKVARIENT));
    // Lends no more than the values will overwrite, and no more than the tail holds.
    const int64_t bytes = std::min<int64_t>(tail.end - tail.begin, values);
    if (tail.begin == nullptr || bytes <= 0) return;
    arena->CloseTail(tail.begin, tail.begin + bytes);
    LendGzipPlace(tail.begin, bytes);
}

// Decodes into the record that BuildRequest created, then fills gaps, selects dates and logs
// percent cells left unscaled. The order matters: filling needs the unselected axis, and the log
// should look only at the dates that remain.
int ccsd3::ParseAnswer(void** result, const char* answer, int64_t answerLength) {
    _tagTKDATA* record = result != nullptr ? static_cast<_tagTKDATA*>(*result) : nullptr;
    // The percent-valued series are known before the decode, which scales them as it writes.
    std::vector<uint8_t> percentSeries = std::move(percentSeries_);
    // Used when BuildRequest did not take the flags; the types are then looked up from the record
    // itself.
    if (record != nullptr && !percentKnown_) {
        percentLookup_ = FlagPercentSeries(*record, kPercentCallCsd, kCodeKindSecurity, percentSeries);
    }
    // A failed lookup does not fail the answer: the decoder gets no flags and the values stay
    // unscaled.
    const bool scaled = record != nullptr && percentLookup_ == TK_SUCCESS;
    int code = DecodeCsdBlocks(record, answer, answerLength, true,
                               dateMode_ == kCsdAnsweredDates ? &answeredDates_ : nullptr,
                               scaled ? &percentSeries : nullptr, AnswerBlockFresh());
    if (code != TK_SUCCESS) return code;
    if (dateMode_ == kCsdAnsweredDates && answeredDates_.empty()) return TK_ERR_NO_DATA;
    // Filling before selecting lets a value on a date that is dropped later still reach the kept
    // dates after it. With the order reversed, that value would be lost.
    if (fill_ != 0) {
        code = FillCsdGaps(*record, *RecordArena(record), period_, periodNumbers_);
        if (code != TK_SUCCESS) return code;
    }
    SelectCsdDates(*record, SelectedDates());
    if (scaled) LogUnscaledPercentCells(*record, percentSeries, kPercentCallCsd);
    return TK_SUCCESS;
}

// Chooses which dates survive the selection. "MARKET=0" keeps the dates of the requested period,
// "MARKET=1" keeps those found in the answer, and a missing or different value keeps the trading
// days, which are fetched here by a nested request.
int ccsd3::PrepareDateMode(const std::string& start, const std::string& end, const std::string& options) {
    const std::string market = GetOption(options, "MARKET=", "");
    if (market == "0") {
        dateMode_ = kCsdPeriodDates;
        const int period = GetOptionInt(options, kPeriodKey, 1);
        // For the daily period the axis already is the wanted list, so it is not computed a second
        // time.
        if (period == kPeriodDay) {
            periodDates_.insert(axis_.begin(), axis_.end());
        } else {
            std::vector<std::string> dates;
            ListPeriodDates(start, end, dates, period);
            periodDates_.insert(dates.begin(), dates.end());
        }
        return TK_SUCCESS;
    }
    if (market == "1") {
        dateMode_ = kCsdAnsweredDates;
        return TK_SUCCESS;
    }
    dateMode_ = kCsdTradingDates;
    if (int code = FetchTradingDates(start, end, options, tradingDates_)) return code;
    // An empty calendar would make the selection drop every date, so the build ends here with no
    // data.
    if (tradingDates_.empty()) {
        LogError("have no trade date\n");
        return TK_ERR_NO_DATA;
    }
    return TK_SUCCESS;
}

// Returns a reference to a member. In the answered mode that set is filled by the decode, so the
// call must come after it.
const CsdDateSet& ccsd3::SelectedDates() const {
    switch (dateMode_) {
        case kCsdPeriodDates:
            return periodDates_;
        case kCsdAnsweredDates:
            return answeredDates_;
        default:
            return tradingDates_;
    }
}

// ---- Decoder steps (the block decoder is in csd_decode.cpp) ------------------------------------

namespace {

// A copy of `from` into `to`; the text of a string cell is copied into the arena.
int CopyCell(clistchunkwraper& arena, const _tagTKVARIENT& from, _tagTKVARIENT& to) {
    // The plain copy is enough for numbers and for empty buffers. For text and bytes with content
    // the pointer is replaced below, so that the two cells do not share a buffer.
    to = from;
    const bool text = from.vtype == TKVT_TEXT || from.vtype == TKVT_TEXT2;
    if ((text || from.vtype == TKVT_BYTES) && from.buffer.pChar != nullptr && from.buffer.length > 0) {
        char* bytes = nullptr;
        if (!arena.AllocBytes(&bytes, from.buffer.length)) return TK_ERR_OUT_OF_MEMORY;
        std::memcpy(bytes, from.buffer.pChar, static_cast<size_t>(from.buffer.length));
        to.buffer.pChar = bytes;
    }
    return TK_SUCCESS;
}

// One series: the cells of one code and indicator along the dates.
class Series {
public:
    // Cells are ordered by date, then code, then indicator. With 2 codes and 3 indicators, code 1
    // and indicator 2 start at 2 + 3 * 1 = 5 with a stride of 6, so date 4 is cell 5 + 6 * 4 = 29.
    Series(_tagTKDATA& record, int codeIndex, int indicatorIndex)
        : values_(record.valueArray),
          first_(indicatorIndex + static_cast<int64_t>(record.indicatorArray.size) * codeIndex),
          stride_(static_cast<int64_t>(record.indicatorArray.size) * record.codeArray.size) {}
    // The index is not checked. The series is only a view, so even a const one hands out a
    // writable cell of the record.
    _tagTKVARIENT& operator[](int64_t date) const { return values_[first_ + stride_ * date]; }
    bool Has(int64_t date) const { return (*this)[date].vtype != TKVT_EMPTY; }

private:
    _tagTKVARIENT* values_;
    int64_t first_;
    int64_t stride_;
};

// Carries the last value forward. The cells _ 5 _ _ 7 _ become _ 5 5 5 7 7: dates before the first
// value stay empty, as there is nothing to carry.
int FillDaily(clistchunkwraper& arena, const Series& series, int64_t dates) {
    int64_t last = -1;
    for (int64_t d = 0; d < dates; ++d) {
        if (series.Has(d)) {
            last = d;
        } else if (last >= 0) {
            if (int code = CopyCell(arena, series[last], series[d])) return code;
        }
    }
    return TK_SUCCESS;
}

// Fills within each run of equal period numbers, and carries across runs only when a run is empty.
// With periods 1 1 1 2 2 3 and cells _ 5 _ _ _ 8, period 1 becomes 5 5 5, period 2 takes 5 5 from
// the date before it, and period 3 keeps its 8.
int FillByPeriod(clistchunkwraper& arena, const Series& series, const std::vector<int>& periodNumbers) {
    const int64_t dates = static_cast<int64_t>(periodNumbers.size());
    for (int64_t begin = 0; begin < dates;) {
        // A period is a run of neighbouring equal numbers; the same number appearing again later
        // would start a new one.
        int64_t end = begin;
        while (end < dates && periodNumbers[end] == periodNumbers[begin]) ++end;
        int64_t firstValue = begin;
        while (firstValue < end && !series.Has(firstValue)) ++firstValue;
        if (firstValue == end) {
            // A period without values carries the last date before it.
            if (begin > 0 && series.Has(begin - 1)) {
                // The earlier period was filled first, so its last date has a value if any date
                // before this period had one. Several empty periods in a row therefore pass the
                // same value on.
                for (int64_t d = begin; d < end; ++d) {
                    if (int code = CopyCell(arena, series[begin - 1], series[d])) return code;
                }
            }
        } else {
            // Dates ahead of the first value take it backwards, unlike in the daily filling; the
            // loop after this one carries values forward to the end of the period.
            for (int64_t d = begin; d < firstValue; ++d) {
                if (int code = CopyCell(arena, series[firstValue], series[d])) return code;
            }
            int64_t last = firstValue;
            for (int64_t d = firstValue + 1; d < end; ++d) {
                if (series.Has(d)) {
                    last = d;
                } else if (int code = CopyCell(arena, series[last], series[d])) {
                    return code;
                }
            }
        }
        begin = end;
    }
    return TK_SUCCESS;
}

}  // namespace

// Fills each series separately, in the existing cells. Cases it cannot fill return success and
// leave the record as it is; an error from a copy stops the work with the earlier series already
// filled.
int FillCsdGaps(_tagTKDATA& record, clistchunkwraper& arena, int period, const std::vector<int>& periodNumbers) {
    const int64_t dates = record.dateArray.size;
    if (record.valueArray == nullptr || record.valueCount <= 0) return TK_SUCCESS;
    const bool byPeriod = period >= kPeriodWeek && period <= kPeriodQuarter;
    // FillByPeriod takes its number of dates from the period numbers, so a list of another length
    // would address the wrong cells.
    if (byPeriod && (periodNumbers.empty() || static_cast<int64_t>(periodNumbers.size()) != dates))
        return TK_SUCCESS;
    if (!byPeriod && period != kPeriodDay) return TK_SUCCESS;
    for (int c = 0; c < record.codeArray.size; ++c) {
        for (int i = 0; i < record.indicatorArray.size; ++i) {
            const Series series(record, c, i);
            const int code = byPeriod ? FillByPeriod(arena, series, periodNumbers) : FillDaily(arena, series, dates);
            if (code != TK_SUCCESS) return code;
        }
    }
    return TK_SUCCESS;
}

// Compacts the record in place and keeps the order of dates. If dates 1 and 3 of five are kept,
// with 6 cells per date, cells 6 to 11 move to 0 to 5 and cells 18 to 23 move to 6 to 11.
void SelectCsdDates(_tagTKDATA& record, const CsdDateSet& keep) {
    const int64_t perDate = static_cast<int64_t>(record.codeArray.size) * record.indicatorArray.size;
    int kept = 0;
    for (int d = 0; d < record.dateArray.size; ++d) {
        const TKString entry = record.dateArray.entries[d];
        if (entry.pChar == nullptr || keep.count(entry.pChar) == 0) continue;
        // As long as nothing has been dropped, the date is already in its place and needs no move.
        if (kept != d) {
            record.dateArray.entries[kept] = entry;
            if (record.valueArray != nullptr) {
                // Only the cells move; text they point to stays where it is.
                std::memmove(record.valueArray + perDate * kept, record.valueArray + perDate * d,
                             static_cast<size_t>(perDate) * sizeof(_tagTKVARIENT));
            }
        }
        ++kept;
    }
    record.dateArray.size = kept;
    record.valueCount = static_cast<int>(perDate * kept);
    if (kept == 0) {
        // An empty record has null arrays as well as zero counts, so its old cells cannot be
        // reached through it.
        record.dateArray.entries = nullptr;
        record.valueArray = nullptr;
    }
}

// The nested trading-calendar request sees the caller's "MARKET=" and "PERIOD=".
int FetchTradingDateTexts(const std::string& start, const std::string& end, const std::string& options,
                          std::vector<std::string>& dates) {
    ctradedates request;
    void* record = nullptr;
    int code = request.CheckLogin();
    if (code == TK_SUCCESS)
        code =
            request.Run(&record, nullptr, nullptr, start.c_str(), end.c_str(), options.c_str(), nullptr, 0);
    // The login or request code is handed to the caller, with the date list untouched.
    if (code != TK_SUCCESS) return code;
    const _tagTKDATA* calendar = static_cast<const _tagTKDATA*>(record);
    for (int d = 0; calendar != nullptr && d < calendar->dateArray.size; ++d) {
        const char* text = calendar->dateArray.entries[d].pChar;
        if (text != nullptr) dates.emplace_back(text);
    }
    // The texts were copied into strings above, so the calendar record can go now.
    clistchunkwraper::ReleaseRecord(record);
    return TK_SUCCESS;
}

// A value other than "1" to "5" becomes "PERIOD=1" everywhere; returns the period (1 when empty).
int NormalizeCsdPeriod(std::string& options) {
    std::string value = GetOption(options, kPeriodKey, "");
    if (value.empty()) return kPeriodDay;
    // The length is tested too, so "12" is rejected although it starts with a valid digit:
    // "PERIOD=12" becomes "PERIOD=1".
    if (value.size() != 1 || value[0] < '1' || value[0] > '5') {
        StringReplaceAll(options, std::string(kPeriodKey) + value, std::string(kPeriodKey) + "1");
        value = "1";
    }
    return value[0] - '0';
}

// A valid "BASEDATE=" is sent as yyyy-mm-dd; an invalid one unchanged.
void NormalizeCsdBaseDate(std::string& options) {
    const std::string value = GetOption(options, kBaseDateKey, "");
    std::string normalized = value;
    // The normalizing works on a copy, because the original text is still needed to find the entry
    // to replace.
    if (value.empty() || !NormalizeDate(normalized)) return;
    StringReplaceAll(options, std::string(kBaseDateKey) + value, std::string(kBaseDateKey) + normalized);
}

clistchunkwraper* RecordArena(const void* record) {
    if (record == nullptr) return nullptr;
    clistchunkwraper* arena = nullptr;
    // The owning arena's address is stored in a slot just ahead of the record, so this may be used
    // only on records laid out that way. Copying the bytes avoids reading the slot through a cast
    // pointer.
    std::memcpy(&arena, static_cast<const char*>(record) - clistchunkwraper::kOwnerSlotBytes, sizeof arena);
    return arena;
}

// Sets the arena and tells apart three bad answers: a missing record or arena is an internal
// error, a body shorter than the head is a parse error, and a head with nothing after it means no
// data.
int CheckBlockAnswer(_tagTKDATA* record, const char* body, int64_t length, clistchunkwraper*& arena) {
    arena = RecordArena(record);
    if (record == nullptr || arena == nullptr) {
        LogAssertFalse();
        return TK_ERR_INTERNAL;
    }
    if (body == nullptr || length < kAnswerHeadBytes) return TK_ERR_PARSE_DATA;
    if (length == kAnswerHeadBytes) return TK_ERR_NO_DATA;
    return 0;
}

namespace {

// The distinct security types of the codes, in order of first occurrence, go to the web service.
int RunFinancialCheck(const std::vector<std::string>& codes, const std::vector<std::string>& indicators) {
    std::string joined;
    for (const std::string& code : codes) joined += (joined.empty() ? "" : ",") + code;
    std::vector<CodeInfo> infos;
    if (int code = GetCodeInfoMgr().GetCodeInfos(joined.c_str(), infos, false)) return code;
    std::vector<int> types;
    std::set<int> seen;
    for (const CodeInfo& info : infos) {
        // The set only tells whether a type is new, and the vector keeps the order: types 3, 1, 3
        // give 3, 1.
        if (seen.insert(info.securityType).second) types.push_back(info.securityType);
    }
    return CheckFinancialIndicators(indicators, types);
}

int FetchTradingDates(const std::string& start, const std::string& end, const std::string& options,
                      CsdDateSet& dates) {
    std::vector<std::string> texts;
    if (int code = FetchTradingDateTexts(start, end, options, texts)) return code;
    // Reached only after a successful fetch, so a failure leaves the set unchanged; repeated dates
    // merge in it.
    dates.insert(texts.begin(), texts.end());
    return TK_SUCCESS;
}

}  // namespace
}  // namespace tavrin
