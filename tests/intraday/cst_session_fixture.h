#pragma once
// A session against the simulator, logged in with the account, with the first net of each intraday
// server type current: the ground of the cst tests.
#include "interface/session_calls_fixture.h"
#include "session/server_list_mgr.h"

namespace cst_test {

class CstSessionTest : public session_calls_test::SessionSimTest {
protected:
    void SetUp() override {
        SessionSimTest::SetUp();
        if (HasFatalFailure()) return;
        for (int type : {8, 9, 21}) tavrin::GetServerListMgr().SwitchToNet(type, 1);
        ASSERT_EQ(StartWithAccount(), TK_SUCCESS);
    }
};

}  // namespace cst_test
