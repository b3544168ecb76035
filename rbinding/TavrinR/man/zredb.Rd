\name{zredb}
\alias{zredb}
\alias{zredbquery}
\title{Economic database}
\description{\code{zredb} gives the series of economic indicators, \code{zredbquery} facts about
them (names, units, ...).}
\usage{
zredb(indicatorids, options = NULL)
zredbquery(indicatorids, columns, options = NULL)
}
\arguments{
  \item{indicatorids}{indicator ids.}
  \item{columns}{the facts to return.}
  \item{options}{option text, for example \code{"STARTDATE=2024-01-01,ENDDATE=2024-06-30"}.}
}
\value{A table list (see \link{TavrinR-package}).}
\examples{
\dontrun{
zredb("ZRM00000001", "STARTDATE=2024-01-01,ENDDATE=2024-06-30")
zredbquery("ZRM00000001", "NAME", "")
}
}
