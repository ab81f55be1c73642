#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace varko {

// `value` as a 64-bit integer when it is whole and within the range; absent for a fraction,
// for 2^63 and beyond, below -2^63, and for NaN and the infinities.
std::optional<int64_t> whole_int64(double value);

// The number that the whole of `text` spells, read in the C locale whatever the process's (strtod's
// forms, "inf" and "nan" among them); past the double range, an infinity. Absent when some of
// `text` is not read.
std::optional<double> c_double(const std::string& text);

// `value` with `decimals` digits after the point, as printf's "%.Nf" prints it.
std::string fixed(double value, int decimals);

}  // namespace varko
