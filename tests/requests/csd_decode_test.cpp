// The csd block decoder writes the usual answer (blocks with the same rows in the same order) in
// place, and stages any other answer and writes the record in one sweep: either way its record must
// be the one that reading every row straight into its cell gives (the reference below), whatever
// the order of the rows, the types of the blocks, repeated rows and blocks, texts and "no value"
// limits, and wherever an answer stops being the usual one, also when it gives back the pages of
// the rows it has read; and the series it is told to scale come out multiplied by 100.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/result_arena.h"
#include "interface/answer_decoder.h"
#include "interface/data_cell.h"
#include "requests/csd_request.h"
#include "requests/percent_scaling.h"
#include "requests/request_text.h"
#include "sim/table_encoder.h"

namespace {

using tavrin_sim::CellValue;
using tavrin_sim::TableEncoder;
using tavrin_sim::WireType;

const std::vector<std::string> kCodes = {"600000.SH", "000001.SZ", "300750.SZ"};
const std::vector<std::string> kIndicators = {"CLOSE", "VOLUME", "NAME"};
const std::vector<std::string> kDates = {"2024/3/1", "2024/3/4", "2024/3/5", "2024/3/6"};

struct Record {
    _tagTKDATA* data = nullptr;
    explicit Record(const std::vector<std::string>& codes = kCodes) {
        void* slot = nullptr;
        EXPECT_EQ(tavrin::CreateDataRecord(1 << 16, codes, kIndicators, kDates, TK_ERR_NO_DATA, &slot), 0);
        data = static_cast<_tagTKDATA*>(slot);
    }
    ~Record() { tavrin::clistchunkwraper::ReleaseRecord(data); }
};

TableEncoder Block(const std::string& name, WireType valueType) {
    TableEncoder table(name);
    table.AddColumn("SECUCODE", WireType::Utf8).AddColumn("TRADEDATE", WireType::Utf8).AddColumn("VALUE", valueType);
    return table;
}

int IndexOf(const std::vector<std::string>& list, std::string text, bool upper) {
    if (upper) {
        for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i] == text) return static_cast<int>(i);
    }
    return -1;
}

// Every row read with ReadValue straight into its record cell (a repeated code's first), in the
// order the rows come.
void ReferenceDecode(_tagTKDATA& record, const std::string& body, const std::vector<std::string>& codes = kCodes) {
    tavrin::clistchunkwraper& arena = *tavrin::RecordArena(&record);
    _tagTKVARIENT* values = nullptr;
    ASSERT_TRUE(arena.AllocValues(&values, record.codeArray.size * 3 * 4));
    record.valueArray = values;
    record.valueCount = record.codeArray.size * 3 * 4;
    const int64_t length = static_cast<int64_t>(body.size());
    int64_t position = tavrin::kAnswerHeadBytes;
    while (position < length) {
        tavrin::AnswerBlock block;
        ASSERT_EQ(tavrin::ReadAnswerBlockHead(body.data(), length, position, block), 0);
        const int indicator = IndexOf(kIndicators, block.name.substr(0, block.name.rfind('#')), true);
        while (position < block.end) {
            std::string_view code;
            std::string_view date;
            ASSERT_EQ(tavrin::ReadVarintText(body.data(), position, block.end, code), 0);
            ASSERT_EQ(tavrin::ReadVarintText(body.data(), position, block.end, date), 0);
            const int c = IndexOf(codes, std::string(code), true);
            const int d = IndexOf(kDates, std::string(date), false);
            const int type = block.columns[2].wireType;
            if (indicator < 0 || c < 0 || d < 0) {
                ASSERT_EQ(tavrin::SkipAnswerValue(body.data(), position, type, block.end), 0);
            } else {
                ASSERT_EQ(tavrin::ReadValue(arena, body.data(), position, type, block.end,
                                            *tavrin::GetDataCell(&record, c, indicator, d)),
                          0);
            }
        }
    }
}

