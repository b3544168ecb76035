#pragma once
// ctr against the simulator in-process: one simulator per suite, the client pointed at it, a
// session store filled from the login server's own answer (so requests carry a token the service
// issued), the log captured, helpers to script answers and read tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "interface/TavrinAPI.h"
#include "session/login_info_mgr.h"
#include "sim/report_handlers.h"
#include "sim/table_encoder.h"
#include "tests/requests/request_sim_fixture.h"
#include "tests/sim_login_answer.h"

namespace report_test {

constexpr int kReportServerType = 20;
constexpr const char* kReportName = "zr_ctr";

using request_sim_test::LinesWith;

// A table handed back with releasedata when the test ends.
struct TableGuard {
    _tagTKCtrData* table = nullptr;
    ~TableGuard() { releasedata(table); }
};

inline std::vector<std::string> ColumnNames(const _tagTKCtrData& table) {
    std::vector<std::string> names;
    for (int i = 0; i < table.columnNames.size; ++i) names.emplace_back(table.columnNames.entries[i].pChar);
    return names;
}

inline const _tagTKVARIENT& Cell(const _tagTKCtrData& table, int row, int column) {
    return table.valueArray[column + row * table.columnCount];
}

inline std::string CellText(const _tagTKVARIENT& cell) {
    return cell.vtype == TKVT_TEXT && cell.buffer.pChar != nullptr ? std::string(cell.buffer.pChar)
                                                                   : std::string();
}

// The first line of a request text after the token, from ",datacodes=" on, and the text before
// ",token=": together the whole text but the token.
struct SentText {
    std::string beforeToken;
    std::string token;
    std::string afterToken;
};

inline SentText SplitAtToken(const std::string& text) {
    SentText sent;
    const size_t token = text.rfind(",token=");
    const size_t data = text.rfind(",datacodes=");
    if (token == std::string::npos || data == std::string::npos || data < token) {
        sent.beforeToken = text;
        return sent;
    }
    sent.beforeToken = text.substr(0, token);
    sent.token = text.substr(token + 7, data - token - 7);
    sent.afterToken = text.substr(data);
    return sent;
}

class ReportSimTest : public request_sim_test::RequestSimTest<ReportSimTest> {
public:
    static constexpr const char* kFolderPrefix = "tavrin-ctr-";

protected:
    void SetUp() override {
        RequestSimTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(tavrin::GetLoginInfoMgr().ParseLoginResult(LoginAnswer(), false), TK_SUCCESS);
        ASSERT_FALSE(tavrin::GetLoginInfoMgr().GetToken().empty());
    }

    // The login server's answer to a token login of the scenario's account.
    static std::string LoginAnswer() {
        const tavrin_sim::Account& account = sim_->scenario().accounts.front();
        const tavrin_sim::Answer answer = tavrin_test::SimTokenLoginAnswer(
            sim_->scenario(), "2.5.4.6", account.uniqueIdN, account.ctoken, account.utoken);
        EXPECT_FALSE(answer.isError) << answer.text;
        return answer.body;
    }

    static void AddFault(tavrin_sim::Fault fault) {
        tavrin_sim::FaultRule rule;
        rule.serverType = kReportServerType;
        rule.name = kReportName;
        rule.fault = std::move(fault);
        sim_->Faults().Add(rule);
    }

    // The next report request is answered with this body.
    static void ScriptBody(const std::string& body) {
        tavrin_sim::Fault fault;
        fault.kind = tavrin_sim::FaultKind::Answer;
        fault.text = body;
        AddFault(fault);
    }

    static std::vector<std::string> Sent() { return Received(kReportName); }
    static const tavrin_sim::Market& TheMarket() { return sim_->market(); }
};

}  // namespace report_test
