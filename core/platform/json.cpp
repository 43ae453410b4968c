/*
 * Thin wrappers over nlohmann::json that turn its exceptions into JsonError results. Two
 * text-level helpers sit alongside them: one reads an array of strings, and one measures bracket
 * depth without parsing.
 */
#include "core/platform/json.h"

namespace quorbindb::json {

Result<std::string> dump_compact(const Value& value) {
  try {
    // Indent -1 gives compact output. The strict handler throws on invalid UTF-8, and that
    // exception is caught below.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return JsonError{e.what()};
  }
}

Result<Value> parse(std::string_view text) {
  try {
    return Value::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return JsonError{e.what()};
  }
}

std::optional<std::vector<std::string>> parse_string_array(std::string_view text) {
  auto parsed = parse(text);
  if (!parsed.ok() || !parsed->is_array()) return std::nullopt;
  std::vector<std::string> items;
  items.reserve(parsed->size());
  for (const Value& item : *parsed) {
    // A single non-string element rejects the whole array.
    if (!item.is_string()) return std::nullopt;
    items.push_back(item.get<std::string>());
  }
  return items;
}

bool nesting_within(std::string_view text, size_t max_depth) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skipping the escaped character means that in a\"b the quote after the backslash does not
      // close the string.
      if (c == '\\') ++i;  // the escaped character cannot end the string
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

}  // namespace quorbindb::json
