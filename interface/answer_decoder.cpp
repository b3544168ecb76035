#include "interface/answer_decoder.h"

#include <gmp.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>

#include "core/text_helpers.h"

namespace tavrin {
namespace {

constexpr TKErrorCode kNoRoom = TK_ERR_OUT_OF_MEMORY;
constexpr TKErrorCode kNoData = TK_ERR_NO_DATA;

// "No value" limits of the floating types, a little below the types' largest values.
constexpr double kDecimalLimit = 7.922816251426434e28;  // 2^96
constexpr double kDoubleLimit = 1.79769e308;
constexpr double kFloatLimit = 3.40282e38;

constexpr int kMaxVarintBytes = 5;

template <typename T>
T Load(const char* bytes) {
    T value;
    std::memcpy(&value, bytes, sizeof value);  // the wire is little-endian, as the host
    return value;
}

int FixedWireSize(int wireType);
bool Fits(int64_t position, int64_t size, int64_t end) { return position >= 0 && size >= 0 && size <= end - position; }
void SetEmpty(_tagTKVARIENT& variant);
TKErrorCode ReadFixed(const char* body, int64_t& position, int wireType, int64_t blockEnd, unsigned char raw[8]);
TKErrorCode ReadByteString(clistchunkwraper& arena, const char* body, int64_t& position, int64_t blockEnd,
                           _tagTKVARIENT& variant);
TKErrorCode ReadDecimalValue(const char* body, int64_t& position, int64_t blockEnd, _tagTKVARIENT& variant);
bool DecimalInRange(const char* bytes, double& value);
TKErrorCode ReadTextVariant(clistchunkwraper& arena, const char* body, int64_t& position, int64_t blockEnd,
                            bool cutAtBlank, bool asDigitText, _tagTKVARIENT& variant);
std::string NumberText(int wireType, const unsigned char raw[8]);
bool ScanAsciiText(std::string_view text, bool cutAtBlank, size_t& kept);
inline void CopyShortText(char* target, const char* source, size_t size);
size_t LengthToZero(const std::string& text);
enum class AsciiCopy { Copied, Empty, NotAscii, NoRoom };
AsciiCopy CopyAsciiText(clistchunkwraper& arena, std::string_view raw, bool cutAtBlank, TKString& entry);
AsciiCopy CopyKeptText(clistchunkwraper& arena, const char* text, size_t kept, TKString& entry);
bool ToAnsiText(std::string_view utf8, std::string& storage, std::string_view& text);
std::string_view CutAtBlank(std::string_view text) { return text.substr(0, text.find(' ')); }

#if defined(__SSE2__)
// Two 8-byte words as one 16-byte vector, low word first, built in registers: words gathered on
// the stack first would stall on being read back as a whole.
inline __m128i WordPair(uint64_t low, uint64_t high) {
#if defined(__x86_64__)
    return _mm_unpacklo_epi64(_mm_cvtsi64_si128(static_cast<long long>(low)),
                              _mm_cvtsi64_si128(static_cast<long long>(high)));
#else
    return _mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low));
#endif
}
#endif

// A whole value: every field and both padding words written, so that the value reads the same as
// one carved zero and then filled.
inline void WriteWholeValue(_tagTKVARIENT& variant, int vtype, uint64_t bits, char* bytes, int length) {
    static_assert(sizeof(_tagTKVARIENT) == 32 && offsetof(_tagTKVARIENT, value) == 8 &&
                      offsetof(_tagTKVARIENT, buffer) == 16,
                  "a value is four 8-byte words");
    const uint64_t typeWord = static_cast<uint32_t>(vtype);
    const uint64_t bytesWord = reinterpret_cast<uintptr_t>(bytes);
    const uint64_t lengthWord = static_cast<uint32_t>(length);
    char* target = reinterpret_cast<char*>(&variant);
#if defined(__SSE2__)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(target), WordPair(typeWord, bits));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(target + 16), WordPair(bytesWord, lengthWord));
#else
    std::memcpy(target, &typeWord, 8);
    std::memcpy(target + 8, &bits, 8);
    std::memcpy(target + 16, &bytesWord, 8);
    std::memcpy(target + 24, &lengthWord, 8);
#endif
}

// A whole text value: its first half is the same for every text, a constant vector; the bytes
// and length go in as plain words rather than a vector built from them.
inline void WriteTextValue(_tagTKVARIENT& variant, char* bytes, int length) {
    const uint64_t bytesWord = reinterpret_cast<uintptr_t>(bytes);
    const uint64_t lengthWord = static_cast<uint32_t>(length);
    char* target = reinterpret_cast<char*>(&variant);
#if defined(__SSE2__)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(target), _mm_cvtsi32_si128(TKVT_TEXT));
#else
    const uint64_t typeWord = TKVT_TEXT;
    const uint64_t zero = 0;
    std::memcpy(target, &typeWord, 8);
    std::memcpy(target + 8, &zero, 8);
#endif
    std::memcpy(target + 16, &bytesWord, 8);
    std::memcpy(target + 24, &lengthWord, 8);
}

// A whole text entry, its padding written as zero.
inline void WriteWholeEntry(TKString& entry, char* bytes, int length) {
    static_assert(sizeof(TKString) == 16 && offsetof(TKString, length) == 8, "an entry is two 8-byte words");
    const uint64_t bytesWord = reinterpret_cast<uintptr_t>(bytes);
    const uint64_t lengthWord = static_cast<uint32_t>(length);
#if defined(__SSE2__)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&entry), WordPair(bytesWord, lengthWord));
#else
    char* target = reinterpret_cast<char*>(&entry);
    std::memcpy(target, &bytesWord, 8);
    std::memcpy(target + 8, &lengthWord, 8);
#endif
}

// The "no value" limit of each number type; one-byte types have none.
template <typename T>
bool IsEmptyNumber(T value) {
    if constexpr (std::is_floating_point_v<T>) {
        const double limit = sizeof(T) == sizeof(float) ? kFloatLimit : kDoubleLimit;
        return value >= limit || value <= -limit;
    } else if constexpr (sizeof(T) == 1) {
        return false;
    } else {
        return value == std::numeric_limits<T>::max() ||
               (std::is_signed_v<T> && value == std::numeric_limits<T>::min());
    }
}

