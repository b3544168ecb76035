/* A first session with the Tavrin client library.
 *
 *   tavrin_example DATA_FOLDER [ACCOUNT PASSWORD]
 *
 * DATA_FOLDER holds the server list and configuration (tavrin-sim writes them); the library keeps
 * its token file there too. The program logs in with the account and walks through the data calls
 * one step each (calendars, series, cross-sections, reports, portfolios, the economic database,
 * bars, real-time quotes and their snapshots, intraday series and news, as main lists them), logs
 * out, then logs in again with the stored tokens alone and logs out. It exits with 0 when every
 * step worked.
 */
#ifndef _POSIX_C_SOURCE
#define _POSIX_C_SOURCE 200809L /* nanosleep */
#endif
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "TavrinAPI.h"

/* Log lines of the library; called on library threads, one line at a time. */
static int PrintLogLine(const char* line) {
    fputs(line, stdout);
    return 0;
}

/* Connection notices (logged in elsewhere, disconnected, ...); called on the notice thread. */
static int PrintNotice(const _tagTKMSG* message, void* user) {
    (void)user;
    printf("notice: %d %s\n", message->err, geterrstring(message->err, 1));
    return 0;
}

static int Report(const char* step, int code) {
    printf("%s: %d %s\n", step, code, geterrstring(code, 1));
    return code;
}

static int PrintTradeDates(const char* startDate, const char* endDate, const char* market) {
    _tagTKDATA* dates = NULL;
    char options[64];
    snprintf(options, sizeof options, "MARKET=%s", market);
    int code = tradedates(startDate, endDate, options, &dates);
    if (Report("tradedates", code) != TK_SUCCESS) return code;
    printf("%s: %d trading dates from %s to %s:", market, dates->dateArray.size, startDate, endDate);
    for (int i = 0; i < dates->dateArray.size; ++i) printf(" %s", dates->dateArray.entries[i].pChar);
    printf("\n");
    releasedata(dates);
    return code;
}

static int PrintDateAfter(const char* date, int tradingDays) {
    _tagTKDATA* result = NULL;
    /* The C name of the export "getdate": glibc has a getdate(3) of its own. */
    int code = tavrin_getdate(date, tradingDays, "", &result);
    if (Report("getdate", code) != TK_SUCCESS) return code;
    printf("%d trading days after %s: %s\n", tradingDays, date, result->dateArray.entries[0].pChar);
    releasedata(result);
    return code;
}

static void PrintCell(const _tagTKVARIENT* cell) {
    switch (cell->vtype) {
        case TKVT_DOUBLE: printf(" %14.4f", cell->value.doubleValue); break;
        case TKVT_FLOAT: printf(" %14.4f", cell->value.floatValue); break;
        case TKVT_INT: printf(" %14d", cell->value.intValue); break;
        case TKVT_INT64: printf(" %14lld", (long long)cell->value.int64Value); break;
        case TKVT_TEXT:
        case TKVT_TEXT2: printf(" %14s", cell->buffer.pChar); break;
        default: printf(" %14s", "-");
    }
}

/* One row per date and code, one column per indicator. */
static void PrintRecord(const _tagTKDATA* data) {
    const int codeCount = data->codeArray.size;
    const int indicatorCount = data->indicatorArray.size;
    printf("%-12s %-12s", "date", "code");
    for (int i = 0; i < indicatorCount; ++i) printf(" %14s", data->indicatorArray.entries[i].pChar);
    printf("\n");
    for (int d = 0; d < data->dateArray.size; ++d) {
        for (int c = 0; c < codeCount; ++c) {
            printf("%-12s %-12s", data->dateArray.entries[d].pChar, data->codeArray.entries[c].pChar);
            for (int i = 0; i < indicatorCount; ++i) {
                PrintCell(&data->valueArray[i + indicatorCount * (c + codeCount * d)]);
            }
            printf("\n");
        }
    }
}

/* Prints a call's record and gives it back; the call's code is returned. */
static int PrintResult(const char* call, int code, _tagTKDATA* data) {
    if (Report(call, code) != TK_SUCCESS) return code;
    PrintRecord(data);
    releasedata(data);
    return code;
}

