#pragma once
// A fixed list of texts (codes, field names, the date) laid out once, so that each pushed pack
// copies them into a piece of its result arena with one copy per run of bytes instead of a carve
// per text. Each text is cut at its first zero byte and stored with one zero after it, as
// CopyStringArray stores it.
#include <cstring>
#include <string>
#include <vector>

#include "interface/TavrinAPI.h"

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

    // Bytes that WriteInto needs after the entries: every text, or those at `indexes` when not null.
    size_t ByteCount(const std::vector<int>* indexes) const {
        if (indexes == nullptr) return bytes_.size();
        size_t total = 0;
        for (int index : *indexes) total += Length(index);
        return total;
    }
    int EntryCount(const std::vector<int>* indexes) const {
        return indexes == nullptr ? Count() : static_cast<int>(indexes->size());
    }

    // CopyAll (`indexes` null) or CopySome into memory the caller has carved: the entries go to
    // `entries` and the bytes to `bytes`, and both are advanced past what was written.
    void WriteInto(TKString*& entries, char*& bytes, TKStringArray& array, const std::vector<int>* indexes) const {
        const int count = EntryCount(indexes);
        array.size = count > 0 ? count : 0;
        array.entries = count > 0 ? entries : nullptr;
        if (count <= 0) return;
        if (indexes == nullptr) {
            std::memcpy(bytes, bytes_.data(), bytes_.size());
            for (int i = 0; i < count; ++i) {
                entries[i].pChar = bytes + starts_[static_cast<size_t>(i)];
                entries[i].length = static_cast<int>(Length(i));
            }
            bytes += bytes_.size();
        } else {
            for (int i = 0; i < count; ++i) {
                const int index = (*indexes)[static_cast<size_t>(i)];
                const size_t length = Length(index);
                std::memcpy(bytes, bytes_.data() + starts_[static_cast<size_t>(index)], length);
                entries[i].pChar = bytes;
                entries[i].length = static_cast<int>(length);
                bytes += length;
            }
        }
        entries += count;
    }

private:
    size_t Length(int index) const {
        return starts_[static_cast<size_t>(index) + 1] - starts_[static_cast<size_t>(index)];
    }

    std::string bytes_;
    std::vector<size_t> starts_;
};

}  // namespace tavrin
