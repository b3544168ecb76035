\name{zrctr}
\alias{zrctr}
\title{Special reports}
\description{A report table by name, with its conditions in the options.}
\usage{
zrctr(reportname, indicators, options = NULL)
}
\arguments{
  \item{reportname}{the name of the report.}
  \item{indicators}{columns to return; empty for all.}
  \item{options}{option text with the report's conditions.}
}
\value{A list of \code{errcode}, \code{errmsg} and \code{data}, one data frame of the report
(no columns and no rows when the call failed).}
\examples{
\dontrun{
zrctr("STOCKINFO", "", "")$data
}
}
