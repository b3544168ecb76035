/*
 * Serves intraday snapshot series for three families of securities (stocks, futures, funds), one
 * family per server object, over a binary protocol of gzip-packed packages. Serve reads
 * length-prefixed frames, ParseRequest unpacks them, Judge accepts or refuses, and ServeRequest
 * sends the packages or applies a scenario fault. Packages takes rows from IntradaySeries, which
 * derives them from daily bars by a seeded formula, cuts them into chunks and has BlockOf and
 * Section encode them. Judge has to pass a request before anything is built from it, because the
 * builders dereference the looked-up securities unchecked. Columns follow the order of the
 * requested ids throughout.
 */
#include "sim/intraday_server.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <set>
#include <thread>

#include "sim/frames.h"

namespace tavrin_sim {
namespace {

// Applied to every read in Serve, so it bounds the wait for the rest of a started frame as well as
// the pause between frames.
constexpr int kIntradayIdleReadMs = 10 * 60 * 1000;
constexpr int32_t kMaxFrameBytes = 1048576;
// Counted per code and for regular rows; after-hours rows are not split and travel together in the
// last data package.
constexpr size_t kRowsPerPackage = 600;
constexpr int kSnapshotSeconds = 3;
constexpr int kAfterHoursSeconds = 30;
// Marks that open a row: the first row of a section holds full values, later ones differences from
// the bases. The third mark is written solely for the CorruptBody fault.
constexpr uint8_t kAbsoluteRow = 0x80, kDeltaRow = 0x81, kBadRow = 0x82;
// Exponents of the wire values: prices and limits in hundredths, volumes whole, amounts in hundredths,
// fund values in ten-thousandths.
constexpr int kPriceExponent = 2, kVolumeExponent = 0, kAmountExponent = 2, kFundExponent = 4;

double Round(double v, double scale) { return std::round(v * scale) / scale; }

// ---- Indicator ids of the three servers ----

int DepthId(int level, int offset) {
    // Ids come in groups of four per level: offset 0 is the price below NOW, 1 its volume, 2 the
    // price above, 3 its volume. Level 1 gives 10 to 13, levels 2 to 5 give 40 to 55, levels 6 to
    // 10 give 95 to 114. Level 3, offset 2 is 40 + 4 * 1 + 2 = 46.
    if (level == 1) return 10 + offset;
    if (level <= 5) return 40 + 4 * (level - 2) + offset;
    return 95 + 4 * (level - 6) + offset;
}

bool IsDepthVolume(int32_t id) {
    for (int level = 1; level <= 10; ++level) {
        if (id == DepthId(level, 1) || id == DepthId(level, 3)) return true;
    }
    return false;
}

bool IsDepthPrice(int32_t id) {
    for (int level = 1; level <= 10; ++level) {
        if (id == DepthId(level, 0) || id == DepthId(level, 2)) return true;
    }
    return false;
}

// 284 is the after-hours time, 285 the amount and 286 the volume, as IntradaySeries fills them.
bool IsClosedId(int32_t id) { return id >= 284 && id <= 286; }

// Prices share one base on the wire, the first row's id 6. An id added here is therefore both
// accepted by KnownId and encoded against that base in Section.
bool IsStockPrice(int32_t id) { return id == 4 || id == 5 || id == 6 || id == 7 || id == 8 || id == 58 || IsDepthPrice(id); }
bool IsFuturesPrice(int32_t id) {
    return id == 4 || id == 5 || id == 6 || id == 7 || id == 8 || id == 16 || id == 37 || id == 127 || IsDepthPrice(id);
}

// The order is part of the wire layout: Section writes the fund bases in exactly this sequence,
// whichever ids were requested. KnownId also uses the list as the set of valid fund ids.
const std::vector<int32_t>& FundIds() {
    static const std::vector<int32_t> ids = {133, 115, 117, 116, 121, 122, 123, 124, 125,
                                             118, 120, 119, 126, 128, 129, 132, 127};
    return ids;
}
// These go out as whole numbers; the other fund values are scaled by ten thousand.
bool IsFundCount(int32_t id) { return id == 133 || id == 115 || id == 116 || id == 118 || id == 119; }

// The funds' ids are checked first and alone, because numbers such as 127 also occur in the
// futures family with another meaning.
bool KnownId(int serverType, int32_t id) {
    if (serverType == kIntradayFundType) return std::count(FundIds().begin(), FundIds().end(), id) != 0;
    if (id == 2 || id == 9 || id == 35 || IsDepthVolume(id)) return true;
    if (serverType == kIntradayStockType) return IsStockPrice(id) || id == 130 || id == 131 || IsClosedId(id);
    return IsFuturesPrice(id) || id == 14 || id == 21 || id == 1;
}

// Security types each server accepts; a server type that is neither stock nor futures gets the
// fund set.
const std::set<int>& FamilyTypes(int serverType) {
    static const std::set<int> stocks = {1, 2, 216, 71}, futures = {12, 51}, funds = {226};
    return serverType == kIntradayStockType ? stocks : serverType == kIntradayFuturesType ? futures : funds;
}

bool IsAfterHoursType(int securityType) {
    const auto& types = IntradayAfterHoursTypes();
    return std::find(types.begin(), types.end(), securityType) != types.end();
}

// Splits yyyymmddHHMMSS into two six-or-more-digit halves: the lower six digits 93000 give hour 9,
// minute 30, second 0. An hour of 24 or a second of 60 is refused.
bool ValidDateTime(int64_t value) {
    const int date = static_cast<int>(value / 1000000);
    const int time = static_cast<int>(value % 1000000);
    return value > 0 && IsValidDate(date) && time / 10000 < 24 && time / 100 % 100 < 60 && time % 100 < 60;
}

// Clock values are stepped in seconds and converted back, since adding 3 to 93058 directly would
// give 93061. SecondsOf(93000) is 34200, and TimeOf(34200) is 93000 again.
int SecondsOf(int hhmmss) { return hhmmss / 10000 * 3600 + hhmmss / 100 % 100 * 60 + hhmmss % 100; }
int TimeOf(int seconds) { return seconds / 3600 * 10000 + seconds / 60 % 60 * 100 + seconds % 60; }

// The times of a day's snapshots.
std::vector<int> SessionTimes(bool afterHours) {
    // Both ends of a session are included. A regular session of two hours gives 7200 / 3 + 1 =
    // 2401 times, the day 4802; after hours gives 1500 / 30 + 1 = 51.
    std::vector<int> times;
    if (afterHours) {
        for (int s = SecondsOf(150500); s <= SecondsOf(153000); s += kAfterHoursSeconds) times.push_back(TimeOf(s));
        return times;
    }
    for (auto session : {std::make_pair(93000, 113000), std::make_pair(130000, 150000)}) {
        for (int s = SecondsOf(session.first); s <= SecondsOf(session.second); s += kSnapshotSeconds) {
            times.push_back(TimeOf(s));
        }
    }
    return times;
}

// Rounds instead of truncating, because a decimal such as 12.34 has no exact double and its
// product with 100 may fall just below 1234.
int64_t Wire(double value, int exponent) { return std::llround(value * std::pow(10.0, exponent)); }

}  // namespace

// Judge demands request kind 4 for these types and kind 1 for the other stock types.
const std::vector<int>& IntradayAfterHoursTypes() {
    static const std::vector<int> types = {216};
    return types;
}

// ---- Body writer ----

IntradayBodyWriter& IntradayBodyWriter::Fixed32(int32_t value) {
    Append<int32_t>(out_, value);
    return *this;
}

// Writes a signed number with the most significant group first and bit 7 set on the last byte, so
// a reader needs no length. 63 fits one group and becomes BF; 64 would read as negative in one
// group, so it becomes 00 C0; -1 becomes FF.
IntradayBodyWriter& IntradayBodyWriter::Number(int64_t value) {
    // Fewest 7-bit groups whose first one, sign-extended from its bit 6, gives the value back.
    int groups = 1;
    // Ten groups hold 70 bits, enough for any 64-bit value. Stopping there also keeps the shifts
    // below the width of the type.
    while (groups < 10) {
        const int bits = 7 * groups;
        const int64_t low = -(int64_t(1) << (bits - 1)), high = (int64_t(1) << (bits - 1)) - 1;
        if (bits >= 64 || (value >= low && value <= high)) break;
        ++groups;
    }
    for (int g = groups - 1; g >= 0; --g) {
        // The unsigned cast makes the shift well defined for negative values and keeps their two's
        // complement bits.
        uint8_t byte = static_cast<uint8_t>((static_cast<uint64_t>(value) >> (7 * g)) & 0x7F);
        if (g == 0) byte |= 0x80;
        out_.push_back(static_cast<char>(byte));
    }
    return *this;
}

// For the row marks, which already carry bit 7 and must not pass through the encoding of Number.
IntradayBodyWriter& IntradayBodyWriter::RawGroup(uint8_t byte) {
    out_.push_back(static_cast<char>(byte));
    return *this;
}

// The end of the text is marked by bit 7 of its last character, so "AB" becomes 41 C2. This works
// for 7-bit characters; an empty text writes nothing, not even an end mark.
IntradayBodyWriter& IntradayBodyWriter::Text(const std::string& text) {
    if (text.empty()) return *this;
    out_ += text.substr(0, text.size() - 1);
    out_.push_back(static_cast<char>(static_cast<uint8_t>(text.back()) | 0x80));
    return *this;
}

IntradayBodyWriter& IntradayBodyWriter::Bytes(const std::string& bytes) {
    out_ += bytes;
    return *this;
}

// The fields add up to 4 + 1 + 4 + 2 + 4 = 15 bytes. The length counts the header itself, and
// rawSize is the size of the body before compression.
std::string BuildIntradayHeader(int32_t length, uint8_t kind, int32_t serialId, int32_t rawSize) {
    std::string head;
    Append<int32_t>(head, length);
    Append<uint8_t>(head, kind);
    Append<int32_t>(head, serialId);
    Append<int16_t>(head, 0);
    Append<int32_t>(head, rawSize);
    return head;
}

std::string BuildIntradayPackage(uint8_t kind, int32_t serialId, const std::string& body) {
    const std::string packed = GzipCompress(body);
    return BuildIntradayHeader(static_cast<int32_t>(15 + packed.size()), kind, serialId,
                               static_cast<int32_t>(body.size())) +
           packed;
}

// Kind 2 with no body tells the client that the series with this serial id is complete.
std::string BuildIntradayEnd(int32_t serialId) { return BuildIntradayHeader(15, 2, serialId, 0); }

// ---- Series ----

std::vector<IntradaySnapshot> IntradaySeries(const Market& market, const Security& security, int64_t start, int64_t end,
                                             bool afterHours) {
    std::vector<IntradaySnapshot> series;
    const int firstDay = static_cast<int>(start / 1000000), lastDay = static_cast<int>(end / 1000000);
    const std::vector<int> regularTimes = SessionTimes(false), closedTimes = SessionTimes(true);
    // Mixing the code into the seed gives each security its own price path, while repeated
    // requests within a run see the same values.
    const uint64_t codeKey = SeedMix(std::hash<std::string>()(security.code));
    for (int date : market.TradingDays(security.market, firstDay, lastDay)) {
        const auto bar = market.Bar(security.code, date);
        // A trading day without a bar adds no rows, so a series may have gaps or be empty.
        if (!bar) continue;
        const size_t n = regularTimes.size();
        double high = bar->open, low = bar->open;
        // The whole day is walked even when the window covers part of it: high and low run from
        // the open, so the rows of a narrow window equal the same rows of a wide one.
        for (size_t i = 0; i < n; ++i) {
            const double f = static_cast<double>(i) / static_cast<double>(n - 1);
            const double u = SeedUniform(codeKey ^ (static_cast<uint64_t>(date) << 20) ^ i);
            // A straight line from open to close plus a wobble of up to half the day's range. The
            // sine is practically zero at both ends, so the first snapshot is the open and the
            // last the close.
            double now = bar->open + (bar->close - bar->open) * f +
                         (bar->high - bar->low) * 0.5 * std::sin(3.14159265358979 * f) * (u * 2 - 1);
            // The wobble can leave the day's range, so the price is clamped to it before rounding
            // to hundredths.
            now = Round(std::min(bar->high, std::max(bar->low, now)), 100);
            high = std::max(high, now);
            low = std::min(low, now);
            const int64_t dateTime = static_cast<int64_t>(date) * 1000000 + regularTimes[i];
            // Skips after high and low are updated; moving this test up would make them depend on
            // the window.
            if (dateTime < start || dateTime > end) continue;
            IntradaySnapshot snapshot;
            snapshot.dateTime = dateTime;
            // Values for the three families are filled together, and Section picks those the
            // request names. An id that KnownId accepts but that gets no value here would be sent
            // as -1.
            auto& v = snapshot.values;
            // Share of the day's volume and amount reached so far. It starts at 1/4802, not zero,
            // and ends at 1, so the last snapshot carries the bar's full totals.
            const double share = static_cast<double>(i + 1) / static_cast<double>(n);
            v[2] = regularTimes[i];
            v[5] = bar->open;
            v[7] = high;
            v[8] = low;
            v[4] = bar->preClose;
            v[6] = now;
            v[9] = std::round(bar->volume * share);
            v[35] = Round(bar->amount * share, 100);
            v[58] = now;
            v[130] = Round(bar->preClose * 1.1, 100);
            v[131] = Round(bar->preClose * 0.9, 100);
            for (int level = 1; level <= 10; ++level) {
                v[DepthId(level, 0)] = Round(now - 0.01 * level, 100);
                // Volumes cycle through whole hundreds: here 100 to 900, and 200 for level 1 of
                // the first snapshot.
                v[DepthId(level, 1)] = 100.0 * static_cast<double>((i + level) % 9 + 1);
                v[DepthId(level, 2)] = Round(now + 0.01 * level, 100);
                v[DepthId(level, 3)] = 100.0 * static_cast<double>((i * 3 + level) % 11 + 1);
            }
            v[127] = bar->preClose;
            v[37] = now;
            v[16] = Round((bar->open + now) / 2, 100);
            v[14] = 100000.0 + static_cast<double>(i);
            v[21] = static_cast<double>(i % 200) * 2 - 100;  // even: -1 is the empty value on the wire
            v[1] = date;
            // Funds: counts and amounts of subscriptions and redemptions so far, the estimate of the value.
            const double buys = 10.0 + static_cast<double>(i), sells = 5.0 + static_cast<double>(i / 2);
            // A 14-digit time stays below 2^53, so the double holds it exactly.
            v[133] = static_cast<double>(dateTime);
            v[115] = buys;
            v[116] = buys * 3;
            v[117] = buys * 1000.5;
            v[118] = sells;
            v[119] = sells * 2;
            v[120] = sells * 800.25;
            v[121] = Round(now, 10000);
            v[122] = 1000.5;
            v[123] = 3;
            // Shares of buys and sells. In the first snapshot buys are 10 and sells 5, so 124 is
            // 0.6667 and 128 is 0.3333; by the amounts 30 and 10, 125 is 0.75 and 129 is 0.25.
            v[124] = Round(buys / (buys + sells), 10000);
            v[125] = Round(buys * 3 / (buys * 3 + sells * 2), 10000);
            v[126] = 800.25;
            v[128] = Round(sells / (buys + sells), 10000);
            v[129] = Round(sells * 2 / (buys * 3 + sells * 2), 10000);
            v[132] = Round(now, 10000);
            series.push_back(std::move(snapshot));
        }
        // After-hours snapshots follow the regular ones of the same day, which keeps the series in
        // time order. They hold three ids and are flagged so that Packages can separate them.
        if (!afterHours) continue;
        for (size_t j = 0; j < closedTimes.size(); ++j) {
            const int64_t dateTime = static_cast<int64_t>(date) * 1000000 + closedTimes[j];
            if (dateTime < start || dateTime > end) continue;
            IntradaySnapshot snapshot;
            snapshot.dateTime = dateTime;
            snapshot.afterHours = true;
            snapshot.values[284] = closedTimes[j];
            snapshot.values[286] = 1000.0 * static_cast<double>(j + 1);
            // The cumulative volume valued at the close: with a close of 10.00 the second snapshot
            // has volume 2000 and amount 20000.
            snapshot.values[285] = Round(1000.0 * static_cast<double>(j + 1) * bar->close, 100);
            series.push_back(std::move(snapshot));
        }
    }
    return series;
}

// ---- Server ----

IntradayServer::IntradayServer(int serverType, const Market& market, FaultBook& faults, RequestLog& log, PushHub& hub)
    : serverType_(serverType), market_(market), faults_(faults), log_(log), hub_(hub) {}

namespace {

// Parses the frame behind its length field; false when the counts do not fill it exactly.
bool ParseRequest(const std::string& frame, IntradayRequest& request) {
    // Starts behind the length field. Each read is preceded by a check with need, since the counts
    // and lengths come from the client.
    size_t at = 4;
    auto need = [&](size_t bytes) { return at + bytes <= frame.size(); };
    if (!need(9)) return false;
    request.kind = Take<uint8_t>(frame, at);
    request.serialId = Take<int32_t>(frame, at + 1);
    const int32_t codes = Take<int32_t>(frame, at + 5);
    at += 9;
    // Rejects a negative count, and one larger than a frame could hold, before the loop trusts it.
    if (codes < 0 || codes > kMaxFrameBytes) return false;
    for (int32_t i = 0; i < codes; ++i) {
        if (!need(1)) return false;
        const size_t length = Take<uint8_t>(frame, at);
        if (!need(1 + length)) return false;
        request.codes.push_back(frame.substr(at + 1, length));
        at += 1 + length;
    }
    // Two 8-byte times and the 2-byte id count make 18 bytes.
    if (!need(18)) return false;
    request.start = Take<int64_t>(frame, at);
    request.end = Take<int64_t>(frame, at + 8);
    const int16_t ids = Take<int16_t>(frame, at + 16);
    at += 18;
    if (ids < 0 || !need(4 * static_cast<size_t>(ids))) return false;
    for (int16_t i = 0; i < ids; ++i, at += 4) request.ids.push_back(Take<int32_t>(frame, at));
    // Leftover bytes are as wrong as missing ones: they show that the counts and the frame length
    // disagree.
    return at == frame.size();
}

std::string Describe(const IntradayRequest& request) {
    std::string text = "kind=" + std::to_string(request.kind) + " serial=" + std::to_string(request.serialId) + " codes=";
    for (size_t i = 0; i < request.codes.size(); ++i) text += (i ? "," : "") + request.codes[i];
    text += " start=" + std::to_string(request.start) + " end=" + std::to_string(request.end) + " ids=";
    for (size_t i = 0; i < request.ids.size(); ++i) text += (i ? "," : "") + std::to_string(request.ids[i]);
    return text;
}

}  // namespace

// Returns the reason for refusal, or an empty string when the request is acceptable. Later steps
// rely on a pass meaning that there is at least one code, that each is known and unique, and that
// there is at least one id.
std::string IntradayServer::Judge(const IntradayRequest& request) const {
    const bool stocks = serverType_ == kIntradayStockType, funds = serverType_ == kIntradayFundType;
    // Stock servers take kinds 1 and 4, futures servers kind 1, fund servers kind 5.
    if (stocks ? (request.kind != 1 && request.kind != 4) : request.kind != (funds ? 5 : 1)) {
        return "request kind " + std::to_string(request.kind) + " on this server";
    }
    if (request.serialId < 1) return "serial id below 1";
    if (request.codes.empty()) return "no codes";
    std::set<std::string> seen;
    for (const std::string& code : request.codes) {
        const Security* security = market_.Find(code);
        if (security == nullptr) return "unknown code " + code;
        if (FamilyTypes(serverType_).count(security->securityType) == 0) return "code of another family " + code;
        if (!seen.insert(code).second) return "repeated code " + code;
        // Holds in both directions, so a request cannot mix after-hours types with plain ones.
        if (stocks && IsAfterHoursType(security->securityType) != (request.kind == 4)) {
            return "code " + code + " in a request of the wrong kind";
        }
    }
    if (!ValidDateTime(request.start) || !ValidDateTime(request.end)) return "start or end is not yyyymmddHHMMSS";
    if (request.end < request.start) return "end before start";
    if (request.ids.empty()) return "no indicator ids";
    std::set<int32_t> ids;
    bool needsTime = false;
    for (int32_t id : request.ids) {
        if (!KnownId(serverType_, id)) return "unknown indicator id " + std::to_string(id);
        ids.insert(id);  // an indicator may be asked for twice ("NOW,NOW"): each gets its column
        if (IsClosedId(id) && request.kind != 4) return "after-hours id in a plain request";
        // A regular value needs the regular time beside it. A kind 4 request for 284 and 286 alone
        // passes without id 2.
        if (id != 2 && !IsClosedId(id)) needsTime = true;
    }
    if (funds && ids.count(133) == 0) return "fund request without TIMEESTIMATE";
    if (!funds && needsTime && ids.count(2) == 0) return "request without TIME";
    if ((ids.count(285) || ids.count(286)) && !ids.count(284)) return "after-hours values without CLOSEDTIME";
    return std::string();
}

void IntradayServer::Serve(SimSocket& socket) {
    // Declared first so that the hub membership covers the whole loop and ends with it, whichever
    // way the loop is left.
    PushHub::Membership membership(hub_, serverType_, socket);
    PushHub::Connection& connection = membership.connection();
    while (true) {
        std::string frame;
        if (!socket.ReadExact(4, frame, kIntradayIdleReadMs)) break;
        const int32_t length = Take<int32_t>(frame, 0);
        if (length == 9) {
            // ReadExact appends to the four bytes already read, so the offsets below count from
            // the start of the frame.
            if (!socket.ReadExact(5, frame, kIntradayIdleReadMs)) break;
            const bool bare = Take<uint8_t>(frame, 4) == 0 && Take<int32_t>(frame, 5) == 0;
            // A keep-alive is logged but gets no reply; one with other content ends the
            // connection.
            log_.Add({"intraday", "keepalive", "", frame, bare ? "" : "keep-alive is not 9, 0, 0", connection.number()});
            if (!bare) break;
            continue;
        }
        // The smallest frame has no codes and no ids: 4 bytes of length, 9 of kind, serial id and
        // code count, and 18 of times and id count, 31 in all. Checking here also limits how much
        // the next read can be asked for.
        if (length < 31 || length > kMaxFrameBytes) {
            log_.Add({"intraday", "request", "", frame, "frame length out of range", connection.number()});
            break;
        }
        if (!socket.ReadExact(static_cast<size_t>(length) - 4, frame, kIntradayIdleReadMs)) break;
        IntradayRequest request;
        // Judge runs only on a fully parsed request. The log entry is written before serving, so
        // refused and faulted requests appear in it too.
        std::string refusal = ParseRequest(frame, request) ? Judge(request) : "frame length differs from its counts";
        log_.Add({"intraday", "request", Describe(request), frame, refusal, connection.number()});
        if (!refusal.empty()) break;  // a malformed request ends the connection
        if (!ServeRequest(connection, request)) break;
    }
}

// Returns whether the connection goes on; false makes Serve leave its loop. The fault is looked up
// once per accepted request, so keep-alives and refused frames use none.
bool IntradayServer::ServeRequest(PushHub::Connection& connection, const IntradayRequest& request) {
    const std::optional<Fault> fault = faults_.Take(serverType_, "request");
    // There are at least two packages, one of data and the end package, which is why the faults
    // below may take the front without a check.
    std::vector<std::string> packages = Answer(request);
    if (!fault) {
        for (const std::string& package : packages) {
            if (!connection.Send(package)) return false;
        }
        return true;
    }
    switch (fault->kind) {
        case FaultKind::Delay:
            std::this_thread::sleep_for(std::chrono::milliseconds(fault->delayMs));
            for (const std::string& package : packages) {
                if (!connection.Send(package)) return false;
            }
            return true;
        // Announces 14 bytes, one fewer than the header itself has, and leaves the connection
        // open.
        case FaultKind::ShortTotal:
            return connection.Send(BuildIntradayHeader(14, 1, request.serialId, 0));
        // Sends the full header with its true length but just keepBytes of the body, then ends the
        // connection.
        case FaultKind::Truncate: {
            const std::string& first = packages.front();
            connection.Send(first.substr(0, std::min(first.size(), 15 + fault->keepBytes)));
            return false;
        }
        // Ends the connection after the first package, so the end package does not arrive.
        case FaultKind::Drop:
            if (packages.size() > 1) connection.Send(packages.front());
            return false;
        // Builds the packages again with a bad row mark in the first block. Framing and
        // compression stay valid, so the error shows up only when the rows are decoded.
        case FaultKind::CorruptBody:
            for (const std::string& package : Packages(request, true)) {
                if (!connection.Send(package)) return false;
            }
            return true;
        case FaultKind::Answer:
            return connection.Send(fault->text);
        case FaultKind::Silent:
            return true;
        // Like Truncate, but the connection is held open instead of closed. The stalled count
        // stays raised until the wait ends.
        case FaultKind::Stall: {
            const std::string& first = packages.front();
            connection.Send(first.substr(0, std::min(first.size(), 15 + fault->keepBytes)));
            faults_.NoteStalled(1);
            while (WaitWhileOpen(connection.socket(), 1000)) {
            }
            faults_.NoteStalled(-1);
            return false;
        }
        case FaultKind::Burst:
            for (const std::string& package : BurstPackages(request, fault->burstPackages, fault->burstRows)) {
                if (!connection.Send(package)) return false;
            }
            return true;  // no end package: the series stays open and silent
        default:
            return false;
    }
}

std::vector<std::string> IntradayServer::Answer(const IntradayRequest& request) const {
    return Packages(request, false);
}

// Cuts the series into data packages and closes them with the end package. Chunk k holds rows k *
// 600 up to k * 600 + 599 of each code, so codes advance side by side, not one after the other.
std::vector<std::string> IntradayServer::Packages(const IntradayRequest& request, bool corruptFirst) const {
    struct CodeSeries {
        const Security* security;
        std::vector<IntradaySnapshot> regular, closed;
    };
    std::vector<CodeSeries> all;
    // Starts at 1 so that a request without any rows still gets a data package.
    size_t chunks = 1;
    for (const std::string& code : request.codes) {
        CodeSeries entry{market_.Find(code), {}, {}};
        for (IntradaySnapshot& s : IntradaySeries(market_, *entry.security, request.start, request.end, request.kind == 4)) {
            (s.afterHours ? entry.closed : entry.regular).push_back(std::move(s));
        }
        // Rounds up, and the code with the most rows decides: 4802 rows give (4802 + 599) / 600 =
        // 9 packages, the last holding 2.
        chunks = std::max(chunks, (entry.regular.size() + kRowsPerPackage - 1) / kRowsPerPackage);
        all.push_back(std::move(entry));
    }
    std::vector<std::string> packages;
    for (size_t k = 0; k < chunks; ++k) {
        std::string blocks;
        int32_t count = 0;
        const bool last = k + 1 == chunks;
        for (const CodeSeries& entry : all) {
            // Clamping makes the slice of a code that has run out of rows empty instead of
            // reaching past its end.
            const size_t from = std::min(entry.regular.size(), k * kRowsPerPackage);
            const size_t to = std::min(entry.regular.size(), from + kRowsPerPackage);
            std::vector<IntradaySnapshot> regular(entry.regular.begin() + from, entry.regular.begin() + to);
            std::vector<IntradaySnapshot> closed = last ? entry.closed : std::vector<IntradaySnapshot>();
            // A code with no rows at all gets one empty block, in the first package, so the client
            // still sees it answered. Otherwise a code is left out of packages where it has
            // nothing to send.
            const bool empty = entry.regular.empty() && entry.closed.empty();
            if (regular.empty() && closed.empty() && !(empty && k == 0)) continue;
            // At this point a count of zero means the first block written, so a single block is
            // corrupted.
            blocks += BlockOf(*entry.security, request, regular, closed, corruptFirst && k == 0 && count == 0);
            ++count;
        }
        packages.push_back(PackageOf(request, blocks, count));
    }
    packages.push_back(BuildIntradayEnd(request.serialId));
    return packages;
}

std::string IntradayServer::PackageOf(const IntradayRequest& request, const std::string& blocks, int32_t count) const {
    std::vector<int32_t> regularIds, closedIds;
    // Splits the ids as Section does and keeps the request's order, repeats included. The two must
    // agree, because the client matches columns to ids by position.
    for (int32_t id : request.ids) (request.kind == 4 && IsClosedId(id) ? closedIds : regularIds).push_back(id);
    IntradayBodyWriter body;
    body.Fixed32(count);
    body.Number(static_cast<int64_t>(regularIds.size()));
    for (int32_t id : regularIds) body.Number(id);
    if (request.kind == 4) {
        body.Number(static_cast<int64_t>(closedIds.size()));
        for (int32_t id : closedIds) body.Number(id);
    }
    body.Bytes(blocks);
    return BuildIntradayPackage(request.kind, request.serialId, body.str());
}

std::vector<std::string> IntradayServer::BurstPackages(const IntradayRequest& request, int packages, int rows) const {
    std::vector<std::vector<IntradaySnapshot>> series;
    for (const std::string& code : request.codes) {
        // Bursts carry regular rows only, even for a kind 4 request, whose after-hours section is
        // then empty.
        series.push_back(IntradaySeries(market_, *market_.Find(code), request.start, request.end, false));
    }
    std::vector<std::string> out;
    for (int p = 0; p < packages; ++p) {
        std::string blocks;
        for (size_t c = 0; c < series.size(); ++c) {
            const std::vector<IntradaySnapshot>& all = series[c];
            std::vector<IntradaySnapshot> part;
            // The window's snapshots in turn, from its start again once they are used up.
            for (int r = 0; r < rows && !all.empty(); ++r) {
                // With 100 rows per package, row 5 of package 2 is snapshot 205, modulo the length
                // of the series. Times therefore jump back when the series wraps.
                part.push_back(all[(static_cast<size_t>(p) * static_cast<size_t>(rows) + static_cast<size_t>(r)) % all.size()]);
            }
            // Each block restarts with an absolute row and its own bases, so a package can be
            // decoded without the ones before it.
            blocks += BlockOf(*market_.Find(request.codes[c]), request, part, {}, false);
        }
        out.push_back(PackageOf(request, blocks, static_cast<int32_t>(series.size())));
    }
    return out;
}

namespace {

// One section of rows: its header and rows, for the ids of `ids` read by `kind`'s rules.
enum class Rules { Stock, StockClosed, Futures, Fund };

// Writes the row count, the exponents, the bases and then the rows. Later rows are differences
// from the first row's bases, not from the row before: prices 10.00, 10.05, 10.03 go out as 1000,
// 5, 3.
std::string Section(const std::vector<IntradaySnapshot>& rows, const std::vector<int32_t>& ids, Rules rules,
                    bool corrupt) {
    IntradayBodyWriter out;
    out.Number(static_cast<int64_t>(rows.size()));
    auto wireOf = [&](const IntradaySnapshot& s, int32_t id) -> int64_t {
        // A value the snapshot does not have is sent as -1 before scaling.
        const double v = s.values.count(id) ? s.values.at(id) : -1;
        if (rules == Rules::Fund) return IsFundCount(id) ? static_cast<int64_t>(v) : Wire(v, kFundExponent);
        // Times, counts and volumes are whole already and are not scaled; what remains below is a
        // price or an amount.
        if (id == 2 || id == 284 || id == 14 || id == 21 || id == 1 || id == 9 || id == 286 || IsDepthVolume(id)) {
            return static_cast<int64_t>(v);
        }
        return Wire(v, id == 35 || id == 285 ? kAmountExponent : kPriceExponent);
    };
    // A copy, empty when there are no rows, so the header can be written in either case.
    const IntradaySnapshot first = rows.empty() ? IntradaySnapshot() : rows.front();
    // Bases: the first row's values (prices through NOW).
    std::vector<int32_t> baseIds;
    if (rules == Rules::Fund) {
        out.Number(kFundExponent).Number(0);
        baseIds = FundIds();
    } else if (rules == Rules::Futures) {
        out.Number(kPriceExponent).Number(kVolumeExponent).Number(kAmountExponent);
        out.Number(rows.empty() ? 0 : wireOf(first, 2));
        baseIds = {6, 9, 35, 14, 21, 1};
    } else {
        out.Number(kPriceExponent).Number(kVolumeExponent).Number(kAmountExponent).Number(kPriceExponent);
        out.Number(rows.empty() ? 0 : wireOf(first, rules == Rules::StockClosed ? 284 : 2));
        // After-hours snapshots have no values for 6, 130 and 131, so those bases are written as 0
        // to keep the header's layout.
        baseIds = rules == Rules::StockClosed ? std::vector<int32_t>{6, 286, 285, 130, 131}
                                              : std::vector<int32_t>{6, 9, 35, 130, 131};
    }
    std::map<int32_t, int64_t> bases;
    for (int32_t id : baseIds) {
        // A base that is missing counts as 0, unlike a missing value in a row, which is -1.
        bases[id] = rows.empty() || first.values.count(id) == 0 ? 0 : wireOf(first, id);
        out.Number(bases[id]);
    }
    // Prices are measured against the first NOW, which keeps the differences small: 10.01 against
    // 10.00 is 1. Ids that get 0 here, such as depth volumes, are repeated in full in each delta
    // row.
    auto baseOf = [&](int32_t id) -> int64_t {
        switch (rules) {
            case Rules::Fund: return bases[id];
            case Rules::StockClosed: return id == 285 ? bases[285] : id == 286 ? bases[286] : 0;
            case Rules::Futures:
                if (id == 9 || id == 35 || id == 14 || id == 21 || id == 1) return bases[id];
                return IsFuturesPrice(id) ? bases[6] : 0;
            case Rules::Stock:
                if (id == 9 || id == 35 || id == 130 || id == 131) return bases[id];
                return IsStockPrice(id) ? bases[6] : 0;
        }
        return 0;
    };
    const int32_t timeId = rules == Rules::StockClosed ? 284 : 2;
    for (size_t r = 0; r < rows.size(); ++r) {
        const bool delta = r > 0;
        out.RawGroup(corrupt && r == 0 ? kBadRow : delta ? kDeltaRow : kAbsoluteRow);
        for (int32_t id : ids) {
            // Both sections of a kind 4 block are given the whole id list, and each drops the ids
            // that belong to the other.
            if (rules == Rules::StockClosed && !IsClosedId(id)) continue;
            if (rules == Rules::Stock && IsClosedId(id)) continue;
            int64_t wire = wireOf(rows[r], id);
            // Times are subtracted in their digit form, not as seconds: 93100 after a first row of
            // 93000 gives 100, although 60 seconds have passed. Fund times are an ordinary base,
            // id 133.
            if (delta) wire -= id == timeId && rules != Rules::Fund ? wireOf(first, timeId) : baseOf(id);
            out.Number(wire);
        }
    }
    return out.str();
}

}  // namespace

// One code's block: its text, the byte size of each section, then the sections. The sizes go first
// so that a reader can find where a section ends without decoding its rows.
std::string IntradayServer::BlockOf(const Security& security, const IntradayRequest& request,
                                    const std::vector<IntradaySnapshot>& regular,
                                    const std::vector<IntradaySnapshot>& closed, bool corrupt) const {
    IntradayBodyWriter out;
    out.Text(security.code);
    if (request.kind == 4) {
        const std::string a = Section(regular, request.ids, Rules::Stock, corrupt);
        const std::string b = Section(closed, request.ids, Rules::StockClosed, false);
        // Both sizes come before both sections. A section without rows still has its header, so
        // its size is not 0.
        out.Number(static_cast<int64_t>(a.size())).Number(static_cast<int64_t>(b.size())).Bytes(a).Bytes(b);
        return out.str();
    }
    const Rules rules = serverType_ == kIntradayFundType      ? Rules::Fund
                        : serverType_ == kIntradayFuturesType ? Rules::Futures
                                                              : Rules::Stock;
    const std::string section = Section(regular, request.ids, rules, corrupt);
    out.Number(static_cast<int64_t>(section.size())).Bytes(section);
    return out.str();
}

}  // namespace tavrin_sim
