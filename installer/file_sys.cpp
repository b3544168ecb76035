/*
 * Answers the setup program's questions about files with direct POSIX calls. No state is kept
 * between calls, so each answer describes the file system at that moment. Failures come back as
 * false or as an empty result, not as exceptions or error codes.
 */
#include "installer/file_sys.h"

#include <dirent.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "core/text_helpers.h"

namespace tavrin::setup {

// stat follows links, so a link whose target is gone counts as absent.
bool PosixFileSys::Exists(const std::string& path) {
    struct stat info {};
    return !path.empty() && ::stat(path.c_str(), &info) == 0;
}

// The regular-file test is needed because X_OK on a folder means that it may be searched, and
// would succeed.
bool PosixFileSys::IsExecutableFile(const std::string& path) {
    struct stat info {};
    return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

bool PosixFileSys::ReadTextFile(const std::string& path, std::string& text) {
    size_t size = 0;
    std::unique_ptr<char[]> bytes = ReadWholeFile(path.c_str(), size);
    if (!bytes) return false;
    text.assign(bytes.get(), size);
    return true;
}

bool PosixFileSys::ListFolder(const std::string& folder, std::vector<FolderEntry>& entries) {
    entries.clear();
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    if (!dir) return false;
    while (const dirent* entry = ::readdir(dir.get())) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        FolderEntry item;
        item.name = entry->d_name;
        struct stat info {};
        const std::string full = folder + "/" + item.name;
        // A link to a folder counts as a folder; an entry that stat cannot reach stays in the list
        // as a non-folder.
        item.isFolder = ::stat(full.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
        entries.push_back(std::move(item));
    }
    return true;
}

std::string PosixFileSys::ModulePath() {
    char path[4096];
    // readlink writes no terminating NUL, so the string is built from the returned length.
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return std::string();
    return std::string(path, static_cast<size_t>(length));
}

bool PosixFileSys::IsSameFolder(const std::string& one, const std::string& other) {
    struct stat first {};
    struct stat second {};
    // Inode numbers are unique only within one device, so both are compared. Testing one side for
    // a folder is enough, as equal numbers mean the same object.
    return !one.empty() && !other.empty() && ::stat(one.c_str(), &first) == 0 && ::stat(other.c_str(), &second) == 0 &&
           S_ISDIR(first.st_mode) && first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

std::vector<std::string> PosixFileSys::Glob(const std::string& pattern) {
    std::vector<std::string> paths;
    glob_t found {};
    // A pattern without a match makes glob return non-zero, which leaves the list empty.
    if (::glob(pattern.c_str(), GLOB_TILDE, nullptr, &found) == 0) {
        paths.assign(found.gl_pathv, found.gl_pathv + found.gl_pathc);
    }
    ::globfree(&found);
    return paths;
}

}  // namespace tavrin::setup
