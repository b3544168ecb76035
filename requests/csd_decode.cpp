// The block decoder of csd. Rows arrive by indicator (one block each), then by code, then by date;
// the record is date-major (indicators vary fastest, then codes). Writing each row straight into
// the record would put consecutive stores a whole date apart (codes × indicators cells: 128 KB for
// 800 codes and 5 indicators). So each indicator's rows are first staged in the order they arrive,
// and the record is then written in one sequential sweep of whole cells, with the percent scaling
// applied in the same sweep. The usual answer, whose blocks all hold the same rows in the same
// order, needs neither: its blocks are read side by side and each date of a code gets all its
// indicators' cells at once (AlignedBlock below).
#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>
#include <thread>
#include <vector>

#include "core/log_writer.h"
#include "core/memory_chunk_pool.h"
#include "core/warm_blocks.h"
#include "interface/answer_decoder.h"
#include "requests/csd_request.h"
#include "requests/percent_scaling.h"

namespace tavrin {
namespace {

template <typename T>
T LoadBytes(const char* bytes) {
    T value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

// Byte equality of two texts, short ones (codes and dates) by two overlapping loads each, without
// a library call or a loop per row.
inline __attribute__((always_inline)) bool SameText(const char* x, size_t xLength, const char* y, size_t yLength) {
    if (xLength != yLength) return false;
    const size_t n = xLength;
    if (n >= 8 && n <= 16) {
        return LoadBytes<uint64_t>(x) == LoadBytes<uint64_t>(y) &&
               LoadBytes<uint64_t>(x + n - 8) == LoadBytes<uint64_t>(y + n - 8);
    }
    if (n >= 4 && n < 8) {
        return LoadBytes<uint32_t>(x) == LoadBytes<uint32_t>(y) &&
               LoadBytes<uint32_t>(x + n - 4) == LoadBytes<uint32_t>(y + n - 4);
    }
    return n == 0 || std::memcmp(x, y, n) == 0;
}

// Byte equality of two ranges of `n` bytes; those of 16 to 32 bytes (a code and a date with their
// lengths) by two overlapping 16-byte compares.
inline __attribute__((always_inline)) bool SameBytes(const char* x, const char* y, size_t n) {
    if (n >= 16 && n <= 32) {
        const __m128i head = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x)),
                                            _mm_loadu_si128(reinterpret_cast<const __m128i*>(y)));
        const __m128i tail = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + n - 16)),
                                            _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + n - 16)));
        return _mm_movemask_epi8(_mm_and_si128(head, tail)) == 0xFFFF;
    }
    return SameText(x, n, y, n);
}

// The first index of each text of a record's array (codes are stored upper-cased), by its bytes:
// an open-addressed table of the entries' indexes, 4 bytes a slot, whose texts stay in the record's
// arena. Built whole for every decode, so it takes one small block and no node per text. Each
// text's length is measured once, here: a compare is then a length test and two loads.
class EntryIndex {
public:
    explicit EntryIndex(const TKStringArray& array)
        : entries_(array.entries), count_(std::max(array.size, 0)) {
        const auto count = static_cast<size_t>(count_);
        size_t slots = 8;
        while (slots < count + count / 3) slots *= 2;  // at most three quarters full
        slots_.assign(slots, -1);
        mask_ = slots - 1;
        lengths_.assign(count, kNoText);
        for (size_t i = 0; i < count; ++i) {
            const char* text = entries_[i].pChar;
            if (text == nullptr) {
                gaps_ = true;
                continue;
            }
            lengths_[i] = std::strlen(text);
            int32_t& slot = slots_[Probe(std::string_view(text, lengths_[i]))];
            if (slot < 0) {
                slot = static_cast<int32_t>(i);
            } else {
                gaps_ = true;
            }
        }
    }

    // The entry's index, or -1.
    int Find(std::string_view text) const { return slots_[Probe(text)]; }

    // Whether entry `i` (any index) holds exactly `text`.
    bool Holds(int32_t i, std::string_view text) const { return i >= 0 && i < count_ && Names(i, text); }

    // Whether some entry is missing or repeats an earlier text: only then may an entry's text be
    // found at another place than its own.
    bool HasGaps() const { return gaps_; }

private:
    // The place of the slot naming `text`, or of the empty slot where it would go.
    size_t Probe(std::string_view text) const {
        size_t at = std::hash<std::string_view>()(text) & mask_;
        while (slots_[at] >= 0 && !Names(slots_[at], text)) at = (at + 1) & mask_;
        return at;
    }

    // Whether entry `i` holds exactly `text`; never read past the entry's end.
    bool Names(int32_t i, std::string_view text) const {
        const size_t length = lengths_[static_cast<size_t>(i)];
        return length == text.size() && SameText(entries_[i].pChar, length, text.data(), text.size());
    }

    static constexpr size_t kNoText = SIZE_MAX;  // the length of a missing entry: matches no text

    const TKString* entries_;
    int32_t count_;
    std::vector<size_t> lengths_;
    std::vector<int32_t> slots_;  // -1: empty
    size_t mask_ = 0;
    bool gaps_ = false;
};

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
        if (x != y) return false;
    }
    return true;
}

// Whether any of eight bytes is an ASCII lower-case letter: each byte below 0x80 gets the high
// bit of b + (0x80 - 'a') when it is 'a' or above and that of b + (0x7F - 'z') when it is past 'z'.
inline bool AnyLowerCase(uint64_t bytes) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHigh = 0x8080808080808080ULL;
    const uint64_t low = bytes & ~kHigh;
    const uint64_t fromA = low + kOnes * (0x80 - 'a');
    const uint64_t pastZ = low + kOnes * (0x7F - 'z');
    return (fromA & ~pastZ & ~bytes & kHigh) != 0;
}

