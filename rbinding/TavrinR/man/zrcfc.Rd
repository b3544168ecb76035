\name{zrcfc}
\alias{zrcfc}
\alias{zrcec}
\title{Indicator checks and security categories}
\description{\code{zrcfc} checks which codes and indicators a call accepts, \code{zrcec} gives
the categories of securities.}
\usage{
zrcfc(codes, indicators, options = NULL)
zrcec(codes, options = NULL)
}
\arguments{
  \item{codes}{a character vector or comma-separated text of codes.}
  \item{indicators}{the indicators to check.}
  \item{options}{option text, for example \code{"FUNTYPE=CSS"} or \code{"RETURNTYPE=1"}.}
}
\value{A list of \code{errcode}, \code{errmsg} and \code{data}, one data frame (no columns and no
rows when the call failed).}
\examples{
\dontrun{
zrcfc("600000.SH", "CLOSE", "FUNTYPE=CSS")$data
zrcec("600000.SH,000001.SZ", "")$data
}
}
