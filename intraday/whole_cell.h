#pragma once
// Whole-cell writes for records built over arena pieces that are not zeroed first
// (clistchunkwraper::AllocValuesForWrite, AllocStringsForWrite): every byte of a cell or a text
// entry is written, padding included, so a reused piece shows no old bytes.
#include <emmintrin.h>

#include <cstdint>
#include <cstring>

#include "interface/TavrinAPI.h"

namespace tavrin {

inline uint64_t FloatBits(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

inline uint64_t DoubleBits(double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// The whole cell (type, value, empty buffer and the padding) in two 16-byte stores, each built in
// registers: halves put together on the stack and loaded whole would wait for a store forwarding
// that fails. Plain stores: the inflated body the record is built from has just been written into
// the cache, and stores that bypass the cache measured slower beside it than stores that go
// through it.
inline void PutCell(_tagTKVARIENT* cell, uint64_t vtype, uint64_t value) {
    static_assert(sizeof(_tagTKVARIENT) == 32, "a cell is the vtype, the value and the buffer");
    auto* halves = reinterpret_cast<__m128i*>(cell);
    _mm_storeu_si128(halves, _mm_set_epi64x(static_cast<long long>(value), static_cast<long long>(vtype)));
    _mm_storeu_si128(halves + 1, _mm_setzero_si128());
}

// The whole text entry: its bytes, its length and the padding.
inline void PutTextEntry(TKString& entry, char* bytes, int length) {
    static_assert(sizeof(TKString) == 16, "a text entry is a pointer and a length in 16 bytes");
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&entry),
                     _mm_set_epi64x(static_cast<long long>(static_cast<uint32_t>(length)),
                                    static_cast<long long>(reinterpret_cast<uintptr_t>(bytes))));
}

}  // namespace tavrin
