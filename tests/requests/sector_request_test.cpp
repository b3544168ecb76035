// sector end to end against the simulator: a service sector's members on a date, the four
// fund-valuation boards over the board server, and answers that break.
#include "requests/sector_request.h"
#include "tests/requests/cross_section_fixture.h"

namespace cross_section_test {
namespace {

constexpr const char* kSectorName = "ZR_AB_PUBLISHHISTORYMRMBERS";

// The helpers bring a record and the simulated market into the same flat list (code, name, code,
// name), so one comparison covers content, order and number of cells.
class SectorRequests : public CrossSectionSimTest {
protected:
    // The codes and the two texts of each row.
    static std::vector<std::string> Cells(const _tagTKDATA* record) {
        std::vector<std::string> cells;
        for (int i = 0; i < record->valueCount; ++i) cells.push_back(CellText(record->valueArray[i]));
        return cells;
    }

    // The result of Find is dereferenced unchecked, so pass only codes that the simulated market
    // knows.
    static std::vector<std::string> MemberCells(const std::vector<std::string>& codes) {
        std::vector<std::string> cells;
        for (const std::string& code : codes) {
            cells.push_back(code);
            cells.push_back(TheMarket().Find(code)->name);
        }
        return cells;
    }

    static void ScriptBoard(tavrin_sim::Fault fault) { AddFault(tavrin_sim::kBoardServerType, tavrin_sim::kBoardRequestName, fault); }

    // Builds a board body before compression: a four-byte little-endian row count, then per row a
    // name and a code, each behind a one-byte length. The count is separate from the codes so that
    // a test can announce a wrong one: one code 510300.SH with count 5 gives 4 + 5 + 10 = 19 bytes
    // that claim five rows.
    static std::string BoardRows(const std::vector<std::string>& codes, int32_t count) {
        std::string body;
        tavrin_sim::PutLittleEndian(body, static_cast<uint32_t>(count), 4);
        for (const std::string& code : codes) {
            body.push_back(static_cast<char>(4));
            body += "name";
            body.push_back(static_cast<char>(code.size()));
            body += code;
        }
        return body;
    }
};

TEST_F(SectorRequests, ServiceSectorsListTheMembersOfTheDate) {
    struct Case {
        const char* code;
        const char* date;
        std::string sentDate;
        std::vector<std::string> members;
    };
    // Blanks anywhere in the code are removed, so " 00 03" is sent as 0003, and three date
    // spellings become the dashed form. The first two rows ask for the same sector; 688981.SH
    // appears only on the later date, which shows that the date takes part in the selection.
    const Case cases[] = {
        {"0003", "2019-06-03", "2019-06-03", {"300750.SZ", "300059.SZ", "002415.SZ", "603259.SH"}},
        {" 00 03", "20210104", "2021-01-04", {"688981.SH", "300750.SZ", "300059.SZ", "002415.SZ", "603259.SH"}},
        {"0001", "2024/3/5", "2024-03-05", {"600000.SH", "600036.SH", "601398.SH", "000001.SZ"}},
    };
    for (const Case& c : cases) {
        sim_->Log().Clear();
        RecordGuard guard;
        ASSERT_EQ(sector(c.code, c.date, "", &guard.record), 0) << c.date;
        EXPECT_EQ(Texts(guard.record->codeArray), c.members);
        EXPECT_EQ(Texts(guard.record->indicatorArray), (std::vector<std::string>{"SECUCODE", "SECURITYSHORTNAME"}));
        EXPECT_EQ(Texts(guard.record->dateArray), std::vector<std::string>{c.sentDate});
        EXPECT_EQ(Cells(guard.record), MemberCells(c.members));
        const std::vector<std::string> sent = Received(kSectorName);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0], "$-rpt\r\n$name=ZR_AB_PUBLISHHISTORYMRMBERS\r\n$publishCode=" + std::string(c.code[0] == ' ' ? "0003" : c.code) +
                               ",tradeDate=" + c.sentDate);
    }
}

