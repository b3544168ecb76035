// Whole blocks of rows read at once: every value written whole into values that held old bytes,
// agreeing with ReadValue into zeroed values, and counts that do not match the block refused.
#include <gtest/gtest.h>

#include <cfloat>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "interface/answer_decoder.h"
#include "tests/interface/decoder_body_builder.h"

namespace tavrin {
namespace decoder_rows_test {

using namespace testing_body;

// Expected result of each head read and block read that has to succeed; the count test is the one
// that also expects the other code.
constexpr int kOk = 0;
constexpr int kMalformed = 10000004;

// Takes ints so that computed bytes such as {row % 2} or {'A' + row} compile in braces; a list of
// char would reject them as narrowing. Zero bytes are kept, since each one is pushed singly.
std::string Bytes(std::initializer_list<int> bytes) {
    std::string out;
    for (int b : bytes) out.push_back(static_cast<char>(b));
    return out;
}

// The block's head read, so that `position` stands at its first value.
AnswerBlock ReadHead(const std::string& body, int64_t& position) {
    // Body puts an eight-byte head before the blocks, so the first block's length starts at
    // kAnswerHeadBytes. The check is an EXPECT because ASSERT needs a function returning void;
    // after a failure the caller still goes on with this block.
    AnswerBlock block;
    position = kAnswerHeadBytes;
    EXPECT_EQ(ReadAnswerBlockHead(body.data(), static_cast<int64_t>(body.size()), position, block), kOk);
    return block;
}

// ReadAnswerRows into values full of old bytes against ReadValue, value by value, into zeroed ones.
void ExpectRowsAgreeWithValueByValue(const Block& shape, int64_t count) {
    // `count` is the number of values, rows times columns, and must match what `shape.values`
    // encodes. An ASSERT that fails in here leaves this helper but not the test that called it.
    const std::string body = Body({shape});
    clistchunkwraper rowsArena(1024);
    clistchunkwraper valuesArena(1024);

    int64_t position = 0;
    const AnswerBlock block = ReadHead(body, position);
    _tagTKVARIENT* rows = nullptr;
    ASSERT_TRUE(rowsArena.AllocValuesForWrite(&rows, count));
    // Old bytes make a partial write visible: if just four bytes of an eight-byte value were
    // stored, the other four would still be 0xAB and the uint64Value comparison would fail.
    std::memset(rows, 0xAB, static_cast<size_t>(count) * sizeof *rows);
    ASSERT_EQ(ReadAnswerRows(rowsArena, body.data(), position, block, rows, count), kOk);
    // The reader must stop exactly at the block's end, with nothing left over.
    EXPECT_EQ(position, block.end);

    int64_t expectedPosition = 0;
    // The head is read again to put a second position at the first value, so both readers start
    // from the same byte.
    ReadHead(body, expectedPosition);
    std::vector<_tagTKVARIENT> expected(static_cast<size_t>(count));
    std::memset(expected.data(), 0, expected.size() * sizeof expected[0]);
    for (int64_t i = 0; i < count; ++i) {
        // Values lie row after row, so the column is the index modulo the column count: with six
        // columns, value 7 is column 1 of row 1.
        const int wireType = block.columns[static_cast<size_t>(i) % block.columns.size()].wireType;
        ASSERT_EQ(ReadValue(valuesArena, body.data(), expectedPosition, wireType, block.end, expected[i]), kOk);
    }

    for (int64_t i = 0; i < count; ++i) {
        SCOPED_TRACE("value " + std::to_string(i));
        const _tagTKVARIENT& got = rows[i];
        const _tagTKVARIENT& want = expected[static_cast<size_t>(i)];
        EXPECT_EQ(got.vtype, want.vtype);
        // Compares all eight bytes of the value whatever its type, so doubles are matched bit for
        // bit and the unused upper bytes of smaller types count too.
        EXPECT_EQ(got.value.uint64Value, want.value.uint64Value);
        EXPECT_EQ(got.buffer.length, want.buffer.length);
        // Both pointers must be null or both set before the texts are compared, or a string would
        // be built from a null pointer. The texts are compared by content, as each reader has its
        // own arena.
        ASSERT_EQ(got.buffer.pChar == nullptr, want.buffer.pChar == nullptr);
        if (want.buffer.pChar != nullptr) {
            EXPECT_EQ(std::string(got.buffer.pChar, got.buffer.length),
                      std::string(want.buffer.pChar, want.buffer.length));
        }
        // Padding as a zeroed value has it: a caller may compare or hash whole values.
        const char* raw = reinterpret_cast<const char*>(&got);
        EXPECT_EQ(std::string(raw + 4, 4), std::string(4, '\0'));
        EXPECT_EQ(std::string(raw + 28, 4), std::string(4, '\0'));
    }
}

TEST(DecoderRows, FixedSizeColumnsAgreeWithValueByValueIncludingLimits) {
    Block shape{"t", {{"d", 7}, {"i", 9}, {"m", 6}, {"n", 16}, {"s", 11}, {"b", 0}}, ""};
    const double doubles[] = {3.25, DBL_MAX, -DBL_MAX, 0.0};
    const int32_t ints[] = {7, INT32_MAX, INT32_MIN, -1};
    const int16_t shorts[] = {5, INT16_MAX, -3, INT16_MIN};
    for (int row = 0; row < 4; ++row) {
        // One row is 8 + 4 + 16 + 1 + 2 + 1 = 32 bytes. The decimal is 125 with scale 2 in row 0,
        // negative in row 1, and has its high word filled in row 2.
        shape.values += Le(doubles[row]) + Le(ints[row]) + Decimal(125 + row, row == 2 ? 0x7FFFFFFF : 0, 2, row == 1) +
                        Bytes({0x5A}) + Le(shorts[row]) + Bytes({row % 2});
    }
    ExpectRowsAgreeWithValueByValue(shape, 4 * 6);
}

TEST(DecoderRows, ColumnsOfOneNumberTypeAgreeWithValueByValueIncludingLimits) {
    // Read as one array of numbers, across rows.
    Block doubles{"t", {{"a", 7}, {"b", 7}, {"c", 7}}, ""};
    const double doubleValues[] = {3.25, DBL_MAX, -DBL_MAX, 0.0, -1.5, 1e300, 7.0, DBL_MAX, 2.0};
    for (double value : doubleValues) doubles.values += Le(value);
    ExpectRowsAgreeWithValueByValue(doubles, 9);

    Block ints{"t", {{"a", 9}, {"b", 9}}, ""};
    // Negative numbers matter here: however ReadValue fills the upper half of the value for -7,
    // the array path must fill it the same way.
    const int32_t intValues[] = {1, INT32_MAX, INT32_MIN, 0, -7, 42};
    for (int32_t value : intValues) ints.values += Le(value);
    ExpectRowsAgreeWithValueByValue(ints, 6);
}

TEST(DecoderRows, LargeFixedSizeBlockAgrees) {
    // Over 4 MB of values, with a row count that is no multiple of a pass.
    Block shape{"t", {{"d", 7}, {"f", 8}, {"u", 14}}, ""};
    // An odd count, so passes of any even number of rows leave a remainder. The 150003 values take
    // at least 32 bytes each in memory, while the encoded rows take 20 bytes each.
    const int rows = 50001;
    for (int row = 0; row < rows; ++row) {
        shape.values += Le(row % 97 == 0 ? DBL_MAX : row * 0.5) + Le(static_cast<float>(row)) +
                        Le<uint64_t>(row % 89 == 0 ? UINT64_MAX : static_cast<uint64_t>(row));
    }
    ExpectRowsAgreeWithValueByValue(shape, int64_t{rows} * 3);
}

TEST(DecoderRows, RowsWithTextsAndByteStringsAgreeWithValueByValue) {
    Block shape{"t", {{"code", 12}, {"date", 5}, {"name", 4}, {"raw", 2}, {"px", 7}, {"q", 6}, {"c", 3}}, ""};
    // The explicit length 5 keeps the zero inside the text; without it the string would end at
    // "ab".
    const std::string texts[] = {"600000.SH", "", "\xE4\xB8\xAD\xE6\x96\x87 x", std::string("ab\0cd", 5), "a"};
    // The date column is cut at the first blank, so the first entry keeps "2024-01-02" and " lead"
    // becomes empty.
    const std::string dates[] = {"2024-01-02 15:00:00", " lead", "", "2024-01-03", "x\xC3\xA9 y"};
    // Byte strings carry a four-byte length, unlike texts, whose length is a varint.
    const std::string raws[] = {Le<int32_t>(0), Le<int32_t>(3) + "abc", Le<int32_t>(0), Le<int32_t>(1) + "z",
                                Le<int32_t>(2) + "yz"};
    for (int row = 0; row < 5; ++row) {
        // The name column takes the texts in reverse, so row 0 pairs "600000.SH" with "a" and row
        // 1 pairs an empty text with one holding a zero.
        shape.values += Text(texts[row]) + Text(dates[row]) + Text(texts[4 - row]) + raws[row] + Le(row * 1.5) +
                        Decimal(row, 0, 1, false) + Bytes({'A' + row});
    }
    ExpectRowsAgreeWithValueByValue(shape, 5 * 7);
}

TEST(DecoderRows, BlocksOfOneTextTypeAgreeWithValueByValue) {
    // Read by one flat loop: short and long texts, empty ones, texts that are not ASCII, a last
    // text too near the block's end for a 16-byte load, and enough of them to fill several chunks.
    const std::string texts[] = {"600000.SH", "", "abcdefghijklmnop", "abcdefghijklmnopq", "\xE4\xB8\xAD x",
                                 "2024-01-02 15:00:00", std::string("ab\0cd", 5), " lead", "a"};
    for (const int wireType : {kWireUtf8, kWireDateText}) {
        SCOPED_TRACE(wireType);
        Block shape{"t", {{"a", wireType}, {"b", wireType}, {"c", wireType}}, ""};
        // 300 texts over three columns make 100 rows. As nine is a multiple of three, each column
        // meets the same three texts again and again.
        for (int i = 0; i < 300; ++i) shape.values += Text(texts[i % 9]);
        ExpectRowsAgreeWithValueByValue(shape, 300);
    }
}

TEST(DecoderRows, TextsAreCutAtTheFirstZeroOrBlankWhereverItFalls) {
    // Every length up to 20 with the stop at every place, across and inside the 8-byte words.
    Block shape{"t", {{"u", 12}, {"d", 5}}, ""};
    int64_t count = 0;
    for (size_t length = 1; length <= 20; ++length) {
        // `stop == length` stands for no stop at all, so the whole text is kept.
        for (size_t stop = 0; stop <= length; ++stop) {
            std::string withZero(length, 'k');
            std::string withBlank(length, 'k');
            if (stop < length) {
                withZero[stop] = '\0';
                withBlank[stop] = ' ';
            }
            // The zero is tried in the type 12 column and the blank in the type 5 column. Each
            // pass adds one full row, 230 rows or 460 values in all.
            shape.values += Text(withZero) + Text(withBlank);
            count += 2;
        }
    }
    ExpectRowsAgreeWithValueByValue(shape, count);

    // And the texts themselves, against the rule written out.
    const std::string body = Body({shape});
    clistchunkwraper arena(1024);
    int64_t position = 0;
    const AnswerBlock block = ReadHead(body, position);
    std::vector<_tagTKVARIENT> values(static_cast<size_t>(count));
    ASSERT_EQ(ReadAnswerRows(arena, body.data(), position, block, values.data(), count), kOk);
    size_t at = 0;
    for (size_t length = 1; length <= 20; ++length) {
        // These loops must nest exactly as the ones that built the block, since `at` finds a row
        // just by moving two values per pass.
        for (size_t stop = 0; stop <= length; ++stop, at += 2) {
            // For length 3, stop 1 leaves "k" and stop 3 leaves "kkk"; stop 0 leaves nothing, and
            // the value must then be TKVT_EMPTY rather than an empty text.
            const size_t kept = std::min(stop, length);
            for (size_t k = 0; k < 2; ++k) {
                SCOPED_TRACE("length " + std::to_string(length) + " stop " + std::to_string(stop));
                const _tagTKVARIENT& value = values[at + k];
                EXPECT_EQ(value.vtype, kept == 0 ? TKVT_EMPTY : TKVT_TEXT);
                if (kept > 0) {
                    // Building the string from the pointer alone also requires the stored text to
                    // end with a zero.
                    EXPECT_EQ(std::string(value.buffer.pChar), std::string(kept, 'k'));
                }
            }
        }
    }
}

TEST(DecoderRows, CountsThatDoNotMatchTheBlockAreRefused) {
    // Two rows of 12 bytes. With fixed sizes the byte length alone tells how many values fit: 24
    // bytes hold four, not two or six.
    const Block fixed{"t", {{"d", 7}, {"i", 9}}, Le(1.0) + Le<int32_t>(2) + Le(3.0) + Le<int32_t>(4)};
    // Here the rows take 6 and 7 bytes, so a wrong count shows up only by walking the values.
    const Block varying{"t", {{"s", 12}, {"i", 9}}, Text("a") + Le<int32_t>(2) + Text("bc") + Le<int32_t>(4)};
    Block truncated = fixed;
    // Encode computes the block length afterwards, so the block is well formed with 23 bytes of
    // values and the head still reads as kOk.
    truncated.values.pop_back();
    Block halfRow = varying;
    halfRow.values += Text("d");
    const Block noColumns{"t", {}, ""};
    const Block texts{"t", {{"s", 12}, {"u", 12}}, Text("a") + Text("bc") + Text("") + Text("d")};
    Block textsHalfRow = texts;
    // Five texts in two columns: a count of 6 runs out of data, and a count of 5 matches the texts
    // but is no whole number of rows, so both are refused.
    textsHalfRow.values += Text("e");
    struct Case {
        const char* label;
        Block shape;
        int64_t count;
        int code;
    } cases[] = {
        {"fixed, exact", fixed, 4, kOk},
        {"fixed, fewer values than the block holds", fixed, 2, kMalformed},
        {"fixed, more values than the block holds", fixed, 6, kMalformed},
        {"fixed, last value cut", truncated, 4, kMalformed},
        {"varying, exact", varying, 4, kOk},
        {"varying, fewer values than the block holds", varying, 2, kMalformed},
        {"varying, more values than the block holds", varying, 6, kMalformed},
        {"varying, a row begun but not ended", halfRow, 6, kMalformed},
        {"texts, exact", texts, 4, kOk},
        {"texts, fewer values than the block holds", texts, 2, kMalformed},
        {"texts, more values than the block holds", texts, 6, kMalformed},
        {"texts, a row begun but not ended", textsHalfRow, 6, kMalformed},
        {"texts, a row begun without room for it", textsHalfRow, 5, kMalformed},
        {"no columns, no values", noColumns, 0, kOk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string body = Body({c.shape});
        clistchunkwraper arena(1024);
        int64_t position = 0;
        const AnswerBlock block = ReadHead(body, position);
        // Eight places cover the largest count asked for, six, so a refusal has to come from the
        // block and not from the room here.
        std::vector<_tagTKVARIENT> values(8);
        EXPECT_EQ(ReadAnswerRows(arena, body.data(), position, block, values.data(), c.count), c.code);
    }
}

}  // namespace decoder_rows_test
}  // namespace tavrin
