#pragma once
// A limit on the size of files the process writes, while in scope (RLIMIT_FSIZE with SIGXFSZ
// ignored): a write past it fails with EFBIG, as one on a full disk fails, and it binds root as
// well. The test's own thread should be the only one writing files meanwhile.
#include <signal.h>
#include <sys/resource.h>

namespace tavrin_test {

class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, previous_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit saved_{};
    sighandler_t previous_ = SIG_DFL;
};

}  // namespace tavrin_test
