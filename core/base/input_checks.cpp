/*
 * Maps a NaN argument, or a vector component that is NaN or infinite, to an invalid-input Status
 * carrying the caller's name; an absent optional and an empty vector pass.
 */
#include "core/base/input_checks.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace quorbindb {

Status check_number(std::string_view name, double value) {
  if (std::isnan(value)) return QuorbinDbError::invalid_input(std::string(name) + " is not a number");
  return {};
}

Status check_number(std::string_view name, const std::optional<double>& value) {
  return value ? check_number(name, *value) : Status{};
}

Status check_finite_vector(std::string_view name, std::span<const float> vector) {
  if (std::any_of(vector.begin(), vector.end(), [](float v) { return !std::isfinite(v); })) {
    return QuorbinDbError::invalid_input(std::string(name) +
                                         " holds a value that is not a finite number");
  }
  return {};
}

}  // namespace quorbindb
