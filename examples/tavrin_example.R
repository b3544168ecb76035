# A first R session with TavrinR.
#
#   Rscript tavrin_example.R DATA_FOLDER [ACCOUNT PASSWORD]
#
# DATA_FOLDER holds the server list and configuration (tavrin-sim writes them). The script logs
# in, prints the trading dates of a month, a quarter of daily closes, percent changes and volumes
# of two securities as one data frame, the categories of three codes and the latest news of one,
# half a minute of intraday snapshots of two codes delivered to an R function, and logs out. It
# exits with 0 when every step worked.
library(TavrinR)

args <- commandArgs(trailingOnly = TRUE)
if (length(args) != 1 && length(args) != 3) stop("usage: Rscript tavrin_example.R DATA_FOLDER [ACCOUNT PASSWORD]")
account <- if (length(args) == 3) args[2] else "simuser"
password <- if (length(args) == 3) args[3] else "simpass"

report <- function(step, result) {
    cat(sprintf("%s: %d %s\n", step, result$errcode, result$errmsg))
    result$errcode == 0
}

zrsetserverlistdir(args[1])
ok <- report("zrstart", zrstart(sprintf("USERNAME=%s,PASSWORD=%s,LOGLEVEL=3", account, password)))
if (ok) {
    dates <- zrtradedates("2024-05-01", "2024-05-31", "MARKET=CNSESH")
    ok <- report("zrtradedates", dates) && ok
    cat("trading dates of May 2024:", dates$date, "\n")

    series <- zrcsd(c("600000.SH", "000001.SZ"), "CLOSE,PCTCHG,VOLUME", "2024-01-01", "2024-03-31",
                    "TOONEDATAFRAME=1")
    ok <- report("zrcsd", series) && ok
    if (series$errcode == 0) {
        frame <- series$data
        cat(sprintf("a quarter of two securities: %d rows\n", nrow(frame)))
        print(head(frame, 6))
        print(tail(frame, 2))
    }

    # The categories of three codes, and the latest company news of one.
    categories <- zrcec("600000.SH,000001.SZ,999999.SH", "")
    ok <- report("zrcec", categories) && ok
    print(categories$data)
    news <- zrcfn("600000.SH", "companynews", 2L, "COUNT=3")
    ok <- report("zrcfn", news) && ok

    # Half a minute of intraday snapshots of two codes, handed to an R function as they arrive;
    # zrcst returns once the feed has been silent for the idle time (20 s; make demo shortens it
    # through TAVRIN_TIMING).
    messages <- 0L
    show_message <- function(msg) {
        messages <<- messages + 1L
        for (time in names(msg$data)) {
            values <- unlist(msg$data[[time]][1, ])
            cat(sprintf("serial %d %s %s: %s\n", msg$serialid, msg$code, time,
                        paste(names(values), values, sep = "=", collapse = " ")))
        }
    }
    intraday <- zrcst("600000.SH,000001.SZ", "TIME,NOW,VOLUME", "20240603093000", "20240603093030", "",
                      show_message)
    ok <- report("zrcst", intraday) && messages > 0L && ok
    cat(sprintf("zrcst: serial id %d, %d messages\n", intraday$serialid, messages))
}
invisible(report("zrstop", zrstop()))
cat(if (ok) "R example finished\n" else "R example failed\n")
quit(status = if (ok) 0 else 1)
