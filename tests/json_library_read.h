#pragma once
// The JSON library's own default reader, which the library's JSON reader stands in for: the
// oracle of its test and of its fuzz target.
#include <json/json.h>

#include <exception>
#include <memory>
#include <string>

namespace tavrin_test {

inline bool JsonLibraryRead(const std::string& text, bool rejectTrailing, Json::Value& root) {
    Json::CharReaderBuilder builder;
    if (rejectTrailing) builder["failIfExtra"] = true;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    try {
        return reader->parse(text.data(), text.data() + text.size(), &root, nullptr);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace tavrin_test
