#pragma once
// The tavrin-sim program on a fresh data folder, for tests whose process must hold nothing of the
// simulator (the library loaded the way R loads it, or a child whose own threads are under test).
// The client settings come from its "sim.env".
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/core/thread_wait_until.h"
#include "tests/sim_settings.h"

extern char** environ;

namespace tavrin_test {

#ifdef TAVRIN_SIM_PATH
class SimProgram {
public:
    // `scenario`: the text of a scenario file for the simulator, or empty for none.
    explicit SimProgram(const std::string& scenario = std::string()) {
        std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-library-XXXXXX").string();
        if (mkdtemp(&pattern[0]) == nullptr) return;
        folder_ = pattern + "/";
        std::vector<std::string> args = {TAVRIN_SIM_PATH, "--data-dir", folder_};
        if (!scenario.empty()) {
            std::ofstream(folder_ + "scenario.json") << scenario;
            args.insert(args.end(), {"--scenario", folder_ + "scenario.json"});
        }
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(&arg[0]);
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        // Nothing of this process stays open in the simulator: a death test's parent waits for its
        // child's pipe to close, which a simulator outliving a crashed child would hold.
        posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }

    ~SimProgram() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        std::error_code ignored;
        if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
    }

    SimProgram(const SimProgram&) = delete;
    SimProgram& operator=(const SimProgram&) = delete;

    // Waits until the simulator has written its files, then applies its settings here.
    bool Ready() {
        if (pid_ <= 0) return false;
        const bool written = tavrin::testing_support::WaitUntil(
            [this] {
                return HasContent(folder_ + "sim.env") && HasContent(folder_ + "ServerList.json") &&
                       HasContent(folder_ + "config");
            },
            20000);
        if (!written) return false;
        std::ifstream env(folder_ + "sim.env");
        std::stringstream text;
        text << env.rdbuf();
        ApplySimSettings(text.str());
        return true;
    }

    const std::string& Folder() const { return folder_; }
    pid_t Pid() const { return pid_; }

private:
    static bool HasContent(const std::string& path) {
        std::ifstream file(path);
        return file.good() && file.peek() != std::ifstream::traits_type::eof();
    }

    std::string folder_;
    pid_t pid_ = -1;
};
#endif  // TAVRIN_SIM_PATH

}  // namespace tavrin_test
