/*
 * Generates minute bars from a market's daily bars and answers one framed request for them per
 * connection. Serve reads the head and body, lets Judge validate them and find the security, logs
 * the outcome, and then asks the fault book for a scripted fault. Without one, or after a mere
 * delay, RequestBars calls MinuteBars for each trading day and joins the minutes, and BarReplyBody
 * packs them into records. Random-looking values are drawn from a key made of code and date alone,
 * so nothing is carried over from one request to the next.
 */
#include "sim/bar_server.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <thread>

#include "sim/frames.h"
#include "sim/quote_server.h"
#include "sim/tcp_listener.h"

namespace tavrin_sim {
namespace {

// Judge reads the last head field as four bytes at offset 10, which ends exactly here.
constexpr size_t kHeadBytes = 14;
constexpr int32_t kBodyBytes = 31;
constexpr uint16_t kBarsType = 17260;
constexpr int kMinutesPerDay = 240;
constexpr int kReadMs = 30000;

// Xors each byte in and then multiplies, relying on unsigned wraparound; the date enters before
// the final mix. Reading the code as unsigned char keeps bytes above 127 from being sign-extended.
// A change here changes every generated bar.
uint64_t KeyOf(const std::string& code, int date) {
    uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : code) h = (h ^ c) * 1099511628211ULL;
    return SeedMix(h ^ static_cast<uint64_t>(date));
}

bool IsCapitalFlow(const Security& security) { return security.securityType == 224 || security.securityType == 225; }
bool IsFutures(const Security& security) { return security.securityType == 12; }

// hhmmss of minute i of the day (the minute's end).
int32_t MinuteTime(int i) {
    // Minute 0 gives 9 * 60 + 31 = 571, so 93100, and minute 119 gives 113000. Minute 120 skips
    // the midday break to 781, so 130100, and minute 239 gives 150000.
    const int minutes = i < 120 ? 9 * 60 + 31 + i : 13 * 60 + 1 + (i - 120);
    return (minutes / 60) * 10000 + (minutes % 60) * 100;
}

// The range test comes first so that the narrowing to int cannot cut off digits and let a wrong
// date through.
bool ValidDay(int64_t yyyymmdd) { return yyyymmdd >= 0 && yyyymmdd <= 99991231 && IsValidDate(static_cast<int>(yyyymmdd)); }

// 202401020931 splits into day 20240102 and hhmm 931, hence hour 9 and minute 31.
bool ValidMinute(int64_t stamp) {
    const int64_t hhmm = stamp % 10000;
    return ValidDay(stamp / 10000) && hhmm / 100 <= 23 && hhmm % 100 <= 59;
}

// Folds the minutes [from, to) into one bar and needs from < to, because minutes[from] is read
// unconditionally. Date and open stay those of the first minute; time, close, open interest and
// settlement are levels and come from the last one; volume, amount and open-interest change are
// flows and are summed.
SimBar Join(const std::vector<SimBar>& minutes, size_t from, size_t to) {
    SimBar bar = minutes[from];
    for (size_t i = from + 1; i < to; ++i) {
        const SimBar& m = minutes[i];
        bar.high = std::max(bar.high, m.high);
        bar.low = std::min(bar.low, m.low);
        bar.close = m.close;
        bar.time = m.time;
        bar.volume += m.volume;
        bar.amount += m.amount;
        bar.openInterest = m.openInterest;
        bar.openInterestChange += m.openInterestChange;
        bar.settlement = m.settlement;
    }
    return bar;
}

}  // namespace