static int PrintSeries(const char* codes, const char* indicators, const char* startDate,
                       const char* endDate) {
    _tagTKDATA* data = NULL;
    const int code = csd(codes, indicators, startDate, endDate, "", &data);
    return PrintResult("csd", code, data);
}

/* The user's portfolios, one portfolio's holdings and the series of two portfolios by code. */
static int PrintPortfolios(void) {
    _tagTKDATA* data = NULL;
    int failures = 0;
    int code = pquery("", &data);
    if (PrintResult("pquery", code, data) != TK_SUCCESS) ++failures;
    data = NULL;
    code = preport("GROWTH01.PF", "hold", "TRADEDATE=2024-03-15", &data);
    if (PrintResult("preport hold", code, data) != TK_SUCCESS) ++failures;
    if (PrintSeries("GROWTH01.PF,VALUE02.PF", "NAV,PCTCHG", "2024-03-01", "2024-03-15") != TK_SUCCESS)
        ++failures;
    return failures;
}

/* A portfolio's life: created with a fund, one order and one cash transfer booked into it, its
 * holdings and its cash series read by its portfolio code, then deleted. */
static int PortfolioLife(void) {
    char today[16];
    char weekAgo[16];
    const time_t now = time(NULL);
    const time_t before = now - 7 * 24 * 3600;
    strftime(today, sizeof today, "%Y-%m-%d", localtime(&now));
    strftime(weekAgo, sizeof weekAgo, "%Y-%m-%d", localtime(&before));

    int failures = 0;
    if (Report("pcreate DEMO01.PF", pcreate("DEMO01.PF", "Demo", 1000000, "example", "")) != TK_SUCCESS)
        return 1;
    _tagTKOrderInfo order;
    memset(&order, 0, sizeof order);
    snprintf(order.code, sizeof order.code, "%s", "600000.SH");
    order.volume = 1000;
    order.price = 10.5f;
    order.date = atoi(today) * 10000 + atoi(today + 5) * 100 + atoi(today + 8);
    order.time = 100000;
    order.optype = 1; /* buy */
    if (Report("porder", porder(&order, 1, "DEMO01.PF", "first buy", "")) != TK_SUCCESS) ++failures;
    if (Report("pctransfer in", pctransfer("DEMO01.PF", "in", today, 10000, "top up", "")) != TK_SUCCESS)
        ++failures;
    _tagTKDATA* data = NULL;
    int code = preport("DEMO01.PF", "hold", "", &data);
    if (PrintResult("preport hold", code, data) != TK_SUCCESS) ++failures;
    if (PrintSeries("DEMO01.PF", "CASH,MARKETVALUE,TOTALASSET", weekAgo, today) != TK_SUCCESS) ++failures;
    if (Report("pdelete", pdelete("DEMO01.PF", "")) != TK_SUCCESS) ++failures;
    return failures;
}

/* Two economic-database series with the dates their values were published. */
static int PrintEconomicSeries(void) {
    _tagTKDATA* data = NULL;
    const int code =
        edb("ZRM00000001,ZRM00000002", "STARTDATE=2024-01-01,ENDDATE=2024-06-30,ISPUBLISHDATE=1", &data);
    return PrintResult("edb", code, data);
}

/* Half-hour bars of one stock over the last week, prices adjusted by their dates' factors. */
static int PrintBars(const char* code) {
    char startDate[16], endDate[16];
    const time_t now = time(NULL);
    const time_t weekAgo = now - 7 * 86400;
    strftime(startDate, sizeof startDate, "%Y-%m-%d", localtime(&weekAgo));
    strftime(endDate, sizeof endDate, "%Y-%m-%d", localtime(&now));
    _tagTKDATA* data = NULL;
    const int result = csc(code, "DATE,TIME,OPEN,CLOSE,VOLUME", startDate, endDate, "PERIOD=30,ADJUSTFLAG=2", &data);
    return PrintResult("csc", result, data);
}

