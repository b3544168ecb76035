/*
 * Installs the package into each R of a job, one after the other. For each record InstallOne asks
 * R for its first library folder, checks that answer against R_LIBS, picks the package by version
 * and runs R a second time to install it. The helpers below it build the arguments and interpret
 * R's printed output, because the exit code alone does not settle success. A failed record ends
 * with a reason in its outcome and the next one still gets its turn.
 */
#include "installer/install_worker.h"

#include <cctype>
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
    // A positive failure is read as an errno value. Callers need no separate check: the empty
    // output gives ParseLibraryFolder no folder and IsInstalled no success marker.
    const int failure = runner.RunCapture(args, output, exitCode);
    if (failure != 0) {
        WriteSetupLog("[Zr_Error][%s]:%s excute fail: %s\n", GetTimeStamp().c_str(), args[0].c_str(),
                      failure > 0 ? std::strerror(failure) : "unknown error");
    }
}

// Each check returns early with `problem` set and `installed` still false. The order matters: the
// R_LIBS entries are tested for existence before R is started, while the test for a dropped entry
// needs the library that R names.
InstallOutcome InstallOne(const InstallRecord& record, const InstallContext& context) {
    const std::string& rscript = record.RscriptPath;
    InstallOutcome outcome;
    outcome.rscriptPath = rscript;
    if (!context.files.Exists(rscript)) {
        WriteSetupLog("[Zr_Error][%s]:Rscript.exe not exist: %s\n", GetTimeStamp().c_str(), rscript.c_str());
        outcome.problem = "Rscript not found";
        return outcome;
    }
    const std::string missing = MissingRLibsFolder(context.files, context.rLibs);
    if (!missing.empty()) {
        WriteSetupLog("[Zr_Error][%s]:%s R_LIBS library not exist: %s\n", GetTimeStamp().c_str(), rscript.c_str(),
                      missing.c_str());
        outcome.problem = "the library " + missing + " named in R_LIBS does not exist";
        return outcome;
    }
    std::string output;
    int exitCode = 0;
    RunRscript(context.runner, LibraryQueryArgs(rscript), output, exitCode);
    const std::string library = ParseLibraryFolder(exitCode, output);
    if (library.empty()) {
        WriteSetupLog("[Zr_Error][%s]:%s .libPath() empty\n", GetTimeStamp().c_str(), rscript.c_str());
        outcome.problem = "R named no library folder (.libPaths())";
        return outcome;
    }
    const std::string dropped = DroppedRLibsFolder(context.files, context.rLibs, library);
    if (!dropped.empty()) {
        WriteSetupLog("[Zr_Error][%s]:%s R_LIBS library not in .libPaths(): %s, R's first library: %s\n",
                      GetTimeStamp().c_str(), rscript.c_str(), dropped.c_str(), library.c_str());
        outcome.problem = "R leaves the library " + dropped + " named first in R_LIBS out of .libPaths() " +
                          "(its first is " + library + "): R skips a folder whose name holds a backslash, or bytes " +
                          "that are not text in its locale; rename the folder or name another in R_LIBS";
        return outcome;
    }
    const std::string packageFolder = PackageFolderFor(record.Version);
    if (packageFolder.empty()) {
        outcome.problem = "no package for R below 3.5";
        return outcome;
    }
    // Plain concatenation works because programFolder ends in a separator.
    const std::string packageFolderPath = context.programFolder + packageFolder;
    const std::string package = FindPackageZip(context.files, packageFolderPath);
    if (package.empty()) {
        WriteSetupLog("[Zr_Error][%s]:%s not find R zip package\n", GetTimeStamp().c_str(), packageFolderPath.c_str());
        outcome.problem = "no TavrinR package in " + packageFolderPath;
        return outcome;
    }
    // Both variables still hold the results of the library query. Resetting them keeps the old
    // .libPaths() text from being judged as the output of the installation.
    output.clear();
    exitCode = 0;
    RunRscript(context.runner, InstallArgs(rscript, package, library), output, exitCode);
    WriteSetupLog("[Zr_Info][%s]:%s excute result: %s\n", GetTimeStamp().c_str(), rscript.c_str(), output.c_str());
    // The library folder is looked up after the run, so one that R created while installing
    // counts.
    outcome.installed = IsInstalled(exitCode, output, context.files.Exists(library));
    if (outcome.installed) {
        outcome.library = library;
    } else {
        outcome.problem = "R did not install it into " + library + " (its output is in the log)";
    }
    return outcome;
}

// Whether R expands the R_LIBS entry (path.expand, then Sys.glob) into folders of other names.
bool IsExpandedByR(const std::string& entry) {
    // "~" counts only at the start, the wildcards anywhere. A backslash alone does not count, so
    // such an entry is compared under its literal name.
    return entry[0] == '~' || entry.find_first_of("*?[") != std::string::npos;
}

