// What the load of the binding does beyond registering its routines.
#include <dlfcn.h>

#include <Rcpp.h>

#include "main_callback.h"
#include "module_state.h"
#include "r_texts.h"

namespace {

// Keeps this library mapped for the life of the process: the client library holds a pointer to
// its log sink and calls it from its own threads, also after R has unloaded the package.
void PinSelf() {
    Dl_info self;
    if (dladdr(reinterpret_cast<void*>(&PinSelf), &self) == 0 || self.dli_fname == nullptr) return;
    dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

}  // namespace

// [[Rcpp::init]]
void TavrinRLoad(DllInfo* dll) {
    (void)dll;
    PinSelf();
    tavrin_r::State();  // the module state and the dated log file name, before any routine runs
    setcallback(maindatacallback);  // fails only for a null callback
    tavrin_r::LookUpRFunctions();
}
