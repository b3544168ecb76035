// Program folder, version rules, records of added folders and the registry scan, over fakes.
#include <gtest/gtest.h>

#include "installer/install_record.h"
#include "installer/program_folder.h"
#include "installer/registry.h"
#include "installer_fakes.h"

namespace tavrin::setup {
namespace {

using test::FakeFileSys;
using test::FakeRegistry;

// The folder is what remains up to the last separator once the dots are resolved. In
// "/opt/tavrin/./../bin/TavrinAPISetupForR" the "." drops out and ".." removes "tavrin", which
// leaves "/opt/bin/". A ".." at the root is ignored, a bare file name gives an empty folder, and
// drive paths come out with backslashes even where the input mixes both kinds.
TEST(ProgramFolder, NormalisesBothPathForms) {
    const struct {
        const char* module;
        const char* folder;
    } cases[] = {
        {"/opt/tavrin/./../bin/TavrinAPISetupForR", "/opt/bin/"},
        {"/usr/local/bin/TavrinAPISetupForR", "/usr/local/bin/"},
        {"/TavrinAPISetupForR", "/"},
        {"/../../x/setup", "/x/"},
        {"TavrinAPISetupForR", ""},
        {"", ""},
        {"C:\\Setup\\.\\..\\Tools\\setup.exe", "C:\\Tools\\"},
        {"C:\\Setup/sub\\setup.exe", "C:\\Setup\\sub\\"},
        {"C:\\setup.exe", "C:\\"},
        {"\\\\server\\share\\Setup\\setup.exe", "\\\\server\\share\\Setup\\"},
        {"\\\\server\\share\\..\\..\\setup.exe", "\\\\"},
    };
    for (const auto& c : cases) EXPECT_EQ(ProgramFolderOf(c.module), c.folder) << c.module;
}

TEST(VersionRules, NamesVersionsAndPackageFolders) {
    const struct {
        const char* name;
        int version;
        const char* packageFolder;
    } cases[] = {
        {"R-3.4.4", 344, ""},      {"R-3.5.0", 350, "R3.5"}, {"R-3.6.3", 363, "R3.5"}, {"R-4.0.5", 405, "R4"},
        {"R-4.1.3", 413, "R4"},    {"R-4.2.0", 420, "R4.2"}, {"r-4.2.1", 421, "R4.2"}, {"R-4.10.1", 4101, "R4.2"},
        {"R-4.2.2_2", 422, "R4.2"}, {"MyR", 0, ""},          {"R-x", 0, ""},
    };
    for (const auto& c : cases) {
        InstallRecord record;
        // Only the name is filled in, so the version has to come from it alone.
        record.Name = c.name;
        ParseVersion(record);
        EXPECT_EQ(record.Version, c.version) << c.name;
        EXPECT_EQ(PackageFolderFor(record.Version), c.packageFolder) << c.name;
    }
    EXPECT_EQ(MakeRName("4.2.1"), "R-4.2.1");
    EXPECT_EQ(MakeRVersionKey("4.2.1"), "SOFTWARE\\R-core\\R\\4.2.1");
}

// MakeUserRecord itself refuses nothing: a version of 0 or 340 still comes back as a record, and
// the caller decides. Version and Valid are independent: R-4.3.1 has a version but no Rscript,
// while "/srv/old/R" is valid although it is too old.
TEST(UserRecord, NameOrBasePackageGivesTheVersion) {
    FakeFileSys files;
    files.AddRHome("/opt/R/4.3.1/lib/R", "4.3.1");
    files.AddRHome("/home/u/R-4.2.1", "4.2.1");
    files.AddRHome("/srv/old/R", "3.4.0");
    files.files["/srv/nodesc/R-4.4.0/library/base/DESCRIPTION"] = "Package: base\n";

    const struct {
        const char* folder;
        const char* name;
        int version;
        bool valid;
    } cases[] = {
        {"/tools/MyR", "MyR", 0, false},                  // no version anywhere: refused by the caller
        {"/R/R-4.3.1", "R-4.3.1", 431, false},            // named, but no bin/Rscript
        {"/home/u/R-4.2.1/", "R-4.2.1", 421, true},
        {"/opt/R/4.3.1/lib/R", "R", 431, true},           // the version of its base package
        {"/srv/old/R", "R", 340, true},                   // below 3.5: refused by the caller
        {"/", "", 0, false},
    };
    for (const auto& c : cases) {
        const InstallRecord record = MakeUserRecord(files, c.folder);
        EXPECT_EQ(record.Name, c.name) << c.folder;
        EXPECT_EQ(record.Version, c.version) << c.folder;
        EXPECT_EQ(record.Valid, c.valid) << c.folder;
        // These checks hold for each case, also for folders the caller will refuse.
        EXPECT_TRUE(record.UserAdded);
        EXPECT_FALSE(record.Ticked);
        EXPECT_EQ(record.RscriptPath, record.Path + "bin/Rscript");
        // Holds whether or not the folder was given with a closing slash. For "/" the path must
        // stay "/" and not become empty, since back() needs at least one character.
        EXPECT_EQ(record.Path.back(), '/');
    }
}

TEST(RegistryScan, ListsRFromThreeFiveOnWithTheirFolders) {
    FakeRegistry registry;
    FakeFileSys files;
    registry.AddVersion("3.4.4", "/R/R-3.4.4");
    registry.AddVersion("3.5.0", "/R/R-3.5.0");
    registry.AddVersion("4.1.3", "/R/R-4.1.3/");
    registry.AddVersion("4.2.1", "/R/R-4.2.1");
    // 3.4.4 gets an Rscript, so only its version can keep it out of the list; 4.2.1 gets none, so
    // it must be listed as invalid.
    for (const char* home : {"/R/R-3.4.4", "/R/R-3.5.0", "/R/R-4.1.3"}) files.executables.insert(std::string(home) + "/bin/Rscript");

    std::vector<InstallRecord> records;
    ScanRegisteredR(registry, files, records);
    // Three of the four versions remain, in registry order, so record 0 is 3.5.0 and not 3.4.4.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].Name, "R-3.5.0");
    EXPECT_EQ(PackageFolderFor(records[0].Version), "R3.5");
    // This folder was registered with a closing slash and the next one without; both end in
    // exactly one.
    EXPECT_EQ(records[1].Path, "/R/R-4.1.3/");
    EXPECT_EQ(PackageFolderFor(records[1].Version), "R4");
    EXPECT_EQ(records[2].Path, "/R/R-4.2.1/");
    EXPECT_EQ(records[2].RscriptPath, "/R/R-4.2.1/bin/Rscript");
    EXPECT_EQ(records[2].Version, 421);
    EXPECT_EQ(PackageFolderFor(records[2].Version), "R4.2");
    EXPECT_TRUE(records[0].Valid);
    EXPECT_TRUE(records[1].Valid);
    EXPECT_FALSE(records[2].Valid);  // no Rscript: listed, but invalid
    for (const InstallRecord& record : records) EXPECT_FALSE(record.Ticked || record.UserAdded);
}

TEST(RegistryScan, SkipsUnreadableEntries) {
    FakeRegistry registry;
    FakeFileSys files;
    registry.AddVersion("4.0.0", "");                  // empty InstallPath
    registry.AddVersion("4.0.1", "/R/a", false);       // not a text value
    registry.AddVersion("4.0.2", "/R/b");              // cannot be opened
    registry.unopenable.insert("4.0.2");
    registry.AddVersion("4.0.3", "/R/c");              // its index fails to enumerate
    // Indexes count from 0, so 3 is the entry 4.0.3 just added. The scan has to step over the
    // failed index, because 4.0.4 lies behind it.
    registry.failingIndexes.insert(3);
    registry.AddVersion("4.0.4", "/R/d");
    // Put straight into the key list, so the key is enumerated but has no value to read.
    registry.subKeys.push_back("4.0.5");               // no InstallPath at all

    std::vector<InstallRecord> records;
    ScanRegisteredR(registry, files, records);
    // Only 4.0.4 is left. It has no Rscript either, but that makes a record invalid and does not
    // drop it.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].Path, "/R/d/");

    registry.rootExists = false;
    // Emptied so that whatever the list holds afterwards comes from the second scan.
    records.clear();
    ScanRegisteredR(registry, files, records);
    EXPECT_TRUE(records.empty());
}

// The store answers Failed for each index and never reports an end. A scan that merely skipped
// failures would loop for ever, so returning at all is the main point of this test.
TEST(RegistryScan, EndsOnAStoreThatFailsEveryIndex) {
    struct BrokenRegistry : FakeRegistry {
        EnumResult EnumSubKey(const std::string&, int, std::string&) override { return EnumResult::Failed; }
    } registry;
    FakeFileSys files;
    std::vector<InstallRecord> records;
    ScanRegisteredR(registry, files, records);
    EXPECT_TRUE(records.empty());
}

}  // namespace
}  // namespace tavrin::setup
