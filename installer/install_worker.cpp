#include "installer/install_worker.h"

#include <cstring>

#include "core/text_helpers.h"
#include "installer/file_sys.h"
#include "installer/process_runner.h"
#include "installer/setup_log.h"

namespace tavrin::setup {
namespace {

// R's front-end script word-splits and glob-expands the expression it passes on, so it holds no
// "*", "?" or "[" and no tab or line break; its arguments follow "--args" and reach R intact.
constexpr char kInstallExpression[] =
    "do.call(function(pkg, lib) install.packages(pkg, lib, repos = NULL, type = 'source'), "
    "as.list(commandArgs(trailingOnly = TRUE)))";

// Runs Rscript; a run that cannot start is logged and leaves an empty output.
void RunRscript(IProcessRunner& runner, const std::vector<std::string>& args, std::string& output, int& exitCode) {
    const int failure = runner.RunCapture(args, output, exitCode);
    if (failure != 0) {
        WriteSetupLog("[Zr_Error][%s]:%s excute fail: %s\n", GetTimeStamp().c_str(), args[0].c_str(),
                      failure > 0 ? std::strerror(failure) : "unknown error");
    }
}

bool InstallOne(const InstallRecord& record, const InstallContext& context) {
    const std::string& rscript = record.RscriptPath;
    if (!context.files.Exists(rscript)) {
        WriteSetupLog("[Zr_Error][%s]:Rscript.exe not exist: %s\n", GetTimeStamp().c_str(), rscript.c_str());
        return false;
    }
    std::string output;
    int exitCode = 0;
    RunRscript(context.runner, LibraryQueryArgs(rscript), output, exitCode);
    const std::string library = ParseLibraryFolder(exitCode, output);
    if (library.empty()) {
        WriteSetupLog("[Zr_Error][%s]:%s .libPath() empty\n", GetTimeStamp().c_str(), rscript.c_str());
        return false;
    }
    const std::string packageFolder = PackageFolderFor(record.Version);
    if (packageFolder.empty()) return false;
    const std::string packageFolderPath = context.programFolder + packageFolder;
    const std::string package = FindPackageZip(context.files, packageFolderPath);
    if (package.empty()) {
        WriteSetupLog("[Zr_Error][%s]:%s not find R zip package\n", GetTimeStamp().c_str(), packageFolderPath.c_str());
        return false;
    }
    output.clear();
    exitCode = 0;
    RunRscript(context.runner, InstallArgs(rscript, package, library), output, exitCode);
    WriteSetupLog("[Zr_Info][%s]:%s excute result: %s\n", GetTimeStamp().c_str(), rscript.c_str(), output.c_str());
    return IsInstalled(exitCode, output, context.files.Exists(library));
}

}  // namespace

int InstallWorker(std::unique_ptr<InstallJob> job, const InstallContext& context) {
    int installed = 0;
    for (const InstallRecord& record : job->Records) {
        if (InstallOne(record, context)) ++installed;
    }
    if (job->Done) job->Done(installed);
    return installed;
}

std::vector<std::string> LibraryQueryArgs(const std::string& rscriptPath) { return {rscriptPath, "-e", ".libPaths()"}; }

std::vector<std::string> InstallArgs(const std::string& rscriptPath, const std::string& packagePath,
                                     const std::string& libraryFolder) {
    return {rscriptPath, "-e", kInstallExpression, packagePath, libraryFolder};
}

std::string ParseLibraryFolder(int exitCode, const std::string& output) {
    if (exitCode != 0 || !HasPrefixNoCase(output, "[1]")) return std::string();
    const size_t open = output.find('"');
    if (open == std::string::npos) return std::string();
    std::string folder;
    for (size_t i = open + 1; i < output.size(); ++i) {
        const char c = output[i];
        if (c == '"') return folder;
        if (c == '\\' && i + 1 < output.size() && (output[i + 1] == '\\' || output[i + 1] == '"')) {
            folder += output[++i];
        } else {
            folder += c;
        }
    }
    return std::string();  // no closing quote
}

std::string FindPackageZip(IFileSys& files, const std::string& folder) {
    std::vector<FolderEntry> entries;
    if (!files.ListFolder(folder, entries)) return std::string();
    for (const FolderEntry& entry : entries) {
        if (!entry.isFolder && HasPrefixNoCase(entry.name, "TavrinR_")) return folder + kPathSeparator + entry.name;
    }
    return std::string();
}

bool IsInstalled(int exitCode, const std::string& output, bool libraryFolderExists) {
    const bool reported = output.find("MD5") != std::string::npos || output.find("DONE (TavrinR)") != std::string::npos;
    return exitCode == 0 && reported && libraryFolderExists;
}

}  // namespace tavrin::setup
