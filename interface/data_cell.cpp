/*
 * Finds one value in a record's flat array from three indexes, after checking that the record's
 * sizes agree with each other.
 */
#include "interface/data_cell.h"

#include <cstdint>

namespace tavrin {

_tagTKVARIENT* GetDataCell(const _tagTKDATA* record, int codeIndex, int indicatorIndex, int dateIndex) {
    if (record == nullptr || record->valueArray == nullptr || record->valueCount <= 0) return nullptr;
    // Checked before the casts below, which would turn a negative size into a huge count.
    if (record->codeArray.size < 0 || record->indicatorArray.size < 0 || record->dateArray.size < 0)
        return nullptr;
    const auto codes = static_cast<uint32_t>(record->codeArray.size);
    const auto indicators = static_cast<uint32_t>(record->indicatorArray.size);
    const auto dates = static_cast<uint32_t>(record->dateArray.size);
    // Two int sizes multiply without wrapping in 64 bits; stop there before a third could wrap.
    const auto valueCount = static_cast<uint64_t>(record->valueCount);
    const uint64_t perDate = uint64_t{codes} * indicators;
    if (perDate > valueCount || perDate * dates != valueCount) return nullptr;
    const auto code = static_cast<uint32_t>(codeIndex);
    const auto indicator = static_cast<uint32_t>(indicatorIndex);
    const auto date = static_cast<uint32_t>(dateIndex);
    if (code >= codes || indicator >= indicators || date >= dates) return nullptr;
    // With 2 codes, 3 indicators and 2 dates, code 1, indicator 2, date 1 gives 2 + 3 * (1 + 2 *
    // 1) = 11, the last of 12 cells.
    const uint64_t index = indicator + uint64_t{indicators} * (code + uint64_t{codes} * date);
    return record->valueArray + index;
}

}  // namespace tavrin
