/*
 * Turns version texts and folder paths into the fields of an InstallRecord. A version is handled
 * as one number made of its digits, and that number selects the package folder. MakeUserRecord
 * joins the steps for an added folder: it completes the path, cuts the name out of it, finds the
 * version and checks Rscript.
 */
#include "installer/install_record.h"

#include <climits>
#include <vector>

#include "core/text_helpers.h"
#include "installer/file_sys.h"

namespace tavrin::setup {

std::string MakeRName(const std::string& versionKey) { return "R-" + versionKey; }

int VersionNumber(const std::string& versionText) {
    int number = 0;
    for (char c : versionText) {
        if (c == '.') continue;
        if (c < '0' || c > '9') break;
        // Stops while number * 10 + 9 still fits an int, so an overlong text keeps its leading
        // digits instead of overflowing.
        if (number > (INT_MAX - 9) / 10) break;
        number = number * 10 + (c - '0');
    }
    return number;
}

void ParseVersion(InstallRecord& record) {
    if (HasPrefixNoCase(record.Name, "R-")) record.Version = VersionNumber(record.Name.substr(2));
}

std::string PackageFolderFor(int version) {
    // Tested from the highest bound down, so the first match wins: 4101 (R 4.10.1) gives "R4.2",
    // 363 gives "R3.5" and 344 gives "".
    if (version >= 420) return "R4.2";
    if (version >= 400) return "R4";
    if (version >= kLowestVersion) return "R3.5";
    return std::string();
}

// An empty folder becomes "/", so the result is never empty and callers may index its last
// character.
std::string WithTrailingSeparator(const std::string& folder) {
    if (!folder.empty() && folder.back() == kPathSeparator) return folder;
    return folder + kPathSeparator;
}

std::string ReadRHomeVersion(IFileSys& files, const std::string& home) {
    std::string text;
    if (!files.ReadTextFile(WithTrailingSeparator(home) + "library/base/DESCRIPTION", text)) return std::string();
    std::vector<std::string> lines;
    SplitString(text, "\r\n", lines);
    for (const std::string& line : lines) {
        // The field name must start the line. The first such line decides, even when its value is
        // blank.
        if (line.compare(0, 8, "Version:") != 0) continue;
        const size_t begin = line.find_first_not_of(" \t", 8);
        if (begin == std::string::npos) return std::string();
        const size_t end = line.find_last_not_of(" \t");
        return line.substr(begin, end - begin + 1);
    }
    return std::string();
}

InstallRecord MakeUserRecord(IFileSys& files, const std::string& folder) {
    InstallRecord record;
    record.Path = WithTrailingSeparator(folder);
    record.RscriptPath = record.Path + kRscriptInHome;
    // The text between the separator before the final one and the final one; empty for a root.
    const size_t last = record.Path.size() - 1;
    // For "/opt/R-4.2.2/" last is 12 and previous is 4, so the name is the 7 characters from index
    // 5, "R-4.2.2".
    const size_t previous = last > 0 ? record.Path.rfind(kPathSeparator, last - 1) : std::string::npos;
    if (previous != std::string::npos) record.Name = record.Path.substr(previous + 1, last - previous - 1);
    record.UserAdded = true;
    ParseVersion(record);
    const bool namedAsR = HasPrefixNoCase(record.Name, "R-");
    // A name with the "R-" prefix is taken at its word and the base package is not read, even if
    // the name gave version 0.
    if (!namedAsR) record.Version = VersionNumber(ReadRHomeVersion(files, record.Path));
    record.Valid = (namedAsR || record.Version > 0) && files.IsExecutableFile(record.RscriptPath);
    return record;
}

}  // namespace tavrin::setup
