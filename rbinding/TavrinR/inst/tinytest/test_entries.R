# Bars, snapshots, screening, news, indicator checks, categories and the life of a portfolio
# against tavrin-sim.
data_dir <- Sys.getenv("TAVRIN_SIM_DATA_DIR")
if (!nzchar(data_dir)) exit_file("tavrin-sim is not running (TAVRIN_SIM_DATA_DIR unset)")
library(TavrinR)
table_names <- c("errcode", "errmsg", "code", "indicator", "date", "data")
short_names <- c("errcode", "errmsg", "code", "indicator", "date")

expect_null(zrsetserverlistdir(data_dir))
expect_identical(zrstart("USERNAME=simuser,PASSWORD=simpass,LOGLEVEL=1,LOGTOFILE=1")$errcode, 0L)
log_file <- file.path(data_dir, sprintf("TavrinR_%s.log", format(Sys.Date(), "%Y-%m-%d")))
own_lines <- function(message) {
    text <- if (file.exists(log_file)) readLines(log_file, warn = FALSE) else character(0)
    sum(startsWith(text, "[Zr_Error][") & endsWith(text, paste0("]:", message)))
}

# The last trading day: capital-flow bars reach back a month only, and a new portfolio is funded then.
days <- zrtradedates(format(Sys.Date() - 14, "%Y-%m-%d"), format(Sys.Date(), "%Y-%m-%d"), "MARKET=CNSESH")$date
last_day <- as.Date(days[length(days)], tryFormats = c("%Y/%m/%d", "%Y-%m-%d"))
day <- format(last_day, "%Y%m%d")
iso <- format(last_day, "%Y-%m-%d")

# Minute bars: one frame per bar time by code, or one frame of the bars by date.
flow <- zrcmc("NBZJ.HGT", "DATE,TIME,PURCHASES,QUOTA,FLOW", iso, iso, "ISHISTORY=0")
expect_identical(names(flow), table_names)
expect_identical(length(flow$date), 240L)
expect_identical(names(flow$data), flow$date)
by_date <- zrcmc("NBZJ.HGT", "DATE,TIME,FLOW", iso, iso, "ISHISTORY=0,ORGANIZDATABY=DATE")
expect_identical(rownames(by_date$data[["NBZJ.HGT"]]), flow$date)
expect_identical(by_date$data[["NBZJ.HGT"]]$FLOW[101], flow$data[[101]]["NBZJ.HGT", "FLOW"])
expect_true(zrcmc("NBZJ.HGT", "CLOSE", iso, iso, "")$errcode != 0L)
expect_identical(zrcmc("NBZJ.HGT", "FLOW", "2024-03-28", "2024-03-28", "")$errcode, 10003016L)
history <- zrchmc("000001.SZ", "CLOSE", "2022-12-29", "2024-01-03", "PERIOD=240,TOONEDATAFRAME=1")
expect_identical(history$errcode, 0L)
expect_identical(names(history$data), c("CODES", "DATES", "CLOSE"))
expect_true(nrow(history$data) > 200L && is.double(history$data$CLOSE))
expect_identical(names(zrchmc("510300.SH", "CLOSE", "2024-01-02", "2024-01-03", "")), short_names)

# A snapshot of the latest quote.
quote <- zrcsqsnapshot(c("600000.SH", "000001.SZ"), "NOW", "")
expect_identical(quote$errcode, 0L)
expect_identical(quote$code, c("600000.SH", "000001.SZ"))
expect_true(is.numeric(quote$data[[1]]$NOW) && all(quote$data[[1]]$NOW > 0))

# A snapshot of a fund's subscription and redemption statistics: counts as whole numbers, the
# valuation as a price; a share is no fund.
flows <- zrchqsnapshot("510300.SH", "PDNUM,IOPV", "")
expect_identical(flows$errcode, 0L)
expect_identical(flows$code, "510300.SH")
expect_identical(flows$indicator, c("PDNUM", "IOPV"))
expect_true(flows$data[[1]]$PDNUM > 0 && flows$data[[1]]$IOPV > 0)
expect_identical(zrchqsnapshot("600000.SH", "PDNUM", "")$errcode, 10003019L)

# Screening: the codes that pass, with the screened values.
screened <- zrcps("600000.SH,000001.SZ,600519.SH,600036.SH", "PE,PETTM,2020-01-02;CL,CLOSE,2024-03-05",
                  "PE>20", "ORDERBY=PE,TOP=3")
