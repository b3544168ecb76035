#pragma once
// The bytes of small files that are read again and again (the data folder's configuration,
// server-selection and token files, at every start and every update pass), kept with the status
// the file had when they were read: a file whose status is the same is not read again.
//
// A status vouches for the bytes only when the file's last change lies two seconds or more before
// they were kept. File times move in steps (two seconds on the coarsest file systems), so a second
// change within the step of the first may leave the times and the size as they were; a change
// after the keeping falls into a later step and gives the file another change time.
#include <sys/stat.h>

#include <ctime>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

namespace tavrin {

class FileSnapshots {
public:
    static constexpr size_t kMaxFileBytes = 64 * 1024;
    static constexpr size_t kMaxFiles = 16;
    // The wall clock that file times are taken from.
    using Clock = std::function<timespec()>;

    // The process's snapshots, on the system's wall clock; never destroyed.
    static FileSnapshots& Instance();
    explicit FileSnapshots(Clock clock);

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
    std::mutex mutex_;
    std::list<Snapshot> snapshots_;  // the last kept first
};

}  // namespace tavrin
