#pragma once
// The nine business objects of the bar calls (csc, cmc, chmc). Each is the one process-wide
// instance of its class; the class fixes the server type its requests go to (10 history, 11
// real-time) and the decoder of the reply (bars with price adjustment, bars without it,
// capital-flow rows):
//
//   class                    server  bar kind  history  times   decoder
//   ccscbusiness2              10       1        1        any   adjusted bars
//   ccscrealbusiness           11       1        other    no    adjusted bars
//   ccscrealbusiness2          11       1        other    yes   adjusted bars
//   ccscqihuobusiness          10       2        1        any   bars
//   ccscqihuorealbusiness      11       2        other    no    bars
//   ccscqihuorealbusiness2     11       2        other    yes   bars
//   ccscnbzjbusiness           10      3, 4      1        any   capital flow
//   ccscnbzjrealbusiness       11      3, 4      other    no    capital flow
//   ccscnbzjrealbusiness2      11      3, 4      other    yes   capital flow
//
// The objects keep no state of a call: the receive time-out of an exchange is an argument, so
// calls with different time-outs share an object safely from any number of threads.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/memory_chunk.h"
#include "interface/TavrinAPI.h"
#include "interface/code_info_mgr.h"
#include "intraday/bar_decoder.h"

namespace tavrin {

class BarReplyBody;
class BarCallHelper;

// Which call asks: it picks the date window, the usage object and the failure line's name.
enum CscCallKind : int { kCscCall = 1, kCmcCall = 2, kChmcCall = 3 };

// The request frame: a 14-byte quote request head and 31 bytes of body.
constexpr int kBarRequestFrameBytes = 45;
// The shared buffer compressed replies inflate into: its first size, the size after a failed
// growth, and its limit.
constexpr int64_t kCscDecodeBufferFirstBytes = 10485760;
constexpr int64_t kCscDecodeBufferFallbackBytes = 20971520;
constexpr int64_t kCscDecodeBufferMaxBytes = 209715200;

class ccscbusinessbase {
public:
    static constexpr int kSendTimeoutSec = 15;

    int ServerType() const { return serverType_; }

    // Decodes an inflated reply body into the call's record: the bars read, the use authorised
    // and counted with the account service (CountCscUsage, on a thread of its own while the record
    // is built), the prices adjusted, the record built and handed out once the count passed.
    // `period` is not used by any decoder. `helper` (may be null) is the call's helper thread,
    // which counts the use and gives the record's memory when it has made it. On failure *out
    // stays null.
    virtual int Decode(_tagTKDATA** out, const char* body, int64_t length, int securityType, int period,
                       const std::vector<std::string>& codes, const std::vector<std::string>& names,
                       const std::vector<int>& columns, const std::map<int, double>& factors, int callKind,
                       BarCallHelper* helper) = 0;

    // The 45-byte request frame; `length` is set to 45.
    int BuildFrame(const CodeInfo& info, int64_t start, int64_t end, std::unique_ptr<char[]>& frame,
                   int32_t& length, int period) const;

    // One exchange on a connection of its own: the frame sent, the 17-byte reply head and the
    // body read (a receive time-out of 0 or less waits without limit), the connection closed and
    // its outcome reported to the server list, a compressed body inflated. Before the inflation
    // `helper` (may be null) is started for the bar count the body's first bytes give. On 0 `body`
    // holds the reply's bytes and a zero byte after them; otherwise it is empty.
    int SendAndRecv(const char* frame, int32_t length, int recvTimeoutSec, BarReplyBody& body,
                    BarCallHelper* helper = nullptr) const;

protected:
    explicit ccscbusinessbase(int serverType) : serverType_(serverType) {}
    ~ccscbusinessbase() = default;

