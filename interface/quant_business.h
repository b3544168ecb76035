#pragma once
// cquantbusiness: the base of every synchronous request (the logins, every data call, the
// code-information fetches). Run is the one road all of them travel, in a fixed order: build the
// text, check the use, fix its encoding, frame it, record it, exchange it on a fresh connection,
// decode the answer into the caller's result record, report the outcome to the server list.
// Request kinds differ only in the virtual operations they override.
//
//   ctradedates request;                       // sets its name and server type
//   int code = request.CheckLogin();
//   void* record = nullptr;
//   if (code == 0) code = request.Run(&record, nullptr, nullptr, start, end, options, nullptr, 0);
//   // record is non-null only together with code 0
//
// A request object is run by one thread at a time, on the caller's thread.
#include <cstdint>
#include <memory>
#include <string>

#include "interface/frame_exchange.h"

namespace tavrin {

class cquantbusiness : public IErrorAnswerMapper {
public:
    static constexpr int kDefaultTimeoutSec = 60;

    cquantbusiness() = default;
    virtual ~cquantbusiness() = default;
    cquantbusiness(const cquantbusiness&) = delete;
    cquantbusiness& operator=(const cquantbusiness&) = delete;

    // The login-session store's login error, read under its lock: 0 when logged in.
    virtual int CheckLogin();

    // Fills `request` from the eight request arguments; may create the result record (the first
    // record of an arena) in `*result`. Arguments 1 to 4, 6 and 7 mean what the kind says.
    virtual int BuildRequest(void** result, std::string& request, const char* arg1, const char* arg2,
                             const char* arg3, const char* arg4, const char* options, const void* arg6,
                             int arg7) = 0;

    // The data frame: the requesthead (64001, class 5) and the text.
    virtual int PackRequest(const std::string& request, std::unique_ptr<char[]>& frame, int64_t& frameLength);

    // The usage check with the account service; the base checks nothing.
    virtual int CheckFlow();

    // One exchange on a fresh connection of the server type. On 0 `answer` holds the body with one
    // zero byte after it.
    virtual int SendAndRecv(const char* frame, int64_t frameLength, WarmBytes& answer,
                            int64_t& answerLength);

    // The code of an error answer; the base maps as every data request does (ErrorAnswerCode).
    int MapErrorAnswer(uint8_t answerKind, const std::string& text, bool& logIt) const override;

    // Decodes the answer body (zero byte after its end) into `*result`.
    virtual int ParseAnswer(void** result, const char* answer, int64_t answerLength) = 0;

    // Counts the code for the server type's failover and logs a failure.
    virtual void ReportResult(int code);

    // The fixed road. Does not call CheckLogin: callers do, and run only when it gave 0. On any
    // non-zero code the record in `*result` is freed with its whole arena and `*result` nulled.
    int Run(void** result, const char* arg1, const char* arg2, const char* arg3, const char* arg4,
            const char* options, const void* arg6, int arg7);

    const std::string& Name() const { return name_; }
    int ServerType() const { return serverType_; }
    int SendTimeoutSec() const { return sendTimeoutSec_; }
    int RecvTimeoutSec() const { return recvTimeoutSec_; }
    bool RecordFlag() const { return recordFlag_; }

    void SetName(std::string name) { name_ = std::move(name); }
    void SetServerType(int serverType) { serverType_ = serverType; }
    void SetSendTimeoutSec(int seconds) { sendTimeoutSec_ = seconds; }
    void SetRecvTimeoutSec(int seconds) { recvTimeoutSec_ = seconds; }
    void SetRecordFlag(bool record) { recordFlag_ = record; }

protected:
    // Memory of the result that the decode writes over: the exchange may receive a gzip body
    // there (CFrameReader::LendGzipPlace). Set by the build, once the record exists.
    void LendGzipPlace(char* bytes, int64_t capacity) {
        gzipPlace_ = bytes;
        gzipPlaceBytes_ = capacity;
    }
    // Whether the answer ParseAnswer decodes lies in a block fresh from the heap (WarmBlockReturn):
    // its pages are first touched by this answer, so the decode may give back those it has read.
    bool AnswerBlockFresh() const { return answerBlockFresh_; }

private:
    // `options` as NormalizeOptions gives them.
    int EncodeForSending(const std::string& options, std::string& request) const;

    std::string name_ = "base";
    int serverType_ = 0;  // 0 until the kind sets its own; refused by SendAndRecv
    int sendTimeoutSec_ = kDefaultTimeoutSec;
    int recvTimeoutSec_ = kDefaultTimeoutSec;
    bool recordFlag_ = true;  // the logins clear it so that login messages are never recorded
    char* gzipPlace_ = nullptr;
    int64_t gzipPlaceBytes_ = 0;
    bool answerBlockFresh_ = false;
};

}  // namespace tavrin
