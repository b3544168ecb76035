#pragma once
// The text and command-line front end of TavrinAPISetupForR:
//   TavrinAPISetupForR                      interactive: numbered rows, one command a button or link
//   TavrinAPISetupForR --list               the R installations found, then exit 0
//   TavrinAPISetupForR [--add DIR]... --install all|N,...
//                                           tick all valid rows or rows N (from 1), install; exit 0
//                                           when something was installed, 1 when nothing was
// Usage errors exit with 2.
#include <iosfwd>
#include <string>
#include <vector>

namespace tavrin::setup {

class IFileSys;
class IProcessRunner;
class IRegistry;

struct SetupEnvironment {
    IRegistry& registry;
    IFileSys& files;
    IProcessRunner& runner;
    std::string programFolder;
    bool desktop = false;  // a graphical session: the manual link opens with xdg-open
    std::string rLibs;     // R_LIBS of this process, which every Rscript inherits
};

// Runs the front end over the arguments (without the program name) and returns the exit code.
int RunSetup(const std::vector<std::string>& args, SetupEnvironment& environment, std::istream& in,
             std::ostream& out);

}  // namespace tavrin::setup
