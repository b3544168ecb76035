#pragma once
// Readers of a business server's data answer: the body behind the replyhead (already inflated),
// read from a byte span. Nothing here touches a socket.
//
// Body: an 8-byte head, then one block per table:
//   block length (8 bytes, signed, bytes after this field) | table name (varint text)
//   | descriptor length (2 bytes, signed) | descriptors: per column a varint-text name and a
//   wire-type byte | values row after row, one per column, each in its column's wire type.
// Integers are little-endian. A varint is 7-bit groups, low group first, at most 5 bytes, read as
// a signed 32-bit number.
//
// Every read is bounded by the end of its block (the caller's `blockEnd`), varints included; a
// value whose length runs past it is refused before its bytes are touched or anything is
// allocated. Positions and sizes are 64-bit. Results: 0, 10000003 (no room in the arena or heap),
// 10000004 (malformed). The readers run on the caller's thread and share nothing.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result_arena.h"
#include "interface/TavrinAPI.h"
#include "interface/answer_table.h"

namespace tavrin {

// Wire types of answer values.
enum AnswerWireType : int {
    kWireBool = 0,
    kWireByte = 1,
    kWireBytes = 2,     // signed 32-bit length n, then n raw bytes
    kWireChar = 3,
    kWireText = 4,      // varint length, UTF-8
    kWireDateText = 5,  // as 4; only the part before the first blank counts
    kWireDecimal = 6,   // 16 bytes: 96-bit magnitude, scale, sign
    kWireDouble = 7,
    kWireFloat = 8,
    kWireInt = 9,
    kWireInt64 = 10,
    kWireShort = 11,
    kWireUtf8 = 12,     // varint length, UTF-8
    kWireUInt = 13,
    kWireUInt64 = 14,
    kWireUShort = 15,
    kWireNone = 16,     // one byte that carries nothing
    kWireLast = 16
};

// Wire types whose value is a text of varint length.
inline bool IsTextWire(int wireType) { return wireType == kWireText || wireType == kWireDateText || wireType == kWireUtf8; }

// Short names of the codes the answer readers return most.
constexpr TKErrorCode kOk = TK_SUCCESS;
constexpr TKErrorCode kMalformed = TK_ERR_PARSE_DATA;
constexpr TKErrorCode kInternal = TK_ERR_INTERNAL;

constexpr int64_t kAnswerHeadBytes = 8;
// The longest code, date, name or row text an answer may carry.
constexpr size_t kMaxAnswerText = 255;
constexpr int64_t kDecimalBytes = 16;

// The length rule every body walker applies first: 10000007 without a body or for a length below
// 1, 10000004 for a body shorter than its head, 10000009 for a head alone, else 0.
TKErrorCode CheckAnswerBody(const char* body, int64_t length);

// ---- Blocks --------------------------------------------------------------------------------

struct AnswerColumn {
    std::string name;  // bytes as they arrived
    int wireType = 0;
};

struct AnswerBlock {
    std::string name;  // bytes as they arrived
    std::vector<AnswerColumn> columns;
    int64_t valuesStart = 0;  // first value byte
    int64_t end = 0;          // one past the block's last byte
};

// Reads one block's length, name and column descriptors from `position` (advanced to the first
// value). 10000004 when the block or its descriptor area runs past the body, a length is negative,
// or the descriptors do not end exactly at the end of their area.
TKErrorCode ReadAnswerBlockHead(const char* body, int64_t length, int64_t& position, AnswerBlock& block);

// Reads the whole body into tables. 0 when every block was read; otherwise the code of the first
// malformed block, with the tables completed before it kept in the list. The code is also stored
// in the list.
TKErrorCode ParseAnswerTables(const char* body, int64_t length, AnswerTableList& list);

// One value into a table cell: texts converted to the ANSI code page (wire type 5 cut at its
// first blank), a decimal as a double without a limit test, numbers as raw bytes, a byte string
// skipped (the cell stays empty).
TKErrorCode ReadAnswerCell(const char* body, int64_t& position, int wireType, int64_t blockEnd, AnswerCell& cell);

// ---- Single values -------------------------------------------------------------------------

// False when the varint would run past `end` (position is then left unchanged).
bool ReadVarint(const char* body, int64_t& position, int64_t end, int32_t& value);
// The bytes of one varint-length text. 10000004 for a negative length or one running past `end`.
TKErrorCode ReadVarintText(const char* body, int64_t& position, int64_t end, std::string_view& text);

// Advances over one value by its wire type's size.
TKErrorCode SkipAnswerValue(const char* body, int64_t& position, int wireType, int64_t blockEnd);

// One value into a result value; texts and byte strings are carved from the arena. A type's limit
// value, an empty text or an out-of-range decimal gives an empty value (vtype 0, value 0).
TKErrorCode ReadValue(clistchunkwraper& arena, const char* body, int64_t& position, int wireType, int64_t blockEnd,
                      _tagTKVARIENT& variant);

// Every value of a block from `position` to the block's end, row after row, into `count`
// consecutive values as ReadValue gives them. Each value is written whole, padding included, so
// `values` may hold old bytes (clistchunkwraper::AllocValuesForWrite). Rows of fixed-size columns
// are read by typed loops: one over the whole block when every column has the same number type,
// else column by column, 64 rows at a time. Texts are carved by one cursor, and a block of texts
// of one wire type is read by one flat loop. 10000004 when the block does not hold exactly
// `count` values in whole rows; on any failure the values from the failing one on hold what they
// held before.
TKErrorCode ReadAnswerRows(clistchunkwraper& arena, const char* body, int64_t& position, const AnswerBlock& block,
                           _tagTKVARIENT* values, int64_t count);

// As ReadValue, but numbers of wire types 7 to 11 and 13 to 15 and texts of 4, 5 and 12 (not cut at
// blanks) end as a text holding EncodeDigitText of their decimal text ("ERR" for a negative
// number, a point, an exponent or a non-digit).
TKErrorCode ReadValueAsText(clistchunkwraper& arena, const char* body, int64_t& position, int wireType,
                            int64_t blockEnd, _tagTKVARIENT& variant);

// One varint text into an entry, converted to the ANSI code page and cut at its first blank; an
// empty text leaves the entry untouched.
TKErrorCode ReadStringValue(clistchunkwraper& arena, const char* body, int64_t& position, int64_t blockEnd,
                            TKString& entry);

// One text of wire type 12 (any other type: 10000004), up to its first zero byte, in the ANSI code
// page.
TKErrorCode ReadAnswerString(const char* body, int64_t& position, int wireType, int64_t blockEnd, std::string& text);

// Number of varint texts lying wholly between `from` and `to` for wire types 4, 5 and 12 (0 for any
// other type); a negative length or a text running past `to` ends the count.
int64_t CountAnswerStrings(const char* body, int64_t from, int64_t to, int wireType);

// ---- Decimals ------------------------------------------------------------------------------

// The text of magnitude / 10^scale, with a minus sign when `negative`; the magnitude is
// high × 2^64 + low. One digit always stands before the point (5 with scale 2 is "0.05").
std::string DecimalToText(uint64_t low, uint32_t high, int scale, bool negative);
// The double of the 16 wire bytes of a decimal.
double DecimalBytesToDouble(const char* bytes);

// ---- Filling a result record (everything carved from the record's arena) -------------------

// The text as it is, with a terminating zero (the entry's length counts it).
TKErrorCode CopyTextToEntry(clistchunkwraper& arena, std::string_view text, TKString& entry);
// One entry per text, each copied up to its first zero byte with a terminating zero (its length
// counts it), without a code-page change; sets the array's size. An empty list leaves the array
// empty.
TKErrorCode CopyStringArray(clistchunkwraper& arena, TKStringArray& array, const std::vector<std::string>& texts);
// A UTF-8 text, converted to the ANSI code page, as vtype 13; an empty text gives vtype 0.
TKErrorCode StringToVariant(clistchunkwraper& arena, std::string_view utf8, _tagTKVARIENT& variant);
// The same into an entry; an empty text leaves the entry untouched.
TKErrorCode StringToEntry(clistchunkwraper& arena, std::string_view utf8, TKString& entry);

// Byte size for a result arena of codes × indicators × dates values, of which `textShare` carry a
// text: 0 when the product is not positive, else 32 × (product + 2) + 48 × (codes + indicators +
// dates) + 32 × product × textShare, in single precision, truncated.
int64_t ResultBudget(int64_t codes, int64_t indicators, int64_t dates, float textShare);
// The share of a grouped answer's budget kept for its texts.
constexpr float kGroupTextShare = 0.3f;

// ---- Shared with AnswerCell::ToVariant -----------------------------------------------------

// The vtype of a fixed-size or one-byte wire type (0, 1, 3, 7 to 11, 13 to 15); 0 for any other.
int VariantTypeOfWire(int wireType);
// True when the 8 value bytes hold the wire type's "no value" limit.
bool IsEmptyLimitValue(int wireType, const unsigned char raw[8]);

}  // namespace tavrin
