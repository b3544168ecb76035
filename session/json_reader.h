#pragma once
// The one reader of JSON documents in the library. It accepts exactly what the JSON library's
// default reader accepts and builds the same values in about two thirds of its time: that reader
// spends most of a small answer's parse appending one character at a time, and the login answer
// alone cost about a tenth of a start.
#include <json/json.h>

#include <string_view>

namespace tavrin {

// Reads one document into `root`. Accepted, as the JSON library's default reader does: comments
// ("//" and "/* */") between tokens, trailing commas, a UTF-8 byte-order mark, and anything after
// the value unless `rejectTrailing` (then only spaces and comments may follow). False on a syntax
// error or past 1000 nested values; `root` is then unspecified.
bool ReadJsonDocument(std::string_view text, Json::Value& root, bool rejectTrailing);

}  // namespace tavrin