// One fixed-size number into the low end of the value, or an empty value at its limit. Typed, so
// that the bulk of an answer's cells costs a load and a store each.
template <typename T>
TKErrorCode ReadNumber(const char* body, int64_t& position, int64_t blockEnd, int vtype, _tagTKVARIENT& variant) {
    if (!Fits(position, sizeof(T), blockEnd)) return kMalformed;
    const T value = Load<T>(body + position);
    position += sizeof(T);
    variant.value.uint64Value = 0;
    if (IsEmptyNumber(value)) {
        variant.vtype = TKVT_EMPTY;
    } else {
        std::memcpy(variant.value.raw, &value, sizeof value);
        variant.vtype = vtype;
    }
    return kOk;
}

// The number at `bytes` as a whole value: the value and its vtype, or an empty value at the
// type's limit.
template <typename T>
void WriteNumberValue(const char* bytes, int vtype, _tagTKVARIENT& variant) {
    const T value = Load<T>(bytes);
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof value);
    const bool empty = IsEmptyNumber(value);
    WriteWholeValue(variant, empty ? TKVT_EMPTY : vtype, empty ? 0 : bits, nullptr, 0);
}

}  // namespace

TKErrorCode CheckAnswerBody(const char* body, int64_t length) {
    if (body == nullptr || length < 1) return kInternal;
    if (length < kAnswerHeadBytes) return kMalformed;
    if (length == kAnswerHeadBytes) return kNoData;
    return kOk;
}

// ---- Blocks --------------------------------------------------------------------------------

TKErrorCode ReadAnswerBlockHead(const char* body, int64_t length, int64_t& position, AnswerBlock& block) {
    if (!Fits(position, 8, length)) return kMalformed;
    const int64_t blockLength = Load<int64_t>(body + position);
    position += 8;
    if (!Fits(position, blockLength, length)) return kMalformed;
    block.end = position + blockLength;

    std::string_view name;
    if (TKErrorCode code = ReadVarintText(body, position, block.end, name)) return code;
    block.name.assign(name.data(), name.size());

    if (!Fits(position, 2, block.end)) return kMalformed;
    const int16_t descriptorLength = Load<int16_t>(body + position);
    position += 2;
    if (!Fits(position, descriptorLength, block.end)) return kMalformed;
    const int64_t descriptorEnd = position + descriptorLength;

    block.columns.clear();
    while (position < descriptorEnd) {
        std::string_view columnName;
        if (TKErrorCode code = ReadVarintText(body, position, descriptorEnd, columnName)) return code;
        if (position >= descriptorEnd) return kMalformed;  // the type byte is missing
        AnswerColumn column;
        column.name.assign(columnName.data(), columnName.size());
        column.wireType = static_cast<unsigned char>(body[position++]);
        block.columns.push_back(std::move(column));
    }
    block.valuesStart = position;
    return kOk;
}

TKErrorCode ParseAnswerTables(const char* body, int64_t length, AnswerTableList& list) {
    TKErrorCode code = CheckAnswerBody(body, length);
    if (code == kInternal) return list.code = code;
    list.bodyLength = length;
    if (code != kOk) return list.code = code;
    std::memcpy(list.head, body, kAnswerHeadBytes);

    try {
        int64_t position = kAnswerHeadBytes;
        while (position < length) {
            auto table = std::make_unique<AnswerTable>();
            AnswerBlock block;
            if ((code = ReadAnswerBlockHead(body, length, position, block)) != kOk) return list.code = code;
            table->name = std::move(block.name);
            for (AnswerColumn& column : block.columns) {
                table->columnNames.push_back(std::move(column.name));
                table->columnTypes.push_back(column.wireType);
            }
            if (table->columnTypes.empty() && position != block.end) return list.code = kMalformed;
            while (position < block.end) {
                for (int wireType : table->columnTypes) {
                    table->cells.emplace_back();
                    code = ReadAnswerCell(body, position, wireType, block.end, table->cells.back());
                    if (code != kOk) return list.code = code;
                }
            }
            if (position != block.end) return list.code = kMalformed;
            // Decimal cells now hold doubles.
            std::replace(table->columnTypes.begin(), table->columnTypes.end(), static_cast<int>(kWireDecimal),
                         static_cast<int>(kWireDouble));
            list.tables.push_back(std::move(table));
        }
    } catch (const std::bad_alloc&) {
        return list.code = kNoRoom;
    }
    return list.code = kOk;
}

TKErrorCode ReadAnswerCell(const char* body, int64_t& position, int wireType, int64_t blockEnd, AnswerCell& cell) {
    cell.value = {};
    cell.text.clear();
    if (IsTextWire(wireType)) {
        std::string_view raw;
        if (TKErrorCode code = ReadVarintText(body, position, blockEnd, raw)) return code;
        if (wireType == kWireDateText) raw = CutAtBlank(raw);
        std::string_view text;
        if (!ToAnsiText(raw, cell.text, text)) return kNoRoom;
        if (text.data() != cell.text.data()) cell.text.assign(text.data(), text.size());
        return kOk;
    }
    if (wireType == kWireDecimal) {
        if (!Fits(position, kDecimalBytes, blockEnd)) return kMalformed;
        cell.value.doubleValue = DecimalBytesToDouble(body + position);
        position += kDecimalBytes;
        return kOk;
    }
    if (FixedWireSize(wireType) > 0) return ReadFixed(body, position, wireType, blockEnd, cell.value.raw);
    // A byte string or a value-less byte: skipped, the cell stays empty.
    return SkipAnswerValue(body, position, wireType, blockEnd);
}

// ---- Single values -------------------------------------------------------------------------

bool ReadVarint(const char* body, int64_t& position, int64_t end, int32_t& value) {
    uint32_t result = 0;
    int64_t at = position;
    for (int group = 0; group < kMaxVarintBytes; ++group) {
        if (at < 0 || at >= end) return false;
        const auto byte = static_cast<unsigned char>(body[at++]);
        result |= static_cast<uint32_t>(byte & 0x7F) << (7 * group);
        if ((byte & 0x80) == 0) break;  // a fifth byte ends the number whatever its top bit
    }
    position = at;
    value = static_cast<int32_t>(result);
    return true;
}

TKErrorCode ReadVarintText(const char* body, int64_t& position, int64_t end, std::string_view& text) {
    int32_t length = 0;
    if (!ReadVarint(body, position, end, length)) return kMalformed;
    if (!Fits(position, length, end)) return kMalformed;
    text = std::string_view(body + position, static_cast<size_t>(length));
    position += length;
    return kOk;
}

