// The news service's readers and writers without a peer: selection texts, frames, the answer
// rules of queries and pushes, the block menu and the tables.
#include <gtest/gtest.h>

#include <json/json.h>

#include "core/log_writer.h"
#include "core/result_arena.h"
#include "interface/TavrinAPI.h"
#include "log_capture.h"
#include "news/info_frames.h"
#include "news/info_mgr.h"
#include "news/info_requests.h"
#include "news/news_arguments.h"
#include "news/news_tables.h"
#include "sim/frames.h"

namespace {

using namespace tavrin;

// Feeds fixed texts and bytes to the news parsers, frame builders and code counter, and compares
// result codes, output texts and table cells. Tables are flat arrays stored row by row: column 2
// of row 1 in the three-column menu table is at 2 + 3 * 1 = 5. Cell reads text or empty cells
// only, and shows an empty cell as a mark so that it differs from an empty text. A table built
// with code 0 is given back through ReleaseRecord, after the last cell is read.
std::string Cell(const _tagTKDATA* table, int code, int column) {
    const _tagTKVARIENT& v = table->valueArray[column + table->indicatorArray.size * code];
    return v.vtype == TKVT_EMPTY ? "<empty>" : std::string(v.buffer.pChar);
}

// Names match in any letter case and blanks around them are dropped. Empty items are skipped, so "
// , " succeeds with no codes while an empty text is refused. A repeated name has its own code, but
// sectornews beside another type gives the same code as an unknown name.
TEST(NewsArguments, ContentTypes) {
    struct Case {
        const char* text;
        int code;
        const char* codes;
    } cases[] = {
        {"CompanyNews, industryNews", 0, "27,28"}, {"report,,tradeinfo,", 0, "29,34"},
        {"sectornews", 0, "35"},                   {" , ", 0, ""},
        {"report,report", 10003022, nullptr},      {"sectornews,report", 10003010, nullptr},
        {"weather", 10003010, nullptr},            {"", 10003001, nullptr},
    };
    for (const Case& c : cases) {
        // Filled beforehand so that a success which leaves the output alone shows up, as for " ,
        // ", whose result must be empty.
        std::string codes = "unchanged";
        EXPECT_EQ(ParseContentTypes(c.text, codes), c.code) << c.text;
        if (c.codes != nullptr) {
            EXPECT_EQ(codes, c.codes) << c.text;
        }
    }
    tavrin_test::LogCapture log;
    std::string codes;
    ParseContentTypes("Weather", codes);
    EXPECT_TRUE(log.Has("content param error:Weather")) << log.All();
    std::string names;
    // The way back from codes to names skips the unknown 99 and still succeeds.
    EXPECT_EQ(ContentTypeNames(names, "27,99,35"), 0);
    EXPECT_EQ(names, "companynews,sectornews");
}

// Ids are upper-cased before they are compared, which is why BK01 and bk01 count as a repeat. The
// longest accepted id has 19 characters; one of 20 is refused and listed in malformed.
TEST(NewsArguments, MenuIdsAndTheirCheck) {
    std::vector<std::string> malformed;
    std::string ids;
    EXPECT_EQ(ParseMenuIdList("bk01, bk02", ids, malformed), 0);
    EXPECT_EQ(ids, "BK01,BK02");
    EXPECT_EQ(ParseMenuIdList("BK01,bk01", ids, malformed), 10003026);
    EXPECT_EQ(ParseMenuIdList(std::string(19, 'A').c_str(), ids, malformed), 0);
    EXPECT_EQ(ParseMenuIdList(std::string(20, 'A').c_str(), ids, malformed), 10003008);
    EXPECT_EQ(malformed, std::vector<std::string>{std::string(20, 'A')});
    EXPECT_EQ(ParseMenuIdList("", ids, malformed), 10003001);

    const std::vector<std::string> leaves = {"BK01", "bk02"};
    EXPECT_EQ(CheckMenuIds("bk01", leaves), 0);
    EXPECT_EQ(CheckMenuIds("bk02", leaves), 10003023);  // upper-cased first: a lower-case leaf never matches
    EXPECT_EQ(CheckMenuIds("", leaves), 10003001);
}

// Mode "1" needs a start time and leaves a count out of its result; mode "2" needs a count and
// leaves the start time out. A start date becomes 00:00:00 and an end date 23:59:59, so the last
// day is covered whole. A negative count passes, zero does not.
TEST(NewsArguments, TimeRangeAndCount) {
    struct Case {
        const char* options;
        const char* mode;
        int code;
        const char* start;
        const char* end;
        const char* count;
    } cases[] = {
        {"starttime=2023-01-01,endtime=2023-01-31", "1", 0, "20230101000000", "20230131235959", ""},
        {"StartTime=2023-01-01, count=5", "1", 0, "20230101000000", "", ""},
        {"starttime=2023-01-31,endtime=2023-01-01", "1", 10003006, nullptr, nullptr, nullptr},
        {"endtime=2023-01-31", "1", 10003004, nullptr, nullptr, nullptr},
        {"starttime=2023-01-01,endtime=soon", "1", 10003005, nullptr, nullptr, nullptr},
        {"count=20,starttime=2023-01-01", "2", 0, "", "", "20"},
        {"count=-3,endtime=20230105", "2", 0, "", "20230105235959", "-3"},
        {"count=0", "2", 10003003, nullptr, nullptr, nullptr},
        {"", "2", 10003001, nullptr, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        std::string start, end, count;
        EXPECT_EQ(ParseNewsOptions(c.options, c.mode, start, end, count), c.code) << c.options;
        // A null start marks a refused case, whose outputs are not checked.
        if (c.start == nullptr) continue;
        EXPECT_EQ(start, c.start) << c.options;
        EXPECT_EQ(end, c.end) << c.options;
        EXPECT_EQ(count, c.count) << c.options;
    }
}

// A node is a leaf when its NodeList is absent, empty or not an array, so A is none but B, C and D
// are. The node whose Id is a number stays in as a leaf with an empty id.
TEST(NewsTables, BlockMenuLeavesAndTable) {
    CBkInfoStaticFunc menu;
    ASSERT_EQ(menu.Parse(R"({"NodeList":[{"Id":"A","Name":"Top","NodeList":[{"Id":"B","Name":"b"},
        {"Id":"C","Name":"c","NodeList":[]}]},{"Id":"D","Name":"d","NodeList":"x"},{"Id":7,"Name":"n"}]})"),
              0);
    std::vector<std::string> leaves;
    menu.GetLeafIds(leaves);
    EXPECT_EQ(leaves, (std::vector<std::string>{"B", "C", "D", ""}));
    _tagTKDATA* table = nullptr;
    ASSERT_EQ(menu.BuildMenuTable(leaves, MenuColumns(), &table), 0);
    // Four leaves by three columns.
    ASSERT_EQ(table->valueCount, 12);
    EXPECT_EQ(Cell(table, 0, 2), "Top");
    EXPECT_EQ(Cell(table, 1, 2), "Top");
    EXPECT_EQ(Cell(table, 2, 1), "d");
    EXPECT_EQ(Cell(table, 2, 2), "<empty>");  // a top-level leaf has no parent
    EXPECT_EQ(Cell(table, 3, 0), "");
    EXPECT_EQ(table->dateArray.size, 1);
    EXPECT_EQ(std::string(table->dateArray.entries[0].pChar), GetLocalDateString());
    clistchunkwraper::ReleaseRecord(table);

    EXPECT_EQ(menu.Parse("not json"), 10000004);
    // An object without a NodeList parses well and drops the nodes of the earlier parse; the table
    // built from no leaves then reports no data.
    EXPECT_EQ(menu.Parse("{}"), 0);
    EXPECT_TRUE(menu.Nodes.empty());
    EXPECT_EQ(menu.BuildMenuTable({}, MenuColumns(), &table), 10000009);
}

