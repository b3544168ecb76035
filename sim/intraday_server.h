#pragma once
// The intraday series servers (types 8 stocks "RNTJ", 9 futures "QHTJ", 21 funds "JJTJ"): each
// connection carries 9-byte keep-alives and request frames (kinds 1 and 4 on type 8, 1 on type 9, 5
// on type 21), judged strictly; every request is answered at once with the series of its window:
// gzip data packages of code blocks (one block per code, 600 snapshots at most per package, the
// first row of a block absolute and the others delta rows), then one end package. Snapshots come
// every 3 s of the sessions 09:30-11:30 and 13:00-15:00 of each trading day in the window (and
// every 30 s of 15:05-15:30 for after-hours codes in a kind-4 request), a seeded walk from the day's
// open to its close within its high and low, with ten book levels. A code without snapshots gets a
// block of 0 rows. Faults of the scenario (server type, request name "request") replace the answer:
// ShortTotal a header of length 14, Truncate a package cut after `keepBytes` of its body and a
// close, Stall the same cut without the close (the connection is held, silent, until the peer or
// the service closes it), Drop a close after the first package, CorruptBody a first block whose first row mode is
// 0x82, Answer the raw bytes of `text`, Delay a pause first, Silent nothing, Burst `burstPackages`
// data packages, each with the next `burstRows` snapshots of every code of the window (from its
// start again when they are used up), and then nothing more, no end package.
// Its frame code is its own. Every frame received is logged as server "intraday".
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim/market.h"
#include "sim/push_hub.h"
#include "sim/request_log.h"
#include "sim/scenario.h"
#include "sim/server_table.h"

namespace tavrin_sim {

constexpr int kIntradayStockType = 8;
constexpr int kIntradayFuturesType = 9;
constexpr int kIntradayFundType = 21;
// Security types whose intraday series has an after-hours section ("cstpanhou" of the configuration).
const std::vector<int>& IntradayAfterHoursTypes();

// Stop-bit numbers and texts as the servers write them.
class IntradayBodyWriter {
public:
    IntradayBodyWriter& Fixed32(int32_t value);
    IntradayBodyWriter& Number(int64_t value);  // sign in bit 6 of the first group
    IntradayBodyWriter& RawGroup(uint8_t byte);  // one byte as it is
    IntradayBodyWriter& Text(const std::string& text);
    IntradayBodyWriter& Bytes(const std::string& bytes);
    const std::string& str() const { return out_; }
    size_t size() const { return out_.size(); }

private:
    std::string out_;
};

// A package: the 15-byte header and the gzip body (raw size = the body's size).
std::string BuildIntradayPackage(uint8_t kind, int32_t serialId, const std::string& body);
std::string BuildIntradayHeader(int32_t length, uint8_t kind, int32_t serialId, int32_t rawSize);
std::string BuildIntradayEnd(int32_t serialId);

// One snapshot of a security and its values by indicator id.
struct IntradaySnapshot {
    int64_t dateTime = 0;  // yyyymmddHHMMSS
    bool afterHours = false;
    std::map<int32_t, double> values;
};

// The snapshots of a security within [start, end]; after-hours ones only when asked for.
std::vector<IntradaySnapshot> IntradaySeries(const Market& market, const Security& security, int64_t start, int64_t end,
                                             bool afterHours);

// A parsed request frame.
struct IntradayRequest {
    uint8_t kind = 0;
    int32_t serialId = 0;
    std::vector<std::string> codes;
    int64_t start = 0, end = 0;
    std::vector<int32_t> ids;
};

class IntradayServer : public ConnectionServer {
public:
    IntradayServer(int serverType, const Market& market, FaultBook& faults, RequestLog& log, PushHub& hub);
    void Serve(SimSocket& socket) override;

    // The packages (data and end) that answer a request, as sent.
    std::vector<std::string> Answer(const IntradayRequest& request) const;
    // Why a request is refused; empty when it is served.
    std::string Judge(const IntradayRequest& request) const;

private:
    bool ServeRequest(PushHub::Connection& connection, const IntradayRequest& request);
    std::vector<std::string> Packages(const IntradayRequest& request, bool corruptFirst) const;
    std::vector<std::string> BurstPackages(const IntradayRequest& request, int packages, int rows) const;
    // A data package of `count` code blocks.
    std::string PackageOf(const IntradayRequest& request, const std::string& blocks, int32_t count) const;
    std::string BlockOf(const Security& security, const IntradayRequest& request,
                        const std::vector<IntradaySnapshot>& regular, const std::vector<IntradaySnapshot>& closed,
                        bool corrupt) const;

    const int serverType_;
    const Market& market_;
    FaultBook& faults_;
    RequestLog& log_;
    PushHub& hub_;
};

}  // namespace tavrin_sim
