\name{zrstart}
\alias{zrstart}
\alias{zrstop}
\alias{zrsetproxy}
\alias{zrsetserverlistdir}
\alias{zrgeterrstring}
\title{Log in and out, proxy, data folder and error texts}
\description{
Call \code{zrsetserverlistdir} first: \code{zrstart} reads the server list and configuration from
its folder and, without it, gives \code{errcode} 10000014.

\code{zrstart} logs in: with \code{USERNAME=} and \code{PASSWORD=} in the options (both are taken
out of the text handed on and never kept), else with the tokens stored by an earlier login.
\code{"LOGTOFILE=1"} also writes the log file; \code{"DISCONNECTAUTOLOGIN=1"} logs in again after
a lost login. \code{zrstop} ends the session; intraday messages not yet delivered by
\code{\link{zrcst}} end with it.
\code{zrsetproxy} sets the proxy (type 0 none, 1 HTTP, 2 HTTPS, 3 SOCKS4, 4 SOCKS5).
\code{zrsetserverlistdir} sets the folder of the server list and data files, which is also the
log folder. \code{zrgeterrstring} gives the text of a result code.
}
\usage{
zrstart(options = NULL)
zrstop()
zrsetproxy(type, host, port, verify, user, password)
zrsetserverlistdir(folder)
zrgeterrstring(code, language)
}
\arguments{
  \item{options}{option text, for example \code{"USERNAME=u,PASSWORD=p,LOGLEVEL=3"}.
    \code{LOGLEVEL=} 3 logs errors only, 2 (the default) also information, 1 every debug line
    (very many).}
  \item{type}{proxy type, 0 to 4; other values mean no proxy.}
  \item{host}{proxy address.}
  \item{port}{proxy port.}
  \item{verify}{whether the proxy asks for a user and password.}
  \item{user, password}{proxy account, or \code{NULL}.}
  \item{folder}{a folder (not empty).}
  \item{code}{a result code.}
  \item{language}{0 for the Chinese text, any other number for the English text.}
}
\value{
A list of \code{errcode} and \code{errmsg}; \code{NULL}, invisibly, for \code{zrsetserverlistdir}
(also when it refuses a folder that is no text, which it logs);
a character string for \code{zrgeterrstring}.
}
\examples{
zrgeterrstring(10003003L, 1L)
\dontrun{
zrsetserverlistdir("/path/to/data")  # first
zrstart("USERNAME=user,PASSWORD=secret,LOGLEVEL=3")
zrstop()
}
}