TKErrorCode SkipAnswerValue(const char* body, int64_t& position, int wireType, int64_t blockEnd) {
    if (IsTextWire(wireType)) {
        std::string_view ignored;
        return ReadVarintText(body, position, blockEnd, ignored);
    }
    if (wireType == kWireBytes) {
        if (!Fits(position, 4, blockEnd)) return kMalformed;
        const int32_t length = Load<int32_t>(body + position);
        if (!Fits(position + 4, length, blockEnd)) return kMalformed;
        position += 4 + static_cast<int64_t>(length);
        return kOk;
    }
    int size = FixedWireSize(wireType);
    if (wireType == kWireDecimal) size = static_cast<int>(kDecimalBytes);
    if (wireType == kWireNone) size = 1;
    if (size <= 0 || !Fits(position, size, blockEnd)) return kMalformed;
    position += size;
    return kOk;
}

TKErrorCode ReadValue(clistchunkwraper& arena, const char* body, int64_t& position, int wireType, int64_t blockEnd,
                      _tagTKVARIENT& variant) {
    if (IsTextWire(wireType)) {
        return ReadTextVariant(arena, body, position, blockEnd, wireType == kWireDateText, false, variant);
    }
    if (wireType == kWireBytes) return ReadByteString(arena, body, position, blockEnd, variant);
    if (wireType == kWireDecimal) return ReadDecimalValue(body, position, blockEnd, variant);
    if (wireType == kWireNone) return SkipAnswerValue(body, position, wireType, blockEnd);

    switch (wireType) {
        case kWireBool: return ReadNumber<uint8_t>(body, position, blockEnd, TKVT_BOOL, variant);
        case kWireByte: return ReadNumber<uint8_t>(body, position, blockEnd, TKVT_BYTE, variant);
        case kWireChar: return ReadNumber<int8_t>(body, position, blockEnd, TKVT_CHAR, variant);
        case kWireDouble: return ReadNumber<double>(body, position, blockEnd, TKVT_DOUBLE, variant);
        case kWireFloat: return ReadNumber<float>(body, position, blockEnd, TKVT_FLOAT, variant);
        case kWireInt: return ReadNumber<int32_t>(body, position, blockEnd, TKVT_INT, variant);
        case kWireInt64: return ReadNumber<int64_t>(body, position, blockEnd, TKVT_INT64, variant);
        case kWireShort: return ReadNumber<int16_t>(body, position, blockEnd, TKVT_SHORT, variant);
        case kWireUInt: return ReadNumber<uint32_t>(body, position, blockEnd, TKVT_UINT, variant);
        case kWireUInt64: return ReadNumber<uint64_t>(body, position, blockEnd, TKVT_UINT64, variant);
        case kWireUShort: return ReadNumber<uint16_t>(body, position, blockEnd, TKVT_USHORT, variant);
        default: return kMalformed;
    }
}

namespace {

// How ReadAnswerRows reads a column.
enum class ColumnRead { Number, Decimal, Nothing, Text, Other };

// Writes `rows` numbers of one column, `sourceStride` bytes apart, into values `valueStride` apart.
using NumberColumnWriter = void (*)(const char* first, int64_t sourceStride, int vtype, _tagTKVARIENT* values,
                                    int64_t valueStride, int64_t rows);

#if defined(__SSE2__)
// Doubles lying one after another into as many values, two per step: both tested against the
// limit in one compare and written as four 16-byte stores, for the most common block of all.
void WriteDoubleRun(const char* first, int vtype, _tagTKVARIENT* values, int64_t count) {
    const __m128d limit = _mm_set1_pd(kDoubleLimit);
    const __m128d signBits = _mm_set1_pd(-0.0);
    const __m128i type = _mm_set1_epi64x(static_cast<uint32_t>(vtype));
    const __m128i zero = _mm_setzero_si128();
    int64_t i = 0;
    for (; i + 2 <= count; i += 2) {
        const __m128d value = _mm_loadu_pd(reinterpret_cast<const double*>(first + i * 8));
        // At or beyond the limit on either side; a NaN compares false and stays a value, as in
        // IsEmptyNumber.
        const __m128i empty = _mm_castpd_si128(_mm_cmpge_pd(_mm_andnot_pd(signBits, value), limit));
        const __m128i bits = _mm_andnot_si128(empty, _mm_castpd_si128(value));
        const __m128i types = _mm_andnot_si128(empty, type);
        char* target = reinterpret_cast<char*>(values + i);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(target), _mm_unpacklo_epi64(types, bits));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(target + 16), zero);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(target + 32), _mm_unpackhi_epi64(types, bits));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(target + 48), zero);
    }
    if (i < count) WriteNumberValue<double>(first + i * 8, vtype, values[i]);
}
#endif

template <typename T>
void WriteNumberColumn(const char* first, int64_t sourceStride, int vtype, _tagTKVARIENT* values,
                       int64_t valueStride, int64_t rows) {
#if defined(__SSE2__)
    if constexpr (std::is_same_v<T, double>) {
        if (sourceStride == sizeof(double) && valueStride == 1) return WriteDoubleRun(first, vtype, values, rows);
    }
#endif
    for (int64_t row = 0; row < rows; ++row) {
        WriteNumberValue<T>(first + row * sourceStride, vtype, values[row * valueStride]);
    }
}

NumberColumnWriter NumberColumnWriterOf(int wireType) {
    switch (wireType) {
        case kWireBool:
        case kWireByte: return &WriteNumberColumn<uint8_t>;
        case kWireChar: return &WriteNumberColumn<int8_t>;
        case kWireDouble: return &WriteNumberColumn<double>;
        case kWireFloat: return &WriteNumberColumn<float>;
        case kWireInt: return &WriteNumberColumn<int32_t>;
        case kWireInt64: return &WriteNumberColumn<int64_t>;
        case kWireShort: return &WriteNumberColumn<int16_t>;
        case kWireUInt: return &WriteNumberColumn<uint32_t>;
        case kWireUInt64: return &WriteNumberColumn<uint64_t>;
        case kWireUShort: return &WriteNumberColumn<uint16_t>;
        default: return nullptr;
    }
}

struct ColumnPlan {
    ColumnRead read = ColumnRead::Other;
    int wireType = 0;
    int vtype = 0;
    int64_t size = 0;    // bytes of a fixed-size value; 0 for texts and byte strings
    int64_t offset = 0;  // of the value in a row of fixed-size values
    NumberColumnWriter writeNumbers = nullptr;
};

