#pragma once
// Byte blocks: the plain chunk, the link of a result arena's chain, and the receive ring that a
// receiving thread fills and a decoding thread gives back in order. No block is zeroed whole: the
// owners of plain chunks and rings write every byte before they read it, and an arena link zeroes
// each piece as it hands it out. A block taken again from the kept-block store keeps its old bytes,
// and only the pages its owner writes become resident.
// Sizes are taken as 64-bit numbers: they often come from a peer's header, and a sum that would
// wrap a 32-bit int must be refused, not turned into a small block.
#include <cstdint>

#include "platform/critical_section.h"

namespace tavrin {

class cchunk {
public:
    // The largest block any chunk may hold.
    static constexpr int64_t kMaxBytes = 2097152000;

    cchunk() = default;
    virtual ~cchunk();
    cchunk(const cchunk&) = delete;
    cchunk& operator=(const cchunk&) = delete;

    // Replaces the block by a new one of `size` bytes, not zeroed. A size outside 1..kMaxBytes is
    // refused silently, an allocation failure is logged; either way the chunk is left without a block.
    virtual bool Alloc(int64_t size);

    // Empties the chunk and leaves its bytes as they are. Inline: a result arena is rewound for
    // every pushed pack.
    void Empty() {
        if (used_ > dirtyBytes_) dirtyBytes_ = used_;
        used_ = 0;
    }

    // Zeroes [from, from + bytes) where it may hold old bytes; the rest of the block is zero. For
    // owners that count their writes.
    void ZeroPiece(int64_t from, int64_t bytes);

    char* Block() const { return block_; }
    int64_t Capacity() const { return capacity_; }
    int64_t Used() const { return used_; }
    void SetUsed(int64_t used) {
        used_ = used;
        if (used > dirtyBytes_) dirtyBytes_ = used;
    }
    // Counts the bytes below `end` as possibly non-zero without handing them out: a writer that
    // stores whole words may run a little past its last piece.
    void MarkWritten(int64_t end) {
        if (end > dirtyBytes_) dirtyBytes_ = end;
    }

protected:
    // Arena links and rings write only below the used length (SetUsed, MarkWritten), so the bytes
    // past dirtyBytes_ are known to be zero and the block goes back with only its written head
    // marked. The owners of plain chunks write anywhere without saying: their blocks go back
    // marked written whole.
    bool countsWrites_ = false;

private:
    void ReleaseBlock();

    char* block_ = nullptr;
    int64_t capacity_ = 0;
    int64_t used_ = 0;
    size_t blockBytes_ = 0;  // real size of the block, may exceed the capacity when reused
    int64_t dirtyBytes_ = 0; // bytes from the start that may be non-zero (when countsWrites_)
};

// One link of a result arena's chain. The arena owns and deletes the links.
class clistchunk : public cchunk {
public:
    // An unlinked chunk with a block of `size` bytes; Capacity() differs from size on failure.
    explicit clistchunk(int64_t size);

    clistchunk* previous = nullptr;
    clistchunk* next = nullptr;
};

// A ring of blocks, each a 4-byte end offset followed by the caller's bytes. Get runs on the
// receiving thread, Put on the decoding thread; blocks come back in the order they went out.
class ccirclechunk : public cchunk {
public:
    struct State {
        int64_t capacity;
        int64_t writeOffset;
        int64_t releaseMark;  // end offset of the block given back last; -1 after a lap's last block
        int64_t heldBlocks;   // ring blocks handed out and not yet given back
    };

    ccirclechunk() { countsWrites_ = true; }

    // Sizing the ring also starts it afresh.
    bool Alloc(int64_t size) override;

    // n bytes from the ring, or from the heap when the ring has no room; null when n is below 1,
    // above kMaxBytes, or the heap has none either.
    char* Get(int64_t n);

    // Gives a block back (to the ring, or frees a heap block) and nulls the caller's pointer.
    void Put(char*& block);

    // The owner's clear, once it has given back every block it queued: the ring starts afresh. Its
    // bytes are left as they are (every block is written before it is read).
    void Clear();

    State Snapshot() const;

private:
    char* TryPlace(int64_t offset, int64_t n);
    static char* HeapBlock(int64_t n);

    mutable CriticalSection lock_;
    char* lastHeader_ = nullptr;
    int64_t releaseMark_ = -1;
    int64_t heldBlocks_ = 0;
};

}  // namespace tavrin
