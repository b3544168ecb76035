#include "core/result_arena.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

#include "core/lasting_instance.h"
#include "core/log_writer.h"
#include "core/table_buffer.h"

namespace tavrin {

namespace {

constexpr int64_t kChunkGranule = 64;
constexpr int64_t kPieceAlignment = 8;  // pointers and 8-byte values inside records stay aligned

// Arenas by the address of their owner slot, so that releasedata reads only memory that is known
// to be a live arena's, and a record given back twice, or a foreign pointer, is refused instead
// of freeing memory that is not an arena.
class ArenaRegistry {
public:
    static ArenaRegistry& Instance() {
        // Never destructed: process-wide owners free their arenas during exit.
        return LastingInstance<ArenaRegistry>();
    }

    void Add(const char* ownerSlot, clistchunkwraper* arena) {
        std::lock_guard<std::mutex> lock(mutex_);
        arenas_[reinterpret_cast<uintptr_t>(ownerSlot)] = arena;
    }

    void Remove(const char* ownerSlot, const clistchunkwraper* arena) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = arenas_.find(reinterpret_cast<uintptr_t>(ownerSlot));
        if (found != arenas_.end() && found->second == arena) {
            arenas_.erase(found);
        }
    }

    // The live arena whose owner slot is at `ownerSlot` and still names it; it is removed, so that
    // only one caller can take it. The address is an integer until it is known to be an arena's.
    clistchunkwraper* Take(uintptr_t ownerSlot) { return Lookup(ownerSlot, true); }
    // The same arena, left registered.
    clistchunkwraper* Find(uintptr_t ownerSlot) { return Lookup(ownerSlot, false); }

private:
    clistchunkwraper* Lookup(uintptr_t ownerSlot, bool remove) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = arenas_.find(ownerSlot);
        if (found == arenas_.end()) {
            return nullptr;
        }
        clistchunkwraper* named = nullptr;
        std::memcpy(&named, reinterpret_cast<const char*>(ownerSlot), sizeof named);
        if (named != found->second) {
            return nullptr;
        }
        if (remove) arenas_.erase(found);
        return named;
    }

    std::mutex mutex_;
    std::unordered_map<uintptr_t, clistchunkwraper*> arenas_;
};

// Every granule here is a power of two, so a mask rounds up (a division costs more than the rest
// of a carve).
int64_t RoundUp(int64_t value, int64_t granule) {
    if ((granule & (granule - 1)) == 0) return (value + granule - 1) & ~(granule - 1);
    return (value + granule - 1) / granule * granule;
}
// Alignments of pieces are powers of two.
int64_t AlignUp(int64_t value, int64_t alignment) { return (value + alignment - 1) & ~(alignment - 1); }

}  // namespace

clistchunkwraper::clistchunkwraper(int64_t size) { Init(size); }

clistchunkwraper::~clistchunkwraper() { FreeAll(); }

std::unique_ptr<clistchunkwraper> clistchunkwraper::Create(int64_t size) {
    std::unique_ptr<clistchunkwraper> arena(new (std::nothrow) clistchunkwraper(size));
    if (arena && !arena->IsInitialised()) {
        arena.reset();
    }
    return arena;
}

bool clistchunkwraper::Init(int64_t size) {
    FreeAll();
    if (size < 1 || size > cchunk::kMaxBytes) {
        return false;
    }
    int64_t firstSize = RoundUp(size + kOwnerSlotBytes, kChunkGranule);
    first_ = new (std::nothrow) clistchunk(firstSize);
    if (first_ == nullptr || first_->Capacity() != firstSize) {
        return false;
    }
    WriteOwnerSlot();
    first_->SetUsed(kOwnerSlotBytes);
    current_ = first_;
    zeroPieces_ = true;
    if (!keptFromRelease_) {
        try {
            ArenaRegistry::Instance().Add(first_->Block(), this);
        } catch (const std::bad_alloc&) {
            FreeAll();  // no room to register it: the arena is not made, and nothing of it stays
            return false;
        }
    }
    initialised_ = true;
    return true;
}

