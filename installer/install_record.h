#pragma once
// One R installation as the setup program lists it, and the rules that turn a registry entry or a
// folder chosen by the user into one.
#include <string>

namespace tavrin::setup {

class IFileSys;

// Paths are the platform's own bytes (UTF-8 on Linux); folders end in kPathSeparator.
constexpr char kPathSeparator = '/';
// R's script front end, relative to an R home.
constexpr char kRscriptInHome[] = "bin/Rscript";
// Below this version (R 3.5.0) there is no package to install.
constexpr int kLowestVersion = 350;

struct InstallRecord {
    std::string Path;         // the R home, ending in a separator
    std::string RscriptPath;  // Path + kRscriptInHome
    int Version = 0;          // the version's digits without the dots: gives 421; 0 when unknown
    std::string Name;         // "R-" + the registry's version key, or the last folder name of an added one
    bool Valid = false;       // Rscript is there: the record can be ticked
    bool Ticked = false;
    bool UserAdded = false;   // only such rows can be deleted
};

// "R-" + the version key.
std::string MakeRName(const std::string& versionKey);

// The digits of a version text after its dots are removed, as far as they go: "4.10.1" gives 4101,
// "3.6.3" 363, "4.2.2_2" 422, "x" 0.
int VersionNumber(const std::string& versionText);

// Sets Version from a Name that begins with "R-" (any case); any other Name leaves it alone.
void ParseVersion(InstallRecord& record);

// The package folder beside the program for a version: "R4.2", "R4", "R3.5", or "" below 3.5.
std::string PackageFolderFor(int version);

// `folder` with a separator at its end.
std::string WithTrailingSeparator(const std::string& folder);

// The "Version:" of an R home's base package ("<home>/library/base/DESCRIPTION"), e.g. "4.2.2";
// empty when the file or the field is missing.
std::string ReadRHomeVersion(IFileSys& files, const std::string& home);

// The record of a folder the user added. Its Name is the folder's last component; a name that is
// not "R-x.y.z" takes the version of the home's base package. Version stays 0 when neither gives
// one: the caller refuses every record below kLowestVersion.
InstallRecord MakeUserRecord(IFileSys& files, const std::string& folder);

}  // namespace tavrin::setup
