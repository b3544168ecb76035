# Every bound call against tavrin-sim: arguments reach the library, results come back as lists
# and data frames.
data_dir <- Sys.getenv("TAVRIN_SIM_DATA_DIR")
if (!nzchar(data_dir)) exit_file("tavrin-sim is not running (TAVRIN_SIM_DATA_DIR unset)")
library(TavrinR)
table_names <- c("errcode", "errmsg", "code", "indicator", "date", "data")

folder_set <- withVisible(zrsetserverlistdir(data_dir))
expect_null(folder_set$value)
expect_false(folder_set$visible)
login <- zrstart("USERNAME=simuser,PASSWORD=simpass,LOGLEVEL=1,LOGTOFILE=1")
expect_identical(login, list(errcode = 0L, errmsg = "success"))

# Trading dates: the table list, its count and a date three trading days on.
dates <- zrtradedates("2024-05-01", "2024-05-31", "MARKET=CNSESH")
expect_identical(names(dates), table_names)
expect_true(length(dates$date) > 15L)
expect_identical(names(dates$data), dates$date)
expect_identical(zrtradedatesnum("2024-05-01", "2024-05-31", "MARKET=CNSESH")$data$num, length(dates$date))
after <- zrgettradedate("2024-05-06", 3L, "")
expect_identical(after$errcode, 0L)
expect_identical(after$date, dates$date[4])
bad <- zrtradedates("2024-13-45", "2024-05-31", "")
expect_true(bad$errcode != 0L)
expect_identical(names(bad), c("errcode", "errmsg", "code", "indicator", "date"))
expect_identical(zrtradedatesnum("2024-13-45", "2024-05-31", "")$data$num, 0L)

# A quarter of two securities in the three layouts holds the same values.
codes <- c("600000.SH", "000001.SZ")
by_code <- zrcsd(codes, "CLOSE,PCTCHG,VOLUME", "2024-01-01", "2024-03-31", "")
expect_identical(names(by_code), table_names)
expect_identical(by_code$code, codes)
expect_identical(by_code$indicator, c("CLOSE", "PCTCHG", "VOLUME"))
expect_identical(names(by_code$data), by_code$date)
first <- by_code$data[[1]]
expect_true(is.data.frame(first))
expect_identical(rownames(first), codes)
expect_identical(vapply(first, typeof, ""), c(CLOSE = "double", PCTCHG = "double", VOLUME = "double"))
by_date <- zrcsd("600000.SH,000001.SZ", "CLOSE,PCTCHG,VOLUME", "2024-01-01", "2024-03-31", "ORGANIZDATABY=DATE")
expect_identical(names(by_date$data), codes)
expect_identical(rownames(by_date$data[["000001.SZ"]]), by_code$date)
one <- zrcsd(codes, "CLOSE,PCTCHG,VOLUME", "2024-01-01", "2024-03-31", "TOONEDATAFRAME=1")
expect_identical(one$indicator, c("CODES", "DATES", "CLOSE", "PCTCHG", "VOLUME"))
frame <- one$data
expect_identical(nrow(frame), 2L * length(by_code$date))
expect_true(.row_names_info(frame) < 0L)  # compact row names 1..N
for (d in seq_along(by_code$date)) {
    for (c in seq_along(codes)) {
        value <- by_code$data[[d]][codes[c], "CLOSE"]
        expect_identical(by_date$data[[c]][by_code$date[d], "CLOSE"], value)
        row <- (c - 1L) * length(by_code$date) + d
        expect_identical(frame$CODES[row], codes[c])
        expect_identical(frame$DATES[row], by_code$date[d])
        expect_identical(frame$CLOSE[row], value)
    }
}
dates_first <- zrcsd(codes, "CLOSE", "2024-01-01", "2024-01-31", "TOONEDATAFRAME=1,ORGANIZDATABY=DATE")$data
expect_identical(names(dates_first), c("DATES", "CODES", "CLOSE"))
expect_identical(dates_first$CODES[1:2], codes)

# Cross-section with texts: character columns marked UTF-8.
section <- zrcss(codes, "CLOSE,SECNAME", "TRADEDATE=2024-03-29")
names_column <- section$data[[1]]$SECNAME
expect_true(is.character(names_column))
expect_true(all(Encoding(names_column) == "UTF-8"))
members <- zrsector("0001", "2024-03-29", "")
expect_identical(members$errcode, 0L)
expect_true(length(members$code) > 0L)
expect_identical(zrcses("B_0001", "CLOSE", "")$code, "B_0001")

# Reports: one data frame with R's default row names; equal column names keep every column.
report <- zrctr("STOCKINFO", "", "")
expect_identical(names(report), c("errcode", "errmsg", "data"))
expect_true(is.data.frame(report$data) && nrow(report$data) > 0L)
expect_true(.row_names_info(report$data) < 0L)
expect_true(is.integer(report$data$RANK))
twice <- zrctr("MERGERLISTEDINFO", "close, cash ,secuname,Close", "SECUCODE=600000.SH")
if (twice$errcode == 0L) expect_identical(anyDuplicated(names(twice$data)), 0L)
refused <- zrctr("NOSUCHREPORT", "", "")
expect_true(refused$errcode != 0L)
expect_identical(dim(refused$data), c(0L, 0L))

# Economic database and portfolios.
series <- zredb("ZRM00000001", "STARTDATE=2024-01-01,ENDDATE=2024-06-30")
expect_identical(series$errcode, 0L)
expect_identical(series$code, "ZRM00000001")
expect_identical(zredbquery("ZRM00000001", "NAME", "")$indicator, "NAME")
portfolios <- zrpquery()
expect_true("GROWTH01.PF" %in% portfolios$code)
holdings <- zrpreport("GROWTH01.PF", "hold", "TRADEDATE=2024-03-15")
expect_identical(holdings$errcode, 0L)
expect_true(is.data.frame(holdings$data[[1]]))

# The refused argument wrote its own line into the dated log file of the data folder.
invisible(zrcss(5, "CLOSE", ""))
log_file <- file.path(data_dir, sprintf("TavrinR_%s.log", format(Sys.Date(), "%Y-%m-%d")))
expect_true(file.exists(log_file))
log_text <- readLines(log_file, warn = FALSE)
expect_true(any(grepl("^\\[Zr_Error\\]\\[[0-9-]+ [0-9:]+\\]:param error :please input character or NULL\\.$", log_text)))

expect_identical(zrstop()$errcode, 0L)
# The stored tokens log in again without a user name; a lone user name is taken out as well.
expect_identical(zrstart("USERNAME=simuser,LOGLEVEL=1")$errcode, 0L)
expect_identical(zrstop()$errcode, 0L)
