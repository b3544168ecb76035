#pragma once
// Running other programs: R's Rscript, and the desktop's URL opener. Arguments go to the program
// as a list, never through a shell, so no text in them can change what runs.
#include <string>
#include <vector>

namespace tavrin::setup {

class IProcessRunner {
public:
    virtual ~IProcessRunner() = default;
    // Runs the program at argv[0] (a path: no PATH search) with the arguments argv, standard input
    // empty, standard output and standard error together into `output`, read to their end.
    // `exitCode` is the exit status (128 + the signal's number when a signal ended it). Returns 0,
    // or the error number of the failure to start (then `output` is empty and `exitCode` 0).
    virtual int RunCapture(const std::vector<std::string>& argv, std::string& output, int& exitCode) = 0;
    // Runs a program found on PATH with its output discarded and waits for it. Returns 0 when it
    // ran and exited with 0.
    virtual int RunQuiet(const std::vector<std::string>& argv) = 0;
};

class PosixProcessRunner final : public IProcessRunner {
public:
    int RunCapture(const std::vector<std::string>& argv, std::string& output, int& exitCode) override;
    int RunQuiet(const std::vector<std::string>& argv) override;
};

}  // namespace tavrin::setup
