/*
 * Lets tests drive the setup code without touching the machine's own state. A test fills the
 * public containers of a fake, passes it on as its interface, then reads back what was recorded.
 * The fakes share no state with one another, so an R home that the registry reports must be added
 * to the files separately. Paths and keys are looked up as exact strings. The temporary folder is
 * the exception: it works on the real disk, and its paths are good only while the object lives.
 */
#pragma once
// In-memory stand-ins for the setup program's registry, files, processes and view, and a
// temporary folder for the tests that use the real ones.
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "installer/file_sys.h"
#include "installer/installer_view.h"
#include "installer/process_runner.h"
#include "installer/registry.h"

namespace tavrin::setup::test {

// The order of `subKeys` is the order of enumeration. The containers are independent, so a test
// can list a version that has no path or that cannot be opened.
class FakeRegistry : public IRegistry {
public:
    // A version key under "SOFTWARE\R-core\R" with its "InstallPath"; `isText` false stores a
    // value of another type.
    void AddVersion(const std::string& versionKey, const std::string& installPath, bool isText = true) {
        subKeys.push_back(versionKey);
        // With `isText` false no value is stored at all: the version is still enumerated and
        // opened, but ReadText returns false for it.
        if (isText) values[MakeRVersionKey(versionKey)] = installPath;
    }
    bool rootExists = true;
    std::vector<std::string> subKeys;
    std::set<int> failingIndexes;       // EnumSubKey fails at these
    std::set<std::string> unopenable;   // version keys that cannot be opened
    std::map<std::string, std::string> values;

    bool OpenKey(const std::string& key) override {
        if (key == kRRegistryKey) return rootExists;
        // Keys are compared in their full form, so a version opens only under the exact path that
        // MakeRVersionKey builds from a listed name.
        for (const std::string& name : subKeys) {
            if (MakeRVersionKey(name) == key) return unopenable.count(name) == 0;
        }
        return false;
    }
    EnumResult EnumSubKey(const std::string&, int index, std::string& name) override {
        // Checked before the end of the list, so an index past the last key can fail too. A
        // failing index hides the key at that place without shifting the others: with 1 failing,
        // index 2 still gives `subKeys[2]`.
        if (failingIndexes.count(index) != 0) return EnumResult::Failed;
        if (index >= static_cast<int>(subKeys.size())) return EnumResult::NoMoreItems;
        name = subKeys[static_cast<size_t>(index)];
        return EnumResult::Found;
    }
    bool ReadText(const std::string& key, const std::string& value, std::string& text) override {
        const auto found = values.find(key);
        // The key need not have been opened: a version in `unopenable` still gives its text here.
        if (value != kInstallPathValue || found == values.end()) return false;
        text = found->second;
        return true;
    }
};

// Each container answers its own questions. A folder in `listings` can be listed but does not
// exist until it is also in `folders`, and a file in `files` is readable but not executable.
class FakeFileSys : public IFileSys {
public:
    std::set<std::string> executables;                        // runnable files
    std::map<std::string, std::string> files;                 // readable files and their text
    std::set<std::string> folders;
    std::map<std::string, std::vector<FolderEntry>> listings; // in "file system" order
    std::string modulePath;

    bool Exists(const std::string& path) override {
        return executables.count(path) != 0 || files.count(path) != 0 || folders.count(path) != 0;
    }
    bool IsExecutableFile(const std::string& path) override { return executables.count(path) != 0; }
    bool ReadTextFile(const std::string& path, std::string& text) override {
        const auto found = files.find(path);
        if (found == files.end()) return false;
        text = found->second;
        return true;
    }
    bool ListFolder(const std::string& folder, std::vector<FolderEntry>& entries) override {
        const auto found = listings.find(folder);
        if (found == listings.end()) return false;
        entries = found->second;
        return true;
    }
    std::string ModulePath() override { return modulePath; }
    // A folder is only itself here: no links.
    bool IsSameFolder(const std::string& one, const std::string& other) override {
        // A path missing from `folders` is not even the same folder as itself, and a trailing
        // slash makes a different path.
        return folders.count(one) != 0 && one == other;
    }
    // Matches the folders; "~" stays as it is.
    std::vector<std::string> Glob(const std::string& pattern) override {
        std::vector<std::string> paths;
        for (const std::string& folder : folders) {
            if (::fnmatch(pattern.c_str(), folder.c_str(), FNM_PATHNAME) == 0) paths.push_back(folder);
        }
        return paths;
    }

