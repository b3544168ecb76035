/* A first session with the Tavrin client library.
 *
 *   tavrin_example DATA_FOLDER [ACCOUNT PASSWORD]
 *
 * DATA_FOLDER holds the server list and configuration (tavrin-sim writes them); the library keeps
 * its token file there too. The program logs in with the account, asks for a month of trading
 * dates, logs out, then logs in again with the stored tokens alone and logs out. It exits with 0
 * when every step worked.
 */
#include <stdio.h>
#include <string.h>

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

static void PrintTradeDates(const char* startDate, const char* endDate) {
    _tagTKDATA* dates = NULL;
    int code = tradedates(startDate, endDate, "", &dates);
    if (Report("tradedates", code) != TK_SUCCESS) return;
    printf("%d trading dates from %s to %s:", dates->dateArray.size, startDate, endDate);
    for (int i = 0; i < dates->dateArray.size; ++i) printf(" %s", dates->dateArray.entries[i].pChar);
    printf("\n");
    releasedata(dates);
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
        PrintTradeDates("2024-05-01", "2024-05-31");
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
