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
#include "tests/scratch_folder.h"

namespace tavrin_test {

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
