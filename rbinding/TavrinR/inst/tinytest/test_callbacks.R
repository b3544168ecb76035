# Callbacks into R against tavrin-sim: intraday pushes delivered to an R function by zrcst, and
# the automatic re-login after a lost login. The simulator is scripted through its scenario file,
# read again on SIGHUP.
data_dir <- Sys.getenv("TAVRIN_SIM_DATA_DIR")
scenario_file <- Sys.getenv("TAVRIN_SIM_SCENARIO")
sim_log <- Sys.getenv("TAVRIN_SIM_LOG")
if (!nzchar(data_dir) || !nzchar(scenario_file) || !nzchar(sim_log)) {
    exit_file("tavrin-sim is not running (TAVRIN_SIM_DATA_DIR, TAVRIN_SIM_SCENARIO or TAVRIN_SIM_LOG unset)")
}
# Read once, at the binding's first use of a timing: the idle time of zrcst and the re-login wait.
# The idle time is long enough that a Ctrl-C sent by a slow shell on a loaded machine still
# lands inside the wait it is meant to end.
Sys.setenv(TAVRIN_TIMING = "r_cst_idle=4000,r_relogin_wait=2000")
library(TavrinR)

sim_lines <- function(pattern) sum(grepl(pattern, readLines(sim_log, warn = FALSE), fixed = TRUE))
wait_for <- function(done, seconds = 30) {
    deadline <- Sys.time() + seconds
    while (!done()) {
        if (Sys.time() > deadline) return(FALSE)
        Sys.sleep(0.05)
    }
    TRUE
}
# The scenario this file found, restored at its end for the files after it.
original_scenario <- readLines(scenario_file, warn = FALSE)
# Writes the scenario and has the simulator read it again.
script_sim <- function(json) {
    before <- sim_lines("read again")
    writeLines(json, scenario_file)
    tools::pskill(as.integer(readLines(file.path(data_dir, "sim.pid"))), tools::SIGHUP)
    stopifnot(wait_for(function() sim_lines("read again") > before))
}
burst <- function(packages, rows) {
    sprintf('{"faults": [{"serverType": 8, "name": "request", "kind": "burst", "burstPackages": %d,
             "burstRows": %d, "count": 1}]}', packages, rows)
}
requests <- function() sim_lines("tavrin-sim: intraday request")

expect_null(zrsetserverlistdir(data_dir))
expect_identical(zrstart("USERNAME=simuser,PASSWORD=simpass,LOGLEVEL=3,LOGTOFILE=1")$errcode, 0L)
log_file <- file.path(data_dir, sprintf("TavrinR_%s.log", format(Sys.Date(), "%Y-%m-%d")))
log_lines <- function(text) {
    if (!file.exists(log_file)) return(0L)
    sum(grepl(text, readLines(log_file, warn = FALSE), fixed = TRUE))
}
day <- "20240603"
window <- c(paste0(day, "093000"), paste0(day, "093057"))  # twenty snapshots, one every 3 s
ten <- "TIME,NOW,OPEN,HIGH,LOW,VOLUME,AMOUNT,BUYPRICE1,SELLPRICE1,BUYVOLUME1"

# Without a function there is no subscription: 10003003 and nothing sent.
sent <- requests()
for (callback in list(NULL, "print", 5)) {
    refused <- zrcst("600000.SH", "TIME,NOW", window[1], window[2], "", callback)
    expect_identical(refused, list(errcode = 10003003L, errmsg = zrgeterrstring(10003003L, 1L), serialid = 0L))
}

# A burst of 1,000 messages while the function sleeps: 1,000 calls in push order, then the idle
# time and err 0 with the serial id. A zrcst from inside the function is refused.
script_sim(burst(1000L, 1L))
times <- character(0)
serials <- integer(0)
nested <- NULL
started <- Sys.time()
result <- zrcst("600000.SH", "TIME,NOW", paste0(day, "093000"), paste0(day, "150000"), "", function(msg) {
    if (length(times) == 0L) {
        nested <<- zrcst("600000.SH", "TIME", window[1], window[2], "", print)
        Sys.sleep(1)  # the burst queues up meanwhile
    }
    times <<- c(times, msg$date)
    serials <<- c(serials, msg$serialid)
})
expect_identical(result$errcode, 0L)
expect_true(result$serialid > 0L)
expect_identical(length(times), 1000L)
expect_false(is.unsorted(times, strictly = TRUE))
expect_true(all(serials == result$serialid))
expect_identical(nested$errcode, 10003003L)
expect_true(as.numeric(difftime(Sys.time(), started, units = "secs")) >= 4)
# The refused calls and the nested one sent nothing: the burst's request is the only one since.
expect_identical(requests(), sent + 1L)

