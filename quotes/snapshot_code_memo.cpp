#include "quotes/snapshot_code_memo.h"

namespace tavrin {

int SnapshotCodeMemo::GetCodeInfos(const char* codes, Records& records) {
    CCodeInfoMgr& cache = GetCodeInfoMgr();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (records_ && text_ == codes && generation_ == cache.Generation() && cache.AllFresh(*records_)) {
            records = records_;
            return TK_SUCCESS;
        }
    }
    // Read before the lookup: a store that races it makes the copy stale, never wrongly current.
    const uint64_t generation = cache.Generation();
    auto found = std::make_shared<std::vector<CodeInfo>>();
    const int code = cache.GetCodeInfos(codes, *found, true);
    if (code != TK_SUCCESS) return code;
    records = found;
    std::lock_guard<std::mutex> lock(mutex_);
    text_ = codes;
    generation_ = generation;
    records_ = std::move(found);
    return TK_SUCCESS;
}

}  // namespace tavrin