std::vector<SimBar> MinuteBars(const Market& market, const Security& security, int date) {
    std::vector<SimBar> bars;
    const std::optional<DailyBar> day = market.Bar(security.code, date);
    if (!day) return bars;
    const uint64_t key = KeyOf(security.code, date);
    bars.resize(kMinutesPerDay);

    // Volumes and amounts: seeded weights, the last minute taking what rounding left over.
    double weights[kMinutesPerDay];
    double total = 0;
    // Stores each weight and sums it in the same step; the 0.5 added to each draw keeps the total,
    // a divisor below, well away from zero.
    for (int i = 0; i < kMinutesPerDay; ++i) total += weights[i] = 0.5 + SeedUniform(key + 1000 + i);
    const int64_t dayVolume = static_cast<int64_t>(day->volume);
    int64_t volumeLeft = dayVolume;
    double amountLeft = day->amount;

    // The walk: a bridge from the open to the close with seeded steps, held within high and low.
    const double range = day->high - day->low;
    double previous = day->open;
    // The walk alone may stay short of the day's extremes, so one minute is picked to touch the
    // high and one to touch the low.
    const int highMinute = static_cast<int>(SeedUniform(key + 1) * kMinutesPerDay);
    const int lowMinute = static_cast<int>(SeedUniform(key + 2) * kMinutesPerDay);
    int64_t openInterest = IsFutures(security) ? 80000 + static_cast<int64_t>(40000 * SeedUniform(key + 3)) : 0;
    for (int i = 0; i < kMinutesPerDay; ++i) {
        SimBar& bar = bars[static_cast<size_t>(i)];
        bar.date = date;
        bar.time = MinuteTime(i);
        // The last minute skips the branch below and so ends exactly on the day's close.
        double now = day->close;
        if (i + 1 < kMinutesPerDay) {
            // With open 10 and close 12.4, minute 119 aims at 10 + 2.4 * 120 / 240 = 11.2. A draw
            // of 0.9 with a range of 3 then adds 3 * 0.2 * 0.4 = 0.24, giving 11.44 before the
            // clamp.
            const double target = day->open + (day->close - day->open) * (i + 1) / kMinutesPerDay;
            now = std::clamp(target + range * 0.2 * (SeedUniform(key + 10 + i) - 0.5), day->low, day->high);
        }
        // A bar must contain its own open and close, so its extremes start from these two and are
        // only widened, no further than the day's high and low.
        double high = std::max(previous, now);
        double low = std::min(previous, now);
        high = std::min(day->high, high + range * 0.05 * SeedUniform(key + 300 + i));
        low = std::max(day->low, low - range * 0.05 * SeedUniform(key + 600 + i));
        // These overrides follow the widening so that the chosen minutes carry the day's exact
        // extremes.
        if (i == highMinute) high = day->high;
        if (i == lowMinute) low = day->low;
        // Fields not set in this branch, prices and amount among them, keep the zero defaults that
        // resize gave them.
        if (IsCapitalFlow(security)) {
            // Purchases in the volume, the day's quota and the minute's net flow: no prices.
            bar.volume = static_cast<int64_t>(weights[i] / total * dayVolume);
            bar.openInterest = 52000000000LL;
            bar.openInterestChange = static_cast<int64_t>((SeedUniform(key + 900 + i) - 0.45) * 2e7);
        } else {
            bar.open = static_cast<float>(previous);
            bar.close = static_cast<float>(now);
            bar.high = static_cast<float>(high);
            bar.low = static_cast<float>(low);
            // With a day volume of 1000 and equal weights, each of the first 239 minutes truncates
            // 4.17 to 4; the last one takes 1000 - 956 = 44, so the sum is exact.
            bar.volume = i + 1 < kMinutesPerDay ? static_cast<int64_t>(weights[i] / total * dayVolume) : volumeLeft;
            bar.amount = i + 1 < kMinutesPerDay ? day->amount * weights[i] / total : amountLeft;
            volumeLeft -= bar.volume;
            amountLeft -= bar.amount;
            if (IsFutures(security)) {
                const int64_t change = static_cast<int64_t>((SeedUniform(key + 1200 + i) - 0.5) * 400);
                openInterest += change;
                bar.openInterest = openInterest;
                bar.openInterestChange = change;
                bar.settlement = static_cast<float>(day->close);
            }
        }
        // The next minute opens where this one closed, which leaves no gaps within a day.
        previous = now;
    }
    return bars;
}

std::vector<SimBar> RequestBars(const Market& market, const Security& security, int64_t from, int64_t to, int period) {
    std::vector<SimBar> out;
    // A value above the largest eight-digit day must be a yyyymmddhhmm stamp. Only the start is
    // tested, so both bounds must have the same form, as Judge ensures for requests from the wire.
    const bool minutes = from > 99991231;
    const int firstDay = static_cast<int>(minutes ? from / 10000 : from);
    const int lastDay = static_cast<int>(minutes ? to / 10000 : to);
    for (int day : market.TradingDays(security.market, firstDay, lastDay)) {
        std::vector<SimBar> dayBars = MinuteBars(market, security, day);
        if (minutes) {
            dayBars.erase(std::remove_if(dayBars.begin(), dayBars.end(),
                                         [from, to](const SimBar& b) {
                                             // Dropping the seconds makes the bar comparable with
                                             // the bounds: date 20240102 and time 93100 give
                                             // 202401020931. Both bounds are inclusive.
                                             const int64_t stamp = static_cast<int64_t>(b.date) * 10000 + b.time / 100;
                                             return stamp < from || stamp > to;
                                         }),
                          dayBars.end());
        }
        // Joining restarts each day, so no bar spans two days, and it counts from the first minute
        // that the range kept. A period of 100 turns a full day into bars of 100, 100 and 40
        // minutes. The period must be at least 1 or the loop would not advance; Judge refuses
        // less.
        for (size_t at = 0; at < dayBars.size(); at += static_cast<size_t>(period))
            out.push_back(Join(dayBars, at, std::min(dayBars.size(), at + static_cast<size_t>(period))));
    }
    return out;
}

