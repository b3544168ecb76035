#pragma once
// The one reader of answer frames: from a connected socket to a replyhead and its body. It owns
// the bound on what a peer may announce (checked before any memory is taken), the reply kinds
// (error texts and data), and the compress-type rules (plain, or gzip through GunzipAnswer).
// Every place that reads an answer frame off a socket uses it: the request exchange, the logins
// and the keep-alive of the system connection.
//
// A reader is used by the thread that owns its connection.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "interface/answer_inflater.h"
#include "interface/frame_heads.h"

namespace tavrin {

struct CSockConn;

// The largest body a business answer may announce: as much as an answer may inflate to.
// A head announcing more is refused before anything is allocated.
constexpr int64_t kMaxAnswerBodyBytes = kMaxInflatedAnswerBytes;

// Turns an error answer ('e', 'f', 'g', 'k') and its text (ANSI code page) into a result code;
// `logIt` tells whether the response line is due. Request families that number their 'g' answers
// their own way override it; everything else uses ErrorAnswerCode.
class IErrorAnswerMapper {
public:
    virtual int MapErrorAnswer(uint8_t answerKind, const std::string& text, bool& logIt) const = 0;

    // Whether the text of an error answer of this kind is read before it is mapped; when not, the
    // kind is mapped with an empty text and the body is left unread.
    virtual bool ReadsErrorText(uint8_t /*answerKind*/) const { return true; }

protected:
    ~IErrorAnswerMapper() = default;
};

class CFrameReader {
public:
    // How long a short read waits: up to the connection's receive time-out (TryRecvSock), or
    // for as long as the peer keeps the connection (RecvSock, the keep-alive's own polling).
    enum class Patience { UntilTimeout, WhileConnected };

    explicit CFrameReader(CSockConn& conn, Patience patience = Patience::UntilTimeout)
        : conn_(conn), patience_(patience) {}

    // Reads the 13 head bytes. 0, or the connection's receive code when fewer arrived; `got`
    // (when given) receives the count that did.
    int ReadHead(replyhead& head, int* got = nullptr);

    // The body length the head announces when it lies in 1 to `maxBodyBytes`; otherwise false,
    // and nothing is read or allocated.
    static bool AnnouncedBody(const replyhead& head, int64_t maxBodyBytes, int64_t& length);

    // Reads exactly `length` body bytes into `into`. 0, or the connection's receive code.
    int ReadBody(char* into, int64_t length);

    // Reads exactly `length` body bytes into a block with one zero byte after them, taken warm from
    // the calling thread's blocks. The block is not cleared first. 0, 10000003 when it cannot
    // be had, or the connection's receive code.
    int ReadBody(int64_t length, WarmBytes& body);

    // One business answer: the head (a total below 13 gives 10002007, exactly 13 gives 10000009,
    // above the bound 10002007 with a log line), then an error answer mapped by `errorMapper` (null:
    // ErrorAnswerCode), or a data answer plain or inflated. On 0 `answer` holds the body with one
    // zero byte after it.
    int ReadAnswer(const char* requestName, WarmBytes& answer, int64_t& answerLength,
                   const IErrorAnswerMapper* errorMapper = nullptr, int64_t maxBodyBytes = kMaxAnswerBodyBytes);

    // Bytes the caller writes over after the answer (a record's values not yet written): a gzip
    // body of at most `capacity` bytes is received there instead of into a block of its own, so
    // that it takes no pages the call would not touch anyway. The inflated body has its own block.
    void LendGzipPlace(char* bytes, int64_t capacity) {
        gzipPlace_ = bytes;
        gzipPlaceBytes_ = bytes != nullptr ? capacity : 0;
    }

    // Called once as soon as a data answer's bytes are all in, before they are inflated: the
    // exchange ends its connection there, so that both sides close while the client inflates.
    void WhenReceived(std::function<void()> received) { received_ = std::move(received); }

private:
    int Receive(char* into, int length);
    void Received() {
        if (received_) received_();
    }
    int ReadErrorAnswer(const char* requestName, const replyhead& head, int64_t bodyLength,
                        const IErrorAnswerMapper* errorMapper);

    CSockConn& conn_;
    const Patience patience_;
    char* gzipPlace_ = nullptr;
    int64_t gzipPlaceBytes_ = 0;
    std::function<void()> received_;
};

// The code of an error answer of kind 'e', 'f', 'g' or 'k' with its text (ANSI code page).
// `logIt` tells whether the response line is due (every answer that ends as 10000013).
int ErrorAnswerCode(uint8_t answerKind, const std::string& text, bool& logIt);

// The number between the last "[" and a final "]" of a 'g' text; false when the text does not
// end that way or the brackets hold anything but decimal digits.
bool TrailingBracketNumber(const std::string& text, int64_t& number);

}  // namespace tavrin
