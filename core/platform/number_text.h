// Numbers written into texts (explanations, reasons, meta values). One place
// decides how a double reads, so every text rounds the same way.
#pragma once

#include <string>

namespace quorbindb::number_text {

// `value` in fixed notation with `decimals` digits after the point, rounded
// as printf's "%.Nf" rounds: from the exact binary value, ties to even
// (2.5 -> "2", 0.125 -> "0.12"). NaN and infinities read "nan", "inf", "-inf".
std::string fixed(double value, int decimals);

// The shortest decimal that reads back as the same double, never with an
// exponent, and without a fractional part when the value is whole
// (1765000000.0 -> "1765000000", 0.1 -> "0.1").
std::string shortest_fixed(double value);

}  // namespace quorbindb::number_text
