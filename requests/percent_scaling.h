#pragma once
// The last step of csd, css and cses: the values of indicators that the percent-indicator list
// marks as percent-valued for a code's security type are multiplied by 100 in the record, before
// the record reaches the caller.
//
// Runs on the data call's thread; reads the code-information cache and the percent list, each
// behind its own lock.
#include <cstdint>
#include <vector>

#include "interface/TavrinAPI.h"
#include "interface/code_info_mgr.h"
#include "interface/data_exports.h"

namespace tavrin {

// Scales the record in `*record` for the call kind (csd 1, css 2, cses 3). A non-zero `code` is
// returned unchanged and nothing is touched; no record, or one without indicators, gives 0. When
// the security types of the record's codes cannot be had (code kind 1), the record is freed,
// `*record` nulled and the lookup's code returned. Numbers are multiplied in their own width
// (integers as unsigned, so that a value past the type's range wraps instead of overflowing);
// any other cell of a flagged indicator is left as it is and logged at debug level.
// `infos`: the records of the security codes as the call looked them up before its request
// (FlagPercentSeriesOf); the codes are then not looked up a second time.
int ScalePercentValues(_tagTKDATA** record, int code, int callKind, int codeKind,
                       const std::vector<CodeInfo>* infos = nullptr);

// Multiplies one cell by 100 in its own type; false (cell untouched) for a type outside 4 to 11.
bool ScaleCellByHundred(_tagTKVARIENT& cell);

// The series that ScalePercentValues multiplies: one flag per code and indicator of the record, at
// c * indicators + i (all clear when the record has no indicators). 0, or the code of the lookup of
// the codes' security types (code kind 1).
int FlagPercentSeries(const _tagTKDATA& record, int callKind, int codeKind, std::vector<uint8_t>& flags);

// The same for security codes whose records, or their types, the call has already looked up
// (`infos` or `types`, one per code of the record, in its order): no second lookup. False, with
// nothing flagged, when they are not those of the record's codes (for `types`: not one per code).
bool FlagPercentSeriesOf(const _tagTKDATA& record, const std::vector<CodeInfo>& infos, int callKind,
                         std::vector<uint8_t>& flags);
bool FlagPercentSeriesOf(const _tagTKDATA& record, const std::vector<CodeType>& types, int callKind,
                         std::vector<uint8_t>& flags);

// The debug lines ScalePercentValues writes, for a record whose flagged series were multiplied
// elsewhere: one per cell of a flagged series that holds no number, in code, indicator and date
// order. Nothing unless the log level is debug.
void LogUnscaledPercentCells(const _tagTKDATA& record, const std::vector<uint8_t>& flags, int callKind);

}  // namespace tavrin