// For a query, 201 and other codes than 200 have separate errors, a field of the wrong type is a
// format error, and no records means no data even when count says 3. A push needs no code. Record
// entries that are not objects are skipped, so five entries with a count of 4 give one row.
TEST(NewsTables, AnswerRules) {
    tavrin_test::LogCapture log;
    struct Case {
        const char* text;
        bool query;
        int code;
        int rows;
    } cases[] = {
        {R"({"code":201})", true, 10003024, 0},
        {R"({"code":500})", true, 10003025, 0},
        {R"({"count":1,"record":[{"content":"27"}]})", true, 10003025, 0},  // a query answer needs code 200
        {R"({"code":200,"count":0})", true, 10000009, 0},
        {R"({"code":200,"count":3,"record":[]})", true, 10000009, 0},
        {R"({"code":200,"count":"True"})", true, 10000004, 0},
        {R"({"code":"200"})", true, 10000004, 0},
        {"[1,2]", true, 10000004, 0},
        {R"({"code":200,"count":4,"record":[1,"x",null,[],{"content":"35","menuId":"BK1","title":"t"}]})", true,
         0, 1},
        {R"({"count":1,"record":[{"content":"27","secuVarietyCode":123}]})", false, 0, 1},
    };
    for (const Case& c : cases) {
        _tagTKDATA* table = nullptr;
        EXPECT_EQ(DecodeNewsDocument(0, c.text, c.query, "CInfoQuery", &table), c.code) << c.text;
        if (c.code != 0) continue;
        ASSERT_NE(table, nullptr);
        EXPECT_EQ(table->codeArray.size, c.rows);
        // Each row has eight columns.
        EXPECT_EQ(table->valueCount, 8 * c.rows);
        clistchunkwraper::ReleaseRecord(table);
    }
    EXPECT_TRUE(log.Has("CInfoQuery json error 1")) << log.All();
    _tagTKDATA* table = nullptr;
    ASSERT_EQ(DecodeNewsDocument(0, R"({"code":200,"count":1,"record":[{"content":"35","menuId":"BK1",
        "secuVarietyCode":"5","title":""}]})", true, "CInfoQuery", &table), 0);
    EXPECT_EQ(Cell(table, 0, 2), "BK1");             // sector news keeps its menu id
    EXPECT_EQ(Cell(table, 0, 3), "sectornews");      // the content code named
    EXPECT_EQ(table->valueArray[4].vtype, TKVT_TEXT);  // an empty title is still a text
    // The length counts the closing NUL, so an empty text has length 1.
    EXPECT_EQ(table->valueArray[4].buffer.length, 1);
    clistchunkwraper::ReleaseRecord(table);
    // A failure code passed in comes back as it is; the empty text is not reported as a format
    // error.
    EXPECT_EQ(DecodeNewsDocument(10002004, "", true, "CInfoQuery", &table), 10002004);
}

