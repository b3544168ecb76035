#pragma once
// The install worker: for each chosen R, ask it for its library folder, find the package built for
// its version beside the program and have that R install it.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "installer/install_record.h"

namespace tavrin::setup {

class IFileSys;
class IProcessRunner;

// What one start of the installation hands to its worker.
struct InstallJob {
    std::vector<InstallRecord> Records;  // copies of the records both valid and ticked, in list order
    // Reports the number of records installed; empty when nobody waits for the result any more.
    std::function<void(int installed)> Done;
};

// What became of one record of a job.
struct InstallOutcome {
    std::string rscriptPath;
    bool installed = false;
    std::string library;  // installed: the library folder the package went into
    std::string problem;  // not installed: why, in a few words
};

// What the worker works with besides its job.
struct InstallContext {
    IFileSys& files;
    IProcessRunner& runner;
    std::string programFolder;  // ends in a separator; the package folders lie in it
    std::string rLibs;          // R_LIBS as every Rscript inherits it
    // Told of each record's outcome as it ends, on the worker's thread; may be empty.
    std::function<void(const InstallOutcome&)> report;
};

// Installs every record of the job in order, logs each step's failure and each installation's
// output, reports each outcome, then calls job->Done with the number installed. Returns that number.
int InstallWorker(std::unique_ptr<InstallJob> job, const InstallContext& context);

// Rscript's arguments that print R's library folders.
std::vector<std::string> LibraryQueryArgs(const std::string& rscriptPath);

// Rscript's arguments that install the package file into the library folder. Both paths are
// trailing arguments that the R expression reads with commandArgs(), never parts of R code.
std::vector<std::string> InstallArgs(const std::string& rscriptPath, const std::string& packagePath,
                                     const std::string& libraryFolder);

// The first library folder of ".libPaths()"'s output: the first quoted text of an output that
// begins with "[1]" (any case), with R's escapes read back into the bytes of the path (R prints
// bytes its locale cannot show as octal or hex escapes, "\344\270\255" under LANG=C). Empty when
// the run failed (exit code not 0) or the output gives none.
std::string ParseLibraryFolder(int exitCode, const std::string& output);

// The first folder named in R_LIBS (":"-separated) that does not exist, or empty. R leaves such a
// folder out of .libPaths() without a word, and the package would go into the next library.
// Entries that R expands itself (a leading "~", the wildcards "*?[") are left to R.
std::string MissingRLibsFolder(IFileSys& files, const std::string& rLibs);

// The first folder named in R_LIBS when R left it out of .libPaths(): `rLibrary`, R's first library,
// is not that folder (nor, for an entry that R expands, one of the folders it matches). R globs
// every entry, so it drops an existing folder whose name holds a backslash, or bytes that are not
// text in R's locale, and the package would go into the next library. Empty when R took it or
// R_LIBS names no folder.
std::string DroppedRLibsFolder(IFileSys& files, const std::string& rLibs, const std::string& rLibrary);

// The first entry of the folder, in the file system's order, that is a file whose name begins
// with "TavrinR_" (any case), as folder + "/" + name; empty when there is none.
std::string FindPackageZip(IFileSys& files, const std::string& folder);

// R reports a finished installation with an "MD5" line (a Windows zip) or "DONE (TavrinR)" (a
// package tarball); install.packages exits with 0 even when it failed, so the output and the
// library folder decide as well.
bool IsInstalled(int exitCode, const std::string& output, bool libraryFolderExists);

}  // namespace tavrin::setup
