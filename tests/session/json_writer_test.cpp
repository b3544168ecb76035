// The library's JSON writer against the JSON library's writers it stands in for, byte for byte:
// the compact stream writer with UTF-8 as it is, and FastWriter with non-ASCII escaped. Values of
// every kind, with strings of any bytes (control characters, cut and overlong UTF-8, four-byte
// characters), doubles of every magnitude and the integer limits.
#include <gtest/gtest.h>
#include <json/json.h>

#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "session/json_writer.h"
#include "tests/json_library_oracle.h"

namespace tavrin {
namespace {

// Both forms are checked even if the first differs, since EXPECT_EQ does not end the test. The
// comparison is of text, not of values, so a NaN can be checked too, although it never equals
// itself.
void ExpectSameAsJsonLibrary(const Json::Value& value) {
    EXPECT_EQ(WriteCompactJson(value, NonAscii::Raw), tavrin_test::JsonLibraryStreamText(value));
    EXPECT_EQ(WriteCompactJson(value, NonAscii::Escaped), Json::FastWriter().write(value));
}

// Builds random values from a fixed seed, so a failing round comes back on the next run with the
// same standard library.
class ValueMaker {
public:
    explicit ValueMaker(uint32_t seed) : random_(seed) {}

    Json::Value Make(int depth) {
        // From depth 4 on only cases 0 to 6 can be picked, which leaves out arrays and objects and
        // so ends the recursion.
        switch (Pick(depth >= 4 ? 7 : 9)) {
            case 0: return Json::Value();
            case 1: return Json::Value(Pick(2) == 0);
            // The cast brings in negative numbers: the edge 0x8000000000000000 becomes the
            // smallest Int64, and all bits set becomes -1.
            case 2: return Json::Value(static_cast<Json::Int64>(Word()));
            case 3: return Json::Value(static_cast<Json::UInt64>(Word()));
            case 4: return Json::Value(Double());
            case 5:
            case 6: {
                const std::string text = Text();
                // Begin and end pointers keep zero bytes inside the text; a plain C string would
                // be cut at the first one.
                return Json::Value(text.data(), text.data() + text.size());
            }
            case 7: {
                Json::Value array(Json::arrayValue);
                for (size_t i = Pick(5); i > 0; --i) array.append(Make(depth + 1));
                return array;
            }
            default: {
                Json::Value object(Json::objectValue);
                for (size_t i = Pick(5); i > 0; --i) {
                    // The key goes in by its bounds as well, so it may hold zero bytes or be
                    // empty. A repeated key overwrites the earlier member.
                    const std::string key = Text();
                    *object.demand(key.data(), key.data() + key.size()) = Make(depth + 1);
                }
                return object;
            }
        }
    }

private:
    // The bounds are inclusive, so the result is 0 to count - 1. The count must be at least 1,
    // because 0 - 1 would wrap to the largest size_t.
    size_t Pick(size_t count) { return std::uniform_int_distribution<size_t>(0, count - 1)(random_); }

    uint64_t Word() {
        static const uint64_t kEdges[] = {0, 1, 9, 10, 0x7FFFFFFFFFFFFFFFULL, 0x8000000000000000ULL,
                                          0xFFFFFFFFFFFFFFFFULL, 4294967295ULL, 4294967296ULL};
        if (Pick(3) == 0) return kEdges[Pick(9)];
        // The shift of 0 to 63 bits varies the number of digits: a shift of 60, for example,
        // leaves a value from 0 to 15.
        return (static_cast<uint64_t>(random_()) << 32 | random_()) >> Pick(64);
    }

    double Double() {
        static const double kEdges[] = {0.0, -0.0, 1.0, 0.1, -2.5, 1e300, 1e-300, 4.9e-324, 123456789.0, 1e17, 1e21,
                                        std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                                        std::numeric_limits<double>::quiet_NaN()};
        if (Pick(2) == 0) return kEdges[Pick(sizeof kEdges / sizeof kEdges[0])];
        // Random bits instead of a random number in a range reach every exponent, including
        // subnormals, infinities and NaNs.
        const uint64_t bits = static_cast<uint64_t>(random_()) << 32 | random_();
        double value = 0;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }

    std::string Text() {
        static const std::string kPieces[] = {"a", "Code", " ", "\"", "\\", "/", "\n", "\t", "\x01", "\x1f", "\x7f",
                                              "\xE4\xB8\xAD", "\xC3\xA9", "\xF0\x9F\x98\x80", "\xC3", "\xE4\xB8",
                                              "\xC0\xAF", "\xED\xA0\x80", "\x80", "\xFF", "\xF8\x88\x80\x80\x80",
                                              "\xF4\x90\x80\x80", std::string(1, '\0')};
        std::string text;
        // Pieces are joined without regard to character borders: "\xC3" followed by "\x80" becomes
        // a valid character, while "\xC3" followed by "a" stays broken.
        for (size_t i = Pick(6); i > 0; --i) text += kPieces[Pick(sizeof kPieces / sizeof kPieces[0])];
        return text;
    }

    std::mt19937 random_;
};

TEST(JsonWriterTest, ValuesOfEveryKindWriteAsTheJsonLibraryWritesThem) {
    ExpectSameAsJsonLibrary(Json::Value());
    ExpectSameAsJsonLibrary(Json::Value(Json::arrayValue));
    ExpectSameAsJsonLibrary(Json::Value(Json::objectValue));
    ValueMaker maker(20261217);
    // Stops at the first failure, so one fault does not flood the output with thousands of similar
    // ones.
    for (int round = 0; round < 3000 && !HasFailure(); ++round) ExpectSameAsJsonLibrary(maker.Make(0));
}

// A request body of the usual shape, whole: the form the services compare byte for byte.
TEST(JsonWriterTest, RequestBodyKeepsTheJsonLibrarysBytes) {
    // The members are written sorted by name, not in the order set here, so Amount comes first and
    // Uid near the end.
    Json::Value body(Json::objectValue);
    body["Uid"] = "12345";
    body["Version"] = "3.1.0";
    body["Amount"] = 0.1;
    body["Count"] = -7;
    // The member starts as null, and the first append turns it into an array.
    body["Ids"].append(1u);
    body["Ids"].append(true);
    body["Name"] = "\xE4\xB8\xAD\xE6\x96\x87 \"q\"";
    EXPECT_EQ(WriteCompactJson(body, NonAscii::Raw),
              "{\"Amount\":0.10000000000000001,\"Count\":-7,\"Ids\":[1,true],\"Name\":\"\xE4\xB8\xAD\xE6\x96\x87 "
              "\\\"q\\\"\",\"Uid\":\"12345\",\"Version\":\"3.1.0\"}\n");
    EXPECT_EQ(WriteCompactJson(body, NonAscii::Escaped),
              "{\"Amount\":0.10000000000000001,\"Count\":-7,\"Ids\":[1,true],\"Name\":\"\\u4e2d\\u6587 "
              "\\\"q\\\"\",\"Uid\":\"12345\",\"Version\":\"3.1.0\"}\n");
    // The literals above pin the exact bytes; this also ties them to what the linked JSON library
    // writes.
    ExpectSameAsJsonLibrary(body);
}

}  // namespace
}  // namespace tavrin
