// The business servers: "Code_Type" decoded here by hand from the body layout, every fault mode
// as the wire shows it, fault counting and matching, refused and dropped addresses, determinism.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sim/code_type_handlers.h"
#include "sim/sim_service.h"
#include "sim/table_encoder.h"
#include "sim_test_client.h"

namespace tavrin_sim {
namespace business_server_test {

// A hand-written reader of the answer body: 8-byte head, then blocks.
struct DecodedTable {
    std::string name;
    // Column name with its one-byte type code, in the order in which each row's cells follow.
    std::vector<std::pair<std::string, int>> columns;
    std::vector<std::vector<std::string>> rows;  // text cells only
};

// Reads a base-128 number, low seven bits first, where a set high bit means that another byte
// follows. The bytes AC 02 give 0x2C + (2 << 7) = 44 + 256 = 300. The shift limit of 35 allows
// five bytes, enough for 32 bits; at() throws when the text ends early, and `p` is left behind the
// last byte read.
uint32_t Varint(const std::string& b, size_t& p) {
    uint32_t value = 0;
    for (int shift = 0; shift < 35; shift += 7) {
        uint8_t byte = static_cast<uint8_t>(b.at(p++));
        value |= static_cast<uint32_t>(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0) break;
    }
    return value;
}

// A length as a varint, then that many bytes. substr shortens a text that runs past the end, but
// `p` still moves by the full length, so a wrong length shows up in the caller's position check.
std::string VarText(const std::string& b, size_t& p) {
    uint32_t n = Varint(b, p);
    std::string text = b.substr(p, n);
    p += n;
    return text;
}

// Walks the blocks behind the 8-byte head. A block is an 8-byte length, the table name, a 2-byte
// descriptor length, the column descriptors and then the rows. The length counts what follows it:
// a first block of length 40 has its content at 16 and ends at 56.
std::vector<DecodedTable> DecodeTextTables(const std::string& body) {
    std::vector<DecodedTable> tables;
    size_t p = 8;
    while (p < body.size()) {
        int64_t length;
        // memcpy is used because the offset need not be aligned for an int64_t; the bytes are
        // taken in the machine's own order.
        std::memcpy(&length, body.data() + p, 8);
        p += 8;
        const size_t end = p + static_cast<size_t>(length);
        EXPECT_LE(end, body.size());
        DecodedTable table;
        table.name = VarText(body, p);
        int16_t descriptors;
        std::memcpy(&descriptors, body.data() + p, 2);
        p += 2;
        // The descriptor field is a size in bytes, not a number of columns, so columns are read
        // until that position is reached.
        const size_t descEnd = p + static_cast<size_t>(descriptors);
        while (p < descEnd) {
            std::string name = VarText(body, p);
            table.columns.emplace_back(name, static_cast<uint8_t>(body.at(p++)));
        }
        // Rows carry no count; they fill the block to its end. Each cell is read as
        // length-prefixed text, so a table with a column of another type cannot be decoded here.
        while (p < end) {
            std::vector<std::string> row;
            for (size_t c = 0; c < table.columns.size(); ++c) row.push_back(VarText(body, p));
            table.rows.push_back(row);
        }
        // A cell or descriptor read with the wrong width would leave the position beside the
        // block's end.
        EXPECT_EQ(p, end);
        tables.push_back(table);
    }
    return tables;
}

// One service is shared by all tests of the suite, so its log and its handling of addresses carry
// over from test to test; only the scripted faults are cleared after each.
class BusinessServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Scenario scenario = Scenario::Default();
        // Address 1 of type 4 is refused from the start, so tests that need an answer from type 4
        // use net 2.
        scenario.refusedNets = {{4, 1}};
        dir_ = new sim_test::TempDir;
        service_ = new SimService(scenario);
        ASSERT_TRUE(service_->Start(dir_->Path()));
    }
    static void TearDownTestSuite() {
        // The service goes first, because the folder it was started with must still exist while it
        // shuts down.
        delete service_;
        delete dir_;
    }
    // A fault with count 0 never runs out, and a failed test may leave counted ones unspent;
    // either would be served to the next test.
    void TearDown() override { service_->Faults().Clear(); }

