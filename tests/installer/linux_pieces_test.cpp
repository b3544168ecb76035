// The Linux pieces against real folders and processes: the runner, the file view, the registry
// stand-in, the single-instance lock, and the worker running a small fake Rscript end to end.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>

#include "installer/file_sys.h"
#include "installer/install_worker.h"
#include "installer/process_runner.h"
#include "installer/registry.h"
#include "installer/setup_log.h"
#include "installer/single_instance.h"
#include "installer_fakes.h"

namespace tavrin::setup {
namespace {

using test::ReadAll;
using test::TempFolder;

// The script writes 2000 lines of 48 to 51 bytes, 100900 bytes with the last line. That is more
// than the 64 KiB a Linux pipe holds by default, so a runner that waited for the exit before
// reading would hang here.
TEST(PosixProcessRunner, CapturesLongOutputOfBothStreamsAndTheExitStatus) {
    TempFolder folder;
    const std::string script = folder.Write("big.sh",
                                            "#!/bin/sh\n"
                                            "i=0\n"
                                            "while [ $i -lt 2000 ]; do\n"
                                            "  echo \"line $i 0123456789012345678901234567890123456789\"\n"
                                            "  i=$((i+1))\n"
                                            "done\n"
                                            "echo to-stderr >&2\n"
                                            "exit 3\n",
                                            true);
    PosixProcessRunner runner;
    std::string output;
    int exitCode = 0;
    ASSERT_EQ(runner.RunCapture({script}, output, exitCode), 0);
    EXPECT_EQ(exitCode, 3);
    EXPECT_GT(output.size(), 64u * 1024u);
    // rfind with position 0 can match only at the very start, so nothing may come before the first
    // line.
    EXPECT_EQ(output.rfind("line 0 ", 0), 0u);
    EXPECT_NE(output.find("line 1999 0123"), std::string::npos);
    // "to-stderr\n" is 10 characters long. Finding it last shows that both streams arrive in one
    // text, in the order they were written.
    EXPECT_EQ(output.substr(output.size() - 10), "to-stderr\n");
}

TEST(PosixProcessRunner, ArgumentsArriveUnchangedWithoutAShell) {
    TempFolder folder;
    const std::string script = folder.Write("args.sh", "#!/bin/sh\nfor a in \"$@\"; do printf '<%s>\\n' \"$a\"; done\n", true);
    const std::string marker = folder.path() + "/touched";
    PosixProcessRunner runner;
    std::string output;
    int exitCode = -1;
    // Each argument holds something a shell would split, expand or drop: a space, quotes, a
    // command substitution, a semicolon and, last, an empty text that must still arrive as "<>".
    ASSERT_EQ(runner.RunCapture({script, "a b", "it's", "\"q\"", "$(touch " + marker + ")", "; rm -rf /", ""}, output,
                                exitCode),
              0);
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(output, "<a b>\n<it's>\n<\"q\">\n<$(touch " + marker + ")>\n<; rm -rf />\n<>\n");
    // The file would exist if any shell had expanded the "$(touch ...)" argument.
    EXPECT_FALSE(PosixFileSys().Exists(marker));
}

TEST(PosixProcessRunner, ReportsAProgramThatCannotStart) {
    TempFolder folder;
    PosixProcessRunner runner;
    // Both results start with leftover values, so the checks below prove that a failed start
    // resets them instead of leaving them alone.
    std::string output = "stale";
    int exitCode = 7;
    EXPECT_EQ(runner.RunCapture({folder.path() + "/no-such-Rscript"}, output, exitCode), ENOENT);
    EXPECT_EQ(output, "");
    EXPECT_EQ(exitCode, 0);
    // Written without the executable mode: the file exists, yet starting it must report an error.
    // Which error is left open.
    const std::string notExecutable = folder.Write("plain.txt", "x");
    EXPECT_NE(runner.RunCapture({notExecutable}, output, exitCode), 0);
    EXPECT_NE(runner.RunQuiet({"no-such-program-tavrin"}), 0);
    // A bare name with no folder must be found through PATH, as "true" is here.
    EXPECT_EQ(runner.RunQuiet({"true"}), 0);
}

TEST(PosixFileSys, ListsFoldersAndFindsItsOwnProgram) {
    TempFolder folder;
    folder.Write("R4.2/TavrinR_1.0.tar.gz", "package");
    folder.Folder("R4.2/TavrinR_sub");
    PosixFileSys files;
    std::vector<FolderEntry> entries;
    ASSERT_TRUE(files.ListFolder(folder.path() + "/R4.2", entries));
    // Exactly the file and the sub folder: "." and ".." must not be listed.
    ASSERT_EQ(entries.size(), 2u);
    // Both entries begin with "TavrinR_", but the folder has to be passed over as a package.
    EXPECT_EQ(FindPackageZip(files, folder.path() + "/R4.2"), folder.path() + "/R4.2/TavrinR_1.0.tar.gz");
    EXPECT_FALSE(files.ListFolder(folder.path() + "/none", entries));
    EXPECT_FALSE(files.IsExecutableFile(folder.path() + "/R4.2/TavrinR_1.0.tar.gz"));
    EXPECT_TRUE(files.Exists(folder.path() + "/R4.2/TavrinR_sub"));
    // The expected name is that of the test program itself, so renaming its build target means
    // changing this text.
    EXPECT_EQ(files.ModulePath().substr(files.ModulePath().rfind('/') + 1), "tests_installer");
}

TEST(PosixFileSys, KnowsAFolderByEveryPathAndGlobsAsR) {
    TempFolder folder;
    const std::string plain = folder.Folder("plain");
    const std::string backslash = folder.Folder("a\\b");
    const std::string file = folder.Write("file", "x");
    ASSERT_EQ(::symlink(plain.c_str(), (folder.path() + "/link").c_str()), 0);
    PosixFileSys files;
    // The other path goes through a symbolic link and ends in a slash; comparing the texts would
    // call the two different.
    EXPECT_TRUE(files.IsSameFolder(plain, folder.path() + "/link/"));
    EXPECT_TRUE(files.IsSameFolder(backslash + "/../plain/.", plain));
    EXPECT_FALSE(files.IsSameFolder(plain, backslash));
    EXPECT_FALSE(files.IsSameFolder(file, file));  // no folder
    EXPECT_FALSE(files.IsSameFolder(folder.path() + "/none", folder.path() + "/none"));
    // Paths that name no folder are not the same folder, even when the two texts are equal.
    EXPECT_FALSE(files.IsSameFolder("", ""));

    using Paths = std::vector<std::string>;
    // "[lp]*" takes "link" and "plain" and leaves out "file" and "a\b". The result is compared in
    // order, so it has to be sorted.
    EXPECT_EQ(files.Glob(folder.path() + "/[lp]*"), (Paths{folder.path() + "/link", plain}));
    EXPECT_EQ(files.Glob(backslash), Paths{});  // "\\b" matches "b", and there is no folder "ab"
    // After C++ unescaping the pattern holds two backslashes, which glob reads as one literal
    // backslash, so it finds the folder "a\b".
    EXPECT_EQ(files.Glob(folder.path() + "/a\\\\b"), Paths{backslash});
    const char* home = std::getenv("HOME");
    // Copied because setenv may invalidate the text getenv returned; afterwards `home` is used
    // only to tell an unset variable from a set one.
    const std::string savedHome = home != nullptr ? home : "";
    setenv("HOME", folder.path().c_str(), 1);
    // The result is taken while HOME is changed and checked after HOME is put back, so later tests
    // see the old environment.
    const Paths inHome = files.Glob("~/pl*");
    if (home != nullptr) {
        setenv("HOME", savedHome.c_str(), 1);
    } else {
        unsetenv("HOME");
    }
    EXPECT_EQ(inHome, Paths{plain});
}

// An R home in the folder: the base package's DESCRIPTION and, when asked, a bin/Rscript.
std::string MakeRHome(const TempFolder& folder, const std::string& home, const std::string& version,
                      const std::string& rscript = "#!/bin/sh\nexit 0\n") {
    folder.Write(home + "/library/base/DESCRIPTION", "Package: base\nVersion: " + version + "\nPriority: base\n");
    // An empty `rscript` leaves the home without a program to run. Such a home is still found, but
    // its record is not valid.
    if (!rscript.empty()) folder.Write(home + "/bin/Rscript", rscript, true);
    return folder.path() + "/" + home;
}

// Five homes are found, each through a different rule: a fixed place, two under a version root,
// one on the search path and one from the extra list.
TEST(LinuxRRegistry, FindsHomesByTheirBasePackage) {
    TempFolder folder;
    const std::string debian = MakeRHome(folder, "usr/lib/R", "4.2.2");
    MakeRHome(folder, "opt/R/4.3.1/lib/R", "4.3.1");
    MakeRHome(folder, "opt/R/3.4.4/lib/R", "3.4.4");
    folder.Folder("opt/R/broken/lib/R");  // no DESCRIPTION: not an R home
    const std::string onPath = MakeRHome(folder, "rig/4.4.0", "4.4.0");
    folder.Folder("bin");
    // The search path holds only a link to Rscript. The home expected below is the link's target,
    // so the link must be followed before the home is worked out.
    ASSERT_EQ(::symlink((onPath + "/bin/Rscript").c_str(), (folder.path() + "/bin/Rscript").c_str()), 0);
    const std::string extra = MakeRHome(folder, "home/u/R-4.2.2", "4.2.2", "");  // no Rscript

    PosixFileSys files;
    RHomeSearch search;
    // The second folder does not exist, and the third is the first spelled another way:
    // "usr/lib/R/../R" is "usr/lib/R". Neither may add an entry.
    search.homes = {debian, folder.path() + "/usr/local/lib/R", debian + "/../R"};
    search.versionRoots = {folder.path() + "/opt/R"};
    search.searchPath = "/nonexistent:" + folder.path() + "/bin";
    // "::" makes an empty entry between the two homes, and `debian` is already known. Both must be
    // passed over.
    search.extraHomes = extra + "::" + debian;
    LinuxRRegistry registry(files, search);
    using Homes = std::vector<std::pair<std::string, std::string>>;
    // The result follows the order of the sources, and within the version root 3.4.4 comes before
    // 4.3.1. The second 4.2.2 becomes "4.2.2_2" so that keys stay unique.
    EXPECT_EQ(registry.Homes(), (Homes{{"4.2.2", debian},
                                       {"3.4.4", folder.path() + "/opt/R/3.4.4/lib/R"},
                                       {"4.3.1", folder.path() + "/opt/R/4.3.1/lib/R"},
                                       {"4.4.0", onPath},
                                       {"4.2.2_2", extra}}));

    std::vector<InstallRecord> records;
    ScanRegisteredR(registry, files, records);
    // Dropping 3.4.4 moves the rest up: index 1 is 4.3.1, 2 is 4.4.0 and 3 is the second 4.2.2.
    ASSERT_EQ(records.size(), 4u);  // 3.4.4 is too old
    EXPECT_EQ(records[0].Name, "R-4.2.2");
    EXPECT_EQ(records[0].Path, debian + "/");
    EXPECT_TRUE(records[0].Valid);
    EXPECT_EQ(records[2].Path, onPath + "/");
    EXPECT_EQ(records[3].Name, "R-4.2.2_2");
    // The suffix "_2" belongs to the name alone: the version number is still 422, from 4.2.2.
    EXPECT_EQ(records[3].Version, 422);
    EXPECT_FALSE(records[3].Valid);
}

TEST(LinuxRRegistry, TakesExtraHomesFromTheSetting) {
    TempFolder folder;
    const std::string home = MakeRHome(folder, "R-4.3.0", "4.3.0");
    setenv("TAVRIN_R_HOMES", home.c_str(), 1);
    // The setting is read during this call, so the variable can be removed before the checks.
    const RHomeSearch search = RHomeSearch::FromSystem();
    unsetenv("TAVRIN_R_HOMES");
    EXPECT_EQ(search.extraHomes, home);
    // The extra homes are kept apart and do not replace the fixed places.
    EXPECT_EQ(search.homes, (std::vector<std::string>{"/usr/lib/R", "/usr/local/lib/R"}));
}

TEST(SingleInstance, SecondHolderIsRefusedUntilTheFirstEnds) {
    TempFolder folder;
    const std::string lock = folder.path() + "/setup.lock";
    {
        // The inner block ends the life of both holders before the next attempt. The second object
        // is in the same process, so the lock must also exclude its own process, which fcntl
        // record locks would not do.
        SingleInstance first(lock);
        ASSERT_TRUE(first.Acquired());
        SingleInstance second(lock);
        EXPECT_FALSE(second.Acquired());
    }
    SingleInstance again(lock);
    EXPECT_TRUE(again.Acquired());
    // A link planted at the lock's name is not followed.
    const std::string planted = folder.path() + "/planted.lock";
    ASSERT_EQ(::symlink((folder.path() + "/elsewhere").c_str(), planted.c_str()), 0);
    EXPECT_FALSE(SingleInstance(planted).Acquired());
    // The link's target did not exist before, so a file there would mean that the lock had been
    // opened through the link.
    EXPECT_FALSE(PosixFileSys().Exists(folder.path() + "/elsewhere"));
}

// A fake Rscript: answers ".libPaths()" with the library named in its environment, and an
// installation by echoing its arguments and R's last line; "fail" in the package path fails.
constexpr char kFakeRscript[] =
    "#!/bin/sh\n"
    "if [ \"$2\" = \".libPaths()\" ]; then printf '[1] \"%s\" \"/usr/lib/R/library\"\\n' \"$FAKE_R_LIBRARY\"; exit 0; fi\n"
    "printf 'pkg=<%s>\\nlib=<%s>\\n' \"$3\" \"$4\"\n"
    "case \"$3\" in *fail*) echo 'Warning: installation of package had non-zero exit status'; exit 0;; esac\n"
    "printf '* installing *binary* package \\342\\200\\230TavrinR\\342\\200\\231 ...\\n* DONE (TavrinR)\\n'\n";

// Uses the real file view, runner and log; only R is replaced by a shell script. Spaces and quotes
// in the folder names check that paths pass through every step unchanged.
TEST(InstallWorkerOnLinux, RunsAFakeRscriptEndToEnd) {
    TempFolder folder;
    // The final slash is needed: the expected log below joins this folder and "R4.2/..." directly.
    const std::string programFolder = folder.Folder("setup it's") + "/";
    folder.Write("setup it's/R4.2/TavrinR_1.0_R_x86_64-pc-linux-gnu.tar.gz", "package");
    const std::string library = folder.Folder("lib 'quoted'");
    // The script reads the library from its environment, which it inherits from this process, so
    // the variable has to be set before the worker runs.
    setenv("FAKE_R_LIBRARY", library.c_str(), 1);
    // The log object is shared by the whole process, so its folder is set for this test and reset
    // after the worker returns.
    InitSetupLog().SetFolder(programFolder);

    PosixFileSys files;
    PosixProcessRunner runner;
    InstallRecord record = MakeUserRecord(files, MakeRHome(folder, "R-4.2.2", "4.2.2", kFakeRscript));
    ASSERT_TRUE(record.Valid);
    auto job = std::make_unique<InstallJob>();
    job->Records = {record};
    // The worker takes ownership of the job and returns how many installations succeeded. The
    // record is for R 4.2.2, so the package comes from the "R4.2" folder.
    const int installed = InstallWorker(std::move(job), InstallContext{files, runner, programFolder, "", {}});
    unsetenv("FAKE_R_LIBRARY");
    InitSetupLog().SetFolder(std::string());
    EXPECT_EQ(installed, 1);

    // The script prints its third and fourth arguments and ends its lines with "\n"; the log is
    // expected to hold them with "\r\n".
    const std::string log = ReadAll(programFolder + "TavrinAPIRSetUp.txt");
    // The package path and the library reach R as arguments; R's UTF-8 quotes are GBK A1 AE / A1 AF.
    EXPECT_NE(log.find("excute result: pkg=<" + programFolder + "R4.2/TavrinR_1.0_R_x86_64-pc-linux-gnu.tar.gz>\r\n"
                       "lib=<" + library + ">\r\n"
                       "* installing *binary* package \xA1\xAE" "TavrinR\xA1\xAF ...\r\n* DONE (TavrinR)\r\n\r\n"),
              std::string::npos)
        << log;
}

// The program itself, as a user runs it: a copy in a folder of its own, with its package folder.
class SetupProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The program takes its package folder and writes its log beside itself, so each test runs
        // a copy in a folder of its own.
        program_ = folder_.Folder("setup") + "/TavrinAPISetupForR";
        std::filesystem::copy_file(TAVRIN_SETUP_PATH, program_);
    }
    int Run(const std::string& arguments, std::string& output) {
        // `environment_` and `arguments` go in unquoted because they may hold several words, so
        // the caller quotes any text inside them. XDG_RUNTIME_DIR points at the test's own folder,
        // where the lock file goes, so a copy running elsewhere does not get in the way.
        const std::string command = "env " + environment_ + " XDG_RUNTIME_DIR=" + Quote(folder_.path()) +
                                    " PATH=" + Quote(path_) + " FAKE_R_LIBRARY=" + Quote(library_) +
                                    " R_LIBS=" + Quote(library_) + " TAVRIN_R_HOMES=" + Quote(homes_) + " " +
                                    Quote(program_) + " " + arguments + " </dev/null 2>&1";
        return Shell(command, output);
    }
    // Runs a command line of the test's own through sh, its output appended to `output`.
    static int Shell(const std::string& command, std::string& output) {
        // Returns the exit status, or -1 when the pipe could not be opened or the command did not
        // exit normally. `output` is not cleared first, so a caller that reuses it sees the
        // earlier text too.
        FILE* pipe = ::popen(command.c_str(), "r");
        if (pipe == nullptr) return -1;
        char block[4096];
        size_t got = 0;
        while ((got = std::fread(block, 1, sizeof block, pipe)) > 0) output.append(block, got);
        // Closing waits for the command to end, so this comes after the read loop has seen the end
        // of the output.
        const int status = ::pclose(pipe);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // The test's own command line goes through sh: each text in single quotes.
    static std::string Quote(const std::string& text) {
        std::string quoted = "'";
        // A single quote cannot be escaped inside single quotes, so the text is closed, an escaped
        // quote is added and the text is opened again: it's becomes 'it'\''s'.
        for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return quoted + "'";
    }
    // The number of the listed row that shows `path` (R homes of the machine may come first).
    static std::string RowNumberOf(const std::string& listing, const std::string& path) {
        // The slash and space after the path make it match as a whole, so "/x/R-4.2" is not found
        // in the row of "/x/R-4.2.2".
        const size_t at = listing.find(path + "/ ");
        if (at == std::string::npos) return "0";
        // On the first line rfind finds no line break and returns npos; adding 1 wraps it to 0,
        // the start of the text.
        const size_t lineStart = listing.rfind('\n', at) + 1;
        // Skips the two characters that open a row and takes everything up to the dot. If the line
        // starts at 0 and the dot is at 4, the length is 4 - 0 - 2 = 2, a two-digit number.
        return listing.substr(lineStart + 2, listing.find('.', lineStart) - lineStart - 2);
    }
    TempFolder folder_;
    std::string program_;
    std::string homes_;
    std::string library_;
    // Nothing is found through PATH by default, so an Rscript that the machine has there does not
    // join the list. The tests that run the real R set a working path.
    std::string path_ = "/nonexistent";
    std::string environment_;  // more NAME=value words for env
};

TEST_F(SetupProgramTest, ListsAndRefusesUsageErrors) {
    const std::string valid = MakeRHome(folder_, "R-4.2.2", "4.2.2", kFakeRscript);
    const std::string invalid = MakeRHome(folder_, "R-4.3.0", "4.3.0", "");
    homes_ = valid + ":" + invalid;
    std::string listing;
    ASSERT_EQ(Run("--list", listing), 0) << listing;
    const std::string validRow = RowNumberOf(listing, valid);
    const std::string invalidRow = RowNumberOf(listing, invalid);
    // A valid row shows a box to tick; an invalid one has blanks in its place and the word
    // "invalid" at the end.
    EXPECT_NE(listing.find(validRow + ". [ ] " + valid + "/   R-4.2.2"), std::string::npos) << listing;
    EXPECT_NE(listing.find(invalidRow + ".     " + invalid + "/   R-4.3.0  invalid"), std::string::npos) << listing;

    std::string output;
    // Status 2 means that the command line was refused: here the list of rows is absent.
    EXPECT_EQ(Run("--install", output), 2);
    EXPECT_EQ(Run("--bogus", output), 2);
    EXPECT_EQ(Run("--install " + invalidRow, output), 2) << output;  // an invalid row cannot be ticked
    EXPECT_EQ(Run("--install 99", output), 2) << output;
    // Shell appends, so the messages of the refused runs are dropped before the text of the failed
    // installation is checked.
    output.clear();
    // No package beside the program: the installation fails.
    library_ = folder_.Folder("lib");
    EXPECT_EQ(Run("--install " + validRow, output), 1) << output;
    EXPECT_NE(output.find("安装失败"), std::string::npos) << output;
    // R 4.2.2 leads to the folder "R4.2" beside the copied program, and the log appears in that
    // same place.
    EXPECT_NE(ReadAll(folder_.path() + "/setup/TavrinAPIRSetUp.txt").find("/setup/R4.2 not find R zip package\r\n"),
              std::string::npos);
}

TEST_F(SetupProgramTest, InstallsIntoTheFirstLibraryAndExitsWithZero) {
    const std::string home = MakeRHome(folder_, "R-4.2.2", "4.2.2", kFakeRscript);
    homes_ = home;
    library_ = folder_.Folder("it's a library");
    folder_.Write("setup/R4.2/TavrinR_1.0_R_x86_64-pc-linux-gnu.tar.gz", "package");
    std::string listing;
    ASSERT_EQ(Run("--list", listing), 0);
    // Turned into a number because the row after it is needed too: if the home is row 3, the
    // command below ticks "3,4".
    const int listed = std::stoi(RowNumberOf(listing, home));
    // The same home added by hand becomes the next row; both are installed.
    std::string output;
    EXPECT_EQ(Run("--add " + Quote(home) + " --install " + std::to_string(listed) + "," + std::to_string(listed + 1),
                  output),
              0)
        << output;
    EXPECT_NE(output.find("TavrinR 安装成功"), std::string::npos) << output;
    const std::string installedLine = "已安装到 (installed into) " + library_ + "  [" + home + "/bin/Rscript]\n";
    // The same line has to appear twice, once for each ticked row, so the second search begins one
    // character after the first match.
    const size_t first = output.find(installedLine);
    EXPECT_NE(first, std::string::npos) << output;
    EXPECT_NE(output.find(installedLine, first + 1), std::string::npos) << "one line for each R\n" << output;
    const std::string log = ReadAll(folder_.path() + "/setup/TavrinAPIRSetUp.txt");
    // find has to return 0, so the log begins with this mark and not merely contains it.
    EXPECT_EQ(log.find("[Zr_Info]["), 0u) << log;
    EXPECT_NE(log.find("lib=<" + library_ + ">\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("lib=<", log.find("lib=<") + 1), std::string::npos) << "two installations";
}

// With Debian's R on the machine: a small package named TavrinR, built the way the build makes the
// real one, goes into a library first in .libPaths() whose path holds "'", and loads from there.
// Slow: R builds and installs the package (about 35 s).
TEST_F(SetupProgramTest, InstallsIntoDebiansR) {
    const std::string rHome = "/usr/lib/R";
    if (!PosixFileSys().IsExecutableFile(rHome + "/bin/Rscript")) GTEST_SKIP() << "R is not installed";
    folder_.Write("src/TavrinR/DESCRIPTION",
                  "Package: TavrinR\nVersion: 0.0.1\nTitle: Setup Test\nDescription: Setup test.\nLicense: GPL-2\n"
                  "Author: t\nMaintainer: t <t@example.org>\n");
    folder_.Write("src/TavrinR/NAMESPACE", "export(hello)\n");
    folder_.Write("src/TavrinR/R/hello.R", "hello <- function() cat('hello from TavrinR\\n')\n");
    const std::string packageFolder = folder_.Folder("setup/R4.2");
    // R's own start script and the package build call ordinary system tools, which the default
    // path would hide from them.
    path_ = "/usr/bin:/bin";
    std::string built;
    // INSTALL --build leaves the finished package in the current folder, hence the cd into the
    // package folder. The installation that comes with it goes to "build-lib", so it cannot pass
    // for the one the setup program makes later.
    ASSERT_EQ(Shell("cd " + Quote(packageFolder) + " && " + rHome + "/bin/R CMD INSTALL --build -l " +
                        Quote(folder_.Folder("build-lib")) + " " + Quote(folder_.path() + "/src/TavrinR") + " 2>&1",
                    built),
              0)
        << built;

    library_ = folder_.Folder("it's a library");
    std::string listing;
    ASSERT_EQ(Run("--list", listing), 0);
    const std::string row = RowNumberOf(listing, rHome);
    ASSERT_NE(listing.find(row + ". [ ] " + rHome + "/   R-"), std::string::npos) << listing;
    // The package was put into "R4.2", so another R version would look in a different folder; this
    // stops the test with a clear message first.
    ASSERT_NE(listing.find(rHome + "/   R-4.2"), std::string::npos) << "Debian 12 ships R 4.2\n" << listing;
    std::string output;
    EXPECT_EQ(Run("--install " + row, output), 0) << output;
    const std::string log = ReadAll(folder_.path() + "/setup/TavrinAPIRSetUp.txt");
    EXPECT_EQ(log.find("[Zr_Info]["), 0u) << log;
    EXPECT_NE(log.find(rHome + "/bin/Rscript excute result: "), std::string::npos) << log;
    EXPECT_NE(log.find("* DONE (TavrinR)\r\n"), std::string::npos) << log;

    PosixProcessRunner runner;
    // The child inherits this environment, so R puts the library first when it looks for the
    // package.
    setenv("R_LIBS", library_.c_str(), 1);
    std::string loaded;
    int exitCode = -1;
    // find.package prints the folder the package was loaded from, which rules out a copy in
    // another library. cat adds no line break, so the expected text ends without one.
    runner.RunCapture({rHome + "/bin/Rscript", "-e", "library(TavrinR); hello(); cat(find.package('TavrinR'))"}, loaded,
                      exitCode);
    unsetenv("R_LIBS");
    EXPECT_EQ(exitCode, 0) << loaded;
    EXPECT_EQ(loaded, "hello from TavrinR\n" + library_ + "/TavrinR");
}

// With Debian's R: R_LIBS names an existing folder that R leaves out of .libPaths() (a backslash in
// its name; under C.UTF-8 a byte that is not UTF-8). The program refuses and says why, and the
// package goes into no library: not into the next one, here a user library of the test's own
// (without it Debian's site library, a system library when run as root).
TEST_F(SetupProgramTest, RefusesALibraryThatRLeavesOut) {
    const std::string rHome = "/usr/lib/R";
    if (!PosixFileSys().IsExecutableFile(rHome + "/bin/Rscript")) GTEST_SKIP() << "R is not installed";
    // A source package that R installs as it is.
    folder_.Write("src/TavrinR/DESCRIPTION",
                  "Package: TavrinR\nVersion: 0.0.1\nTitle: Setup Test\nDescription: Setup test.\nLicense: GPL-2\n"
                  "Author: t\nMaintainer: t <t@example.org>\n");
    folder_.Write("src/TavrinR/NAMESPACE", "export(hello)\n");
    folder_.Write("src/TavrinR/R/hello.R", "hello <- function() cat('hello from TavrinR\\n')\n");
    std::string packed;
    // With -C the archive holds "TavrinR/" at its top, without the path of the temporary folder.
    ASSERT_EQ(Shell("tar czf " + Quote(folder_.Folder("setup/R4.2") + "/TavrinR_0.0.1.tar.gz") + " -C " +
                        Quote(folder_.path() + "/src") + " TavrinR 2>&1",
                    packed),
              0)
        << packed;
    path_ = "/usr/bin:/bin";
    // This folder has to exist: R leaves missing folders out of .libPaths(), and the message
    // checked below names this one as R's first library.
    const std::string next = folder_.Folder("next library");
    environment_ = "LC_ALL=C.UTF-8 R_LIBS_USER=" + Quote(next);

    // In UTF-8 the byte E4 opens a three-byte character, but a space follows it, so the name is
    // not valid text. The first name holds a single backslash.
    for (const char* name : {"back\\slash library", "not \xE4 UTF-8"}) {
        SCOPED_TRACE(name);
        library_ = folder_.Folder(name);
        std::string listing;
        ASSERT_EQ(Run("--list", listing), 0);
        const std::string row = RowNumberOf(listing, rHome);
        std::string output;
        EXPECT_EQ(Run("--install " + row, output), 1) << output;
        EXPECT_NE(output.find("未安装 (not installed): R leaves the library " + library_ +
                              " named first in R_LIBS out of .libPaths() (its first is " + next + "): R skips a folder "
                              "whose name holds a backslash, or bytes that are not text in its locale"),
                  std::string::npos)
            << output;
        // Looks at the folders themselves: the package reached neither the refused library nor the
        // one R would have used instead.
        EXPECT_TRUE(std::filesystem::is_empty(next));
        EXPECT_TRUE(std::filesystem::is_empty(library_));
    }
    const std::string log = ReadAll(folder_.path() + "/setup/TavrinAPIRSetUp.txt");
    // This line comes from the first pass and is still there after the second, so the log keeps
    // the text of earlier runs.
    EXPECT_NE(log.find(rHome + "/bin/Rscript R_LIBS library not in .libPaths(): " + folder_.path() + "/back\\slash"),
              std::string::npos)
        << log;
    // The log covers both passes, so neither of them got as far as the installation.
    EXPECT_EQ(log.find("excute result"), std::string::npos) << "R was asked to install\n" << log;
}

TEST_F(SetupProgramTest, SecondStartSaysSoAndExitsWithOne) {
    // The test itself holds the lock that the program will ask for: same folder, through
    // XDG_RUNTIME_DIR, and same file name. It stays held until the test ends.
    SingleInstance first(folder_.path() + "/TavrinAPISetupForR.lock");
    ASSERT_TRUE(first.Acquired());
    std::string output;
    EXPECT_EQ(Run("--list", output), 1);
    // The whole output is compared, so the program must stop before it lists anything.
    EXPECT_EQ(output, "TavrinAPISetupForR is already running\n");
}

}  // namespace
}  // namespace tavrin::setup
