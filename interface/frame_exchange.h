#pragma once
// The one-request exchange of the business servers: a fresh connection to the server type's
// current address, the request frame sent whole, the answer read by the frame reader, the
// connection closed. Any number of exchanges run in parallel, each on its own connection.
#include <cstdint>
#include <memory>

#include "interface/frame_reader.h"
#include "platform/socket.h"

namespace tavrin {

// Told of an exchange's connection while it is open, so that another thread may end the exchange
// at once by shutting the connection down (stop does so with a login that is under way).
class IExchangeWatch {
public:
    // The connection is open; false ends the exchange before anything is sent (10000012).
    virtual bool Opened(SocketHandle socket) = 0;
    // The request went out whole and the server is at work on it: the moment for work of the
    // asker's that needs no answer, done while it would otherwise wait.
    virtual void Sent() {}
    // The connection is about to be closed.
    virtual void Closing() = 0;

protected:
    ~IExchangeWatch() = default;
};

// Who asks for an exchange, for the log lines, the time-outs of the connection and the mapping of
// error answers (null: ErrorAnswerCode), and who watches its connection (null: nobody).
struct ExchangeParty {
    const char* name = "base";
    int serverType = 0;
    int sendTimeoutSec = 60;
    int recvTimeoutSec = 60;
    const IErrorAnswerMapper* errorMapper = nullptr;
    IExchangeWatch* watch = nullptr;
    char* gzipPlace = nullptr;  // CFrameReader::LendGzipPlace, when not null
    int64_t gzipPlaceBytes = 0;
};

// One request on a connection of its own to the server type's current address: connect (with
// failover), send the frame, read the answer (CFrameReader::ReadAnswer), close. On 0 `answer`
// holds the body with one zero byte after it.
int ExchangeFrame(const ExchangeParty& party, const char* frame, int64_t frameLength,
                  WarmBytes& answer, int64_t& answerLength);

// Reads one answer frame from an open connection (CFrameReader::ReadAnswer with its bound).
int ReadAnswer(const char* requestName, CSockConn& conn, WarmBytes& answer,
               int64_t& answerLength, const IErrorAnswerMapper* errorMapper = nullptr);

}  // namespace tavrin
