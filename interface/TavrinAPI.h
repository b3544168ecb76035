/* The public C interface of libTavrinAPI_x64.so.
 *
 * The records below are a binary interface with fixed offsets (64-bit, natural alignment,
 * little-endian): callers such as the R binding read them field by field, so every size and
 * offset is checked at compile time at the end of this file.
 *
 * Texts handed in or out are NUL-terminated bytes in the process's ANSI code page.
 * A result record returned through an out-pointer belongs to the library until the caller gives
 * it back with releasedata(); a caller receives a record only together with result 0.
 *
 * Exports that the library does not contain yet stand between "#ifdef TAVRIN_UNBUILT_EXPORTS"
 * and "#endif", a macro that nothing defines, so no program can call what it could not link.
 * When an export lands: delete the two guard lines around its declaration and remove the
 * comment marks around its name in TavrinAPI.map. A test checks that the declarations here,
 * the names of TavrinAPI.map and the library's dynamic symbols are the same set. */
#ifndef TAVRIN_API_H
#define TAVRIN_API_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#if defined(__GNUC__)
#define TAVRIN_API __attribute__((visibility("default")))
#else
#define TAVRIN_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One text or byte string inside a result record. For a text, length counts the terminating
 * NUL (a text of n characters has length n + 1); for a byte string (vtype 12) it is the number
 * of bytes, which carry no terminator. */
typedef struct TKString {
    char* pChar;
    int length;
} TKString;

/* A list of `size` consecutive TKString entries. */
typedef struct TKStringArray {
    TKString* entries;
    int size;
} TKStringArray;

/* Type codes of _tagTKVARIENT.vtype. */
enum TKValueType {
    TKVT_EMPTY = 0,   /* no value; also a missing or out-of-range value */
    TKVT_CHAR = 1,    /* signed 8-bit */
    TKVT_BYTE = 2,    /* unsigned 8-bit */
    TKVT_BOOL = 3,    /* one byte, 0 or 1 */
    TKVT_SHORT = 4,
    TKVT_USHORT = 5,
    TKVT_INT = 6,
    TKVT_UINT = 7,
    TKVT_INT64 = 8,
    TKVT_UINT64 = 9,
    TKVT_FLOAT = 10,
    TKVT_DOUBLE = 11,
    TKVT_BYTES = 12,  /* byte string in buffer, no terminator */
    TKVT_TEXT = 13,   /* text in buffer; an empty text is stored as TKVT_EMPTY */
    TKVT_TEXT2 = 14   /* text in buffer, as TKVT_TEXT */
};

/* One typed cell. Types 1 to 11 keep their value in `value` in its natural width (low bytes
 * first); types 12 to 14 keep their bytes in `buffer`. */
typedef struct _tagTKVARIENT {
    int vtype;
    union {
        int8_t charValue;
        uint8_t byteValue;
        uint8_t boolValue;
        int16_t shortValue;
        uint16_t ushortValue;
        int32_t intValue;
        uint32_t uintValue;
        int64_t int64Value;
        uint64_t uint64Value;
        float floatValue;
        double doubleValue;
        unsigned char raw[8];
    } value;
    TKString buffer;
} _tagTKVARIENT;

/* Result record of the synchronous data calls and data of callback messages. The cell of code c,
 * indicator i and date d is valueArray[i + I * (c + C * d)] (C codes, I indicators): indicators
 * vary fastest, then codes, then dates. A well-formed record has valueCount = C * I * D. */
typedef struct _tagTKDATA {
    TKStringArray codeArray;
    TKStringArray indicatorArray;
    TKStringArray dateArray;
    _tagTKVARIENT* valueArray;
    int valueCount;
} _tagTKDATA;

/* Table result of ctr, cfc and cec: the cell of row r and column c is
 * valueArray[c + r * columnCount]. */
typedef struct _tagTKCtrData {
    int rowCount;
    int columnCount;
    TKStringArray columnNames;
    _tagTKVARIENT* valueArray;
    int valueCount;
} _tagTKCtrData;

/* A message handed to a data callback; valid only during the callback. A connection notice is
 * {2546, 0, code, 0, 0, NULL}. */
