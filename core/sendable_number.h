#pragma once
// Numbers that the caller hands in as doubles or floats and that go out as an integer or as a
// decimal text: a NaN, an infinity or a value beyond the integer type would go out as "nan", "inf"
// or a wrapped count (a buy of 1e30 as a sell of -9223372036854775808), so they are checked
// before anything is built or sent.
//
//   if (int code = CheckSendableInteger<long long>("volume", line.volume)) return code;  // 10003003
//   if (int code = CheckSendableNumber("opCash", amount)) return code;
#include <cmath>
#include <limits>

namespace tavrin {

// True when `value` is finite and its integer part fits in the signed type Integer, so that the
// conversion (which drops the fraction) keeps it.
template <class Integer>
bool FitsInteger(double value) {
    static_assert(std::numeric_limits<Integer>::is_signed, "signed integer types only");
    // 2^(bits-1), exact in a double. The lower bound rounds to -2^63 for 64 bits: that one value
    // is then refused too.
    constexpr double kAbove = -static_cast<double>(std::numeric_limits<Integer>::min());
    constexpr double kBelow = -kAbove - 1.0;
    return value > kBelow && value < kAbove;
}

// 10003003 and a log line naming `what`: a value that cannot go out.
int RefuseUnsendable(const char* what, double value);

// 0 for a finite value, which goes out as a decimal text.
inline int CheckSendableNumber(const char* what, double value) {
    return std::isfinite(value) ? 0 : RefuseUnsendable(what, value);
}

// 0 for a value whose integer part Integer holds.
template <class Integer>
int CheckSendableInteger(const char* what, double value) {
    return FitsInteger<Integer>(value) ? 0 : RefuseUnsendable(what, value);
}

}  // namespace tavrin
