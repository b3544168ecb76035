#pragma once
// The bytes of small files that are read again and again (the data folder's configuration,
// server-selection and token files, at every start and every update pass), kept with the status
// the file had when they were read: a file whose status is the same is not read again.
//
// A status vouches for the bytes only when the file's last change lies far enough before they
// were kept. File times move in steps, so a second change within the step of the first may leave
// the times and the size as they were; a change after the keeping falls into a later step and
// gives the file another change time. The steps are two seconds on the coarsest file systems and
// one clock tick (a few milliseconds) on the local ones that keep nanoseconds.
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

namespace tavrin {

// Whether two statuses of a file are the same: device, inode, mode, owner, size, modification and
// change times.
bool SameFileStatus(const struct stat& a, const struct stat& b);

class FileSnapshots {
public:
    static constexpr size_t kMaxFileBytes = 64 * 1024;
    static constexpr size_t kMaxFiles = 16;
    // The wall clock that file times are taken from.
    using Clock = std::function<timespec()>;
    // How long after its last change the file `path`, of status `status`, must have stayed unchanged
    // before its status vouches for its bytes.
    using SettleWindow = std::function<std::chrono::nanoseconds(const std::string& path, const struct stat& status)>;

    // Two seconds: the steps of the coarsest file times.
    static constexpr std::chrono::nanoseconds kCoarseSettle = std::chrono::seconds(2);
    // Several clock ticks: the steps of the times a local file system keeps in nanoseconds.
    static constexpr std::chrono::nanoseconds kFineSettle = std::chrono::milliseconds(50);

    // The window of a file of `status` on a file system of type `fileSystemType` (statfs): the fine
    // one only on a local file system known to keep nanoseconds, for a file whose change time has
    // them (an ext4 of small inodes keeps whole seconds); the coarse one everywhere else (FAT,
    // network file systems, whose times come from another clock).
    static std::chrono::nanoseconds SettleWindowOn(long fileSystemType, const struct stat& status);
    // SettleWindowOn for the file system that holds `path` (the coarse window when that is unknown).
    static std::chrono::nanoseconds FileSystemSettleWindow(const std::string& path, const struct stat& status);

    // The process's snapshots, on the system's wall clock and its file systems; never destroyed.
    static FileSnapshots& Instance();
    explicit FileSnapshots(Clock clock, SettleWindow settle = &FileSystemSettleWindow);

    using Bytes = std::shared_ptr<const std::string>;

    // The bytes kept for `path` (null: none), when `status` (taken from the file just now) is the
    // status they were read with. The same snapshot hands out the same pointer, so a caller that
    // remembers what it made of the bytes may compare pointers instead of bytes. Any thread.
    Bytes Find(const std::string& path, const struct stat& status);
    // Find with the file's status taken now into `status` (links followed or not, as the reader
    // that falls back to the file opens it). Null also when the file has no status.
    Bytes FindCurrent(const std::string& path, bool followLinks, struct stat& status);
    // Keeps the whole file `bytes` of `path`, read with `status` taken before the reading, when the
    // file is small and its last change settled. Any thread.
    void Keep(const std::string& path, const struct stat& status, Bytes bytes);

private:
    struct Snapshot {
        std::string path;
        struct stat status;
        Bytes bytes;
    };

    Clock clock_;
    SettleWindow settle_;
    std::mutex mutex_;
    std::list<Snapshot> snapshots_;  // the last kept first
};

}  // namespace tavrin
