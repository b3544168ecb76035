#pragma once
// The arena that holds one result record and everything it points to: a chain of large chunks
// that zero each piece as they hand it out, unless the caller writes every byte of it. Its own address stands in the first 8 bytes of the first chunk, just before the
// record, so that releasedata finds and frees the whole arena from the record alone.
//
//   auto arena = clistchunkwraper::Create(ResultBudget(...));   // null: 10000003
//   _tagTKDATA* record = nullptr;
//   if (!arena || !arena->AllocDataHeader(&record)) ...          // the record lands at offset 8
//   ... fill it; on failure the unique_ptr frees everything ...
//   *out = record; arena.release();                               // the caller's releasedata frees it
//
// One thread uses an arena at a time; pieces are never freed one by one.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>

#include "core/memory_chunk.h"
#include "interface/TavrinAPI.h"

namespace tavrin {

struct tablecell;

class clistchunkwraper {
public:
    // The owner slot in front of the record.
    static constexpr int64_t kOwnerSlotBytes = 8;

    // An arena that still needs Init (members of other objects).
    clistchunkwraper() = default;
    // Constructs and runs Init; test IsInitialised() before use.
    explicit clistchunkwraper(int64_t size);
    virtual ~clistchunkwraper();
    clistchunkwraper(const clistchunkwraper&) = delete;
    clistchunkwraper& operator=(const clistchunkwraper&) = delete;

    // A heap arena sized for `size` bytes of pieces; null when it cannot be had.
    static std::unique_ptr<clistchunkwraper> Create(int64_t size);

    // Frees everything, then makes a first chunk of size + 8 bytes raised to a multiple of 64.
    bool Init(int64_t size);
    // Starts again; the chunks are kept for reuse and the pieces carved next are zero again.
    void Reset();
    // Starts again without zeroing: the pieces carved next hold old bytes until the next Reset, so
    // the caller writes every byte it hands out. For arenas refilled many times a second with the
    // same shape; inline for the usual arena of one chunk, which a push decoder rewinds per pack.
    void Rewind() {
        if (!SingleChunk()) {
            Restart(1);
            return;
        }
        current_ = first_;
        zeroPieces_ = false;
        first_->Empty();
        WriteOwnerSlot();
        first_->SetUsed(kOwnerSlotBytes);
    }
    // Where the next piece of the usual single chunk starts; a mark for RewindTo.
    const char* Mark() const { return current_ == nullptr ? nullptr : current_->Block() + current_->Used(); }
    // Rewind that keeps the pieces below `mark`, a Mark of this single chunk since its latest
    // Rewind: a record refilled in the same shape stays where it lies. False, with nothing done,
    // once the arena has grown a second chunk (the caller then rewinds whole).
    bool RewindTo(const char* mark) {
        if (!SingleChunk()) return false;
        // In integers: a mark of no chunk of this arena is refused, not subtracted.
        const int64_t used =
            static_cast<int64_t>(reinterpret_cast<uintptr_t>(mark) - reinterpret_cast<uintptr_t>(first_->Block()));
        if (used < kOwnerSlotBytes || used >= first_->Capacity()) return false;
        current_ = first_;
        zeroPieces_ = false;
        first_->SetUsed(used);
        return true;
    }
    void FreeAll();
    bool IsInitialised() const { return initialised_; }
    // For arenas the library keeps and refills, whose records go to callbacks: releasedata refuses
    // their records (logged) instead of freeing memory the library still owns. Before or after Init.
    void KeepFromRelease();

    // Typed pieces, all zero. Counted allocators refuse a count below 1 and any piece above
    // cchunk::kMaxBytes; every one returns false when memory cannot be had.
    bool AllocDataHeader(_tagTKDATA** out);
    bool AllocCtrHeader(_tagTKCtrData** out);
    bool AllocStrings(TKString** out, int64_t count);
    bool AllocBytes(char** out, int64_t count);
    bool AllocValues(_tagTKVARIENT** out, int64_t count);
    bool AllocCells(tablecell** out, int64_t count);
    // Values that may hold old bytes, for a caller that writes every byte of every value: a large
    // answer's values are not zeroed only to be written over.
    bool AllocValuesForWrite(_tagTKVARIENT** out, int64_t count);
    // Text entries that may hold old bytes, for a caller that writes all 16 bytes of each.
    bool AllocStringsForWrite(TKString** out, int64_t count);
    // Bytes that may hold old bytes, for a caller that writes every one (a text and its NUL).
    // Inline: the texts of an answer take one piece each.
    bool AllocBytesForWrite(char** out, int64_t count) {
        if (current_ != nullptr && count > 0 && current_->Used() + count < current_->Capacity()) {
            *out = current_->Block() + current_->Used();
            current_->SetUsed(current_->Used() + count);
            return true;
        }
        return CarveBytesForWrite(out, count);
    }

