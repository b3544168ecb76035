// The client's settings taken from the simulator's "sim.env", for the tests and benchmarks that
// run the library against a simulator in-process.
#pragma once

#include <stdlib.h>

#include <sstream>
#include <string>

namespace tavrin_test {

// Applies the `export NAME=VALUE` lines of a "sim.env" text to this process's environment
// (values may be single-quoted the way a shell reads them).
inline void ApplySimSettings(const std::string& text) {
    std::istringstream lines(text);
    std::string line;
    const std::string prefix = "export ";
    while (std::getline(lines, line)) {
        if (line.compare(0, prefix.size(), prefix) != 0) continue;
        const size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        const std::string name = line.substr(prefix.size(), equals - prefix.size());
        const std::string raw = line.substr(equals + 1);
        std::string value;
        bool quoted = false;
        for (size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '\'') {
                quoted = !quoted;
            } else if (!quoted && raw[i] == '\\' && i + 1 < raw.size()) {
                value += raw[++i];
            } else {
                value += raw[i];
            }
        }
        setenv(name.c_str(), value.c_str(), 1);
    }
}

}  // namespace tavrin_test
