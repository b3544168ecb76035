// zrstop with R embedded, against the library and the simulator in this process: the intraday
// copies still queued when it ends the session go with it, so that no zrcst of the next session
// receives them.
#include <gtest/gtest.h>

#include <Rinternals.h>

#include "cst_queue.h"
#include "embedded_r.h"
#include "interface/session_calls_fixture.h"

// The binding's entries, as R calls them.
SEXP zrstop();

namespace {

using session_calls_test::WaitUntil;

class ZrstopSimTest : public session_calls_test::SessionSimTest {
protected:
    static void SetUpTestSuite() { tavrin_r::StartEmbeddedR(); }
    void TearDown() override {
        tavrin_r::IntradayQueue().Clear();
        SessionSimTest::TearDown();
    }
};

int ErrCode(SEXP list) { return INTEGER(VECTOR_ELT(list, 0))[0]; }

TEST_F(ZrstopSimTest, QueuedIntradayMessagesEndWithTheSession) {
    // A subscription whose message nobody takes: it stays queued, as after an R error in zrcst.
    ASSERT_EQ(StartWithAccount(), TK_SUCCESS);
    int err = -1;
    cst("600000.SH", "TIME,NOW", "20240603093000", "20240603093057", "", cstdatacallback, nullptr, &err);
    ASSERT_EQ(err, 0);
    ASSERT_TRUE(WaitUntil([] { return tavrin_r::IntradayQueue().Size() > 0; }));

    SEXP stopped = PROTECT(zrstop());
    EXPECT_EQ(ErrCode(stopped), 0);
    EXPECT_EQ(tavrin_r::IntradayQueue().Size(), 0u);
    UNPROTECT(1);
}

}  // namespace
