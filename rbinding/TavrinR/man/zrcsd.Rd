\name{zrcsd}
\alias{zrcsd}
\alias{zrcss}
\alias{zrcses}
\alias{zrsector}
\title{Time series, cross-sections and sectors}
\description{
\code{zrcsd} gives daily series of indicators for securities between two dates, \code{zrcss} a
cross-section of securities on one date, \code{zrcses} the same for sectors, and \code{zrsector}
the members of a sector on a date.
}
\usage{
zrcsd(codes, indicators, startdate, enddate, options = NULL)
zrcss(codes, indicators, options = NULL)
zrcses(sectorcodes, indicators, options = NULL)
zrsector(sectorcode, date, options = NULL)
}
\arguments{
  \item{codes, sectorcodes}{security or sector codes: a character vector or one text joined with
    \code{","}.}
  \item{indicators}{indicator names.}
  \item{startdate, enddate, date}{dates such as \code{"2024-01-31"}.}
  \item{sectorcode}{a sector code.}
  \item{options}{option text; \code{"ORGANIZDATABY="} and \code{"TOONEDATAFRAME="} lay out
    \code{data} (see \link{TavrinR-package}).}
}
\value{A table list (see \link{TavrinR-package}).}
\examples{
\dontrun{
quarter <- zrcsd(c("600000.SH", "000001.SZ"), "CLOSE,PCTCHG,VOLUME",
                 "2024-01-01", "2024-03-31", "TOONEDATAFRAME=1")
head(quarter$data)
zrcss("600000.SH,000001.SZ", "CLOSE", "TRADEDATE=2024-03-29")
}
}
