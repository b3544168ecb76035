// libFuzzer target of the cross-section family's decoders: the first byte picks the decoder, the
// rest is the answer body: the cross-section and sector-block decoder on a record of two codes and
// two indicators, the sector-member decoder, the trading-status and adjustment-factor decoders,
// and the fund-valuation board list. A fault shows as a crash or a sanitizer report; codes are not
// judged here.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/log_writer.h"
#include "core/result_arena.h"
#include "interface/answer_decoder.h"
#include "requests/css_request.h"
#include "requests/request_text.h"
#include "requests/sector_request.h"
#include "requests/tafactor_request.h"
#include "requests/trade_status.h"

namespace {

using namespace tavrin;

void DecodeIntoRecord(const char* body, int64_t length, size_t codeOffset) {
    void* record = nullptr;
    if (CreateDataRecord(ResultBudget(2, 2, 1, 0.1f), {"B_600000.SH", "B_0001"}, {"CLOSE", "NAME"}, {"2024-03-05"},
                         TK_ERR_NO_DATA, &record) != 0)
        return;
    DecodeCrossSection(static_cast<_tagTKDATA*>(record), body, length, codeOffset);
    clistchunkwraper::ReleaseRecord(record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // An exact copy, so that a read past the body is a read past the allocation.
    std::vector<char> body(data + 1, data + size);
    const char* bytes = body.empty() ? nullptr : body.data();
    const auto length = static_cast<int64_t>(body.size());

    switch (data[0] % 6) {
        case 0:
        case 1:
            DecodeIntoRecord(bytes, length, data[0] % 2 == 0 ? 0 : 2);
            break;
        case 2: {
            csector request;
            void* record = nullptr;
            request.ParseAnswer(&record, bytes, length);
            clistchunkwraper::ReleaseRecord(record);
            break;
        }
        case 3: {
            ctradestatus request;
            request.ParseAnswer(nullptr, bytes, length);
            break;
        }
        case 4: {
            ctafactor request;
            request.ParseAnswer(nullptr, bytes, length);
            break;
        }
        default: {
            std::vector<BoardMember> members;
            if (bytes != nullptr) ReadBoardMembers(bytes, length, members);
            break;
        }
    }
    return 0;
}
