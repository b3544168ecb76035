#pragma once
// The folder of the running program: the log file lies in it and the package folders beside it.
#include <string>

namespace tavrin::setup {

// The folder of a program path, normalised, ending in its separator; empty when the path names no
// folder. "." steps are dropped where they sit between separators and ".." drops the folder
// before it. A Windows path (one holding "\") keeps the Windows form, "/" read as "\":
//   "/opt/tavrin/./../bin/TavrinAPISetupForR" -> "/opt/bin/"
//   "C:\Setup\.\..\Tools\setup.exe"           -> "C:\Tools\"
//   "\\server\share\setup.exe"                -> "\\server\share\"
// The leading "/" or "\\" stays, so an absolute folder never turns into a relative one.
std::string ProgramFolderOf(const std::string& modulePath);

}  // namespace tavrin::setup