std::string CellText(const _tagTKVARIENT& cell) {
    return cell.buffer.pChar == nullptr ? "(null)" : std::string(cell.buffer.pChar, static_cast<size_t>(cell.buffer.length));
}

void ExpectSameCells(const _tagTKDATA& expected, const _tagTKDATA& actual) {
    ASSERT_EQ(actual.valueCount, expected.valueCount);
    for (int n = 0; n < expected.valueCount; ++n) {
        SCOPED_TRACE(n);
        const _tagTKVARIENT& want = expected.valueArray[n];
        const _tagTKVARIENT& got = actual.valueArray[n];
        EXPECT_EQ(got.vtype, want.vtype);
        EXPECT_EQ(got.value.uint64Value, want.value.uint64Value);
        EXPECT_EQ(got.buffer.length, want.buffer.length);
        EXPECT_EQ(CellText(got), CellText(want));
    }
}

// Three indicators of three types over three codes and four dates, rows out of order, a code in
// lower case, rows and codes and dates not asked for, a repeated row, a second CLOSE block, a
// "no value" limit, a text that a number overwrites and an empty text.
std::string MixedAnswer() {
    TableEncoder close = Block("CLOSE#1", WireType::Double);
    close.AddRow({CellValue::Text("600000.SH"), CellValue::Text("2024/3/1"), CellValue::Real(10.5)});
    close.AddRow({CellValue::Text("600000.SH"), CellValue::Text("2024/3/5"), CellValue::Real(10.75)});
    close.AddRow({CellValue::Text("600000.SH"), CellValue::Text("2024/3/4"), CellValue::Real(10.625)});
    close.AddRow({CellValue::Text("000001.sz"), CellValue::Text("2024/3/6"), CellValue::Empty()});
    close.AddRow({CellValue::Text("000001.SZ"), CellValue::Text("2024/3/2"), CellValue::Real(99)});
    close.AddRow({CellValue::Text("688001.SH"), CellValue::Text("2024/3/1"), CellValue::Real(99)});
    close.AddRow({CellValue::Text("300750.SZ"), CellValue::Text("2024/3/6"), CellValue::Real(200.25)});
    close.AddRow({CellValue::Text("300750.SZ"), CellValue::Text("2024/3/6"), CellValue::Real(201.5)});
    TableEncoder volume = Block("VOLUME#2", WireType::Int64);
    for (int c = 0; c < 3; ++c) {
        for (int d = 3; d >= 0; --d) {
            volume.AddRow({CellValue::Text(kCodes[c]), CellValue::Text(kDates[d]), CellValue::Int(1000 * c + d)});
        }
    }
    volume.AddRow({CellValue::Text("000001.SZ"), CellValue::Text("2024/3/4"), CellValue::Empty()});
    TableEncoder name = Block("NAME#3", WireType::Utf8);
    name.AddRow({CellValue::Text("600000.SH"), CellValue::Text("2024/3/1"), CellValue::Text("Pudong Bank")});
    name.AddRow({CellValue::Text("600000.SH"), CellValue::Text("2024/3/4"), CellValue::Text("")});
    name.AddRow({CellValue::Text("300750.SZ"), CellValue::Text("2024/3/5"), CellValue::Text("Battery")});
    TableEncoder nameAsNumber = Block("NAME#4", WireType::Int32);
    nameAsNumber.AddRow({CellValue::Text("300750.SZ"), CellValue::Text("2024/3/5"), CellValue::Int(7)});
    TableEncoder closeAgain = Block("CLOSE#5", WireType::Float);
    closeAgain.AddRow({CellValue::Text("600000.SH"), CellValue::Text("2024/3/6"), CellValue::Real(11.5)});
    closeAgain.AddRow({CellValue::Text("600000.SH"), CellValue::Text("2024/3/1"), CellValue::Real(11.25)});
    TableEncoder unknown = Block("OPEN#6", WireType::Double);
    unknown.AddRow({CellValue::Text("600000.SH"), CellValue::Text("2024/3/1"), CellValue::Real(1)});
    return tavrin_sim::EncodeAnswerBody({close, volume, unknown, name, nameAsNumber, closeAgain});
}

