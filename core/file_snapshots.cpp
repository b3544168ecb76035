/*
 * Keeps small files' bytes in memory and hands them out while the file's status stays the same. A
 * reader looks up with a status; on null it reads the file and passes Keep the status taken before
 * that reading. Keep stores the bytes only if the last change is old enough for the file system's
 * time steps. One mutex guards the list, while the clock and the window function run outside it.
 */
#include "core/file_snapshots.h"

#include <sys/vfs.h>

#include <linux/magic.h>

#include "core/lasting_instance.h"

namespace tavrin {
namespace {

bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Whether `now` lies `window` or more after `changed`.
bool SettledSince(const timespec& changed, const timespec& now, std::chrono::nanoseconds window) {
    using std::chrono::nanoseconds;
    using std::chrono::seconds;
    // The nanosecond part may be negative and still adds up: from 10.9 s to 11.1 s is 1 s minus
    // 0.8 s, or 0.2 s. A change time ahead of the clock gives a negative span, which is not
    // settled.
    const nanoseconds since = seconds(now.tv_sec - changed.tv_sec) + nanoseconds(now.tv_nsec - changed.tv_nsec);
    return since >= window;
}

timespec WallClockNow() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

}  // namespace

bool SameFileStatus(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_uid == b.st_uid &&
           a.st_size == b.st_size && SameTime(a.st_mtim, b.st_mtim) && SameTime(a.st_ctim, b.st_ctim);
}

FileSnapshots& FileSnapshots::Instance() {
    struct SystemSnapshots : FileSnapshots {
        SystemSnapshots() : FileSnapshots(&WallClockNow) {}
    };
    return LastingInstance<SystemSnapshots>();
}

FileSnapshots::FileSnapshots(Clock clock, SettleWindow settle) : clock_(std::move(clock)), settle_(std::move(settle)) {}

std::chrono::nanoseconds FileSnapshots::SettleWindowOn(long fileSystemType, const struct stat& status) {
    switch (fileSystemType) {
        case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4 alike
        case XFS_SUPER_MAGIC:
        case BTRFS_SUPER_MAGIC:
        case TMPFS_MAGIC:
        case RAMFS_MAGIC:
        case F2FS_SUPER_MAGIC:
        case OVERLAYFS_SUPER_MAGIC:
            // A change time that falls exactly on a whole second also gets the coarse window; that
            // only delays keeping.
            return status.st_ctim.tv_nsec != 0 ? kFineSettle : kCoarseSettle;
        default:
            return kCoarseSettle;
    }
}

std::chrono::nanoseconds FileSnapshots::FileSystemSettleWindow(const std::string& path, const struct stat& status) {
    struct statfs fileSystem {};
    if (::statfs(path.c_str(), &fileSystem) != 0) return kCoarseSettle;
    return SettleWindowOn(static_cast<long>(fileSystem.f_type), status);
}

FileSnapshots::Bytes FileSnapshots::Find(const std::string& path, const struct stat& status) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Snapshot& snapshot : snapshots_) {
        // Keep leaves at most one snapshot per path, so the first match decides.
        if (snapshot.path != path) continue;
        return SameFileStatus(snapshot.status, status) ? snapshot.bytes : nullptr;
    }
    return nullptr;
}

FileSnapshots::Bytes FileSnapshots::FindCurrent(const std::string& path, bool followLinks, struct stat& status) {
    const int got = followLinks ? ::stat(path.c_str(), &status) : ::lstat(path.c_str(), &status);
    return got == 0 ? Find(path, status) : nullptr;
}

void FileSnapshots::Keep(const std::string& path, const struct stat& status, Bytes bytes) {
    // A size that differs from the status means the bytes are not the file that the status
    // describes, for example because it grew during the reading.
    const bool whole = bytes && S_ISREG(status.st_mode) && bytes->size() <= kMaxFileBytes &&
                       static_cast<size_t>(status.st_size) == bytes->size();
    // Asked before the lock: the file system's type costs a system call.
    const bool keep = whole && SettledSince(status.st_ctim, clock_(), settle_(path, status));
    std::lock_guard<std::mutex> lock(mutex_);
    // The old snapshot goes even when the new bytes are not kept. Find does not reorder the list,
    // so the entry dropped at the limit is the one kept longest ago, not the least used.
    for (auto it = snapshots_.begin(); it != snapshots_.end(); ++it) {
        if (it->path == path) {
            snapshots_.erase(it);
            break;
        }
    }
    if (!keep) return;
    snapshots_.push_front(Snapshot{path, status, std::move(bytes)});
    if (snapshots_.size() > kMaxFiles) snapshots_.pop_back();
}

}  // namespace tavrin
