\name{zrcst}
\alias{zrcst}
\title{Intraday snapshot series delivered to an R function}
\description{
Subscribes to the intraday snapshot series of some securities and calls \code{callback} on R's
thread with each message, in the order the service pushed them: a list of \code{errcode},
\code{errmsg}, \code{code}, \code{indicator}, \code{date}, \code{data} (one data frame per time,
rows by code), \code{version}, \code{msgtype}, \code{requestid} and \code{serialid}.
\code{zrcst} returns once no message has come for 20 seconds (\code{r_cst_idle} of
\code{TAVRIN_TIMING}); Ctrl-C ends it at once. An R error in \code{callback} ends \code{zrcst} with
that error; messages not yet delivered, and those that arrive after \code{zrcst} has returned,
reach the function of the next \code{zrcst} first, unless \code{\link{zrstop}} ends the session
before it: they end with the session. A \code{callback} that is not a function, and a
\code{zrcst} called from inside its own \code{callback}, give 10003003 and subscribe to nothing.
}
\usage{
zrcst(codes, indicators, starttime, endtime, options, callback)
}
\arguments{
  \item{codes}{a character vector or comma-separated text of codes.}
  \item{indicators}{intraday fields, for example \code{"TIME,NOW,VOLUME"}.}
  \item{starttime, endtime}{the window, \code{"HHMMSS"} or \code{"yyyymmddHHMMSS"}.}
  \item{options}{option text.}
  \item{callback}{an R function of one argument, the message list.}
}
\value{A list of \code{errcode}, \code{errmsg} and \code{serialid}, the subscription's serial id.}
\examples{
\dontrun{
zrcst("600000.SH", "TIME,NOW", "093000", "100000", "",
      function(msg) cat(msg$serialid, msg$date, "\n"))
}
}