// Whether a code of 8 to 16 bytes (the usual ones) has no lower-case letter, told by two loads
// instead of a pass per byte; false for any other length.
inline bool KnownUpperCase(std::string_view code) {
    const size_t n = code.size();
    return n >= 8 && n <= 16 && !AnyLowerCase(LoadBytes<uint64_t>(code.data())) &&
           !AnyLowerCase(LoadBytes<uint64_t>(code.data() + n - 8));
}

// The record index of an answer code, compared ignoring case. The answer gives the codes in the
// record's order, so the code after the last one found (`next`, kept by the caller) is tried
// before the index; with a missing or repeated code in the record, the index alone answers.
int FindCode(const EntryIndex& codes, std::string_view code, int32_t& next) {
    char upper[kMaxAnswerText];
    std::string_view text = code;
    if (!KnownUpperCase(code)) {
        bool changed = false;
        for (size_t i = 0; i < code.size(); ++i) {
            char c = code[i];
            if (c >= 'a' && c <= 'z') {
                c = static_cast<char>(c - 'a' + 'A');
                changed = true;
            }
            upper[i] = c;
        }
        if (changed) text = std::string_view(upper, code.size());
    }
    if (!codes.HasGaps() && codes.Holds(next, text)) return next++;
    const int found = codes.Find(text);
    if (found >= 0) next = found + 1;
    return found;
}

// The record's indicator named by a block, or -1: its values are then read and dropped.
int FindIndicator(const TKStringArray& indicators, std::string_view name) {
    for (int i = 0; i < indicators.size; ++i) {
        const char* text = indicators.entries[i].pChar;
        if (text != nullptr && EqualsNoCase(name, text)) return i;
    }
    return -1;
}

// One varint text of a row, as a pointer and a length; a one-byte length (every code and date) is
// read here, longer ones by the answer decoder's reader.
inline __attribute__((always_inline)) TKErrorCode ReadRowText(const char* body, int64_t& position, int64_t end,
                                                               const char*& text, size_t& length) {
    if (position < end) {
        const auto first = static_cast<unsigned char>(body[position]);
        if (first < 0x80 && static_cast<int64_t>(first) < end - position) {
            text = body + position + 1;
            length = first;
            position += 1 + first;
            return TK_SUCCESS;
        }
    }
    std::string_view view;
    if (TKErrorCode code = ReadVarintText(body, position, end, view)) return code;
    text = view.data();
    length = view.size();
    return TK_SUCCESS;
}

// A row's date on the record's axis. Rows of a code come in date order, so the dates just after
// the last one found are tried first and the index only when none of them matches. A date text
// that occurs twice on the axis is found at its first place either way.
class DateFinder {
public:
    explicit DateFinder(const TKStringArray& dates) : index_(dates) {
        const auto count = static_cast<size_t>(std::max(dates.size, 0));
        texts_.assign(count, nullptr);
        lengths_.assign(count, 0);
        for (int d = 0; d < dates.size; ++d) {
            const char* text = dates.entries[d].pChar;
            if (text == nullptr) continue;
            const std::string_view view(text, std::strlen(text));
            if (index_.Find(view) != d) continue;
            texts_[static_cast<size_t>(d)] = text;
            lengths_[static_cast<size_t>(d)] = view.size();
        }
    }

    int Find(const char* text, size_t length) {
        const int found = FindFrom(next_, text, length);
        if (found >= 0) next_ = static_cast<size_t>(found) + 1;
        return found;
    }

    // The same with the dates from `from` on tried first, for a reader that keeps its own place;
    // the date at `from` itself (the usual row) without a call.
    inline __attribute__((always_inline)) int FindFrom(size_t from, const char* text, size_t length) const {
        if (from < texts_.size() && texts_[from] != nullptr && SameText(texts_[from], lengths_[from], text, length)) {
            return static_cast<int>(from);
        }
        return FindPast(from, text, length);
    }

    int FindPast(size_t from, const char* text, size_t length) const {
        const size_t stop = std::min(from + kLookAhead, texts_.size());
        for (size_t d = from + 1; d < stop; ++d) {
            if (texts_[d] != nullptr && SameText(texts_[d], lengths_[d], text, length)) return static_cast<int>(d);
        }
        return index_.Find(std::string_view(text, length));
    }

    // Forgets the last date found: the next search starts at the first date.
    void Restart() { next_ = 0; }

private:
    static constexpr size_t kLookAhead = 4;  // a long weekend and a holiday apart on a calendar axis

    EntryIndex index_;
    std::vector<const char*> texts_;  // null where the text is missing or seen before
    std::vector<size_t> lengths_;
    size_t next_ = 0;
};

// False when the number cannot be its type's "no value" limit, so that the limit test is left
// out for nearly every cell: a double's limit lies above 2^1023, so a double whose exponent is
// below that of 2^1023 is a value.
bool MayBeNoValue(int wireType, uint64_t word) {
    constexpr uint64_t kExponentOf2To1023 = 0x7FE;
    return wireType != kWireDouble || ((word >> 52) & 0x7FF) >= kExponentOf2To1023;
}

// Records from this size on are written with streaming stores.
constexpr size_t kStreamBytes = 8 * 1024 * 1024;