// The counter holds the last id given out. After 65535 the 16-bit value would be 0, which is
// skipped, so 1 follows.
TEST(NewsFrames, MessageIdsWrapPastZero) {
    SetInfoMessageIdCounter(65533);
    EXPECT_EQ(NextInfoMessageId(), 65534);
    EXPECT_EQ(NextInfoMessageId(), 65535);
    EXPECT_EQ(NextInfoMessageId(), 1);
    EXPECT_EQ(NextInfoMessageId(), 2);
}

// The request's body is built first, because the frame's total length covers the 14 head bytes and
// the body together.
TEST(NewsFrames, RequestFrameLayout) {
    CInfoCancelSub request;
    request.BuildRequest(0);
    InfoFrame frame;
    ASSERT_EQ(BuildInfoFrame(0x1234, &request, frame), 0);
    const std::string bytes(frame.bytes.get(), static_cast<size_t>(frame.length));
    ASSERT_EQ(bytes.size(), 14 + request.Body().size());
    // Lead 0, total, kind 0xFA01, both kind bytes 0, message id, two zero bytes, class 4.
    std::string head(1, '\0');
    tavrin_sim::PutLittleEndian(head, bytes.size(), 4);
    // The explicit length 9 is needed because the literal holds zero bytes, at which a plain
    // conversion would stop. The id 0x1234 goes low byte first, as 34 12.
    head += std::string("\x01\xFA\x00\x00\x34\x12\x00\x00\x04", 9);
    EXPECT_EQ(bytes.substr(0, 14), head);
    // Building the frame also stores the id in the request.
    EXPECT_EQ(request.MessageId(), 0x1234);
    Json::Value body;
    ASSERT_TRUE(Json::Reader().parse(request.Body(), body));
    EXPECT_EQ(body["operate"].asString(), "removeAll");
    EXPECT_EQ(body["subId"].asString(), "0");
    EXPECT_EQ(BuildInfoFrame(1, nullptr, frame), 10000007);
}

