// libFuzzer target of the answer decoder: any bytes as an answer body, read whole into tables,
// walked block by block with every value reader, and the tables converted into result values.
// A fault shows as a crash or a sanitizer report; codes are not judged here.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "interface/answer_decoder.h"

namespace {

using namespace tavrin;

// The reading loop a request kind runs over the body itself.
void WalkBlocks(const char* body, int64_t length, clistchunkwraper& arena, bool asText) {
    if (CheckAnswerBody(body, length) != 0) return;
    int64_t position = kAnswerHeadBytes;
    while (position < length) {
        AnswerBlock block;
        if (ReadAnswerBlockHead(body, length, position, block) != 0) return;
        CountAnswerStrings(body, block.valuesStart, block.end, kWireUtf8);
        if (block.columns.empty()) {
            if (position != block.end) return;
            continue;
        }
        while (position < block.end) {
            for (const AnswerColumn& column : block.columns) {
                _tagTKVARIENT value{};
                const TKErrorCode code = asText
                                             ? ReadValueAsText(arena, body, position, column.wireType, block.end, value)
                                             : ReadValue(arena, body, position, column.wireType, block.end, value);
                if (code != 0) return;
            }
        }
    }
}

void ConvertTables(const AnswerTableList& list, clistchunkwraper& arena) {
    for (const auto& table : list.tables) {
        std::vector<_tagTKVARIENT> values(table->cells.size());
        table->ToVariants(values.data(), static_cast<int64_t>(values.size()), &arena);
        AnswerTable picked;
        std::vector<std::string> names = table->columnNames;
        names.push_back("absent");
        table->SelectColumns(names, picked);
        picked.MoveColumn(0, picked.ColumnCount() - 1);
        AnswerTable rest;
        picked.DropColumns({"absent"}, rest);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact copy, so that a read past the body is a read past the allocation.
    std::vector<char> body(data, data + size);
    const char* bytes = body.empty() ? nullptr : body.data();
    const auto length = static_cast<int64_t>(size);

    static clistchunkwraper arena(1 << 16);
    arena.Reset();

    AnswerTableList list;
    ParseAnswerTables(bytes, length, list);
    ConvertTables(list, arena);
    WalkBlocks(bytes, length, arena, false);
    WalkBlocks(bytes, length, arena, true);
    return 0;
}
