// The library's JSON reader against the JSON library's own default reader, which it stands in
// for: every text must give the same verdict, strict and lenient, and the same values (types
// included), as JSON library values and as a tree. The texts are a table of the grammar's corners and generated documents with small
// damages.
#include <gtest/gtest.h>
#include <json/json.h>

#include <random>
#include <string>
#include <vector>

#include "session/json_reader.h"
#include "tests/json_library_oracle.h"

namespace tavrin {
namespace {

bool OwnRead(const std::string& text, bool rejectTrailing, Json::Value& root) {
    try {
        return ReadJsonDocument(text, root, rejectTrailing);
    } catch (const std::exception&) {
        ADD_FAILURE() << "the reader threw on: " << text;
        return false;
    }
}

// A tree's value against the JSON library's: the same kind, text or scalar, the elements in
// order, and every member as the library finds it (the last of a repeated name), no other.
void ExpectTreeHolds(const JsonNode& node, const Json::Value& value) {
    switch (value.type()) {
        case Json::stringValue:
            ASSERT_TRUE(node.isString());
            EXPECT_EQ(std::string(node.text()), value.asString());
            break;
        case Json::arrayValue: {
            ASSERT_TRUE(node.isArray());
            ASSERT_EQ(node.size(), value.size());
            Json::ArrayIndex index = 0;
            for (const JsonNode& element : node) ExpectTreeHolds(element, value[index++]);
            break;
        }
        case Json::objectValue:
            ASSERT_TRUE(node.isObject());
            for (const std::string& name : value.getMemberNames()) {
                const JsonNode* member = node.Find(name);
                ASSERT_NE(member, nullptr) << name;
                ExpectTreeHolds(*member, value[name]);
            }
            for (const JsonNode& member : node) EXPECT_TRUE(value.isMember(std::string(member.key())));
            break;
        default:
            ASSERT_EQ(node.kind(), JsonNode::Kind::Scalar);
            EXPECT_TRUE(node.scalar() == value) << node.scalar().toStyledString();
    }
}

// Counts the texts both readers accepted, so that a table that only ever fails cannot pass. The
// tree reads every text as the reader of values does.
int ExpectSameAsJsonLibrary(const std::string& text) {
    int accepted = 0;
    for (bool rejectTrailing : {false, true}) {
        Json::Value theirs;
        Json::Value ours;
        JsonTree tree;
        const bool theyRead = tavrin_test::JsonLibraryRead(text, rejectTrailing, theirs);
        const bool weRead = OwnRead(text, rejectTrailing, ours);
        EXPECT_EQ(weRead, theyRead) << (rejectTrailing ? "strict" : "lenient") << " read of [" << text << "]";
        EXPECT_EQ(tree.Read(text, rejectTrailing), theyRead) << "tree read of [" << text << "]";
        if (weRead && theyRead) {
            ++accepted;
            EXPECT_TRUE(ours == theirs) << "[" << text << "] gave " << ours.toStyledString() << " against "
                                        << theirs.toStyledString();
            SCOPED_TRACE("tree of [" + text + "]");
            ExpectTreeHolds(tree.Root(), theirs);
        }
    }
    return accepted;
}

TEST(JsonReaderTest, CornersOfTheGrammarReadAsTheJsonLibraryReadsThem) {
    using namespace std::string_literals;
    const std::vector<std::string> texts = {
        // documents, spaces, byte-order marks, what may follow the value
        "", " ", "{}", "[]", "  \t\r\n [ 1 ] \n", "\xEF\xBB\xBF{}", "\xEF\xBB{}", "\xEF\xBB\xBF", "[1]]", "[1] x",
        "[1] //c", "[1] /*c*/", "[1] /*c", "{}\0x"s, "[1,\0]"s, "\0"s, "1 2",
        // objects and arrays: trailing commas, missing parts, duplicates, comments between tokens
        "[1,2,]", "{\"a\":1,}", "{\"\":1,}", "[,]", "{,}", "[1,,2]", "[1 2]", "{\"a\":1 \"b\":2}", "{1:2}",
        "{\"a\"}", "{\"a\":}", "{\"a\" 1}", "{\"a\":1,\"a\":2}", "{\"a\":[1],\"a\":{\"x\":1}}", "{\"a\":{\"b\":[1,{\"c\":null}]}}",
        "{\"a\":1 /*c*/ 5 \"b\":2}", "{\"a\":1 /*c*/ \"b\":2}", "{\"a\":1 /*c*/ , \"b\":2}", "{\"a\":1 /*c*/ @ \"b\":2}",
        "{\"a\" /*c*/ :1}", "{/*c*/\"a\":/*c*/1/*c*/}", "[ /*c*/ ]", "[1 /*c*/ ]", "[1 /*c*/ , 2]", "[/*c*/1]",
        "{\"a\":1 /*c*/", "{", "[", "{\"a\":1", "[1,",
        // comments
        "/*/1", "/*/ 1", "/**/1", "/*", "/", "//", "//x\n1", "//x\r\n[1]", "//x\r[1]", "/*unterminated", "/x1", "1 /* x",
        "/* a\n b */ true", "[1] /*/",
        // strings and escapes
        "\"\"", "\"abc", "\"abc\\", "\"abc\\\"", "\"a\\u0000b\"", "\"\\ud83d\\ude00\"", "\"\\ud83d\"", "\"\\ud83dxxxxxx\"",
        "\"\\ud83d\\u0041\"", "\"\\ude00\"", "\"\\u12\"", "\"\\u12g4\"", "\"\\uABCD\\uabcd\"", "\"\\x\"", "\"tab\there\"",
        "\"line\nbreak\"", "\"\\/\\b\\f\\n\\r\\t\\\"\\\\\"", "{\"k\\u00e9y\":\"v\"}", "{\"k\\\"\":\"\\u007f\\u0080\\u07ff\\u0800\"}",
        "\"\xE4\xB8\xAD\xFF\"", "'a'",
        // numbers
        "0", "-0", "007", "-", "+", "+5", "-a", "1.", ".5", "-.5", "1e", "1e+", "1E5", "1e-5", "2.5E+3", "1e-400", "1e400",
        "-1e400", "0.1", "3.14159265358979323846", "1.7976931348623157e308", "4.9e-324", "9223372036854775807",
        "9223372036854775808", "18446744073709551615", "18446744073709551616", "-9223372036854775808",
        "-9223372036854775809", "123456789012345678901234567890", "1.2.3", "1e5e5", "-I", "-Infinity", "Infinity", "NaN",
        "[-1,+1,1.0,1e0]",
        // literals
        "true", "tru", "trueX", "nul", "null", "false", "fals", "[true,false,null]",
    };
    int accepted = 0;
    for (const std::string& text : texts) accepted += ExpectSameAsJsonLibrary(text);
    EXPECT_GT(accepted, 100);
}

TEST(JsonReaderTest, NestingFailsPastAThousandLevelsAsInTheJsonLibrary) {
    for (size_t depth : {999, 1000, 1001}) {
        const std::string arrays = std::string(depth, '[') + std::string(depth, ']');
        ExpectSameAsJsonLibrary(arrays);
        std::string objects;
        for (size_t i = 0; i < depth; ++i) objects += "{\"k\":";
        objects += "1" + std::string(depth, '}');
        ExpectSameAsJsonLibrary(objects);
    }
    Json::Value root;
    EXPECT_TRUE(ReadJsonDocument(std::string(1000, '[') + std::string(1000, ']'), root, true));
    EXPECT_FALSE(ReadJsonDocument(std::string(1001, '[') + std::string(1001, ']'), root, true));
}

// Random documents of the shapes the services send (objects of strings, numbers and lists, with
// escapes, spaces and now and then a comment), each read whole and with small damages.
class DocumentMaker {
public:
    explicit DocumentMaker(uint32_t seed) : random_(seed) {}

