/*
 * Hands out byte blocks taken from the shared block pool, and runs a ring inside one such block.
 * Chunks that count their writes remember how far old bytes may reach, so zeroing and the return
 * to the pool cover only that head. The ring works from a write offset, the end of the block given
 * back last and a count of held blocks, changed under its lock; requests it cannot place go to the
 * heap. Ring blocks must come back in the order they went out.
 */
#include "core/memory_chunk.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/log_writer.h"
#include "core/memory_chunk_pool.h"

namespace tavrin {

cchunk::~cchunk() { ReleaseBlock(); }

bool cchunk::Alloc(int64_t size) {
    // Going first lets the pool hand this same block out again; the old bytes are given up even if
    // the new size is refused.
    ReleaseBlock();
    if (size < 1 || size > kMaxBytes) {
        return false;
    }
    ChunkBlockPool& pool = ChunkBlockPool::Instance();
    const size_t bytes = static_cast<size_t>(size);
    ChunkBlock fresh = pool.Acquire(bytes);
    if (fresh.data == nullptr) {
        LogError("new memory chunk [size:%lld] fail.\n", static_cast<long long>(size));
        return false;
    }
    block_ = fresh.data;
    blockBytes_ = fresh.bytes;
    // The size asked, not the real one: for 40000 bytes the pool supplies 49152, which blockBytes_
    // keeps because the pool files and frees blocks by real size.
    capacity_ = size;
    used_ = 0;
    dirtyBytes_ = static_cast<int64_t>(fresh.dirtyBytes);
    return true;
}

void cchunk::ZeroPiece(int64_t from, int64_t bytes) {
    // With dirtyBytes_ at 100, a piece of 50 bytes from 80 has only 80 to 99 cleared.
    const int64_t end = std::min(from + bytes, dirtyBytes_);
    if (end > from) std::memset(block_ + from, 0, static_cast<size_t>(end - from));
}

void cchunk::ReleaseBlock() {
    if (block_ != nullptr) {
        int64_t dirty = countsWrites_ ? std::max(used_, dirtyBytes_) : capacity_;
        ChunkBlockPool::Instance().Release({block_, blockBytes_}, static_cast<size_t>(dirty));
    }
    block_ = nullptr;
    blockBytes_ = 0;
    capacity_ = 0;
    used_ = 0;
    dirtyBytes_ = 0;
}

clistchunk::clistchunk(int64_t size) {
    countsWrites_ = true;
    Alloc(size);
}

bool ccirclechunk::Alloc(int64_t size) {
    CriticalSectionGuard guard(lock_);
    lastHeader_ = nullptr;
    releaseMark_ = -1;
    heldBlocks_ = 0;
    return cchunk::Alloc(size);
}

char* ccirclechunk::Get(int64_t n) {
    if (n < 1 || n > kMaxBytes) {
        return nullptr;
    }
    if (n + 4 < Capacity()) {
        CriticalSectionGuard guard(lock_);
        if (heldBlocks_ == 0) {
            // Nothing is held: the whole ring is free, so start a new lap instead of squeezing
            // behind a release mark that no block will ever move again.
            lastHeader_ = nullptr;
            releaseMark_ = -1;
            SetUsed(0);
        }
        int64_t write = Used();
        if (write >= releaseMark_) {
            // Held blocks lie between the release mark (or the ring's start) and the write offset.
            if (char* placed = TryPlace(write, n)) {
                return placed;
            }
            bool heldFromStart = releaseMark_ == -1;  // and, after the test above, some are held
            if (!heldFromStart) {
                if (lastHeader_ != nullptr) {
                    // The lap's last block now ends at the capacity, so its Put resets the mark to
                    // -1. In a ring of 100 with blocks ending at 40 and 80 and the first given
                    // back, a request for 35 wraps to 0 and ends at 39.
                    int32_t end = static_cast<int32_t>(Capacity());
                    std::memcpy(lastHeader_, &end, sizeof end);
                }
                SetUsed(0);
                write = 0;
            }
        }
        // Strictly below, since a write offset equal to the mark would read as not wrapped.
        if (write < releaseMark_ && write + 4 + n < releaseMark_) {
            // Wrapped: the oldest held block starts at the release mark.
            return TryPlace(write, n);
        }
    }
    LogDebug("circlechunck new system memory [size:%lld].\n", static_cast<long long>(n));
    return HeapBlock(n);
}

void ccirclechunk::Put(char*& block) {
    if (block == nullptr) {
        return;
    }
    char* ringStart = Block();
    // Ring data starts at offset 4 or later, so the address alone tells ring blocks from heap
    // ones.
    if (ringStart != nullptr && block > ringStart && block < ringStart + Capacity()) {
        CriticalSectionGuard guard(lock_);
        int32_t end = 0;
        std::memcpy(&end, block - 4, sizeof end);
        releaseMark_ = end == Capacity() ? -1 : end;
        if (heldBlocks_ > 0) {
            --heldBlocks_;
        }
    } else {
        std::free(block);
    }
    block = nullptr;
}

void ccirclechunk::Clear() {
    CriticalSectionGuard guard(lock_);
    lastHeader_ = nullptr;
    releaseMark_ = -1;
    heldBlocks_ = 0;
    SetUsed(0);
}

ccirclechunk::State ccirclechunk::Snapshot() const {
    CriticalSectionGuard guard(lock_);
    return {Capacity(), Used(), releaseMark_, heldBlocks_};
}

// Places a block at `offset` when it ends strictly before the ring's end; called under the lock.
char* ccirclechunk::TryPlace(int64_t offset, int64_t n) {
    int64_t end = offset + 4 + n;
    if (end >= Capacity()) {
        return nullptr;
    }
    char* header = Block() + offset;
    int32_t endOffset = static_cast<int32_t>(end);
    // Copied bytewise because odd lengths leave later headers unaligned.
    std::memcpy(header, &endOffset, sizeof endOffset);
    lastHeader_ = header;
    SetUsed(end);
    ++heldBlocks_;
    return header + 4;
}

char* ccirclechunk::HeapBlock(int64_t n) { return static_cast<char*>(std::malloc(static_cast<size_t>(n))); }

}  // namespace tavrin
