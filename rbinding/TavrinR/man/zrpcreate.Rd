\name{zrpcreate}
\alias{zrpcreate}
\alias{zrpdelete}
\alias{zrpctransfer}
\title{Creating, funding and deleting portfolios}
\description{\code{zrpcreate} creates a portfolio with its initial fund, \code{zrpctransfer}
moves cash into or out of it, \code{zrpdelete} deletes it.}
\usage{
zrpcreate(portfoliocode, portfolioname, initialfund, remark, options = NULL)
zrpdelete(portfoliocode, options = NULL)
zrpctransfer(portfoliocode, direction, date, amount, remark, options = NULL)
}
\arguments{
  \item{portfoliocode}{the portfolio code.}
  \item{portfolioname}{the portfolio's name.}
  \item{initialfund}{the initial fund, a whole amount; NA or an infinite amount gives 10003003.}
  \item{direction}{\code{"in"} or \code{"out"}.}
  \item{date}{the date of the transfer, for example \code{"2024-03-15"}; not before the day the
    portfolio was created (the service refuses an earlier one).}
  \item{amount}{the amount moved; NA, NaN or an infinite amount gives 10003003.}
  \item{remark}{a remark.}
  \item{options}{option text.}
}
\value{A list of \code{errcode} and \code{errmsg}.}
\examples{
\dontrun{
zrpcreate("LIFE01.PF", "Life", 1e6, "", "")
zrpctransfer("LIFE01.PF", "in", format(Sys.Date()), 5000, "", "")  # on or after its creation
zrpdelete("LIFE01.PF", "")
}
}
