#pragma once
// The business servers' framing over TCP: a request frame is the 14-byte requesthead and the
// request text; an answer frame is the 13-byte replyhead and a body that is an error text or the
// data, plain or gzip. Here live the heads, the framing, the one-request exchange on a fresh
// connection, the process-wide inflate buffer (GunzipAnswer) and the request record "Command.txt".
//
// Every function may run on any thread; the exchange shares nothing, inflations are serialised
// by the inflate buffer's lock, records by the recorder's lock.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

#include "core/memory_chunk.h"
#include "platform/critical_section.h"

namespace tavrin {

struct CSockConn;

constexpr int kRequestHeadBytes = 14;
constexpr int kReplyHeadBytes = 13;

// Request types (bytes 5 to 12) and classes (byte 13) of the writers of a requesthead.
constexpr uint64_t kDataRequestType = 64001;  // 01 FA
constexpr uint8_t kDataRequestClass = 5;

// Compress types of a replyhead.
constexpr uint8_t kCompressPlain = 0;
constexpr uint8_t kCompressGzip = 2;

struct requesthead {
    uint8_t lead = 0;
    uint32_t totalLength = 0;  // head included
    uint64_t requestType = kDataRequestType;
    uint8_t requestClass = kDataRequestClass;

    // Writes the 14 bytes, integers little-endian.
    void WriteTo(char* out) const;
};

struct replyhead {
    int32_t totalLength = 0;  // head included; signed as the peer's field is
    uint8_t messageType = 0;
    uint8_t compressType = 0;
    uint8_t answerKind = 0;   // 'e', 'f', 'g', 'k': an error text follows
    uint8_t subCode = 0;

    // Reads the fields this library uses from 13 bytes.
    static replyhead ReadFrom(const char* in);
    bool IsErrorAnswer() const;
};

// A frame of a head and `length` bytes of text, with one spare zero byte after it that is not
// sent. `frameLength` is 14 + length. 0, or 10000003 (logged) when it cannot be allocated.
int PackFrame(uint64_t requestType, uint8_t requestClass, const char* text, int64_t length,
              std::unique_ptr<char[]>& frame, int64_t& frameLength);

// Turns an error answer ('e', 'f', 'g', 'k') and its text (ANSI code page) into a result code;
// `logIt` tells whether the response line is due. Request families that number their 'g' answers
// their own way override it; everything else uses ErrorAnswerCode.
class IErrorAnswerMapper {
public:
    virtual int MapErrorAnswer(uint8_t answerKind, const std::string& text, bool& logIt) const = 0;

protected:
    ~IErrorAnswerMapper() = default;
};

// Who asks for an exchange, for the log lines, the time-outs of the connection and the mapping of
// error answers (null: ErrorAnswerCode).
struct ExchangeParty {
    const char* name = "base";
    int serverType = 0;
    int sendTimeoutSec = 60;
    int recvTimeoutSec = 60;
    const IErrorAnswerMapper* errorMapper = nullptr;
};

// One request on a connection of its own to the server type's current address: connect (with
// failover), send the frame, read the answer (ReadAnswer), close. On 0 `answer` holds the body
// with one zero byte after it.
int ExchangeFrame(const ExchangeParty& party, const char* frame, int64_t frameLength,
                  std::unique_ptr<char[]>& answer, int64_t& answerLength);

// Reads one answer frame from an open connection: the replyhead, then the body as error text or
// data (inflated when gzip). On 0 `answer` holds the body with one zero byte after it.
int ReadAnswer(const char* requestName, CSockConn& conn, std::unique_ptr<char[]>& answer,
               int64_t& answerLength, const IErrorAnswerMapper* errorMapper = nullptr);

// The code of an error answer of kind 'e', 'f', 'g' or 'k' with its text (ANSI code page).
// `logIt` tells whether the response line is due (every answer that ends as 10000013).
int ErrorAnswerCode(uint8_t answerKind, const std::string& text, bool& logIt);

// The number between the last "[" and a final "]" of a 'g' text; false when the text does not
// end that way or the brackets hold anything but decimal digits.
bool TrailingBracketNumber(const std::string& text, int64_t& number);

// ---- Inflate buffer -------------------------------------------------------------------------

// The scratch block that gzip answers inflate into before their copy is handed out. It starts
// at its initial size on first use, grows in whole steps chosen from eight times the compressed
// size, and never beyond its maximum. One inflation runs at a time.
class CInflateBuffer {
public:
    static constexpr int64_t kMegabyte = 1048576;
    static constexpr int64_t kInitialBytes = 100 * kMegabyte;
    static constexpr int64_t kGrowthStepBytes = 100 * kMegabyte;
    static constexpr int64_t kMaxBytes = 2000 * kMegabyte;

    CInflateBuffer(int64_t initialBytes = kInitialBytes, int64_t stepBytes = kGrowthStepBytes,
                   int64_t maxBytes = kMaxBytes);
    CInflateBuffer(const CInflateBuffer&) = delete;
    CInflateBuffer& operator=(const CInflateBuffer&) = delete;

    // Inflates a gzip body; always frees `compressed` and nulls it. On 0 `inflated` holds the
    // bytes with one zero byte after them. 10000005 for an empty, damaged or too large body or a
    // failed growth, 10000003 when the copy cannot be allocated.
    int Inflate(std::unique_ptr<char[]>& compressed, int64_t compressedLength,
                std::unique_ptr<char[]>& inflated, int64_t& inflatedLength);

    // The block's current size (0 before first use or after a failed re-creation).
    int64_t Size() const;

private:
    int InflateLocked(const char* compressed, int64_t compressedLength, std::unique_ptr<char[]>& inflated,
                      int64_t& inflatedLength);
    int64_t NextSize(int64_t compressedLength) const;
    bool Recreate(int64_t bytes);

    const int64_t initialBytes_;
    const int64_t stepBytes_;
    const int64_t maxBytes_;
    mutable CriticalSection lock_;
    cchunk chunk_;  // created on first use; the block is only touched as output lands in it
};

// The process-wide inflate buffer, built on the first gzip answer.
CInflateBuffer& GetInflateBuffer();

// Inflates a gzip answer body in the process-wide buffer (CInflateBuffer::Inflate).
int GunzipAnswer(std::unique_ptr<char[]>& compressed, int64_t compressedLength, std::unique_ptr<char[]>& inflated,
                 int64_t& inflatedLength);

// ---- Request record "Command.txt" -----------------------------------------------------------

constexpr const char* kRecordFileName = "Command.txt";
constexpr const char* kRecordMarkerName = "RECORDCOMMAND";

// The recorder's switch, set by every login from "RECORDCOMMAND=" (1 = on). Atomic.
void SetRecordCommandSwitch(int on);
int GetRecordCommandSwitch();

// Appends one record of a request to "Command.txt" in the data folder while the switch is 1 and
// the marker "RECORDCOMMAND" exists there. The session token and the screening token are written
// as asterisks. Never fails the request: any obstacle leaves no record.
void RecordCommand(const std::string& name, const std::string& text, int serverType);

// The text with every occurrence of each non-empty secret replaced by as many asterisks.
std::string MaskSecrets(std::string text, std::initializer_list<std::string> secrets);

}  // namespace tavrin
