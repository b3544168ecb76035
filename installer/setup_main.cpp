// TavrinAPISetupForR: installs the R package TavrinR into the R installations of this machine.
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "installer/file_sys.h"
#include "installer/process_runner.h"
#include "installer/program_folder.h"
#include "installer/registry.h"
#include "installer/setup_front_end.h"
#include "installer/setup_log.h"
#include "installer/single_instance.h"

// Takes the per-user lock, then builds the file, process and registry objects on the stack and
// lends them by reference to RunSetup, whose result becomes the exit code.
int main(int argc, char** argv) {
    using namespace tavrin::setup;
    // A named local, so the lock is held until main returns; a temporary would release it at once.
    SingleInstance instance(SingleInstance::DefaultLockPath());
    if (!instance.Acquired()) {
        std::cerr << "TavrinAPISetupForR is already running\n";
        return 1;
    }
    PosixFileSys files;
    PosixProcessRunner runner;
    const std::string programFolder = ProgramFolderOf(files.ModulePath());
    // Comes before RunSetup because log lines written earlier would go to the current directory.
    InitSetupLog().SetFolder(programFolder);
    LinuxRRegistry registry(files, RHomeSearch::FromSystem());

    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const char* rLibs = std::getenv("R_LIBS");
    // A display variable that is set but empty counts as no graphical session; an unset R_LIBS
    // becomes an empty string, since std::string cannot be built from null.
    SetupEnvironment environment{registry, files, runner, programFolder,
                                 (display != nullptr && *display != '\0') || (wayland != nullptr && *wayland != '\0'),
                                 rLibs != nullptr ? rLibs : ""};
    return RunSetup(std::vector<std::string>(argv + 1, argv + argc), environment, std::cin, std::cout);
}