expect_identical(screened$errcode, 0L)
expect_identical(screened$indicator, c("SECUCODE", "SECURITYSHORTNAME", "PE", "CL"))
passed <- screened$data[[1]]
expect_identical(passed$SECUCODE, screened$code)
expect_true(all(passed$PE > 20) && !is.unsorted(passed$PE))

# News: rows numbered 1..N in every frame, also where a date repeats; the menu of content types.
news <- zrcfn(c("600000.SH", "000001.SZ"), "companynews,report", 2L, "COUNT=5")
expect_identical(news$errcode, 0L)
expect_true(length(news$data) > 0L)
for (frame in news$data) expect_identical(rownames(frame), as.character(seq_len(nrow(frame))))
news_by_date <- zrcfn("600000.SH,000001.SZ", "companynews,report", 2L, "COUNT=5,ORGANIZDATABY=DATE")
for (frame in news_by_date$data) expect_identical(rownames(frame), as.character(seq_len(nrow(frame))))
expect_identical(zrcfn("600000.SH", "companynews", 3L, "COUNT=1")$errcode, 10003003L)
expect_identical(zrcfn("600000.SH", "weather", 2L, "COUNT=1")$errcode, 10003010L)
menu <- zrcfnquery("")
expect_identical(menu$errcode, 0L)
expect_true(length(menu$code) > 0L)

# Indicator checks and categories: report tables, names repaired as R's data frames repair them.
checked <- zrcfc("600000.SH,000001.SZ", "close|Open", "FUNTYPE=CSS")
expect_identical(names(checked), c("errcode", "errmsg", "data"))
expect_identical(names(checked$data), c("INDEX", "CODE", "INDICATOR"))
expect_true(is.integer(checked$data$INDEX))
categories <- zrcec(c("600000.SH", "999999.SH"), "")
expect_identical(categories$errcode, 0L)
expect_identical(names(categories$data), c("INDEX", "CODE", "T.F", "FULLCODES"))
expect_identical(categories$data$CODE, c("600000.SH", "999999.SH"))

# A portfolio from creation to deletion: the order shows in the holdings.
expect_identical(zrpcreate("RLIFE01.PF", "R life", 1e6, "from R", ""), list(errcode = 0L, errmsg = "success"))
expect_true("RLIFE01.PF" %in% zrpquery()$code)
order <- data.frame(Code = "600000.SH", VOLUME = 1000L, Price = 10.5, Date = as.integer(day), time = "10:00:00",
                    optype = 1L)
expect_identical(zrporder(order, "RLIFE01.PF", "first buy", "")$errcode, 0L)
hold <- zrpreport("RLIFE01.PF", "hold", paste0("TRADEDATE=", day))
expect_identical(hold$errcode, 0L)
held <- hold$data[[1]]
expect_identical(held$SECUCODE, "600000.SH")
expect_identical(held$VOLUME, 1000)
expect_identical(zrpctransfer("RLIFE01.PF", "in", day, 5000, "top up", "")$errcode, 0L)
expect_true(zrpctransfer("RLIFE01.PF", "out", day, 1e12, "", "")$errcode != 0L)
# Amounts that are no number are refused before anything is sent.
for (amount in list(NA_real_, NaN, Inf, -Inf)) {
    expect_identical(zrpctransfer("RLIFE01.PF", "in", day, amount, "", "")$errcode, 10003003L, info = amount)
}
expect_identical(own_lines("param error :amount must be a finite number."), 4L)
expect_identical(zrpdelete("RLIFE01.PF", "")$errcode, 0L)
expect_true(zrpdelete("RLIFE01.PF", "")$errcode != 0L)

# The row limit that ?zrporder states is the library's: that many orders are booked, one more is
# refused with 10003020.
porder_help <- paste(capture.output(tools::Rd2txt(tools::Rd_db("TavrinR")[["zrporder.Rd"]])), collapse = " ")
limit <- suppressWarnings(as.integer(sub(".*At most ([0-9]+)\\s+rows.*", "\\1", porder_help)))
expect_false(is.na(limit))
expect_true(grepl("more give 10003020", porder_help, fixed = TRUE))
if (!is.na(limit)) {
    orders <- function(n) data.frame(code = rep("600000.SH", n), volume = 1, price = 1, date = as.integer(day))
    expect_identical(zrpcreate("RLIMIT01.PF", "R limit", 1e6, "", "")$errcode, 0L)
    expect_identical(zrporder(orders(limit), "RLIMIT01.PF", "", "")$errcode, 0L)
    expect_identical(zrporder(orders(limit + 1L), "RLIMIT01.PF", "", "")$errcode, 10003020L)
    expect_identical(zrpdelete("RLIMIT01.PF", "")$errcode, 0L)
}

