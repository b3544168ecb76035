# Runs the examples of the help for test_examples.R in an R of their own:
#   Rscript run_examples.R EXAMPLES.rds RESULTS.rds DATA_FOLDER
# EXAMPLES.rds holds the code of each topic's example. The examples that log in run first, each on
# its own; the others run in one session started as ?zrstart shows. RESULTS.rds gets, for each
# topic, "" or what went wrong: an R error, or a call that gave a result code other than 0.
library(TavrinR)
args <- commandArgs(trailingOnly = TRUE)
examples <- readRDS(args[1])

# Runs the code in an environment where each of the package's functions notes the result code
# it gives.
run_example <- function(text) {
    codes <- list()
    here <- new.env(parent = globalenv())
    for (name in getNamespaceExports("TavrinR")) {
        local({
            real <- getExportedValue("TavrinR", name)
            called <- name
            assign(name, function(...) {
                result <- withVisible(real(...))
                if (is.list(result$value) && is.integer(result$value$errcode)) {
                    codes[[length(codes) + 1L]] <<- list(called, result$value)
                }
                if (result$visible) result$value else invisible(result$value)
            }, envir = here)
        })
    }
    failure <- tryCatch({
        source(exprs = parse(text = text), local = here, print.eval = TRUE)
        ""
    }, error = function(e) paste0("error: ", conditionMessage(e), "; "))
    for (noted in codes) {
        if (!identical(noted[[2]]$errcode, 0L)) {
            failure <- paste0(failure, noted[[1]], " gave ", noted[[2]]$errcode, " (", noted[[2]]$errmsg, "); ")
        }
    }
    failure
}

results <- list()
logs_in <- vapply(examples, function(text) any(grepl("zrstart(", text, fixed = TRUE)), NA)
for (topic in names(examples)[logs_in]) results[[topic]] <- run_example(examples[[topic]])
zrsetserverlistdir(args[3])
login <- zrstart("USERNAME=simuser,PASSWORD=simpass,LOGLEVEL=3")
if (login$errcode != 0L) stop("zrstart gave ", login$errcode, " (", login$errmsg, ")")
for (topic in names(examples)[!logs_in]) results[[topic]] <- run_example(examples[[topic]])
zrstop()
saveRDS(results, args[2])