    // The common road of the three decoders.
    int DecodeBars(_tagTKDATA** out, const char* body, int64_t length, int securityType,
                   const std::vector<std::string>& codes, const std::vector<std::string>& names,
                   const std::vector<int>& columns, const std::map<int, double>* factors, BarLayout layout,
                   int callKind, BarCallHelper* helper) const;

private:
    const int serverType_;
};

// Bars with price adjustment.
class ccscbusiness2 : public ccscbusinessbase {
public:
    ccscbusiness2() : ccscbusinessbase(10) {}
    int Decode(_tagTKDATA** out, const char* body, int64_t length, int securityType, int period,
               const std::vector<std::string>& codes, const std::vector<std::string>& names,
               const std::vector<int>& columns, const std::map<int, double>& factors, int callKind,
               BarCallHelper* helper) override;

protected:
    explicit ccscbusiness2(int serverType) : ccscbusinessbase(serverType) {}
};
class ccscrealbusiness : public ccscbusiness2 { public: ccscrealbusiness() : ccscbusiness2(11) {} };
class ccscrealbusiness2 : public ccscbusiness2 { public: ccscrealbusiness2() : ccscbusiness2(11) {} };

// Bars without price adjustment (futures and the like).
class ccscqihuobusiness : public ccscbusinessbase {
public:
    ccscqihuobusiness() : ccscbusinessbase(10) {}
    int Decode(_tagTKDATA** out, const char* body, int64_t length, int securityType, int period,
               const std::vector<std::string>& codes, const std::vector<std::string>& names,
               const std::vector<int>& columns, const std::map<int, double>& factors, int callKind,
               BarCallHelper* helper) override;

protected:
    explicit ccscqihuobusiness(int serverType) : ccscbusinessbase(serverType) {}
};
class ccscqihuorealbusiness : public ccscqihuobusiness { public: ccscqihuorealbusiness() : ccscqihuobusiness(11) {} };
class ccscqihuorealbusiness2 : public ccscqihuobusiness { public: ccscqihuorealbusiness2() : ccscqihuobusiness(11) {} };

// Capital-flow rows.
class ccscnbzjbusiness : public ccscbusinessbase {
public:
    ccscnbzjbusiness() : ccscbusinessbase(10) {}
    int Decode(_tagTKDATA** out, const char* body, int64_t length, int securityType, int period,
               const std::vector<std::string>& codes, const std::vector<std::string>& names,
               const std::vector<int>& columns, const std::map<int, double>& factors, int callKind,
               BarCallHelper* helper) override;

protected:
    explicit ccscnbzjbusiness(int serverType) : ccscbusinessbase(serverType) {}
};
class ccscnbzjrealbusiness : public ccscnbzjbusiness { public: ccscnbzjrealbusiness() : ccscnbzjbusiness(11) {} };
class ccscnbzjrealbusiness2 : public ccscnbzjbusiness { public: ccscnbzjrealbusiness2() : ccscnbzjbusiness(11) {} };

// The instances, built on first use from any thread and never destroyed before exit.
ccscbusiness2& GetCscBusiness2();
ccscrealbusiness& GetCscRealBusiness();
ccscrealbusiness2& GetCscRealBusiness2();
ccscqihuobusiness& GetCscQihuoBusiness();
ccscqihuorealbusiness& GetCscQihuoRealBusiness();
ccscqihuorealbusiness2& GetCscQihuoRealBusiness2();
ccscnbzjbusiness& GetCscNbzjBusiness();
ccscnbzjrealbusiness& GetCscNbzjRealBusiness();
ccscnbzjrealbusiness2& GetCscNbzjRealBusiness2();

// The business of a bar kind (1 to 4), history flag and has-times flag; null for another kind.
ccscbusinessbase* SelectCscBusiness(int barKind, int historyFlag, bool hasTimes);

// Authorises one use with the call kind's usage object and counts n uses. 10000007 (logged) for
// an unknown kind, else the account service's code.
int CountCscUsage(int64_t n, int securityType, int callKind);

// The thread that works beside a call with a large compressed reply, started once the reply is
// received: while the caller inflates the reply it carves the record's memory and faults its
// pages in (a first write to a fresh page costs more than the write itself), and while the caller
// builds the record it posts the usage count and then writes some of the bars (the writes of one
// thread do not fill the memory's bandwidth). The count goes out only when the caller asks for
// it, once the reply's bars are read: a call that fails before posts nothing, as without the
// thread. The thread ends with the call (the destructor joins it).
class BarCallHelper {
public:
    // `shape` is the record's; `securityType` and `callKind` are the count's.
    BarCallHelper(BarRecordShape shape, int securityType, int callKind);
    ~BarCallHelper();
    BarCallHelper(const BarCallHelper&) = delete;
    BarCallHelper& operator=(const BarCallHelper&) = delete;