// One whole cell, padding zeroed; `stream`: past the caches (the cell is 16-byte aligned).
inline __attribute__((always_inline)) void WriteCell(_tagTKVARIENT* out, int vtype, uint64_t value,
                                                      const TKString& buffer, bool stream) {
    static_assert(sizeof(_tagTKVARIENT) == 32 && offsetof(_tagTKVARIENT, value) == 8 &&
                      offsetof(_tagTKVARIENT, buffer) == 16 && sizeof(TKString) == 16,
                  "a cell is the vtype, the value and the buffer in two 16-byte halves");
    const __m128i head = _mm_unpacklo_epi64(_mm_cvtsi64_si128(static_cast<long long>(static_cast<uint32_t>(vtype))),
                                            _mm_cvtsi64_si128(static_cast<long long>(value)));
    const __m128i tail = _mm_set_epi64x(static_cast<long long>(static_cast<uint32_t>(buffer.length)),
                                        static_cast<long long>(reinterpret_cast<uintptr_t>(buffer.pChar)));
    auto* halves = reinterpret_cast<__m128i*>(out);
    if (stream) {
        _mm_stream_si128(halves, head);
        _mm_stream_si128(halves + 1, tail);
    } else {
        _mm_storeu_si128(halves, head);
        _mm_storeu_si128(halves + 1, tail);
    }
}

// The byte count of a fixed-size number of vtype 1 to 11; 0 for any other vtype.
int FixedNumberBytes(int vtype) {
    static constexpr int kBytes[] = {0, 1, 1, 1, 2, 2, 4, 4, 8, 8, 4, 8};
    return vtype > 0 && vtype <= TKVT_DOUBLE ? kBytes[vtype] : 0;
}

// The cells of every indicator, each as ReadValue leaves it: its type, its eight value bytes and, only once a text or byte string came,
// its buffer. A cell of type 0 holds value 0 whatever its value bytes say. The value bytes are
// not cleared: only cells whose type is set are read.
class CsdStage {
public:
    bool Allocate(int64_t indicators, int64_t codes, int64_t dates) {
        codes_ = codes;
        perIndicator_ = codes * dates;
        cells_ = static_cast<size_t>(indicators * perIndicator_);
        block_ = TakeWarmBlock(cells_ * (sizeof(uint64_t) + 1));
        if (!block_) return false;
        raw_ = reinterpret_cast<uint64_t*>(block_.get());
        types_ = reinterpret_cast<uint8_t*>(raw_ + cells_);
        std::memset(types_, 0, cells_);
        return true;
    }

    // The place of the cell of indicator `i`, code `c` and date `d`: by indicator, then date, then
    // code. The rows of one code (a date each) then land a date apart, but the next code's rows
    // land right beside them, in lines still in the cache; and the sweep reads each indicator's
    // cells of a date in a row.
    int64_t Place(int64_t i, int64_t c, int64_t d) const { return i * perIndicator_ + d * codes_ + c; }

    // One number of `Bytes` bytes and vtype `vtype` into cell `n`, or its type's "no value" limit
    // as an empty cell, as ReadValue reads it; the cell's buffer is left as it is.
    template <int Bytes>
    TKErrorCode ReadNumber(const char* body, int64_t& position, int wireType, int vtype, int64_t end, int64_t n) {
        if (Bytes > end - position) return TK_ERR_PARSE_DATA;
        union {
            uint64_t word;
            unsigned char raw[8];
        } value{};
        std::memcpy(value.raw, body + position, Bytes);
        position += Bytes;
        const bool empty = MayBeNoValue(wireType, value.word) && IsEmptyLimitValue(wireType, value.raw);
        types_[n] = static_cast<uint8_t>(empty ? TKVT_EMPTY : vtype);
        raw_[n] = empty ? 0 : value.word;
        return TK_SUCCESS;
    }

    // Any other value, through ReadValue, on top of what the cell holds.
    TKErrorCode ReadOther(clistchunkwraper& arena, const char* body, int64_t& position, int wireType, int64_t end,
                          int64_t n) {
        _tagTKVARIENT cell;
        Load(static_cast<size_t>(n), cell);
        if (TKErrorCode code = ReadValue(arena, body, position, wireType, end, cell)) return code;
        types_[n] = static_cast<uint8_t>(cell.vtype);
        raw_[n] = cell.value.uint64Value;
        if (buffers_ == nullptr && (cell.buffer.pChar != nullptr || cell.buffer.length != 0)) {
            buffers_.reset(new (std::nothrow) TKString[cells_]());
            if (buffers_ == nullptr) return TK_ERR_OUT_OF_MEMORY;
        }
        if (buffers_ != nullptr) buffers_[n] = cell.buffer;
        return TK_SUCCESS;
    }

    // The whole cell at place `n`.
    void Load(size_t n, _tagTKVARIENT& cell) const {
        cell.vtype = types_[n];
        cell.value.uint64Value = cell.vtype != TKVT_EMPTY ? raw_[n] : 0;
        cell.buffer = buffers_ != nullptr ? buffers_[n] : TKString{nullptr, 0};
    }

