#pragma once
// Addressing one cell of a result record.
#include "interface/TavrinAPI.h"

namespace tavrin {

// The cell of code c, indicator i and date d: valueArray[i + I * (c + C * d)]. Null when the record
// is null or holds no values, when valueCount is not C * I * D, or when an index (taken as
// unsigned, so a negative one too) is not below its dimension.
_tagTKVARIENT* GetDataCell(const _tagTKDATA* record, int codeIndex, int indicatorIndex, int dateIndex);

}  // namespace tavrin
