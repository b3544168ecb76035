/*
 * Finds R homes on a Linux machine, presents them as registry keys and turns such keys into
 * install records. The LinuxRRegistry constructor passes candidates from its sources to AddHome,
 * which keeps those that exist, are new and name a version. ScanRegisteredR then works through the
 * IRegistry interface alone: it enumerates the version keys, reads each install path and appends a
 * record. The homes do not change after construction, so an index means the same key throughout a
 * scan.
 */
#include "installer/registry.h"

#include <limits.h>

#include <algorithm>
#include <cstdlib>

#include "core/settings.h"
#include "core/text_helpers.h"
#include "installer/file_sys.h"
#include "installer/install_record.h"

namespace tavrin::setup {
namespace {

// Resolves links and relative steps, so that two routes to one folder compare equal; empty when
// the path does not exist or cannot be resolved.
std::string CanonicalPath(const std::string& path) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) return std::string();
    return resolved;
}

// The names in a folder, sorted so that the order does not depend on the file system.
std::vector<std::string> SortedFolderNames(IFileSys& files, const std::string& folder) {
    std::vector<FolderEntry> entries;
    std::vector<std::string> names;
    // A folder that cannot be listed counts as one without entries.
    if (!files.ListFolder(folder, entries)) return names;
    for (const FolderEntry& entry : entries) {
        if (entry.isFolder) names.push_back(entry.name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

constexpr char kRscriptTail[] = "/bin/Rscript";

}  // namespace

std::string MakeRVersionKey(const std::string& versionKey) { return std::string(kRRegistryKey) + "\\" + versionKey; }

void ScanRegisteredR(IRegistry& registry, IFileSys& files, std::vector<InstallRecord>& records) {
    if (!registry.OpenKey(kRRegistryKey)) return;
    // A store that fails every index would never say "no more": stop after this many.
    constexpr int kMaxSubKeys = 4096;
    for (int index = 0; index < kMaxSubKeys; ++index) {
        std::string versionKey;
        const IRegistry::EnumResult found = registry.EnumSubKey(kRRegistryKey, index, versionKey);
        if (found == IRegistry::EnumResult::NoMoreItems) break;
        // A failed index skips just that subkey; the ones after it are still read.
        if (found == IRegistry::EnumResult::Failed) continue;
        const std::string key = MakeRVersionKey(versionKey);
        std::string installPath;
        if (!registry.OpenKey(key) || !registry.ReadText(key, kInstallPathValue, installPath) || installPath.empty()) {
            continue;
        }
        InstallRecord record;
        record.Name = MakeRName(versionKey);
        ParseVersion(record);
        // An old version is dropped before its files are looked at, so it gets no row, unlike a
        // home whose Rscript cannot be run, which is listed as invalid.
        if (record.Version < kLowestVersion) continue;
        record.Path = WithTrailingSeparator(installPath);
        // The two texts are simply joined, which is why Path is given its trailing separator
        // first.
        record.RscriptPath = record.Path + kRscriptInHome;
        record.Valid = files.IsExecutableFile(record.RscriptPath);
        records.push_back(std::move(record));
    }
}

RHomeSearch RHomeSearch::FromSystem() {
    RHomeSearch search;
    search.homes = {"/usr/lib/R", "/usr/local/lib/R"};
    search.versionRoots = {"/opt/R"};
    // getenv returns null for an unset variable, and a std::string must not be assigned from null.
    if (const char* path = std::getenv("PATH")) search.searchPath = path;
    search.extraHomes = GetSetting(Setting::RHomes);
    return search;
}

// The order of the sources decides the order of the keys and, among homes of one version, which
// gets the plain key. One `seen` list serves all sources, so a home found again on PATH is not
// added twice.
LinuxRRegistry::LinuxRRegistry(IFileSys& files, const RHomeSearch& search) {
    std::vector<std::string> seen;
    for (const std::string& home : search.homes) AddHome(files, home, seen);
    for (const std::string& root : search.versionRoots) {
        for (const std::string& name : SortedFolderNames(files, root)) AddHome(files, root + "/" + name + "/lib/R", seen);
    }
    std::vector<std::string> pathFolders;
    SplitString(search.searchPath, ":", pathFolders);
    for (const std::string& folder : pathFolders) {
        // A link such as /usr/local/bin/Rscript -> /opt/R/4.3.1/lib/R/bin/Rscript leads to its home.
        const std::string program = CanonicalPath(folder + "/Rscript");
        // sizeof also counts the terminator, so the tail is 12 characters:
        // "/usr/lib/R/bin/Rscript" has 22, and its first 10 are the home "/usr/lib/R".
        const size_t tail = sizeof kRscriptTail - 1;
        // The size test keeps the subtraction from wrapping below zero and, being strict, rejects
        // a bare "/bin/Rscript", which would leave an empty home.
        if (program.size() > tail && program.compare(program.size() - tail, tail, kRscriptTail) == 0) {
            AddHome(files, program.substr(0, program.size() - tail), seen);
        }
    }
    std::vector<std::string> extra;
    SplitString(search.extraHomes, ":", extra);
    for (const std::string& home : extra) AddHome(files, home, seen);
}

void LinuxRRegistry::AddHome(IFileSys& files, const std::string& home, std::vector<std::string>& seen) {
    std::string canonical = CanonicalPath(home);
    if (canonical.empty() || std::find(seen.begin(), seen.end(), canonical) != seen.end()) return;
    const std::string version = ReadRHomeVersion(files, canonical);
    if (version.empty()) return;
    // Recorded only once a version was read, so `seen` holds just the homes that became keys.
    seen.push_back(canonical);
    std::string key = version;
    for (int copy = 2; std::any_of(homes_.begin(), homes_.end(), [&](const auto& h) { return h.first == key; });
         ++copy) {
        // Built from the version, not from the last key tried: a third home of 4.2.2 tries
        // "4.2.2", "4.2.2_2" and then takes "4.2.2_3".
        key = version + "_" + std::to_string(copy);
    }
    homes_.emplace_back(key, canonical);
}

bool LinuxRRegistry::OpenKey(const std::string& key) {
    if (key == kRRegistryKey) return true;
    return std::any_of(homes_.begin(), homes_.end(), [&](const auto& h) { return MakeRVersionKey(h.first) == key; });
}

IRegistry::EnumResult LinuxRRegistry::EnumSubKey(const std::string& key, int index, std::string& name) {
    if (key != kRRegistryKey) return EnumResult::Failed;
    // The sign is checked before the cast, which would turn a negative index into a huge one.
    if (index < 0 || static_cast<size_t>(index) >= homes_.size()) return EnumResult::NoMoreItems;
    name = homes_[static_cast<size_t>(index)].first;
    return EnumResult::Found;
}

bool LinuxRRegistry::ReadText(const std::string& key, const std::string& value, std::string& text) {
    if (value != kInstallPathValue) return false;
    for (const auto& home : homes_) {
        if (MakeRVersionKey(home.first) == key) {
            text = home.second;
            return true;
        }
    }
    return false;
}

}  // namespace tavrin::setup
