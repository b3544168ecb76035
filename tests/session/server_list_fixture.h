#pragma once
// Shared pieces of the server-list tests: a scratch data folder, a capture of the log lines, and
// small document texts.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/log_capture.h"

namespace tavrin_test {

// A fresh folder under /tmp, removed with its contents at the end of the test.
class ScratchFolder {
public:
    ScratchFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "srvlist-XXXXXX").string();
        path_ = mkdtemp(&pattern[0]) != nullptr ? pattern : std::string();
    }
    ~ScratchFolder() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    // The folder with a final "/", as the manager keeps it.
    std::string Dir() const { return path_ + "/"; }
    std::string File(const std::string& name) const { return Dir() + name; }

    void Write(const std::string& name, const std::string& bytes) const {
        std::ofstream out(File(name), std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    std::string Read(const std::string& name) const {
        std::ifstream in(File(name), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    bool Exists(const std::string& name) const { return std::filesystem::exists(File(name)); }

private:
    std::string path_;
};

// One server object of a document.
inline std::string ServerJson(int type, int net, const std::string& host, int port, int backup = 0) {
    return "{\"Type\":" + std::to_string(type) + ",\"Net\":" + std::to_string(net) + ",\"Host\":\"" + host +
           "\",\"Port\":" + std::to_string(port) + ",\"BAK\":" + std::to_string(backup) + "}";
}

// A valid document: `servers` is the body of "ServerList", `extra` more members (with a leading ",").
inline std::string DocumentJson(const std::string& servers, const std::string& extra = "") {
    return "{\"ServerList\":[" + servers + "]" + extra + "}";
}

}  // namespace tavrin_test
