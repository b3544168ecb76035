\name{zrcmc}
\alias{zrcmc}
\alias{zrchmc}
\title{Minute bars}
\description{\code{zrcmc} gives the minute bars of capital-flow series, \code{zrchmc} the history
of minute bars of one security.}
\usage{
zrcmc(codes, indicators, starttime, endtime, options = NULL)
zrchmc(codes, indicators, starttime, endtime, options = NULL)
}
\arguments{
  \item{codes}{a character vector or comma-separated text of codes.}
  \item{indicators}{the bar fields, for example \code{"DATE,TIME,CLOSE"}.}
  \item{starttime, endtime}{the window, as dates or date and time texts.}
  \item{options}{option text, for example \code{"PERIOD=240"}.}
}
\value{A table list (see \link{TavrinR-package}); the dates are the times of the bars.}
\examples{
\dontrun{
zrchmc("000001.SZ", "CLOSE", "2024-01-02", "2024-01-03", "PERIOD=240")
}
}
