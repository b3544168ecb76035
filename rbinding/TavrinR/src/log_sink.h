#pragma once
// The binding's log sink: lines of the client library and the binding's own lines go, whole, to
// descriptor 1 (the process's standard output, not R's console) and, while "LOGTOFILE=1", to the
// dated log file.
#include <string>

namespace tavrin_r {

// Local time texts: "2024-03-05 09:07:02" and "2024-03-05".
std::string getdatetime();
std::string getlogdate();

// The binding's own line "[Zr_Error][<local time>]:<message>\n", straight to the sink (the
// library's log level does not filter it).
void WriteOwnLine(const std::string& message);

}  // namespace tavrin_r

// The TKLogCallback handed to start(). Runs on R's thread and on any library thread; returns 0.
extern "C" int cpplogcallback(const char* line);
