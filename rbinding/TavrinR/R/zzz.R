# The native library stays mapped after an unload (it pins itself at load), because the client
# library's threads may still hand it log lines; unloading here only drops R's registration.
.onUnload <- function(libpath) {
    library.dynam.unload("TavrinR", libpath)
}
