/*
 * Cuts the file name off a program path and resolves its "." and ".." steps purely as text, so the
 * folders need not exist and links are not followed.
 */
#include "installer/program_folder.h"

#include <vector>

#include "core/text_helpers.h"

namespace tavrin::setup {

std::string ProgramFolderOf(const std::string& modulePath) {
    if (modulePath.empty()) return std::string();
    // A path that starts with "/" stays a POSIX path even if a name in it contains a backslash.
    const bool windowsForm = modulePath.find('\\') != std::string::npos && modulePath.front() != '/';
    const char separator = windowsForm ? '\\' : '/';
    const std::string sep(1, separator);
    std::string path = modulePath;
    if (windowsForm) StringReplaceAll(path, "/", "\\");

    const size_t last = path.rfind(separator);
    if (last == std::string::npos) return std::string();

    // The root that the walk below must keep: "/" of a POSIX path, "\\" of a network path.
    std::string root;
    // The network root is tested first, because such a path also begins with a single separator
    // and would otherwise lose one.
    if (path.compare(0, 2, "\\\\") == 0) {
        root = "\\\\";
    } else if (path.front() == separator) {
        root = sep;
    }

    std::string folder = path.substr(0, last);
    StringReplaceAll(folder, sep + "." + sep, sep);
    std::vector<std::string> parts;
    SplitString(folder, sep, parts);
    std::vector<std::string> kept;
    for (const std::string& part : parts) {
        if (part == "..") {
            // A ".." with nothing left to drop is ignored, so the walk cannot climb above the
            // root.
            if (!kept.empty()) kept.pop_back();
        } else {
            kept.push_back(part);
        }
    }
    std::string result = root;
    for (const std::string& part : kept) result += part + sep;
    return result;
}

}  // namespace tavrin::setup
