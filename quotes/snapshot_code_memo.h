#pragma once
// The code records of the last code list that a family's snapshots named, with what a snapshot
// derives from them (quote keys, rows by key, security types): a caller that names the same list
// again (a polling loop) gets them without splitting, upper-casing and looking up every code. The copy holds while the code cache has not changed since it was made (its generation)
// and every record is still fresh; otherwise the lookup runs as usual (fetching what it
// lacks) and its result replaces the copy.
//
// Threads: any caller; one short lock around the copy.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <set>

#include "interface/code_info_mgr.h"
#include "quotes/snapshot_registry.h"

namespace tavrin {

// A code list looked up: the records in the caller's order and what is derived from them once.
struct SnapshotCodes {
    explicit SnapshotCodes(std::vector<CodeInfo> found);

    std::vector<CodeInfo> records;
    std::vector<int64_t> keys;  // keys[row] is records[row].codeKey
    SnapshotRows rows;
    std::set<int> types;        // the security types of the records
};

class SnapshotCodeMemo {
public:
    using Records = std::shared_ptr<const SnapshotCodes>;

    // As CCodeInfoMgr::GetCodeInfos with duplicates allowed; `records` is set on success.
    int GetCodeInfos(const char* codes, Records& records);

private:
    std::mutex mutex_;
    std::string text_;
    uint64_t generation_ = 0;
    Records records_;
};

}  // namespace tavrin
