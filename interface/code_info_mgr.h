#pragma once
// CCodeInfoMgr: the process-wide cache of what the service says about each security code (its
// numeric security id and security type), plus the quote code and key derived from them. A call
// answers its codes from the cache and asks the service, in one "Code_Type" request, only for the
// codes it lacks or whose records have expired. It also answers from the server-list manager's
// GangGu, HuShen and ZhongJinSuo sets of security types, and makes the checks that porder makes
// on its order lines.
//
// Any thread may call it. Its lock is held only while collecting, storing and looking up records
// and around the sets; the network fetch runs without it, and while holding it the cache takes no
// other lock (so the server-list manager's lock always comes first).
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "interface/TavrinAPI.h"
#include "interface/quant_business.h"
#include "session/server_list_mgr.h"
#include "platform/clock.h"
#include "platform/critical_section.h"

namespace tavrin {

// One security code's record; a plain value, handed out as copies.
struct CodeInfo {
    std::string code;       // as the service returned it, at most 19 characters
    std::string quoteCode;  // CHQCodeMgr::ToHQCode, at most 19 characters
    int16_t market = -1;    // quote market, -1 when the rules give none
    int securityType = 0;
    uint32_t fetchTick = 0;  // GetTickCount32 when stored; 0 = never fetched
    int64_t securityId = 0;
    int64_t codeKey = 0;     // PackCodeKey, or the security id when that gives 0
};

// The part of a record that a call needs to tell its codes' security types: a call over many
// codes keeps this instead of whole records (four bytes a code). Its code is the one it was looked
// up by: the cache keys each record by its code.
struct CodeType {
    int securityType = 0;
};

// Copies one record field by field.
inline void CopyCodeRecord(CodeInfo& to, const CodeInfo& from) { to = from; }

// One order line of porder and what the check learns about its code.
struct OrderCodeEntry {
    const _tagTKOrderInfo* orderLine = nullptr;  // the caller's line
    int securityType = 0;                         // filled by CheckOrderCodes
    int64_t securityId = 0;                       // filled by CheckOrderCodes
};

class CCodeInfoMgr {
public:
    static constexpr int kDefaultExpirySeconds = 10800;
    static constexpr size_t kMaxStoredCodeLength = 19;

    // `servers` gives the sets of security types; it must outlive the cache.
    explicit CCodeInfoMgr(const CServerListMgr& servers = GetServerListMgr());
    CCodeInfoMgr(const CCodeInfoMgr&) = delete;
    CCodeInfoMgr& operator=(const CCodeInfoMgr&) = delete;

    // Records of a code list ("600000.SH,000001.SZ"), in list order; codes are upper-cased and
    // blanks removed first. Codes of the list format errors (10003001, 10003003, 10003008,
    // 10003009) and any code of the fetch are returned unchanged. A code that neither the cache
    // nor the service knows gives 10003008 and a log line; `records` then holds the others.
    TKErrorCode GetCodeInfos(const char* codes, std::vector<CodeInfo>& records, bool allowDuplicates);

    // As GetCodeInfos, but every malformed or unknown code is also added to `invalid`.
    TKErrorCode GetCodeInfosEx(const char* codes, std::vector<CodeInfo>& records, std::vector<std::string>& invalid,
                               bool allowDuplicates);

    // As GetCodeInfosEx, with the code and security type of each record only; `listed`, when not
    // null, receives the codes as read (upper-cased and split), so that the caller reads them once.
    TKErrorCode GetCodeTypesEx(const char* codes, std::vector<CodeType>& types, std::vector<std::string>& invalid,
                               bool allowDuplicates, std::vector<std::string>* listed = nullptr);

    // Records of codes already split: nothing is upper-cased or checked for form; a repeated code
    // gives 10003009 without a request.
    TKErrorCode GetCodeInfosOf(const std::vector<std::string>& codes, std::vector<CodeInfo>& records);