    // Writes the record date by date, code by code, indicator by indicator: every cell whole, in
    // address order. `scale` (flags at code × indicators + indicator, or null) marks the series
    // whose numbers are multiplied by 100. A record larger than the caches is written past them:
    // its lines are not read first only to be overwritten.
    void Sweep(int64_t indicators, int64_t codes, int64_t dates, const uint8_t* scale, _tagTKVARIENT* out) const {
        const bool stream = static_cast<size_t>(indicators * codes * dates) * sizeof(_tagTKVARIENT) >= kStreamBytes &&
                            reinterpret_cast<uintptr_t>(out) % 16 == 0;
        for (int64_t d = 0; d < dates; ++d) {
            for (int64_t c = 0; c < codes; ++c) {
                const uint8_t* flags = scale != nullptr ? scale + c * indicators : nullptr;
                size_t n = static_cast<size_t>(d * codes + c);
                for (int64_t i = 0; i < indicators; ++i, n += static_cast<size_t>(perIndicator_), ++out) {
                    int vtype = types_[n];
                    uint64_t value = vtype != TKVT_EMPTY ? raw_[n] : 0;
                    const TKString buffer = buffers_ != nullptr ? buffers_[n] : TKString{nullptr, 0};
                    if (flags != nullptr && flags[i] != 0) {
                        _tagTKVARIENT cell{};
                        cell.vtype = vtype;
                        cell.value.uint64Value = value;
                        ScaleCellByHundred(cell);
                        value = cell.value.uint64Value;
                    }
                    WriteCell(out, vtype, value, buffer, stream);
                }
            }
        }
        if (stream) _mm_sfence();
    }

private:
    WarmBytes block_;  // the value bytes of every cell, then their types
    uint64_t* raw_ = nullptr;
    uint8_t* types_ = nullptr;
    std::unique_ptr<TKString[]> buffers_;
    int64_t codes_ = 0;
    int64_t perIndicator_ = 0;
    size_t cells_ = 0;
};

// The rows of one block, each into its place in the stage: codes compared with the last row's
// first, dates looked for just after the last one found.
class BlockRows {
public:
    BlockRows(const EntryIndex& codes, DateFinder& dates, clistchunkwraper& arena, const char* body, CsdStage& stage,
              CsdDateSet* answeredDates)
        : codes_(codes),
          dates_(dates),
          arena_(arena),
          body_(body),
          stage_(stage),
          answeredDates_(answeredDates) {}

    // Reads the rows from `position` to the block's end: values of `NumberBytes` bytes (the block's
    // fixed-size number type), or with 0 every value through ReadValue.
    template <int NumberBytes>
    TKErrorCode Read(const AnswerBlock& block, int indicator, int64_t& position) {
        const int wireType = block.columns[2].wireType;
        const int vtype = VariantTypeOfWire(wireType);
        const char* lastCode = nullptr;
        size_t lastCodeLength = 0;
        int lastCodeIndex = -1;
        int32_t nextCode = 0;
        while (position < block.end) {
            const char* codeText = nullptr;
            size_t codeLength = 0;
            const char* dateText = nullptr;
            size_t dateLength = 0;
            if (int code = ReadRowText(body_, position, block.end, codeText, codeLength)) return code;
            if (codeLength > kMaxAnswerText) return TK_ERR_PARSE_DATA;
            if (int code = ReadRowText(body_, position, block.end, dateText, dateLength)) return code;
            if (dateLength > kMaxAnswerText) return TK_ERR_PARSE_DATA;
            if (answeredDates_ != nullptr) answeredDates_->emplace(dateText, dateLength);

            if (!SameText(codeText, codeLength, lastCode, lastCodeLength)) {
                lastCode = codeText;
                lastCodeLength = codeLength;
                lastCodeIndex = FindCode(codes_, std::string_view(codeText, codeLength), nextCode);
            }
            const int date = indicator >= 0 && lastCodeIndex >= 0 ? dates_.Find(dateText, dateLength) : -1;
            TKErrorCode code = TK_SUCCESS;
            if (date < 0) {
                code = SkipAnswerValue(body_, position, wireType, block.end);
            } else {
                const int64_t n = stage_.Place(indicator, lastCodeIndex, date);
                if constexpr (NumberBytes > 0) {
                    code = stage_.ReadNumber<NumberBytes>(body_, position, wireType, vtype, block.end, n);
                } else {
                    code = stage_.ReadOther(arena_, body_, position, wireType, block.end, n);
                }
            }
            if (code != TK_SUCCESS) return code;
        }
        return TK_SUCCESS;
    }

private:
    const EntryIndex& codes_;
    DateFinder& dates_;
    clistchunkwraper& arena_;
    const char* body_;
    CsdStage& stage_;
    CsdDateSet* answeredDates_;
};

// The usual answer: one block per indicator of the record, each of 8-byte numbers, all with the
// same rows (code, date) in the same order, the rows of a code together and in date order. Its
// rows are read from all blocks side by side, and each date of a code gets its indicators' cells
// written whole at once, in place: no staging and no second sweep. Any other answer is left to
// the staged decode, which writes every cell again.
struct AlignedBlock {
    int64_t position = 0;
    int64_t end = 0;
    int indicator = 0;
    int wireType = 0;
    int vtype = 0;
};

