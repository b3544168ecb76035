\name{zrchqsnapshot}
\alias{zrchqsnapshot}
\title{Fund subscription and redemption snapshot}
\description{The latest subscription and redemption statistics of some funds (the chq fields, such
as PDNUM, PAMT, RDNUM, RAMT and IOPV), taken once. The library answers one such snapshot every few
seconds (the service's snapshot frequency); a call made sooner returns error 10000016.}
\usage{
zrchqsnapshot(codes, indicators, options = NULL)
}
\arguments{
  \item{codes}{a character vector or comma-separated text of fund codes.}
  \item{indicators}{chq fields, for example \code{"PDNUM,PAMT,IOPV"}.}
  \item{options}{option text (not read).}
}
\value{A table list (see \link{TavrinR-package}).}
\examples{
\dontrun{
zrchqsnapshot("510300.SH", "PDNUM,PAMT,IOPV", "")
}
}