// Rows read per pass of the typed column loops: their values stay in the cache between columns.
// The values are written in place with ordinary stores: on these machines stores that bypass the
// cache, or a staging area streamed out, come slower than plain stores into the arena's warm
// pages, at every answer size.
constexpr int64_t kRowsPerPass = 64;

std::vector<ColumnPlan> PlanColumns(const AnswerBlock& block, int64_t& rowBytes) {
    std::vector<ColumnPlan> plan(block.columns.size());
    rowBytes = 0;
    for (size_t c = 0; c < plan.size(); ++c) {
        ColumnPlan& column = plan[c];
        column.wireType = block.columns[c].wireType;
        column.vtype = VariantTypeOfWire(column.wireType);
        column.writeNumbers = NumberColumnWriterOf(column.wireType);
        if (column.writeNumbers != nullptr) {
            column.read = ColumnRead::Number;
            column.size = FixedWireSize(column.wireType);
        } else if (column.wireType == kWireDecimal) {
            column.read = ColumnRead::Decimal;
            column.size = kDecimalBytes;
        } else if (column.wireType == kWireNone) {
            column.read = ColumnRead::Nothing;
            column.size = 1;
        } else if (IsTextWire(column.wireType)) {
            column.read = ColumnRead::Text;
        }
        column.offset = rowBytes;
        rowBytes = column.size > 0 && rowBytes >= 0 ? rowBytes + column.size : -1;  // -1: rows vary in size
    }
    return plan;
}

void WriteDecimalValue(const char* bytes, _tagTKVARIENT& variant) {
    double value = 0;
    uint64_t bits = 0;
    const bool inRange = DecimalInRange(bytes, value);
    std::memcpy(&bits, &value, sizeof bits);
    WriteWholeValue(variant, inRange ? TKVT_DOUBLE : TKVT_EMPTY, inRange ? bits : 0, nullptr, 0);
}

// Rows of fixed-size values only. When every column has one number type the values lie in the
// body as one array, read by one typed loop; otherwise each pass takes kRowsPerPass rows and
// fills them column by column.
TKErrorCode ReadFixedRows(const char* body, int64_t& position, int64_t blockEnd, const std::vector<ColumnPlan>& plan,
                          int64_t rowBytes, _tagTKVARIENT* values, int64_t count) {
    const int64_t columns = static_cast<int64_t>(plan.size());
    const int64_t bytes = blockEnd - position;
    if (bytes % rowBytes != 0 || bytes / rowBytes != count / columns || count % columns != 0) return kMalformed;
    const int64_t rows = bytes / rowBytes;
    const ColumnPlan& firstColumn = plan.front();
    const bool oneNumberType = std::all_of(plan.begin(), plan.end(), [&](const ColumnPlan& column) {
        return column.read == ColumnRead::Number && column.wireType == firstColumn.wireType;
    });
    if (oneNumberType) {
        firstColumn.writeNumbers(body + position, firstColumn.size, firstColumn.vtype, values, 1, count);
        position = blockEnd;
        return kOk;
    }
    for (int64_t first = 0; first < rows; first += kRowsPerPass) {
        const int64_t passRows = std::min(kRowsPerPass, rows - first);
        const char* rowStart = body + position + first * rowBytes;
        _tagTKVARIENT* rowValues = values + first * columns;
        for (int64_t c = 0; c < columns; ++c) {
            const ColumnPlan& column = plan[static_cast<size_t>(c)];
            const char* source = rowStart + column.offset;
            if (column.read == ColumnRead::Number) {
                column.writeNumbers(source, rowBytes, column.vtype, rowValues + c, columns, passRows);
            } else {
                for (int64_t row = 0; row < passRows; ++row) {
                    _tagTKVARIENT& variant = rowValues[c + row * columns];
                    if (column.read == ColumnRead::Decimal) {
                        WriteDecimalValue(source + row * rowBytes, variant);
                    } else {
                        WriteWholeValue(variant, TKVT_EMPTY, 0, nullptr, 0);
                    }
                }
            }
        }
    }
    position = blockEnd;
    return kOk;
}

// Texts up to this size with as many bytes readable from their start are scanned in one compare.
constexpr int64_t kShortTextBytes = 16;
static_assert(kShortTextBytes <= ArenaCursor::kSlack, "a short text is stored in one 16-byte move");

// Most texts of an answer: a one-byte length of at most kShortTextBytes, that many bytes readable
// from the text's first byte, and ASCII. The bytes are loaded once, tested for ASCII, zero bytes
// and blanks in one vector, stored in one 16-byte move into a piece from the cursor and ended by
// a NUL. False, with nothing written and `position` unchanged, for any other text or when the
// cursor has no room; ReadTextValue then reads it.
inline __attribute__((always_inline)) bool ReadShortText(ArenaCursor& cursor, const char* body,
                                                         int64_t& position, int64_t blockEnd, bool cutAtBlank,
                                                         _tagTKVARIENT& variant) {
#if defined(__SSE2__)
    if (blockEnd - position <= kShortTextBytes) return false;
    const auto length = static_cast<unsigned char>(body[position]);
    if (length > kShortTextBytes) return false;
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(body + position + 1));
    const unsigned inText = (1u << length) - 1;
    if ((static_cast<unsigned>(_mm_movemask_epi8(bytes)) & inText) != 0) return false;
    unsigned stops = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_setzero_si128())));
    if (cutAtBlank) stops |= static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(' '))));
    const auto kept = static_cast<int>(__builtin_ctz((stops & inText) | (1u << length)));
    if (__builtin_expect(kept == 0, 0)) {
        WriteWholeValue(variant, TKVT_EMPTY, 0, nullptr, 0);
    } else {
        char* piece = cursor.Take(kept + 1);
        if (piece == nullptr) return false;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(piece), bytes);
        piece[kept] = '\0';
        WriteTextValue(variant, piece, kept + 1);
    }
    position += 1 + length;
    return true;
#else
    (void)cursor, (void)body, (void)position, (void)blockEnd, (void)cutAtBlank, (void)variant;
    return false;
#endif
}