# A 200-value message (20 times x 10 indicators) arrives intact: the burst's one message holds
# what the plain answer of the same window holds.
script_sim("{}")
plain <- list()
expect_identical(zrcst("600000.SH", ten, window[1], window[2], "", function(msg) plain[[length(plain) + 1L]] <<- msg)$errcode, 0L)
script_sim(burst(1L, 20L))
burst_one <- list()
expect_identical(zrcst("600000.SH", ten, window[1], window[2], "", function(msg) burst_one[[length(burst_one) + 1L]] <<- msg)$errcode, 0L)
expect_identical(length(plain), 1L)
expect_identical(length(burst_one), 1L)
message_one <- burst_one[[1]]
expect_identical(names(message_one), c("errcode", "errmsg", "code", "indicator", "date", "data",
                                       "version", "msgtype", "requestid", "serialid"))
expect_identical(length(message_one$date), 20L)
expect_identical(length(message_one$indicator), 10L)
expect_identical(message_one$data, plain[[1]]$data)
expect_identical(message_one$msgtype, 2L)
expect_identical(message_one$version, 2546L)

# An R error in the function ends zrcst with that error; the next zrcst first receives what was
# still queued, then its own messages.
script_sim(burst(10L, 1L))
first <- character(0)
expect_error(zrcst("600000.SH", "TIME,NOW", paste0(day, "093000"), paste0(day, "150000"), "", function(msg) {
    first <<- c(first, msg$date)
    if (length(first) == 3L) stop("stop at the third")
}), "stop at the third")
# The simulator reads the next request only once the whole burst has gone out on the connection, so
# the rest of the burst is queued ahead of the next answer.
later <- list()
after <- zrcst("600000.SH", "TIME,NOW", window[1], window[2], "", function(msg) later[[length(later) + 1L]] <<- msg)
expect_identical(after$errcode, 0L)
later_serials <- vapply(later, function(m) m$serialid, 0L)
expect_identical(length(later), 8L)  # seven left of the burst, then the plain answer's one
expect_identical(later_serials[8], after$serialid)
expect_true(all(later_serials[1:7] != after$serialid))
expect_false(is.unsorted(c(first, unlist(lapply(later[1:7], function(m) m$date))), strictly = TRUE))

# Ctrl-C ends the wait well before its idle time. The shell sends it once the simulator has logged
# the request, so that it lands in the wait however late a loaded machine runs the shell; it sends
# nothing if the request never comes.
script_sim('{"faults": [{"serverType": 8, "name": "request", "kind": "silent", "count": 1}]}')
system(sprintf(paste("for i in $(seq 600); do",
                     "[ $(grep -cF 'tavrin-sim: intraday request' '%s') -gt %d ] && { kill -INT %d; exit; };",
                     "sleep 0.05; done"),
               sim_log, requests(), Sys.getpid()), wait = FALSE)
started <- Sys.time()
interrupted <- tryCatch({
    zrcst("600000.SH", "TIME,NOW", window[1], window[2], "", print)
    FALSE
}, interrupt = function(e) TRUE)
expect_true(interrupted)
expect_true(as.numeric(difftime(Sys.time(), started, units = "secs")) < 3)
expect_identical(zrstop()$errcode, 0L)

# A pushed "disconnected": one log line; with DISCONNECTAUTOLOGIN=1 a login with the stored
# tokens after the wait, with 0 none. zrstop returns at once and no login follows, whether it comes
# during the wait or while the notice thread pauses after the loss, before it hands the notice
# over: stop then hands it to the callback itself, and the re-login it arms is void.
disconnect_line <- "[Zr_Error] Your account is disconnect.err [10001011]"
logins <- function() sim_lines("tavrin-sim: login UserAPILogin")
logged_out <- function() zrtradedates("2024-05-01", "2024-05-31", "")$errcode != 0L
cases <- list(list(auto = 1L, stop_in = "", relogin = 1L),
              list(auto = 0L, stop_in = "", relogin = 0L),
              list(auto = 1L, stop_in = "wait", relogin = 0L),
              list(auto = 1L, stop_in = "pause", relogin = 0L))
for (case in cases) {
    options <- sprintf("USERNAME=simuser,PASSWORD=simpass,LOGLEVEL=3,LOGTOFILE=1,DISCONNECTAUTOLOGIN=%d", case$auto)
    expect_identical(zrstart(options)$errcode, 0L)
    lines_before <- log_lines(disconnect_line)
    logins_before <- logins()
    script_sim('{"noticeOnReload": "disconnected"}')
    if (case$stop_in == "pause") {
        expect_true(wait_for(logged_out))
    } else {
        expect_true(wait_for(function() log_lines(disconnect_line) > lines_before))
    }
    if (nzchar(case$stop_in)) {
        expect_true(system.time(stopped <- zrstop())[["elapsed"]] < 1)
        expect_identical(stopped$errcode, 0L)
    }
    if (case$relogin == 1L) {
        expect_true(wait_for(function() logins() > logins_before))
        expect_true(wait_for(function() zrtradedates("2024-05-01", "2024-05-31", "")$errcode == 0L, 10))
    } else {
        # Past the re-login wait: the notice's callback returns at once without auto login, and
        # there is no later event of the session to wait for.
        Sys.sleep(3)
    }
    expect_identical(logins() - logins_before, case$relogin)
    expect_identical(log_lines(disconnect_line) - lines_before, 1L)
    if (!nzchar(case$stop_in)) expect_identical(zrstop()$errcode, 0L)
}
script_sim(original_scenario)
