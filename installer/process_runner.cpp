/*
 * Starts child programs with posix_spawn and blocks until they have ended. RunCapture collects the
 * child's output through a pipe and reports its exit status apart from start errors, while
 * RunQuiet discards the output and folds both into one result. Both build their redirections in a
 * FileActions and their arguments with ArgumentPointers, then reap the child in WaitForExit.
 */
#include "installer/process_runner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace tavrin::setup {
namespace {

// posix_spawn's argument list over the texts (which outlive it).
std::vector<char*> ArgumentPointers(const std::vector<std::string>& argv) {
    std::vector<char*> pointers;
    pointers.reserve(argv.size() + 1);
    for (const std::string& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
    // posix_spawn finds the end of the list by this null pointer.
    pointers.push_back(nullptr);
    return pointers;
}

// Owns a posix_spawn_file_actions_t.
class FileActions {
public:
    FileActions() { posix_spawn_file_actions_init(&actions_); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
    // A copy would destroy the same actions twice.
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

int WaitForExit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        // A signal handled by this process can interrupt the wait; the child is still to be reaped
        // then, so the wait is repeated.
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // Follows the shell's convention: a child ended by signal 9 gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Keeps 0 free to mean success, even when a failure left no error number.
int ErrorOrMinusOne(int error) { return error != 0 ? error : -1; }

}  // namespace

int PosixProcessRunner::RunCapture(const std::vector<std::string>& argv, std::string& output, int& exitCode) {
    output.clear();
    exitCode = 0;
    if (argv.empty()) return EINVAL;
    // Both ends close on exec: the child gets only its copies on 1 and 2, so the pipe ends when
    // the child and whatever it leaves running have closed those.
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return ErrorOrMinusOne(errno);
    FileActions actions;
    posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(actions.get(), pipeEnds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(actions.get(), pipeEnds[1], STDERR_FILENO);
    std::vector<char*> args = ArgumentPointers(argv);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, args[0], actions.get(), nullptr, args.data(), environ);
    ::close(pipeEnds[1]);
    if (spawned != 0) {
        ::close(pipeEnds[0]);
        return ErrorOrMinusOne(spawned);
    }
    // The output is read to its end before the wait: a child that filled the pipe would block on
    // writing and never exit. The parent's own write end must be closed by now, or the read would
    // never report the end.
    char block[65536];
    while (true) {
        const ssize_t got = ::read(pipeEnds[0], block, sizeof block);
        if (got > 0) {
            output.append(block, static_cast<size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(pipeEnds[0]);
    exitCode = WaitForExit(pid);
    return 0;
}

int PosixProcessRunner::RunQuiet(const std::vector<std::string>& argv) {
    if (argv.empty()) return EINVAL;
    FileActions actions;
    posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args = ArgumentPointers(argv);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, args[0], actions.get(), nullptr, args.data(), environ);
    if (spawned != 0) return ErrorOrMinusOne(spawned);
    const int status = WaitForExit(pid);
    // A program that ran and exited with 3 returns 3, so callers cannot tell it from a start error
    // of that number.
    return status == 0 ? 0 : ErrorOrMinusOne(status);
}

}  // namespace tavrin::setup
