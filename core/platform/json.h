// JSON reading and writing. nlohmann::json keeps object keys in sorted order,
// so dump_compact() writes keys in ascending byte order at every level, as the
// operation-log payloads and metadata require.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <optional>
#include <string_view>
#include <vector>

#include "core/error/result.h"

namespace quorbindb::json {

using Value = nlohmann::json;

// Compact text, no white space, keys sorted. Invalid UTF-8 in a string is an error.
Result<std::string> dump_compact(const Value& value);
// Parses JSON text; a syntax error is a Serialization error.
Result<Value> parse(std::string_view text);
// The strings of a JSON array of strings; none for any other text.
std::optional<std::vector<std::string>> parse_string_array(std::string_view text);
// False when arrays and objects nest deeper than max_depth anywhere in the
// text (strings are skipped). A cheap look before parsing files whose form
// allows little nesting: the parser spends memory on every open level.
bool nesting_within(std::string_view text, size_t max_depth);

}  // namespace quorbindb::json