    // Starts the thread for a reply of `count` bars; nothing for a small record (it builds in less
    // time than a thread takes to start) or when no thread can be had.
    void Start(int64_t count);
    // Asks the thread to count a reply of `count` bars: false when no thread runs for that count
    // (the caller then counts itself).
    bool PostCount(int64_t count);
    // The count's code, once its posts are done (after a PostCount that gave true).
    int WaitCount();
    // Moves the memory made for the reply's `count` bars into `memory`, once it is made and the
    // thread has stopped faulting its pages in (it stops at the next step once the count is
    // asked); false when none was made for that count.
    bool TakeMemory(int64_t count, BarRecordMemory& memory);
    // Fills the memory taken with TakeMemory from `body` and hands the record out; the thread, once
    // it has posted the count, takes some of the bars. 10000007 when the memory is not the shape's.
    int Fill(const char* body, const BarRecordShape& shape, const std::map<int, double>* factors,
             BarRecordMemory& memory, _tagTKDATA** out);

private:
    // The fill shared with the thread: bars go out in runs of kFillRunBars from nextBar_.
    struct FillJob {
        const char* body = nullptr;
        const BarRecordShape* shape = nullptr;
        const std::map<int, double>* factors = nullptr;
        BarRecordMemory* memory = nullptr;
    };
    void FillRuns();

    // Runs on the helper thread.
    void Run();

    const BarRecordShape shape_;
    const int securityType_;
    const int callKind_;
    int64_t count_ = -1;  // set before the thread starts
    std::mutex mutex_;
    std::condition_variable changed_;
    // Under mutex_: the steps of the thread and the caller's requests.
    bool faulted_ = false;
    bool memoryMade_ = false;
    bool countAsked_ = false;
    bool ending_ = false;
    bool counted_ = false;
    int countCode_ = 0;
    bool fillOpen_ = false;
    bool threadFilling_ = false;
    FillJob job_;  // set before fillOpen_
    std::atomic<int64_t> nextBar_{0};
    BarRecordMemory memory_;  // the thread's until prepared_, then the caller's
    std::thread thread_;
};

// The body an exchange hands to its decoder, with a zero byte after its bytes: the received
// bytes of a plain reply, or the inflated bytes of a compressed one, each in a block lent by the
// shared decode buffer (its receive block or its inflation block). Dropping the body gives a lent
// block back, so the next reply lands in warm memory and no inflated body is copied.
class BarReplyBody {
public:
    enum class Block { Received, Inflated };

    BarReplyBody() = default;
    ~BarReplyBody();
    BarReplyBody(const BarReplyBody&) = delete;
    BarReplyBody& operator=(const BarReplyBody&) = delete;

    const char* Data() const;
    int64_t Length() const { return length_; }
    // Drops the bytes (a lent block goes back to the decode buffer).
    void Reset();
    // Takes received bytes: `length` of them and a zero byte after them.
    void Assign(std::unique_ptr<char[]> bytes, int64_t length);
    // Takes a block of the decode buffer holding `length` bytes and a zero byte.
    void Lend(std::unique_ptr<cchunk> block, Block kind, int64_t length);

private:
    std::unique_ptr<char[]> bytes_;
    std::unique_ptr<cchunk> lent_;
    Block lentKind_ = Block::Received;
    int64_t length_ = 0;
};

// A block for a received body of `bytes` bytes (the zero byte included): the decode buffer's kept
// receive block when it is large enough, else a new one; null when none can be had. Lent to a
// BarReplyBody, it comes back when the body is dropped (the largest one up to 64 MB is kept).
std::unique_ptr<cchunk> TakeReceiveBlock(int64_t bytes);

// Inflates a compressed reply (1 gzip, 2 zlib) in the process-wide decode buffer and replaces the
// body by the inflated bytes, lent in the buffer's own block (the received block goes back). One reply at a time inflates and
// grows the buffer; a reply inflating to the buffer's last byte is copied out (no room for its
// zero byte). 0, 10000005 (damaged data, or a reply too large even for the largest buffer),
// 10000003.
int InflateBarReply(int compressFlag, BarReplyBody& body);

// The decode buffer's size now (0 before the first compressed reply).
int64_t CscDecodeBufferBytes();

}  // namespace tavrin
