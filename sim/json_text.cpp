/*
 * Wraps jsoncpp's reader and writer with fixed settings, and checks a text's form by writing the
 * parsed value again and comparing the bytes.
 */
#include "sim/json_text.h"

#include <json/reader.h>
#include <json/writer.h>

#include <memory>

namespace tavrin_sim {
bool ParseJsonText(const std::string& text, Json::Value& value) {
    Json::CharReaderBuilder builder;
    builder["failIfExtra"] = true;
    builder["rejectDupKeys"] = true;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    return reader->parse(text.data(), text.data() + text.size(), &value, &errors);
}

std::string WriteJsonCompact(const Json::Value& value, bool rawUtf8) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = rawUtf8;
    return Json::writeString(builder, value);
}

// Each form is compared whole, so a text mixing raw and escaped non-ASCII characters matches
// neither.
bool IsWriterForm(const std::string& text, const Json::Value& value) {
    // jsoncpp keeps object members sorted by key, so its compact text is the sorted form.
    return text == WriteJsonCompact(value, false) + "\n" || text == WriteJsonCompact(value, true) + "\n";
}

}  // namespace tavrin_sim