    // Fills each entry's security type and id and checks the lines in order: market supported
    // (10003019), volume and price not zero (10003003), order type allowed (10003021). The first
    // failure ends the check, with a log line. No entries: 10003008.
    TKErrorCode CheckOrderCodes(std::vector<OrderCodeEntry>& entries);

    // Whether any record's security type is in the manager's set (CServerListMgr::GetCodeTypeSets).
    bool HasGangGuCode(const std::vector<CodeInfo>& records) const;
    bool HasHuShenCode(const std::vector<CodeInfo>& records) const;
    bool HasZhongJinSuoCode(const std::vector<CodeInfo>& records) const;
    bool IsZhongJinSuoType(int securityType) const;

    // The code stored under a code key (CodeInfo::codeKey, the key that quote and news frames
    // carry), "" when none.
    std::string CodeOfKey(int64_t codeKey) const;

    // The code expiry time in seconds, from the token login's "CODEEXPIRETIME=" start option.
    // 0 or less: every code of every call is fetched again.
    void SetExpirySeconds(int seconds) { expirySeconds_.store(seconds); }
    int ExpirySeconds() const { return expirySeconds_.load(); }

    // The tick count that stamps and ages records: GetTickCount32 unless replaced (set it before
    // the cache is used from several threads).
    using TickSource = std::function<uint32_t()>;
    void SetTickSource(TickSource source) { tickSource_ = std::move(source); }

    // Key of a code and its security type, from the market suffix's "csqprefixindex" row of the
    // configuration; 0 when the suffix or the type gives none.
    static int64_t PackCodeKey(const std::string& code, int securityType);
    // The key of a code part under a market index (600000 with index 1 -> 11060000000000).
    static int64_t PackCodeDigits(const std::string& codePart, int marketIndex);

    // At process exit: drops every record.
    void Clear();

    // Counts the changes of the stored records (stores and clears), so that a caller keeping a
    // copy of a lookup can tell that it still holds.
    uint64_t Generation() const { return generation_.load(); }
    // Whether every record is still fresh (never with an expiry time of 0 or less).
    bool AllFresh(const std::vector<CodeInfo>& records) const;

private:
    // The records of `codes` appended to `records` (CodeInfo or CodeType): from the cache in one
    // lookup per code when all are fresh, else after fetching those that are not. Unless
    // `allowDuplicates`, a repeated code gives 10003009 (before any fetch) and no records.
    template <class Record>
    TKErrorCode ResolveCodeInfos(const std::vector<std::string>& codes, std::vector<Record>& records,
                                 std::vector<std::string>* invalid, bool allowDuplicates);
    // Codes to fetch, joined by ",": those without a fresh record (every code when the expiry
    // time is 0 or less). While none is missing, each record found is appended to `records`;
    // with `findRepeats`, `repeated` tells whether two codes found the same record.
    template <class Record>
    std::string TakeFreshRecords(const std::vector<std::string>& codes, std::vector<Record>& records,
                                 bool findRepeats, bool& repeated) const;
    // Runs one "Code_Type" request for the missing codes and stores what it returns.
    TKErrorCode FetchAndStore(const std::string& missing, bool allowDuplicates);
    void StoreCodeInfos(std::vector<CodeInfo>& fetched);
    // Appends a copy of each code's record; codes without one go to `invalid` (when given) and
    // make the result 10003008, logged.
    template <class Record>
    TKErrorCode LookupCodeInfos(const std::vector<std::string>& codes, std::vector<Record>& records,
                                std::vector<std::string>* invalid) const;
    bool IsFresh(const CodeInfo& record, uint32_t now, uint64_t expiryMs) const;
    static bool AnyTypeIn(const std::set<int>& types, const std::vector<CodeInfo>& records);
    // The record stored under `code`, or null; under the lock.
    CodeInfo* FindRecord(std::string_view code) const;
    // The place in slots_ of the record stored under `code`, or slots_.size(); under the lock.
    size_t FindSlot(std::string_view code) const;
    // The same with the code's HashOfCode at hand.
    size_t FindSlot(std::string_view code, size_t hash) const;
    static size_t HashOfCode(std::string_view code);
    // A new lookup's stamp; under the lock.
    uint32_t NextLookupStamp() const;
    // Stores a copy of `record` under its code, which has none yet; under the lock. False when
    // there is no memory for it (nothing is stored then).
    bool AddRecord(const CodeInfo& record);

