/*
 * Logs in, prints one month's trading dates and logs out, exiting with 2 on wrong usage and 1 when
 * a call fails. The folder is set before start.
 */
#include <stdio.h>
#include "TavrinAPI.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    _tagTKLoginInfo account = {0};
    snprintf(account.userName, sizeof account.userName, "simuser");
    snprintf(account.password, sizeof account.password, "simpass");

    setserverlistdir(argv[1]);               /* the folder with ServerList.json and config */
    int code = start(&account, "LOGLEVEL=3", NULL);
    printf("start: %d %s\n", code, geterrstring(code, 1));
    if (code != TK_SUCCESS) return 1;

    _tagTKDATA* dates = NULL;
    code = tradedates("2024-05-01", "2024-05-31", "MARKET=CNSESH", &dates);
    printf("tradedates: %d %s\n", code, geterrstring(code, 1));
    if (code == TK_SUCCESS) {
        for (int i = 0; i < dates->dateArray.size; ++i) printf(" %s", dates->dateArray.entries[i].pChar);
        printf("\n");
        releasedata(dates);                  /* every record goes back to the library */
    }
    /* Runs after a failed tradedates too, since the login has succeeded by here; code still holds
       the tradedates result. */
    stop();
    return code == TK_SUCCESS ? 0 : 1;
}
