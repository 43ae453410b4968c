// Reading the fields of a received operation's payload. A payload comes from
// a peer, so no field is trusted to be present or of its type: each reader
// falls back to its default, and only the field naming the record an
// operation works on can make the operation do nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/json.h"

namespace quorbindb::payload {

// A string field (an empty string included); anything else gives `fallback`.
std::string text(const json::Value& payload, std::string_view key, std::string_view fallback = "");
// A string field that is not empty: the name of the record an operation
// works on. None when missing, empty or not a string.
std::optional<std::string> record_id(const json::Value& payload, std::string_view key);
// A string field, or none.
std::optional<std::string> optional_text(const json::Value& payload, std::string_view key);
// A finite number as a double; anything else (a string, an overflowed
// literal read as infinity) gives `fallback`.
double number(const json::Value& payload, std::string_view key, double fallback);
// A finite number, or none.
std::optional<double> optional_number(const json::Value& payload, std::string_view key);
// A JSON integer that fits a signed 64-bit integer; anything else gives `fallback`.
int64_t integer(const json::Value& payload, std::string_view key, int64_t fallback);
// The string elements of an array field in order; other elements are skipped,
// and a field that is not an array gives none.
std::vector<std::string> text_list(const json::Value& payload, std::string_view key);
// The field's value written out as compact JSON; `fallback` when the field is
// missing or cannot be written.
std::string json_text(const json::Value& payload, std::string_view key, std::string_view fallback);
// The field when it is a JSON object, else an empty object.
json::Value object(const json::Value& payload, std::string_view key);

}  // namespace quorbindb::payload
