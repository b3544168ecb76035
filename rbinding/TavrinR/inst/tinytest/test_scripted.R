# Answers of several tables scripted in tavrin-sim (rbinding/check_scenario.json): every cell type
# in its R column type, columns of mixed cell types widened, empty cells as NA; and the requests
# that the entries send, read back from the simulator's request log.
data_dir <- Sys.getenv("TAVRIN_SIM_DATA_DIR")
if (!nzchar(data_dir)) exit_file("tavrin-sim is not running (TAVRIN_SIM_DATA_DIR unset)")
scenario_file <- Sys.getenv("TAVRIN_SIM_SCENARIO")
if (!nzchar(scenario_file) || !any(grepl('"tables"', readLines(scenario_file, warn = FALSE), fixed = TRUE))) {
    exit_file("tavrin-sim runs without the scripted answers of check_scenario.json")
}
library(TavrinR)
expect_null(zrsetserverlistdir(data_dir))
expect_identical(zrstart("USERNAME=simuser,PASSWORD=simpass,LOGLEVEL=1")$errcode, 0L)

codes <- c("600000.SH", "000001.SZ")
indicators <- c("RBOOL", "RCHAR", "RI16", "RU16", "RI32", "RU32", "RI64", "RU64", "RF32", "RF64", "RTEXT",
                "RBYTES", "RBYTE", "REMPTY", "RNAINT", "RMIXED", "RMIXNUM")
cells <- zrcss(codes, paste(indicators, collapse = ","), "TRADEDATE=2024-03-29")
expect_identical(cells$errcode, 0L)
frame <- cells$data[[1]]
expect_identical(rownames(frame), codes)
expected <- list(
    RBOOL = c(TRUE, FALSE),          # bool
    RCHAR = c("A", "B"),             # char: a text of one character
    RI16 = c(-5L, 7L),               # short
    RU16 = c(65000L, 1L),            # unsigned short
    RI32 = c(123456L, -1L),          # int
    RU32 = c(4e9, 2),                # unsigned int
    RI64 = c(5e9, -3),               # 64-bit int
    RU64 = c(12, 13),                # unsigned 64-bit int
    RF32 = c(1.5, -0.25),            # float
    RF64 = c(2.125, 3.5),            # double
    RTEXT = c("\u7532", "b"),        # text
    REMPTY = c(NA_integer_, NA_integer_),  # only empty cells
    RNAINT = c(4L, NA_integer_),     # an empty cell in an integer column
    RMIXED = c("3", "x"),            # int and text: character
    RMIXNUM = c(1, 2.5)              # bool and double: double
)
# Byte and byte-string cells make no column.
expect_identical(names(frame), names(expected))
for (name in names(expected)) expect_identical(frame[[name]], expected[[name]], info = name)
expect_identical(Encoding(frame$RTEXT[1]), "UTF-8")

# The same answer in one data frame: codes and dates first, the same typed columns.
one <- zrcss(codes, paste(indicators, collapse = ","), "TRADEDATE=2024-03-29,TOONEDATAFRAME=1")$data
expect_identical(names(one), c("CODES", "DATES", names(expected)))
for (name in names(expected)) expect_identical(one[[name]], expected[[name]], info = name)

# Each entry sends its arguments in place, as the simulator's request log shows them; tokens and
# passwords never reach that log in the clear.
request_log <- Sys.getenv("TAVRIN_SIM_REQUEST_LOG")
if (nzchar(request_log)) {
    invisible(zrcsd(codes, "CLOSE,VOLUME", "2024-01-02", "2024-01-31", "PERIOD=1"))
    requests <- readLines(request_log, warn = FALSE)
    # zrstart logged in with the account (mode 5), as the R binding (language 1040).
    logins <- requests[startsWith(requests, "login UserAPILogin: ")]
    expect_true(any(grepl("$5${\"Account\":\"simuser\",", logins, fixed = TRUE) &
                    grepl("\"Language\":1040,", logins, fixed = TRUE)), info = paste(logins, collapse = "\n"))
    sent <- function(name) requests[startsWith(requests, paste0("business ", name, ": "))]
    csd_lines <- sent("zr_csd_2")
    expect_true(length(csd_lines) >= 1L)
    last_csd <- csd_lines[length(csd_lines)]
    expect_true(grepl("$secucode=600000.SH,000001.SZ\\r\\n$subfname=CLOSE|VOLUME,StartDate=2024-01-02,EndDate=2024-01-31,",
                      last_csd, fixed = TRUE), info = last_csd)
    expect_true(grepl("PERIOD=1", last_csd, fixed = TRUE), info = last_csd)
    expect_true(grepl(",token=***,", last_csd, fixed = TRUE), info = last_csd)
    css_lines <- sent("zr_css")
    expect_true(any(grepl(paste0("$subfname=", paste(indicators, collapse = "|"), ",TRADEDATE=2024-03-29,"), css_lines,
                          fixed = TRUE)))
    expect_false(any(grepl("simpass|token-simuser", requests)))
}

expect_identical(zrstop()$errcode, 0L)
