#pragma once
// The one reader of JSON documents in the library. It accepts exactly what the JSON library's
// default reader accepts and builds the same values in about two thirds of its time: that reader
// spends most of a small answer's parse appending one character at a time, and the login answer
// alone cost about a tenth of a start.
#include <json/json.h>

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// Reads one document into `root`. Accepted, as the JSON library's default reader does: comments
// ("//" and "/* */") between tokens, trailing commas, a UTF-8 byte-order mark, and anything after
// the value unless `rejectTrailing` (then only spaces and comments may follow). False on a syntax
// error or past 1000 nested values; `root` is then unspecified. A failed allocation throws
// std::bad_alloc here and in JsonTree::Read: it says nothing of the text.
bool ReadJsonDocument(std::string_view text, Json::Value& root, bool rejectTrailing);

// One value of a JsonTree. Numbers, truth values and null are the JSON library's own values, so
// that every test of kind and every conversion of them is the library's; texts, arrays and
// objects are the tree's.
class JsonNode {
public:
    enum class Kind : uint8_t { Scalar, String, Array, Object };

    Kind kind() const { return kind_; }
    bool isNull() const { return kind_ == Kind::Scalar && scalar_.isNull(); }
    bool isString() const { return kind_ == Kind::String; }
    bool isArray() const { return kind_ == Kind::Array; }
    bool isObject() const { return kind_ == Kind::Object; }
    // A number, a truth value or null (Kind::Scalar); the null value for the other kinds.
    const Json::Value& scalar() const { return scalar_; }
    // A string's text, escapes resolved.
    std::string_view text() const { return text_; }
    // The name of an object's member.
    std::string_view key() const { return key_; }
    // The members of an object or the elements of an array.
    uint32_t size() const { return children_; }

    // The member `name` of an object (the last of that name, as the JSON library keeps); null
    // when absent or when this is no object.
    const JsonNode* Find(std::string_view name) const;

    class Iterator {
    public:
        explicit Iterator(const JsonNode* at) : at_(at) {}
        const JsonNode& operator*() const { return *at_; }
        Iterator& operator++() {
            at_ += at_->subtree_;
            return *this;
        }
        bool operator!=(const Iterator& other) const { return at_ != other.at_; }

    private:
        const JsonNode* at_;
    };
    // The members or elements in their order in the document.
    Iterator begin() const { return Iterator(this + 1); }
    Iterator end() const { return Iterator(this + subtree_); }

private:
    friend class JsonTreeBuilder;

    Json::Value scalar_;
    std::string_view text_;
    std::string_view key_;
    uint32_t subtree_ = 1;   // nodes of this value and of all within it; the next sibling lies past them
    uint32_t children_ = 0;  // members or elements
    Kind kind_ = Kind::Scalar;
};

// A document read whole into one array of nodes, in document order: an answer that is read once,
// member by member, costs no allocation per value. Same grammar and limits as ReadJsonDocument.
class JsonTree {
public:
    JsonTree() = default;
    JsonTree(const JsonTree&) = delete;
    JsonTree& operator=(const JsonTree&) = delete;

    // Reads `text` (the tree keeps its own copy). False as ReadJsonDocument, and the tree is then
    // empty, as it is when std::bad_alloc leaves.
    bool Read(std::string_view text, bool rejectTrailing = false);
    // The document's value; only after a successful Read.
    const JsonNode& Root() const { return nodes_.front(); }

private:
    friend class JsonTreeBuilder;

    std::string text_;
    std::deque<std::string> decoded_;  // texts that held escapes, resolved
    std::vector<JsonNode> nodes_;
};

}  // namespace tavrin
