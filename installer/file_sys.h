#pragma once
// The files the setup program looks at, behind a small interface so that its flow can be tested
// over an in-memory stand-in. PosixFileSys is the real one.
#include <string>
#include <vector>

namespace tavrin::setup {

struct FolderEntry {
    std::string name;
    bool isFolder = false;
};

class IFileSys {
public:
    virtual ~IFileSys() = default;
    // Whether anything (file or folder) is at the path.
    virtual bool Exists(const std::string& path) = 0;
    // Whether the path is a regular file this process may run.
    virtual bool IsExecutableFile(const std::string& path) = 0;
    // The whole file; false when it cannot be read.
    virtual bool ReadTextFile(const std::string& path, std::string& text) = 0;
    // The folder's entries in the file system's order, "." and ".." left out; false when the
    // folder cannot be read.
    virtual bool ListFolder(const std::string& folder, std::vector<FolderEntry>& entries) = 0;
    // The full path of the running program; empty when unknown.
    virtual std::string ModulePath() = 0;
    // Whether both paths lead to one existing folder, whatever links and spellings lead there.
    virtual bool IsSameFolder(const std::string& one, const std::string& other) = 0;
    // The paths that match the pattern as R expands a library named in R_LIBS: a leading "~" is
    // the home folder, and "*", "?", "[...]" and the backslash work as in the shell. Sorted.
    virtual std::vector<std::string> Glob(const std::string& pattern) = 0;
};

class PosixFileSys final : public IFileSys {
public:
    bool Exists(const std::string& path) override;
    bool IsExecutableFile(const std::string& path) override;
    bool ReadTextFile(const std::string& path, std::string& text) override;
    bool ListFolder(const std::string& folder, std::vector<FolderEntry>& entries) override;
    // Read from /proc/self/exe.
    std::string ModulePath() override;
    // The same device and inode.
    bool IsSameFolder(const std::string& one, const std::string& other) override;
    // glob(3) with GLOB_TILDE, as R's Sys.glob(path.expand()).
    std::vector<std::string> Glob(const std::string& pattern) override;
};

}  // namespace tavrin::setup
