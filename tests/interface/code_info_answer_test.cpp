// The "Code_Type" request text and the reader of its answer, fed bodies built from the wire
// layout alone; and the code keys of PackCodeDigits.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "interface/code_info_mgr.h"
#include "tests/interface/decoder_body_builder.h"

namespace {

using tavrin::CodeInfo;
using tavrin::ParseCodeTypeAnswer;
namespace body = tavrin::testing_body;

// The type code of the three columns CodeTable writes. The reader turns a table down when its
// third column has type 4, so a table meant to be read has to keep this value.
constexpr uint8_t kUtf8 = 12;

// Cells are written one after another with nothing between rows, and their number is not compared
// with the column count. A row of two cells therefore gives a table whose last row runs out of
// bytes, which the malformed cases use.
body::Block CodeTable(const std::vector<std::vector<std::string>>& rows) {
    body::Block block{"Code_Type", {{"SECUCODE", kUtf8}, {"SECURITYID", kUtf8}, {"SECURITYTYPE", kUtf8}}, ""};
    for (const auto& row : rows) {
        for (const std::string& value : row) block.values += body::Text(value);
    }
    return block;
}

// The length is passed on its own, so zero bytes inside a body do not end it early.
TKErrorCode Parse(const std::string& bytes, std::vector<CodeInfo>& records) {
    return ParseCodeTypeAnswer(bytes.data(), static_cast<int64_t>(bytes.size()), records);
}

// Codes are trimmed and upper-cased, and empty places between commas fall out: " a.sh,,B.SZ " is
// sent as "A.SH,B.SZ".
TEST(CodeTypeRequestTest, TextOfTheCodes) {
    std::string request;
    ASSERT_EQ(tavrin::BuildCodeTypeRequest(" a.sh,,B.SZ ", false, request), 0);
    EXPECT_EQ(request, "$-rpt\r\n$name=Code_Type\r\n$secucode=A.SH,B.SZ\r\n$type=0");

    // A null list and a list holding only commas have different errors. Repeats are compared after
    // upper-casing, so "A.SH,a.sh" is one unless duplicates are allowed.
    struct Case {
        const char* codes;
        bool allowDuplicates;
        TKErrorCode expected;
    } cases[] = {
        {nullptr, false, 10003001}, {",,", false, 10003003},  {"600000", false, 10003008},
        {"A.SH,a.sh", false, 10003009}, {"A.SH,a.sh", true, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tavrin::BuildCodeTypeRequest(c.codes, c.allowDuplicates, request), c.expected)
            << (c.codes ? c.codes : "null");
    }
}

// Records of the tables are joined in body order. The empty table in the middle adds nothing and
// does not end the reading, so 2 + 0 + 1 rows give 3 records.
TEST(CodeTypeAnswerTest, ReadsEveryRowOfEveryTable) {
    const std::string longCode = "ABCDEFGHIJKLMNOPQRS.TUVWX";  // 25 characters
    std::string bytes = body::Body({CodeTable({{"600000.SH", "2010000438", "1"}, {longCode, "-7", "216"}}),
                                    CodeTable({}), CodeTable({{"000001.SZ", "9223372036854775807", "2"}})});
    std::vector<CodeInfo> records;
    ASSERT_EQ(Parse(bytes, records), 0);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].code, "600000.SH");
    EXPECT_EQ(records[0].securityId, 2010000438);
    EXPECT_EQ(records[0].securityType, 1);
    // A record keeps at most 19 characters of a code. Here these are the letters A to S, so the
    // point and the suffix are lost without an error.
    EXPECT_EQ(records[1].code, longCode.substr(0, 19));
    EXPECT_EQ(records[1].securityId, -7);
    EXPECT_EQ(records[1].securityType, 216);
    // The largest signed 64-bit number must come through unchanged, so an id may not pass through
    // a narrower type or a double.
    EXPECT_EQ(records[2].securityId, std::numeric_limits<int64_t>::max());
    EXPECT_EQ(records[2].fetchTick, 0u);  // filled by the store, not the reader
}

