// The install worker over fakes: its argument lists, its reading of R's output, the package
// lookup, the success rule and the log lines it leaves.
#include "installer/install_worker.h"

#include <gtest/gtest.h>

#include "installer/setup_log.h"
#include "installer_fakes.h"

namespace tavrin::setup {
namespace {

using test::FakeFileSys;
using test::FakeProcessRunner;
using test::ReadAll;
using test::TempFolder;

// InstallArgs must produce this text exactly, as it is compared whole. The expression is constant:
// commandArgs(trailingOnly = TRUE) gives R the two paths that follow it on the command line, and
// do.call hands them to pkg and lib by position. With repos = NULL, install.packages takes pkg as
// a local file.
constexpr char kExpression[] =
    "do.call(function(pkg, lib) install.packages(pkg, lib, repos = NULL, type = 'source'), "
    "as.list(commandArgs(trailingOnly = TRUE)))";

TEST(InstallArgs, PathsTravelAsArgumentsNotAsRCode) {
    EXPECT_EQ(LibraryQueryArgs("/opt/R 4/bin/Rscript"),
              (std::vector<std::string>{"/opt/R 4/bin/Rscript", "-e", ".libPaths()"}));
    // Blanks, both kinds of quotes, R code and shell syntax in a path must each come out as one
    // unchanged element of the list, with nothing quoted or escaped on the way.
    const struct {
        const char* package;
        const char* library;
    } cases[] = {
        {"/opt/setup/R4.2/TavrinR_1.0.tar.gz", "/usr/local/lib/R/site-library"},
        {"/opt/my setup/R4.2/TavrinR_1.0.tar.gz", "/home/u/R libs"},
        {"/tmp/it's/TavrinR_1.0.tar.gz", "/tmp/lib'); system('rm -rf ~'); ('"},
        {"/tmp/\"q\"/TavrinR_1.0.tar.gz", "/tmp/$(id)`id`;*"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(InstallArgs("/usr/lib/R/bin/Rscript", c.package, c.library),
                  (std::vector<std::string>{"/usr/lib/R/bin/Rscript", "-e", kExpression, c.package, c.library}));
    }
    // R's front-end script word-splits and globs the expression: it must hold none of these.
    EXPECT_EQ(std::string(kExpression).find_first_of("*?[\t\n"), std::string::npos);
}

TEST(LibraryFolder, FirstQuotedPathOfALibPathsListing) {
    // An octal escape takes at most three digits and a hex one at most two, so \0017 reads as byte
    // 1 followed by a 7, and \xE4c as byte E4 followed by a c. The expected literal is split after
    // \xE4 because C++ would otherwise take the c into the hex escape. An empty result stands for
    // no usable library, which covers a failed run, an unquoted path and a quote that is never
    // closed.
    const struct {
        int exitCode;
        const char* output;
        const char* folder;
    } cases[] = {
        {0, "[1] \"/home/u/R/x86_64-pc-linux-gnu-library/4.2\" \"/usr/lib/R/library\"\n",
         "/home/u/R/x86_64-pc-linux-gnu-library/4.2"},
        {0, "[1] \"/usr/local/lib/R/site-library\" \"/usr/lib/R/site-library\"      \n[3] \"/usr/lib/R/library\"\n",
         "/usr/local/lib/R/site-library"},
        {0, "[1] \"/tmp/x'y\"\n", "/tmp/x'y"},
        {0, "[1] \"/tmp/a\\\\b \\\"q\\\"\"\n", "/tmp/a\\b \"q\""},   // R's escapes read back
        // Under LANG=C R prints the bytes of non-ASCII and control characters as escapes.
        {0, "[1] \"/tmp/\\344\\270\\255 lib\"   \"/usr/lib/R/library\"\n", "/tmp/\344\270\255 lib"},
        {0, "[1] \"/a\\tb\\x9\\xE4c\\0017\\'\"\n", "/a\tb\x9\xE4" "c\001" "7'"},
        {0, "[1] \"/a\\qb\\x\"\n", "/a\\qb\\x"},  // no escape of R's: kept as printed
        {0, "Warning message:\n[1] \"/usr/lib/R/library\"\n", ""},    // must begin with [1]
        {1, "[1] \"/usr/lib/R/library\"\n", ""},                       // failed run
        {0, "[1] \"\"\n", ""},
        {0, "[1] /usr/lib/R/library\n", ""},
        {0, "[1] \"/usr/lib/R/libr", ""},
        {0, "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseLibraryFolder(c.exitCode, c.output), c.folder) << c.output;
}

TEST(PackageLookup, FirstFileNamedTavrinRInListingOrder) {
    FakeFileSys files;
    // The name is matched without regard to case and folders are passed over, so the second file
    // wins although a later entry has the usual spelling. Neither version nor extension is
    // weighed.
    files.listings["/p/R4.2"] = {{"readme.txt", false}, {"TavrinR_dir", true}, {"tavrinr_2.0.zip", false},
                                 {"TavrinR_1.0.tar.gz", false}};
    files.listings["/p/R4"] = {{"TavrinR_1.0.txt", false}};
    files.listings["/p/R3.5"] = {{"other.zip", false}};
    EXPECT_EQ(FindPackageZip(files, "/p/R4.2"), "/p/R4.2/tavrinr_2.0.zip");
    EXPECT_EQ(FindPackageZip(files, "/p/R4"), "/p/R4/TavrinR_1.0.txt");  // any extension
    EXPECT_EQ(FindPackageZip(files, "/p/R3.5"), "");
    // A folder that cannot be listed gives the same empty answer as one without a package.
    EXPECT_EQ(FindPackageZip(files, "/p/missing"), "");
}

TEST(SuccessRule, ExitOutputAndLibraryFolderTogether) {
    // Exit code 0 alone is not enough, because R can end with 0 after a mere warning that the
    // installation failed. The output must also hold one of two marks, the MD5 line or the DONE
    // line, and a mark does not outweigh a non-zero exit code.
    const struct {
        int exitCode;
        const char* output;
        bool installed;
    } cases[] = {
        {0, "package 'TavrinR' successfully unpacked and MD5 sums checked\n", true},
        {0, "* installing *binary* package 'TavrinR' ...\n* DONE (TavrinR)\n", true},
        {0, "Warning message:\ninstallation of package 'x' had non-zero exit status\n", false},
        {1, "package 'TavrinR' successfully unpacked and MD5 sums checked\n", false},
        {1, "* DONE (TavrinR)\n", false},
        {1, "Error in install.packages\n", false},
        {0, "md5 sums checked\n", false},  // compared with case
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsInstalled(c.exitCode, c.output, true), c.installed) << c.exitCode << " " << c.output;
        EXPECT_FALSE(IsInstalled(c.exitCode, c.output, false)) << "library folder missing";
    }
}

// Runs the real worker with a fake file system and fake processes; only the log is a real file, in
// a temporary folder. A test fills the replies, calls Run, then looks at the commands that were
// started, the outcomes and the log text.
class InstallWorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(logFolder_.path().empty());
        InitSetupLog().SetFolder(logFolder_.path() + "/");
        // Version 422 is looked up in R4.2 and 410 in R4. Leaving R4 empty lets a test reach the
        // missing package case just by its choice of version.
        files_.listings["/setup/R4.2"] = {{"TavrinR_1.0_R_x86_64-pc-linux-gnu.tar.gz", false}};
        files_.listings["/setup/R4"] = {};
        files_.folders.insert("/home/u/lib 4.2");
    }
    // The setup log outlives the test, so it is pointed away from the temporary folder before that
    // folder goes.
    void TearDown() override { InitSetupLog().SetFolder(std::string()); }

    // Also registers the record's Rscript as an executable in the fake file system. A test that
    // wants it missing has to erase it after this call.
    InstallRecord Record(const std::string& home, int version) {
        InstallRecord record;
        record.Path = home + "/";
        record.RscriptPath = record.Path + "bin/Rscript";
        record.Version = version;
        record.Valid = record.Ticked = true;
        files_.executables.insert(record.RscriptPath);
        return record;
    }
    // Gives the job away to the worker and returns its count of installed records. Without
    // `reported` the job's Done stays unset, which the worker has to accept. Outcomes are appended
    // to outcomes_, so a second Run in one test would add to those of the first.
    int Run(std::vector<InstallRecord> records, int* reported = nullptr, const std::string& rLibs = "") {
        auto job = std::make_unique<InstallJob>();
        job->Records = std::move(records);
        if (reported != nullptr) job->Done = [reported](int installed) { *reported = installed; };
        return InstallWorker(std::move(job), InstallContext{files_, runner_, "/setup/", rLibs,
                                                            [this](const InstallOutcome& o) { outcomes_.push_back(o); }});
    }
    std::string Log() const { return ReadAll(logFolder_.path() + "/TavrinAPIRSetUp.txt"); }

    TempFolder logFolder_;
    FakeFileSys files_;
    FakeProcessRunner runner_;
    std::vector<InstallOutcome> outcomes_;
};

TEST_F(InstallWorkerTest, InstallsIntoTheFirstLibraryAndLogsROutput) {
    // Replies are used up in order, one for each process started: the error number of the start,
    // the output, then the exit code. A record normally needs two, the library query and the
    // install.
    runner_.replies = {{0, "[1] \"/home/u/lib 4.2\" \"/usr/lib/R/library\"\n", 0},
                       {0, "* installing *binary* package 'TavrinR' ...\n* DONE (TavrinR)\n", 0}};
    int reported = -1;
    EXPECT_EQ(Run({Record("/usr/lib/R", 422)}, &reported), 1);
    EXPECT_EQ(reported, 1);
    ASSERT_EQ(outcomes_.size(), 1u);
    EXPECT_TRUE(outcomes_[0].installed);
    EXPECT_EQ(outcomes_[0].library, "/home/u/lib 4.2");
    EXPECT_EQ(outcomes_[0].rscriptPath, "/usr/lib/R/bin/Rscript");
    ASSERT_EQ(runner_.runs.size(), 2u);
    EXPECT_EQ(runner_.runs[0], LibraryQueryArgs("/usr/lib/R/bin/Rscript"));
    EXPECT_EQ(runner_.runs[1], InstallArgs("/usr/lib/R/bin/Rscript",
                                           "/setup/R4.2/TavrinR_1.0_R_x86_64-pc-linux-gnu.tar.gz", "/home/u/lib 4.2"));
    const std::string log = Log();
    // Each line end of R's output is written as CR LF, and the log entry adds its own, hence the
    // empty line at the end. The spelling of the log words is part of what is compared.
    EXPECT_NE(log.find("]:/usr/lib/R/bin/Rscript excute result: * installing *binary* package 'TavrinR' ...\r\n"
                       "* DONE (TavrinR)\r\n\r\n"),
              std::string::npos)
        << log;
}

TEST_F(InstallWorkerTest, EachFailureIsLoggedAndNotCounted) {
    InstallRecord missing = Record("/R/gone", 422);
    // Must come after Record, which has just added this path.
    files_.executables.erase(missing.RscriptPath);
    // The seven replies only fit if each record starts exactly the processes expected of it: none
    // for the first, then 1, 1, 2, 2 and 1. One run more or less would shift every later reply to
    // the wrong record. Record 3 uses a reply although it has no package, since the library is
    // asked for before the package is looked up.
    runner_.replies = {
        {0, "Warning message:\nsomething\n", 0},                          // record 2: no library
        {0, "[1] \"/home/u/lib 4.2\"\n", 0},                              // record 3: R4 holds no package
        {0, "[1] \"/home/u/lib 4.2\"\n", 0},                              // record 4: install says MD5, exits 1
        {0, "package 'TavrinR' successfully unpacked and MD5 sums checked\n", 1},
        {0, "[1] \"/home/u/other lib\"\n", 0},                            // record 5: library folder missing
        {0, "* DONE (TavrinR)\n", 0},
        {2, "", 0},                                                       // record 6: Rscript cannot start
    };
    int reported = -1;
    EXPECT_EQ(Run({missing, Record("/R/a", 422), Record("/R/b", 410), Record("/R/c", 422), Record("/R/d", 422),
                   Record("/R/e", 422)},
                  &reported),
              0);
    EXPECT_EQ(reported, 0);
    EXPECT_EQ(runner_.runs.size(), 7u);  // nothing is run for a missing Rscript
    const std::string log = Log();
    // The record whose Rscript cannot start leaves two lines: the system's text for error 2, and
    // then the empty library that follows from having no output.
    for (const char* line : {"]:Rscript.exe not exist: /R/gone/bin/Rscript\r\n",
                             "]:/R/a/bin/Rscript .libPath() empty\r\n",
                             "]:/setup/R4 not find R zip package\r\n",
                             "]:/R/c/bin/Rscript excute result: package 'TavrinR' successfully unpacked",
                             "]:/R/d/bin/Rscript excute result: * DONE (TavrinR)\r\n",
                             "]:/R/e/bin/Rscript excute fail: No such file or directory\r\n",
                             "]:/R/e/bin/Rscript .libPath() empty\r\n"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\nin\n" << log;
    }
    EXPECT_EQ(log.find("[Zr_Error]["), 0u);
    // Every record reports an outcome, also the one for which nothing was run. The library stays
    // empty even where R had named one, as for /R/c and /R/d, so a filled library goes with an
    // installed package.
    ASSERT_EQ(outcomes_.size(), 6u);
    for (const InstallOutcome& outcome : outcomes_) {
        EXPECT_FALSE(outcome.installed);
        EXPECT_TRUE(outcome.library.empty());
        EXPECT_FALSE(outcome.problem.empty()) << outcome.rscriptPath;
    }
}

// R leaves a missing R_LIBS folder out of .libPaths(); the package must not go into the next library.
TEST_F(InstallWorkerTest, RefusesAMissingLibraryNamedInRLibs) {
    // The entries are split at colons and the first one that is not an existing folder is
    // returned. Empty entries are skipped, and so are those with a tilde or a wildcard, whose
    // final path only R knows.
    const struct {
        const char* rLibs;
        const char* missing;  // empty: R is asked
    } cases[] = {
        {"/home/u/gone", "/home/u/gone"},
        {"/home/u/lib 4.2:/home/u/gone", "/home/u/gone"},
        {":/home/u/lib 4.2::", ""},
        {"~/R/lib:/home/*/lib", ""},  // R expands these itself
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rLibs);
        EXPECT_EQ(MissingRLibsFolder(files_, c.rLibs), c.missing);
    }
    // The first entry exists and could take the package, yet the missing second one is enough to
    // refuse.
    EXPECT_EQ(Run({Record("/R/a", 422)}, nullptr, "/home/u/lib 4.2:/home/u/gone"), 0);
    // The refusal comes before R is asked for its libraries, so no replies are needed.
    EXPECT_TRUE(runner_.runs.empty());
    ASSERT_EQ(outcomes_.size(), 1u);
    EXPECT_FALSE(outcomes_[0].installed);
    EXPECT_NE(outcomes_[0].problem.find("/home/u/gone"), std::string::npos) << outcomes_[0].problem;
    EXPECT_NE(Log().find("]:/R/a/bin/Rscript R_LIBS library not exist: /home/u/gone\r\n"), std::string::npos) << Log();
}

// R globs each R_LIBS entry, so it leaves out an existing folder whose name holds a backslash (or
// bytes that are not text in its locale): R's first library must be the folder named first.
TEST_F(InstallWorkerTest, RefusesWhenRLeavesTheFirstRLibsFolderOut) {
    // In a glob pattern a backslash makes the next character literal, so the name a\b matches the
    // folder ab. Both exist here, so that R's answer can be a real folder and still the wrong one.
    files_.folders.insert("/home/u/a\\b");
    files_.folders.insert("/home/u/ab");
    // Only the first non-empty entry is compared with R's first library; a later one that R left
    // out, as in the third case, is not reported. An entry with a wildcard is matched as a
    // pattern: l* fits "lib 4.2" and passes, while x* does not and is reported.
    const struct {
        const char* rLibs;
        const char* rLibrary;  // R's first library
        const char* dropped;
    } cases[] = {
        {"", "/usr/lib/R/library", ""},  // no R_LIBS: R's choice
        {"/home/u/lib 4.2", "/home/u/lib 4.2", ""},
        {"::/home/u/lib 4.2:/home/u/a\\b", "/home/u/lib 4.2", ""},
        {"/home/u/a\\b", "/usr/local/lib/R/site-library", "/home/u/a\\b"},
        {"/home/u/a\\b", "/home/u/ab", "/home/u/a\\b"},  // R read the name as a pattern
        {"/home/u/a\\b:/home/u/lib 4.2", "/home/u/lib 4.2", "/home/u/a\\b"},
        {"/home/u/l*", "/home/u/lib 4.2", ""},  // R expands it
        {"/home/u/x*:/home/u/lib 4.2", "/home/u/lib 4.2", "/home/u/x*"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rLibs);
        EXPECT_EQ(DroppedRLibsFolder(files_, c.rLibs, c.rLibrary), c.dropped) << c.rLibrary;
    }

    // The second reply would make the install succeed if it were started, so the result of 0 has
    // to come from the refusal.
    runner_.replies = {{0, "[1] \"/usr/local/lib/R/site-library\" \"/usr/lib/R/library\"\n", 0},
                       {0, "* DONE (TavrinR)\n", 0}};
    // R's own choice exists as a folder, so the refusal cannot be put down to a missing library
    // folder.
    files_.folders.insert("/usr/local/lib/R/site-library");
    EXPECT_EQ(Run({Record("/R/a", 422)}, nullptr, "/home/u/a\\b"), 0);
    // Unlike a missing folder, a dropped one only shows in R's answer, so the query is run but the
    // install is not.
    EXPECT_EQ(runner_.runs, (std::vector<std::vector<std::string>>{LibraryQueryArgs("/R/a/bin/Rscript")}));
    ASSERT_EQ(outcomes_.size(), 1u);
    EXPECT_FALSE(outcomes_[0].installed);
    EXPECT_TRUE(outcomes_[0].library.empty());
    // The message has to name the folder asked for, the library R would have used and the likely
    // cause, so that the user can correct R_LIBS.
    for (const char* part : {"/home/u/a\\b named first in R_LIBS", "/usr/local/lib/R/site-library", "backslash"}) {
        EXPECT_NE(outcomes_[0].problem.find(part), std::string::npos) << part << "\nin\n" << outcomes_[0].problem;
    }
    EXPECT_NE(Log().find("]:/R/a/bin/Rscript R_LIBS library not in .libPaths(): /home/u/a\\b, R's first library: "
                         "/usr/local/lib/R/site-library\r\n"),
              std::string::npos)
        << Log();
}

TEST_F(InstallWorkerTest, CountsEveryInstalledRecordAndWorksWithoutAListener) {
    // The second install prints only the MD5 mark, without the DONE line, and still counts.
    // Version 430 finds its package too, which only R4.2 holds, so that folder serves more than
    // one R version.
    runner_.replies = {{0, "[1] \"/home/u/lib 4.2\"\n", 0}, {0, "* DONE (TavrinR)\n", 0},
                       {0, "[1] \"/home/u/lib 4.2\"\n", 0}, {0, "MD5 sums checked\n", 0}};
    EXPECT_EQ(Run({Record("/R/a", 422), Record("/R/b", 430)}), 2);
}

}  // namespace
}  // namespace tavrin::setup
