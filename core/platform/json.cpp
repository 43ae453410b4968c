#include "core/platform/json.h"

namespace quorbindb::json {

Result<std::string> dump_compact(const Value& value) {
  try {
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

}  // namespace quorbindb::json