    static sim_test::Reply CodeType(const std::string& codes, int type = 3, int net = 1) {
        return sim_test::Exchange(service_->Port(type, net), sim_test::DataFrame(sim_test::CodeTypeText(codes)));
    }
    // Uses EXPECT because gtest's ASSERT macros return without a value and so cannot stand in a
    // function that returns a string. After a failed inflation the caller gets whatever is in
    // `body`.
    static std::string Inflated(const sim_test::Reply& reply) {
        std::string body;
        EXPECT_EQ(reply.parsed.compressType, kGzip);
        EXPECT_TRUE(GzipInflate(reply.body, body));
        return body;
    }

    static sim_test::TempDir* dir_;
    static SimService* service_;
};

sim_test::TempDir* BusinessServerTest::dir_ = nullptr;
SimService* BusinessServerTest::service_ = nullptr;

// Three codes are asked for and two are known, so two rows must come back in the order of the
// request, with no empty row or error for NOPE.SH.
TEST_F(BusinessServerTest, CodeTypeAnswersKnownCodesInRequestOrder) {
    sim_test::Reply reply = CodeType("000001.SZ,NOPE.SH,600000.SH");
    ASSERT_TRUE(reply.complete);
    EXPECT_EQ(reply.parsed.answerKind, 0);
    std::vector<DecodedTable> tables = DecodeTextTables(Inflated(reply));
    ASSERT_EQ(tables.size(), 1u);
    const DecodedTable& t = tables[0];
    ASSERT_EQ(t.columns.size(), 3u);
    // All three columns must have type code 12, the text type; the decoder reads the cells as text
    // without looking at the code.
    for (const auto& column : t.columns) EXPECT_EQ(column.second, 12) << column.first;
    ASSERT_EQ(t.rows.size(), 2u);  // the unknown code is left out
    const Security* szse = service_->market().Find("000001.SZ");
    const Security* sse = service_->market().Find("600000.SH");
    ASSERT_TRUE(szse && sse);
    EXPECT_EQ(t.rows[0], (std::vector<std::string>{"000001.SZ", std::to_string(szse->securityId),
                                                   std::to_string(szse->securityType)}));
    EXPECT_EQ(t.rows[1][0], "600000.SH");
    EXPECT_EQ(t.rows[1][2], "1");

    // The log is shared with earlier tests, so the latest entry is the one to compare. It holds
    // the request as sent, the unknown code included.
    auto logged = service_->Log().Find("business", "Code_Type");
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.back().text, sim_test::CodeTypeText("000001.SZ,NOPE.SH,600000.SH"));
}

// The second request goes to another address of the same type. Equal heads and equal compressed
// bodies mean that neither the frame nor the gzip stream may carry a time, a counter or the net
// number.
TEST_F(BusinessServerTest, SameRequestSameBytes) {
    sim_test::Reply first = CodeType("600519.SH,300750.SZ");
    sim_test::Reply second = CodeType("600519.SH,300750.SZ", 3, 2);
    ASSERT_TRUE(first.complete && second.complete);
    EXPECT_EQ(first.head, second.head);
    EXPECT_EQ(first.body, second.body);
}

TEST_F(BusinessServerTest, UnknownRequestsAndBadFramesGetServiceErrors) {
    sim_test::Reply unknown = sim_test::Exchange(service_->Port(3), sim_test::DataFrame("$-rpt\r\n$name=NoSuchReport"));
    ASSERT_TRUE(unknown.complete);
    EXPECT_EQ(unknown.parsed.answerKind, 'k');

    // The text is one that is served elsewhere in this suite; only the 4 in the frame's class
    // argument makes the request wrong.
    sim_test::Reply wrongClass =
        sim_test::Exchange(service_->Port(3), BuildRequestFrame(kDataRequestType, 4, sim_test::CodeTypeText("600000.SH")));
    EXPECT_EQ(wrongClass.parsed.answerKind, 'k');

    std::string badHead = sim_test::DataFrame("x");
    // Overwrites the first byte of the frame head, so the refusal has to come back even though the
    // head is damaged.
    badHead[0] = 1;
    EXPECT_EQ(sim_test::Exchange(service_->Port(3), badHead).parsed.answerKind, 'k');
}

