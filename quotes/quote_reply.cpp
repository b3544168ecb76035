/*
 * Reads a reply's head in one step and refuses it when the announced body is too large.
 */
#include "quotes/quote_reply.h"

#include "core/log_writer.h"
#include "interface/TavrinAPI.h"

namespace tavrin {

int ReadQuoteReplyHead(CFrameReader& reader, const char* name, int64_t maxBodyBytes, QuoteRspHead& head) {
    char headBytes[kQuoteRspHeadBytes];
    // On a short read `head` keeps its old value.
    if (int code = reader.ReadBody(headBytes, kQuoteRspHeadBytes)) return code;
    head = QuoteRspHead::ReadFrom(headBytes);
    // Only the upper bound is tested: exactly `maxBodyBytes` passes.
    if (head.bodyLength > maxBodyBytes) {
        LogError("%s body len is [%d], above the limit of %lld bytes.\n", name, head.bodyLength,
                 static_cast<long long>(maxBodyBytes));
        return TK_ERR_NET_RECV;
    }
    return TK_SUCCESS;
}

}  // namespace tavrin
