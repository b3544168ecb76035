#pragma once
// One setup program a user at a time: a second start finds the lock held and ends.
#include <string>

namespace tavrin::setup {

class SingleInstance {
public:
    // Takes an exclusive lock (flock) on the file, made when missing. The lock ends with this
    // object or the process.
    explicit SingleInstance(const std::string& lockPath);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    bool Acquired() const { return fd_ >= 0; }

    // "$XDG_RUNTIME_DIR/TavrinAPISetupForR.lock", else "/tmp/TavrinAPISetupForR-<uid>.lock".
    static std::string DefaultLockPath();

private:
    int fd_ = -1;
};

}  // namespace tavrin::setup
