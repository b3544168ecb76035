#pragma once
// Result records of the client library as the named R lists every routine returns. All lists
// begin with `errcode` and `errmsg`. The converters only read the records.
// Rcpp.h defines R_NO_REMAP before it includes R's headers, as they expect; the binding includes
// R's headers only through it.
#include <Rcpp.h>

#include "TavrinAPI.h"

namespace tavrin_r {

// errcode, errmsg (the code's English text).
SEXP createlist(int code);

// The table list: status, code, indicator, date and, with code 0 and a record, `data`:
// by 0: a data frame per date, rows by code; by 1: a data frame per code, rows by date;
// oneFrame 1: one data frame for the table (CODES and DATES columns first); news 1: rows 1..N.
SEXP createlistbytkdata(int code, const _tagTKDATA* data, int by, int oneFrame, int news);

// The report list: status and `data`, one data frame of the table (no table: no columns, no rows).
SEXP createlistbytkctrdata(int code, const _tagTKCtrData* table);

// The message list of zrcst: the table list of the message's code and data (a data frame per
// date, rows by code), then version, msgtype, requestid and serialid. No message: 10000007.
SEXP createlistbytkmsg(const _tagTKMSG* message);

// The count list of tradedatesnum: status, code, indicator, date (one empty text each), data$num.
SEXP CountList(int code, int count);

}  // namespace tavrin_r