/* One row per code, one column per indicator, at the one date the options select. */
static int PrintCrossSection(const char* codes, const char* indicators, const char* options) {
    _tagTKDATA* data = NULL;
    int code = css(codes, indicators, options, &data);
    if (Report("css", code) != TK_SUCCESS) return code;
    const int indicatorCount = data->indicatorArray.size;
    printf("css %s (record dated %s)\n", options, data->dateArray.entries[0].pChar);
    printf("%-10s", "code");
    for (int i = 0; i < indicatorCount; ++i) printf(" %14s", data->indicatorArray.entries[i].pChar);
    printf("\n");
    for (int c = 0; c < data->codeArray.size; ++c) {
        printf("%-10s", data->codeArray.entries[c].pChar);
        for (int i = 0; i < indicatorCount; ++i) PrintCell(&data->valueArray[i + indicatorCount * c]);
        printf("\n");
    }
    releasedata(data);
    return code;
}

/* The members of a sector on a date: code and short name. */
static int PrintSectorMembers(const char* sectorCode, const char* date) {
    _tagTKDATA* data = NULL;
    int code = sector(sectorCode, date, "", &data);
    if (Report("sector", code) != TK_SUCCESS) return code;
    printf("sector %s on %s: %d members\n", sectorCode, data->dateArray.entries[0].pChar, data->codeArray.size);
    for (int r = 0; r < data->codeArray.size; ++r) {
        printf("  %-10s %s\n", data->valueArray[2 * r].buffer.pChar, data->valueArray[2 * r + 1].buffer.pChar);
    }
    releasedata(data);
    return code;
}

/* Real-time quotes: called on the subscription's own thread for every pushed pack. `user` names
 * the family in the output (csq when NULL). */
static int PrintQuote(const _tagTKMSG* message, void* user) {
    const char* family = user != NULL ? (const char*)user : "csq";
    const _tagTKDATA* data = message->data;
    if (message->err != TK_SUCCESS || data == NULL) {
        printf("%s [%d]: code %d\n", family, message->serialid, message->err);
        return 0;
    }
    const int indicatorCount = data->indicatorArray.size;
    for (int c = 0; c < data->codeArray.size; ++c) {
        printf("%s [%d] %-10s", family, message->serialid, data->codeArray.entries[c].pChar);
        for (int i = 0; i < indicatorCount; ++i) PrintCell(&data->valueArray[i + indicatorCount * c]);
        printf("\n");
    }
    fflush(stdout);
    return 0;
}

/* The current values of some codes, answered at once as one table (no callback). */
static int PrintSnapshot(const char* codes, const char* indicators) {
    _tagTKDATA* data = NULL;
    const int code = csqsnapshot(codes, indicators, "", &data);
    return PrintResult("csqsnapshot", code, data);
}

/* Subscribes, prints the pushes for a few seconds, then cancels every subscription. */
static int WatchQuotes(const char* codes, const char* indicators, int seconds) {
    int code = TK_SUCCESS;
    const int serial = csq(codes, indicators, "PUSHTYPE=2", PrintQuote, NULL, &code);
    if (Report("csq", code) != TK_SUCCESS) return code;
    printf("csq [%d] %s: %s\n", serial, codes, indicators);
    for (int i = 0; i < seconds * 10; ++i) nanosleep(&(struct timespec){0, 100000000L}, NULL);
    return Report("csqcancel", csqcancel(0));
}

/* Subscription and redemption statistics of funds: the pushes of a chq subscription for a few
 * seconds, then a chqsnapshot of the same fields as a table. */
static int WatchFundFlows(const char* codes, const char* indicators, int seconds) {
    int code = TK_SUCCESS;
    const int serial = chq(codes, indicators, "PUSHTYPE=2", PrintQuote, "chq", &code);
    if (Report("chq", code) != TK_SUCCESS) return code;
    printf("chq [%d] %s: %s\n", serial, codes, indicators);
    for (int i = 0; i < seconds * 10; ++i) nanosleep(&(struct timespec){0, 100000000L}, NULL);
    if ((code = Report("chqcancel", chqcancel(0))) != TK_SUCCESS) return code;
    _tagTKDATA* data = NULL;
    code = chqsnapshot(codes, indicators, "", &data);
    return PrintResult("chqsnapshot", code, data);
}