typedef struct _tagTKMSG {
    int version;   /* 2546, or a time stamp in real-time quote messages that ask for one */
    int msgtype;   /* defined by the sending subscription; 0 for connection notices */
    int err;       /* 0 or a TKErrorCode */
    int requestid;
    int serialid;  /* subscription the message belongs to; 0 for connection notices */
    _tagTKDATA* data; /* NULL when the message carries no data */
} _tagTKMSG;

/* Login record given to start(). Each text is NUL-terminated within its field, so at most 254
 * characters. A NULL record, or an empty userName or password, asks for a token login. */
typedef struct _tagTKLoginInfo {
    char userName[255];
    char password[255];
} _tagTKLoginInfo;

/* One order line given to porder(). */
typedef struct _tagTKOrderInfo {
    char code[24];  /* security code with market suffix, NUL-terminated within the field */
    double volume;  /* target volume or weight, as the order mode says */
    float price;
    int date;       /* yyyymmdd */
    int time;       /* hhmmss */
    int optype;     /* 0 to 4 */
    float cost;
    float rate;
    int reserve;    /* never read by the library */
} _tagTKOrderInfo;

/* Data callback. `user` is the value given with the subscription, or NULL; the message is valid
 * only during the call; the return value is ignored. The contract, the same for every family:
 * - Thread: always a library thread, never the caller's: csq and chq on the subscription's own
 *   thread (one callback of a subscription at a time; different subscriptions at once), cst on
 *   the decode thread of the codes' family (one callback of a family at a time), cnq on the news subscription worker (one at a
 *   time), connection notices on the notice thread. A subscription made with a NULL callback
 *   sends its messages to the main callback of setcallback(), which runs under the library's
 *   main-callback lock, so main-callback calls never overlap.
 * - May be called: every data call, and the subscription calls csq, csqcancel, chq, chqcancel,
 *   cst, cnq and cnqcancel, also on the own subscription and on another family's.
 * - Refused at once with 10000012 (TK_ERR_OPERATION), doing nothing: start and stop (for the one
 *   exception see start), and cnq and cnqcancel from a cnq callback.
 * - Cancels: a cancel made from a callback waits for no thread. Once it has returned, no callback
 *   of the cancelled subscription begins; a callback of it that already runs on another thread
 *   finishes on its own. A cancel made outside every callback, and stop, also wait until the
 *   running callbacks of what they end have returned, so that the caller may then free `user`.
 *   That wait has no time limit: the library cannot end a caller's code, and returning earlier
 *   would let the caller free what the callback still uses. A callback that never returns thus
 *   holds its cancel and stop; every other wait of theirs is bounded.
 * - Connection notices belong to their session: those of a stopped or lost session that the main
 *   callback has not received by then are dropped (the log counts them), never handed to the
 *   next session. */
typedef int (*TKCallback)(const _tagTKMSG* msg, void* user);

/* Log callback. Runs on whichever library thread logs, inside the log writer's lock; `line` is
 * one complete formatted log line, valid only during the call. The return value is ignored.
 * Library threads wait for that lock, so from inside the log callback every call that may wait
 * for a library thread returns 10000012 (TK_ERR_OPERATION) at once, does nothing and logs
 * nothing: csq, csqcancel, csqsnapshot, chq, chqcancel, chqsnapshot, cnq, cnqcancel, cfn,
 * cfnquery, cst and setcallback (the subscribing calls return -1 with *err = 10000012), and
 * start and stop as from every callback. */
typedef int (*TKLogCallback)(const char* line);

/* The result of every exported call: 0 or one of the codes below. */
typedef int TKErrorCode;

enum TKErrorCodes {
    TK_SUCCESS = 0,

    TK_ERR_GENERAL = 10000000,
    TK_ERR_GET_TRADING_DAY = 10000001,
    TK_ERR_INIT_CLASS = 10000002,
    TK_ERR_OUT_OF_MEMORY = 10000003,
    TK_ERR_PARSE_DATA = 10000004,
    TK_ERR_GZIP = 10000005,
    TK_ERR_UNKNOWN = 10000006,
    TK_ERR_INTERNAL = 10000007,
    TK_ERR_OUT_OF_BOUNDS = 10000008,
    TK_ERR_NO_DATA = 10000009,
    TK_ERR_SYSTEM = 10000010,
    TK_ERR_SERVER_LIST = 10000011,
    TK_ERR_OPERATION = 10000012,
    TK_ERR_SERVICE = 10000013,
    TK_ERR_GET_SERVER_LIST = 10000014,
    TK_ERR_SERVICE_TIMEOUT = 10000015,
    TK_ERR_REQUEST_FREQUENCY = 10000016,
    TK_ERR_OVERSEAS_IP = 10000017,
    TK_ERR_POP_GROUP = 10000018,

