#pragma once
// css, cses, sector, trading status and adjustment factors against the simulator in-process: one
// simulator per suite, logged in with the token its login server issues (its handlers refuse any
// other), the board server's first address current, the log lines captured, and helpers to script
// answers and read records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log_writer.h"
#include "interface/TavrinAPI.h"
#include "interface/data_cell.h"
#include "session/login_info_mgr.h"
#include "session/server_connect.h"
#include "session/server_list_mgr.h"
#include "sim/css_handlers.h"
#include "sim/csd_handlers.h"
#include "sim/sector_handlers.h"
#include "sim/sim_service.h"
#include "sim/table_encoder.h"
#include "tests/requests/request_sim_fixture.h"

namespace cross_section_test {

using request_sim_test::LinesWith;
using tavrin_sim::CellValue;
using tavrin_sim::TableEncoder;
using tavrin_sim::WireType;

constexpr int kDataServerType = 3;
constexpr int kSectorServerType = 20;

struct RecordGuard {
    _tagTKDATA* record = nullptr;
    ~RecordGuard() { releasedata(record); }
};

inline std::vector<std::string> Texts(const TKStringArray& array) {
    std::vector<std::string> texts;
    for (int i = 0; i < array.size; ++i) texts.emplace_back(array.entries[i].pChar ? array.entries[i].pChar : "");
    return texts;
}

inline std::string CellText(const _tagTKVARIENT& cell) {
    return cell.buffer.pChar == nullptr ? std::string() : std::string(cell.buffer.pChar);
}

// yyyy-mm-dd of a yyyymmdd.
inline std::string DashDate(int date) {
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", date / 10000, date / 100 % 100, date % 100);
    return text;
}

class CrossSectionSimTest : public request_sim_test::RequestSimTest<CrossSectionSimTest> {
public:
    static constexpr const char* kFolderPrefix = "tavrin-css-";

protected:
    void SetUp() override {
        RequestSimTest::SetUp();
        if (HasFatalFailure()) return;
        const std::string answer = "{\"Code\":\"0\",\"Msg\":\"success\",\"Data\":{\"BaseInfo\":{\"UniqueId\":\"U-1\","
                                   "\"UniqueId_N\":\"N-1\",\"Ctoken\":\"c-1\",\"Utoken\":\"u-1\",\"Token\":\"" +
                                   IssuedToken() + "\",\"SessionID\":\"s-1\"}}}";
        ASSERT_EQ(tavrin::GetLoginInfoMgr().ParseLoginResult(answer, false), 0);
        tavrin::SwitchToNet(tavrin::GetServerListMgr(), tavrin_sim::kBoardServerType, 1);
    }

    static std::string IssuedToken() {
        tavrin_sim::Account account = sim_->scenario().accounts.front();
        tavrin_sim::CompleteAccount(account);
        return account.token;
    }

    static void AddFault(int serverType, const std::string& name, tavrin_sim::Fault fault, int count = 1) {
        tavrin_sim::FaultRule rule;
        rule.serverType = serverType;
        rule.name = name;
        rule.fault = std::move(fault);
        rule.count = count;
        sim_->Faults().Add(rule);
    }

    // The next request of that name on that server type is answered with this body.
    static void ScriptBody(int serverType, const std::string& name, const std::string& body) {
        tavrin_sim::Fault fault;
        fault.kind = tavrin_sim::FaultKind::Answer;
        fault.text = body;
        AddFault(serverType, name, fault);
    }

    static void ScriptError(int serverType, const std::string& name, char kind, const std::string& text) {
        tavrin_sim::Fault fault;
        fault.kind = tavrin_sim::FaultKind::ErrorReply;
        fault.errorKind = kind;
        fault.text = text;
        AddFault(serverType, name, fault);
    }

    // Replies the simulator's handlers gave as errors ('k' bodies name the reason).
    static const tavrin_sim::Market& TheMarket() { return sim_->market(); }
};

// An answer table of two columns, code and value.
inline TableEncoder PairTable(const std::string& name, WireType valueType = WireType::Double) {
    TableEncoder table(name);
    table.AddColumn("SECUCODE", WireType::Utf8).AddColumn("VALUE", valueType);
    return table;
}

}  // namespace cross_section_test
