/*
 * Turns lists of security codes into records by way of an expiring cache. A lookup first reads
 * fresh records under lock_; if a code is missing or stale, it asks the server with a "Code_Type"
 * request outside the lock, stores the answer and looks the whole list up again. Records live in a
 * deque, and both the hash slots and the key index point into it, so these three change together
 * under lock_. The order-line checks run on top of the same lookup, and the key packing gives each
 * stored record the number it can be found by.
 */
#include "interface/code_info_mgr.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <new>

#include "core/lasting_instance.h"
#include "core/log_writer.h"
#include "core/text_helpers.h"
#include "core/timing.h"
#include "interface/answer_decoder.h"
#include "interface/hq_code_mgr.h"
#include "interface/option_text.h"
#include "session/server_list_mgr.h"

namespace tavrin {
namespace {

constexpr TKErrorCode kParameter = TK_ERR_PARAMETER;
constexpr TKErrorCode kInvalidCode = TK_ERR_INVALID_CODE;
constexpr TKErrorCode kCodeRepeat = TK_ERR_CODE_REPEAT;
constexpr TKErrorCode kUnsupportedMarket = TK_ERR_UNSUPPORTED_MARKET;
constexpr TKErrorCode kUnsupportedOrderType = TK_ERR_UNSUPPORTED_ORDER_TYPE;

// Each row holds code, security id and security type, in that order.
constexpr int kCodeTypeColumns = 3;
constexpr int32_t kMaxCodeTypeValueBytes = 255;
constexpr size_t kOrderCodeField = sizeof(_tagTKOrderInfo::code);

std::string JoinCodes(const std::vector<std::string>& codes) { return JoinStrings(codes, ','); }

// A decimal text as a signed 64-bit number, saturating like strtoll; leading junk gives 0.
int64_t DecimalToInt64(const std::string& text) {
    return static_cast<int64_t>(std::strtoll(text.c_str(), nullptr, 10));
}

// The order line's code, never read past its field.
std::string OrderLineCode(const OrderCodeEntry& entry) {
    // A line that is null gives an empty code, which CheckOrderCodes refuses before it reads that
    // line's volume and price.
    if (entry.orderLine == nullptr) return std::string();
    const char* code = entry.orderLine->code;
    return std::string(code, strnlen(code, kOrderCodeField));
}

// The record, or its part, that a lookup appends.
void AppendRecord(std::vector<CodeInfo>& records, const CodeInfo& record) { records.push_back(record); }
// Chosen when the caller's list holds CodeType, so one lookup template serves both kinds of
// record.
void AppendRecord(std::vector<CodeType>& records, const CodeInfo& record) {
    records.push_back(CodeType{record.securityType});
}

void LogInvalidCodes(const std::string& codes) { LogError("invalid codes:%s\n", codes.c_str()); }

// One row value of a "Code_Type" table: a varint length of at most 255 and its bytes, all inside
// the table.
TKErrorCode ReadCodeTypeValue(const char* body, int64_t& position, int64_t tableEnd, std::string& value) {
    int32_t length = 0;
    if (!ReadVarint(body, position, tableEnd, length)) return kMalformed;
    // The length is compared with what is left of the table before the bytes are read; a length of
    // 0 gives an empty value.
    if (length < 0 || length > kMaxCodeTypeValueBytes || length > tableEnd - position) return kMalformed;
    value.assign(body + position, static_cast<size_t>(length));
    position += length;
    return kOk;
}

}  // namespace

// ---- The process's cache -----------------------------------------------------------------------

CCodeInfoMgr& GetCodeInfoMgr() {
    // Never destructed: a request running during teardown still finds the cache.
    return LastingInstance<CCodeInfoMgr>(DestroyCodeInfoMgr);
}

// Only empties the cache. A lookup made afterwards finds each code missing and fetches it again.
void DestroyCodeInfoMgr() { GetCodeInfoMgr().Clear(); }

CCodeInfoMgr::CCodeInfoMgr(const CServerListMgr& servers) : servers_(servers) {}

// ---- Lookups -----------------------------------------------------------------------------------

// The lists are read without their repeat check: the lookup finds a repeated code as a second
// find of the same record, without hashing every code once more.
TKErrorCode CCodeInfoMgr::GetCodeInfos(const char* codes, std::vector<CodeInfo>& records, bool allowDuplicates) {
    std::vector<std::string> list;
    if (TKErrorCode code = ParseCodeList(codes, list, true, 1)) return code;
    return ResolveCodeInfos(list, records, nullptr, allowDuplicates);
}

// `invalid` gathers codes from two places: those the list parser refuses, and those that still
// have no record after the fetch.
TKErrorCode CCodeInfoMgr::GetCodeInfosEx(const char* codes, std::vector<CodeInfo>& records,
                                         std::vector<std::string>& invalid, bool allowDuplicates) {
    std::vector<std::string> list;
    if (TKErrorCode code = ParseCodeListCollectInvalid(codes, list, invalid, true)) return code;
    return ResolveCodeInfos(list, records, &invalid, allowDuplicates);
}

TKErrorCode CCodeInfoMgr::GetCodeTypesEx(const char* codes, std::vector<CodeType>& types,
                                         std::vector<std::string>& invalid, bool allowDuplicates,
                                         std::vector<std::string>* listed) {
    std::vector<std::string> list;
    if (TKErrorCode code = ParseCodeListCollectInvalid(codes, list, invalid, true)) return code;
    const TKErrorCode code = ResolveCodeInfos(list, types, &invalid, allowDuplicates);
    // Moved out only after the lookup has read it. `listed` is thus filled even when the lookup
    // fails, but left alone when the list could not be parsed.
    if (listed != nullptr) *listed = std::move(list);
    return code;
}

TKErrorCode CCodeInfoMgr::GetCodeInfosOf(const std::vector<std::string>& codes, std::vector<CodeInfo>& records) {
    return ResolveCodeInfos(codes, records, nullptr, false);
}

// Appends one record per code, in list order. If A and C are fresh and B is stale, the first pass
// appends A and returns "B"; A is then taken back, B is fetched, and the second lookup appends A,
// B and C.
template <class Record>
TKErrorCode CCodeInfoMgr::ResolveCodeInfos(const std::vector<std::string>& codes, std::vector<Record>& records,
                                           std::vector<std::string>* invalid, bool allowDuplicates) {
    const size_t before = records.size();
    bool repeated = false;
    const std::string missing = TakeFreshRecords(codes, records, !allowDuplicates, repeated);
    if (missing.empty() && !repeated) return kOk;
    // Drops what the first pass appended but keeps what the caller already had; otherwise the
    // second lookup would append the early codes twice.
    records.resize(before);
    // Codes not in the cache are told apart by their texts, before the request.
    if (repeated || (!allowDuplicates && HasDuplicate(codes))) return kCodeRepeat;
    if (TKErrorCode code = FetchAndStore(missing, allowDuplicates)) return code;
    // This lookup takes records of whatever age, so an expiry of 0 still returns what was just
    // fetched.
    return LookupCodeInfos(codes, records, invalid);
}

// Appends the records of the leading fresh codes and returns the missing or stale codes joined by
// commas. `repeated` reports only codes that have a record in the cache; repeats among unknown
// codes are left to HasDuplicate in the caller.
template <class Record>
std::string CCodeInfoMgr::TakeFreshRecords(const std::vector<std::string>& codes, std::vector<Record>& records,
                                           bool findRepeats, bool& repeated) const {
    repeated = false;
    const int expirySeconds = ExpirySeconds();
    // No expiry time means no cached record is good enough: every code is asked for, and
    // `repeated` stays false without a check.
    if (expirySeconds <= 0) return JoinCodes(codes);
    // 64 bits: a long expiry time must not wrap into a short one.
    const uint64_t expiryMs = static_cast<uint64_t>(expirySeconds) * TimingMs(Timing::CodeExpirySecondMs);
    // One tick for the whole list, so all its codes are judged at the same moment.
    const uint32_t now = tickSource_();

    // Joined as they are met, in one block sized for the whole list: on a first call every code
    // is missing.
    std::string missing;
    bool anyMissing = false;
    records.reserve(records.size() + codes.size());
    // The hashes first, outside the lock. The probes then ask for the slots and records of the
    // codes a little ahead: over many codes, those come in while earlier ones are compared,
    // instead of one wait on memory per code.
    std::vector<size_t> hashes(codes.size());
    for (size_t i = 0; i < codes.size(); ++i) hashes[i] = HashOfCode(codes[i]);
    constexpr size_t kRecordsAhead = 16;
    constexpr size_t kSlotsAhead = 2 * kRecordsAhead;
    CriticalSectionGuard guard(lock_);
    // Each slot found is stamped with this lookup's number: one found twice is a repeated code.
    const uint32_t lookup = findRepeats ? NextLookupStamp() : 0;
    // An empty table has no slot to ask for, and size() - 1 would wrap around.
    const bool asksAhead = !slots_.empty();
    const size_t mask = asksAhead ? slots_.size() - 1 : 0;
    // Asks for the first 32 slots. In the loop, code i then asks for slot i + 32 and for the
    // record of code i + 16, whose slot was asked for 16 codes earlier and can be read by now.
    for (size_t i = 0; asksAhead && i < std::min(codes.size(), kSlotsAhead); ++i) {
        __builtin_prefetch(&slots_[hashes[i] & mask]);
    }
    for (size_t i = 0; i < codes.size(); ++i) {
        const std::string& code = codes[i];
        if (asksAhead) {
            if (i + kSlotsAhead < codes.size()) __builtin_prefetch(&slots_[hashes[i + kSlotsAhead] & mask]);
            if (i + kRecordsAhead < codes.size()) {
                // The slot where the code's probe starts: its record is the code's unless a probe
                // goes on, and a wrong guess costs nothing but the line.
                const CodeInfo* ahead = slots_[hashes[i + kRecordsAhead] & mask].record;
                if (ahead != nullptr) {
                    __builtin_prefetch(&ahead->code);
                    __builtin_prefetch(&ahead->fetchTick);
                }
            }
        }
        const size_t at = FindSlot(code, hashes[i]);
        // FindSlot returns the table's size when there is no record, and 0 for an empty table,
        // where 0 is also the size; this one test covers both.
        const CodeInfo* record = at < slots_.size() ? slots_[at].record : nullptr;
        if (record == nullptr || !IsFresh(*record, now, expiryMs)) {
            if (anyMissing) {
                missing += ',';
            } else {
                // Room for every code and one comma each: three codes of 9 characters reserve 3 +
                // 27 = 30 bytes, and at most 29 are used.
                size_t bytes = codes.size();
                for (const std::string& listed : codes) bytes += listed.size();
                missing.reserve(bytes);
                anyMissing = true;
            }
            missing += code;
        } else if (!anyMissing) {
            // Once one code is missing, the caller discards this pass's records, so copying more
            // would be wasted.
            AppendRecord(records, *record);
        }
        if (record != nullptr && findRepeats) {
            // The comparison must come before the stamping, or each code would look repeated.
            // Stale records are stamped too, so their repeats are noticed as well.
            if (slots_[at].lookup == lookup) repeated = true;
            slots_[at].lookup = lookup;
        }
    }
    return missing;
}

// The caller must hold lock_, since the counter and, on a wrap, every slot are written here. 0 is
// never handed out, so a slot reset to 0 matches no lookup.
uint32_t CCodeInfoMgr::NextLookupStamp() const {
    if (++lookupStamp_ == 0) {
        // The numbers wrap: every stamp is forgotten and they start again.
        for (CodeSlot& slot : slots_) slot.lookup = 0;
        lookupStamp_ = 1;
    }
    return lookupStamp_;
}

// The pointer leads into records_; callers use it while they hold lock_.
CodeInfo* CCodeInfoMgr::FindRecord(std::string_view code) const {
    const size_t at = FindSlot(code);
    return at < slots_.size() ? slots_[at].record : nullptr;
}

size_t CCodeInfoMgr::HashOfCode(std::string_view code) { return std::hash<std::string_view>()(code); }

size_t CCodeInfoMgr::FindSlot(std::string_view code) const { return FindSlot(code, HashOfCode(code)); }

// Linear probing from the hash's low bits. With 64 slots and a hash whose low six bits are 63, the
// probe visits 63, 0, 1 and so on. It ends only at a match or a free slot, so it relies on
// AddRecord keeping at least half of the slots free.
size_t CCodeInfoMgr::FindSlot(std::string_view code, size_t hash) const {
    if (slots_.empty()) return 0;
    // The hash's upper half, kept in the slot, turns away most other codes without touching their
    // records in memory.
    const uint32_t tag = static_cast<uint32_t>(static_cast<uint64_t>(hash) >> 32);
    const size_t mask = slots_.size() - 1;
    for (size_t at = hash & mask;; at = (at + 1) & mask) {
        const CodeSlot& slot = slots_[at];
        // A free slot proves the code absent. Removing a single record would therefore cut off the
        // codes placed after it in the same run.
        if (slot.record == nullptr) return slots_.size();
        if (slot.tag == tag && slot.record->code == code) return at;
    }
}

// The caller holds lock_ and has seen that the code has no record. All that can run out of memory
// happens in the try block, before the new record gets its slot, so a false return leaves the
// existing records findable.
bool CCodeInfoMgr::AddRecord(const CodeInfo& record) {
    try {
        // An empty table starts at 64 slots. Record 32 still fits (64 is not above 64); record 33
        // doubles the table to 128. Sizes stay powers of two, which the masks need.
        if ((records_.size() + 1) * 2 > slots_.size()) {
            // Twice the records, re-placed: every probe ends at a free slot.
            std::vector<CodeSlot> grown(std::max<size_t>(64, slots_.size() * 2));
            const size_t mask = grown.size() - 1;
            for (const CodeSlot& slot : slots_) {
                if (slot.record == nullptr) continue;
                // Hashed again from the code, because the slot keeps only the upper half of the
                // hash and the position comes from the lower.
                size_t at = HashOfCode(slot.record->code) & mask;
                while (grown[at].record != nullptr) at = (at + 1) & mask;
                grown[at] = slot;
            }
            slots_.swap(grown);
        }
        // A deque does not move its elements when it grows at the end, so the pointers in the
        // slots and in the key index stay valid.
        records_.push_back(record);
    } catch (const std::bad_alloc&) {
        return false;
    }
    const size_t hash = HashOfCode(record.code);
    const size_t mask = slots_.size() - 1;
    size_t at = hash & mask;
    while (slots_[at].record != nullptr) at = (at + 1) & mask;
    slots_[at].record = &records_.back();
    slots_[at].tag = static_cast<uint32_t>(static_cast<uint64_t>(hash) >> 32);
    return true;
}

// A tick of 0 marks a record that was never fetched, and an age of exactly `expiryMs` already
// counts as expired.
bool CCodeInfoMgr::IsFresh(const CodeInfo& record, uint32_t now, uint64_t expiryMs) const {
    return record.fetchTick != 0 && TickDiff(now, record.fetchTick) < expiryMs;
}

// Judges the caller's own copies, so it takes no lock. An empty list is fresh, unless the expiry
// time is zero or less.
bool CCodeInfoMgr::AllFresh(const std::vector<CodeInfo>& records) const {
    const int expirySeconds = ExpirySeconds();
    if (expirySeconds <= 0) return false;
    const uint64_t expiryMs = static_cast<uint64_t>(expirySeconds) * TimingMs(Timing::CodeExpirySecondMs);
    const uint32_t now = tickSource_();
    for (const CodeInfo& record : records) {
        if (!IsFresh(record, now, expiryMs)) return false;
    }
    return true;
}

// Appends a record for each code found, whatever its age. On kInvalidCode the records of the known
// codes stay appended, so their positions no longer match those of `codes`.
template <class Record>
TKErrorCode CCodeInfoMgr::LookupCodeInfos(const std::vector<std::string>& codes, std::vector<Record>& records,
                                          std::vector<std::string>* invalid) const {
    std::string unknown;
    {
        // Held only for the search; the logging comes after it is released.
        CriticalSectionGuard guard(lock_);
        for (const std::string& code : codes) {
            if (const CodeInfo* found = FindRecord(code)) {
                AppendRecord(records, *found);
                continue;
            }
            unknown += code + ",";
            if (invalid != nullptr) invalid->push_back(code);
        }
    }
    if (unknown.empty()) return kOk;
    // Each unknown code was added with a comma behind it; the last one goes.
    unknown.pop_back();
    LogInvalidCodes(unknown);
    return kInvalidCode;
}

// ---- Fetch and store ---------------------------------------------------------------------------

TKErrorCode CCodeInfoMgr::FetchAndStore(const std::string& missing, bool allowDuplicates) {
    if (missing.empty()) return kOk;
    // The request must accept repeats when the caller does, since a code missing twice stands
    // twice in `missing`.
    cgetcodeinfo request(allowDuplicates);
    if (TKErrorCode code = request.CheckLogin()) return code;
    // Run wants a place for a result, but this request keeps its records in itself; they are taken
    // from FetchedRecords.
    void* noRecord = nullptr;
    if (TKErrorCode code = request.Run(&noRecord, missing.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, 0)) {
        return code;
    }
    StoreCodeInfos(request.FetchedRecords());
    return kOk;
}

void CCodeInfoMgr::StoreCodeInfos(std::vector<CodeInfo>& fetched) {
    // One tick for the whole answer, so its records expire together.
    const uint32_t tick = tickSource_();
    // Keys and quote codes first: they take the server-list manager's and the quote rules' locks,
    // which must never be taken inside the cache's.
    for (CodeInfo& record : fetched) {
        record.fetchTick = tick;
        record.codeKey = PackCodeKey(record.code, record.securityType);
        // A code that cannot be packed gives 0; the server's security id then serves as its key.
        if (record.codeKey == 0) record.codeKey = record.securityId;
        HQCodeResult quote = GetHQCodeMgr().ToHQCode(record.code, record.securityType);
        record.quoteCode = quote.quoteCode.substr(0, kMaxStoredCodeLength);
        record.market = quote.market;
    }

    CriticalSectionGuard guard(lock_);
    // Raised before the first change, so a store that stops halfway for lack of memory still
    // counts as a new generation.
    generation_.fetch_add(1);
    for (const CodeInfo& record : fetched) {
        // A known code is overwritten in place, which keeps the slot and key index pointers to its
        // record valid.
        if (CodeInfo* found = FindRecord(record.code)) {
            CopyCodeRecord(*found, record);  // the key index keeps its first entry
            continue;
        }
        if (!AddRecord(record)) return;  // the lookup reports the codes left without a record
        try {
            // When two codes share a key, the one stored later is found by it.
            recordsByKey_[record.codeKey] = &records_.back();
        } catch (const std::bad_alloc&) {
            return;  // found by code, not by key
        }
    }
}

// Slots and key index must go together with the records, since both point into them.
void CCodeInfoMgr::Clear() {
    CriticalSectionGuard guard(lock_);
    generation_.fetch_add(1);
    recordsByKey_.clear();
    // Swapping with an empty vector gives the memory back, which clear() would not.
    std::vector<CodeSlot>().swap(slots_);
    try {
        std::deque<CodeInfo>().swap(records_);  // an empty deque holds a block of its own
    } catch (const std::bad_alloc&) {
        records_.clear();  // at exit without memory: all but one block freed
    }
}

// ---- Order lines ---------------------------------------------------------------------------------

TKErrorCode CCodeInfoMgr::CheckOrderCodes(std::vector<OrderCodeEntry>& entries) {
    if (entries.empty()) return kInvalidCode;
    // Entry i takes record i, so every line must name exactly one code: an empty code or one
    // holding a comma would shift the records against the lines.
    std::vector<std::string> lineCodes;
    std::vector<std::string> badCodes;
    for (const OrderCodeEntry& entry : entries) {
        std::string code = OrderLineCode(entry);
        if (code.find_first_not_of(' ') == std::string::npos || code.find(',') != std::string::npos) {
            badCodes.push_back(code);
        }
        lineCodes.push_back(std::move(code));
    }
    // All bad lines are gathered first, so one log entry names them all.
    if (!badCodes.empty()) {
        LogInvalidCodes(JoinCodes(badCodes));
        return kInvalidCode;
    }

    std::vector<CodeInfo> records;
    // Repeats are allowed here: two lines may order the same code.
    if (TKErrorCode code = GetCodeInfos(JoinCodes(lineCodes).c_str(), records, true)) return code;
    if (records.size() != entries.size()) return kInvalidCode;

    for (size_t i = 0; i < entries.size(); ++i) {
        OrderCodeEntry& entry = entries[i];
        // Filled in before the checks, which read the type from the entry. When a line fails, it
        // and the lines before it keep these values.
        entry.securityType = records[i].securityType;
        entry.securityId = records[i].securityId;
        const char* code = lineCodes[i].c_str();
        if (!IsOrderMarketSupported(entry)) {
            LogError("%s code market not support porder now.\n", code);
            return kUnsupportedMarket;
        }
        const double volume = entry.orderLine->volume;
        const float price = entry.orderLine->price;
        // Compared with a narrow band around zero rather than with ==: a volume of 0.0000005 is
        // refused as zero, a price of 0.01 passes.
        if ((volume > -0.000001 && volume < 0.000001) || (price > -0.00001f && price < 0.00001f)) {
            LogError("%s volume or price is zero.\n", code);
            return kParameter;
        }
        if (!IsOrderOptypeAllowed(entry)) {
            LogError("%s optype is not right.\n", code);
            return kUnsupportedOrderType;
        }
    }
    return kOk;
}

int SecurityConvertType(int securityType) { return GetServerListMgr().FindStockIndexByType(securityType); }

int GetOrderMarketType(const OrderCodeEntry& entry) {
    return GetServerListMgr().FindSpecialType(entry.securityType);
}

bool IsOrderMarketSupported(const OrderCodeEntry& entry) {
    return GetServerListMgr().IsSupportType(entry.securityType);
}

// Reads entry.securityType, which must be filled in beforehand, as CheckOrderCodes does.
bool IsOrderOptypeAllowed(const OrderCodeEntry& entry) {
    if (entry.orderLine == nullptr) return false;
    const int optype = entry.orderLine->optype;
    // The type's rule picks the range: rule 1 takes 0 to 2, rule 2 takes 3 and 4, and a type with
    // another rule takes no optype at all.
    switch (GetServerListMgr().FindRightOptype(entry.securityType)) {
        case 1:
            return optype >= 0 && optype <= 2;
        case 2:
            return optype == 3 || optype == 4;
        default:
            return false;
    }
}

// ---- Sets of security types ----------------------------------------------------------------------

bool CCodeInfoMgr::AnyTypeIn(const std::set<int>& types, const std::vector<CodeInfo>& records) {
    for (const CodeInfo& record : records) {
        if (types.count(record.securityType) != 0) return true;
    }
    return false;
}

// This check and the two below differ only in the set they use. One matching record is enough, and
// an empty list gives false.
bool CCodeInfoMgr::HasGangGuCode(const std::vector<CodeInfo>& records) const {
    return AnyTypeIn(servers_.GetCodeTypeSets().gangGu, records);
}

bool CCodeInfoMgr::HasHuShenCode(const std::vector<CodeInfo>& records) const {
    return AnyTypeIn(servers_.GetCodeTypeSets().huShen, records);
}

bool CCodeInfoMgr::HasZhongJinSuoCode(const std::vector<CodeInfo>& records) const {
    return AnyTypeIn(servers_.GetCodeTypeSets().zhongJinSuo, records);
}

bool CCodeInfoMgr::IsZhongJinSuoType(int securityType) const {
    return servers_.GetCodeTypeSets().zhongJinSuo.count(securityType) != 0;
}

// The text is copied while the lock is held, since Clear could free the record right after. An
// unknown key gives an empty text.
std::string CCodeInfoMgr::CodeOfKey(int64_t codeKey) const {
    CriticalSectionGuard guard(lock_);
    auto found = recordsByKey_.find(codeKey);
    return found == recordsByKey_.end() ? std::string() : found->second->code;
}

// ---- Code keys -----------------------------------------------------------------------------------

int64_t CCodeInfoMgr::PackCodeKey(const std::string& code, int securityType) {
    // The text before the first point is packed and the text after it picks the market index.
    // Without a point there is no key, which is returned as 0.
    const size_t point = code.find('.');
    if (point == std::string::npos) return 0;
    const std::string codePart = code.substr(0, point);

    int index = 0;
    if (!GetServerListMgr().FindCsqPrefixIndex(code.substr(point + 1), index) || index == -1) return 0;
    switch (index) {
        // Index 4 packs for every security type; 0, 1 and 8 depend on the type.
        case 4:
            return PackCodeDigits(codePart, 4);
        case 0:
        case 1:
        case 8:
            if (GetServerListMgr().IsSecurityIdConvertType(securityType)) return PackCodeDigits(codePart, index);
            // For type 31 a code starting with a capital H gets no key; an empty one is packed to
            // its market prefix alone.
            if (securityType == 31) return codePart.empty() || codePart[0] != 'H' ? PackCodeDigits(codePart, index) : 0;
            return 0;
        default:
            return 0;
    }
}

int64_t CCodeInfoMgr::PackCodeDigits(const std::string& codePart, int marketIndex) {
    constexpr size_t kShortCodeChars = 8;
    // Always two digits without a leading zero, which a number would lose: index 0 gives "10",
    // index 4 gives "14".
    const std::string prefix = std::to_string(marketIndex < 10 ? marketIndex + 10 : marketIndex);
    try {
        std::string digits = prefix;
        // For index 1, "60A" becomes "11" + "06" + "00" + "10", which is 11060010. Eight
        // characters make at most 18 digits, so this form fits 64 bits.
        if (codePart.size() <= kShortCodeChars) {
            // Two decimal digits per character; the first other character ends the number.
            for (char c : codePart) {
                if (c >= '0' && c <= '9') {
                    digits += '0';
                    digits += c;
                } else if (c >= 'A' && c <= 'Z') {
                    // 'A' to 'Z' give 10 to 35, and 'a' to 'z' below give 40 to 65, so case
                    // matters in short codes.
                    digits += std::to_string(c - 55);
                } else if (c >= 'a' && c <= 'z') {
                    digits += std::to_string(c - 57);
                } else {
                    break;
                }
            }
            return DecimalToInt64(digits);
        }
        // Longer codes: base 36, first character lowest. Beyond 12 characters the sum can outgrow
        // 64 bits; the key then saturates like any key text beyond the 64-bit range.
        const unsigned __int128 kLimit = std::numeric_limits<uint64_t>::max();
        // For index 0, "A10000000" sums to 10 + 1*36 = 46, and the key is "10" + "7" + "46", which
        // is 10746.
        unsigned __int128 sum = 0, power = 1;
        bool saturated = false;
        for (char raw : codePart) {
            // Capitals are folded to small letters, so case does not matter in this form, unlike
            // in the short one.
            const char c = static_cast<char>(raw >= 'A' && raw <= 'Z' ? raw + ('a' - 'A') : raw);
            unsigned value = 0;
            if (c >= '0' && c <= '9') value = static_cast<unsigned>(c - '0');
            if (c >= 'a' && c <= 'z') value = static_cast<unsigned>(c - 'a' + 10);
            if (value != 0) {
                // A power beyond 64 bits matters only under a nonzero digit; zeros and characters
                // outside the alphabet add nothing.
                if (power > kLimit) saturated = true;
                else sum += power * value;
            }
            // The power stops growing once it has passed the limit, so the 128-bit value cannot
            // overflow however long the code is.
            if (power <= kLimit) power *= 36;
        }
        if (saturated || sum > kLimit) return std::numeric_limits<int64_t>::max();
        // Keeps the two forms apart: in a short key the third digit starts a pair of at most 65,
        // so it is never 7.
        digits += '7';
        digits += std::to_string(static_cast<uint64_t>(sum));
        // Three digits stand before the sum, so a sum of up to 16 digits still fits; a longer one
        // can saturate here.
        return DecimalToInt64(digits);
    } catch (const std::bad_alloc&) {
        LogError("new %d memory fail.\n", static_cast<int>(2 * codePart.size() + 3));
        return 0;
    }
}

// ---- The "Code_Type" request ---------------------------------------------------------------------

cgetcodeinfo::cgetcodeinfo(bool allowDuplicates) : allowDuplicates_(allowDuplicates) {
    SetName("getcodeinfo");
    SetServerType(kServerType);
    SetSendTimeoutSec(kTimeoutSec);
    SetRecvTimeoutSec(kTimeoutSec);
}

int cgetcodeinfo::BuildRequest(void** /*result*/, std::string& request, const char* codes, const char*, const char*,
                               const char*, const char*, const void*, int) {
    const TKErrorCode code = BuildCodeTypeRequest(codes, allowDuplicates_, request);
    // The answer has a row for each code asked for: their records take one block, not every
    // doubling on the way to it.
    if (code == kOk) fetched_.reserve(1 + static_cast<size_t>(std::count(codes, codes + std::strlen(codes), ',')));
    return code;
}

int cgetcodeinfo::ParseAnswer(void** /*result*/, const char* answer, int64_t answerLength) {
    // The records stay in the request until FetchAndStore takes them after Run; the result pointer
    // is not used.
    return ParseCodeTypeAnswer(answer, answerLength, fetched_);
}

TKErrorCode BuildCodeTypeRequest(const char* codes, bool allowDuplicates, std::string& request) {
    std::vector<std::string> list;
    if (TKErrorCode code = ParseCodeList(codes, list, allowDuplicates, 1)) return code;
    // The codes are written from the parsed list, not from the caller's raw text.
    request = "$-rpt\r\n$name=Code_Type\r\n" + CommaCodesLine(list) + "$type=0";
    return kOk;
}

TKErrorCode ParseCodeTypeAnswer(const char* body, int64_t length, std::vector<CodeInfo>& records) {
    records.clear();
    // An answer with nothing after its head is no error here; the lookup that follows reports
    // codes without a record as invalid.
    if (body == nullptr || length <= kAnswerHeadBytes) return kOk;
    // One damaged table discards the records of the whole answer, so no partial list reaches the
    // cache.
    const auto malformed = [&records] {
        records.clear();
        return kMalformed;
    };
    int64_t position = kAnswerHeadBytes;
    while (position < length) {
        AnswerBlock table;
        if (ReadAnswerBlockHead(body, length, position, table) != kOk) return malformed();
        if (table.columns.size() != kCodeTypeColumns) return malformed();
        // All three columns must be text, since the numbers are parsed from text below.
        for (const AnswerColumn& column : table.columns) {
            if (column.wireType != kWireUtf8) return malformed();
        }
        // Each value takes at least its length byte, so the loop moves forward, and a row cut off
        // by the table's end is malformed.
        while (position < table.end) {
            std::string code, securityId, securityType;
            if (ReadCodeTypeValue(body, position, table.end, code) != kOk ||
                ReadCodeTypeValue(body, position, table.end, securityId) != kOk ||
                ReadCodeTypeValue(body, position, table.end, securityType) != kOk) {
                return malformed();
            }
            CodeInfo record;
            // The code ends at its first zero byte or at kMaxStoredCodeLength, whichever comes
            // first.
            record.code = code.substr(0, strnlen(code.c_str(), CCodeInfoMgr::kMaxStoredCodeLength));
            record.securityId = DecimalToInt64(securityId);
            record.securityType = std::atoi(securityType.c_str());
            // Key, quote code, market and fetch tick are still unset; StoreCodeInfos fills them
            // in.
            records.push_back(std::move(record));
        }
    }
    return kOk;
}

}  // namespace tavrin