// The blocks of `body` when each names a different indicator of the record, every indicator has
// one, and each holds 8-byte numbers; false otherwise (malformed heads included).
bool FindAlignedBlocks(const _tagTKDATA& record, const char* body, int64_t length, bool cutNameAtHash,
                       std::vector<AlignedBlock>& blocks) {
    const int indicatorCount = record.indicatorArray.size;
    std::vector<uint8_t> taken(static_cast<size_t>(std::max(indicatorCount, 0)), 0);
    int64_t position = kAnswerHeadBytes;
    while (position < length) {
        AnswerBlock head;
        if (ReadAnswerBlockHead(body, length, position, head) != TK_SUCCESS) return false;
        if (head.name.size() > kMaxAnswerText || head.columns.size() != 3) return false;
        std::string_view name = head.name;
        if (cutNameAtHash) name = name.substr(0, std::min(name.rfind('#'), name.size()));
        AlignedBlock block;
        block.indicator = FindIndicator(record.indicatorArray, name);
        block.wireType = head.columns[2].wireType;
        block.vtype = VariantTypeOfWire(block.wireType);
        if (block.indicator < 0 || taken[static_cast<size_t>(block.indicator)] != 0 ||
            FixedNumberBytes(block.vtype) != 8) {
            return false;
        }
        taken[static_cast<size_t>(block.indicator)] = 1;
        block.position = head.valuesStart;
        block.end = head.end;
        blocks.push_back(block);
        position = head.end;
    }
    return static_cast<int>(blocks.size()) == indicatorCount && indicatorCount > 0;
}

// How far ahead of its rows each block is fetched into the caches, and how many dates ahead the
// cells to be written are.
constexpr int64_t kPrefetchAhead = 1024;
constexpr int64_t kWriteAheadDates = 4;

// The bits of a double's value multiplied by 100 (a percent-valued series).
inline uint64_t HundredTimes(uint64_t word) {
    double number;
    std::memcpy(&number, &word, sizeof number);
    number *= 100.0;
    std::memcpy(&word, &number, sizeof number);
    return word;
}

// One 8-byte number of an aligned block as its cell's type and value: its type's "no value" limit
// as an empty cell, a flagged series' number multiplied by 100.
inline __attribute__((always_inline)) void AlignedValue(int wireType, int blockVtype, bool scaled, uint64_t& word,
                                                         int& vtype) {
    vtype = blockVtype;
    unsigned char raw[8];
    std::memcpy(raw, &word, sizeof raw);
    if (MayBeNoValue(wireType, word) && IsEmptyLimitValue(wireType, raw)) {
        vtype = TKVT_EMPTY;
        word = 0;
    } else if (scaled && vtype == TKVT_DOUBLE) {
        word = HundredTimes(word);
    } else if (scaled) {
        _tagTKVARIENT cell{};
        cell.vtype = vtype;
        cell.value.uint64Value = word;
        ScaleCellByHundred(cell);
        word = cell.value.uint64Value;
    }
}

// An aligned cell that is not a plain double: its "no value" limit, its scaling, another type.
__attribute__((noinline)) void WriteAlignedCell(int wireType, int blockVtype, bool scaled, uint64_t word,
                                                _tagTKVARIENT* cell) {
    int vtype = 0;
    AlignedValue(wireType, blockVtype, scaled, word, vtype);
    WriteCell(cell, vtype, word, TKString{nullptr, 0}, false);
}

// Aligned records from this many cells on are written by two threads, each a part of the codes:
// the part of a second thread is worth far more than starting and joining it.
constexpr int64_t kSplitCells = 512 * 1024;

// Gives the pages of aligned blocks' rows back to the kernel as the rows are written, a step at a
// time: every block holds its rows at the same offsets, so one offset tells how far each is read.
// The page a block's rows begin in holds the end of the block before it, and is kept.
class ReadRowsGiveBack {
public:
    explicit ReadRowsGiveBack(const std::vector<const char*>& firstRows)
        : firstRows_(firstRows), givenTo_(firstRows) {}

    // Every row before `row` is read in every block, and none is read again.
    void Passed(int64_t row) {
        if (row - givenRow_ < kStepBytes) return;
        givenRow_ = row;
        for (size_t b = 0; b < firstRows_.size(); ++b) givenTo_[b] = GiveBackPages(givenTo_[b], firstRows_[b] + row);
    }

private:
    static constexpr int64_t kStepBytes = 8 * 1024;

    const std::vector<const char*>& firstRows_;
    std::vector<const char*> givenTo_;  // each block's rows are given back below this
    int64_t givenRow_ = 0;
};

// The rows of aligned blocks, each row's cells written whole at once. Every indicator has one
// block; in indicator order block b fills cell b of a row. Blocks of the same rows with 8-byte
// values lie out alike, so one offset walks them all. Only reads what it is given and writes the
// cells of the codes its rows name: two parts of the rows may be written side by side.
class AlignedRows {
    // The code and date texts that begin a row, in the lead block.
    struct RowHead {
        const char* code = nullptr;
        size_t codeLength = 0;
        const char* date = nullptr;
        size_t dateLength = 0;
    };

public:
    AlignedRows(const char* body, const std::vector<AlignedBlock>& blocks, const EntryIndex& codeIndex,
                const DateFinder& dates, int64_t codeCount, int64_t dateCount, const uint8_t* scale,
                _tagTKVARIENT* out)
        : codeIndex_(codeIndex),
          dates_(dates),
          codeCount_(codeCount),
          dateCount_(dateCount),
          indicators_(static_cast<int64_t>(blocks.size())),
          rowBytes_(blocks[0].end - blocks[0].position),
          scale_(scale),
          out_(out) {
        for (const AlignedBlock& block : blocks) {
            if (block.end - block.position != rowBytes_) alike_ = false;
            firstRows_.push_back(body + block.position);
            blockTypes_.push_back(BlockType{block.wireType, block.vtype});
            allDoubles_ = allDoubles_ && block.wireType == kWireDouble && block.vtype == TKVT_DOUBLE;
        }
    }

