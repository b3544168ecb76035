#pragma once
// The JSON library's own default reader and compact writers, which the library's JSON reader and
// writer stand in for: the oracles of their tests and of their fuzz target.
#include <json/json.h>

#include <exception>
#include <memory>
#include <sstream>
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

// The stream writer's compact form with UTF-8 as it is, and a line feed.
inline std::string JsonLibraryStreamText(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    const std::unique_ptr<Json::StreamWriter> writer(builder.newStreamWriter());
    std::ostringstream text;
    writer->write(value, &text);
    return text.str() + "\n";
}

}  // namespace tavrin_test