    TK_ERR_ACCOUNT = 10001000,
    TK_ERR_NOT_LOGGED_IN = 10001001,
    TK_ERR_BAD_USER_OR_PASSWORD = 10001002,
    TK_ERR_NO_API_ACCESS = 10001003,
    TK_ERR_API_ACCESS_EXPIRED = 10001004,
    TK_ERR_GET_USER_INFO = 10001005,
    TK_ERR_VERSION_EXPIRED = 10001006,
    TK_ERR_NO_API_LV2_ACCESS = 10001007,
    TK_ERR_API_LV2_ACCESS_EXPIRED = 10001008,
    TK_ERR_LOGIN_COUNT_LIMIT = 10001009,
    TK_ERR_LOGIN_FAIL = 10001010,
    TK_ERR_LOGIN_DISCONNECT = 10001011,
    TK_ERR_INSUFFICIENT_ACCESS = 10001012,
    TK_ERR_LOGIN_RUNNING = 10001013,
    TK_ERR_LOGIN_SERVICE = 10001015,
    TK_ERR_QUOTE_LOGIN_VALIDATION = 10001021,
    TK_ERR_QUOTE_FLOW_VALIDATION = 10001022,
    TK_ERR_INFO_QUERY_LOGIN_VALIDATION = 10001023,
    TK_ERR_INFO_SUBSCRIBE_LOGIN_VALIDATION = 10001024,
    TK_ERR_INFO_FLOW_VALIDATION = 10001025,
    TK_ERR_INVALID_MOBILE_ORIGINAL = 10001026,
    TK_ERR_CHQ_LOGIN_VALIDATION = 10001027,
    TK_ERR_CHQ_ACCESS = 10001028,

    TK_ERR_NETWORK = 10002000,
    TK_ERR_NET = 10002001,
    TK_ERR_NET_CONNECT = 10002002,
    TK_ERR_NET_CONNECT_TIMEOUT = 10002003,
    TK_ERR_NET_CLOSED_ON_RECV = 10002004,
    TK_ERR_NET_SEND = 10002005,
    TK_ERR_NET_SEND_TIMEOUT = 10002006,
    TK_ERR_NET_RECV = 10002007,
    TK_ERR_NET_RECV_TIMEOUT = 10002008,
    TK_ERR_QUOTE_RECONNECT_FAIL = 10002009,
    TK_ERR_HTTP = 10002010,
    TK_ERR_NET_RESPONSE_TIMEOUT = 10002011,
    TK_ERR_QUOTE_RECONNECT = 10002012,
    TK_ERR_INFO_RECONNECT = 10002013,
    TK_ERR_INFO_RECONNECT_FAIL = 10002014,
    TK_ERR_CHQ_RECONNECT_FAIL = 10002015,
    TK_ERR_CHQ_RECONNECT = 10002016,

    TK_ERR_PARAMETER_OR_REQUEST = 10003000,
    TK_ERR_IN_PARAM_NULL = 10003001,
    TK_ERR_OUT_PARAM_NULL = 10003002,
    TK_ERR_PARAMETER = 10003003,
    TK_ERR_START_DATE_FORMAT = 10003004,
    TK_ERR_END_DATE_FORMAT = 10003005,
    TK_ERR_START_AFTER_END = 10003006,
    TK_ERR_DATE_FORMAT = 10003007,
    TK_ERR_INVALID_CODE = 10003008,
    TK_ERR_CODE_REPEAT = 10003009,
    TK_ERR_INVALID_INDICATOR = 10003010,
    TK_ERR_USERNAME_EMPTY = 10003011,
    TK_ERR_PASSWORD_EMPTY = 10003012,
    TK_ERR_SUBSCRIPTION_LIMIT = 10003013,
    TK_ERR_MIXED_INDICATOR = 10003014,
    TK_ERR_INDICATOR_LIMIT = 10003015,
    TK_ERR_DATE_BEYOND_SUPPORT = 10003016,
    TK_ERR_BASE_DATE_BEFORE_END = 10003017,
    TK_ERR_MIXED_MARKET = 10003018,
    TK_ERR_UNSUPPORTED_MARKET = 10003019,
    TK_ERR_ORDER_LIMIT = 10003020,
    TK_ERR_UNSUPPORTED_ORDER_TYPE = 10003021,
    TK_ERR_INDICATOR_REPEAT = 10003022,
    TK_ERR_INFO_BLOCK_CODE = 10003023,
    TK_ERR_INFO_DATA_TOO_LARGE = 10003024,
    TK_ERR_INFO_NO_DATA = 10003025,
    TK_ERR_INFO_BLOCK_CODE_REPEAT = 10003026
};