TEST(CsdBlockDecoder, WritesTheRecordThatReadingEachRowIntoItsCellGives) {
    const std::string body = MixedAnswer();
    Record expected;
    Record actual;
    ReferenceDecode(*expected.data, body);
    ASSERT_EQ(tavrin::DecodeCsdBlocks(actual.data, body.data(), static_cast<int64_t>(body.size()), true, nullptr), 0);
    ExpectSameCells(*expected.data, *actual.data);

    // Spot checks that the reference itself holds what the rows say.
    EXPECT_EQ(tavrin::GetDataCell(actual.data, 2, 0, 3)->value.doubleValue, 201.5);   // the later row wins
    EXPECT_EQ(tavrin::GetDataCell(actual.data, 0, 0, 0)->vtype, TKVT_FLOAT);          // the later block wins
    EXPECT_EQ(tavrin::GetDataCell(actual.data, 1, 0, 3)->vtype, TKVT_EMPTY);          // a limit is no value
    EXPECT_EQ(tavrin::GetDataCell(actual.data, 1, 1, 1)->vtype, TKVT_EMPTY);
    EXPECT_EQ(tavrin::GetDataCell(actual.data, 2, 1, 2)->value.int64Value, 2002);
    EXPECT_EQ(CellText(*tavrin::GetDataCell(actual.data, 0, 2, 0)), std::string("Pudong Bank", 12));
    EXPECT_EQ(tavrin::GetDataCell(actual.data, 2, 2, 2)->vtype, TKVT_INT);
}

// The decoder looks for each code just after the last one found first: a code that the record
// holds twice still gets its rows at its first place, and one missing from the record none.
TEST(CsdBlockDecoder, ARepeatedCodeOfTheRecordTakesItsRowsAtItsFirstPlace) {
    const std::vector<std::vector<std::string>> lists = {{"600000.SH", "000001.SZ", "600000.SH"},
                                                         {"000001.SZ", "300750.SZ", "000001.SZ"},
                                                         {"300750.SZ", "600000.SH", "000001.SZ"}};
    const std::string body = MixedAnswer();
    for (const std::vector<std::string>& codes : lists) {
        SCOPED_TRACE(codes[0] + "," + codes[1] + "," + codes[2]);
        Record expected(codes);
        Record actual(codes);
        ReferenceDecode(*expected.data, body, codes);
        ASSERT_EQ(tavrin::DecodeCsdBlocks(actual.data, body.data(), static_cast<int64_t>(body.size()), true, nullptr),
                  0);
        ExpectSameCells(*expected.data, *actual.data);
    }
}

TEST(CsdBlockDecoder, FlaggedSeriesComeOutMultipliedByAHundred) {
    const std::string body = MixedAnswer();
    Record expected;
    Record actual;
    ReferenceDecode(*expected.data, body);
    // CLOSE of the first code, VOLUME of the second, NAME (texts and a number) of the third.
    std::vector<uint8_t> flags(kCodes.size() * kIndicators.size(), 0);
    flags[0 * 3 + 0] = 1;
    flags[1 * 3 + 1] = 1;
    flags[2 * 3 + 2] = 1;
    for (int c = 0; c < 3; ++c) {
        for (int i = 0; i < 3; ++i) {
            if (flags[c * 3 + i] == 0) continue;
            for (int d = 0; d < 4; ++d) tavrin::ScaleCellByHundred(*tavrin::GetDataCell(expected.data, c, i, d));
        }
    }
    ASSERT_EQ(tavrin::DecodeCsdBlocks(actual.data, body.data(), static_cast<int64_t>(body.size()), true, nullptr, &flags),
              0);
    ExpectSameCells(*expected.data, *actual.data);
    EXPECT_EQ(tavrin::GetDataCell(actual.data, 0, 0, 1)->value.doubleValue, 1062.5);
    EXPECT_EQ(tavrin::GetDataCell(actual.data, 1, 1, 2)->value.int64Value, 100200);
    EXPECT_EQ(tavrin::GetDataCell(actual.data, 2, 2, 2)->value.intValue, 700);
    EXPECT_EQ(tavrin::GetDataCell(actual.data, 2, 0, 3)->value.doubleValue, 201.5);  // not flagged
}

