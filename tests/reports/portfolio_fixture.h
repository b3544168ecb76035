#pragma once
// Portfolio and economic-database calls against the simulator in-process: one simulator per
// suite, a session the simulator's login server really issued (its portfolio and economic-database
// texts carry that session's identities and are refused otherwise), the account service trusted
// and counted, the log captured, and helpers to script answers and read records.
#include <gtest/gtest.h>
#include <json/json.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "core/settings.h"
#include "interface/TavrinAPI.h"
#include "interface/data_cell.h"
#include "session/login_info_mgr.h"
#include "sim/account_service.h"
#include "sim/login_server.h"
#include "sim/portfolio_book.h"
#include "sim/table_encoder.h"
#include "sim/test_ca.h"
#include "tests/log_capture.h"
#include "tests/requests/request_sim_fixture.h"

namespace portfolio_test {

using request_sim_test::LinesWith;

constexpr int kPortfolioServerType = 4;
constexpr int kEconomicServerType = 6;
constexpr int kSeriesServerType = 12;

// A record handed back with releasedata when the test ends.
struct RecordGuard {
    _tagTKDATA* record = nullptr;
    ~RecordGuard() { releasedata(record); }
};

inline std::vector<std::string> Texts(const TKStringArray& array) {
    std::vector<std::string> texts;
    for (int i = 0; i < array.size; ++i)
        texts.emplace_back(array.entries[i].pChar ? array.entries[i].pChar : "");
    return texts;
}

// The text of a type-13 cell, "" for an empty one.
inline std::string CellText(const _tagTKVARIENT* cell) {
    if (cell == nullptr || cell->vtype != TKVT_TEXT || cell->buffer.pChar == nullptr) return "";
    return cell->buffer.pChar;
}

template <typename Suite>
class IssuedSessionTest : public request_sim_test::RequestSimTest<Suite> {
protected:
    using Base = request_sim_test::RequestSimTest<Suite>;
    using Base::sim_;

    static void SetUpTestSuite() {
        Base::SetUpTestSuite();
        if (!sim_) return;
        setenv(tavrin::SettingVariable(tavrin::Setting::CaFile), sim_->Ca()->CaCertFile().c_str(), 1);
        setenv(tavrin::SettingVariable(tavrin::Setting::AccountRsaPublicKey),
               sim_->Account()->RsaPublicKeyBase64().c_str(), 1);
    }

    void SetUp() override {
        Base::SetUp();
        if (this->HasFatalFailure()) return;
        sim_->Account()->ResetCounts();
        sim_->Account()->ClearRefusals();
        sim_->Account()->SetAcceptedToken(TheAccount().token);
        ASSERT_EQ(LogIn(), TK_SUCCESS);
    }

    // A token login of the scenario's account, answered by the simulator's own login server: the
    // session it issues is the one the handlers accept.
    static int LogIn() {
        const tavrin_sim::Account& account = sim_->scenario().accounts.front();
        Json::Value body(Json::objectValue);
        body["CToken"] = account.ctoken;
        body["DeviceID"] = "0123456789ABCDEF0123456789ABCDEF";
        body["DeviceModel"] = "model";
        body["DeviceType"] = "Linux";
        body["Language"] = 0;
        body["LoginFrom"] = 3;
        body["ProductType"] = "vestrasjjk";
        body["UToken"] = account.utoken;
        body["Uid"] = account.uniqueIdN;
        body["isForceLogin"] = "0";
        Json::StreamWriterBuilder writer;
        writer["indentation"] = "";
        tavrin_sim::RequestFrame frame;
        frame.head.requestType = tavrin_sim::kLoginRequestType;
        frame.text = "1012$$UserAPILogin$2.5.4.6$" + sim_->scenario().applicationId + "$3$" +
                     Json::writeString(writer, body) + "\n";
        tavrin_sim::LoginServer server(sim_->scenario(), sim_->Faults(), sim_->Log(), sim_->Sessions());
        const tavrin_sim::Answer answer = server.Handle(frame);
        if (answer.isError) return -1;
        return tavrin::GetLoginInfoMgr().ParseLoginResult(answer.body, false);
    }

    static const tavrin_sim::Account& TheAccount() { return sim_->scenario().accounts.front(); }

    // The next request of that server type and name is answered with this body.
    static void ScriptBody(int serverType, const std::string& name, const std::string& body) {
        tavrin_sim::FaultRule rule;
        rule.serverType = serverType;
        rule.name = name;
        rule.fault.kind = tavrin_sim::FaultKind::Answer;
        rule.fault.text = body;
        sim_->Faults().Add(rule);
    }
    static void ScriptTables(int serverType, const std::string& name,
                             const std::vector<tavrin_sim::TableEncoder>& t) {
        ScriptBody(serverType, name, tavrin_sim::EncodeAnswerBody(t));
    }

    static tavrin_sim::AccountCounts Counts() { return sim_->Account()->Counts(); }
    static size_t Auths(const std::string& subject) {
        const auto counts = Counts();
        const auto found = counts.auths.find(subject);
        return found == counts.auths.end() ? 0 : found->second;
    }
    static int64_t Counted(const std::string& subject) {
        const auto counts = Counts();
        const auto found = counts.counted.find(subject);
        return found == counts.counted.end() ? 0 : found->second;
    }
};

}  // namespace portfolio_test
