/*
 * Reads typed values out of a received payload through one lookup helper, field, which gives null
 * when the payload is not an object or lacks the key. Each reader then checks the JSON type and
 * returns its fallback, none or an empty result when the type does not match. record_id is built
 * on optional_text, and number on optional_number.
 */
#include "core/distributed/payload_fields.h"

#include <cmath>

namespace quorbindb::payload {

namespace {
// The field, or null when the payload is not an object or lacks it.
const json::Value* field(const json::Value& payload, std::string_view key) {
  // A payload that is an array, a number or null yields no field for any key, so every reader
  // falls back.
  if (!payload.is_object()) return nullptr;
  auto it = payload.find(key);
  return it == payload.end() ? nullptr : &*it;
}
}  // namespace

std::string text(const json::Value& payload, std::string_view key, std::string_view fallback) {
  const json::Value* v = field(payload, key);
  return v && v->is_string() ? v->get<std::string>() : std::string(fallback);
}

std::optional<std::string> record_id(const json::Value& payload, std::string_view key) {
  std::optional<std::string> id = optional_text(payload, key);
  // Here {"id": ""} gives none, while text on the same payload gives the empty string.
  if (id && id->empty()) return std::nullopt;
  return id;
}

std::optional<std::string> optional_text(const json::Value& payload, std::string_view key) {
  const json::Value* v = field(payload, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<double> optional_number(const json::Value& payload, std::string_view key) {
  const json::Value* v = field(payload, key);
  if (!v || !v->is_number()) return std::nullopt;
  const double value = v->get<double>();
  // NaN and infinity count as missing, so callers only ever see finite values.
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

double number(const json::Value& payload, std::string_view key, double fallback) {
  return optional_number(payload, key).value_or(fallback);
}

int64_t integer(const json::Value& payload, std::string_view key, int64_t fallback) {
  const json::Value* v = field(payload, key);
  if (!v) return fallback;
  // This is checked before the signed case so that a value above INT64_MAX, such as 2^63, gives
  // the fallback instead of wrapping to a negative number.
  if (v->is_number_unsigned()) {
    const uint64_t value = v->get<uint64_t>();
    return value > static_cast<uint64_t>(INT64_MAX) ? fallback : static_cast<int64_t>(value);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  // A floating-point value, a string or a bool gives the fallback; it is never truncated.
  return fallback;
}

std::vector<std::string> text_list(const json::Value& payload, std::string_view key) {
  std::vector<std::string> out;
  const json::Value* v = field(payload, key);
  if (!v || !v->is_array()) return out;
  for (const json::Value& element : *v) {
    if (element.is_string()) out.push_back(element.get<std::string>());
  }
  return out;
}

std::string json_text(const json::Value& payload, std::string_view key, std::string_view fallback) {
  const json::Value* v = field(payload, key);
  if (!v) return std::string(fallback);
  Result<std::string> written = json::dump_compact(*v);
  // A failed dump, for example one caused by text that is not valid UTF-8, gives the fallback.
  return written.ok() ? std::move(written).value() : std::string(fallback);
}

json::Value object(const json::Value& payload, std::string_view key) {
  const json::Value* v = field(payload, key);
  // The result is a copy of the field, so the caller may change it without touching the payload.
  return v && v->is_object() ? *v : json::Value::object();
}

}  // namespace quorbindb::payload
