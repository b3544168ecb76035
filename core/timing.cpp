/*
 * Keeps one atomic millisecond value per Timing, filled from a constant table and then from the
 * TAVRIN_TIMING environment variable. Whichever public function runs first settles g_loaded, so
 * the filling precedes the first read or override and cannot wipe an override later. Reads index
 * the array by enumerator, which makes the order of the table's rows matter.
 */
#include "core/timing.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace tavrin {
namespace {

struct TimingRow {
    Timing timing;
    // The key TAVRIN_TIMING has to spell exactly, case included.
    const char* name;
    uint32_t defaultMs;
};

// The one table of timing constants, in the order of the enumeration.
constexpr TimingRow kTimings[] = {
    {Timing::SocketRetryAfterInterruptMs, "socket_retry_after_interrupt", 1000},
    {Timing::SocketTimeoutSecondMs, "socket_timeout_second", 1000},
    {Timing::ProcessTimerPeriodMs, "process_timer_period", 1000},
    {Timing::HttpConnectTimeoutMs, "http_connect_timeout", 5000},
    {Timing::HttpGetTimeoutMs, "http_get_timeout", 10000},
    {Timing::HttpDownloadTimeoutMs, "http_download_timeout", 20000},
    {Timing::ServerConnectTimeoutMs, "server_connect_timeout", 10000},
    {Timing::ProxyTestConnectTimeoutMs, "proxy_test_connect_timeout", 5000},
    {Timing::LatencyTestConnectTimeoutMs, "latency_test_connect_timeout", 5000},
    {Timing::UpdateCheckWaitMs, "update_check_wait", 60000},
    {Timing::UpdateCheckMinPeriodMs, "update_check_min_period", 60000},
    {Timing::UpdateCheckSecondMs, "update_check_second", 1000},
    {Timing::CodeExpirySecondMs, "code_expiry_second", 1000},
    {Timing::HeartbeatPeriodMs, "heartbeat_period", 15000},
    {Timing::HeartbeatIdleWaitMs, "heartbeat_idle_wait", 1000},
    {Timing::HeartbeatAnswerTimeoutMs, "heartbeat_answer_timeout", 32000},
    {Timing::HeartbeatReconnectWaitMs, "heartbeat_reconnect_wait", 10000},
    {Timing::HeartbeatGiveUpMs, "heartbeat_give_up", 120000},
    {Timing::LoginFirstAnswerWaitMs, "login_first_answer_wait", 15000},
    {Timing::NoticeSessionLossPauseMs, "notice_session_loss_pause", 1000},
    {Timing::NoticeSubscriptionPauseMs, "notice_subscription_pause", 5000},
    {Timing::PercentFlagRefreshMs, "percent_flag_refresh", 3600000},
    {Timing::QuoteHeartbeatPeriodMs, "quote_heartbeat_period", 9000},
    {Timing::QuoteHeartbeatLossMs, "quote_heartbeat_loss", 20000},
    {Timing::QuoteReconnectWaitMs, "quote_reconnect_wait", 10000},
    {Timing::QuoteLeaseSecondMs, "quote_lease_second", 1000},
    {Timing::SnapshotAnswerWaitMs, "snapshot_answer_wait", 10000},
    {Timing::SnapshotIdleMs, "snapshot_idle", 300000},
    {Timing::TradeStatusRefreshMs, "trade_status_refresh", 120000},
    {Timing::TypeReportPeriodMs, "type_report_period", 600000},
    {Timing::TypeReportDailyMs, "type_report_daily", 86400000},
    {Timing::ChqAccessCheckMs, "chq_access_check", 86400000},
    {Timing::IntradayKeepAliveMs, "intraday_keep_alive", 14000},
    {Timing::IntradayAnswerWaitMs, "intraday_answer_wait", 60000},
    {Timing::InfoReconnectWaitMs, "info_reconnect_wait", 10000},
    {Timing::InfoSubscribeWaitMs, "info_subscribe_wait", 30000},
    {Timing::InfoLeaseSecondMs, "info_lease_second", 1000},
    {Timing::InfoFirstPushPauseMs, "info_first_push_pause", 200},
    {Timing::InfoFrameAnswerWaitMs, "info_frame_answer_wait", 30000},
    {Timing::KeptBlockIdleMs, "kept_block_idle", 30000},
    {Timing::KeptBlockLazyFreeMs, "kept_block_lazy_free", 2000},
    {Timing::RReloginWaitMs, "r_relogin_wait", 3000},
    {Timing::RCstIdleMs, "r_cst_idle", 20000},
};
// This compares only the number of rows. Their order must be kept by hand, because row i supplies
// the default of the enumerator with value i.
static_assert(sizeof(kTimings) / sizeof(kTimings[0]) == static_cast<size_t>(Timing::Count),
              "every timing needs a row");

constexpr size_t kCount = static_cast<size_t>(Timing::Count);
// Atomic, so an override may land while other threads read.
std::atomic<uint32_t> g_values[kCount];
std::once_flag g_loaded;

// Defaults go in first, so a name absent from the variable keeps its table value. With
// "heartbeat_period=200,snapshot_idle=500" the first field ends at 20, its name is the 16
// characters before '=', and the next field starts at 21.
void LoadDefaults() {
    for (size_t i = 0; i < kCount; ++i) g_values[i].store(kTimings[i].defaultMs);
    const char* spec = std::getenv("TAVRIN_TIMING");
    if (spec == nullptr) return;
    std::string text(spec);
    size_t pos = 0;
    // The last field sets end to text.size(), so pos becomes size + 1 and the loop stops; an empty
    // text gets one pass that finds no '='.
    while (pos <= text.size()) {
        size_t end = text.find(',', pos);
        if (end == std::string::npos) end = text.size();
        std::string field = text.substr(pos, end - pos);
        size_t eq = field.find('=');
        if (eq != std::string::npos) {
            std::string name = field.substr(0, eq);
            // Parsing stops at the first character that is not a digit, and a value without digits
            // gives 0.
            uint32_t value = static_cast<uint32_t>(std::strtoul(field.c_str() + eq + 1, nullptr, 10));
            // An unknown name matches no row and is ignored; of a repeated name the last value
            // stays.
            for (size_t i = 0; i < kCount; ++i) {
                if (name == kTimings[i].name) g_values[i].store(value);
            }
        }
        pos = end + 1;
    }
}

}  // namespace

uint32_t TimingMs(Timing timing) {
    std::call_once(g_loaded, LoadDefaults);
    // Relaxed is enough: each value stands alone, and call_once already orders the initial fill
    // before this load.
    return g_values[static_cast<size_t>(timing)].load(std::memory_order_relaxed);
}

void OverrideTiming(Timing timing, uint32_t milliseconds) {
    // Without this, the first TimingMs afterwards would run LoadDefaults and overwrite the new
    // value.
    std::call_once(g_loaded, LoadDefaults);
    g_values[static_cast<size_t>(timing)].store(milliseconds);
}

void ResetTimings() {
    // The empty callable marks the flag as used, so a later first read does not load again.
    // LoadDefaults then runs on every reset and reads the environment anew.
    std::call_once(g_loaded, [] {});
    LoadDefaults();
}

}  // namespace tavrin
