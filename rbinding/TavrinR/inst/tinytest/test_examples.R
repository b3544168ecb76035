# Every example of the help runs as written against tavrin-sim, its \dontrun parts included, in a
# fresh R as a user runs them (run_examples.R): no error, and every call that gives a result code
# gives 0. Only the placeholders of the examples that log in (the data folder, the user and the
# password) become the simulator's.
data_dir <- Sys.getenv("TAVRIN_SIM_DATA_DIR")
if (!nzchar(data_dir)) exit_file("tavrin-sim is not running (TAVRIN_SIM_DATA_DIR unset)")

placeholders <- c("/path/to/data" = data_dir, "USERNAME=user,PASSWORD=secret" = "USERNAME=simuser,PASSWORD=simpass")
example_of <- function(rd) {
    file <- tempfile(fileext = ".R")
    tools::Rd2ex(rd, file, commentDontrun = FALSE, commentDonttest = FALSE)
    if (!file.exists(file)) return(character(0))
    text <- readLines(file, encoding = "UTF-8")
    for (placeholder in names(placeholders)) {
        text <- gsub(placeholder, placeholders[[placeholder]], text, fixed = TRUE)
    }
    text
}
examples <- lapply(tools::Rd_db("TavrinR"), example_of)
examples <- examples[lengths(examples) > 0L]
expect_true(length(examples) >= 15L)

examples_file <- tempfile(fileext = ".rds")
results_file <- tempfile(fileext = ".rds")
output_file <- tempfile(fileext = ".txt")
saveRDS(examples, examples_file)
# The R of this test, with its libraries; ?zrcst's example returns after 2 s without a message
# instead of 20.
status <- system2(file.path(R.home("bin"), "Rscript"),
                  shQuote(c("run_examples.R", examples_file, results_file, data_dir)),
                  env = c(paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = ":"))),
                          "TAVRIN_TIMING=r_cst_idle=2000"),
                  stdout = output_file, stderr = output_file)
output <- paste(tail(readLines(output_file, warn = FALSE), 20), collapse = "\n")
expect_identical(status, 0L, info = output)
results <- if (file.exists(results_file)) readRDS(results_file) else list()
expect_identical(sort(names(results)), sort(names(examples)), info = output)
for (topic in names(results)) expect_identical(results[[topic]], "", info = topic)
