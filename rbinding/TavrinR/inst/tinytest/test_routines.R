# The routine table and the checks made before the client library is called.
library(TavrinR)

routines <- names(getDLLRegisteredRoutines("TavrinR")$.Call)
expect_true(all(startsWith(routines, "_TavrinR_zr")))
expect_true(all(c("_TavrinR_zrstart", "_TavrinR_zrgettradedate", "_TavrinR_zrcsd", "_TavrinR_zrctr",
                  "_TavrinR_zrcmc", "_TavrinR_zrchmc", "_TavrinR_zrcsqsnapshot", "_TavrinR_zrchqsnapshot", "_TavrinR_zrcps",
                  "_TavrinR_zrporder", "_TavrinR_zrpcreate", "_TavrinR_zrpdelete", "_TavrinR_zrpctransfer",
                  "_TavrinR_zrcfn", "_TavrinR_zrcfnquery", "_TavrinR_zrcfc", "_TavrinR_zrcec") %in% routines))
# Dynamic lookup is off: a visible symbol outside the table cannot be called.
expect_error(.Call("R_init_TavrinR", PACKAGE = "TavrinR"))

# Scalar arguments are converted by the wrapper: two codes are an R error, no call.
expect_error(zrgeterrstring(c(10003003L, 0L), 1L))
expect_identical(zrgeterrstring(10003003L, 5L), zrgeterrstring(10003003L, 1L))
chinese <- zrgeterrstring(10003003L, 0L)
expect_true(is.character(chinese) && length(chinese) == 1L)
expect_identical(Encoding(chinese), "UTF-8")
expect_false(identical(chinese, zrgeterrstring(10003003L, 1L)))

# A refused argument: 10003003 and the short table form, nothing raised.
short <- zrcsd(5, "CLOSE", "2024-01-01", "2024-01-31", "")
expect_identical(names(short), c("errcode", "errmsg", "code", "indicator", "date"))
expect_identical(short$errcode, 10003003L)
expect_identical(short$errmsg, zrgeterrstring(10003003L, 1L))
expect_identical(short$code, character(0))
expect_identical(names(zrctr(list("X"), "", "")), c("errcode", "errmsg", "data"))
expect_identical(zrctr(list("X"), "", "")$errcode, 10003003L)
expect_identical(zrtradedatesnum(1, "", "")$data$num, 0L)
# Each kind of list keeps its short form when an argument is refused.
refused <- list(
    list(call = quote(zrcmc("NBZJ.HGT", 1, "", "", "")), names = names(short)),
    list(call = quote(zrchmc("000001.SZ", "CLOSE", "", "", 2)), names = names(short)),
    list(call = quote(zrcsqsnapshot(TRUE, "NOW", "")), names = names(short)),
    list(call = quote(zrchqsnapshot("510300.SH", 8, "")), names = names(short)),
    list(call = quote(zrcps("600000.SH", "", 3, "")), names = names(short)),
    list(call = quote(zrcfn(4, "companynews", 2L, "")), names = names(short)),
    list(call = quote(zrcfnquery(5)), names = names(short)),
    list(call = quote(zrcfc("600000.SH", 1, "")), names = c("errcode", "errmsg", "data")),
    list(call = quote(zrcec(1, "")), names = c("errcode", "errmsg", "data")),
    list(call = quote(zrpcreate("A.PF", 1, 100, "", "")), names = c("errcode", "errmsg")),
    list(call = quote(zrpdelete(1, "")), names = c("errcode", "errmsg")),
    list(call = quote(zrpctransfer("A.PF", "in", 20240315, 10, "", "")), names = c("errcode", "errmsg"))
)
for (case in refused) {
    result <- eval(case$call)
    expect_identical(names(result), case$names, info = deparse(case$call))
    expect_identical(result$errcode, 10003003L, info = deparse(case$call))
}
# Scalar arguments the wrapper cannot convert are R errors.
expect_error(zrcfn("600000.SH", "companynews", "two", ""))
expect_error(zrpctransfer("A.PF", "in", "2024-03-15", c(1, 2), "", ""))
expect_identical(zrstart(3)$errcode, 10003003L)
expect_identical(zrsetproxy(1L, 5, 80L, FALSE, NULL, NULL)$errcode, 10003003L)

# zrsetserverlistdir gives nothing to print, also when it refuses its folder.
refused_folder <- withVisible(zrsetserverlistdir(7))
expect_null(refused_folder$value)
expect_false(refused_folder$visible)
expect_error(zrsetserverlistdir(""))
expect_error(zrsetserverlistdir(NULL))