// A body with no table after its 8-byte head is a success, not an error. The vector starts with
// one record to show that the reader empties it instead of leaving old content.
TEST(CodeTypeAnswerTest, HeadAloneGivesNoRecords) {
    std::vector<CodeInfo> records{CodeInfo{}};
    EXPECT_EQ(Parse("HEAD0123", records), 0);
    EXPECT_TRUE(records.empty());
    EXPECT_EQ(ParseCodeTypeAnswer(nullptr, 0, records), 0);
}

TEST(CodeTypeAnswerTest, MalformedTablesGiveParseErrorAndNoRecords) {
    // One encoded table without the body head. Its first 8 bytes are the length of what follows
    // them, so the right value is good.size() - 8.
    const std::string good = CodeTable({{"600000.SH", "1", "1"}}).Encode();

    body::Block twoColumns{"Code_Type", {{"SECUCODE", kUtf8}, {"SECURITYID", kUtf8}}, body::Text("A") + body::Text("1")};
    body::Block wrongType = CodeTable({{"A.SH", "1", "1"}});
    wrongType.columns[2].second = 4;
    // One byte more than an 8-bit length can express. The value is refused, whereas the
    // 25-character code of the earlier test is only shortened.
    body::Block longValue = CodeTable({{std::string(256, 'A'), "1", "1"}});
    body::Block shortRow = CodeTable({{"A.SH", "1"}});

    // A table whose length field ends inside its last value, with more bytes after it in the body:
    // the value must be refused, not read across the table's end.
    std::string cutTable = good;
    // The right length less one, so the table ends one byte before its last value does.
    const int64_t shorter = static_cast<int64_t>(good.size()) - 8 - 1;
    // Eight bytes replace eight, so the rest of the table stays where it was and only the stated
    // length changes.
    cutTable.replace(0, 8, body::Le(shorter));

    // The length now counts its own 8 bytes too and so claims 8 more than the body has left.
    std::string tooLong = good;
    tooLong.replace(0, 8, body::Le(static_cast<int64_t>(good.size())));
    std::string negative = good;
    negative.replace(0, 8, body::Le(static_cast<int64_t>(-1)));

    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"two columns", body::Body({twoColumns})},
        {"column of type 4", body::Body({wrongType})},
        {"value of 256 bytes", body::Body({longValue})},
        {"row cut short", body::Body({shortRow})},
        {"value across the table end", "HEAD0123" + cutTable + good},
        {"table beyond the body", "HEAD0123" + tooLong},
        {"negative table length", "HEAD0123" + negative},
        {"good table then a bad one", body::Body({CodeTable({{"B.SZ", "2", "2"}}), twoColumns})},
        {"length field cut", "HEAD0123" + good + "\x05\x00"},
    };
    // The case with a good table first shows that rows already read, here B.SZ, are dropped when a
    // later table fails: the result is whole or empty.
    for (const Case& c : cases) {
        std::vector<CodeInfo> records;
        EXPECT_EQ(Parse(c.bytes, records), 10000004) << c.what;
        EXPECT_TRUE(records.empty()) << c.what;
    }
}

// The index leads the key, 0, 1 and 4 as 10, 11 and 14, and 18 as it is. In a short code each
// character then takes two digits, with capitals counting from 10: IF2103 under index 4 is 14 18
// 15 02 01 00 03. For 123456789 the key ends in 26032511341945, which is 1 + 2*36 + 3*36^2 and so
// on up to 9*36^8, the first character weighing least. A dash as second character lowers it by
// 2*36 = 72.
TEST(CodeKeyTest, PackCodeDigits) {
    struct Case {
        const char* codePart;
        int index;
        int64_t key;
    } cases[] = {
        {"600000", 1, 11060000000000},
        {"000001", 0, 10000000000001},
        {"IF2103", 4, 14181502010003},
        {"a1", 0, 104001},             // lower-case letters count from 40
        {"60-000", 1, 110600},          // any other character ends the number
        {"123456789", 0, 10726032511341945},
        {"1-3456789", 0, 10726032511341873},  // other characters take a position and add nothing
        {"123-456-789", 0, std::numeric_limits<int64_t>::max()},  // key text beyond 64 bits
        {"ZZZZZZZZZZZZZZ", 0, std::numeric_limits<int64_t>::max()},  // beyond 64 bits
        {"600000", 18, 18060000000000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tavrin::CCodeInfoMgr::PackCodeDigits(c.codePart, c.index), c.key) << c.codePart;
    }
}

}  // namespace