    // A record followed by its `count` values, in one piece that may hold old bytes, for a caller
    // that writes every byte of both: a push decoder takes one per pack. Inline, as above.
    bool AllocDataForWrite(_tagTKDATA** record, _tagTKVARIENT** values, int64_t count) {
        constexpr int64_t kAlign = alignof(_tagTKVARIENT) > alignof(_tagTKDATA) ? alignof(_tagTKVARIENT) : alignof(_tagTKDATA);
        constexpr int64_t kRecordBytes = (sizeof(_tagTKDATA) + kAlign - 1) & ~(kAlign - 1);
        constexpr int64_t kValueBytes = sizeof(_tagTKVARIENT);
        char* piece = nullptr;
        if (count < 1 || count > (cchunk::kMaxBytes - kRecordBytes - kAlign) / kValueBytes ||
            !AllocBytesForWrite(&piece, kRecordBytes + count * kValueBytes + kAlign - 1)) {
            return false;
        }
        const uintptr_t aligned = (reinterpret_cast<uintptr_t>(piece) + kAlign - 1) & ~static_cast<uintptr_t>(kAlign - 1);
        *record = reinterpret_cast<_tagTKDATA*>(aligned);
        *values = reinterpret_cast<_tagTKVARIENT*>(aligned + kRecordBytes);
        return true;
    }

    const clistchunk* FirstChunk() const { return first_; }

    // The free tail of the chunk in use, [begin, end), for an ArenaCursor; both null without one.
    struct FreeTail {
        char* begin;
        char* end;
    };
    FreeTail OpenTail() noexcept;
    // Takes the tail back: the pieces below `stop` are carved, and `writtenEnd` (at most the tail's
    // end) is how far bytes may have been written.
    void CloseTail(char* stop, char* writtenEnd) noexcept;

    // releasedata: frees the arena that owns a record handed out by the library. Null is ignored;
    // a pointer that is not the record of a live arena is logged and left alone.
    static void ReleaseRecord(void* record);
    // The live arena whose record this is (its first piece), null for any other pointer.
    static clistchunkwraper* OwnerOf(const void* record);

private:
    bool CarveBytesForWrite(char** out, int64_t count);
    void* Carve(int64_t bytes, int64_t alignment, bool zeroed = true);
    void* CarveFrom(clistchunk* link, int64_t bytes, int64_t alignment, bool zeroed);
    // The usual arena: one chunk with its block, which the inline rewinds restart in place.
    bool SingleChunk() const {
        return first_ != nullptr && first_->next == nullptr && first_->Block() != nullptr;
    }
    void WriteOwnerSlot() {
        clistchunkwraper* self = this;
        std::memcpy(first_->Block(), &self, sizeof self);
    }
    void Restart(int keep);

    clistchunk* first_ = nullptr;
    clistchunk* current_ = nullptr;  // the chunk that served the last piece: tried first
    bool zeroPieces_ = true;         // false after Rewind
    bool initialised_ = false;
    bool keptFromRelease_ = false;
};

// A bump pointer through the free tail of an arena's chunk in use, for loops that carve many
// short texts (an answer's texts, a record's names): a piece costs a compare and an add instead of
// a call. Pieces may hold old bytes, and each may be written up to kSlack bytes past its start
// (one 16-byte store of a shorter text); the arena counts those bytes as written. Take returns null
// when the tail has no room, closing the cursor: the caller then carves through the arena, which
// finds or adds a chunk, and the next Take opens on the chunk the arena used. Nothing else may
// carve from the arena while the cursor is open: Close it first. The destructor closes it.
class ArenaCursor {
public:
    static constexpr int64_t kSlack = 16;

    // Closing and opening are inlined even on cleanup paths: a call taking the cursor's address
    // would keep it in memory, and every piece of a hot loop would wait on its reload.
    explicit ArenaCursor(clistchunkwraper& arena) : arena_(arena) {}
    inline __attribute__((always_inline)) ~ArenaCursor() { Close(); }
    ArenaCursor(const ArenaCursor&) = delete;
    ArenaCursor& operator=(const ArenaCursor&) = delete;

    // A piece of `bytes` bytes (1 or more) with kSlack bytes writable from its start, or null.
    char* Take(int64_t bytes) {
        if (next_ == nullptr) Open();
        if (bytes + kSlack > end_ - next_ || bytes < 1) {
            Close();
            return nullptr;
        }
        char* piece = next_;
        next_ += bytes;
        return piece;
    }

    inline __attribute__((always_inline)) void Close() {
        if (next_ != nullptr) arena_.CloseTail(next_, std::min(next_ + kSlack, end_));
        next_ = nullptr;
        end_ = nullptr;
    }

private:
    inline __attribute__((always_inline)) void Open() {
        const clistchunkwraper::FreeTail tail = arena_.OpenTail();
        next_ = tail.begin;
        end_ = tail.end;
    }

    clistchunkwraper& arena_;
    char* next_ = nullptr;
    char* end_ = nullptr;
};

// Gives back the record that `record` points to when an exception unwinds the stack past this
// guard, so that a record built on the way never outlives a call that failed by throwing. A
// record handed out, or freed and nulled on an ordinary path, is no business of the guard.
//
//   void* record = nullptr;
//   RecordFreedOnThrow<void> guard(record);
//   ... code that may throw while `record` holds a record ...
template <class Record>
class RecordFreedOnThrow {
public:
    explicit RecordFreedOnThrow(Record*& record) : record_(record), uncaught_(std::uncaught_exceptions()) {}
    ~RecordFreedOnThrow() {
        if (std::uncaught_exceptions() <= uncaught_ || record_ == nullptr) return;
        clistchunkwraper::ReleaseRecord(record_);
        record_ = nullptr;
    }
    RecordFreedOnThrow(const RecordFreedOnThrow&) = delete;
    RecordFreedOnThrow& operator=(const RecordFreedOnThrow&) = delete;

private:
    Record*& record_;
    const int uncaught_;
};

}  // namespace tavrin
