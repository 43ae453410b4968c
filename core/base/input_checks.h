// Refusals of caller numbers and vectors that SQLite or the search would
// otherwise meet: a NaN binds as NULL (a NOT NULL failure after part of a write)
// and a vector that is not finite scores every hit as if it were.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "core/error/result.h"

namespace quorbindb {

// "invalid input: <name> is not a number" for a NaN; infinities pass.
Status check_number(std::string_view name, double value);
// The same for an optional number that is present.
Status check_number(std::string_view name, const std::optional<double>& value);
// "invalid input: <name> holds a value that is not a finite number" for a
// vector with a NaN or an infinite component, stored or searched by: a
// stored one would score as no number in every search that met it, and a
// query one scores every similarity as if it were finite.
Status check_finite_vector(std::string_view name, std::span<const float> vector);

}  // namespace quorbindb