// One block per indicator, each with the same rows in the same order: the second code has no rows,
// the first lacks a date, and one VOLUME is a "no value" limit. `bend` may change one block's rows.
using Rows = std::vector<std::pair<std::string, std::string>>;
std::string AlignedAnswer(const std::function<void(int block, Rows& rows)>& bend, WireType nameType,
                          WireType volumeType = WireType::Int64) {
    Rows rows;
    for (int d : {0, 1, 3}) rows.emplace_back(kCodes[0], kDates[d]);
    for (int d = 0; d < 4; ++d) rows.emplace_back(kCodes[2], kDates[d]);
    const WireType types[] = {WireType::Double, volumeType, nameType};
    std::vector<TableEncoder> blocks;
    for (int b = 0; b < 3; ++b) {
        Rows own = rows;
        bend(b, own);
        blocks.push_back(Block(kIndicators[b] + "#" + std::to_string(b + 1), types[b]));
        for (size_t r = 0; r < own.size(); ++r) {
            const double value = 10.0 * b + static_cast<double>(r) / 4;
            CellValue cell = types[b] == WireType::Int64 ? CellValue::Int(static_cast<int64_t>(100 * b + r))
                                                         : CellValue::Real(value);
            if (b == 1 && r == 4) cell = CellValue::Empty();
            if (types[b] == WireType::Int32) cell = CellValue::Int(static_cast<int64_t>(r));
            blocks.back().AddRow({CellValue::Text(own[r].first), CellValue::Text(own[r].second), cell});
        }
    }
    return tavrin_sim::EncodeAnswerBody(blocks);
}