    // False when the blocks do not lie out alike.
    bool Alike() const { return alike_; }
    int64_t RowBytes() const { return rowBytes_; }

    // The start of the first row at or past `cut` that begins a code (the end of the rows when
    // none does), from reading the rows' texts alone. False when a row is malformed.
    bool FindCut(int64_t cut, int64_t& at) const {
        const char* lastCode = nullptr;
        size_t lastCodeLength = 0;
        for (int64_t row = 0; row < rowBytes_;) {
            int64_t position = row;
            RowHead head;
            if (!ReadHead(position, head)) return false;
            if (!SameText(head.code, head.codeLength, lastCode, lastCodeLength)) {
                if (row >= cut) {
                    at = row;
                    return true;
                }
                lastCode = head.code;
                lastCodeLength = head.codeLength;
            }
            row = position + 8;
        }
        at = rowBytes_;
        return true;
    }

    // Where the rows of a code begin near `share` of the rows, found without reading the rows before
    // it when every code's rows take as many bytes as the first code's (the usual answer): the row
    // there must be well formed, and the row before it, as long as the first code's last row, must
    // end there and name another code. -1 when the rows do not look so. A wrong guess is caught by
    // the earlier part, which must stop exactly there.
    int64_t GuessCut(double share) const {
        const char* firstCode = nullptr;
        size_t firstCodeLength = 0;
        int64_t row = 0;
        int64_t lastRowBytes = 0;
        while (row < rowBytes_) {
            int64_t position = row;
            RowHead head;
            if (!ReadHead(position, head)) return -1;
            if (firstCode == nullptr) {
                firstCode = head.code;
                firstCodeLength = head.codeLength;
            } else if (!SameText(head.code, head.codeLength, firstCode, firstCodeLength)) {
                break;
            }
            lastRowBytes = position + 8 - row;
            row = position + 8;
        }
        const int64_t codeBytes = row;
        if (codeBytes <= 0 || codeBytes >= rowBytes_ || rowBytes_ % codeBytes != 0) return -1;
        const int64_t codes = rowBytes_ / codeBytes;
        const int64_t k = std::min(std::max<int64_t>(std::llround(static_cast<double>(codes) * share), 1), codes - 1);
        const int64_t cut = k * codeBytes;
        RowHead head;
        int64_t position = cut;
        if (!ReadHead(position, head)) return -1;
        RowHead before;
        position = cut - lastRowBytes;
        if (!ReadHead(position, before) || position + 8 != cut ||
            SameText(head.code, head.codeLength, before.code, before.codeLength)) {
            return -1;
        }
        return cut;
    }