    // An R home: Rscript and the base package's DESCRIPTION.
    void AddRHome(const std::string& home, const std::string& version, bool withRscript = true) {
        // Without Rscript the home still has its version but nothing to run. The home itself does
        // not go into `folders`; a test that needs it there adds it.
        if (withRscript) executables.insert(home + "/bin/Rscript");
        files[home + "/library/base/DESCRIPTION"] = "Package: base\nVersion: " + version + "\nPriority: base\n";
    }
};

// Answers each run with the next scripted reply and records the argument lists.
class FakeProcessRunner : public IProcessRunner {
public:
    // A `startError` other than 0 stands for a program that did not start; its `output` and
    // `exitCode` are then ignored.
    struct Reply {
        int startError = 0;
        std::string output;
        int exitCode = 0;
    };
    std::vector<Reply> replies;
    std::vector<std::vector<std::string>> runs;
    std::vector<std::vector<std::string>> quietRuns;

    int RunCapture(const std::vector<std::string>& argv, std::string& output, int& exitCode) override {
        runs.push_back(argv);
        // The call is already recorded, so the first run has size 1 and takes `replies[0]`. With
        // two replies, a third run gets success with no output.
        const Reply reply = runs.size() <= replies.size() ? replies[runs.size() - 1] : Reply{0, "", 0};
        output = reply.startError == 0 ? reply.output : "";
        exitCode = reply.startError == 0 ? reply.exitCode : 0;
        return reply.startError;
    }
    int RunQuiet(const std::vector<std::string>& argv) override {
        // Kept apart from `runs`, so a quiet run uses up no reply.
        quietRuns.push_back(argv);
        return 0;
    }
};

// Records what the presenter shows.
class FakeView : public IInstallerView {
public:
    std::vector<RowView> rows;
    std::map<std::string, bool> enabled;
    std::map<std::string, std::string> texts;
    std::map<std::string, bool> visible;
    int page = 0;
    std::vector<std::string> folderAnswers;  // answers of the folder browser, in order
    std::vector<std::string> messages;
    std::vector<std::string> openedUrls;
    std::vector<int> timers;
    int scrolls = 0;
    int redraws = 0;
    bool closed = false;

    void ClearRows() override { rows.clear(); }
    void AddRow(const RowView& row) override { rows.push_back(row); }
    void RemoveRow(int index) override { rows.erase(rows.begin() + index); }
    void SetCell(int index, int column, const std::string& text) override {
        // A negative index becomes a huge size_t, so at() throws for it just as for a row past the
        // end.
        rows.at(static_cast<size_t>(index)).cells[column] = text;
    }
    void RedrawList() override { ++redraws; }
    void StartListTimer(int timerId, int) override { timers.push_back(timerId); }
    // `timers` therefore holds the ids started since the last stop. No timer fires by itself.
    void StopListTimers() override { timers.clear(); }
    void ScrollListToEnd() override { ++scrolls; }
    void SetEnabled(const std::string& control, bool on) override { enabled[control] = on; }
    void SetText(const std::string& control, const std::string& text) override { texts[control] = text; }
    void SetVisible(const std::string& control, bool on) override { visible[control] = on; }
    bool SelectPage(int newPage) override {
        // The starting page is 0, so selecting 0 first reports no change.
        const bool changed = newPage != page;
        page = newPage;
        return changed;
    }
    std::string BrowseForFolder(const std::string&) override {
        // Once the answers are used up, each further call returns an empty string.
        if (folderAnswers.empty()) return std::string();
        std::string answer = folderAnswers.front();
        folderAnswers.erase(folderAnswers.begin());
        return answer;
    }
    void ShowMessage(const std::string& text, const std::string&) override { messages.push_back(text); }
    void OpenUrl(const std::string& url) override { openedUrls.push_back(url); }
    void Close() override { closed = true; }
};

// A fresh folder under the temporary directory, removed with everything in it at the end.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-setup-XXXXXX").string();
        // mkdtemp replaces the six X's in place, so it needs the string's own writable buffer, and
        // `path_` is set only when the folder was made.
        if (mkdtemp(&pattern[0]) != nullptr) path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

    // Writes a file (making its folders); `executable` sets mode 0755.
    std::string Write(const std::string& relative, const std::string& text, bool executable = false) const {
        const std::filesystem::path full = std::filesystem::path(path_) / relative;
        std::filesystem::create_directories(full.parent_path());
        // The unnamed stream closes at the end of this statement, so the text is on disk before
        // the mode changes and before a test runs the file; Linux refuses to execute a file still
        // open for writing.
        std::ofstream(full, std::ios::binary) << text;
        if (executable) ::chmod(full.c_str(), 0755);
        return full.string();
    }
    std::string Folder(const std::string& relative) const {
        const std::filesystem::path full = std::filesystem::path(path_) / relative;
        std::filesystem::create_directories(full);
        return full.string();
    }

private:
    std::string path_;
};

// A file that cannot be opened reads as an empty string. Binary mode keeps "\r\n" as written.
inline std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace tavrin::setup::test
