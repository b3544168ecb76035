\name{zrcsqsnapshot}
\alias{zrcsqsnapshot}
\title{Real-time quote snapshot}
\description{The latest real-time quotes of some securities, taken once.}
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