std::string BarReplyBody(const std::vector<SimBar>& bars) {
    std::string body(10, '\0');
    // 14 is the ten zero bytes plus the count; 60 is one record: 8 for date and time, 16 for four
    // floats, 32 for the eight-byte fields and 4 for settlement.
    body.reserve(14 + 60 * bars.size());
    Append<int32_t>(body, static_cast<int32_t>(bars.size()));
    for (const SimBar& b : bars) {
        // The order of these calls and the types of the SimBar fields are the wire layout;
        // changing either shifts everything behind it in the record.
        Append(body, b.date);
        Append(body, b.time);
        Append(body, b.high);
        Append(body, b.open);
        Append(body, b.low);
        Append(body, b.close);
        Append(body, b.volume);
        Append(body, b.amount);
        Append(body, b.openInterest);
        Append(body, b.openInterestChange);
        Append(body, b.settlement);
    }
    return body;
}

namespace {

// The answer of a faulted request (Delay is handled before).
void ReplyWithFault(SimSocket& socket, const Fault& fault, const Market& market, const Security& security,
                    int64_t from, int64_t to, int period, uint8_t usual) {
    switch (fault.kind) {
    case FaultKind::Drop:
    case FaultKind::Silent:
        return;
    case FaultKind::ErrorReply:
        socket.WriteAll(BuildQuoteReply(kBarsType, 1, std::string(24, '\0'), 0, 0));
        return;
    case FaultKind::HeaderOnly:
    case FaultKind::ShortTotal:
        socket.WriteAll(BuildQuoteReply(kBarsType, 1, std::string(), 0));
        return;
    case FaultKind::Oversized: {
        std::string head = BuildQuoteReply(kBarsType, 1, std::string(), 0);
        const int32_t announced = INT32_MAX;
        // Overwrites the leading length, so the head announces INT32_MAX body bytes that never
        // follow.
        std::memcpy(&head[0], &announced, sizeof announced);
        socket.WriteAll(head);
        return;
    }
    case FaultKind::Truncate: {
        const std::string reply =
            BuildQuoteReply(kBarsType, 1, BarReplyBody(RequestBars(market, security, from, to, period)), 0);
        // 17 is the reply head, sent whole: a keepBytes of 5 sends 22 bytes. The body is built
        // plain, so the cut falls within readable records.
        socket.WriteAll(reply.substr(0, std::min(reply.size(), 17 + fault.keepBytes)));
        return;
    }
    case FaultKind::CorruptGzip: {
        std::string reply = BuildQuoteReply(kBarsType, 1, std::string(64, '\x5a'), 0);
        // The filler is framed as plain first and only then marked as compressed, so the client
        // receives bytes that do not match their mark.
        reply[12] = static_cast<char>(fault.compressType == 2 ? 2 : 1);
        socket.WriteAll(reply);
        return;
    }
    case FaultKind::CorruptBody: {
        std::string bars = BarReplyBody(RequestBars(market, security, from, to, period));
        // The count sits behind the ten zero bytes. It is raised before the reply is built, so a
        // compressed reply inflates properly and still announces, say, 241 records for 240.
        const int32_t wrong = Take<int32_t>(bars, 10) + 1;
        std::memcpy(&bars[10], &wrong, sizeof wrong);
        socket.WriteAll(BuildQuoteReply(kBarsType, 1, bars, usual));
        return;
    }
    case FaultKind::BadCompress: {
        const std::string bars = BarReplyBody(RequestBars(market, security, from, to, period));
        std::string reply = BuildQuoteReply(kBarsType, 1, bars, fault.compressType);
        // Set once more after building, so that the head carries the scripted mark whatever the
        // builder made of it.
        reply[12] = static_cast<char>(fault.compressType);
        socket.WriteAll(reply);
        return;
    }
    case FaultKind::Answer:
    // Kinds without a case of their own are answered like Answer; Delay never gets here because
    // Serve clears it first.
    default: {
        std::string reply = BuildQuoteReply(kBarsType, 1, fault.text, fault.compressType);
        reply[12] = static_cast<char>(fault.compressType);
        socket.WriteAll(reply);
        return;
    }
    }
}

}  // namespace

