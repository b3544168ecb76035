#pragma once
// The table of a special report: an answer body decoded into a _tagTKCtrData in an arena of its
// own, its columns picked and ordered from the caller's indicators, the kind's special columns
// never let through, and an id column of some kinds handed out as encoded digit text.
//
//   ReportColumnRules rules;
//   rules.indicators = &indicators;   // upper case, each once, in the caller's order
//   rules.specialColumns = &specials; // exact names
//   _tagTKCtrData* table = nullptr;
//   int code = DecodeReportTable(body, length, rules, &table);   // table set only with 0
//
// Body: an 8-byte head, then blocks (answer_decoder.h); each block is one whole table and a later
// block replaces the table of the one before it. Pure: reads the bytes, touches no socket, and
// runs on the caller's thread.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "interface/TavrinAPI.h"

namespace tavrin {

struct ReportColumnRules {
    const std::vector<std::string>* indicators = nullptr;   // null: none
    const std::set<std::string>* specialColumns = nullptr;  // null: none
    const char* encodedColumn = nullptr;  // answer column read as encoded digit text (case ignored)
};

// The result columns and where each answer column goes, for one block's columns.
//   - Indicators first, in their order: a special one is passed over; otherwise the answer column
//     of exactly that name, else the first one equal to it ignoring case, unless already taken.
//   - When that gives nothing: every answer column that is not special, in answer order.
//   - Each answer column fills the result column of its exact name when one is still free, else
//     the first free one equal ignoring case. Exact names are placed first, so of two answer
//     columns that differ only in case each fills its own result column.
// `resultColumns` holds the answer's spellings; `target[i]` is the result index of answer column
// i, or -1.
void PlanReportColumns(const std::vector<std::string>& answerColumns, const ReportColumnRules& rules,
                       std::vector<std::string>& resultColumns, std::vector<int>& target);

// Decodes a body into a new table. 0 with `*table` set; otherwise `*table` stays null and nothing
// is kept:
//   10000004  a body shorter than its head, a block whose end (64-bit) lies beyond the body or
//             before its start, descriptors not ending exactly at their area's end, a value that
//             runs past its block or a wire type above 16, rows not ending at the block's end
//   10000009  a head alone, a block without columns or without row bytes, no result cells
//   10000003  the arena or its pieces cannot be had
int DecodeReportTable(const char* body, int64_t length, const ReportColumnRules& rules,
                      _tagTKCtrData** table);

}  // namespace tavrin