TEST_F(BusinessServerTest, EachFaultShowsOnTheWire) {
    // The undamaged, uncompressed table, made by calling the parser and the handler directly. The
    // BadCompress case compares it with the body that arrives over the wire.
    const std::string plainTable = [] {
        BusinessRequest request;
        ParseRequestText(sim_test::CodeTypeText("600000.SH"), request.text);
        return AnswerCodeType(request, service_->market()).body;
    }();
    struct Case {
        Fault fault;
        // Each check gets the raw socket and not a finished reply, since a dropped or silent
        // connection has no reply to read.
        std::function<void(tavrin_sim::SimSocket&)> check;
    };
    auto make = [](FaultKind kind) {
        Fault f;
        f.kind = kind;
        return f;
    };
    Fault gError = make(FaultKind::ErrorReply);
    gError.errorKind = 'g';
    gError.text = "frequency [10002]";
    Fault truncate = make(FaultKind::Truncate);
    truncate.keepBytes = 5;
    Fault badCompress = make(FaultKind::BadCompress);
    badCompress.compressType = 1;
    Fault scripted = make(FaultKind::Answer);
    scripted.text = "scripted body";
    // The totals rest on a 13-byte head that counts itself: 13 announces a head without a body,
    // and 12 is less than the head alone.
    std::vector<Case> cases = {
        {gError,
         [](SimSocket& s) {
             auto r = sim_test::ReadReply(s);
             EXPECT_EQ(r.parsed.answerKind, 'g');
             EXPECT_EQ(r.body, "frequency [10002]");
         }},
        {make(FaultKind::HeaderOnly), [](SimSocket& s) { EXPECT_EQ(sim_test::ReadReply(s).parsed.total, 13); }},
        {make(FaultKind::ShortTotal), [](SimSocket& s) { EXPECT_EQ(sim_test::ReadReply(s).parsed.total, 12); }},
        {truncate,
         [](SimSocket& s) {
             auto r = sim_test::ReadReply(s);
             EXPECT_FALSE(r.complete);
             // The head still announces the full answer, which is more than 13 + 5 = 18 bytes,
             // although only five body bytes arrive.
             EXPECT_GT(r.parsed.total, 13 + 5);
             EXPECT_EQ(r.body.size(), 5u);
         }},
        {make(FaultKind::CorruptGzip),
         [](SimSocket& s) {
             // The frame itself is whole and labelled gzip, so the damage appears only when the
             // body is inflated.
             auto r = sim_test::ReadReply(s);
             ASSERT_TRUE(r.complete);
             EXPECT_EQ(r.parsed.compressType, kGzip);
             std::string out;
             EXPECT_FALSE(GzipInflate(r.body, out));
         }},
        {badCompress,
         [&](SimSocket& s) {
             // The head names compression type 1 while the body is the plain table, which lets a
             // client's handling of an unknown type be tested with an otherwise good body.
             auto r = sim_test::ReadReply(s);
             EXPECT_EQ(r.parsed.compressType, 1);
             EXPECT_EQ(r.body, plainTable);
         }},
        {make(FaultKind::CorruptBody),
         [](SimSocket& s) {
             auto r = sim_test::ReadReply(s);
             std::string body;
             ASSERT_TRUE(GzipInflate(r.body, body));
             int64_t blockLength;
             std::memcpy(&blockLength, body.data() + 8, 8);
             // The body inflates without error, but its first block claims to run past the end.
             // Block content starts at 8 + 8 = 16, so a 100-byte body has room for a length of 84,
             // and 85 or more fails the fit.
             EXPECT_GT(16 + blockLength, static_cast<int64_t>(body.size()));
         }},
        {make(FaultKind::Drop), [](SimSocket& s) { EXPECT_TRUE(sim_test::PeerClosed(s)); }},
        {make(FaultKind::Silent),
         [](SimSocket& s) {
             std::string got;
             // Nothing may arrive within the wait, not even a first byte of the head.
             EXPECT_FALSE(s.ReadSome(got, 1, 300));
             EXPECT_TRUE(got.empty());
         }},
        {scripted,
         [](SimSocket& s) {
             auto r = sim_test::ReadReply(s);
             EXPECT_EQ(r.parsed.answerKind, 0);
             EXPECT_EQ(r.body, "scripted body");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(FaultKindName(c.fault.kind));
        // A count of 1 ties the fault to this round's single request. It has to be in place before
        // the request is written, or the server could answer normally first.
        service_->Faults().Add({3, "Code_Type", c.fault, 1});
        auto socket = ConnectLoopback(service_->Port(3));
        ASSERT_TRUE(socket);
        ASSERT_TRUE(socket->WriteAll(sim_test::DataFrame(sim_test::CodeTypeText("600000.SH"))));
        c.check(*socket);
    }
    // Every fault was spent: the next request is answered normally.
    EXPECT_EQ(CodeType("600000.SH").parsed.answerKind, 0);
}

TEST_F(BusinessServerTest, DelayHoldsTheAnswerBack) {
    Fault delay;
    delay.kind = FaultKind::Delay;
    delay.delayMs = 300;
    service_->Faults().Add({3, "Code_Type", delay, 1});
    auto start = std::chrono::steady_clock::now();
    sim_test::Reply reply = CodeType("600000.SH");
    // Measured from before the request to after the complete reply, so the hold must lie within
    // it. Only a lower bound is checked, as a loaded machine may add any amount of time.
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(reply.complete);
    EXPECT_EQ(reply.parsed.answerKind, 0);
    EXPECT_GE(elapsed, std::chrono::milliseconds(300));
}

TEST_F(BusinessServerTest, FaultsAreCountedAndMatchTypeAndName) {
    // `kind` is left at its default, so the expected 'e' answers also show that a default fault is
    // an error reply.
    Fault busy;
    busy.errorKind = 'e';
    busy.text = "busy";
    service_->Faults().Add({3, "Code_Type", busy, 2});
    service_->Faults().Add({4, "", busy, 0});  // every request to type 4
    // The first fault has two uses. This call takes one; the request named "Other" does not match
    // and gets the ordinary 'k'; the call on net 2 takes the second, because faults match the
    // server type and not the address; the next call is served.
    EXPECT_EQ(CodeType("600000.SH").parsed.answerKind, 'e');
    EXPECT_EQ(sim_test::Exchange(service_->Port(3), sim_test::DataFrame("$-rpt\r\n$name=Other")).parsed.answerKind, 'k');
    EXPECT_EQ(CodeType("600000.SH", 3, 2).parsed.answerKind, 'e');
    EXPECT_EQ(CodeType("600000.SH").parsed.answerKind, 0);  // two were counted
    EXPECT_EQ(CodeType("600000.SH", 4, 2).parsed.answerKind, 'e');
    EXPECT_EQ(CodeType("600000.SH", 4, 2).parsed.answerKind, 'e');  // count 0 never runs out
}

TEST_F(BusinessServerTest, RefusedAndDroppedAddresses) {
    EXPECT_EQ(ConnectLoopback(service_->Port(4, 1)), nullptr);  // refused by the scenario
    EXPECT_EQ(CodeType("600000.SH", 4, 2).parsed.answerKind, 0);

    // Here the address is refused while the service runs, unlike type 4's, which the scenario
    // refused before the start. Its neighbour, net 2, must keep answering.
    service_->RefuseNet(5, 1);
    EXPECT_EQ(ConnectLoopback(service_->Port(5, 1)), nullptr);
    // Index 0 is the entry of net 1.
    EXPECT_TRUE(service_->Nets(5)[0].refused);
    EXPECT_EQ(CodeType("600000.SH", 5, 2).parsed.answerKind, 0);

    auto open = ConnectLoopback(service_->Port(12, 1));
    ASSERT_TRUE(open);
    // The accept thread takes the connection a moment later; drop until the server let it go.
    bool closed = false;
    // A drop that comes before the accept finds nothing to close, so one call is not enough. The
    // loop repeats drop and short wait at most 50 times and leaves as soon as the peer has closed.
    for (int i = 0; i < 50 && !closed; ++i) {
        service_->DropConnections(12);
        closed = sim_test::PeerClosed(*open, 20);
    }
    EXPECT_TRUE(closed);
    // A dropped connection is only shut down; its thread releases the descriptor once it has
    // stopped reading, so the next connection cannot take its number under that reader.
    EXPECT_EQ(CodeType("600000.SH", 12, 1).parsed.answerKind, 0);  // still listening
}

}  // namespace business_server_test
}  // namespace tavrin_sim

