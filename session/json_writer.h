#pragma once
// The one writer of JSON text in the library: the compact form of the JSON library's writers,
// byte for byte, straight into one string (their stream and their settings object cost more than
// the small request bodies that start writes).
#include <json/json.h>

#include <string>

namespace tavrin {

enum class NonAscii {
    Raw,      // UTF-8 bytes go as they are (the library's stream writer with "emitUTF8")
    Escaped,  // every character above 0x7F as \u escapes (its FastWriter)
};

// No spaces, members in the JSON library's key order, numbers as it formats them, control
// characters as \u escapes, and a line feed at the end.
std::string WriteCompactJson(const Json::Value& value, NonAscii nonAscii);

}  // namespace tavrin
