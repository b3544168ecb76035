#pragma once
// The indicator tables of the three intraday decoders: id, value type, name (matched by cst) and
// display label of every indicator a decoder can deliver.
#include <cstdint>
#include <string>
#include <vector>

namespace tavrin {

struct CstIndicatorRow {
    int32_t id = 0;
    int32_t valueType = 6;  // the _tagTKVARIENT type the decoder produces
    std::string spare;
    std::string name;
    std::string label;  // UTF-8

    CstIndicatorRow() = default;
    CstIndicatorRow(int32_t rowId, int32_t type, const char* rowName, const char* rowLabel)
        : id(rowId), valueType(type), name(rowName), label(rowLabel) {}
};

// Ids of the intraday indicators the decoders and cst treat apart.
constexpr int32_t kCstTimeId = 2;
constexpr int32_t kCstClosedTimeId = 284;
constexpr int32_t kCstClosedAmountId = 285;
constexpr int32_t kCstClosedVolumeId = 286;
constexpr int32_t kCstTimeEstimateId = 133;

inline bool IsCstClosedId(int32_t id) { return id >= kCstClosedTimeId && id <= kCstClosedVolumeId; }

// The ids of one book level (1 to 10): bid price, bid volume, ask price, ask volume.
int32_t CstDepthId(int level, int offset);

std::vector<CstIndicatorRow> CstStockTable();    // 54 rows
std::vector<CstIndicatorRow> CstFuturesTable();  // 54 rows
std::vector<CstIndicatorRow> CstFundTable();     // 17 rows

}  // namespace tavrin