// A text value written whole; a text that is not ASCII goes the converting way of ReadValue.
TKErrorCode ReadTextValue(clistchunkwraper& arena, const char* body, int64_t& position, int64_t blockEnd,
                          int wireType, _tagTKVARIENT& variant) {
    const int64_t start = position;
    std::string_view raw;
    if (position >= 0 && position < blockEnd && (body[position] & 0x80) == 0) {
        // A one-byte length, as most texts have.
        const int64_t length = body[position];
        if (length > blockEnd - position - 1) return kMalformed;
        raw = std::string_view(body + position + 1, static_cast<size_t>(length));
        position += 1 + length;
    } else if (TKErrorCode code = ReadVarintText(body, position, blockEnd, raw)) {
        return code;
    }
    TKString entry{};
    switch (CopyAsciiText(arena, raw, wireType == kWireDateText, entry)) {
        case AsciiCopy::Copied: WriteWholeValue(variant, TKVT_TEXT, 0, entry.pChar, entry.length); return kOk;
        case AsciiCopy::Empty: WriteWholeValue(variant, TKVT_EMPTY, 0, nullptr, 0); return kOk;
        case AsciiCopy::NoRoom: return kNoRoom;
        case AsciiCopy::NotAscii: break;
    }
    position = start;
    WriteWholeValue(variant, TKVT_EMPTY, 0, nullptr, 0);
    return ReadValue(arena, body, position, wireType, blockEnd, variant);
}

// ReadTextValue that throws nothing (an allocation that fails is 10000003): a row loop that calls
// only functions that cannot throw needs no cleanup path, which would keep its cursor in memory.
TKErrorCode ReadTextValueNoThrow(clistchunkwraper& arena, const char* body, int64_t& position, int64_t blockEnd,
                                 int wireType, _tagTKVARIENT& variant) noexcept {
    try {
        return ReadTextValue(arena, body, position, blockEnd, wireType, variant);
    } catch (const std::bad_alloc&) {
        return kNoRoom;
    }
}

// One text value: ReadShortText, else ReadTextValue with the cursor closed. The slow way reads
// from a copy of the position, and this is inlined whole, so that neither the caller's position nor
// its cursor ever has its address taken and both stay in registers.
inline __attribute__((always_inline)) TKErrorCode ReadText(ArenaCursor& cursor, clistchunkwraper& arena,
                                                           const char* body, int64_t& at, int64_t blockEnd,
                                                           int wireType, bool cutAtBlank,
                                                           _tagTKVARIENT& variant) {
    if (__builtin_expect(ReadShortText(cursor, body, at, blockEnd, cutAtBlank, variant), 1)) return kOk;
    cursor.Close();
    int64_t slow = at;
    const TKErrorCode code = ReadTextValueNoThrow(arena, body, slow, blockEnd, wireType, variant);
    at = slow;
    return code;
}

// How a row loop ended: its own error, else 10000004 unless every value was written.
TKErrorCode RowsResult(TKErrorCode code, const _tagTKVARIENT* next, const _tagTKVARIENT* end) {
    if (code != kOk) return code;
    return next == end ? kOk : kMalformed;
}

// Rows whose every column is a text of one wire type, the shape of code and name lists: one flat
// loop over the values, with the checks of ReadVaryingRows (a row begins only with room for a
// whole one; the block ends exactly after the last value). A function of its own, with the cut
// rule fixed, so that the loop keeps its state in registers.
template <bool kCutAtBlank>
__attribute__((noinline)) TKErrorCode ReadTextRows(clistchunkwraper& arena, const char* body, int64_t& position,
                                                   int64_t blockEnd, int wireType, int64_t columns,
                                                   _tagTKVARIENT* values, int64_t count) {
    ArenaCursor cursor(arena);
    int64_t at = position;
    _tagTKVARIENT* variant = values;
    _tagTKVARIENT* rowEnd = values;
    _tagTKVARIENT* const end = values + count;
    TKErrorCode code = kOk;
    while (at < blockEnd) {
        if (variant == rowEnd) {
            if (end - variant < columns) {
                code = kMalformed;
                break;
            }
            rowEnd = variant + columns;
        }
        code = ReadText(cursor, arena, body, at, blockEnd, wireType, kCutAtBlank, *variant);
        if (code != kOk) break;
        ++variant;
    }
    position = at;
    return RowsResult(code, variant, end);
}

// Rows with texts or byte strings: value after value; numbers by their column's typed writer,
// short texts by ReadShortText through one cursor, other texts by ReadTextValue, any other value
// emptied whole and read by ReadValue. The cursor is closed before every other carve. The read
// position is a local whose address never leaves: a caller's variable would be reloaded after
// every store of a value, which might alias it.
TKErrorCode ReadVaryingRows(clistchunkwraper& arena, const char* body, int64_t& position, int64_t blockEnd,
                            const std::vector<ColumnPlan>& plan, _tagTKVARIENT* values, int64_t count) {
    const auto columns = static_cast<int64_t>(plan.size());
    ArenaCursor cursor(arena);
    int64_t at = position;
    _tagTKVARIENT* variant = values;
    _tagTKVARIENT* const end = values + count;
    TKErrorCode code = kOk;
    while (code == kOk && at < blockEnd) {
        if (end - variant < columns) {
            code = kMalformed;
            break;
        }
        for (const ColumnPlan& column : plan) {
            if (column.read == ColumnRead::Text) {
                code = ReadText(cursor, arena, body, at, blockEnd, column.wireType, column.wireType == kWireDateText,
                                *variant);
            } else if (column.read == ColumnRead::Number) {
                if (!Fits(at, column.size, blockEnd)) {
                    code = kMalformed;
                } else {
                    column.writeNumbers(body + at, 0, column.vtype, variant, 1, 1);
                    at += column.size;
                }
            } else {
                cursor.Close();
                WriteWholeValue(*variant, TKVT_EMPTY, 0, nullptr, 0);
                int64_t slow = at;
                code = ReadValue(arena, body, slow, column.wireType, blockEnd, *variant);
                at = slow;
            }
            if (code != kOk) break;
            ++variant;
        }
    }
    position = at;
    return RowsResult(code, variant, end);
}

}  // namespace

TKErrorCode ReadAnswerRows(clistchunkwraper& arena, const char* body, int64_t& position, const AnswerBlock& block,
                           _tagTKVARIENT* values, int64_t count) {
    if (block.columns.empty()) return position == block.end && count == 0 ? kOk : kMalformed;
    if (!Fits(position, 0, block.end) || count < 0) return kMalformed;
    int64_t rowBytes = 0;
    const std::vector<ColumnPlan> plan = PlanColumns(block, rowBytes);
    if (rowBytes > 0) return ReadFixedRows(body, position, block.end, plan, rowBytes, values, count);
    const int firstType = plan.front().wireType;
    const bool oneTextType = std::all_of(plan.begin(), plan.end(), [&](const ColumnPlan& column) {
        return column.read == ColumnRead::Text && column.wireType == firstType;
    });
    if (oneTextType) {
        const auto columns = static_cast<int64_t>(plan.size());
        return firstType == kWireDateText
                   ? ReadTextRows<true>(arena, body, position, block.end, firstType, columns, values, count)
                   : ReadTextRows<false>(arena, body, position, block.end, firstType, columns, values, count);
    }
    return ReadVaryingRows(arena, body, position, block.end, plan, values, count);
}

