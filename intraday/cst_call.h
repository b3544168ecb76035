#pragma once
// The work of the export cst: checks the session and the arguments, picks the decoder of the codes'
// family, registers the callback under a new serial id, checks depth permissions and the account
// service, makes sure the decoder's threads run, and queues one request (two for stocks that mix
// after-hours and other codes). Returns the serial id; the error code goes through `err`.
#include <cstdint>

#include "interface/TavrinAPI.h"

namespace tavrin {

int32_t CstCall(const char* codes, const char* indicators, const char* startTime, const char* endTime,
                const char* options, TKCallback callback, void* user, int* err);

// stop and a lost session: the threads of every built decoder stopped and joined, no cst callback
// afterwards. The bootstrap installs it as the intraday stop hook.
void StopIntraday();
void InstallIntradayHooks();

}  // namespace tavrin
