/*
 * The constructor runs SetLogFolder on the default folder, so the log path is complete before the
 * state is first used.
 */
#include "module_state.h"

#include "core/lasting_instance.h"
#include "log_sink.h"

namespace tavrin_r {

ModuleState::ModuleState() { SetLogFolder(*this, filePath); }

ModuleState& State() { return tavrin::LastingInstance<ModuleState>(); }

void SetLogFolder(ModuleState& state, const std::string& folder) {
    state.filePath = folder;
    state.fileFullPath = folder + "TavrinR_" + getlogdate() + ".log";
}

}  // namespace tavrin_r