    const CServerListMgr& servers_;

    mutable CriticalSection lock_;
    // The records in the order they were stored (a deque: their addresses stay put as records are
    // added), found by code through an open-addressed table of their places: a call over many
    // codes looks each up with one probe of a small array and one compare, instead of a bucket
    // chain and a record of its own per code.
    struct CodeSlot {
        CodeInfo* record = nullptr;  // in records_; null when the slot is free
        uint32_t tag = 0;            // the upper half of the code's hash
        uint32_t lookup = 0;         // the stamp of the latest lookup that found it (0: none)
    };
    std::deque<CodeInfo> records_;
    // A power of two, at most half full; empty before the first record. Mutable for the stamps of
    // the lookups, which write them under the lock.
    mutable std::vector<CodeSlot> slots_;
    mutable uint32_t lookupStamp_ = 0;
    std::map<int64_t, CodeInfo*> recordsByKey_;  // by codeKey, into records_
    std::atomic<int> expirySeconds_{kDefaultExpirySeconds};
    std::atomic<uint64_t> generation_{0};
    TickSource tickSource_ = GetTickCount32;
};

// The process's cache, built on first use; DestroyCodeInfoMgr is registered for process exit.
CCodeInfoMgr& GetCodeInfoMgr();

// At process exit: drops every record. The object stays in static storage for late callers.
void DestroyCodeInfoMgr();

// ---- Helpers of porder around the cache ----

// The type's value in the configuration's "GetStockIndexByType" table, 0 without a row.
int SecurityConvertType(int securityType);
// The entry's security type in the configuration's "getSpecialType" table, 0 without a row.
int GetOrderMarketType(const OrderCodeEntry& entry);
// Whether the entry's security type is in the configuration's "isSupport" set.
bool IsOrderMarketSupported(const OrderCodeEntry& entry);
// By the configuration's "isRightOptype" value of the type: 1 allows order types 0 to 2, 2 allows
// 3 and 4, anything else none. False without an order line.
bool IsOrderOptypeAllowed(const OrderCodeEntry& entry);

// ---- The "Code_Type" request ----

// The request of the cache's fetch: argument 1 is the code list. It needs no login and no usage
// check, and fills no result record: the records it reads stay in the object.
class cgetcodeinfo : public cquantbusiness {
public:
    static constexpr int kServerType = kServerZBFW;
    // The fetch's own send and receive time-out, in seconds.
    static constexpr int kTimeoutSec = 60;

    explicit cgetcodeinfo(bool allowDuplicates);

    int CheckLogin() override { return 0; }
    int CheckFlow() override { return 0; }
    int BuildRequest(void** result, std::string& request, const char* codes, const char* arg2, const char* arg3,
                     const char* arg4, const char* options, const void* arg6, int arg7) override;
    int ParseAnswer(void** result, const char* answer, int64_t answerLength) override;

    std::vector<CodeInfo>& FetchedRecords() { return fetched_; }

private:
    bool allowDuplicates_;
    std::vector<CodeInfo> fetched_;
};

// "$-rpt", "$name=Code_Type", the "$secucode=" line of the codes and "$type=0" (no line end).
// Codes are checked as ParseCodeList with check 1; its code is returned.
TKErrorCode BuildCodeTypeRequest(const char* codes, bool allowDuplicates, std::string& request);

// Reads a "Code_Type" answer body: tables of exactly three text columns (code, security id,
// security type). Every value is bounded by the end of its table. 0 (nothing for a body of 8
// bytes or fewer) or 10000004 with `records` left empty. `records` keeps its block, so that a
// caller may size it first.
TKErrorCode ParseCodeTypeAnswer(const char* body, int64_t length, std::vector<CodeInfo>& records);

}  // namespace tavrin
