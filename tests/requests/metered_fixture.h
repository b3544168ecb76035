#pragma once
// The metered calls (user blocks, cps, cec, cfc) against the simulator in-process: a session the
// simulator's login server issued, the account service trusted and counted, and helpers to read
// the records and tables the calls hand out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text_helpers.h"
#include "interface/TavrinAPI.h"
#include "sim/metered_handlers.h"
#include "tests/reports/portfolio_fixture.h"

namespace metered_test {

using portfolio_test::CellText;
using portfolio_test::RecordGuard;
using portfolio_test::Texts;
using request_sim_test::LinesWith;

// A table handed back with releasedata when the test ends.
struct TableGuard {
    _tagTKCtrData* table = nullptr;
    ~TableGuard() { releasedata(table); }
};

inline const _tagTKVARIENT& TableCell(const _tagTKCtrData& table, int row, int column) {
    return table.valueArray[column + row * table.columnCount];
}

inline std::string TableText(const _tagTKCtrData& table, int row, int column) {
    return CellText(&TableCell(table, row, column));
}

// The UTF-8 text as the caller receives it under the ANSI code page in force.
inline std::string InAnsi(const std::string& utf8) {
    std::string ansi;
    EXPECT_TRUE(tavrin::Utf8ToAnsi(utf8.c_str(), ansi));
    return ansi;
}

template <typename Suite>
class MeteredTest : public portfolio_test::IssuedSessionTest<Suite> {
protected:
    using Base = portfolio_test::IssuedSessionTest<Suite>;
    using Base::sim_;

    void SetUp() override {
        setenv("TAVRIN_ANSI_CODEPAGE", "65001", 1);
        Base::SetUp();
    }
    void TearDown() override {
        Base::TearDown();
        unsetenv("TAVRIN_ANSI_CODEPAGE");
    }

    // Requests of one server kind and name that the simulator received.
    static std::vector<tavrin_sim::ReceivedRequest> Requests(const std::string& server, const std::string& name) {
        return sim_->Log().Find(server, name);
    }
};

}  // namespace metered_test