TEST_F(SectorRequests, SectorAnswersDecodeByTheirRules) {
    // The columns are date, code and name, so each row needs three texts. `type` changes the code
    // column alone, which puts one wrong column into an otherwise good table.
    auto table = [](std::vector<std::vector<std::string>> rows, WireType type = WireType::Utf8) {
        TableEncoder t("S");
        t.AddColumn("D", WireType::Utf8).AddColumn("C", type).AddColumn("N", WireType::Utf8);
        for (const auto& row : rows)
            t.AddRow({CellValue::Text(row[0]), CellValue::Text(row[1]), CellValue::Text(row[2])});
        return t;
    };
    // Two rows, a lower-case code upper-cased in place.
    ScriptBody(kDataServerType, kSectorName,
               tavrin_sim::EncodeAnswerBody({table({{"2024-03-05", "abc.sz", "Abc"}, {"x", "600000.SH", "Pf"}})}));
    {
        RecordGuard guard;
        ASSERT_EQ(sector("0001", "2024-03-05", "", &guard.record), 0);
        EXPECT_EQ(Texts(guard.record->codeArray), (std::vector<std::string>{"ABC.SZ", "600000.SH"}));
        EXPECT_EQ(Cells(guard.record), (std::vector<std::string>{"ABC.SZ", "Abc", "600000.SH", "Pf"}));
        // The record has a single date, taken from the first row; the "x" in the second row has no
        // effect.
        EXPECT_EQ(Texts(guard.record->dateArray), std::vector<std::string>{"2024-03-05"});
    }
    // A second block replaces the first one's record.
    ScriptBody(kDataServerType, kSectorName,
               tavrin_sim::EncodeAnswerBody({table({{"d1", "A.SH", "a"}}), table({{"d2", "B.SH", "b"}})}));
    {
        RecordGuard guard;
        ASSERT_EQ(sector("0001", "2024-03-05", "", &guard.record), 0);
        EXPECT_EQ(Texts(guard.record->codeArray), std::vector<std::string>{"B.SH"});
        EXPECT_EQ(Texts(guard.record->dateArray), std::vector<std::string>{"d2"});
    }

    TableEncoder seven = table({{"d", "A.SH", "a"}, {"d", "B.SH", "b"}});
    std::string sevenBody = tavrin_sim::EncodeAnswerBody({seven});
    {
        // One more text inside the block: seven values.
        const std::string extra = tavrin_sim::EncodeVarintText("z");
        sevenBody += extra;
        // Two rows of three columns hold six values, and the added text makes a seventh that
        // completes no row. The block length, eight little-endian bytes at offset 8, has to grow
        // by the size of that text; otherwise the text would lie outside the block and a different
        // fault would be tested.
        const uint64_t blockLength = tavrin_sim::GetLittleEndian(sevenBody, 8, 8) + extra.size();
        for (int i = 0; i < 8; ++i) sevenBody[8 + i] = static_cast<char>((blockLength >> (8 * i)) & 0xFF);
    }
    TableEncoder twoColumns("S");
    twoColumns.AddColumn("C", WireType::Utf8).AddColumn("N", WireType::Utf8);
    struct Case {
        const char* name;
        std::string body;
        int expected;
    };
    // The column check comes before the row check: two columns without rows are a parse error,
    // while three columns without rows are merely no data. The date text may take at most 255
    // bytes, so 256 is refused.
    const Case cases[] = {
        {"seven values", sevenBody, TK_ERR_PARSE_DATA},
        {"a column of wire type 4", tavrin_sim::EncodeAnswerBody({table({{"d", "A.SH", "a"}}, WireType::Text)}),
         TK_ERR_PARSE_DATA},
        {"two columns", tavrin_sim::EncodeAnswerBody({twoColumns}), TK_ERR_PARSE_DATA},
        {"no rows", tavrin_sim::EncodeAnswerBody({table({})}), TK_ERR_NO_DATA},
        {"first text over 255 bytes", tavrin_sim::EncodeAnswerBody({table({{std::string(256, '2'), "A.SH", "a"}})}),
         TK_ERR_PARSE_DATA},
        {"head alone", std::string(8, '\0'), TK_ERR_NO_DATA},
        {"block past the body", tavrin_sim::EncodeAnswerBody({table({{"d", "A.SH", "a"}})}).substr(0, 30),
         TK_ERR_PARSE_DATA},
    };
    for (const Case& c : cases) {
        ScriptBody(kDataServerType, kSectorName, c.body);
        // A stale value that must not be dereferenced or released. It sits in a plain pointer, and
        // the check after the call shows that a failure clears it.
        _tagTKDATA* record = reinterpret_cast<_tagTKDATA*>(0x1);
        EXPECT_EQ(sector("0001", "2024-03-05", "", &record), c.expected) << c.name;
        EXPECT_EQ(record, nullptr) << c.name;
    }
    // An unknown sector has no members.
    _tagTKDATA* record = nullptr;
    EXPECT_EQ(sector("kovr-x", "2024-03-05", "", &record), TK_ERR_NO_DATA);
    // The text before the code is 7 characters for the first line and 35 for the name line, so the
    // match starts at 42. It also shows that a "kovr-" prefix alone does not select a board: this
    // code goes to the data service, with its case kept.
    EXPECT_EQ(Received(kSectorName).back().find("$publishCode=kovr-x,"), 42u);
}