TEST(CsdBlockDecoder, AlignedBlocksAndAnswersThatStopBeingAlignedGiveTheReferenceRecord) {
    struct Case {
        const char* what;
        std::function<void(int, Rows&)> bend;
        WireType nameType;
        WireType volumeType = WireType::Int64;
    };
    const auto none = [](int, Rows&) {};
    const Case cases[] = {
        {"aligned", none, WireType::Double},
        {"a later block names another code in its last row",
         [](int b, Rows& r) { if (b == 2) r.back().first = kCodes[1]; }, WireType::Double},
        {"a later block names another date", [](int b, Rows& r) { if (b == 1) r[5].second = kDates[1]; },
         WireType::Double},
        {"the last block has a row more", [](int b, Rows& r) { if (b == 2) r.emplace_back(kCodes[1], kDates[0]); },
         WireType::Double},
        {"the first block has a row less", [](int b, Rows& r) { if (b == 0) r.pop_back(); }, WireType::Double},
        {"a date comes twice, the later row wins", [](int, Rows& r) { r[6].second = kDates[2]; }, WireType::Double},
        {"a code's dates go back", [](int, Rows& r) { std::swap(r[4], r[5]); }, WireType::Double},
        {"a code comes back after another", [](int, Rows& r) { r.emplace_back(kCodes[0], kDates[2]); },
         WireType::Double},
        {"a date off the axis", [](int, Rows& r) { r[1].second = "2024/3/2"; }, WireType::Double},
        {"a code not asked for", [](int, Rows& r) { r[0].first = "688001.SH"; }, WireType::Double},
        {"a block of 4-byte numbers", none, WireType::Int32},
        // Every block of doubles: their cells are written on a path of their own.
        {"every block of doubles", none, WireType::Double, WireType::Double},
        {"every block of doubles, a later block names another date",
         [](int b, Rows& r) { if (b == 2) r[5].second = kDates[1]; }, WireType::Double, WireType::Double},
    };
    // CLOSE of the first code and VOLUME of the third are scaled.
    std::vector<uint8_t> flags(kCodes.size() * kIndicators.size(), 0);
    flags[0 * 3 + 0] = 1;
    flags[2 * 3 + 1] = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string body = AlignedAnswer(c.bend, c.nameType, c.volumeType);
        Record expected;
        Record plain;
        Record scaled;
        ReferenceDecode(*expected.data, body);
        ASSERT_EQ(tavrin::DecodeCsdBlocks(plain.data, body.data(), static_cast<int64_t>(body.size()), true, nullptr), 0);
        ExpectSameCells(*expected.data, *plain.data);
        for (int code = 0; code < 3; ++code) {
            for (int i = 0; i < 3; ++i) {
                if (flags[code * 3 + i] == 0) continue;
                for (int d = 0; d < 4; ++d) tavrin::ScaleCellByHundred(*tavrin::GetDataCell(expected.data, code, i, d));
            }
        }
        ASSERT_EQ(tavrin::DecodeCsdBlocks(scaled.data, body.data(), static_cast<int64_t>(body.size()), true, nullptr,
                                          &flags),
                  0);
        ExpectSameCells(*expected.data, *scaled.data);
    }
    // Spot checks of the aligned answer itself.
    Record record;
    const std::string body = AlignedAnswer(none, WireType::Double);
    ASSERT_EQ(tavrin::DecodeCsdBlocks(record.data, body.data(), static_cast<int64_t>(body.size()), true, nullptr), 0);
    EXPECT_EQ(tavrin::GetDataCell(record.data, 0, 0, 3)->value.doubleValue, 0.5);   // the third row: date 4
    EXPECT_EQ(tavrin::GetDataCell(record.data, 0, 0, 2)->vtype, TKVT_EMPTY);        // a date without a row
    EXPECT_EQ(tavrin::GetDataCell(record.data, 1, 2, 1)->vtype, TKVT_EMPTY);        // a code without rows
    EXPECT_EQ(tavrin::GetDataCell(record.data, 2, 1, 0)->value.int64Value, 103);
    EXPECT_EQ(tavrin::GetDataCell(record.data, 2, 1, 1)->vtype, TKVT_EMPTY);        // the "no value" limit
}

// The first row at or after `from` whose code and date are `code` and `date`, as encoded: where
// that row's code text begins.
size_t FindRow(const std::string& body, const std::string& code, const std::string& date, size_t from) {
    const std::string head = std::string(1, static_cast<char>(code.size())) + code +
                             std::string(1, static_cast<char>(date.size())) + date;
    const size_t at = body.find(head, from);
    return at == std::string::npos ? at : at + 1;
}

