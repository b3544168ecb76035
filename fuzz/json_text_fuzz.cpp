// libFuzzer target of the JSON reader and writer, checked against the JSON library's own that
// they stand in for: the input is the received text, read lenient and strict; what is read is
// written back both ways. A different verdict, value or byte aborts; any other
// fault shows as a crash or a sanitizer report.
#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "session/json_reader.h"
#include "session/json_writer.h"
#include "tests/json_library_oracle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using tavrin::NonAscii;
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (bool rejectTrailing : {false, true}) {
        Json::Value theirs;
        Json::Value ours;
        const bool theyRead = tavrin_test::JsonLibraryRead(text, rejectTrailing, theirs);
        const bool weRead = tavrin::ReadJsonDocument(text, ours, rejectTrailing);
        if (weRead != theyRead || (weRead && !(ours == theirs))) std::abort();
        if (!weRead) continue;
        // Written from the library's own reading: the JSON library keeps the comments it read and
        // its stream writer writes them back, the library's values never hold any.
        if (tavrin::WriteCompactJson(ours, NonAscii::Raw) != tavrin_test::JsonLibraryStreamText(ours)) std::abort();
        if (tavrin::WriteCompactJson(ours, NonAscii::Escaped) != Json::FastWriter().write(ours)) std::abort();
    }
    return 0;
}