TKErrorCode ReadValueAsText(clistchunkwraper& arena, const char* body, int64_t& position, int wireType,
                            int64_t blockEnd, _tagTKVARIENT& variant) {
    if (IsTextWire(wireType)) return ReadTextVariant(arena, body, position, blockEnd, false, true, variant);
    const bool isNumber = FixedWireSize(wireType) > 1;  // 7 to 11 and 13 to 15
    if (!isNumber) return ReadValue(arena, body, position, wireType, blockEnd, variant);

    unsigned char raw[8] = {};
    if (TKErrorCode code = ReadFixed(body, position, wireType, blockEnd, raw)) return code;
    if (IsEmptyLimitValue(wireType, raw)) {
        SetEmpty(variant);
        return kOk;
    }
    try {
        const std::string encoded = EncodeDigitText(NumberText(wireType, raw));
        SetEmpty(variant);
        if (TKErrorCode code = CopyTextToEntry(arena, encoded, variant.buffer)) return code;
        variant.vtype = TKVT_TEXT;
        return kOk;
    } catch (const std::bad_alloc&) {
        return kNoRoom;
    }
}

TKErrorCode ReadStringValue(clistchunkwraper& arena, const char* body, int64_t& position, int64_t blockEnd,
                            TKString& entry) {
    std::string_view raw;
    if (TKErrorCode code = ReadVarintText(body, position, blockEnd, raw)) return code;
    std::string storage;
    std::string_view text;
    if (!ToAnsiText(raw, storage, text)) return kNoRoom;
    text = CutAtBlank(text);
    if (text.empty()) return kOk;
    return CopyTextToEntry(arena, text, entry);
}

TKErrorCode ReadAnswerString(const char* body, int64_t& position, int wireType, int64_t blockEnd, std::string& text) {
    if (wireType != kWireUtf8) return kMalformed;
    std::string_view raw;
    if (TKErrorCode code = ReadVarintText(body, position, blockEnd, raw)) return code;
    std::string_view converted;
    if (!ToAnsiText(raw, text, converted)) return kNoRoom;
    if (converted.data() != text.data()) text.assign(converted.data(), converted.size());
    return kOk;
}

int64_t CountAnswerStrings(const char* body, int64_t from, int64_t to, int wireType) {
    if (!IsTextWire(wireType)) return 0;
    int64_t count = 0;
    int64_t position = from;
    std::string_view ignored;
    while (position < to && ReadVarintText(body, position, to, ignored) == kOk) ++count;
    return count;
}

// ---- Decimals ------------------------------------------------------------------------------

std::string DecimalToText(uint64_t low, uint32_t high, int scale, bool negative) {
    static_assert(sizeof(mp_limb_t) == sizeof(uint64_t), "a GMP limb holds 64 bits");
    std::string digits;
    if (high == 0) {
        char buffer[24];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, low);
        digits.assign(buffer, result.ptr);
    } else {
        // The magnitude's limbs stay on the stack: GMP ends the process when an allocation of its
        // own fails.
        const mp_limb_t limbs[2] = {low, high};
        mpz_t magnitude;
        digits = MpzToText(mpz_roinit_n(magnitude, limbs, 2));
    }
    if (scale > 0) {
        const auto places = static_cast<size_t>(scale);
        if (digits.size() <= places) digits.insert(0, places - digits.size() + 1, '0');
        digits.insert(digits.size() - places, 1, '.');
    }
    if (negative) digits.insert(0, 1, '-');
    return digits;
}

