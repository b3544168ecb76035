\name{zrcsqsnapshot}
\alias{zrcsqsnapshot}
\title{Real-time quote snapshot}
\description{The latest real-time quotes of some securities, taken once. The library answers one
snapshot of each group of fields (quote fields, capital flow, DDX) every few seconds (the service's
snapshot frequency); a call for the same group made sooner returns error 10000016.}
\usage{
zrcsqsnapshot(codes, indicators, options = NULL)
}
\arguments{
  \item{codes}{a character vector or comma-separated text of codes.}
  \item{indicators}{quote fields, for example \code{"NOW"}.}
  \item{options}{option text.}
}
\value{A table list (see \link{TavrinR-package}).}
\examples{
\dontrun{
zrcsqsnapshot("600000.SH", "NOW", "")
}
}
