/*
 * Runs a request and its answer as one blocking call: check the arguments, connect, send, read,
 * close. A failed step ends the call with its code. A watch, when given, hears Opened, Sent and
 * Closing in that order.
 */
#include "interface/frame_exchange.h"

#include <climits>

#include "core/log_writer.h"
#include "core/sock_conn.h"
#include "interface/TavrinAPI.h"
#include "session/server_connect.h"
#include "session/server_list_mgr.h"
#include "session/server_types.h"

namespace tavrin {

int ExchangeFrame(const ExchangeParty& party, const char* frame, int64_t frameLength,
                  WarmBytes& answer, int64_t& answerLength) {
    // Cleared before the first check, so an early return leaves nothing of an earlier answer
    // behind.
    answer.reset();
    answerLength = 0;
    if (!IsKnownServerType(party.serverType)) {
        LogAssertFalse();
        return TK_ERR_INTERNAL;
    }
    if (frame == nullptr || frameLength <= 0 || frameLength > INT_MAX) return TK_ERR_INTERNAL;

    // One connection per request; its destructor closes it on every path.
    CSockConn conn;
    conn.sendTimeoutSec = party.sendTimeoutSec;
    conn.recvTimeoutSec = party.recvTimeoutSec;
    int code = ConnectServerType(GetServerListMgr(), party.serverType, conn);
    if (code != TK_SUCCESS) return code;
    // A watch that answers false gets no Closing call; the socket is closed here directly.
    if (party.watch != nullptr && !party.watch->Opened(conn.socket)) {
        CloseSock(conn);
        return TK_ERR_OPERATION;
    }

    // Once, as soon as nothing more is to be read: a data answer is inflated after it.
    bool open = true;
    // The flag lets both the reader and the last step call this: the second call does nothing. The
    // watch is told before CloseSock, while the handle is still this connection's.
    const auto close = [&] {
        if (!open) return;
        open = false;
        if (party.watch != nullptr) party.watch->Closing();
        CloseSock(conn);
    };
    if (TrySendSock(conn, frame, static_cast<int>(frameLength)) != frameLength) {
        code = SendErrorCode(conn);
    } else {
        if (party.watch != nullptr) party.watch->Sent();
        CFrameReader reader(conn);
        reader.LendGzipPlace(party.gzipPlace, party.gzipPlaceBytes);
        reader.WhenReceived([&close] { close(); });  // one reference: held without a heap block
        code = reader.ReadAnswer(party.name, answer, answerLength, party.errorMapper);
    }
    close();
    return code;
}

int ReadAnswer(const char* requestName, CSockConn& conn, WarmBytes& answer,
               int64_t& answerLength, const IErrorAnswerMapper* errorMapper) {
    return CFrameReader(conn).ReadAnswer(requestName, answer, answerLength, errorMapper);
}

}  // namespace tavrin