double DecimalBytesToDouble(const char* bytes) {
    const auto low = Load<uint64_t>(bytes);
    const auto high = Load<uint32_t>(bytes + 8);
    const int scale = static_cast<unsigned char>(bytes[14]);
    const bool negative = static_cast<unsigned char>(bytes[15]) == 0x80;

    // Both operands exact and the division correctly rounded: the same double as the text gives.
    constexpr uint64_t kExactIntegers = uint64_t{1} << 53;
    constexpr int kExactPowersOfTen = 22;
    if (high == 0 && low <= kExactIntegers && scale <= kExactPowersOfTen) {
        static constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                  1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                  1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
        const double value = static_cast<double>(low) / kPowersOfTen[scale];
        return negative ? -value : value;
    }
    const std::string text = DecimalToText(low, high, scale, negative);
    double value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

// ---- Filling a result record ---------------------------------------------------------------

TKErrorCode CopyTextToEntry(clistchunkwraper& arena, std::string_view text, TKString& entry) {
    char* bytes = nullptr;
    if (!arena.AllocBytesForWrite(&bytes, static_cast<int64_t>(text.size()) + 1)) return kNoRoom;
    std::memcpy(bytes, text.data(), text.size());
    bytes[text.size()] = '\0';
    entry.pChar = bytes;
    entry.length = static_cast<int>(text.size() + 1);
    return kOk;
}

TKErrorCode CopyStringArray(clistchunkwraper& arena, TKStringArray& array, const std::vector<std::string>& texts) {
    array.size = 0;
    if (texts.empty()) return kOk;
    TKString* entries = nullptr;
    if (!arena.AllocStringsForWrite(&entries, static_cast<int64_t>(texts.size()))) return kNoRoom;
    // Each text with its NUL, carved one after another by a cursor: one pass over the texts, which a
    // long date list has long pushed out of the cache, and no call per text.
    // The list's bounds are held in locals: read through the vector, they would be reloaded after
    // every store of a text, which might alias them.
    ArenaCursor cursor(arena);
    const std::string* const first = texts.data();
    const size_t count = texts.size();
    for (size_t i = 0; i < count; ++i) {
        // The byte at `length` is zero (the string's own terminator, or the first zero inside), so
        // the copy ends with the NUL.
        const size_t length = LengthToZero(first[i]);
        const auto bytes = static_cast<int64_t>(length) + 1;
        char* piece = cursor.Take(bytes);
        if (piece == nullptr && !arena.AllocBytesForWrite(&piece, bytes)) return kNoRoom;
        CopyShortText(piece, first[i].c_str(), length + 1);
        WriteWholeEntry(entries[i], piece, static_cast<int>(bytes));
    }
    array.entries = entries;
    array.size = static_cast<int>(texts.size());
    return kOk;
}

TKErrorCode StringToVariant(clistchunkwraper& arena, std::string_view utf8, _tagTKVARIENT& variant) {
    std::string storage;
    std::string_view text;
    if (!ToAnsiText(utf8, storage, text)) return kNoRoom;
    SetEmpty(variant);
    if (text.empty()) return kOk;
    if (TKErrorCode code = CopyTextToEntry(arena, text, variant.buffer)) return code;
    variant.vtype = TKVT_TEXT;
    return kOk;
}

TKErrorCode StringToEntry(clistchunkwraper& arena, std::string_view utf8, TKString& entry) {
    std::string storage;
    std::string_view text;
    if (!ToAnsiText(utf8, storage, text)) return kNoRoom;
    if (text.empty()) return kOk;
    return CopyTextToEntry(arena, text, entry);
}

int64_t ResultBudget(int64_t codes, int64_t indicators, int64_t dates, float textShare) {
    int64_t product = 0;
    if (__builtin_mul_overflow(codes, indicators, &product) || __builtin_mul_overflow(product, dates, &product)) {
        return std::numeric_limits<int64_t>::max();  // no arena can be that large; Create refuses it
    }
    if (product <= 0) return 0;
    const float budget = 32.0f * static_cast<float>(product + 2) +
                         48.0f * static_cast<float>(codes + indicators + dates) +
                         32.0f * static_cast<float>(product) * textShare;
    if (!(budget > 0.0f)) return 0;
    if (budget >= 9.2e18f) return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(budget);
}

// ---- Shared with AnswerCell::ToVariant -----------------------------------------------------

int VariantTypeOfWire(int wireType) {
    switch (wireType) {
        case kWireBool: return TKVT_BOOL;
        case kWireByte: return TKVT_BYTE;
        case kWireChar: return TKVT_CHAR;
        case kWireDouble: return TKVT_DOUBLE;
        case kWireFloat: return TKVT_FLOAT;
        case kWireInt: return TKVT_INT;
        case kWireInt64: return TKVT_INT64;
        case kWireShort: return TKVT_SHORT;
        case kWireUInt: return TKVT_UINT;
        case kWireUInt64: return TKVT_UINT64;
        case kWireUShort: return TKVT_USHORT;
        default: return TKVT_EMPTY;
    }
}

bool IsEmptyLimitValue(int wireType, const unsigned char raw[8]) {
    const char* bytes = reinterpret_cast<const char*>(raw);
    switch (wireType) {
        case kWireDouble: return IsEmptyNumber(Load<double>(bytes));
        case kWireFloat: return IsEmptyNumber(Load<float>(bytes));
        case kWireInt: return IsEmptyNumber(Load<int32_t>(bytes));
        case kWireInt64: return IsEmptyNumber(Load<int64_t>(bytes));
        case kWireShort: return IsEmptyNumber(Load<int16_t>(bytes));
        case kWireUInt: return IsEmptyNumber(Load<uint32_t>(bytes));
        case kWireUInt64: return IsEmptyNumber(Load<uint64_t>(bytes));
        case kWireUShort: return IsEmptyNumber(Load<uint16_t>(bytes));
        default: return false;
    }
}

namespace {

// Size of the one-byte and fixed-size number types; 0 for every other type.
int FixedWireSize(int wireType) {
    switch (wireType) {
        case kWireBool:
        case kWireByte:
        case kWireChar: return 1;
        case kWireShort:
        case kWireUShort: return 2;
        case kWireFloat:
        case kWireInt:
        case kWireUInt: return 4;
        case kWireDouble:
        case kWireInt64:
        case kWireUInt64: return 8;
        default: return 0;
    }
}

void SetEmpty(_tagTKVARIENT& variant) {
    variant.vtype = TKVT_EMPTY;
    variant.value.uint64Value = 0;
}

// The value's bytes into the low end of `raw`. 10000004 for a type that is not a fixed-size one.
TKErrorCode ReadFixed(const char* body, int64_t& position, int wireType, int64_t blockEnd, unsigned char raw[8]) {
    const int size = FixedWireSize(wireType);
    if (size == 0 || !Fits(position, size, blockEnd)) return kMalformed;
    std::memcpy(raw, body + position, static_cast<size_t>(size));
    position += size;
    return kOk;
}

TKErrorCode ReadByteString(clistchunkwraper& arena, const char* body, int64_t& position, int64_t blockEnd,
                           _tagTKVARIENT& variant) {
    if (!Fits(position, 4, blockEnd)) return kMalformed;
    const int32_t length = Load<int32_t>(body + position);
    if (!Fits(position + 4, length, blockEnd)) return kMalformed;
    position += 4;
    if (length == 0) return kOk;  // leaves the value as it was
    char* bytes = nullptr;
    if (!arena.AllocBytes(&bytes, length)) return kNoRoom;
    std::memcpy(bytes, body + position, static_cast<size_t>(length));
    position += length;
    variant.vtype = TKVT_BYTES;
    variant.value.uint64Value = 0;
    variant.buffer.pChar = bytes;
    variant.buffer.length = length;
    return kOk;
}

TKErrorCode ReadDecimalValue(const char* body, int64_t& position, int64_t blockEnd, _tagTKVARIENT& variant) {
    if (!Fits(position, kDecimalBytes, blockEnd)) return kMalformed;
    double value = 0;
    const bool inRange = DecimalInRange(body + position, value);
    position += kDecimalBytes;
    if (!inRange) {
        SetEmpty(variant);
    } else {
        variant.vtype = TKVT_DOUBLE;
        variant.value.doubleValue = value;
    }
    return kOk;
}

// The double of a decimal's 16 wire bytes; false at or beyond the "no value" limit.
bool DecimalInRange(const char* bytes, double& value) {
    value = DecimalBytesToDouble(bytes);
    return value < kDecimalLimit && value > -kDecimalLimit;
}

TKErrorCode ReadTextVariant(clistchunkwraper& arena, const char* body, int64_t& position, int64_t blockEnd,
                            bool cutAtBlank, bool asDigitText, _tagTKVARIENT& variant) {
    std::string_view raw;
    if (TKErrorCode code = ReadVarintText(body, position, blockEnd, raw)) return code;
    SetEmpty(variant);
    if (raw.empty()) return kOk;
    if (!asDigitText) {
        switch (CopyAsciiText(arena, raw, cutAtBlank, variant.buffer)) {
            case AsciiCopy::Copied: variant.vtype = TKVT_TEXT; return kOk;
            case AsciiCopy::Empty: return kOk;
            case AsciiCopy::NoRoom: return kNoRoom;
            case AsciiCopy::NotAscii: break;
        }
    }
    try {
        std::string storage;
        std::string_view text;
        if (!ToAnsiText(raw, storage, text)) return kNoRoom;
        if (cutAtBlank) text = CutAtBlank(text);
        if (text.empty()) return kOk;
        if (asDigitText) {
            storage = EncodeDigitText(text);
            text = storage;
        }
        if (TKErrorCode code = CopyTextToEntry(arena, text, variant.buffer)) return code;
        variant.vtype = TKVT_TEXT;
        return kOk;
    } catch (const std::bad_alloc&) {
        return kNoRoom;
    }
}

// The number as a default-formatted stream writes it.
std::string NumberText(int wireType, const unsigned char raw[8]) {
    const char* bytes = reinterpret_cast<const char*>(raw);
    switch (wireType) {
        case kWireDouble: return DoubleToString(Load<double>(bytes));
        case kWireFloat: return FloatToString(Load<float>(bytes));
        case kWireInt: return IntToString(Load<int32_t>(bytes));
        case kWireInt64: return Int64ToString(Load<int64_t>(bytes));
        case kWireShort: return ShortToString(Load<int16_t>(bytes));
        case kWireUInt: return UIntToString(Load<uint32_t>(bytes));
        case kWireUInt64: return UInt64ToString(Load<uint64_t>(bytes));
        case kWireUShort: return UIntToString(Load<uint16_t>(bytes));
        default: return std::string();
    }
}

// The text in the ANSI code page, up to its first zero byte. ASCII is the same in every page
// this library hands out, so most texts (codes, dates, numbers) are viewed in place, not converted.
bool ToAnsiText(std::string_view utf8, std::string& storage, std::string_view& text) {
    size_t kept = 0;
    if (ScanAsciiText(utf8, false, kept)) {
        text = utf8.substr(0, kept);
        return true;
    }
    if (!Utf8BytesToAnsi(utf8.data(), static_cast<int>(utf8.size()), storage)) return false;
    text = storage;
    return true;
}

// Most texts of an answer are a few bytes: two overlapping word moves instead of a call.
inline void CopyShortText(char* target, const char* source, size_t size) {
    if (size >= 8 && size <= 16) {
        uint64_t head = 0;
        uint64_t tail = 0;
        std::memcpy(&head, source, 8);
        std::memcpy(&tail, source + size - 8, 8);
        std::memcpy(target, &head, 8);
        std::memcpy(target + size - 8, &tail, 8);
    } else if (size < 8) {
        for (size_t i = 0; i < size; ++i) target[i] = source[i];
    } else {
        std::memcpy(target, source, size);
    }
}

// ASCII reads the same in every code page: the text is checked and cut in one pass and copied as
// it is, with its NUL. Any other text is left to the converting way (NotAscii).
AsciiCopy CopyAsciiText(clistchunkwraper& arena, std::string_view raw, bool cutAtBlank, TKString& entry) {
    size_t kept = 0;
    if (!ScanAsciiText(raw, cutAtBlank, kept)) return AsciiCopy::NotAscii;
    return CopyKeptText(arena, raw.data(), kept, entry);
}

// The first `kept` bytes of a checked text and a NUL into the arena and the entry; nothing for an
// empty text.
AsciiCopy CopyKeptText(clistchunkwraper& arena, const char* text, size_t kept, TKString& entry) {
    if (kept == 0) return AsciiCopy::Empty;
    char* bytes = nullptr;
    if (!arena.AllocBytesForWrite(&bytes, static_cast<int64_t>(kept) + 1)) return AsciiCopy::NoRoom;
    CopyShortText(bytes, text, kept);
    bytes[kept] = '\0';
    entry.pChar = bytes;
    entry.length = static_cast<int>(kept + 1);
    return AsciiCopy::Copied;
}

// The length of a text up to its first zero byte, a word at a time: the texts of a record's
// string arrays are short and many, and a call per text would cost more than the scan.
size_t LengthToZero(const std::string& text) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHighBits = 0x8080808080808080ULL;
    const size_t size = text.size();
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        uint64_t word = 0;
        std::memcpy(&word, text.data() + i, sizeof word);
        const uint64_t zeros = (word - kOnes) & ~word & kHighBits;
        if (zeros != 0) return i + static_cast<size_t>(__builtin_ctzll(zeros) / 8);
    }
    while (i < size && text[i] != '\0') ++i;
    return i;
}

