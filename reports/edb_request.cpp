/*
 * Fetches dated values for a list of indicator ids and merges them into one record of indicators,
 * ids and dates. EdbCall checks the ids, runs the publish date request if wanted, then the values
 * request, and joins both by id and date text. In each request BuildRequest writes the call text
 * and ParseAnswer fills maps that the caller reads afterwards. With "FIXDATE=1" the values request
 * first runs a nested cedbperiod, because the frequencies must be known before the answer's dates
 * can be moved.
 */
#include "reports/edb_request.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>

#include "core/dates.h"
#include "core/log_writer.h"
#include "core/sendable_number.h"
#include "core/text_helpers.h"
#include "interface/answer_decoder.h"
#include "interface/option_text.h"
#include "requests/date_rules.h"
#include "requests/request_text.h"
#include "session/flow_objects.h"
#include "session/login_info_mgr.h"
#include "session/server_types.h"

namespace tavrin {
namespace {

// Compared with the number of pieces, so repeated ids count each time. The log text in CheckEdbIds
// spells out the number and has to change with it.
constexpr size_t kMaxEdbIds = 100;
// Values of this magnitude or more carry no value.
constexpr double kNoValueMagnitude = 1.79769e308;
// Zero padding makes text order equal date order, which the date-keyed maps and the newest-first
// list depend on.
constexpr const char* kSlashDateFormat = "%04d/%02d/%02d";

// True when nothing is left from `from` on, so callers check the length first.
bool AllDigits(const std::string& text, size_t from) {
    for (size_t i = from; i < text.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

// cedbpublishdate sets just its name, since the constructor of its base cedb has already come
// through here for the server type.
void SetEdbRequest(cquantbusiness& request, const char* name) {
    request.SetName(name);
    request.SetServerType(kServerHGZB);
}

// The call line's optional dates: "|startDate=" and "|enddate=" only when given.
std::string DateArguments(const std::string& start, const std::string& end) {
    std::string text;
    if (!start.empty()) text += "|startDate=" + start;
    if (!end.empty()) text += "|enddate=" + end;
    return text;
}

// A double stored little-endian at `position`, moving it. False past `end`.
bool ReadDouble(const char* body, int64_t& position, int64_t end, double& value) {
    // Tests the bytes left before touching the body, and leaves the position unmoved on failure.
    if (end - position < 8) return false;
    // Copied rather than cast, as the position may not be aligned for a double. The bytes are
    // taken as they are, which requires a little-endian host.
    std::memcpy(&value, body + position, sizeof value);
    position += 8;
    return true;
}

// One row text of at most kMaxAnswerText bytes.
int ReadRowText(const char* body, int64_t& position, int64_t end, std::string& text) {
    std::string_view view;
    if (int code = ReadVarintText(body, position, end, view)) return code;
    if (view.size() > kMaxAnswerText) return TK_ERR_PARSE_DATA;
    text.assign(view.data(), view.size());
    return TK_SUCCESS;
}

// Written as a negated "less than" so that NaN, for which every comparison is false, counts as no
// value along with the infinities.
bool NoValue(double value) { return !(std::fabs(value) < kNoValueMagnitude); }

// The union of every id's dates, newest first.
std::vector<std::string> CollectEdbDates(const cedb& values) {
    // The set removes dates shared by several ids and sorts them ascending; the reverse iterators
    // then give newest first. If one id has 2024/01/31 and 2024/02/29 and another 2024/02/29, the
    // result is 2024/02/29, 2024/01/31.
    std::set<std::string> dates;
    for (const auto& entry : values.ValuesById()) {
        if (!entry.second) continue;
        for (const auto& point : *entry.second) dates.insert(point.first);
    }
    return std::vector<std::string>(dates.rbegin(), dates.rend());
}

// Runs one of the requests on the id text with the caller's options.
int RunEdbRequest(cquantbusiness& request, const std::string& ids, const char* options) {
    int code = request.CheckLogin();
    if (code != TK_SUCCESS) return code;
    // Run wants a place for a result, but these requests keep theirs in their own maps, so the
    // pointer is not read.
    void* noRecord = nullptr;
    return request.Run(&noRecord, ids.c_str(), nullptr, nullptr, nullptr, options, nullptr, 0);
}

// The series of `id`; 10000004 when the answer had no block for it.
int SeriesOf(const cedb& request, const std::string& id, const EdbSeries*& series) {
    const auto found = request.ValuesById().find(id);
    // A null slot means no block came for the id. An empty series is different: its block came
    // without rows, and the id just gets empty cells.
    if (found == request.ValuesById().end() || !found->second) return TK_ERR_PARSE_DATA;
    series = found->second.get();
    return TK_SUCCESS;
}

}  // namespace

// The length is tested first, which makes the fixed positions below valid. "ZRM00000001" is
// kEdbId, "E1234567" is kBondId, and "ZRX00000001" matches neither form.
int EdbIdKind(const std::string& id) {
    if (id.size() == 11 && AllDigits(id, 3)) {
        const std::string head = id.substr(0, 3);
        if (strcasecmp(head.c_str(), "ZRI") == 0 || strcasecmp(head.c_str(), "ZRM") == 0 ||
            strcasecmp(head.c_str(), "ZRG") == 0 || strcasecmp(head.c_str(), "ZRW") == 0) {
            return kEdbId;
        }
    }
    if (id.size() == 8 && (id[0] == 'E' || id[0] == 'e') && AllDigits(id, 1)) return kBondId;
    return kEdbNoId;
}

int CheckEdbIds(const char* ids, std::string& upperText, std::vector<std::string>& pieces, int& kind) {
    if (ids == nullptr || *ids == '\0') return TK_ERR_IN_PARAM_NULL;
    upperText = ids;
    std::transform(upperText.begin(), upperText.end(), upperText.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // A text of commas alone has no pieces and counts as missing. The return also guarantees that
    // front() below has an element.
    if (SplitString(upperText, ",", pieces) == 0) return TK_ERR_IN_PARAM_NULL;
    if (pieces.size() > kMaxEdbIds) {
        LogError("[edb] edbids limit count is 100, now is %d\n", static_cast<int>(pieces.size()));
        return TK_ERR_PARAMETER;
    }
    // The first id sets the kind the others must match, so "ZRM00000001,E1234567" fails as mixed.
    // It is written even if a later check fails; callers use it after a 0.
    kind = EdbIdKind(pieces.front());
    for (const std::string& piece : pieces) {
        const int pieceKind = EdbIdKind(piece);
        // Tested before the comparison of kinds, so a malformed id is reported as a format error,
        // not as a mixed list.
        if (pieceKind == kEdbNoId) {
            LogError("[edb] edbids format not support.\n");
            return TK_ERR_PARAMETER;
        }
        if (pieceKind != kind) {
            LogError("[edb] edbids can't be mixed.\n");
            return TK_ERR_PARAMETER;
        }
    }
    return TK_SUCCESS;
}

std::string MoveToPeriodEnd(const std::string& date, int frequency) {
    int year = 0, month = 0, day = 0;
    char extra = 0;
    // The %c catches anything after the day: "2024/01/05x" yields 4 fields and is returned
    // unchanged, as is a text with fewer than 3.
    if (std::sscanf(date.c_str(), "%d/%d/%d%c", &year, &month, &day, &extra) != 3) return date;
    // Captures by reference, so it sees the month as it is at the time of the call. The quarter
    // and half-year cases must set the month before calling it.
    auto lastDay = [&] { return DaysInMonth(static_cast<unsigned>(year), static_cast<unsigned>(month)); };
    switch (frequency) {
        case 3:
            // Days 1 to 10 become 10, days 11 to 20 become 20, later ones the last day of the
            // month.
            day = day <= 10 ? 10 : day <= 20 ? 20 : lastDay();
            break;
        case 4:
            day = day <= 15 ? 15 : lastDay();
            break;
        case 5:
            day = lastDay();
            break;
        case 6:
            // Integer division rounds up to the quarter's last month: May gives (5 + 2) / 3 * 3 =
            // 6, so 2024/05/10 becomes 2024/06/30.
            month = (month + 2) / 3 * 3;
            day = lastDay();
            break;
        case 7:
            month = month <= 6 ? 6 : 12;
            day = lastDay();
            break;
        case 8:
            month = 12;
            day = 31;
            break;
        default:
            return date;
    }
    return FormatYmd(year, month, day, kSlashDateFormat);
}

// ---- cedb ------------------------------------------------------------------------------------

cedb::cedb(int idKind) : idKind_(idKind) { SetEdbRequest(*this, "edb"); }

// Turns the option text into checked values before anything is sent. It does not create slots;
// both builders do that themselves after it succeeds.
int cedb::ReadRequestOptions(const char* ids, const char* options, std::string& resolved, std::string& start,
                             std::string& end, bool& latest) {
    if (ids == nullptr || *ids == '\0') {
        LogError("please check cedbwraper.\n");
        return TK_ERR_PARAMETER;
    }
    if (int code = ResolveDateOptions(options, resolved)) return code;
    start = GetOption(resolved, "STARTDATE=", "");
    // An empty date passes and is later left out of the call; a bad start and a bad end have
    // separate codes.
    if (!start.empty() && !NormalizeDate(start)) return TK_ERR_START_DATE_FORMAT;
    end = GetOption(resolved, "ENDDATE=", "");
    if (!end.empty() && !NormalizeDate(end)) return TK_ERR_END_DATE_FORMAT;
    latest = GetOption(resolved, "ISLATEST=", "0") == "1";
    return TK_SUCCESS;
}

int cedb::BuildRequest(void**, std::string& request, const char* ids, const char*, const char*, const char*,
                       const char* options, const void*, int) {
    std::string resolved, start, end;
    bool latest = false;
    if (int code = ReadRequestOptions(ids, options, resolved, start, end, latest)) return code;
    // The nested request goes through its own login check and Run. If it fails, its code ends this
    // build, and no values are asked for.
    if (GetOption(resolved, "FIXDATE=", "") == "1") {
        // Remembered for ParseAnswer, which does not see the options.
        periodEnds_ = true;
        cedbperiod period;
        int code = period.CheckLogin();
        void* noRecord = nullptr;
        if (code == TK_SUCCESS)
            code = period.Run(&noRecord, ids, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
        if (code != TK_SUCCESS) return code;
        // The period object ends with this block, so its map is moved out, not copied.
        frequencies_ = std::move(period.FrequenciesById());
    }

    const std::string user = GetLoginInfoMgr().GetUniqueIdN();
    const bool bond = idKind_ == kBondId;
    // For bond ids the latest value and a date range need different request kinds; for the other
    // ids both use Edb.
    RequestText text(bond ? (latest ? RequestKind::BondUpper : RequestKind::Bond) : RequestKind::Edb);
    // The latest value takes no dates: a start or end given as well has been checked but is not
    // sent.
    if (latest) {
        text.Append(bond ? "\r\n$LATESTINDICATE(" : "\r\n$latestindicate(");
        text.Append("userid=" + user + "|name=" + ids + ")");
    } else {
        text.Append("\r\n$indicate(userid=" + user + "|name=" + ids + DateArguments(start, end) + ")");
    }
    request = text.Text();

    // Every id must have its slot before the answer arrives, since ReadSeriesBlocks rejects blocks
    // without one.
    AddEmptySlots(ids, values_);
    return TK_SUCCESS;
}

int cedb::CheckFlow() {
    return FlowAuthAndCount(GetEdbFlowAccess(), GetLoginInfoMgr().GetToken().c_str(), 0, 0, nullptr);
}

int cedb::ParseAnswer(void**, const char* answer, int64_t answerLength) {
    // Counting waits until all blocks have been read, so a malformed answer returns here
    // uncounted.
    if (int code = ReadSeriesBlocks(answer, answerLength, periodEnds_)) return code;
    const int counted = CountedIds();
    if (counted <= 0) return TK_SUCCESS;
    return FlowAuthAndCount(GetEdbFlowAccess(), GetLoginInfoMgr().GetToken().c_str(), counted, 0, nullptr);
}

// Shared by the values and the publish dates, whose answers have the same shape: the block's name
// is the id, and its rows are pairs of date text and double.
int cedb::ReadSeriesBlocks(const char* answer, int64_t answerLength, bool moveDates) {
    if (answer == nullptr || answerLength < kAnswerHeadBytes) return TK_SUCCESS;
    if (answerLength == kAnswerHeadBytes) return TK_ERR_NO_DATA;
    int64_t position = kAnswerHeadBytes;
    while (position < answerLength) {
        AnswerBlock block;
        if (int code = ReadAnswerBlockHead(answer, answerLength, position, block)) return code;
        const auto slot = values_.find(block.name);
        if (slot == values_.end()) return TK_ERR_PARSE_DATA;
        if (block.columns.size() != 2 || block.columns[1].wireType != kWireDouble) return TK_ERR_PARSE_DATA;
        // Created before any row is read, so a block without rows still leaves a non-null slot. A
        // second block for the same id starts a new series in place of the first.
        slot->second = std::make_unique<EdbSeries>();
        // Code 0 leaves dates unmoved. It stands when the id has no frequency, and atoi also gives
        // it for a text that is no number.
        int frequency = 0;
        if (moveDates) {
            const auto found = frequencies_.find(block.name);
            if (found != frequencies_.end()) frequency = std::atoi(found->second.c_str());
        }
        while (position < block.end) {
            std::string date;
            if (int code = ReadRowText(answer, position, block.end, date)) return code;
            // Cuts off a time of day: "2024/01/05 00:00:00" becomes "2024/01/05". Without a space
            // find returns npos and the whole text stays.
            date = date.substr(0, date.find(' '));
            NormalizeDateSlash(date);
            // Must follow the slash normalisation, because MoveToPeriodEnd returns texts without
            // slashes unchanged.
            if (moveDates) date = MoveToPeriodEnd(date, frequency);
            double value = 0;
            if (!ReadDouble(answer, position, block.end, value)) return TK_ERR_PARSE_DATA;
            // emplace keeps the first value read for a date. With monthly code 5, rows of
            // 2024/01/10 and 2024/01/20 both move to 2024/01/31, and the earlier row wins.
            slot->second->emplace(date, value);
        }
        // The rows must end exactly where the block does.
        if (position != block.end) return TK_ERR_PARSE_DATA;
    }
    return TK_SUCCESS;
}

int cedb::CountedIds() const {
    int count = 0;
    for (const auto& entry : values_) {
        if (entry.second && !entry.second->empty()) ++count;
    }
    return count;
}

// ---- cedbpublishdate -------------------------------------------------------------------------

cedbpublishdate::cedbpublishdate() { SetName("edbpublishdate"); }

int cedbpublishdate::BuildRequest(void**, std::string& request, const char* ids, const char*, const char*,
                                  const char*, const char* options, const void*, int) {
    std::string resolved, start, end;
    bool latest = false;
    if (int code = ReadRequestOptions(ids, options, resolved, start, end, latest)) return code;
    const std::string user = GetLoginInfoMgr().GetUniqueIdN();
    // Takes the same options as the values request but sends its own request kind and never looks
    // at "FIXDATE=", so no period request is run.
    RequestText text(RequestKind::EdbDate);
    if (latest) {
        text.Append("\r\n$LATESTINDICATE(userid=" + user + "|name=" + ids + ")");
    } else {
        text.Append("\r\n$indicate(userid=" + user + "|name=" + ids + DateArguments(start, end) + ")");
    }
    request = text.Text();
    AddEmptySlots(ids, values_);
    return TK_SUCCESS;
}

int cedbpublishdate::ParseAnswer(void**, const char* answer, int64_t answerLength) {
    // Reads the blocks directly instead of through cedb::ParseAnswer, which would also count the
    // ids. The dates stay unmoved.
    return ReadSeriesBlocks(answer, answerLength, false);
}

// ---- cedbperiod ------------------------------------------------------------------------------

cedbperiod::cedbperiod() { SetEdbRequest(*this, "edbperiod"); }

int cedbperiod::BuildRequest(void**, std::string& request, const char* ids, const char*, const char*,
                             const char*, const char*, const void*, int) {
    if (ids == nullptr || *ids == '\0') {
        LogError("please check cedbwraper.\n");
        return TK_ERR_PARAMETER;
    }
    request = RequestText(RequestKind::Edb)
                  .Append(std::string("\r\n$$indicatedetaile(name=") + ids +
                          "|columns=STR_MACROID,STR_UPDATEFREQUENCY)")
                  .Text();
    return TK_SUCCESS;
}

int cedbperiod::ParseAnswer(void**, const char* answer, int64_t answerLength) {
    if (answer == nullptr || answerLength < kAnswerHeadBytes) return TK_SUCCESS;
    if (answerLength == kAnswerHeadBytes) return TK_ERR_NO_DATA;
    int64_t position = kAnswerHeadBytes;
    while (position < answerLength) {
        AnswerBlock block;
        if (int code = ReadAnswerBlockHead(answer, answerLength, position, block)) return code;
        if (block.columns.size() != 2 || block.columns[1].wireType != kWireUtf8) return TK_ERR_PARSE_DATA;
        while (position < block.end) {
            std::string id;
            std::string frequency;
            if (int code = ReadRowText(answer, position, block.end, id)) return code;
            if (int code = ReadRowText(answer, position, block.end, frequency)) return code;
            // Rows lacking either text are skipped, and the last row for an id wins. An id left
            // out here ends up with frequency 0 in ReadSeriesBlocks.
            if (!id.empty() && !frequency.empty()) frequencies_[id] = frequency;
        }
        if (position != block.end) return TK_ERR_PARSE_DATA;
    }
    return TK_SUCCESS;
}

// ---- EdbCall ---------------------------------------------------------------------------------

int EdbCall(const char* ids, const char* options, _tagTKDATA** out) {
    if (out == nullptr) return TK_ERR_OUT_PARAM_NULL;
    *out = nullptr;
    std::string upper;
    std::vector<std::string> codes;
    int kind = kEdbNoId;
    if (int code = CheckEdbIds(ids, upper, codes, kind)) return code;

    // For bond ids the option is ignored without an error, and the record then has the RESULT
    // indicator alone.
    const bool withPublishDates =
        GetOption(NormalizeOptions(options), "ISPUBLISHDATE=", "0") == "1" && kind == kEdbId;
    cedbpublishdate publishDates;
    if (withPublishDates) {
        // Runs before the values, so a failure here ends the call before the counted request is
        // made.
        if (int code = RunEdbRequest(publishDates, upper, options)) return code;
    }
    cedb values(kind);
    if (int code = RunEdbRequest(values, upper, options)) return code;

    // The order fixes the indicator index used for the cells below: 0 for the value, 1 for the
    // publish date.
    std::vector<std::string> indicators = {"RESULT"};
    if (withPublishDates) indicators.push_back("PUBLISHDATE");
    // Dates come from the values alone, so a publish date for a day without a value in any series
    // gets no cell.
    const std::vector<std::string> dates = CollectEdbDates(values);
    const int64_t codeCount = static_cast<int64_t>(codes.size());
    const int64_t indicatorCount = static_cast<int64_t>(indicators.size());
    const int64_t dateCount = static_cast<int64_t>(dates.size());
    const int64_t estimate = ResultBudget(codeCount, indicatorCount, dateCount, 0.0f);
    if (estimate <= 0) return TK_ERR_NO_DATA;

    DataRecordBuilder builder;
    int code = builder.Create(estimate);
    if (code == TK_SUCCESS) code = builder.CopyCodes(codes);
    if (code == TK_SUCCESS) code = builder.CopyIndicators(indicators);
    if (code == TK_SUCCESS) code = builder.CopyDates(dates);
    if (code == TK_SUCCESS) code = builder.AllocValues(codeCount * indicatorCount * dateCount);
    if (code != TK_SUCCESS) return code;
    _tagTKVARIENT* cells = builder.Record()->valueArray;
    // Indicators run fastest, then ids, then dates. With 2 indicators and 3 ids, the publish date
    // (i = 1) of the second id (c = 1) on the third date (d = 2) is cell 1 + 2 * (1 + 3 * 2) = 15.
    auto cell = [&](int64_t c, int64_t i, int64_t d) -> _tagTKVARIENT& {
        return cells[i + indicatorCount * (c + codeCount * d)];
    };

    for (int64_t c = 0; c < codeCount; ++c) {
        const EdbSeries* series = nullptr;
        // One id without a block fails the whole call, and the caller's pointer stays null.
        if (int failure = SeriesOf(values, codes[c], series)) return failure;
        for (int64_t d = 0; d < dateCount; ++d) {
            const auto found = series->find(dates[d]);
            // An id need not have a value on each date of the union; such cells stay as
            // AllocValues left them.
            if (found == series->end() || NoValue(found->second)) continue;
            cell(c, 0, d).vtype = TKVT_DOUBLE;
            cell(c, 0, d).value.doubleValue = found->second;
        }
    }
    if (withPublishDates) {
        // A second pass over the same dates, matching publish dates to values by equal date text.
        for (int64_t c = 0; c < codeCount; ++c) {
            const EdbSeries* series = nullptr;
            if (int failure = SeriesOf(publishDates, codes[c], series)) return failure;
            for (int64_t d = 0; d < dateCount; ++d) {
                const auto found = series->find(dates[d]);
                if (found == series->end() || NoValue(found->second)) continue;
                // A date beyond an int is no date: its cell stays empty, as for any value out of range.
                if (!FitsInteger<int>(found->second)) {
                    LogError("[edb] publish date %g of %s on %s is out of range.\n", found->second,
                             codes[c].c_str(), dates[d].c_str());
                    continue;
                }
                cell(c, 1, d).vtype = TKVT_INT;
                // Drops any fraction. The range check above is needed first, as casting a double
                // beyond int is undefined.
                cell(c, 1, d).value.intValue = static_cast<int>(found->second);
            }
        }
    }
    *out = builder.Release();
    return TK_SUCCESS;
}

}  // namespace tavrin