/* Intraday series: one message per code and package, on the library's intraday threads. */
static atomic_int intradayMessages[2];
static atomic_int intradayFailures;
static atomic_uint intradayLastTick;
static atomic_uint intradayTick;

static int PrintIntraday(const _tagTKMSG* message, void* user) {
    (void)user;
    atomic_store(&intradayLastTick, atomic_load(&intradayTick));
    const _tagTKDATA* data = message->data;
    if (message->err != TK_SUCCESS || data == NULL) {
        printf("cst [%d]: code %d %s\n", message->serialid, message->err, geterrstring(message->err, 1));
        atomic_fetch_add(&intradayFailures, 1);
        return 0;
    }
    const char* code = data->codeArray.entries[0].pChar;
    atomic_fetch_add(&intradayMessages[strcmp(code, "600000.SH") == 0 ? 0 : 1], 1);
    const int indicatorCount = data->indicatorArray.size;
    const int rows = data->dateArray.size;
    printf("cst [%d] %s: %d snapshots\n%-8s", message->serialid, code, rows, "time");
    for (int i = 0; i < indicatorCount; ++i) printf(" %14s", data->indicatorArray.entries[i].pChar);
    printf("\n");
    /* The first three snapshots and the last one of the package. */
    for (int r = 0; r < rows; ++r) {
        if (r >= 3 && r != rows - 1) continue;
        if (r == rows - 1 && rows > 4) printf("%-8s\n", "...");
        printf("%-8s", data->dateArray.entries[r].pChar);
        for (int i = 0; i < indicatorCount; ++i) PrintCell(&data->valueArray[i + indicatorCount * r]);
        printf("\n");
    }
    fflush(stdout);
    return 0;
}

/* Prints both series until they have ended: each code has been heard of and a second has passed
 * without a message (at most `seconds` in all). */
static int WatchIntraday(const char* codes, const char* indicators, const char* start, const char* end, int seconds) {
    int code = TK_SUCCESS;
    const int serial = cst(codes, indicators, start, end, "", PrintIntraday, NULL, &code);
    if (Report("cst", code) != TK_SUCCESS) return code;
    printf("cst [%d] %s: %s from %s to %s\n", serial, codes, indicators, start, end);
    for (unsigned tick = 1; tick <= (unsigned)seconds * 10; ++tick) {
        atomic_store(&intradayTick, tick);
        nanosleep(&(struct timespec){0, 100000000L}, NULL);
        const int heard = atomic_load(&intradayMessages[0]) > 0 && atomic_load(&intradayMessages[1]) > 0;
        if (heard && tick - atomic_load(&intradayLastTick) >= 10) break;
    }
    const int complete = atomic_load(&intradayMessages[0]) > 0 && atomic_load(&intradayMessages[1]) > 0 &&
                         atomic_load(&intradayFailures) == 0;
    printf("cst [%d]: %s\n", serial, complete ? "both series ended" : "series incomplete");
    return complete ? TK_SUCCESS : TK_ERR_GENERAL;
}

/* News: the block menu's leaf count, then the latest news of two codes. */
static int PrintNews(const char* codes, const char* contentTypes) {
    _tagTKDATA* data = NULL;
    int code = cfnquery("", &data);
    if (Report("cfnquery", code) != TK_SUCCESS) return code;
    printf("cfnquery: %d leaf blocks\n", data->codeArray.size);
    releasedata(data);
    code = cfn(codes, contentTypes, 2, "count=5", &data);
    return PrintResult("cfn", code, data);
}

/* News pushes: called on the news subscription worker for every pushed item. */
static int PrintNewsPush(const _tagTKMSG* message, void* user) {
    (void)user;
    const _tagTKDATA* data = message->data;
    if (message->err != TK_SUCCESS || data == NULL) {
        printf("cnq [%d]: code %d\n", message->serialid, message->err);
        return 0;
    }
    const int columns = data->indicatorArray.size;
    for (int c = 0; c < data->codeArray.size; ++c) {
        printf("cnq [%d] %-10s", message->serialid, data->codeArray.entries[c].pChar);
        for (int i = 0; i < columns && i < 5; ++i) PrintCell(&data->valueArray[i + columns * c]);
        printf("\n");
    }
    fflush(stdout);
    return 0;
}

