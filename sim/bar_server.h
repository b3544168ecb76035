#pragma once
// The bar servers (type 10 "LSFZ" history, type 11 "SHFZ" real-time). Each connection carries one
// request: a 14-byte quote request head (body length 31, message type 17260, reserved 0, serial
// id 1) and a 31-byte body: int64 quote key, uint16 period, byte 3, int64 start, int64 end
// (both yyyymmdd, or both yyyymmddhhmm), int32 0. The answer is a 17-byte quote reply head and
// the bar body: 10 bytes of zeros, int32 n, then n 60-byte records (int32 date, int32 time
// hhmmss, float high, open, low, close, int64 volume, double amount, int64 open interest, int64
// its change, float settlement), zlib by default (plain when the scenario turns compression off).
//
// Bars come from the market: every trading day has 240 one-minute bars (09:31 to 11:30 and
// 13:01 to 15:00), a seeded walk from the day's open to its close within its high and low whose
// volumes and amounts add up to the day's; a period of p minutes joins p minutes of a day (the
// last bar of a day may be shorter). Futures carry open interest and a settlement price;
// capital-flow securities (types 224 and 225) carry purchases, quota and flow in the volume,
// open-interest and change fields and no prices.
//
// Faults (by server type, with the security's code as the name first, then "bars"): ErrorReply
// answers with result byte 0, HeaderOnly with body length 0, Drop closes at once, Truncate sends
// `keepBytes` of the body, CorruptGzip sends zlib-marked bytes that do not inflate, CorruptBody a
// count that does not match the records, BadCompress the usual body under `compressType`, Answer
// `text` as the body under `compressType`, Delay waits first. A malformed frame is logged with its
// reason and the connection closed. Every request is logged as server "bars", name "bars".
#include <cstdint>
#include <string>
#include <vector>

#include "sim/market.h"
#include "sim/request_log.h"
#include "sim/scenario.h"
#include "sim/server_table.h"

namespace tavrin_sim {

constexpr int kBarHistoryServerType = 10;
constexpr int kBarRealServerType = 11;

struct SimBar {
    int32_t date = 0;
    int32_t time = 0;  // hhmmss of the bar's last minute
    float high = 0, open = 0, low = 0, close = 0;
    int64_t volume = 0;
    double amount = 0;
    int64_t openInterest = 0;
    int64_t openInterestChange = 0;
    float settlement = 0;
};

// The 240 one-minute bars of a security on a day (none when it does not trade then).
std::vector<SimBar> MinuteBars(const Market& market, const Security& security, int date);
// The bars of a request: from..to as yyyymmdd (whole days) or yyyymmddhhmm (minutes whose time
// lies in the range), joined by `period` minutes.
std::vector<SimBar> RequestBars(const Market& market, const Security& security, int64_t from, int64_t to,
                                int period);
// The reply body of a list of bars.
std::string BarReplyBody(const std::vector<SimBar>& bars);

class BarServer : public ConnectionServer {
public:
    BarServer(int serverType, const Scenario& scenario, const Market& market, FaultBook& faults, RequestLog& log);
    void Serve(SimSocket& socket) override;

private:
    std::string Judge(const std::string& head, const std::string& body, const Security*& security) const;

    const int serverType_;
    const Scenario& scenario_;
    const Market& market_;
    FaultBook& faults_;
    RequestLog& log_;
};

}  // namespace tavrin_sim
