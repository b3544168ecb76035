# The help a new user reads first: ?TavrinR and ?zrstart say that zrsetserverlistdir comes before
# zrstart, and their examples do so without the debug log level.
library(TavrinR)

db <- tools::Rd_db("TavrinR")
for (topic in c("TavrinR-package.Rd", "zrstart.Rd")) {
    text <- paste(capture.output(tools::Rd2txt(db[[topic]], options = list(underline_titles = FALSE))), collapse = " ")
    expect_true(grepl("zrsetserverlistdir.{0,40} first|first.{0,40}zrsetserverlistdir", text), info = topic)
    expect_true(grepl("10000014", text, fixed = TRUE), info = topic)
    example_file <- tempfile(fileext = ".R")
    tools::Rd2ex(db[[topic]], example_file, commentDontrun = FALSE)
    example <- if (file.exists(example_file)) readLines(example_file) else character(0)
    set_dir <- grep("zrsetserverlistdir(", example, fixed = TRUE)
    start <- grep("zrstart(", example, fixed = TRUE)
    expect_true(length(set_dir) == 1L && length(start) == 1L && set_dir < start, info = topic)
    expect_false(any(grepl("LOGLEVEL=1", example, fixed = TRUE)), info = topic)
}