static int WatchNews(const char* codes, const char* contentTypes, int seconds) {
    int code = TK_SUCCESS;
    const int serial = cnq(codes, contentTypes, "", PrintNewsPush, NULL, &code);
    if (Report("cnq", code) != TK_SUCCESS) return code;
    printf("cnq [%d] %s: %s\n", serial, codes, contentTypes);
    for (int i = 0; i < seconds * 10; ++i) nanosleep(&(struct timespec){0, 100000000L}, NULL);
    return Report("cnqcancel", cnqcancel(0));
}

int main(int argc, char** argv) {
    if (argc != 2 && argc != 4) {
        fprintf(stderr, "usage: %s DATA_FOLDER [ACCOUNT PASSWORD]\n", argv[0]);
        return 2;
    }
    _tagTKLoginInfo account;
    memset(&account, 0, sizeof account);
    snprintf(account.userName, sizeof account.userName, "%s", argc == 4 ? argv[2] : "simuser");
    snprintf(account.password, sizeof account.password, "%s", argc == 4 ? argv[3] : "simpass");

    setserverlistdir(argv[1]);
    setcallback(PrintNotice);

    int failures = 0;
    if (Report("start with account", start(&account, "LOGLEVEL=2", PrintLogLine)) == TK_SUCCESS) {
        if (PrintTradeDates("2024-05-01", "2024-05-31", "CNSESH") != TK_SUCCESS) ++failures;
        if (PrintTradeDates("2024-05-01", "2024-05-31", "CNSZSE") != TK_SUCCESS) ++failures;
        if (PrintDateAfter("2024-04-26", 3) != TK_SUCCESS) ++failures;
        if (PrintSeries("600000.SH,000001.SZ", "CLOSE,PCTCHG,VOLUME", "2024-01-01", "2024-03-31") != TK_SUCCESS) {
            ++failures;
        }
        if (PrintCrossSection("600000.SH,000001.SZ", "CLOSE,PCTCHG,VOLUME", "TRADEDATE=2024-03-29") != TK_SUCCESS) {
            ++failures;
        }
        if (PrintSectorMembers("0001", "2024-03-29") != TK_SUCCESS) ++failures;
        failures += PrintPortfolios();
        failures += PortfolioLife();
        if (PrintEconomicSeries() != TK_SUCCESS) ++failures;
        if (PrintBars("600000.SH") != TK_SUCCESS) ++failures;
        if (WatchQuotes("600000.SH,000001.SZ", "NOW,CHANGE,VOLUME", 3) != TK_SUCCESS) ++failures;
        if (PrintSnapshot("600000.SH,000001.SZ,000002.SZ", "NOW,CHANGE,VOLUME,TRADESTATUS") != TK_SUCCESS) ++failures;
        if (WatchFundFlows("510300.SH", "PDNUM,PAMT,IOPV", 3) != TK_SUCCESS) ++failures;
        if (WatchIntraday("600000.SH,000001.SZ", "TIME,NOW,VOLUME,BUYPRICE1,SELLPRICE1", "20240603100000",
                          "20240603103000", 20) != TK_SUCCESS) {
            ++failures;
        }
        if (PrintNews("600000.SH,000001.SZ", "companynews,report") != TK_SUCCESS) ++failures;
        if (WatchNews("600000.SH,000001.SZ", "companynews,report", 3) != TK_SUCCESS) ++failures;
    } else {
        ++failures;
    }
    memset(account.password, 0, sizeof account.password);
    Report("stop", stop());

    /* No login record: the tokens that the account login stored in DATA_FOLDER. */
    if (Report("start with stored tokens", start(NULL, "LOGLEVEL=2", PrintLogLine)) != TK_SUCCESS) ++failures;
    Report("stop", stop());

    printf("%s\n", failures == 0 ? "example finished" : "example failed");
    return failures == 0 ? 0 : 1;
}