/* Version number in the messages that callbacks receive. */
#define TK_MESSAGE_VERSION 2546

/* ---- Session calls (run on the caller's thread) ---- */

/* Logs in: with the account of loginInfo when it holds a user name and a password, by phone
 * message when the options say "LOGINMODE=SXDL", else with the stored tokens. When the session's
 * keep-alive or notice thread cannot be created, start ends what it began, as stop does, and
 * returns 10000010 (10000003 when memory ran out). */
TAVRIN_API int start(const _tagTKLoginInfo* loginInfo, const char* options, TKLogCallback logCallback);
/* Ends every activity of the session; 0. A start logging in on another thread gives up at once (it
 * returns 10000012) and any session it opened ends with the rest: once stop has returned, no
 * session comes alive. start and stop called from inside a callback of the
 * library (the log callback, the main callback, a subscription's callback) return 10000012
 * (TK_ERR_OPERATION) at once and do nothing; one exception: the main callback may call start
 * while it receives a connection notice (a re-login after a lost session), and that start gives
 * up with 10000012 when a stop comes meanwhile. */
TAVRIN_API int stop(void);
TAVRIN_API int setcallback(TKCallback callback);
/* type: 0 none, 1 HTTP, 2 HTTPS, 3 SOCKS4, 4 SOCKS5; address is a dotted IPv4 address. */
TAVRIN_API int setproxy(int type, const char* address, int port, bool needAuth, const char* user,
                        const char* password);
TAVRIN_API void setserverlistdir(const char* folder);
/* Text of a code: language 0 Chinese, any other English. Never NULL; the text stays valid until
 * the library is unloaded. */
TAVRIN_API const char* geterrstring(int code, int language);
/* Gives back a _tagTKDATA or _tagTKCtrData returned by a data call; NULL is ignored. Always 0. */
TAVRIN_API int releasedata(void* record);

/* ---- Synchronous data calls ---- */

TAVRIN_API int tradedates(const char* startDate, const char* endDate, const char* options, _tagTKDATA** out);
TAVRIN_API int tradedatesnum(const char* startDate, const char* endDate, const char* options, int* count);
/* glibc declares getdate(3) under _GNU_SOURCE, so the export is declared under another C name
 * and bound to the symbol "getdate" (version TAVRIN_1.0). */
TAVRIN_API int tavrin_getdate(const char* date, int offset, const char* options, _tagTKDATA** out)
    __asm__("getdate");
TAVRIN_API int csd(const char* codes, const char* indicators, const char* startDate, const char* endDate,
                   const char* options, _tagTKDATA** out);

TAVRIN_API int css(const char* codes, const char* indicators, const char* options, _tagTKDATA** out);

TAVRIN_API int cses(const char* blockCodes, const char* indicators, const char* options, _tagTKDATA** out);

TAVRIN_API int sector(const char* sectorCode, const char* tradeDate, const char* options, _tagTKDATA** out);

TAVRIN_API int ctr(const char* reportName, const char* indicators, const char* options, _tagTKCtrData** out);

TAVRIN_API int cps(const char* codes, const char* indicators, const char* conditions, const char* options,
                   _tagTKDATA** out);

TAVRIN_API int cfc(const char* codes, const char* indicators, const char* options, _tagTKCtrData** out);

TAVRIN_API int cec(const char* codes, const char* options, _tagTKCtrData** out);

