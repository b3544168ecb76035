// libFuzzer target of the news readers: the first byte picks the reader (query answer, push,
// block menu, or a reply frame's unpacking with the second byte as its compress type) and the
// rest is the received text. A fault shows as a crash or a sanitizer report.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/result_arena.h"
#include "news/info_frames.h"
#include "news/news_tables.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tavrin;
    if (size < 2) return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 2, size - 2);
    switch (data[0] % 4) {
        case 0:
        case 1: {
            _tagTKDATA* table = nullptr;
            if (DecodeNewsDocument(0, text, data[0] % 4 == 0, "fuzz", &table) == 0) {
                clistchunkwraper::ReleaseRecord(table);
            }
            break;
        }
        case 2: {
            CBkInfoStaticFunc menu;
            std::vector<std::string> leaves;
            if (menu.Parse(text) != 0) break;
            menu.GetLeafIds(leaves);
            _tagTKDATA* table = nullptr;
            if (menu.BuildMenuTable(leaves, MenuColumns(), &table) == 0) clistchunkwraper::ReleaseRecord(table);
            break;
        }
        default: {
            InfoReply reply;
            reply.head.compressType = data[1];
            reply.head.messageId = 1;
            if (!text.empty()) {
                reply.body.reset(new char[text.size()]);
                std::memcpy(reply.body.get(), text.data(), text.size());
                reply.bodyLength = static_cast<int64_t>(text.size());
            }
            std::string out;
            uint16_t id = 0;
            UnpackInfoReply(reply, out, id);
            break;
        }
    }
    return 0;
}