// One pass over a text: true when every byte is ASCII, `kept` being then its length up to the
// first zero byte (or the first blank when `cutAtBlank`). Eight bytes at a time: the lowest byte
// flagged by (w - 0x01..) & ~w & 0x80.. is always a zero byte of w (a borrow can only flag bytes
// above a true zero).
bool ScanAsciiText(std::string_view text, bool cutAtBlank, size_t& kept) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHighBits = 0x8080808080808080ULL;
    constexpr uint64_t kBlanks = 0x2020202020202020ULL;
    const size_t size = text.size();
    uint64_t seen = 0;
    kept = size;
    size_t i = 0;
    auto scanWord = [&](size_t at, size_t skipped) {
        uint64_t word = 0;
        std::memcpy(&word, text.data() + at, sizeof word);
        seen |= word;
        if (kept != size) return;
        uint64_t stops = (word - kOnes) & ~word & kHighBits;
        if (cutAtBlank) {
            const uint64_t blanks = word ^ kBlanks;
            stops |= (blanks - kOnes) & ~blanks & kHighBits;
        }
        stops &= ~uint64_t{0} << (8 * skipped);  // bytes of an overlapping last word seen before
        if (stops != 0) kept = at + static_cast<size_t>(__builtin_ctzll(stops) / 8);
    };
    for (; i + 8 <= size; i += 8) scanWord(i, 0);
    if (i < size && size >= 8) {
        scanWord(size - 8, 8 - (size - i));  // the last bytes, in a word that overlaps those seen
        i = size;
    }
    for (; i < size; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        seen |= c;
        if (kept == size && (c == 0 || (cutAtBlank && c == ' '))) kept = i;
    }
    return (seen & kHighBits) == 0;
}

}  // namespace
}  // namespace tavrin
