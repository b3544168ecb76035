\name{zrporder}
\alias{zrporder}
\title{Portfolio orders}
\description{Books the orders of a data frame, one order per row, in a portfolio.}
\usage{
zrporder(orderinfo, portfoliocode, remark = NULL, options = NULL)
}
\arguments{
  \item{orderinfo}{a data frame with the columns \code{code}, \code{volume}, \code{price} and
    \code{date} (names in any case), and optionally \code{time}, \code{optype}, \code{cost},
    \code{rate} and \code{reserve}. With \code{"ORDERMODE=1"} the volume comes from
    \code{destvolume}, with \code{"ORDERMODE=2"} from \code{weight}. Codes have at most 19
    characters; dates are \code{"yyyy-mm-dd"} or \code{yyyymmdd}, times \code{"hh:mm:ss"} or
    \code{hhmmss}. At most 8000 rows: more give 10003020 (more than 10000 give 10003003 before
    anything is sent). No NA codes, volumes, prices or dates. The volume,
    \code{price}, \code{optype}, \code{cost}, \code{rate} and \code{reserve} columns are numbers
    (double or integer); a factor, text or logical column there gives 10003003.}
  \item{portfoliocode}{the portfolio code.}
  \item{remark}{a remark.}
  \item{options}{option text.}
}
\value{A list of \code{errcode} and \code{errmsg}; a refused frame gives 10003003 and a log line.}
\examples{
\dontrun{
zrporder(data.frame(code = "600000.SH", volume = 100, price = 10.5, date = "2024-03-15"),
         "GROWTH01.PF", "", "")
}
}
