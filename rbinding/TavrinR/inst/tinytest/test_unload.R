# The client library keeps logging through the binding after R unloaded the package: the binding
# stays mapped, so the lines still arrive and the process ends cleanly.
data_dir <- Sys.getenv("TAVRIN_SIM_DATA_DIR")
if (!nzchar(data_dir)) exit_file("tavrin-sim is not running (TAVRIN_SIM_DATA_DIR unset)")

script <- tempfile(fileext = ".R")
writeLines(c(
    "library(TavrinR)",
    "api <- system.file('lib', 'libTavrinAPI_x64.so', package = 'TavrinR')",
    sprintf("invisible(zrsetserverlistdir('%s'))", data_dir),
    "stopifnot(zrstart('USERNAME=simuser,PASSWORD=simpass,LOGLEVEL=1')$errcode == 0L)",
    "unloadNamespace('TavrinR')",
    "stopifnot(!('TavrinR' %in% names(getLoadedDLLs())))",
    "cat('unloaded\\n'); flush(stdout())",
    # stop() of the library logs the end of its threads through the log sink given at start.
    "dyn.load(api)",
    "invisible(.C('stop', PACKAGE = 'libTavrinAPI_x64'))",
    "cat('stopped\\n')"), script)
rscript <- file.path(R.home("bin"), "Rscript")
out <- suppressWarnings(system2(rscript, script, stdout = TRUE, stderr = TRUE,
                                env = sprintf("R_LIBS=%s", paste(.libPaths(), collapse = ":"))))
status <- attr(out, "status")
expect_true(is.null(status) || status == 0L, info = paste(out, collapse = "\n"))
expect_true("unloaded" %in% out && "stopped" %in% out, info = paste(out, collapse = "\n"))
expect_true(any(grepl("heartbeatthread end", out)), info = paste(out, collapse = "\n"))
