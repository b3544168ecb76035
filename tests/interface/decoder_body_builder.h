#pragma once
// A small encoder of answer bodies for the decoder tests, written from the wire layout alone so
// that it shares no code with the decoder or the simulator.
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace tavrin::testing_body {

template <typename T>
std::string Le(T value) {
    std::string out(sizeof(T), '\0');
    for (size_t i = 0; i < sizeof(T); ++i) {
        uint64_t bits = 0;
        std::memcpy(&bits, &value, sizeof(T));
        out[i] = static_cast<char>((bits >> (8 * i)) & 0xFF);
    }
    return out;
}

inline std::string Varint(uint32_t value) {
    std::string out;
    while (value >= 0x80) {
        out.push_back(static_cast<char>(0x80 | (value & 0x7F)));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
    return out;
}

inline std::string Text(const std::string& text) { return Varint(static_cast<uint32_t>(text.size())) + text; }

inline std::string Decimal(uint64_t low, uint32_t high, uint8_t scale, bool negative) {
    return Le(low) + Le(high) + std::string(2, '\0') + std::string(1, static_cast<char>(scale)) +
           std::string(1, negative ? '\x80' : '\0');
}

// One block: columns (name, wire type) and the already encoded values.
struct Block {
    std::string name;
    std::vector<std::pair<std::string, uint8_t>> columns;
    std::string values;

    std::string Encode() const {
        std::string descriptors;
        for (const auto& [column, type] : columns) descriptors += Text(column) + std::string(1, static_cast<char>(type));
        std::string inner = Text(name) + Le(static_cast<int16_t>(descriptors.size())) + descriptors + values;
        return Le(static_cast<int64_t>(inner.size())) + inner;
    }
};

inline std::string Body(const std::vector<Block>& blocks, const std::string& head = "HEAD0123") {
    std::string body = head;
    for (const Block& block : blocks) body += block.Encode();
    return body;
}

}  // namespace tavrin::testing_body