namespace tavrin_sim {
namespace business_server_test {

// The request texts of the client's exact form are served. Each near miss (all of which the
// service once answered) is refused with 'k', or with the numbered 'g' of a token the service did
// not issue, and the reason is logged; a refused request never spends a scripted fault.
class StrictTextTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new sim_test::TempDir;
        service_ = new SimService(Scenario::Default());
        ASSERT_TRUE(service_->Start(dir_->Path()));
        // T-1 is the one token these tests have issued; it must be registered before any text that
        // carries a token can be served.
        service_->Sessions().IssueToken("T-1");
    }
    static void TearDownTestSuite() {
        delete service_;
        delete dir_;
    }

    // Sends to a type 3 server, which is also the type the scripted faults of the grammar test are
    // registered for.
    static sim_test::Reply Send(const std::string& text) {
        return sim_test::Exchange(service_->Port(3), sim_test::DataFrame(text));
    }

    static sim_test::TempDir* dir_;
    static SimService* service_;
};

sim_test::TempDir* StrictTextTest::dir_ = nullptr;
SimService* StrictTextTest::service_ = nullptr;

// Ends in a comma so that the date fields can follow directly.
const std::string kCsdHead = "$-api\r\n$name=zr_csd_2\r\n$secucode=600000.SH\r\n$subfname=CLOSE,";
const std::string kCsdOptions = "PARATYPE=1,PERIOD=1,ADJUSTFLAG=1,CURTYPE=1,PRICETYPE=1,TYPE=1,DATAADJUSTTYPE=1";
const std::string kGuid = "0A1B2C3D-0000-4111-8222-333344445555";

