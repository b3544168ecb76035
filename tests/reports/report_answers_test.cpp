// What ctr makes of the service's answers: error answers mapped the reports' own way and always
// logged, and answer bodies that do not decode never reaching the caller as a table.
#include <cstring>

#include "sim/frames.h"
#include "tests/reports/report_fixture.h"

namespace report_test {
namespace {

using tavrin_sim::CellValue;
using tavrin_sim::Fault;
using tavrin_sim::FaultKind;
using tavrin_sim::TableEncoder;
using tavrin_sim::WireType;

// Sends one fixed request, so that whatever differs between the cases comes from the scripted
// answer or the session, not from the request.
class ReportAnswers : public ReportSimTest {
protected:
    static int RunOnce(_tagTKCtrData** table) {
        return ctr("MARGINSECTORINFO", "", "SECUCODE=600000.SH", table);
    }
};

// One error answer of the service: kind and text go into the scripted reply, and code is what ctr
// must return for them.
struct ErrorCase {
    char kind;
    const char* text;
    int code;
};

TEST_F(ReportAnswers, ErrorAnswersMapTheReportsOwnWayAndAreLogged) {
    // For kind g the number in brackets at the very end of the text picks the code; a missing,
    // unlisted or misplaced number gives the general service error. Kinds e and f map to timeouts
    // whatever the text says, and k ignores its number, so [10005] there is still the service
    // error.
    const ErrorCase cases[] = {
        {'g', "no right [10000]", TK_ERR_INSUFFICIENT_ACCESS},
        {'g', "no api right [10001]", TK_ERR_NO_API_ACCESS},
        {'g', "too often [10002]", TK_ERR_REQUEST_FREQUENCY},
        {'g', "bad indicator [10003]", TK_ERR_INVALID_INDICATOR},
        {'g', "other [10004]", TK_ERR_SERVICE},
        {'g', "bad parameter [10005]", TK_ERR_PARAMETER},
        {'g', "bad parameter [10006]", TK_ERR_PARAMETER},
        {'g', "bad parameter [10007]", TK_ERR_PARAMETER},
        {'g', "no number []", TK_ERR_SERVICE},
        {'g', "[10005] not at the end", TK_ERR_SERVICE},
        {'e', "connect", TK_ERR_NET_CONNECT_TIMEOUT},
        {'f', "slow", TK_ERR_SERVICE_TIMEOUT},
        {'k', "broken [10005]", TK_ERR_SERVICE},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(std::string(1, c.kind) + " " + c.text);
        // The line counts below are exact, so lines left by an earlier case with the same code
        // would break them.
        tavrin_test::LogCapture::Clear();
        Fault fault;
        fault.kind = FaultKind::ErrorReply;
        fault.errorKind = c.kind;
        fault.text = c.text;
        AddFault(fault);
        TableGuard guard;
        EXPECT_EQ(RunOnce(&guard.table), c.code);
        EXPECT_EQ(guard.table, nullptr);
        // The kind is logged as its character number: g appears as [response 103]. The text
        // follows unchanged, with its own brackets.
        const std::string line = "[ctr] [response " + std::to_string(static_cast<int>(c.kind)) +
                                 "] [error: " + std::to_string(c.code) + ", " + c.text + "]";
        EXPECT_EQ(LinesWith(line), 1) << tavrin_test::LogCapture::All();
        EXPECT_EQ(LinesWith("[ctr] fail: [" + std::to_string(c.code) + "]"), 1);
    }
}

// The service refuses an empty token with [10000] and a token no login of it issued with [10001];
// ctr reads the two apart.
TEST_F(ReportAnswers, ATokenTheServiceDidNotIssueIsRefused) {
    const std::string issued = tavrin::GetLoginInfoMgr().GetToken();  // the fixture's login
    std::string foreign = LoginAnswer();
    // Replaces the token wherever the login answer repeats it. The search resumes at the replaced
    // spot, so the loop ends only because the new text does not contain the issued token.
    for (size_t at = foreign.find(issued); at != std::string::npos; at = foreign.find(issued, at))
        foreign.replace(at, issued.size(), "token-of-nobody");
    const struct {
        const char* what;
        std::string answer;  // the login answer in force; empty: logged in without a token
        int code;
    } cases[] = {
        {"no token", "", TK_ERR_INSUFFICIENT_ACCESS},
        {"a token of no login", foreign, TK_ERR_NO_API_ACCESS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Drops the session made by the fixture's SetUp, whose valid token would otherwise be
        // sent.
        tavrin::GetLoginInfoMgr().Reset();
        if (c.answer.empty()) {
            // The logged-in state is set by hand because ctr stops with TK_ERR_NOT_LOGGED_IN
            // before sending anything when there is no login.
            tavrin::GetLoginInfoMgr().SetLoginState(tavrin::kLoginStateLoggedIn);
        } else {
            ASSERT_EQ(tavrin::GetLoginInfoMgr().ParseLoginResult(c.answer, false), TK_SUCCESS);
        }
        TableGuard guard;
        EXPECT_EQ(RunOnce(&guard.table), c.code);
        EXPECT_EQ(guard.table, nullptr);
    }
}

// An answer body of the given blocks after an 8-byte head.
std::string Body(const std::string& blocks) { return std::string(8, '\0') + blocks; }

// Copies the value's bytes as the host holds them, so the result is little-endian on a
// little-endian host: 1 gives the byte 1 followed by seven zeros.
std::string LittleEndian64(int64_t value) {
    std::string bytes(8, '\0');
    std::memcpy(&bytes[0], &value, 8);
    return bytes;
}

// One block whose length field says `length` and whose bytes are those of `table` after it.
std::string BlockWithLength(const TableEncoder& table, int64_t length) {
    // The first 8 bytes of an encoded block are its length field; they are swapped for the wanted
    // value and the content stays untouched.
    return LittleEndian64(length) + table.Block().substr(8);
}

// Neither column is a special one, so the table decodes and reaches the caller when its block is
// intact.
TableEncoder SmallTable() {
    TableEncoder table("T");
    table.AddColumn("SECUCODE", WireType::Utf8).AddColumn("CLOSE", WireType::Double);
    table.AddRow({CellValue::Text("600000.SH"), CellValue::Real(10.5)});
    return table;
}

struct BodyCase {
    const char* what;
    std::string body;
    int code;
};

TEST_F(ReportAnswers, BodiesThatDoNotDecodeLeaveNoTable) {
    const TableEncoder table = SmallTable();
    const std::string block = table.Block();
    // The length field counts the bytes after itself, hence the 8 taken off.
    const int64_t blockLength = static_cast<int64_t>(block.size()) - 8;

    TableEncoder noRows("T");
    noRows.AddColumn("SECUCODE", WireType::Utf8);
    // TDATE is dropped as a special column, which leaves a table with a row but nothing to show.
    TableEncoder onlySpecial("T");
    onlySpecial.AddColumn("TDATE", WireType::Utf8);
    onlySpecial.AddRow({CellValue::Text("2024-01-02")});
    TableEncoder badType("T");
    badType.AddColumn("X", WireType::Utf8);
    badType.AddRow({CellValue::Text("a")});
    std::string badTypeBlock = badType.Block();
    // The type byte directly follows the column name. The lookup takes the first X in the block,
    // so the table name must not contain one; 17 is one above the highest valid type.
    badTypeBlock[badTypeBlock.find('X') + 1] = 17;  // the type byte

    // Length cases sit at the edges: one byte too many, negative, and INT64_MAX - 4, where adding
    // the 16 bytes already read would overflow. In the cut row the length is lowered by the same 3
    // bytes that are removed, so the block fits the body and the fault shows only in the last
    // value. A broken second block also discards the good first one.
    const BodyCase cases[] = {
        {"shorter than the head", std::string(5, '\0'), TK_ERR_PARSE_DATA},
        {"the head alone", std::string(8, '\0'), TK_ERR_NO_DATA},
        {"a block without rows", Body(noRows.Block()), TK_ERR_NO_DATA},
        {"only special columns", Body(onlySpecial.Block()), TK_ERR_NO_DATA},
        {"a block one byte longer than the body", Body(BlockWithLength(table, blockLength + 1)),
         TK_ERR_PARSE_DATA},
        {"a negative block length", Body(BlockWithLength(table, -1)), TK_ERR_PARSE_DATA},
        // 2^32 more than the block: a 32-bit end would wrap back onto the body.
        {"a block length that wraps in 32 bits",
         Body(BlockWithLength(table, blockLength + (int64_t{1} << 32))), TK_ERR_PARSE_DATA},
        {"a block length near the 64-bit limit", Body(BlockWithLength(table, INT64_MAX - 4)),
         TK_ERR_PARSE_DATA},
        {"a row cut inside its last value",
         Body(BlockWithLength(table, blockLength - 3).substr(0, block.size() - 3)), TK_ERR_PARSE_DATA},
        {"a column type above 16", Body(badTypeBlock), TK_ERR_PARSE_DATA},
        {"a good block, then a broken one", Body(block + block.substr(0, 12)), TK_ERR_PARSE_DATA},
    };
    for (const BodyCase& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptBody(c.body);
        TableGuard guard;
        EXPECT_EQ(RunOnce(&guard.table), c.code);
        EXPECT_EQ(guard.table, nullptr);
    }
}

// Two replies without a usable body give different codes: a bare head is no data, while the short
// total is a receive error.
TEST_F(ReportAnswers, ReplyHeadsWithoutABodyAreFailures) {
    Fault headOnly;
    headOnly.kind = FaultKind::HeaderOnly;
    AddFault(headOnly);
    TableGuard first;
    EXPECT_EQ(RunOnce(&first.table), TK_ERR_NO_DATA);
    EXPECT_EQ(first.table, nullptr);

    Fault shortTotal;
    shortTotal.kind = FaultKind::ShortTotal;
    AddFault(shortTotal);
    TableGuard second;
    EXPECT_EQ(RunOnce(&second.table), TK_ERR_NET_RECV);
    EXPECT_EQ(second.table, nullptr);
}

// The two blocks differ in columns and row count, so a merge of both, or a result taken from the
// first, would show.
TEST_F(ReportAnswers, ALaterBlockReplacesTheTableOfTheOneBefore) {
    TableEncoder later("T2");
    later.AddColumn("SECUCODE", WireType::Utf8).AddColumn("VOLUME", WireType::Int64);
    later.AddRow({CellValue::Text("000001.SZ"), CellValue::Int(7)});
    later.AddRow({CellValue::Text("000002.SZ"), CellValue::Int(8)});
    ScriptBody(Body(SmallTable().Block() + later.Block()));
    TableGuard guard;
    ASSERT_EQ(RunOnce(&guard.table), 0);
    EXPECT_EQ(ColumnNames(*guard.table), (std::vector<std::string>{"SECUCODE", "VOLUME"}));
    // Stops here on a wrong count, since row 1 is read next; values lie row by row, so row 1,
    // column 1 is entry 3.
    ASSERT_EQ(guard.table->rowCount, 2);
    EXPECT_EQ(CellText(Cell(*guard.table, 1, 0)), "000002.SZ");
    EXPECT_EQ(Cell(*guard.table, 1, 1).value.int64Value, 8);
}

}  // namespace
}  // namespace report_test
