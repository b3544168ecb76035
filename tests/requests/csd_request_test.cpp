// csd end to end against the simulator: values, dates of the date modes, options as sent, gap
// filling, the quarterly check, and answers that do not decode.
#include <cctype>
#include <filesystem>

#include "core/dates.h"
#include "core/text_helpers.h"
#include "interface/code_info_mgr.h"
#include "requests/csd_request.h"
#include "requests/financial_check.h"
#include "requests/percent_flag.h"
#include "session/server_files.h"
#include "tests/requests/csd_fixture.h"

namespace csd_test {
namespace {

using tavrin_sim::WireType;

// Adds nothing to the base fixture; the separate class gives these tests a suite of their own. The
// base SetUp sets the percent-list refresh interval to 0, so a csd call here fetches that list
// again instead of relying on what an earlier test left.
class CsdRequests : public CsdSimTest {};

TEST_F(CsdRequests, ReturnsTheMarketsValuesOnTradingDaysWithPercentIndicatorsScaled) {
    // The cache file is removed first, so that a file found after the call must have been written
    // by this call.
    const std::string cache = *folder_ + tavrin::cpercentflag::kCacheFileName;
    std::filesystem::remove(cache);

    RecordGuard guard;
    // The blank after the comma and the lower-case names are deliberate: the record and the sent
    // text below must both show them trimmed and in upper case.
    ASSERT_EQ(csd("600000.SH, 000001.sz", "close,pctchg", "2024-01-02", "2024-03-29", "", &guard.record), 0);
    const _tagTKDATA* record = guard.record;
    ASSERT_NE(record, nullptr);

    EXPECT_EQ(Texts(record->codeArray), (std::vector<std::string>{"600000.SH", "000001.SZ"}));
    EXPECT_EQ(Texts(record->indicatorArray), (std::vector<std::string>{"CLOSE", "PCTCHG"}));
    const std::vector<int> days = TheMarket().TradingDays(tavrin_sim::kShanghai, 20240102, 20240329);
    ASSERT_EQ(Texts(record->dateArray), SlashDates(days));
    // One cell per code, indicator and date, so 2 codes times 2 indicators times the number of
    // days. This is asserted before the loops, which index cells by these three positions.
    ASSERT_EQ(record->valueCount, static_cast<int>(2 * 2 * days.size()));

    const char* codes[] = {"600000.SH", "000001.SZ"};
    for (int c = 0; c < 2; ++c) {
        for (size_t d = 0; d < days.size(); ++d) {
            const auto bar = TheMarket().Bar(codes[c], days[d]);
            ASSERT_TRUE(bar.has_value()) << codes[c] << " " << days[d];
            // The positions passed to GetDataCell are code, indicator, date, each counted from 0
            // in the order of the record's arrays. CLOSE is therefore indicator 0 and PCTCHG
            // indicator 1.
            const _tagTKVARIENT* close = tavrin::GetDataCell(record, c, 0, static_cast<int>(d));
            const _tagTKVARIENT* change = tavrin::GetDataCell(record, c, 1, static_cast<int>(d));
            ASSERT_EQ(close->vtype, TKVT_DOUBLE);
            EXPECT_DOUBLE_EQ(close->value.doubleValue, bar->close);
            ASSERT_EQ(change->vtype, TKVT_DOUBLE);
            // PCTCHG has been multiplied by 100 after decoding, which can change the last bits, so
            // it gets a tolerance that grows with the value: for a change of 2 it is 3e-9. CLOSE
            // is not scaled and is held to the tighter double comparison above.
            EXPECT_NEAR(change->value.doubleValue, bar->pctChange, 1e-9 * (1 + std::fabs(bar->pctChange)));
        }
    }

    // The list was fetched and mirrored in the enciphered cache file.
    size_t size = 0;
    auto bytes = tavrin::ReadWholeFile(cache.c_str(), size);
    ASSERT_TRUE(bytes) << "precentflag.dat was not written";
    const std::string plain = tavrin::DecipherDocumentText(std::string(bytes.get(), size));
    // A cache line is the call kind, the indicator and its security types, with a comma after each
    // type including the last. Both codes of this request depend on it: 600000.SH is of type 1 and
    // 000001.SZ of type 2.
    EXPECT_NE(plain.find("CSD:PCTCHG:1,2,3,4,158,216,222,236,\r\n"), std::string::npos) << plain;

    // The whole text: the token the login was issued and a GUID made for this request close it.
    const std::vector<std::string> sent = Received(kCsdName);
    ASSERT_EQ(sent.size(), 1u);
    const std::string head = "$-api\r\n$name=zr_csd_2\r\n$secucode=600000.SH,000001.SZ\r\n"
                             "$subfname=CLOSE|PCTCHG,StartDate=2024-01-02,EndDate=2024-03-29,PARATYPE=1,PERIOD=1,"
                             "ADJUSTFLAG=1,CURTYPE=1,PRICETYPE=1,TYPE=1,DATAADJUSTTYPE=1,token=" +
                             IssuedToken() + ",SessionId=";
    // The session id differs on each run, so the text is checked in two parts: the fixed head
    // exactly, the id by its shape. 36 is 32 hexadecimal digits plus 4 dashes. The size must be
    // asserted first, because the substr that cuts out the id throws if the text is shorter than
    // the head.
    ASSERT_EQ(sent[0].size(), head.size() + 36) << sent[0];
    EXPECT_EQ(sent[0].substr(0, head.size()), head);
    const std::string guid = sent[0].substr(head.size());
    for (size_t i = 0; i < guid.size(); ++i) {
        // The dashes split the id into groups of 8, 4, 4, 4 and 12 characters.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // The conditional binds more loosely than &&, so both character tests belong to the branch
        // without a dash: the character must be a hexadecimal digit and, if it is a letter, upper
        // case.
        EXPECT_TRUE(dash ? guid[i] == '-' : std::isxdigit(static_cast<unsigned char>(guid[i])) && !std::islower(guid[i]))
            << guid;
    }
    // The simulator logs a refusal text with the request; an empty one shows that it accepted what
    // was sent.
    EXPECT_EQ(sim_->Log().Find("business", kCsdName)[0].refusal, "");
}

TEST_F(CsdRequests, ACallLooksUpItsCodesOnceAndScalesByWhatItFound) {
    // With no expiry time every lookup asks the service, so each lookup shows as a request.
    tavrin::CCodeInfoMgr& cache = tavrin::GetCodeInfoMgr();
    // The manager is process-wide, so this setting outlives the test unless it is put back.
    cache.SetExpirySeconds(0);
    RecordGuard guard;
    const int result = csd("000001.SZ,600000.SH", "PCTCHG", "2024-03-01", "2024-03-08", "", &guard.record);
    // Restored before the first assertion, since a failing ASSERT returns from the test at once
    // and would leave the zero expiry to the tests that follow.
    cache.SetExpirySeconds(tavrin::CCodeInfoMgr::kDefaultExpirySeconds);
    ASSERT_EQ(result, 0);
    // The scaling step needs the security types too. A second lookup for it could not be served
    // from the cache here and would make this 2.
    EXPECT_EQ(Received("Code_Type").size(), 1u);

    const std::vector<int> days = TheMarket().TradingDays(tavrin_sim::kShanghai, 20240301, 20240308);
    ASSERT_EQ(guard.record->valueCount, static_cast<int>(2 * days.size()));
    // The codes are in the order of the request, not sorted, and the two have different security
    // types. Pairing codes[c] with cell row c thus also checks that the record keeps the order
    // asked for.
    const char* codes[] = {"000001.SZ", "600000.SH"};
    for (int c = 0; c < 2; ++c) {
        const auto bar = TheMarket().Bar(codes[c], days[0]);
        ASSERT_TRUE(bar.has_value());
        const _tagTKVARIENT* change = tavrin::GetDataCell(guard.record, c, 0, 0);
        ASSERT_EQ(change->vtype, TKVT_DOUBLE);
        EXPECT_NEAR(change->value.doubleValue, bar->pctChange, 1e-9 * (1 + std::fabs(bar->pctChange))) << codes[c];
    }
}

TEST_F(CsdRequests, OptionsAreCompletedAndNormalisedBeforeSending) {
    struct Case {
        const char* options;
        const char* expected;  // the options part of the parameter line
    };
    // Options the caller gives come first, in the caller's order and with upper-case names; the
    // missing ones follow in a fixed order with their defaults. In the second case CURTYPE and
    // PERIOD lead and are not repeated among the defaults. A PERIOD that is not accepted, such as
    // 7 or the two-digit 05, becomes 1 and the call still succeeds. Both spellings of BASEDATE end
    // in the dashed form.
    const Case cases[] = {
        {"", "PARATYPE=1,PERIOD=1,ADJUSTFLAG=1,CURTYPE=1,PRICETYPE=1,TYPE=1,DATAADJUSTTYPE=1"},
        {"curtype=2, Period=3", "CURTYPE=2,PERIOD=3,PARATYPE=1,ADJUSTFLAG=1,PRICETYPE=1,TYPE=1,DATAADJUSTTYPE=1"},
        {"PERIOD=7", "PERIOD=1,PARATYPE=1,ADJUSTFLAG=1,CURTYPE=1,PRICETYPE=1,TYPE=1,DATAADJUSTTYPE=1"},
        {"PERIOD=05", "PERIOD=1,PARATYPE=1,ADJUSTFLAG=1,CURTYPE=1,PRICETYPE=1,TYPE=1,DATAADJUSTTYPE=1"},
        {"BASEDATE=2024/3/5",
         "BASEDATE=2024-03-05,PARATYPE=1,PERIOD=1,ADJUSTFLAG=1,CURTYPE=1,PRICETYPE=1,TYPE=1,DATAADJUSTTYPE=1"},
        {"BASEDATE=20240305",
         "BASEDATE=2024-03-05,PARATYPE=1,PERIOD=1,ADJUSTFLAG=1,CURTYPE=1,PRICETYPE=1,TYPE=1,DATAADJUSTTYPE=1"},
    };
    for (const Case& c : cases) {
        // The simulator's log spans the whole loop, so it is emptied to let the count below cover
        // this case's request alone.
        sim_->Log().Clear();
        RecordGuard guard;
        ASSERT_EQ(csd("600000.SH", "CLOSE", "2024-03-01", "2024-03-29", c.options, &guard.record), 0) << c.options;
        const std::vector<std::string> sent = Received(kCsdName);
        ASSERT_EQ(sent.size(), 1u);
        // The expected options are enclosed by the end date before and the token after, so an
        // extra, missing or reordered option breaks the match.
        const std::string expected = std::string(",EndDate=2024-03-29,") + c.expected + ",token=";
        EXPECT_NE(sent[0].find(expected), std::string::npos) << c.options << "\n" << sent[0];
    }
}

TEST_F(CsdRequests, DateModesSelectTheDatesTheCallerReceives) {
    const auto& market = TheMarket();
    struct Case {
        const char* name;
        const char* start;
        const char* end;
        const char* options;
        std::vector<std::string> dates;
    };
    // MARKET picks where the dates come from: 0 takes the calendar, 1 the dates found in the
    // answer, and without it the trading days are used. PERIOD=3 thins them to month ends. From 15
    // January to 31 March the calendar gives 31 January, 29 February (2024 is a leap year) and 31
    // March, while the trading variant takes the last trading day of each month.
    const Case cases[] = {
        {"calendar month ends", "2024-01-15", "2024-03-31", "MARKET=0,PERIOD=3", {"2024/1/31", "2024/2/29", "2024/3/31"}},
        {"calendar days", "2024-03-01", "2024-03-04", "MARKET=0", {"2024/3/1", "2024/3/2", "2024/3/3", "2024/3/4"}},
        {"answered dates", "2024-02-01", "2024-02-29", "MARKET=1",
         SlashDates(market.TradingDays(tavrin_sim::kShanghai, 20240201, 20240229))},
        {"trading days", "2024-02-01", "2024-02-29", "",
         SlashDates(market.TradingDays(tavrin_sim::kShanghai, 20240201, 20240229))},
        {"trading month ends", "2024-01-01", "2024-03-31", "PERIOD=3",
         SlashDates({market.TradingDays(tavrin_sim::kShanghai, 20240101, 20240131).back(),
                     market.TradingDays(tavrin_sim::kShanghai, 20240201, 20240229).back(),
                     market.TradingDays(tavrin_sim::kShanghai, 20240301, 20240331).back()})},
    };
    for (const Case& c : cases) {
        RecordGuard guard;
        ASSERT_EQ(csd("600000.SH", "CLOSE", c.start, c.end, c.options, &guard.record), 0) << c.name;
        EXPECT_EQ(Texts(guard.record->dateArray), c.dates) << c.name;
        // With one code and one indicator there is exactly one cell per date.
        EXPECT_EQ(guard.record->valueCount, static_cast<int>(c.dates.size())) << c.name;
    }

    // Month ends without an answer row stay, empty, in calendar mode.
    RecordGuard guard;
    ASSERT_EQ(csd("600000.SH", "CLOSE", "2024-03-01", "2024-03-31", "MARKET=0,PERIOD=3", &guard.record), 0);
    // Asserted rather than expected, because the next line reads the first cell and needs it to
    // exist.
    ASSERT_EQ(Texts(guard.record->dateArray), (std::vector<std::string>{"2024/3/31"}));
    EXPECT_EQ(guard.record->valueArray[0].vtype, TKVT_EMPTY);  // 31 March 2024 is a Sunday
}

TEST_F(CsdRequests, GapFillingCarriesValuesWithinEachSeries) {
    // Code B answers every day, so that MARKET=1 keeps every axis date and the fill shows whole.
    auto everyDay = [](tavrin_sim::TableEncoder& table, int from, int to) {
        // Days are integers of the form yyyymmdd, so stepping goes through NextDate; adding 1
        // would run past a month's end into numbers that are no dates.
        for (int day = from; day <= to; day = tavrin_sim::NextDate(day))
            table.AddRow({Text("000001.SZ"), Text(tavrin_sim::CsdDateText(day)), Real(1)});
    };
    struct Case {
        const char* name;
        const char* start;
        const char* end;
        const char* options;
        std::vector<std::pair<int, double>> answered;  // code A's CLOSE rows
        std::vector<double> expected;                    // code A's CLOSE per axis day; NAN: empty
    };
    // Marks a day whose cell must be empty. NAN is unequal even to itself, so the check below has
    // to use isnan and not a comparison.
    const double e = NAN;
    // In the daily case 1 January stays empty, as nothing precedes it; the 5 of the 2nd is carried
    // to the 3rd and 4th, and the 7 of the 5th to the 6th. With PERIOD=2 a value covers its whole
    // week, earlier days included: the 4 answered on Saturday the 6th also fills Friday the 5th,
    // and the 6 of the 16th also fills the 15th. A week before the first value stays empty.
    const Case cases[] = {
        {"daily", "2024-01-01", "2024-01-06", "MARKET=1,FILLDATA=1", {{20240102, 5}, {20240105, 7}},
         {e, 5, 5, 5, 7, 7}},
        {"daily without fill", "2024-01-01", "2024-01-06", "MARKET=1", {{20240102, 5}, {20240105, 7}},
         {e, 5, e, e, 7, e}},
        // Weeks (Fri-Sun), (Mon-Sun), (Mon-Tue): the middle week has no value and carries the 4.
        {"weekly", "2024-01-05", "2024-01-16", "MARKET=1,FILLDATA=1,PERIOD=2", {{20240106, 4}, {20240116, 6}},
         {4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 6, 6}},
        {"weekly, no value before", "2024-01-05", "2024-01-16", "MARKET=1,FILLDATA=1,PERIOD=2", {{20240116, 6}},
         {e, e, e, e, e, e, e, e, e, e, 6, 6}},
    };
    for (const Case& c : cases) {
        const int from = tavrin::ParseDateText(c.start);
        const int to = tavrin::ParseDateText(c.end);
        // The rows are matched to the indicator CLOSE although the table name carries a suffix
        // after it, as the values checked below show.
        tavrin_sim::TableEncoder close = CsdTable("CLOSE#1");
        for (const auto& [day, value] : c.answered)
            close.AddRow({Text("600000.SH"), Text(tavrin_sim::CsdDateText(day)), Real(value)});
        // The second code's value is 1, which no expectation for the first code contains, so a
        // value placed in or carried into the wrong code's series would be noticed.
        everyDay(close, from, to);
        tavrin_sim::TableEncoder open = CsdTable("OPEN#2");  // an empty series stays empty
        ScriptCsdAnswer({close, open});

        RecordGuard guard;
        ASSERT_EQ(csd("600000.SH,000001.SZ", "CLOSE,OPEN", c.start, c.end, c.options, &guard.record), 0) << c.name;
        ASSERT_EQ(guard.record->dateArray.size, static_cast<int>(c.expected.size())) << c.name;
        for (size_t d = 0; d < c.expected.size(); ++d) {
            const _tagTKVARIENT* cell = tavrin::GetDataCell(guard.record, 0, 0, static_cast<int>(d));
            if (std::isnan(c.expected[d])) {
                EXPECT_EQ(cell->vtype, TKVT_EMPTY) << c.name << " day " << d;
            } else {
                ASSERT_EQ(cell->vtype, TKVT_DOUBLE) << c.name << " day " << d;
                EXPECT_EQ(cell->value.doubleValue, c.expected[d]) << c.name << " day " << d;
            }
            // The OPEN series of a code lies directly behind its CLOSE series in the value array.
            // A fill that ran on over the boundary would put the last CLOSE value, such as 7, into
            // the first OPEN cell.
            EXPECT_EQ(tavrin::GetDataCell(guard.record, 0, 1, static_cast<int>(d))->vtype, TKVT_EMPTY) << c.name;
        }
    }
}

TEST_F(CsdRequests, FilledTextsAreCopiesOfTheirSource) {
    tavrin_sim::TableEncoder names = CsdTable("SECNAME#1", WireType::Utf8);
    names.AddRow({Text("600000.SH"), Text("2024/1/2"), Text("ALPHA")});
    ScriptCsdAnswer({names});
    RecordGuard guard;
    // Calendar mode keeps all three days although only the first is answered, which leaves two
    // cells for the fill to supply.
    ASSERT_EQ(csd("600000.SH", "SECNAME", "2024-01-02", "2024-01-04", "MARKET=0,FILLDATA=1", &guard.record), 0);
    ASSERT_EQ(guard.record->valueCount, 3);
    const _tagTKVARIENT* values = guard.record->valueArray;
    for (int d = 0; d < 3; ++d) {
        ASSERT_EQ(values[d].vtype, TKVT_TEXT) << d;
        EXPECT_STREQ(values[d].buffer.pChar, "ALPHA");
        // The length counts the terminating zero: five letters plus one.
        EXPECT_EQ(values[d].buffer.length, 6);
    }
    // Equal text at a different address shows that the fill made a copy and did not just repeat
    // the pointer of the first cell.
    EXPECT_NE(values[1].buffer.pChar, values[0].buffer.pChar);
}

TEST_F(CsdRequests, AnswerRowsForUnknownCodesDatesOrIndicatorsAreSkipped) {
    tavrin_sim::TableEncoder close = CsdTable("CLOSE");
    // The value 9 marks the rows that must be skipped; 1.5 and 2.5 are the ones the record has to
    // hold.
    close.AddRow({Text("600000.sh"), Text("2024/3/1"), Real(1.5)});  // code case does not matter
    close.AddRow({Text("600009.SH"), Text("2024/3/1"), Real(9)});   // a code not asked for
    close.AddRow({Text("600000.SH"), Text("2024-03-04"), Real(9)});  // a date in another form
    close.AddRow({Text("600000.SH"), Text("2024/3/4"), Real(2.5)});
    tavrin_sim::TableEncoder other = CsdTable("VOLUME#1");
    other.AddRow({Text("600000.SH"), Text("2024/3/1"), Real(9)});
    ScriptCsdAnswer({close, other});

    RecordGuard guard;
    // MARKET=1 builds the dates from the rows that were accepted, so 2 and 3 March, which have
    // none, drop out of the record.
    ASSERT_EQ(csd("600000.SH", "CLOSE", "2024-03-01", "2024-03-04", "MARKET=1", &guard.record), 0);
    EXPECT_EQ(Texts(guard.record->dateArray), (std::vector<std::string>{"2024/3/1", "2024/3/4"}));
    ASSERT_EQ(guard.record->valueCount, 2);
    EXPECT_EQ(guard.record->valueArray[0].value.doubleValue, 1.5);
    EXPECT_EQ(guard.record->valueArray[1].value.doubleValue, 2.5);
}

TEST_F(CsdRequests, MalformedAnswersGiveTheirCodesAndNoRecord) {
    using tavrin_sim::TableEncoder;
    auto body = [](const std::vector<TableEncoder>& tables) { return tavrin_sim::EncodeAnswerBody(tables); };
    TableEncoder valid = CsdTable("CLOSE");
    valid.AddRow({Text("600000.SH"), Text("2024/3/1"), Real(1)});
    // A data table has exactly three columns: code, date and value. This one and the next miss
    // that by one on either side.
    TableEncoder two("CLOSE");
    two.AddColumn("SECUCODE", WireType::Utf8).AddColumn("VALUE", WireType::Double);
    TableEncoder four = CsdTable("CLOSE");
    four.AddColumn("EXTRA", WireType::Double);
    // 256 bytes is one more than the longest name allowed; the code in the next table crosses the
    // same limit.
    TableEncoder longName = CsdTable(std::string(256, 'C'));
    TableEncoder longCode = CsdTable("CLOSE");
    longCode.AddRow({Text(std::string(256, '6')), Text("2024/3/1"), Real(1)});
    const std::string whole = body({valid});
    // The last row's value cut short inside a block whose length still claims it.
    std::string cutRow = whole.substr(0, whole.size() - 3);
    // The body starts with an 8-byte head, and the first block's length follows as 8 little-endian
    // bytes at offset 8. Lowering it by the 3 bytes cut off keeps the block within the body, so
    // the length check passes and the fault is only met when the last row is read.
    const uint64_t shorter = tavrin_sim::GetLittleEndian(cutRow, 8, 8) - 3;
    cutRow.replace(8, 8, std::string(8, '\0'));
    // Writes the length back with its lowest byte first: 0x0102 would become 02 01 and six zero
    // bytes.
    for (int i = 0; i < 8; ++i) cutRow[8 + i] = static_cast<char>((shorter >> (8 * i)) & 0xFF);
    TableEncoder empty = CsdTable("CLOSE");

    struct Case {
        const char* name;
        std::string body;
        const char* options;
        int expected;
    };
    // Code and cause differ in a few close pairs. A body of 5 bytes cannot hold the head and is a
    // parse error, while 8 zero bytes are a complete head with no blocks, hence no data. The table
    // without rows decodes well, but under MARKET=1 it yields no dates, which also counts as no
    // data.
    const Case cases[] = {
        {"two columns", body({two}), "MARKET=0", TK_ERR_PARSE_DATA},
        {"four columns", body({four}), "MARKET=0", TK_ERR_PARSE_DATA},
        {"block name over 255 bytes", body({longName}), "MARKET=0", TK_ERR_PARSE_DATA},
        {"code over 255 bytes", body({longCode}), "MARKET=0", TK_ERR_PARSE_DATA},
        {"block longer than the body", whole.substr(0, whole.size() - 1), "MARKET=0", TK_ERR_PARSE_DATA},
        {"row past the block end", cutRow, "MARKET=0", TK_ERR_PARSE_DATA},
        {"body shorter than its head", std::string(5, '\0'), "MARKET=0", TK_ERR_PARSE_DATA},
        {"head alone", std::string(8, '\0'), "MARKET=0", TK_ERR_NO_DATA},
        {"no rows, answered dates", body({empty}), "MARKET=1", TK_ERR_NO_DATA},
    };
    for (const Case& c : cases) {
        ScriptCsdBody(c.body);
        // Starts as a non-null dummy that is never dereferenced, so the null check after the call
        // proves that csd itself cleared the output on failure.
        _tagTKDATA* record = reinterpret_cast<_tagTKDATA*>(0x1);
        EXPECT_EQ(csd("600000.SH", "CLOSE", "2024-03-01", "2024-03-04", c.options, &record), c.expected) << c.name;
        EXPECT_EQ(record, nullptr) << c.name;
    }

    // Faults of the transport: a body cut by a closed connection, and a block running past the body.
    tavrin_sim::Fault truncate;
    truncate.kind = tavrin_sim::FaultKind::Truncate;
    truncate.keepBytes = 20;
    AddFault(kCsdName, truncate);
    _tagTKDATA* record = nullptr;
    // Accepts any failure code, since the test only fixes that a cut connection must not count as
    // success or leave a record.
    EXPECT_NE(csd("600000.SH", "CLOSE", "2024-03-01", "2024-03-04", "MARKET=0", &record), 0);
    EXPECT_EQ(record, nullptr);
    // Added only after the truncated call has returned, so that each of the two calls meets its
    // own fault.
    tavrin_sim::Fault corrupt;
    corrupt.kind = tavrin_sim::FaultKind::CorruptBody;
    AddFault(kCsdName, corrupt);
    EXPECT_EQ(csd("600000.SH", "CLOSE", "2024-03-01", "2024-03-04", "MARKET=0", &record), TK_ERR_PARSE_DATA);
    EXPECT_EQ(record, nullptr);
}

TEST_F(CsdRequests, ArgumentAndSessionFaultsComeFirst) {
    struct Case {
        const char* name;
        const char* codes;
        const char* indicators;
        const char* start;
        int expected;
    };
    // Several inputs that look alike get different codes: a blank string counts as a missing
    // parameter, while commas and blanks alone are a parameter that names no code. Repeats are
    // found regardless of case, as in CLOSE,close. The last case works because every call uses
    // 2024-03-29 as its end.
    const Case cases[] = {
        {"null codes", nullptr, "CLOSE", "2024-03-01", TK_ERR_IN_PARAM_NULL},
        {"blank codes", " ", "CLOSE", "2024-03-01", TK_ERR_IN_PARAM_NULL},
        {"commas and blanks only", ", ,", "CLOSE", "2024-03-01", TK_ERR_PARAMETER},
        {"null indicators", "600000.SH", nullptr, "2024-03-01", TK_ERR_IN_PARAM_NULL},
        {"null start", "600000.SH", "CLOSE", nullptr, TK_ERR_IN_PARAM_NULL},
        {"repeated indicator", "600000.SH", "CLOSE,close", "2024-03-01", TK_ERR_INDICATOR_REPEAT},
        {"repeated code", "600000.SH,600000.sh", "CLOSE", "2024-03-01", TK_ERR_CODE_REPEAT},
        {"unknown code", "600000.SH,999999.SH", "CLOSE", "2024-03-01", TK_ERR_INVALID_CODE},
        {"mixed codes", "600000.SH,A.PF", "CLOSE", "2024-03-01", TK_ERR_MIXED_MARKET},
        {"start after end", "600000.SH", "CLOSE", "2024-04-01", TK_ERR_START_AFTER_END},
    };
    for (const Case& c : cases) {
        _tagTKDATA* record = nullptr;
        EXPECT_EQ(csd(c.codes, c.indicators, c.start, "2024-03-29", "", &record), c.expected) << c.name;
        EXPECT_EQ(record, nullptr) << c.name;
    }
    // None of the rejected calls may have reached the data service; the checks all come before
    // sending.
    EXPECT_EQ(Received(kCsdName).size(), 0u);
    EXPECT_EQ(LinesWith("not support mixed codes and group."), 1);

    EXPECT_EQ(csd("600000.SH", "CLOSE", "2024-03-01", "2024-03-29", "", nullptr), TK_ERR_OUT_PARAM_NULL);
    // Logging out comes last because the calls above need the session. The null codes in the next
    // call would give TK_ERR_IN_PARAM_NULL on their own, so the result shows that the login state
    // is tested before the arguments.
    tavrin::GetLoginInfoMgr().SetLoginState(tavrin::kLoginStateNotLoggedIn);
    _tagTKDATA* record = nullptr;
    EXPECT_EQ(csd(nullptr, "CLOSE", "2024-03-01", "2024-03-29", "", &record), TK_ERR_NOT_LOGGED_IN);
}

TEST_F(CsdRequests, QuarterlySeriesPassTheFinancialIndicatorCheckFirst) {
    RecordGuard guard;
    ASSERT_EQ(csd("600000.SH,300015.SZ,000001.SZ", "CLOSE", "2023-01-01", "2023-12-31", "PERIOD=5", &guard.record), 0);
    const auto checks = sim_->Log().Find("web", tavrin::kFinancialCheckPath);
    ASSERT_EQ(checks.size(), 1u);
    // The type codes follow the order of the requested codes: 600000.SH is 1, 300015.SZ is 216 and
    // 000001.SZ is 2. They are not sorted.
    EXPECT_EQ(checks[0].text, "[{\"name\":\"CLOSE\",\"typeCodes\":[1,216,2]}]\n");
    EXPECT_EQ(Received(kCsdName).size(), 1u);

    sim_->Web()->RefuseIndicator("CLOSE");
    // From here on the counts leave out the accepted call above. The refusal set on the web
    // service is not part of the log and stays in force.
    sim_->Log().Clear();
    _tagTKDATA* record = nullptr;
    EXPECT_EQ(csd("600000.SH", "CLOSE", "2023-01-01", "2023-12-31", "PERIOD=5", &record), TK_ERR_INVALID_INDICATOR);
    EXPECT_EQ(record, nullptr);
    // The refusal ends the call before the data request is sent.
    EXPECT_EQ(Received(kCsdName).size(), 0u);

    // Other periods are sent without asking.
    RecordGuard monthly;
    ASSERT_EQ(csd("600000.SH", "CLOSE", "2023-01-01", "2023-12-31", "PERIOD=3", &monthly.record), 0);
    // The one entry is the check of the refused call; the monthly call added none. It also
    // succeeds while CLOSE is still being refused, which it could not if the check had been made.
    EXPECT_EQ(sim_->Log().Find("web", tavrin::kFinancialCheckPath).size(), 1u);
    EXPECT_EQ(Received(kCsdName).size(), 1u);
}

}  // namespace
}  // namespace csd_test
