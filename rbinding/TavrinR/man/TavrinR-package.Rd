\name{TavrinR-package}
\alias{TavrinR-package}
\alias{TavrinR}
\docType{package}
\title{R Access to the Tavrin Market and Reference Data Service}
\description{
Each \code{zr} function calls one function of the Tavrin client library and returns a named list
that begins with \code{errcode} (0 on success) and \code{errmsg} (its English text).

Call \code{\link{zrsetserverlistdir}} first: it names the folder of the server list and
configuration, and without it \code{\link{zrstart}} finds no server list and gives
\code{errcode} 10000014. Then \code{zrstart} logs in, the data functions may be called, and
\code{\link{zrstop}} ends the session.

Arguments other than numbers are character vectors (joined with \code{","}) or \code{NULL}; any
other type is refused with \code{errcode} 10003003 and a log line, without calling the library.
The last argument of a data function is its option text, \code{"KEY=value"} fields joined with
\code{","}.

Tables come back as:
\describe{
  \item{\code{code}, \code{indicator}, \code{date}}{the codes, indicators and dates of the table.}
  \item{\code{data}}{by default a list of data frames, one per date with a row per code;
    with \code{"ORGANIZDATABY=DATE"} one per code with a row per date; with
    \code{"TOONEDATAFRAME=1"} one data frame with the columns \code{CODES} and \code{DATES} first.}
}
A column takes the widest R type of its cells (logical, integer, double, character); a column
without values is integer \code{NA}. Texts are marked UTF-8.

Log lines of the library and of the package go to the process's standard output and, after
\code{zrstart("LOGTOFILE=1")}, also to the file \file{TavrinR_<date>.log} of the log folder set by
\code{\link{zrsetserverlistdir}}.
}
\seealso{\code{\link{zrstart}}, \code{\link{zrcsd}}}
\examples{
\dontrun{
zrsetserverlistdir("/path/to/data")  # first: the server list and configuration are there
zrstart("USERNAME=user,PASSWORD=secret,LOGLEVEL=3")
zrtradedates("2024-05-01", "2024-05-31", "")
zrstop()
}
}
\keyword{package}