TAVRIN_API int edb(const char* indicatorIds, const char* options, _tagTKDATA** out);

TAVRIN_API int edbquery(const char* indicatorIds, const char* columnNames, const char* options,
                        _tagTKDATA** out);

TAVRIN_API int csc(const char* code, const char* indicators, const char* startTime, const char* endTime,
                   const char* options, _tagTKDATA** out);

TAVRIN_API int cmc(const char* code, const char* indicators, const char* startTime, const char* endTime,
                   const char* options, _tagTKDATA** out);

TAVRIN_API int chmc(const char* code, const char* indicators, const char* startTime, const char* endTime,
                    const char* options, _tagTKDATA** out);

TAVRIN_API int csqsnapshot(const char* codes, const char* indicators, const char* options, _tagTKDATA** out);

TAVRIN_API int chqsnapshot(const char* codes, const char* indicators, const char* options, _tagTKDATA** out);

TAVRIN_API int cfn(const char* codes, const char* contentTypes, int mode, const char* options, _tagTKDATA** out);

TAVRIN_API int cfnquery(const char* options, _tagTKDATA** out);

/* ---- Portfolios ---- */

TAVRIN_API int pquery(const char* options, _tagTKDATA** out);

TAVRIN_API int porder(const _tagTKOrderInfo* orders, int count, const char* portfolioCode, const char* remark,
                      const char* options);

TAVRIN_API int pcreate(const char* portfolioCode, const char* portfolioName, int64_t initialFund,
                       const char* remark, const char* options);

TAVRIN_API int pctransfer(const char* portfolioCode, const char* direction, const char* date, double amount,
                          const char* remark, const char* options);

TAVRIN_API int pdelete(const char* portfolioCode, const char* options);

TAVRIN_API int preport(const char* portfolioCode, const char* reportKind, const char* options,
                       _tagTKDATA** out);

/* ---- Subscriptions: each returns the serial id of the new subscription (-1 when none was
 * made) and writes its result code to *err. Callbacks run on library threads. ---- */

/* Intraday series of one trading day (start and end "HHMMSS", or "yyyymmddHHMMSS" each). Its callback
 * runs on the decode thread of the codes' family (stocks, futures or funds), so no two callbacks of one
 * family run at once and each subscription's messages come in order: data messages
 * {2546, 2, 0, 10001, serial id, data}, decode failures, and the end of the subscription
 * {2546, 0, 10002xxx, 10001, serial id, NULL} when its connection is lost, or 10002008 when no package
 * of it came within the answer wait (60 s). Packages that a too slow callback leaves beyond the
 * family's queue allowance (50 MB) are dropped and told as {2546, 0, 10000003, 10001, serial id, NULL}.
 * The first message is delayed by 200 ms. A NULL callback sends the messages to the main callback,
 * under the main-callback lock. No other library lock is held while a callback runs: it may call cst
 * of any family; start and stop return 10000012 (the callback contract: see TKCallback). */
TAVRIN_API int cst(const char* codes, const char* indicators, const char* startTime, const char* endTime,
                   const char* options, TKCallback callback, void* user, int* err);

TAVRIN_API int csq(const char* codes, const char* indicators, const char* options, TKCallback callback,
                   void* user, int* err);

TAVRIN_API int csqcancel(int serialId);

/* Subscription and redemption statistics of funds (the chq fields; the codes' security types must be
 * among the configuration's ChqSupportType). The callback runs on the subscription's own thread:
 * data and decode failures {2546, 2 or 0, code, 10003, serial id, data or NULL}, a gap after a
 * too slow callback {2546, 0, 10000003, 10000, serial id, NULL}; the first message is delayed by
 * 200 ms. A NULL callback sends them to the main callback. A callback may call chq and chqcancel
 * (also of its own subscription; see TKCallback). chqcancel(0) removes every chq subscription. */
TAVRIN_API int chq(const char* codes, const char* indicators, const char* options, TKCallback callback,
                   void* user, int* err);

TAVRIN_API int chqcancel(int serialId);