// The tail brings its own leading comma and is appended as it is, so a case can leave out or
// replace the token and SessionId fields without leaving a stray comma behind.
std::string CsdText(const std::string& dates, const std::string& options, const std::string& tail) {
    return kCsdHead + dates + "," + options + tail;
}
const std::string kDates = "StartDate=2024-01-02,EndDate=2024-01-31";
// Built from `kGuid`, which must stay defined above it: globals of one file are initialised in the
// order of their definitions.
const std::string kTail = ",token=T-1,SessionId=" + kGuid;

TEST_F(StrictTextTest, TextsOutsideTheirGrammarAreRefusedWithTheReasonLogged) {
    struct Case {
        const char* what;
        std::string text;
        char kind;           // 0: served
        const char* reason;  // part of the logged reason
    };
    const std::string tradeDates = "$-rpt\r\n$name=Const_TradeDate\r\n$StartDate=2024-01-02,EndDate=2024-01-31,";
    // The served forms come first and the refusals vary them. Some rules differ by request: a
    // blank after the comma is accepted in the codes of the first listing dates but refused in a
    // code lookup, and a caller's extra option is accepted in a time series but refused for trade
    // dates.
    const Case cases[] = {
        {"code lookup", sim_test::CodeTypeText("600000.SH,000001.SZ"), 0, ""},
        {"time series", CsdText(kDates, kCsdOptions, kTail), 0, ""},
        {"time series, caller's option first", CsdText(kDates, "BASEDATE=2024-01-05," + kCsdOptions, kTail), 0, ""},
        {"trade dates", tradeDates + "DataType=1,PERIOD=1,DESC=ESC,TEXCH=CNSESH", 0, ""},
        {"first listing dates", "$-fun\r\n$name=100000000000871\r\n$secucode=600000.SH, 000001.SZ\r\n$", 0, ""},
        {"percent list", "$-rpt\r\n$name=ZR_API_PERCENTFLAG\r\n$ifWriteWithNetStream=0", 0, ""},

        {"trailing CR LF", sim_test::CodeTypeText("600000.SH") + "\r\n", 'k', "ends with a line break"},
        {"line without $", "$-rpt\r\n$name=Code_Type\r\nsecucode=600000.SH\r\n$type=0", 'k', "does not begin"},
        {"bare line feed", "$-rpt\r\n$name=Code_Type\n$secucode=600000.SH\r\n$type=0", 'k', "bare CR or LF"},
        {"not UTF-8", sim_test::CodeTypeText("\xD6\xD0.SH"), 'k', "not valid UTF-8"},
        {"type 1", "$-rpt\r\n$name=Code_Type\r\n$secucode=600000.SH\r\n$type=1", 'k', "must be \"0\""},
        {"no type line", "$-rpt\r\n$name=Code_Type\r\n$secucode=600000.SH", 'k', "takes 2 lines"},
        {"key in another case", "$-rpt\r\n$name=Code_Type\r\n$SECUCODE=600000.SH\r\n$type=0", 'k', "secucode"},
        {"blank in the codes", sim_test::CodeTypeText("600000.SH, 000001.SZ"), 'k', "codes joined"},
        {"empty code", sim_test::CodeTypeText("600000.SH,,000001.SZ"), 'k', "codes joined"},
        {"percent list with CR LF", "$-rpt\r\n$name=ZR_API_PERCENTFLAG\r\n$ifWriteWithNetStream=0\r\n", 'k',
         "line break"},
        {"first listing dates without the $ line", "$-fun\r\n$name=100000000000871\r\n$secucode=600000.SH", 'k',
         "lines"},
        {"trade dates of another data type", tradeDates + "DataType=2,PERIOD=1,DESC=ESC,TEXCH=CNSESH", 'k',
         "DataType"},
        {"trade dates with a caller's option", tradeDates + "DataType=1,PERIOD=1,DESC=ESC,TEXCH=CNSESH,X=1", 'k',
         "fields"},
        {"dates in another form", CsdText("StartDate=2024/1/2,EndDate=2024-01-31", kCsdOptions, kTail), 'k',
         "StartDate"},
        {"dates swapped", CsdText("EndDate=2024-01-31,StartDate=2024-01-02", kCsdOptions, kTail), 'k', "StartDate"},
        {"an option key missing", CsdText(kDates, "PARATYPE=1,PERIOD=1,ADJUSTFLAG=1,CURTYPE=1,PRICETYPE=1,TYPE=1",
                                          kTail),
         'k', "lacks DATAADJUSTTYPE"},
        {"options in lower case", CsdText(kDates, kCsdOptions + ",market=cnsesh", kTail), 'k', "upper case"},
        {"no token field", CsdText(kDates, kCsdOptions, ",SessionId=" + kGuid), 'k', "token"},
        {"lower-case GUID", CsdText(kDates, kCsdOptions, ",token=T-1,SessionId=0a1b2c3d-0000-4111-8222-333344445555"),
         'k', "GUID"},
        {"no SessionId", CsdText(kDates, kCsdOptions, ",token=T-1"), 'k', "expected the key"},
        {"empty token", CsdText(kDates, kCsdOptions, ",token=,SessionId=" + kGuid), 'g', "token is empty"},
        {"token never issued", CsdText(kDates, kCsdOptions, ",token=T-2,SessionId=" + kGuid), 'g',
         "not issued"},
    };
    Fault scripted;
    scripted.kind = FaultKind::Answer;
    scripted.text = "scripted";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clearing the log per case makes the count of exactly one entry below meaningful.
        service_->Log().Clear();
        // The empty name matches any request to type 3. A served text spends the fault at once;
        // after a refusal the valid lookup at the end of the round spends it. Either way no fault
        // is left for the next case.
        service_->Faults().Add({3, "", scripted, 1});
        sim_test::Reply reply = Send(c.text);
        ASSERT_TRUE(reply.complete);
        EXPECT_EQ(reply.parsed.answerKind, static_cast<uint8_t>(c.kind)) << reply.body;
        const auto logged = service_->Log().Find("business");
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0].text, c.text);
        if (c.kind == 0) {
            EXPECT_EQ(logged[0].refusal, "");
            EXPECT_EQ(reply.body, "scripted");  // served requests meet the scripted fault
            continue;
        }
        EXPECT_NE(logged[0].refusal.find(c.reason), std::string::npos) << logged[0].refusal;
        // A 'g' refusal ends in a bracketed number: [10000] for an empty token, [10001] for one
        // that was not issued. Only the last seven characters are compared, so the wording before
        // them may change.
        if (c.kind == 'g') {
            const std::string number = std::string(c.reason) == "token is empty" ? "[10000]" : "[10001]";
            EXPECT_EQ(reply.body.substr(reply.body.size() - number.size()), number) << reply.body;
        }
        // The fault was not spent on the refused text.
        EXPECT_EQ(Send(sim_test::CodeTypeText("600000.SH")).body, "scripted");
    }
}

