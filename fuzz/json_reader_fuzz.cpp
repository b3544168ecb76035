// libFuzzer target of the JSON reader, checked against the JSON library's default reader that it
// stands in for: the input is the received text, read lenient and strict. A different verdict or
// different values abort; any other fault shows as a crash or a sanitizer report.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "session/json_reader.h"
#include "tests/json_library_read.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (bool rejectTrailing : {false, true}) {
        Json::Value theirs;
        Json::Value ours;
        const bool theyRead = tavrin_test::JsonLibraryRead(text, rejectTrailing, theirs);
        const bool weRead = tavrin::ReadJsonDocument(text, ours, rejectTrailing);
        if (weRead != theyRead || (weRead && !(ours == theirs))) std::abort();
    }
    return 0;
}