/* News pushes. The callback runs on the library's news subscription thread, one message at a time
 * for all cnq subscriptions: pushes {2546, 2, 0, 10002, serial id, data} and, after a too slow
 * callback let the pushes waiting for it exceed the library's allowance, a gap {2546, 0, 10000003,
 * 10002, serial id, NULL} once they have been worked off (the pushes in between are lost). The first
 * push is delayed by 200 ms. A NULL callback sends them to the main callback. Inside the callback,
 * cnq and cnqcancel return 10000012 (TK_ERR_OPERATION; cnq with serial id -1) at once and do
 * nothing: their answers would wait for the thread that runs the callback. Callbacks of the other
 * families may call both. Once cnqcancel has returned, no callback of the cancelled subscriptions
 * begins; made outside every callback, it also waits for the one that runs (see TKCallback). */
TAVRIN_API int cnq(const char* codes, const char* contentTypes, const char* options, TKCallback callback,
                   void* user, int* err);

/* 0 cancels every news subscription. */
TAVRIN_API int cnqcancel(int serialId);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* ---- Layout checks: the records are read at these offsets by other programs ---- */
#ifdef __cplusplus
#define TAVRIN_LAYOUT_ASSERT(cond, what) static_assert(cond, what)
#else
#define TAVRIN_LAYOUT_ASSERT(cond, what) _Static_assert(cond, what)
#endif

TAVRIN_LAYOUT_ASSERT(sizeof(TKString) == 16 && offsetof(TKString, length) == 8, "TKString layout");
TAVRIN_LAYOUT_ASSERT(sizeof(TKStringArray) == 16 && offsetof(TKStringArray, size) == 8, "TKStringArray layout");
TAVRIN_LAYOUT_ASSERT(sizeof(_tagTKVARIENT) == 32 && offsetof(_tagTKVARIENT, value) == 8 &&
                         sizeof(((_tagTKVARIENT*)0)->value) == 8 && offsetof(_tagTKVARIENT, buffer) == 16,
                     "_tagTKVARIENT layout");
TAVRIN_LAYOUT_ASSERT(sizeof(_tagTKDATA) == 64 && offsetof(_tagTKDATA, indicatorArray) == 16 &&
                         offsetof(_tagTKDATA, dateArray) == 32 && offsetof(_tagTKDATA, valueArray) == 48 &&
                         offsetof(_tagTKDATA, valueCount) == 56,
                     "_tagTKDATA layout");
TAVRIN_LAYOUT_ASSERT(sizeof(_tagTKCtrData) == 40 && offsetof(_tagTKCtrData, columnCount) == 4 &&
                         offsetof(_tagTKCtrData, columnNames) == 8 && offsetof(_tagTKCtrData, valueArray) == 24 &&
                         offsetof(_tagTKCtrData, valueCount) == 32,
                     "_tagTKCtrData layout");
TAVRIN_LAYOUT_ASSERT(sizeof(_tagTKMSG) == 32 && offsetof(_tagTKMSG, msgtype) == 4 && offsetof(_tagTKMSG, err) == 8 &&
                         offsetof(_tagTKMSG, requestid) == 12 && offsetof(_tagTKMSG, serialid) == 16 &&
                         offsetof(_tagTKMSG, data) == 24,
                     "_tagTKMSG layout");
TAVRIN_LAYOUT_ASSERT(sizeof(_tagTKLoginInfo) == 510 && offsetof(_tagTKLoginInfo, password) == 255,
                     "_tagTKLoginInfo layout");
TAVRIN_LAYOUT_ASSERT(sizeof(_tagTKOrderInfo) == 64 && offsetof(_tagTKOrderInfo, volume) == 24 &&
                         offsetof(_tagTKOrderInfo, price) == 32 && offsetof(_tagTKOrderInfo, date) == 36 &&
                         offsetof(_tagTKOrderInfo, time) == 40 && offsetof(_tagTKOrderInfo, optype) == 44 &&
                         offsetof(_tagTKOrderInfo, cost) == 48 && offsetof(_tagTKOrderInfo, rate) == 52 &&
                         offsetof(_tagTKOrderInfo, reserve) == 56,
                     "_tagTKOrderInfo layout");
TAVRIN_LAYOUT_ASSERT(sizeof(bool) == 1, "setproxy's needAuth is one byte");

#undef TAVRIN_LAYOUT_ASSERT

#endif /* TAVRIN_API_H */
