#pragma once
// JSON as the simulator reads and writes it: strict parsing (one value, nothing after it, no
// duplicate keys), compact writing, and the check that a received text is exactly the compact form
// that the client's JSON writer gives (members in ascending byte order of their keys, no blanks,
// one line feed at the end), with non-ASCII characters either raw UTF-8 or as \u escapes.
#include <json/value.h>

#include <string>

namespace tavrin_sim {

bool ParseJsonText(const std::string& text, Json::Value& value);
// Compact; non-ASCII characters as raw UTF-8, or as \u escapes when `rawUtf8` is false.
std::string WriteJsonCompact(const Json::Value& value, bool rawUtf8 = true);
// True when `text` is `value` in the writer's form described above.
bool IsWriterForm(const std::string& text, const Json::Value& value);

}  // namespace tavrin_sim