    // Writes the rows from `from` (the start of a code's rows) up to the first code that begins at
    // or past `cut`, where it stops (`end`); the dates of its codes without rows are left empty.
    // Each code it meets is claimed in `claimed` before any of its cells is written, so that two
    // parts never write the same cells: a code claimed before (by either part) ends the write.
    // False as soon as the rows are not aligned (or not well formed). Without `kWriteCells` the rows
    // are only checked, as the write would check them. `giveBack`, when given, is told each code's
    // start once the rows before it are read.
    template <bool kWriteCells = true>
    bool Write(int64_t from, int64_t cut, std::vector<std::atomic<uint8_t>>& claimed, int64_t& end,
               ReadRowsGiveBack* giveBack = nullptr) const {
        // The cells are written through types that may alias anything: what the loop reads of the
        // rows' shape is held here, where no write can reach it.
        const char* const lead = firstRows_[0];
        const int64_t rowBytes = rowBytes_;
        const int64_t indicators = indicators_;
        const int64_t codeCount = codeCount_;
        const int64_t dateCount = dateCount_;
        _tagTKVARIENT* const out = out_;
        const char* const* const firstRows = firstRows_.data();
        const BlockType* const types = blockTypes_.data();
        const bool allDoubles = allDoubles_;
        const int64_t cellBytes = indicators * static_cast<int64_t>(sizeof(_tagTKVARIENT));
        const char* lastCode = nullptr;
        size_t lastCodeLength = 0;
        int64_t code = -1;
        int32_t nextCode = 0;
        int64_t nextDate = 0;
        const uint8_t* flags = nullptr;
        int64_t row = from;
        for (; row < rowBytes;) {
            int64_t position = row;
            RowHead head;
            if (!ReadHead(lead, rowBytes, position, head)) return false;
            if (!SameText(head.code, head.codeLength, lastCode, lastCodeLength)) {
                if (row >= cut) break;
                if (kWriteCells && code >= 0) EmptyDates(code, nextDate, dateCount);
                code = FindCode(codeIndex_, std::string_view(head.code, head.codeLength), nextCode);
                if (code < 0 || claimed[static_cast<size_t>(code)].exchange(1, std::memory_order_relaxed) != 0) {
                    return false;
                }
                lastCode = head.code;
                lastCodeLength = head.codeLength;
                nextDate = 0;
                flags = scale_ != nullptr ? scale_ + code * indicators : nullptr;
                if (giveBack != nullptr) giveBack->Passed(row);
            }
            // A code's rows usually begin at the first date: its dates are tried from there.
            const int64_t date = dates_.FindFrom(static_cast<size_t>(nextDate), head.date, head.dateLength);
            if (date < nextDate) return false;  // not on the axis, repeated or out of order
            if (date > nextDate) EmptyDates(code, nextDate, date);
            nextDate = date + 1;

            _tagTKVARIENT* cells = out + (date * codeCount + code) * indicators;
            // A code's dates lie a whole date of cells apart: the lines of the dates to come are
            // asked for before they are written.
            if (kWriteCells && date + kWriteAheadDates < dateCount) {
                const char* ahead = reinterpret_cast<const char*>(cells + kWriteAheadDates * codeCount * indicators);
                for (int64_t line = 0; line < cellBytes; line += 64) __builtin_prefetch(ahead + line, 1);
            }
            // A block's cell of this row: a double that holds a value is written here; a "no value"
            // limit or another type out of line.
            const auto headBytes = static_cast<size_t>(position - row);
            auto writeCell = [&](int64_t b, const char* at) {
                if (!kWriteCells) return;
                // The blocks are read side by side, each a stream of its own through memory.
                __builtin_prefetch(at + kPrefetchAhead);
                uint64_t word = LoadBytes<uint64_t>(at + headBytes);
                if (allDoubles && !MayBeNoValue(kWireDouble, word)) {
                    if (flags != nullptr && flags[b] != 0) word = HundredTimes(word);
                    WriteCell(cells + b, TKVT_DOUBLE, word, TKString{nullptr, 0}, false);
                } else {
                    WriteAlignedCell(types[b].wireType, types[b].vtype, flags != nullptr && flags[b] != 0, word,
                                     cells + b);
                }
            };
            // The same code and date written the same way in every block: the same bytes as the
            // lead's. Each block's cell is written once its row is found alike; a row found unlike
            // ends the write, and the staged decode writes every cell again.
            writeCell(0, lead + row);
            if (headBytes >= 16 && headBytes <= 32) {
                const __m128i headFirst = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lead + row));
                const __m128i headLast = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lead + position - 16));
                for (int64_t b = 1; b < indicators; ++b) {
                    const char* at = firstRows[b] + row;
                    const __m128i same = _mm_and_si128(
                        _mm_cmpeq_epi8(headFirst, _mm_loadu_si128(reinterpret_cast<const __m128i*>(at))),
                        _mm_cmpeq_epi8(headLast, _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + headBytes - 16))));
                    if (_mm_movemask_epi8(same) != 0xFFFF) return false;
                    writeCell(b, at);
                }
            } else {
                for (int64_t b = 1; b < indicators; ++b) {
                    const char* at = firstRows[b] + row;
                    if (!SameBytes(at, lead + row, headBytes)) return false;
                    writeCell(b, at);
                }
            }
            row = position + 8;
        }
        if (kWriteCells && code >= 0) EmptyDates(code, nextDate, dateCount);
        end = row;
        return true;
    }

    const std::vector<const char*>& FirstRows() const { return firstRows_; }

    // The cells of dates [from, to) of code `c` stay empty.
    void EmptyDates(int64_t c, int64_t from, int64_t to) const {
        for (int64_t d = from; d < to; ++d) {
            _tagTKVARIENT* cells = out_ + (d * codeCount_ + c) * indicators_;
            for (int64_t i = 0; i < indicators_; ++i) WriteCell(cells + i, TKVT_EMPTY, 0, TKString{nullptr, 0}, false);
        }
    }

private:
    // The code and date of the row at `position` in the lead block, whose value must follow whole;
    // `position` is left at the value.
    inline __attribute__((always_inline)) bool ReadHead(int64_t& position, RowHead& head) const {
        return ReadHead(firstRows_[0], rowBytes_, position, head);
    }

    static inline __attribute__((always_inline)) bool ReadHead(const char* lead, int64_t rowBytes, int64_t& position,
                                                               RowHead& head) {
        return ReadRowText(lead, position, rowBytes, head.code, head.codeLength) == TK_SUCCESS &&
               head.codeLength <= kMaxAnswerText &&
               ReadRowText(lead, position, rowBytes, head.date, head.dateLength) == TK_SUCCESS &&
               head.dateLength <= kMaxAnswerText && rowBytes - position >= 8;
    }

    // How a block's numbers become cells.
    struct BlockType {
        int wireType;
        int vtype;
    };

    const EntryIndex& codeIndex_;
    const DateFinder& dates_;
    const int64_t codeCount_;
    const int64_t dateCount_;
    const int64_t indicators_;
    const int64_t rowBytes_;
    const uint8_t* scale_;
    _tagTKVARIENT* out_;
    std::vector<const char*> firstRows_;
    std::vector<BlockType> blockTypes_;
    bool allDoubles_ = true;
    bool alike_ = true;
};

