#pragma once
// The reply of a one-shot exchange with a quote-framed server (a bar request, a fund-valuation
// board list): its 17-byte QuoteRspHead read off the connection, and the bound on the body that
// head may announce, checked before any memory is taken for the body. The caller checks the head's
// other fields and then reads the body with the same reader.
//
// Runs on the thread that owns the connection.
#include <cstdint>

#include "interface/frame_reader.h"
#include "quotes/quote_frames.h"

namespace tavrin {

// 0 with `head` read; the connection's receive code when the head is cut short; 10002007 when the
// head announces more than `maxBodyBytes`, logged as "<name> body len is [...]".
int ReadQuoteReplyHead(CFrameReader& reader, const char* name, int64_t maxBodyBytes, QuoteRspHead& head);

}  // namespace tavrin