// An aligned record large enough to be written in two parts, one on a second thread: its record
// must be the one the staged decode gives (asked for the answered dates, the decoder stages every
// answer), whether the answer stays aligned or stops being so in either part, and whether the
// place to cut is told from the first code's rows or found by reading the rows. 64 codes × 2,740
// dates × 3 indicators, rows for every eighth date (the record's size decides, and fewer rows keep
// the sanitized runs short); code 5 has no rows, and two series (one in each part) are scaled.
// The answers that stop being aligned are the aligned one with a code or a date of a row changed
// in place.
TEST(CsdBlockDecoder, LargeAlignedRecordsWrittenInTwoPartsGiveTheStagedRecord) {
    std::vector<std::string> codes;
    std::vector<std::string> dates;
    for (int c = 0; c < 64; ++c) codes.push_back("6" + std::to_string(10000 + c) + ".SH");
    for (int d = 0; d < 2740; ++d) dates.push_back(std::to_string(2000 + d / 365) + "/" + std::to_string(100 + d % 365));
    const std::vector<std::string> indicators = {"CLOSE", "VOLUME", "PCTCHG"};
    const WireType types[] = {WireType::Double, WireType::Int64, WireType::Double};
    // `gaps`: code 9 lacks a third of its rows, so that codes' rows differ in length.
    const auto encode = [&](bool gaps) {
        std::vector<TableEncoder> blocks;
        for (int b = 0; b < 3; ++b) blocks.push_back(Block(indicators[b] + "#" + std::to_string(b + 1), types[b]));
        int64_t row = 0;
        for (int c = 0; c < 64; ++c) {
            for (int d = 0; d < 2740; ++d) {
                if (d % 8 != 0 || c == 5 || (gaps && c == 9 && d % 24 == 0)) continue;
                for (int b = 0; b < 3; ++b) {
                    CellValue cell = b == 1 ? CellValue::Int(row) : CellValue::Real(0.25 * static_cast<double>(row) + b);
                    if (row % 100 == 7) cell = CellValue::Empty();
                    blocks[b].AddRow({CellValue::Text(codes[c]), CellValue::Text(dates[d]), cell});
                }
                ++row;
            }
        }
        return tavrin_sim::EncodeAnswerBody(blocks);
    };
    const std::string aligned = encode(false);
    // Rewrites the code (or date) of the row of `code` and `date` to `to` in the blocks from `first`
    // to `last` (0 to 2, in answer order).
    const auto bend = [&](const std::string& code, const std::string& date, bool ofCode, const std::string& to,
                          int first, int last) {
        std::string body = aligned;
        size_t at = 0;
        for (int b = 0; b <= last; ++b) {
            at = FindRow(body, code, date, at);
            EXPECT_NE(at, std::string::npos);
            if (at == std::string::npos) return body;
            if (b >= first) body.replace(ofCode ? at : at + code.size() + 1, to.size(), to);
            at += code.size();
        }
        return body;
    };
    const auto decode = [&](const std::string& body, bool staged, const std::vector<uint8_t>* flags) {
        void* slot = nullptr;
        EXPECT_EQ(tavrin::CreateDataRecord(64 << 20, codes, indicators, dates, TK_ERR_NO_DATA, &slot), 0);
        auto* record = static_cast<_tagTKDATA*>(slot);
        tavrin::CsdDateSet answered;
        EXPECT_EQ(tavrin::DecodeCsdBlocks(record, body.data(), static_cast<int64_t>(body.size()), true,
                                          staged ? &answered : nullptr, flags),
                  0);
        return record;
    };
    struct Case {
        const char* what;
        std::string body;
    };
    const Case cases[] = {
        {"aligned", aligned},
        {"aligned, the codes' rows of different lengths", encode(true)},
        {"a row late in the answer names the first code", bend(codes[60], dates[8], true, codes[0], 0, 2)},
        {"a later block names another date late in the answer", bend(codes[62], dates[160], false, dates[161], 2, 2)},
        {"a later block names another date early in the answer", bend(codes[1], dates[80], false, dates[81], 1, 1)},
    };
    std::vector<uint8_t> flags(codes.size() * indicators.size(), 0);
    flags[3 * 3 + 2] = 1;
    flags[60 * 3 + 2] = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        _tagTKDATA* expected = decode(c.body, true, &flags);
        _tagTKDATA* actual = decode(c.body, false, &flags);
        ASSERT_EQ(actual->valueCount, expected->valueCount);
        int differ = 0;
        int first = -1;
        for (int n = 0; n < expected->valueCount; ++n) {
            const _tagTKVARIENT& want = expected->valueArray[n];
            const _tagTKVARIENT& got = actual->valueArray[n];
            if (got.vtype != want.vtype || got.value.uint64Value != want.value.uint64Value ||
                got.buffer.pChar != want.buffer.pChar || got.buffer.length != want.buffer.length) {
                if (differ++ == 0) first = n;
            }
        }
        EXPECT_EQ(differ, 0) << "first at cell " << first;
        tavrin::clistchunkwraper::ReleaseRecord(expected);
        tavrin::clistchunkwraper::ReleaseRecord(actual);
    }
}

