#pragma once
// Every timing constant of the library (periods, time-outs, waits) in one place.
// Tests shorten them through the one hook below: OverrideTiming in-process, or the environment
// variable TAVRIN_TIMING ("name=ms,name=ms", names as in kTimingNames) for a process that loads
// the library. Production code always reads them through TimingMs.
#include <cstdint>

namespace tavrin {

enum class Timing {
    SocketRetryAfterInterruptMs,  // a socket call interrupted by the system is retried after this
    SocketTimeoutSecondMs,        // length of one second of a connection's send and receive time-outs
    ProcessTimerPeriodMs,         // period of the process timer's ticks (first tick at once)
    HttpConnectTimeoutMs,         // connect phase of every HTTP transfer
    HttpGetTimeoutMs,             // whole HttpGet transfer
    HttpDownloadTimeoutMs,        // whole HttpDownload transfer
    ServerConnectTimeoutMs,       // connect of a connection by server type, per net (whole seconds)
    ProxyTestConnectTimeoutMs,    // reachability test of a configured proxy (whole seconds)
    LatencyTestConnectTimeoutMs,  // one connect of the latency test (whole seconds)
    UpdateCheckWaitMs,            // longest single sleep of the update-check thread
    UpdateCheckMinPeriodMs,       // the update check never runs more often than this
    UpdateCheckSecondMs,          // length of one second of the configured "CheckSecond" period
    CodeExpirySecondMs,           // length of one second of the code-information expiry time
    HeartbeatPeriodMs,            // a heartbeat goes out on the system connection this often
    HeartbeatIdleWaitMs,          // longest idle wait of the keep-alive loop between passes
    HeartbeatAnswerTimeoutMs,     // no heartbeat answer for this long: reconnect
    HeartbeatReconnectWaitMs,     // pause between reconnect attempts of the system connection
    HeartbeatGiveUpMs,            // no answer for this long: the keep-alive gives up
    LoginFirstAnswerWaitMs,       // a login waits this long for the first heartbeat answer
    NoticeSessionLossPauseMs,     // pause after a session loss before the notice is delivered
    NoticeSubscriptionPauseMs,    // pause after a quote or news push stopped, before its notice
    PercentFlagRefreshMs,         // the percent-indicator list is asked for again after this long
    QuoteHeartbeatPeriodMs,       // a heartbeat goes out on a quote connection this often
    QuoteHeartbeatLossMs,         // no heartbeat from the quote server for this long: reconnect
    QuoteReconnectWaitMs,         // pause after a failed quote-server reconnect attempt
    QuoteLeaseSecondMs,           // length of one second of the quote lease beat ("CsqHeartSecond")
    SnapshotAnswerWaitMs,         // a snapshot caller waits this long for its answer
    SnapshotIdleMs,               // the snapshot connection closes after this long without a request
    TradeStatusRefreshMs,         // the trading-status cache asks again for every code this often
    TypeReportPeriodMs,           // longest wait of the type report between two reports
    TypeReportDailyMs,            // period of the daily report of the subscribed types
    ChqAccessCheckMs,             // the chq authorisation is checked again this often
    IntradayKeepAliveMs,          // an intraday series connection sends a keep-alive after more than this
    IntradayAnswerWaitMs,         // an intraday request without a package for this long ends with 10002008
    InfoReconnectWaitMs,          // pause after a failed information-server reconnect attempt
    InfoSubscribeWaitMs,          // a news subscription or cancel waits this long for its answer
    InfoLeaseSecondMs,            // length of one second of the news lease heartbeat period
    InfoFirstPushPauseMs,         // the first push of a news subscription is delivered this much later
    InfoFrameAnswerWaitMs,        // a news frame begun and not finished for this long rebuilds its connection
    KeptBlockIdleMs,              // a large freed block kept for reuse is given back after this long unused
    KeptBlockLazyFreeMs,          // a kept mapped block unused this long may be taken back by the kernel
    // The R binding's own (it compiles this module in):
    RReloginWaitMs,               // wait after a lost login before the automatic re-login
    RCstIdleMs,                   // zrcst returns after this long without an intraday message
    Count
};

// The current value in milliseconds.
uint32_t TimingMs(Timing timing);

// Test hook: replaces a value until ResetTimings. Thread-safe.
void OverrideTiming(Timing timing, uint32_t milliseconds);
void ResetTimings();

}  // namespace tavrin