void clistchunkwraper::KeepFromRelease() {
    keptFromRelease_ = true;
    if (first_ != nullptr && first_->Block() != nullptr) ArenaRegistry::Instance().Remove(first_->Block(), this);
}

void clistchunkwraper::Reset() { Restart(0); }

// `keep` 0 hands out zero pieces again; 1 leaves them as they are. The owner slot stays in front.
void clistchunkwraper::Restart(int keep) {
    if (first_ == nullptr) {
        return;
    }
    current_ = first_;
    zeroPieces_ = keep == 0;
    for (clistchunk* link = first_->next; link != nullptr; link = link->next) {
        link->Empty();
    }
    first_->Empty();
    if (first_->Block() != nullptr) {
        WriteOwnerSlot();
        first_->SetUsed(kOwnerSlotBytes);
    }
}

void clistchunkwraper::FreeAll() {
    initialised_ = false;
    if (first_ == nullptr) {
        return;
    }
    if (first_->Block() != nullptr) {
        ArenaRegistry::Instance().Remove(first_->Block(), this);
    }
    clistchunk* link = first_->next;
    while (link != nullptr) {
        clistchunk* following = link->next;
        delete link;
        link = following;
    }
    delete first_;
    first_ = nullptr;
    current_ = nullptr;
}

bool clistchunkwraper::AllocDataHeader(_tagTKDATA** out) {
    void* piece = Carve(sizeof(_tagTKDATA), kPieceAlignment);
    *out = static_cast<_tagTKDATA*>(piece);
    return piece != nullptr;
}

bool clistchunkwraper::AllocCtrHeader(_tagTKCtrData** out) {
    void* piece = Carve(sizeof(_tagTKCtrData), kPieceAlignment);
    *out = static_cast<_tagTKCtrData*>(piece);
    return piece != nullptr;
}

namespace {

// Byte size of `count` elements, or -1 for a count below 1 or a size past the largest chunk.
int64_t CountedBytes(int64_t count, int64_t elementBytes) {
    if (count < 1 || count > cchunk::kMaxBytes / elementBytes) {
        return -1;
    }
    return count * elementBytes;
}

}  // namespace

bool clistchunkwraper::AllocStrings(TKString** out, int64_t count) {
    int64_t bytes = CountedBytes(count, sizeof(TKString));
    void* piece = bytes < 0 ? nullptr : Carve(bytes, kPieceAlignment);
    if (piece != nullptr) {
        *out = static_cast<TKString*>(piece);
    }
    return piece != nullptr;
}

bool clistchunkwraper::AllocBytes(char** out, int64_t count) {
    int64_t bytes = CountedBytes(count, 1);
    void* piece = bytes < 0 ? nullptr : Carve(bytes, 1);
    if (piece != nullptr) {
        *out = static_cast<char*>(piece);
    }
    return piece != nullptr;
}

bool clistchunkwraper::AllocValues(_tagTKVARIENT** out, int64_t count) {
    int64_t bytes = CountedBytes(count, sizeof(_tagTKVARIENT));
    void* piece = bytes < 0 ? nullptr : Carve(bytes, kPieceAlignment);
    if (piece != nullptr) {
        *out = static_cast<_tagTKVARIENT*>(piece);
    }
    return piece != nullptr;
}

bool clistchunkwraper::CarveBytesForWrite(char** out, int64_t count) {
    int64_t bytes = CountedBytes(count, 1);
    void* piece = bytes < 0 ? nullptr : Carve(bytes, 1, false);
    if (piece != nullptr) {
        *out = static_cast<char*>(piece);
    }
    return piece != nullptr;
}

bool clistchunkwraper::AllocValuesForWrite(_tagTKVARIENT** out, int64_t count) {
    int64_t bytes = CountedBytes(count, sizeof(_tagTKVARIENT));
    void* piece = bytes < 0 ? nullptr : Carve(bytes, kPieceAlignment, false);
    if (piece != nullptr) {
        *out = static_cast<_tagTKVARIENT*>(piece);
    }
    return piece != nullptr;
}

bool clistchunkwraper::AllocStringsForWrite(TKString** out, int64_t count) {
    int64_t bytes = CountedBytes(count, sizeof(TKString));
    void* piece = bytes < 0 ? nullptr : Carve(bytes, kPieceAlignment, false);
    if (piece != nullptr) {
        *out = static_cast<TKString*>(piece);
    }
    return piece != nullptr;
}

