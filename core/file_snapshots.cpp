#include "core/file_snapshots.h"

#include "core/lasting_instance.h"

namespace tavrin {
namespace {

constexpr time_t kSettledSeconds = 2;

bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Whether `now` lies kSettledSeconds or more after `changed`.
bool SettledSince(const timespec& changed, const timespec& now) {
    const time_t seconds = now.tv_sec - changed.tv_sec;
    return seconds > kSettledSeconds || (seconds == kSettledSeconds && now.tv_nsec >= changed.tv_nsec);
}

bool SameStatus(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_uid == b.st_uid &&
           a.st_size == b.st_size && SameTime(a.st_mtim, b.st_mtim) && SameTime(a.st_ctim, b.st_ctim);
}

timespec WallClockNow() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

}  // namespace

FileSnapshots& FileSnapshots::Instance() {
    struct SystemSnapshots : FileSnapshots {
        SystemSnapshots() : FileSnapshots(&WallClockNow) {}
    };
    return LastingInstance<SystemSnapshots>();
}

FileSnapshots::FileSnapshots(Clock clock) : clock_(std::move(clock)) {}

FileSnapshots::Bytes FileSnapshots::Find(const std::string& path, const struct stat& status) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Snapshot& snapshot : snapshots_) {
        if (snapshot.path != path) continue;
        return SameStatus(snapshot.status, status) ? snapshot.bytes : nullptr;
    }
    return nullptr;
}

FileSnapshots::Bytes FileSnapshots::FindCurrent(const std::string& path, bool followLinks, struct stat& status) {
    const int got = followLinks ? ::stat(path.c_str(), &status) : ::lstat(path.c_str(), &status);
    return got == 0 ? Find(path, status) : nullptr;
}

void FileSnapshots::Keep(const std::string& path, const struct stat& status, Bytes bytes) {
    const bool settled = SettledSince(status.st_ctim, clock_());
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = snapshots_.begin(); it != snapshots_.end(); ++it) {
        if (it->path == path) {
            snapshots_.erase(it);
            break;
        }
    }
    if (!settled || !bytes || !S_ISREG(status.st_mode) || bytes->size() > kMaxFileBytes ||
        static_cast<size_t>(status.st_size) != bytes->size()) {
        return;
    }
    snapshots_.push_front(Snapshot{path, status, std::move(bytes)});
    if (snapshots_.size() > kMaxFiles) snapshots_.pop_back();
}

}  // namespace tavrin
