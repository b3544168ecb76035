/*
 * Answers a repeated code list from one shared, immutable result, and replaces that result after
 * each successful lookup.
 */
#include "quotes/snapshot_code_memo.h"

namespace tavrin {

SnapshotCodes::SnapshotCodes(std::vector<CodeInfo> found) : records(std::move(found)) {
    keys.reserve(records.size());
    // Walks `records`, since `found` has been moved from.
    for (const CodeInfo& info : records) {
        keys.push_back(info.codeKey);
        types.insert(info.securityType);
    }
    rows.Assign(keys);
}

int SnapshotCodeMemo::GetCodeInfos(const char* codes, Records& records) {
    CCodeInfoMgr& cache = GetCodeInfoMgr();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (records_ && text_ == codes && generation_ == cache.Generation() && cache.AllFresh(records_->records)) {
            // Sharing the pointer keeps this result alive for the caller after another list
            // replaces it.
            records = records_;
            return TK_SUCCESS;
        }
    }
    // Read before the lookup: a store that races it makes the copy stale, never wrongly current.
    const uint64_t generation = cache.Generation();
    // The lookup runs unlocked, so other callers need not wait; when two overlap, the last to
    // store wins.
    std::vector<CodeInfo> list;
    const int code = cache.GetCodeInfos(codes, list, true);
    // A failed lookup leaves the earlier copy in place.
    if (code != TK_SUCCESS) return code;
    auto found = std::make_shared<const SnapshotCodes>(std::move(list));
    records = found;
    std::lock_guard<std::mutex> lock(mutex_);
    text_ = codes;
    generation_ = generation;
    records_ = std::move(found);
    return TK_SUCCESS;
}

}  // namespace tavrin
