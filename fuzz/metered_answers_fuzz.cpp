// libFuzzer target of the metered calls' answer decoders: the first byte picks the decoder (the
// user-block list or members JSON, the screening table, the category tables of both return types,
// the verification reply), the rest is the answer. Without a session the use is never counted,
// so nothing leaves the process. A fault shows as a crash or a sanitizer report.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/result_arena.h"
#include "interface/TavrinAPI.h"
#include "requests/category_codes.h"
#include "requests/indicator_verify.h"
#include "requests/screening_request.h"
#include "requests/user_blocks.h"

namespace {

// Decodes into a record that must be null whenever the code is not 0, then frees it.
void Check(int code, void* record) {
    if (code != 0 && record != nullptr) __builtin_trap();
    tavrin::clistchunkwraper::ReleaseRecord(record);
}

void DecodeCategory(tavrin::ccec& request, const char* options, const char* body, int64_t length) {
    void* record = nullptr;
    std::string text;
    if (request.BuildRequest(&record, text, "600000.SH,000001,600000.SH", nullptr, nullptr, nullptr, options,
                             nullptr, 0) != 0) {
        __builtin_trap();
    }
    request.ParseAnswer(&record, body, length);
    // The table stays with its slot whatever the answer gave: the road frees it on failure.
    tavrin::clistchunkwraper::ReleaseRecord(record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t pick = data[0] % 6;
    // An exact copy with the zero byte the framework puts after every answer.
    std::vector<char> body(data + 1, data + size);
    body.push_back('\0');
    const int64_t length = static_cast<int64_t>(body.size()) - 1;

    void* record = nullptr;
    switch (pick) {
        case 0:
        case 1: {
            // The decoded list stays with its slot when the count is refused: the road frees it.
            tavrin::ccustblock list;
            tavrin::ccustblockelement members;
            tavrin::ccustblock& request = pick == 0 ? list : members;
            request.ParseAnswer(&record, body.data(), length);
            tavrin::clistchunkwraper::ReleaseRecord(record);
            break;
        }
        case 2: {
            tavrin::ccps request;
            Check(request.ParseAnswer(&record, body.data(), length), record);
            break;
        }
        case 3: {
            tavrin::ccec request;
            DecodeCategory(request, "", body.data(), length);
            break;
        }
        case 4: {
            tavrin::ccec2 request;
            DecodeCategory(request, "RETURNTYPE=1", body.data(), length);
            break;
        }
        default: {
            _tagTKCtrData* table = nullptr;
            const int code = tavrin::DecodeVerifyReply(std::string(body.data(), static_cast<size_t>(length)),
                                                       (data[0] & 0x80) ? "CSES" : "CSS", &table);
            Check(code, table);
            break;
        }
    }
    return 0;
}
