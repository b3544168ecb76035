\name{zrcps}
\alias{zrcps}
\title{Screening}
\description{Screens securities by an indicator expression and a condition.}
\usage{
zrcps(codes, indicators, conditions, options = NULL)
}
\arguments{
  \item{codes}{the securities or sectors to screen.}
  \item{indicators}{the indicator expression, for example \code{"PE,PETTM,2020-01-02"}.}
  \item{conditions}{the screening condition; empty for none.}
  \item{options}{option text.}
}
\value{A table list (see \link{TavrinR-package}).}
\examples{
\dontrun{
zrcps("600000.SH,000001.SZ", "PE,PETTM,2020-01-02;CL,CLOSE,2024-03-05", "PE>20", "TOP=3")
}
}