    std::string Document() {
        std::string text;
        Value(text, 0);
        return text;
    }

    std::string Damaged(const std::string& text) {
        static const char kBytes[] = "{}[]:,\"\\/*-+.eE0123456789 \ntfnul\x01\xC3";
        std::string damaged = text;
        const size_t at = Pick(damaged.size() + 1);
        switch (Pick(4)) {
            case 0: if (at < damaged.size()) damaged.erase(at, 1); break;
            case 1: damaged.insert(at, 1, kBytes[Pick(sizeof kBytes - 1)]); break;
            case 2: if (at < damaged.size()) damaged[at] = kBytes[Pick(sizeof kBytes - 1)]; break;
            default: damaged.resize(at); break;
        }
        return damaged;
    }

private:
    size_t Pick(size_t count) { return count == 0 ? 0 : std::uniform_int_distribution<size_t>(0, count - 1)(random_); }

    void Space(std::string& text) {
        static const char* const kSpaces[] = {"", "", "", " ", "\n  ", "\t", " /*c*/ ", "//c\n"};
        text += kSpaces[Pick(8)];
    }

    void String(std::string& text) {
        static const char* const kPieces[] = {"a", "Code", "2024-01-02", " ", "\\\"", "\\\\", "\\n", "\\u4e2d", "\\ud83d\\ude00",
                                              "\xE4\xB8\xAD", "\\/", "x y", "\\t"};
        text += '"';
        for (size_t i = Pick(5); i > 0; --i) text += kPieces[Pick(13)];
        text += '"';
    }

    void Value(std::string& text, int depth) {
        static const char* const kScalars[] = {"0", "-12", "3.25", "1e3", "9223372036854775808", "true", "false", "null", "-0.5"};
        const size_t kind = depth >= 4 ? Pick(2) : Pick(4);
        if (kind == 0) {
            text += kScalars[Pick(9)];
        } else if (kind == 1) {
            String(text);
        } else if (kind == 2) {
            text += '[';
            for (size_t i = Pick(4), first = 1; i > 0; --i, first = 0) {
                if (!first) text += ',';
                Space(text);
                Value(text, depth + 1);
                Space(text);
            }
            text += ']';
        } else {
            text += '{';
            for (size_t i = Pick(5), first = 1; i > 0; --i, first = 0) {
                if (!first) text += ',';
                Space(text);
                String(text);
                text += ':';
                Space(text);
                Value(text, depth + 1);
            }
            Space(text);
            text += '}';
        }
    }

    std::mt19937 random_;
};

TEST(JsonReaderTest, GeneratedDocumentsAndTheirDamagesReadAsTheJsonLibraryReadsThem) {
    DocumentMaker maker(20261217);
    int accepted = 0;
    for (int document = 0; document < 400; ++document) {
        const std::string text = maker.Document();
        accepted += ExpectSameAsJsonLibrary(text);
        for (int damage = 0; damage < 12; ++damage) ExpectSameAsJsonLibrary(maker.Damaged(text));
        if (HasFailure()) break;
    }
    EXPECT_GE(accepted, 800);  // every whole document, both ways
}

}  // namespace
}  // namespace tavrin