// A body whose pages were first touched by its answer gives back the pages of the rows it has read
// as the record is written: the record is still the staged one, and the rows read come back as
// zeros. An answer that stops being aligned only near its end, many pages of rows on, is found out
// before any page goes back, so that the staged decode still reads every row. 300 codes × 12 dates
// × 3 indicators: about 100 KB of rows a block.
TEST(CsdBlockDecoder, AnswersThatGiveBackTheRowsTheyReadGiveTheStagedRecord) {
    std::vector<std::string> codes;
    std::vector<std::string> dates;
    for (int c = 0; c < 300; ++c) codes.push_back("6" + std::to_string(10000 + c) + ".SH");
    for (int d = 0; d < 12; ++d) dates.push_back("2024/5/" + std::to_string(d + 1));
    const std::vector<std::string> indicators = {"CLOSE", "VOLUME", "PCTCHG"};
    std::vector<TableEncoder> blocks;
    for (int b = 0; b < 3; ++b) {
        blocks.push_back(Block(indicators[b] + "#" + std::to_string(b + 1), b == 1 ? WireType::Int64 : WireType::Double));
    }
    for (int c = 0; c < 300; ++c) {
        for (int d = 0; d < 12; ++d) {
            const int64_t row = c * 12 + d;
            for (int b = 0; b < 3; ++b) {
                CellValue cell = b == 1 ? CellValue::Int(row) : CellValue::Real(0.5 * static_cast<double>(row) + b);
                if (row % 97 == 5) cell = CellValue::Empty();
                blocks[b].AddRow({CellValue::Text(codes[c]), CellValue::Text(dates[d]), cell});
            }
        }
    }
    const std::string aligned = tavrin_sim::EncodeAnswerBody(blocks);
    std::string lateBend = aligned;
    const size_t lastBlock = lateBend.rfind("PCTCHG#3");
    const size_t at = FindRow(lateBend, codes[290], dates[4], lastBlock);
    ASSERT_NE(at, std::string::npos);
    lateBend.replace(at + codes[290].size() + 1, dates[5].size(), dates[5]);

    const auto decode = [&](const std::string& body, bool staged, bool giveBack) {
        void* slot = nullptr;
        EXPECT_EQ(tavrin::CreateDataRecord(4 << 20, codes, indicators, dates, TK_ERR_NO_DATA, &slot), 0);
        auto* record = static_cast<_tagTKDATA*>(slot);
        tavrin::CsdDateSet answered;
        EXPECT_EQ(tavrin::DecodeCsdBlocks(record, body.data(), static_cast<int64_t>(body.size()), true,
                                          staged ? &answered : nullptr, nullptr, giveBack),
                  0);
        return record;
    };
    const auto zeroPages = [](const std::string& body) {
        int pages = 0;
        for (size_t page = 0; page + 4096 <= body.size(); page += 4096) {
            if (body.find_first_not_of('\0', page) >= page + 4096) ++pages;
        }
        return pages;
    };
    for (const std::string* original : {&aligned, static_cast<const std::string*>(&lateBend)}) {
        const bool isAligned = original == &aligned;
        SCOPED_TRACE(isAligned ? "aligned" : "stops being aligned near its end");
        std::string body = *original;
        _tagTKDATA* expected = decode(body, true, false);
        _tagTKDATA* actual = decode(body, false, true);
        ASSERT_EQ(actual->valueCount, expected->valueCount);
        for (int n = 0; n < expected->valueCount; ++n) {
            const _tagTKVARIENT& want = expected->valueArray[n];
            const _tagTKVARIENT& got = actual->valueArray[n];
            ASSERT_TRUE(got.vtype == want.vtype && got.value.uint64Value == want.value.uint64Value) << "cell " << n;
        }
        tavrin::clistchunkwraper::ReleaseRecord(expected);
        tavrin::clistchunkwraper::ReleaseRecord(actual);
        if (isAligned) {
            EXPECT_GT(zeroPages(body), static_cast<int>(body.size() / 4096 * 3 / 4));
        } else {
            EXPECT_EQ(body, *original);
        }
    }
}

}  // namespace
