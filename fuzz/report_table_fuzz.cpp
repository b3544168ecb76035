// libFuzzer target of the report table decoder: the first byte picks the column rules (indicators,
// special columns, an encoded id column), the rest is the answer body. A table that decodes is
// read cell by cell and released. A fault shows as a crash or a sanitizer report.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "interface/TavrinAPI.h"
#include "reports/report_table.h"

namespace {

const std::vector<std::string> kIndicators = {"B", "SECUCODE", "CLOSE", "A", "b"};
const std::set<std::string> kSpecial = {"A", "TDATE", "CASH"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t pick = data[0];
    // An exact copy, so that a read past the body is a read past the allocation.
    std::vector<char> body(data + 1, data + size);

    tavrin::ReportColumnRules rules;
    if (pick & 1) rules.indicators = &kIndicators;
    if (pick & 2) rules.specialColumns = &kSpecial;
    if (pick & 4) rules.encodedColumn = (pick & 8) ? "OLDID" : "a";

    _tagTKCtrData* table = nullptr;
    const int code = tavrin::DecodeReportTable(body.empty() ? nullptr : body.data(), static_cast<int64_t>(body.size()),
                                               rules, &table);
    if (code != 0 && table != nullptr) __builtin_trap();  // a failure never hands out a table
    if (table != nullptr) {
        if (table->valueCount != table->rowCount * table->columnCount) __builtin_trap();
        size_t sum = 0;
        for (int i = 0; i < table->columnNames.size; ++i) sum += std::strlen(table->columnNames.entries[i].pChar);
        for (int i = 0; i < table->valueCount; ++i) {
            const _tagTKVARIENT& cell = table->valueArray[i];
            if (cell.vtype == TKVT_TEXT) sum += std::strlen(cell.buffer.pChar);
        }
        if (sum == SIZE_MAX) __builtin_trap();
        releasedata(table);
    }
    return 0;
}