bool clistchunkwraper::AllocCells(tablecell** out, int64_t count) {
    int64_t bytes = CountedBytes(count, sizeof(tablecell));
    void* piece = bytes < 0 ? nullptr : Carve(bytes, kPieceAlignment);
    if (piece != nullptr) {
        *out = static_cast<tablecell*>(piece);
    }
    return piece != nullptr;
}

clistchunkwraper* clistchunkwraper::OwnerOf(const void* record) {
    const uintptr_t address = reinterpret_cast<uintptr_t>(record);
    return address < kOwnerSlotBytes ? nullptr : ArenaRegistry::Instance().Find(address - kOwnerSlotBytes);
}

void clistchunkwraper::ReleaseRecord(void* record) {
    if (record == nullptr) {
        return;
    }
    // Any value may come from a caller: the owner slot's address is computed in integers, so a
    // small integer or a pointer at the start of memory is refused rather than stepped past.
    const uintptr_t address = reinterpret_cast<uintptr_t>(record);
    clistchunkwraper* arena =
        address < kOwnerSlotBytes ? nullptr : ArenaRegistry::Instance().Take(address - kOwnerSlotBytes);
    if (arena == nullptr) {
        LogError("releasedata: %p is not a live result record.\n", record);
        return;
    }
    delete arena;
}

// The chunk that served the last piece serves this one when it has room, so that many small
// pieces in a row (the texts of an answer) do not walk the chain each; otherwise the first chunk
// with room does, or a new chunk at least as large as the first is linked.
void* clistchunkwraper::Carve(int64_t bytes, int64_t alignment, bool zeroed) {
    if (!initialised_ || first_ == nullptr) {
        return nullptr;
    }
    if (void* piece = CarveFrom(current_, bytes, alignment, zeroed)) {
        return piece;
    }
    clistchunk* last = nullptr;
    for (clistchunk* link = first_; link != nullptr; link = link->next) {
        if (void* piece = CarveFrom(link, bytes, alignment, zeroed)) {
            current_ = link;
            return piece;
        }
        last = link;
    }
    int64_t size = std::max(bytes, first_->Capacity());
    clistchunk* added = new (std::nothrow) clistchunk(size);
    if (added == nullptr) {
        return nullptr;
    }
    if (added->Capacity() != size) {
        delete added;
        return nullptr;
    }
    added->previous = last;
    last->next = added;
    current_ = added;
    return CarveFrom(added, bytes, alignment, zeroed);
}

// The piece from `link` when its used length (raised to the alignment) plus the piece stays
// strictly below the capacity; null otherwise.
void* clistchunkwraper::CarveFrom(clistchunk* link, int64_t bytes, int64_t alignment, bool zeroed) {
    const int64_t start = AlignUp(link->Used(), alignment);
    // An emptied chunk may be filled to its last byte: a chunk made for one large piece must take
    // that piece again after Reset, or a reused arena would grow by a chunk per message.
    const bool fits = start + bytes < link->Capacity() || (link->Used() == 0 && bytes <= link->Capacity());
    if (!fits) {
        return nullptr;
    }
    if (zeroed && zeroPieces_) {
        link->ZeroPiece(start, bytes);
    }
    link->SetUsed(start + bytes);
    return link->Block() + start;
}

// A piece ends strictly below its chunk's capacity (as CarveFrom has it), so the tail ends one
// byte short of it.
clistchunkwraper::FreeTail clistchunkwraper::OpenTail() noexcept {
    if (!initialised_ || current_ == nullptr || current_->Block() == nullptr) return {nullptr, nullptr};
    char* begin = current_->Block() + current_->Used();
    char* end = current_->Block() + current_->Capacity() - 1;
    return {begin, std::max(begin, end)};
}

void clistchunkwraper::CloseTail(char* stop, char* writtenEnd) noexcept {
    current_->SetUsed(stop - current_->Block());
    current_->MarkWritten(writtenEnd - current_->Block());
}

}  // namespace tavrin
