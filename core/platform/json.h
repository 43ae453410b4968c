// JSON reading and writing. nlohmann::json keeps object keys in sorted order,
// so dump_compact() writes keys in ascending byte order at every level, as the
// operation-log payloads and metadata require.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "core/error/result.h"

namespace quorbindb::json {

using Value = nlohmann::json;

// Compact text, no white space, keys sorted. Invalid UTF-8 in a string is an error.
Result<std::string> dump_compact(const Value& value);
// Parses JSON text; a syntax error is a Serialization error.
Result<Value> parse(std::string_view text);

}  // namespace quorbindb::json
