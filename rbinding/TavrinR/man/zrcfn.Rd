\name{zrcfn}
\alias{zrcfn}
\alias{zrcfnquery}
\title{News}
\description{\code{zrcfn} gives news items of codes or sectors, \code{zrcfnquery} the menu of
news content types.}
\usage{
zrcfn(codes, content, mode, options = NULL)
zrcfnquery(options = NULL)
}
\arguments{
  \item{codes}{codes or sector nodes.}
  \item{content}{content types, for example \code{"companynews"}.}
  \item{mode}{1: by time window, 2: the latest items; any other value gives 10003003.}
  \item{options}{option text, for example \code{"COUNT=5"} or \code{"STARTTIME=2024-06-01"}.}
}
\value{A table list (see \link{TavrinR-package}); the rows of every news frame are numbered
1, 2, \ldots since one date may hold several items of a code.}
\examples{
\dontrun{
zrcfn("600000.SH", "companynews", 2L, "COUNT=5")
zrcfnquery()
}
}
