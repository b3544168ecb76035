# The routine table and the checks made before the client library is called.
library(TavrinR)

routines <- names(getDLLRegisteredRoutines("TavrinR")$.Call)
expect_true(all(startsWith(routines, "_TavrinR_zr")))
expect_true(all(c("_TavrinR_zrstart", "_TavrinR_zrgettradedate", "_TavrinR_zrcsd", "_TavrinR_zrctr") %in% routines))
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
expect_identical(zrstart(3)$errcode, 10003003L)
expect_identical(zrsetproxy(1L, 5, 80L, FALSE, NULL, NULL)$errcode, 10003003L)

expect_null(zrsetserverlistdir(7))
expect_error(zrsetserverlistdir(""))
expect_error(zrsetserverlistdir(NULL))
