#pragma once
// A fixed list of texts (codes, field names, the date) laid out once, so that each pushed pack
// copies them into its result arena with two carves and one copy per run of bytes instead of a
// carve per text. Each text is cut at its first zero byte and stored with one zero after it, as
// CopyStringArray stores it.
#include <cstring>
#include <string>
#include <vector>

#include "core/result_arena.h"

namespace tavrin {

class PackedTexts {
public:
    void Assign(const std::vector<std::string>& texts) {
        bytes_.clear();
        starts_.clear();
        for (const std::string& text : texts) {
            starts_.push_back(bytes_.size());
            bytes_.append(text.c_str());
            bytes_.push_back('\0');
        }
        starts_.push_back(bytes_.size());
    }

    int Count() const { return static_cast<int>(starts_.size()) - 1; }

    // Every text, in order. False when the arena has no room.
    bool CopyAll(clistchunkwraper& arena, TKStringArray& array) const {
        array.size = 0;
        array.entries = nullptr;
        const int count = Count();
        if (count <= 0) return true;
        TKString* entries = nullptr;
        char* bytes = nullptr;
        if (!arena.AllocStrings(&entries, count) || !arena.AllocBytes(&bytes, static_cast<int64_t>(bytes_.size()))) {
            return false;
        }
        std::memcpy(bytes, bytes_.data(), bytes_.size());
        for (int i = 0; i < count; ++i) {
            entries[i].pChar = bytes + starts_[static_cast<size_t>(i)];
            entries[i].length = static_cast<int>(starts_[static_cast<size_t>(i) + 1] - starts_[static_cast<size_t>(i)]);
        }
        array.entries = entries;
        array.size = count;
        return true;
    }

    // The texts at `indexes` (each below Count()), in that order.
    bool CopySome(clistchunkwraper& arena, TKStringArray& array, const std::vector<int>& indexes) const {
        array.size = 0;
        array.entries = nullptr;
        if (indexes.empty()) return true;
        size_t total = 0;
        for (int index : indexes) total += Length(index);
        TKString* entries = nullptr;
        char* bytes = nullptr;
        if (!arena.AllocStrings(&entries, static_cast<int64_t>(indexes.size())) ||
            !arena.AllocBytes(&bytes, static_cast<int64_t>(total))) {
            return false;
        }
        for (size_t i = 0; i < indexes.size(); ++i) {
            const size_t length = Length(indexes[i]);
            std::memcpy(bytes, bytes_.data() + starts_[static_cast<size_t>(indexes[i])], length);
            entries[i].pChar = bytes;
            entries[i].length = static_cast<int>(length);
            bytes += length;
        }
        array.entries = entries;
        array.size = static_cast<int>(indexes.size());
        return true;
    }

private:
    size_t Length(int index) const {
        return starts_[static_cast<size_t>(index) + 1] - starts_[static_cast<size_t>(index)];
    }

    std::string bytes_;
    std::vector<size_t> starts_;
};

}  // namespace tavrin