// Every "api" text, whichever server and handler takes it, is held to one token rule: the token
// of a login this service answered is served; the token of an account that never logged in, an
// empty token and a missing token field are refused alike.
TEST_F(StrictTextTest, EveryApiTextIsHeldToOneTokenRule) {
    // Works on a copy, so the service's own scenario stays as it is. The copy's token belongs to a
    // known account but was never handed out by a login.
    Account neverLoggedIn = service_->scenario().accounts.front();
    CompleteAccount(neverLoggedIn);
    // If the two tokens were equal, the case that expects a refusal would be sending an issued
    // token.
    ASSERT_NE(neverLoggedIn.token, "T-1");
    // Shared by the cross-section, sector statistics and portfolio cross-section forms.
    const std::string crossOptions = "PERIOD=1,ADJUSTFLAG=1,CURTYPE=1,PRICETYPE=1,TYPE=1,REPORTDATE=2023-12-31,"
                                     "TRADEDATE=2024-03-05,DATAADJUSTTYPE=1";
    // Each text up to its token field, the fields after it, and the server type that serves it.
    struct Form {
        const char* what;
        int serverType;
        // Must end in ",token=", because the token is appended to it and the last check cuts
        // exactly that many characters off again.
        std::string head;
        std::string tail;
    };
    const Form forms[] = {
        {"time series", 3, CsdText(kDates, kCsdOptions, ",token="), ",SessionId=" + kGuid},
        {"cross-section", 3, "$-api\r\n$name=zr_css\r\n$secucode=600000.SH\r\n$subfname=CLOSE," + crossOptions + ",token=",
         ",SessionId=" + kGuid},
        {"sector statistics", 3,
         "$-api\r\n$name=zr_cses\r\n$secucode=\r\n$publishcode=0001,indicatorsname=CLOSE," + crossOptions + ",token=",
         ""},
        {"special report", 20, "$-api\r\n$name=zr_ctr\r\n$secucode=\r\n$subfname=MARGINSECTORINFO,secucode=,token=",
         ",datacodes=MARGINSECTORINFO"},
        {"portfolio series", 12,
         "$-api\r\n$name=zr_csd\r\n$secucode=ACC5001-1\r\n$subfname=NAV,StartDate=2024-03-01,EndDate=2024-03-29,"
         "PERIOD=1,token=",
         ""},
        {"portfolio cross-section", 12, "$-api\r\n$name=zr_css\r\n$secucode=ACC5001-1\r\n$subfname=NAV," + crossOptions + ",token=",
         ""},
    };
    struct TokenCase {
        const char* what;
        std::string token;
        char kind;           // 0: served
        const char* answer;  // the end of a refusal's answer text
    };
    const TokenCase tokens[] = {
        {"issued by a login", "T-1", 0, ""},
        {"of an account that never logged in", neverLoggedIn.token, 'g', "[10001]"},
        {"empty", "", 'g', "[10000]"},
    };
    for (const Form& form : forms) {
        SCOPED_TRACE(form.what);
        for (const TokenCase& token : tokens) {
            SCOPED_TRACE(token.what);
            // Each form goes to the server type that serves it (3, 20 or 12), so the token rule is
            // tried on several servers and handlers.
            const sim_test::Reply reply = sim_test::Exchange(service_->Port(form.serverType),
                                                             sim_test::DataFrame(form.head + token.token + form.tail));
            ASSERT_TRUE(reply.complete);
            EXPECT_EQ(reply.parsed.answerKind, static_cast<uint8_t>(token.kind)) << reply.body;
            const std::string end = token.answer;
            if (token.kind != 0) {
                EXPECT_EQ(reply.body.substr(reply.body.size() - end.size()), end) << reply.body;
            }
        }
        // Without its token field the text is out of form.
        std::string untokened = form.head.substr(0, form.head.size() - std::string(",token=").size()) + form.tail;
        // A missing field is an error of form and gives 'k', whereas an empty one gives 'g' with
        // [10000]. For the portfolio series the text then simply ends in "PERIOD=1".
        const sim_test::Reply reply =
            sim_test::Exchange(service_->Port(form.serverType), sim_test::DataFrame(untokened));
        ASSERT_TRUE(reply.complete);
        EXPECT_EQ(reply.parsed.answerKind, 'k') << reply.body;
    }
}

TEST_F(StrictTextTest, HandlersOfTestsOwnKindsGetTheSharedGrammarAlone) {
    // The handler is added to the shared service and stays registered for later tests of this
    // suite. It has no grammar of its own, so the unlisted `$other` line is accepted, while the
    // closing line break and the missing name are still refused.
    service_->Handlers().Add("rpt", "Echo", [](const BusinessRequest& r, const Market&) {
        return Answer::Data(r.text.Param("value"), false);
    });
    EXPECT_EQ(Send("$-rpt\r\n$name=Echo\r\n$value=1\r\n$other=2").parsed.answerKind, 0);
    EXPECT_EQ(Send("$-rpt\r\n$name=Echo\r\n$value=1\r\n").parsed.answerKind, 'k');
    EXPECT_EQ(Send("$-rpt\r\n$value=1").parsed.answerKind, 'k');  // no name line
}

}  // namespace business_server_test
}  // namespace tavrin_sim
