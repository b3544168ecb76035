#include "installer/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>

namespace tavrin::setup {

SingleInstance::SingleInstance(const std::string& lockPath) {
    // O_NOFOLLOW: a link planted under the shared /tmp name must not lead the lock elsewhere.
    const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return;
    }
    fd_ = fd;
}

SingleInstance::~SingleInstance() {
    if (fd_ >= 0) ::close(fd_);
}

std::string SingleInstance::DefaultLockPath() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && *runtime != '\0') return std::string(runtime) + "/TavrinAPISetupForR.lock";
    return "/tmp/TavrinAPISetupForR-" + std::to_string(::getuid()) + ".lock";
}

}  // namespace tavrin::setup
