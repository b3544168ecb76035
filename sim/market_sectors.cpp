// The simulated market's sectors and fund-valuation boards, as data.
#include "sim/market.h"

namespace tavrin_sim {

const std::vector<SectorData>& Market::Sectors() {
    static const std::vector<SectorData> sectors = {
        {"0001", "银行", {"600000.SH", "600036.SH", "601398.SH", "000001.SZ"}},
        {"0002", "消费", {"600519.SH", "000858.SZ", "000333.SZ", "000651.SZ", "601888.SH"}},
        // Members listed in 2018 and 2020: earlier dates list fewer.
        {"0003", "科技成长", {"688981.SH", "300750.SZ", "300059.SZ", "002415.SZ", "603259.SH"}},
        {"0004", "交易型基金", {"510300.SH", "159915.SZ"}},
    };
    return sectors;
}

const SectorData* Market::FindSector(const std::string& code) {
    for (const SectorData& sector : Sectors()) {
        if (sector.code == code) return &sector;
    }
    return nullptr;
}

std::vector<std::string> Market::SectorMembers(const std::string& code, int date) const {
    std::vector<std::string> members;
    const SectorData* sector = FindSector(code);
    if (sector == nullptr) return members;
    for (const std::string& member : sector->members) {
        const Security* security = Find(member);
        if (security != nullptr && security->listDate <= date) members.push_back(member);
    }
    return members;
}

const std::vector<std::string>& Market::BoardMembers(int board) {
    // Type 222 (the funds) is the boards' supported type; the shares among them are dropped by
    // clients.
    static const std::vector<std::string> boards[kBoardCount] = {
        {"510300.SH", "600000.SH", "159915.SZ"},
        {"159915.SZ"},
        {"510300.SH", "159915.SZ"},
        {"000001.SZ", "159915.SZ"},
    };
    static const std::vector<std::string> none;
    return board >= 0 && board < kBoardCount ? boards[board] : none;
}

}  // namespace tavrin_sim
