\name{zrpquery}
\alias{zrpquery}
\alias{zrpreport}
\title{Portfolios}
\description{\code{zrpquery} lists the account's portfolios, \code{zrpreport} gives a report of
one portfolio (for example its holdings).}
\usage{
zrpquery(options = NULL)
zrpreport(portfoliocode, reportkind, options = NULL)
}
\arguments{
  \item{portfoliocode}{a portfolio code.}
  \item{reportkind}{the kind of report, for example \code{"hold"}.}
  \item{options}{option text, for example \code{"TRADEDATE=2024-03-15"}.}
}
\value{A table list (see \link{TavrinR-package}).}
\examples{
\dontrun{
zrpquery()$code
zrpreport("GROWTH01.PF", "hold", "TRADEDATE=2024-03-15")
}
}