BarServer::BarServer(int serverType, const Scenario& scenario, const Market& market, FaultBook& faults,
                     RequestLog& log)
    : serverType_(serverType), scenario_(scenario), market_(market), faults_(faults), log_(log) {}

// Returns an empty string for an acceptable request, otherwise the reason for the log. The body
// must hold 31 bytes, since fields up to offset 27 are read at fixed places; Serve checks that
// before calling. An empty result guarantees that security is set.
std::string BarServer::Judge(const std::string& head, const std::string& body, const Security*& security) const {
    if (Take<int32_t>(head, 0) != kBodyBytes) return "body length is not 31";
    if (Take<uint16_t>(head, 4) != kBarsType) return "message type is not 17260";
    if (Take<int32_t>(head, 6) != 0) return "reserved field is not 0";
    if (Take<int32_t>(head, 10) != 1) return "serial id is not 1";
    const int64_t key = Take<int64_t>(body, 0);
    security = nullptr;
    // The loop runs to the end, so the last security would win if two shared a key.
    for (const Security& s : market_.Securities()) {
        if (SimQuoteKey(s) == key) security = &s;
    }
    if (security == nullptr) return "unknown quote key";
    if (Take<uint16_t>(body, 8) < 1) return "period below 1";
    // The message counts from the start of the frame: 14 head bytes plus body offset 10 make 24.
    if (static_cast<uint8_t>(body[10]) != 3) return "byte 24 is not 3";
    if (Take<int32_t>(body, 27) != 0) return "trailing field is not 0";
    const int64_t from = Take<int64_t>(body, 11);
    const int64_t to = Take<int64_t>(body, 19);
    const bool days = ValidDay(from) && ValidDay(to);
    const bool minutes = ValidMinute(from) && ValidMinute(to);
    if (!days && !minutes) return "start and end are not both yyyymmdd or both yyyymmddhhmm";
    if (from > to) return "start after end";
    return std::string();
}

void BarServer::Serve(SimSocket& socket) {
    std::string head;
    if (!socket.ReadExact(kHeadBytes, head, kReadMs)) return;
    const int32_t length = Take<int32_t>(head, 0);
    std::string body;
    // The length is checked before the read, so a negative one never turns into a huge size and no
    // peer can demand more than 4096 bytes. The limit exceeds 31 so that a body of a somewhat
    // wrong length is still read and logged with its bytes.
    if (length < 0 || length > 4096 || (length > 0 && !socket.ReadExact(static_cast<size_t>(length), body, kReadMs))) {
        log_.Add({"bars", "bars", "", head, "body length out of range"});
        return;
    }
    const Security* security = nullptr;
    ReceivedRequest entry{"bars", "bars", "", head + body, length == kBodyBytes ? Judge(head, body, security)
                                                                               : "body length is not 31"};
    if (!entry.refusal.empty()) {
        log_.Add(entry);
        return;  // a malformed frame ends the connection unanswered
    }
    const int period = Take<uint16_t>(body, 8);
    const int64_t from = Take<int64_t>(body, 11);
    const int64_t to = Take<int64_t>(body, 19);
    entry.text = security->code + " period=" + std::to_string(period) + " start=" + std::to_string(from) +
                 " end=" + std::to_string(to);
    log_.Add(entry);

    std::optional<Fault> taken = faults_.Take(serverType_, security->code);
    // The general name is asked only when the code had no fault, so a single request never takes
    // two.
    if (!taken) taken = faults_.Take(serverType_, "bars");
    bool faulted = taken.has_value();
    Fault fault;
    if (faulted) fault = std::move(*taken);  // a scripted body may be large: moved, never copied
    if (faulted && fault.kind == FaultKind::Delay) {
        std::this_thread::sleep_for(std::chrono::milliseconds(fault.delayMs));
        // Once the wait is over the request counts as unfaulted and gets the regular answer.
        faulted = false;
    }
    const uint8_t usual = scenario_.gzipAnswers ? 2 : 0;
    if (!faulted) {
        socket.WriteAll(BuildQuoteReply(kBarsType, 1, BarReplyBody(RequestBars(market_, *security, from, to, period)), usual));
        return;
    }
    ReplyWithFault(socket, fault, market_, *security, from, to, period, usual);
}

}  // namespace tavrin_sim