// Writes the whole record from aligned blocks; a large one in two parts, the later on a thread of
// its own that ends before this returns. False as soon as the rows are not aligned (or not well
// formed): the cells written so far are then written again by the staged decode. `giveBackRead`:
// a record written in one part gives back the pages of the rows it has read (DecodeCsdBlocks).
bool DecodeAlignedBlocks(const char* body, std::vector<AlignedBlock>& blocks, const EntryIndex& codeIndex,
                         const DateFinder& dates, int64_t codeCount, int64_t dateCount, const uint8_t* scale,
                         _tagTKVARIENT* out, bool giveBackRead) {
    std::sort(blocks.begin(), blocks.end(),
              [](const AlignedBlock& x, const AlignedBlock& y) { return x.indicator < y.indicator; });
    const AlignedRows rows(body, blocks, codeIndex, dates, codeCount, dateCount, scale, out);
    if (!rows.Alike()) return false;
    std::vector<std::atomic<uint8_t>> claimed(static_cast<size_t>(codeCount));
    int64_t end = 0;
    bool aligned = true;
    const int64_t cells = codeCount * dateCount * static_cast<int64_t>(blocks.size());
    if (cells < kSplitCells && giveBackRead) {
        // Rows given back cannot be read again by the staged decode: they are all checked first.
        if (!rows.Write<false>(0, rows.RowBytes(), claimed, end) || end != rows.RowBytes()) return false;
        for (std::atomic<uint8_t>& code : claimed) code.store(0, std::memory_order_relaxed);
        ReadRowsGiveBack giveBack(rows.FirstRows());
        aligned = rows.Write(0, rows.RowBytes(), claimed, end, &giveBack) && end == rows.RowBytes();
    } else if (cells < kSplitCells) {
        aligned = rows.Write(0, rows.RowBytes(), claimed, end) && end == rows.RowBytes();
    } else {
        // The later part starts a little late: it is cut a little long. Unless the cut can be told
        // from the first code's rows, the later part first reads the rows' texts as far as the cut:
        // it is then cut a little short.
        int64_t cut = rows.GuessCut(0.52);
        const bool guessed = cut >= 0;
        if (!guessed) cut = rows.RowBytes() / 2 - rows.RowBytes() / 16;
        int64_t laterFrom = cut;
        int64_t laterEnd = 0;
        bool laterAligned = false;
        const auto writeLater = [&] {
            laterAligned = (guessed || rows.FindCut(cut, laterFrom)) &&
                           rows.Write(laterFrom, rows.RowBytes(), claimed, laterEnd);
        };
        std::thread later;
        try {
            later = std::thread(writeLater);
        } catch (...) {
            writeLater();  // no thread to be had: the same work in a row
        }
        aligned = rows.Write(0, cut, claimed, end);
        if (later.joinable()) later.join();
        aligned = aligned && laterAligned && end == laterFrom && laterEnd == rows.RowBytes();
    }
    if (!aligned) return false;
    for (int64_t c = 0; c < codeCount; ++c) {
        if (claimed[static_cast<size_t>(c)].load(std::memory_order_relaxed) == 0) rows.EmptyDates(c, 0, dateCount);
    }
    return true;
}

}  // namespace

int DecodeCsdBlocks(_tagTKDATA* record, const char* body, int64_t length, bool cutNameAtHash,
                    CsdDateSet* answeredDates, const std::vector<uint8_t>* percentSeries, bool giveBackRead) {
    clistchunkwraper* arena = nullptr;
    if (const int code = CheckBlockAnswer(record, body, length, arena); code != 0) return code;

    const int64_t codeCount = record->codeArray.size;
    const int64_t indicatorCount = record->indicatorArray.size;
    const int64_t dateCount = record->dateArray.size;
    const int64_t cells = codeCount * indicatorCount * dateCount;
    // The sweep writes every byte of every cell: the values are not zeroed first, and the record
    // shows them only once they are written.
    _tagTKVARIENT* values = nullptr;
    if (cells <= 0 || cells > INT32_MAX || !arena->AllocValuesForWrite(&values, cells)) return TK_ERR_OUT_OF_MEMORY;

    const bool scale = percentSeries != nullptr &&
                       static_cast<int64_t>(percentSeries->size()) == codeCount * indicatorCount;
    const uint8_t* scaleFlags = scale ? percentSeries->data() : nullptr;
    const EntryIndex codes(record->codeArray);
    DateFinder dates(record->dateArray);

    // The dates the answer holds are collected by the staged decode alone.
    std::vector<AlignedBlock> aligned;
    if (answeredDates == nullptr && FindAlignedBlocks(*record, body, length, cutNameAtHash, aligned) &&
        DecodeAlignedBlocks(body, aligned, codes, dates, codeCount, dateCount, scaleFlags, values, giveBackRead)) {
        record->valueArray = values;
        record->valueCount = static_cast<int>(cells);
        return TK_SUCCESS;
    }
    dates.Restart();

    CsdStage stage;
    if (!stage.Allocate(indicatorCount, codeCount, dateCount)) return TK_ERR_OUT_OF_MEMORY;
    BlockRows rows(codes, dates, *arena, body, stage, answeredDates);

    int64_t position = kAnswerHeadBytes;
    while (position < length) {
        AnswerBlock block;
        if (int code = ReadAnswerBlockHead(body, length, position, block)) return code;
        if (block.name.size() > kMaxAnswerText || block.columns.size() != 3) return TK_ERR_PARSE_DATA;
        std::string_view name = block.name;
        if (cutNameAtHash) {
            const size_t hash = name.rfind('#');
            if (hash != std::string_view::npos) name = name.substr(0, hash);
        }
        const int indicator = FindIndicator(record->indicatorArray, name);
        const int numberType = VariantTypeOfWire(block.columns[2].wireType);

        int code = TK_SUCCESS;
        switch (numberType != 0 ? FixedNumberBytes(numberType) : 0) {
            case 1: code = rows.Read<1>(block, indicator, position); break;
            case 2: code = rows.Read<2>(block, indicator, position); break;
            case 4: code = rows.Read<4>(block, indicator, position); break;
            case 8: code = rows.Read<8>(block, indicator, position); break;
            default: code = rows.Read<0>(block, indicator, position); break;
        }
        if (code != TK_SUCCESS) return code;
        if (position != block.end) return TK_ERR_PARSE_DATA;
    }
    stage.Sweep(indicatorCount, codeCount, dateCount, scaleFlags, values);
    record->valueArray = values;
    record->valueCount = static_cast<int>(cells);
    return TK_SUCCESS;
}

}  // namespace tavrin
