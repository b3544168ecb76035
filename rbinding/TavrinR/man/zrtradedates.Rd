\name{zrtradedates}
\alias{zrtradedates}
\alias{zrtradedatesnum}
\alias{zrgettradedate}
\title{Trading calendars}
\description{
\code{zrtradedates} lists the trading dates between two dates (\code{"MARKET="} chooses the
market), \code{zrtradedatesnum} counts them, \code{zrgettradedate} gives the trading date
\code{offset} trading days from \code{date}.
}
\usage{
zrtradedates(startdate, enddate, options = NULL)
zrtradedatesnum(startdate, enddate, options = NULL)
zrgettradedate(date, offset, options = NULL)
}
\arguments{
  \item{startdate, enddate, date}{dates such as \code{"2024-05-01"}.}
  \item{offset}{a number of trading days, negative for earlier dates.}
  \item{options}{option text.}
}
\value{
A table list (see \link{TavrinR-package}); for \code{zrtradedatesnum}, \code{data$num} holds the
count.
}
\examples{
\dontrun{
zrtradedates("2024-05-01", "2024-05-31", "MARKET=CNSESH")$date
zrtradedatesnum("2024-05-01", "2024-05-31", "")$data$num
zrgettradedate("2024-04-26", 3L, "")$date
}
}