// Reads the escape of R's print() whose backslash is at `i` into `byte` and moves `i` to the
// escape's last character; false for a sequence that is no escape of R's.
bool ReadEscape(const std::string& text, size_t& i, char& byte) {
    static constexpr struct {
        char letter;
        char byte;
    } kNamed[] = {{'a', '\a'}, {'b', '\b'}, {'f', '\f'}, {'n', '\n'},  {'r', '\r'},
                  {'t', '\t'}, {'v', '\v'}, {'\\', '\\'}, {'"', '"'}, {'\'', '\''}};
    // Reads up to `most` digits of the base and returns how many it found, so that the caller can
    // tell "no digits" from the value 0. A character that is no digit is mapped to `base` itself,
    // which ends the loop.
    const auto digitsAt = [&text](size_t from, size_t most, int base, unsigned& value) {
        size_t count = 0;
        value = 0;
        for (; count < most && from + count < text.size(); ++count) {
            const char d = static_cast<char>(std::tolower(static_cast<unsigned char>(text[from + count])));
            const int digit = d >= '0' && d <= '9' ? d - '0' : d >= 'a' && d <= 'f' ? d - 'a' + 10 : base;
            if (digit >= base) break;
            value = value * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
        }
        return count;
    };
    unsigned value = 0;
    // For "\344" the three digits give 3*64 + 4*8 + 4 = 228, the byte 0xE4. `i` moves on by 3 to
    // the last digit, and the caller's ++i then steps past it. "\400" would be 256, more than a
    // byte holds, and is refused.
    if (const size_t octal = digitsAt(i + 1, 3, 8, value); octal > 0) {  // \0 to \377
        if (value > 0xFF) return false;
        byte = static_cast<char>(value);
        i += octal;
        return true;
    }
    if (text[i + 1] == 'x') {  // \x followed by one or two hex digits
        const size_t hex = digitsAt(i + 2, 2, 16, value);
        if (hex == 0) return false;
        byte = static_cast<char>(value);
        i += 1 + hex;
        return true;
    }
    for (const auto& named : kNamed) {
        if (named.letter == text[i + 1]) {
            byte = named.byte;
            ++i;
            return true;
        }
    }
    // On every failing path `byte` and `i` are untouched, so the caller keeps the backslash and
    // reads the next character as ordinary text.
    return false;
}

}  // namespace

// The worker owns the job until it returns. Report runs after each record, whether installed or
// not, and Done once after the last, also with 0 for an empty job.
int InstallWorker(std::unique_ptr<InstallJob> job, const InstallContext& context) {
    int installed = 0;
    for (const InstallRecord& record : job->Records) {
        const InstallOutcome outcome = InstallOne(record, context);
        if (outcome.installed) ++installed;
        if (context.report) context.report(outcome);
    }
    if (job->Done) job->Done(installed);
    return installed;
}

std::vector<std::string> LibraryQueryArgs(const std::string& rscriptPath) { return {rscriptPath, "-e", ".libPaths()"}; }

std::vector<std::string> InstallArgs(const std::string& rscriptPath, const std::string& packagePath,
                                     const std::string& libraryFolder) {
    // The expression passes the trailing arguments on by position as pkg and lib, so the package
    // must come before the library.
    return {rscriptPath, "-e", kInstallExpression, packagePath, libraryFolder};
}

std::string ParseLibraryFolder(int exitCode, const std::string& output) {
    if (exitCode != 0 || !HasPrefixNoCase(output, "[1]")) return std::string();
    const size_t open = output.find('"');
    if (open == std::string::npos) return std::string();
    std::string folder;
    // An escaped quote is consumed by ReadEscape and so does not end the text: "/a\"b" gives /a"b.
    // Only a bare quote returns the folder; output cut off before it gives an empty result rather
    // than half a path.
    for (size_t i = open + 1; i < output.size(); ++i) {
        const char c = output[i];
        if (c == '"') return folder;
        char byte = c;
        if (c == '\\' && i + 1 < output.size()) ReadEscape(output, i, byte);  // else kept as printed
        folder += byte;
    }
    return std::string();  // no closing quote
}

std::string MissingRLibsFolder(IFileSys& files, const std::string& rLibs) {
    std::vector<std::string> folders;
    SplitString(rLibs, ":", folders);
    for (const std::string& folder : folders) {
        if (IsExpandedByR(folder)) continue;
        if (!files.Exists(folder)) return folder;
    }
    return std::string();
}

std::string DroppedRLibsFolder(IFileSys& files, const std::string& rLibs, const std::string& rLibrary) {
    std::vector<std::string> folders;
    // Without this return, folders[0] below would be read from an empty list.
    if (SplitString(rLibs, ":", folders) == 0) return std::string();
    const std::string& named = folders[0];
    // A pattern may match several folders, and R's first library may be any of them. A pattern
    // without a match gives an empty list, so the entry is reported as dropped.
    const std::vector<std::string> meant = IsExpandedByR(named) ? files.Glob(named) : std::vector<std::string>{named};
    for (const std::string& folder : meant) {
        if (files.IsSameFolder(folder, rLibrary)) return std::string();
    }
    // The entry is returned as written in R_LIBS, not expanded, so that the user can recognise it
    // in the message.
    return named;
}

std::string FindPackageZip(IFileSys& files, const std::string& folder) {
    std::vector<FolderEntry> entries;
    if (!files.ListFolder(folder, entries)) return std::string();
    for (const FolderEntry& entry : entries) {
        // Folders are skipped, so an unpacked "TavrinR_" folder is not taken for the package file.
        if (!entry.isFolder && HasPrefixNoCase(entry.name, "TavrinR_")) return folder + kPathSeparator + entry.name;
    }
    return std::string();
}

// The markers are searched for anywhere in the output, so the lines around them do not matter. All
// three conditions must hold: exit code 0 with "DONE (TavrinR)" still gives false when the library
// folder is absent.
bool IsInstalled(int exitCode, const std::string& output, bool libraryFolderExists) {
    const bool reported = output.find("MD5") != std::string::npos || output.find("DONE (TavrinR)") != std::string::npos;
    return exitCode == 0 && reported && libraryFolderExists;
}

}  // namespace tavrin::setup
