#pragma once
// Load and unload of the library. One ELF constructor runs LibraryLoad when the library is
// loaded (or, for a program linked with the static library, before main) and one ELF destructor
// runs LibraryUnload when the process exits: the library pins itself, so dlclose never unmaps the
// code of its threads, its signal handlers or its process-wide objects. Every process-wide object
// is a function-local static behind its accessor, so the order below is the order of
// construction and its reverse the order of destruction, whatever order the files were linked in.
//
// No thread starts at load: threads start only through start and the data calls, and a caller
// that started any calls stop before it unloads the library (unloading never calls it).
#include <set>

namespace tavrin {

// Load, in order: the library pinned in memory (dlclose leaves it mapped), the date lock, the
// wait-event pool, ModuleBootstrap, the network codes, the proxy records, OpenSSL's RSA set up
// (core/rsa_helper.h), the proxy installer of the failover code, then the crash filter when asked
// for (TAVRIN_CRASH_HANDLER=1). Runs on the loading thread.
void LibraryLoad();

// Unload, at process exit: puts back the signal handlers the crash filter replaced.
void LibraryUnload();

// Builds every process-wide object of the library, each through its accessor and in one fixed
// order (an object already built is left as it is). Runs on the loading thread.
void ModuleBootstrap();

// The network failures after which start tries the same login address once more:
// 10002002 to 10002008 and 10002011.
const std::set<int>& NetErrorCodes();
bool IsNetErrorCode(int code);

}  // namespace tavrin
