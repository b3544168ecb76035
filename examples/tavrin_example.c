/* A first session with the Tavrin client library.
 *
 *   tavrin_example DATA_FOLDER [ACCOUNT PASSWORD]
 *
 * DATA_FOLDER holds the server list and configuration (tavrin-sim writes them); the library keeps
 * its token file there too. The program logs in with the account, prints a month of trading dates
 * on both markets, the date three trading days after a given date and a quarter of daily series for
 * two securities, subscribes to real-time quotes of two codes for a few seconds, logs out, then logs in again with the stored tokens alone and logs out. It exits
 * with 0 when every step worked.
 */
#ifndef _POSIX_C_SOURCE
#define _POSIX_C_SOURCE 200809L /* nanosleep */
#endif
#include <stdio.h>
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

/* Two economic-database series with the dates their values were published. */
static int PrintEconomicSeries(void) {
    _tagTKDATA* data = NULL;
    const int code =
        edb("ZRM00000001,ZRM00000002", "STARTDATE=2024-01-01,ENDDATE=2024-06-30,ISPUBLISHDATE=1", &data);
    return PrintResult("edb", code, data);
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

/* Real-time quotes: called on the subscription's own thread for every pushed pack. */
static int PrintQuote(const _tagTKMSG* message, void* user) {
    (void)user;
    const _tagTKDATA* data = message->data;
    if (message->err != TK_SUCCESS || data == NULL) {
        printf("csq [%d]: code %d\n", message->serialid, message->err);
        return 0;
    }
    const int indicatorCount = data->indicatorArray.size;
    for (int c = 0; c < data->codeArray.size; ++c) {
        printf("csq [%d] %-10s", message->serialid, data->codeArray.entries[c].pChar);
        for (int i = 0; i < indicatorCount; ++i) PrintCell(&data->valueArray[i + indicatorCount * c]);
        printf("\n");
    }
    fflush(stdout);
    return 0;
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
        if (PrintEconomicSeries() != TK_SUCCESS) ++failures;
        if (WatchQuotes("600000.SH,000001.SZ", "NOW,CHANGE,VOLUME", 3) != TK_SUCCESS) ++failures;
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
