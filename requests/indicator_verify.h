#pragma once
// Indicator verification (the export cfc): the web service of server type 203 groups the caller's
// codes with the indicators that go with them for one data call (csd, css or cses). CfcCall does
// the whole exchange over HTTP: it checks the arguments, authorises the use with the account
// service ("ZR_CFC"), posts
//   {"codes":[...],"functype":"CSS","indicates":[...],"token":"<account token>"}
// to "/Indicate/Verify" on each address of the type until one answers, decodes the reply
//   [{"category":"SH","codes":["600000.SH"],"indicates":["CLOSE","OPEN"]}, ...]
// into a table INDEX (int), CODE and INDICATOR (the lists joined by ","), and counts the use.
// Runs on the caller's thread; any number of calls may run at once.
#include <string>

#include "interface/TavrinAPI.h"

namespace tavrin {

constexpr const char* kIndicatorVerifyPath = "/Indicate/Verify";

// The process-wide function name "cfc" under which the body is recorded.
const char* CfcFunctionName();

// `*out` holds the table with 0, null otherwise.
int CfcCall(const char* functionName, const char* codes, const char* indicators, const char* options,
            _tagTKCtrData** out);

// The table of one reply; `funtype` decides the CSES limits. 0, 10000004, 10000009, 10003013 or
// 10000003; `*out` holds the table with 0 only.
int DecodeVerifyReply(const std::string& reply, const std::string& funtype, _tagTKCtrData** out);

}  // namespace tavrin