TEST_F(SectorRequests, ArgumentFaults) {
    struct Case {
        const char* name;
        const char* code;
        const char* date;
        const char* options;
        int expected;
    };
    const Case cases[] = {
        {"null code", nullptr, "2024-03-05", "", TK_ERR_IN_PARAM_NULL},
        {"blank code", "  ", "2024-03-05", "", TK_ERR_IN_PARAM_NULL},
        {"null date", "0001", nullptr, "", TK_ERR_DATE_FORMAT},
        {"no date", "0001", "2024-13-45", "", TK_ERR_DATE_FORMAT},
        {"bad date option", "0001", "2024-03-05", "STARTDATE=2024-02-30", TK_ERR_DATE_FORMAT},
    };
    for (const Case& c : cases) {
        _tagTKDATA* record = reinterpret_cast<_tagTKDATA*>(0x1);
        EXPECT_EQ(sector(c.code, c.date, c.options, &record), c.expected) << c.name;
        EXPECT_EQ(record, nullptr) << c.name;
    }
    EXPECT_TRUE(Received(kSectorName).empty());
    EXPECT_EQ(sector("0001", "2024-03-05", "", nullptr), TK_ERR_OUT_PARAM_NULL);
    // Comes after the argument checks because later calls in this test stop at the login state. A
    // board code is held to it too: kovr-s with a null date and null options reports the missing
    // login, and no board request is logged.
    tavrin::GetLoginInfoMgr().SetLoginState(tavrin::kLoginStateNotLoggedIn);
    _tagTKDATA* record = nullptr;
    EXPECT_EQ(sector("0001", "2024-03-05", "", &record), TK_ERR_NOT_LOGGED_IN);
    EXPECT_EQ(sector("kovr-s", nullptr, nullptr, &record), TK_ERR_NOT_LOGGED_IN);
    EXPECT_EQ(record, nullptr);
    EXPECT_EQ(sim_->Log().Count("board"), 0u);
}

TEST_F(SectorRequests, EachBoardListsItsSupportedMembers) {
    struct Case {
        const char* code;
        int board;
        std::vector<std::string> members;  // type 222 only
    };
    const Case cases[] = {
        {"kovr-s", 0, {"510300.SH", "159915.SZ"}},  // gzip
        {"KOVR-H", 1, {"159915.SZ"}},               // zlib
        {"Kovr-A", 2, {"510300.SH", "159915.SZ"}},  // plain
        {"kovr-g", 3, {"159915.SZ"}},               // gzip, a share dropped
    };
    for (const Case& c : cases) {
        sim_->Log().Clear();
        RecordGuard guard;
        // Board codes match in any case and ignore date and options: texts that a service sector
        // would refuse are accepted here, and the record carries today's local date.
        ASSERT_EQ(sector(c.code, "not a date", "not options", &guard.record), 0) << c.code;
        EXPECT_EQ(Texts(guard.record->codeArray), c.members) << c.code;
        EXPECT_EQ(Texts(guard.record->dateArray), std::vector<std::string>{tavrin::GetLocalDateString()});
        ASSERT_EQ(Cells(guard.record).size(), c.members.size() * 2);
        for (size_t r = 0; r < c.members.size(); ++r) {
            const _tagTKVARIENT& code = guard.record->valueArray[2 * r];
            const _tagTKVARIENT& name = guard.record->valueArray[2 * r + 1];
            EXPECT_EQ(code.vtype, TKVT_TEXT);
            // Text lengths include the terminator: 510300.SH has nine characters and a length of
            // 10.
            EXPECT_EQ(code.buffer.length, static_cast<int>(c.members[r].size()) + 1);
            EXPECT_EQ(CellText(name), TheMarket().Find(c.members[r])->name);  // the bytes as received
        }
        const auto requests = sim_->Log().Find("board", tavrin_sim::kBoardRequestName);
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].bytes, tavrin_sim::BoardRequest(static_cast<uint16_t>(c.board)));
    }
}