// Type 0 is taken as plain text and 2 as gzip; 1 is refused, and so is an empty body.
TEST(NewsFrames, UnpackRefusesUnknownCompressionAndBadGzip) {
    struct Case {
        uint8_t compress;
        std::string body;
        int code;
        const char* text;
    } cases[] = {
        {0, "{}", 0, "{}"},
        {2, tavrin_sim::GzipCompress("{\"a\":1}"), 0, "{\"a\":1}"},
        {1, "{}", 10000013, ""},
        {2, "\x1f\x8b\x08 not gzip", 10000005, ""},
        {0, "", 10000007, ""},
    };
    for (const Case& c : cases) {
        InfoReply reply;
        reply.head.compressType = c.compress;
        reply.head.messageId = 9;
        if (!c.body.empty()) {
            reply.body.reset(new char[c.body.size()]);
            std::copy(c.body.begin(), c.body.end(), reply.body.get());
            reply.bodyLength = static_cast<int64_t>(c.body.size());
        }
        std::string text;
        uint16_t id = 0;
        EXPECT_EQ(UnpackInfoReply(reply, text, id), c.code) << int(c.compress);
        EXPECT_EQ(text, c.text);
        // The id is given on failures too, so an error can still be matched to its request.
        EXPECT_EQ(id, 9);
        // The body is released on success and on failure alike, so a reply can be unpacked only
        // once.
        EXPECT_FALSE(reply.body);
    }
}

}  // namespace

namespace {

// A code is held once per subscription that added it, and counts toward the limit only once. The
// first call fills the limit exactly, 300 of 300.
TEST(NewsCodeCounter, AdmitsAllOrNothingWithinTheLimit) {
    tavrin::CInfoCodeCounter counter("cnq_stock");
    counter.SetLimit(300);
    std::vector<std::string> many;
    for (int i = 0; i < 301; ++i) many.push_back("C" + std::to_string(i));
    const std::vector<std::string> first(many.begin(), many.begin() + 300);
    int added = 0, held = 0;
    ASSERT_TRUE(counter.AddCodes(first, added, held));
    EXPECT_EQ(added, 300);
    EXPECT_FALSE(counter.AddCodes(many, added, held));  // 301 codes: refused though 300 are held
    // The refused call added none of its codes, not even the one that was new.
    EXPECT_EQ(counter.Held(), 300);
    EXPECT_TRUE(counter.AddCodes({"C1", "C2"}, added, held));  // all held: nothing new
    EXPECT_EQ(added, 0);
    // Refused because one new code would make 301.
    EXPECT_FALSE(counter.AddCodes({"NEW"}, added, held));
    int removed = 0;
    counter.RemoveCodes({"C1", "C2"}, removed);
    EXPECT_EQ(removed, 0);  // still held by the first subscription
    // C1 and C2 lose their last hold here, so all 300 go. Had the refused calls taken holds on
    // codes already present, fewer would be removed.
    counter.RemoveCodes(first, removed);
    EXPECT_EQ(removed, 300);
    EXPECT_EQ(counter.Clear(), 0);
}

}  // namespace