# Funds that are no whole 64-bit amount are refused before anything is sent.
for (fund in list(NA_real_, Inf, -Inf, NaN, 1e19)) {
    expect_identical(zrpcreate("RBAD01.PF", "bad", fund, "", "")$errcode, 10003003L)
}
expect_identical(own_lines("param error :initialfund must be a finite number."), 5L)
expect_false("RBAD01.PF" %in% zrpquery()$code)

# Order frames refused before anything is sent: each case its frame, options and log line.
good <- data.frame(code = "600000.SH", volume = 100, price = 10.5, date = "2024-03-15")
with_column <- function(name, value) { frame <- good; frame[[name]] <- value; frame }
orderinfo <- "param error :orderinfo must be a data.frame with (code volume(destvolume(ordermode=1),weight(ordermode=2) price date ...)."
refusals <- list(
    list(frame = "600000.SH", options = "", line = orderinfo),
    list(frame = good[, 1:3], options = "", line = orderinfo),
    list(frame = with_column("volume", NULL)[, c(1, 2, 3, 3)], options = "", line = orderinfo),
    list(frame = good, options = "ORDERMODE=1", line = orderinfo),
    list(frame = structure(list(code = c("600000.SH", "600036.SH"), volume = 100, price = 10.5, date = "2024-03-15"),
                           class = "data.frame"), options = "", line = orderinfo),
    list(frame = good, options = "ORDERMODE=2", line = orderinfo),
    list(frame = good[0, ], options = "", line = "param error :orderinfosize is: 0"),
    list(frame = good[rep(1, 10001), ], options = "", line = "param error :orderinfosize is: 10001"),
    list(frame = with_column("date", "2024/03/15"), options = "", line = "param error :date format error."),
    list(frame = with_column("date", "2023-02-29"), options = "", line = "param error :date format error."),
    list(frame = with_column("date", NA), options = "", line = "param error :date format error."),
    list(frame = with_column("time", "9:30"), options = "", line = "param error :time format error."),
    list(frame = with_column("time", "24:00:00"), options = "", line = "param error :time format error."),
    list(frame = with_column("code", NA), options = "", line = "param error :code, volume and price must not be NA."),
    list(frame = with_column("volume", NA_real_), options = "", line = "param error :code, volume and price must not be NA."),
    list(frame = with_column("price", NA_real_), options = "", line = "param error :code, volume and price must not be NA."),
    list(frame = with_column("code", "600000.SH.ABCDEFGHIJ"), options = "", line = "param error :code is longer than 19 characters."),
    # Numbers only in numeric columns: a factor would go out as its level number.
    list(frame = with_column("price", factor("10.5")), options = "", line = "param error :price must be a numeric column."),
    list(frame = with_column("volume", "many"), options = "", line = "param error :volume must be a numeric column."),
    list(frame = with_column("destvolume", factor("100")), options = "ORDERMODE=1",
         line = "param error :destvolume must be a numeric column."),
    list(frame = with_column("optype", factor("1")), options = "", line = "param error :optype must be a numeric column."),
    list(frame = with_column("reserve", TRUE), options = "", line = "param error :reserve must be a numeric column.")
)
for (case in refusals) {
    before <- own_lines(case$line)
    expect_identical(zrporder(case$frame, "GROWTH01.PF", "", case$options)$errcode, 10003003L, info = case$line)
    expect_identical(own_lines(case$line), before + 1L, info = case$line)
}
expect_identical(zrporder(good, 5, "", "")$errcode, 10003003L)
expect_identical(zrporder(good, "GROWTH01.PF", "", 5)$errcode, 10003003L)
# Codes of 19 characters pass to the library whole; it judges them itself.
expect_true(zrporder(with_column("code", "600000.SH.ABCDEFGHI"), "GROWTH01.PF", "", "")$errcode != 10003003L)

expect_identical(zrstop()$errcode, 0L)