TEST_F(SectorRequests, BoardRepliesThatBreakGiveTheirCodes) {
    using tavrin_sim::Fault;
    using tavrin_sim::FaultKind;
    // The body is passed uncompressed; the second argument names the packing, which the rows below
    // use as 0 for plain, 1 for gzip and 2 for zlib.
    auto answer = [](std::string body, uint8_t compression) {
        Fault fault;
        fault.kind = FaultKind::Answer;
        fault.text = std::move(body);
        fault.compressType = compression;
        return fault;
    };
    auto kind = [](FaultKind k) {
        Fault fault;
        fault.kind = k;
        return fault;
    };
    // Rows of zero bytes inflate far past 20 times their compressed size.
    const std::string bomb = BoardRows({}, 1) + std::string(200000, '\0');
    struct Case {
        const char* name;
        Fault fault;
        int expected;
        std::vector<std::string> members;
    };
    // Rows are read until the count or the bytes run out, and complete rows before a break are
    // kept as a success: count 5 with one row gives one member. A count of 0 gives no data even if
    // a row follows. Known codes of another type are skipped, but one unknown code fails the whole
    // reply, even after a good row. Repeated members are not merged.
    const Case cases[] = {
        {"data flag 0", kind(FaultKind::ErrorReply), TK_ERR_SERVICE, {}},
        {"body length 0", kind(FaultKind::HeaderOnly), TK_ERR_SERVICE, {}},
        {"not gzip", kind(FaultKind::CorruptGzip), TK_ERR_GZIP, {}},
        {"gzip past its bound", answer(bomb, 1), TK_ERR_GZIP, {}},
        {"zlib past its bound", answer(bomb, 2), TK_ERR_GZIP, {}},
        {"last row cut short", kind(FaultKind::Truncate), 0, {"510300.SH"}},
        {"count above the rows", answer(BoardRows({"510300.SH"}, 5), 2), 0, {"510300.SH"}},
        {"row count 0", answer(BoardRows({"510300.SH"}, 0), 0), TK_ERR_NO_DATA, {}},
        {"no supported row", answer(BoardRows({"600000.SH"}, 1), 1), TK_ERR_NO_DATA, {}},
        {"unknown code", answer(BoardRows({"510300.SH", "999999.SZ"}, 2), 0), TK_ERR_INVALID_CODE, {}},
        {"members listed twice",
         answer(BoardRows({"510300.SH", "600000.SH", "510300.SH", "600000.SH"}, 4), 0),
         0,
         {"510300.SH", "510300.SH"}},
        {"connection dropped", kind(FaultKind::Drop), TK_ERR_NET_CLOSED_ON_RECV, {}},
        // Refused from the head alone: nothing of the announced size is taken or waited for.
        {"body of 2 GiB announced", kind(FaultKind::Oversized), TK_ERR_NET_RECV, {}},
    };
    for (const Case& c : cases) {
        ScriptBoard(c.fault);
        RecordGuard guard;
        guard.record = reinterpret_cast<_tagTKDATA*>(0x1);
        const int code = sector("kovr-s", nullptr, nullptr, &guard.record);
        EXPECT_EQ(code, c.expected) << c.name;
        if (code != 0) {
            EXPECT_EQ(guard.record, nullptr) << c.name;
            // If the call had left the stale 0x1 in place, the guard would still hold it at the
            // end of its scope; clearing it keeps a failed expectation from turning into a crash.
            guard.record = nullptr;
            continue;
        }
        EXPECT_EQ(Texts(guard.record->codeArray), c.members) << c.name;
    }
    EXPECT_EQ(LinesWith("jjgzlist data error"), 1);
    EXPECT_EQ(LinesWith("jjgzlist body len is [0]"), 1);
    // The announced 2147483647 is 2^31 - 1, far above the limit of 4 MiB. One matching line for
    // the whole loop means that no other row ran into this limit.
    EXPECT_EQ(LinesWith("jjgzlist body len is [2147483647], above the limit of 4194304 bytes."), 1);
}

}  // namespace
}  // namespace cross_section_test
