/*
 * Converts operation-log records between OplogEntry and Python dicts in both directions.
 * op_to_dict builds the dict in one pass. op_from_dict reads the keys one by one through small
 * helpers, and each helper returns false with a Python exception already set, so the first bad key
 * ends the read with nullopt. Text that cannot be encoded is reported as ValueError naming the
 * op's index and key. Other conversion errors pass through unchanged. op_id, op_type, timestamp,
 * actor_id, hlc and origin_actor are required; target_rid, payload and embedding_hash may be
 * absent.
 */
#include "python/py_engine/op_dict.h"

#include <string>
#include <vector>

#include "python/py_types.h"
#include "python/pyglue/convert.h"
#include "python/pyglue/errors.h"

namespace quorbindb::py_engine {

namespace {

// A str the conversion could not encode (lone surrogates) is a malformed
// record: it is reported by position and key like the engine's refusals.
bool report_unencodable(size_t index, const char* key,
                        const char* problem = "is not valid UTF-8") {
  // Any other pending exception, such as a TypeError from the conversion, is left exactly as
  // raised.
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return false;
  PyErr_Clear();
  pyglue::raise(PyExc_ValueError,
                "ops[" + std::to_string(index) + "]: '" + key + "' " + problem);
  // Always false, so a caller can hand its result straight back as a failure.
  return false;
}

// The value under a key every op carries; ValueError when it is absent.
bool lookup_required(PyObject* dict, const char* key, pyglue::Ref& value) {
  // A false from dict_lookup is passed on as failure; true with an empty value means the key is
  // absent.
  if (!pyglue::dict_lookup(dict, key, value)) return false;
  if (value) return true;
  pyglue::raise(PyExc_ValueError, std::string("Each op must have '") + key + "'");
  return false;
}

bool read_required_text(PyObject* dict, size_t index, const char* key, std::string& out) {
  pyglue::Ref value;
  if (!lookup_required(dict, key, value)) return false;
  std::optional<std::string> text = pyglue::to_string(value.get());
  if (!text) return report_unencodable(index, key);
  out = std::move(*text);
  return true;
}

// Absent or None gives none.
bool read_optional_text(PyObject* dict, size_t index, const char* key,
                        std::optional<std::string>& out) {
  pyglue::Ref value;
  if (!pyglue::dict_lookup(dict, key, value)) return false;
  // None is treated like an absent key, and out is left untouched.
  if (!value || value.is_none()) return true;
  std::optional<std::string> text = pyglue::to_string(value.get());
  if (!text) return report_unencodable(index, key);
  out = std::move(*text);
  return true;
}

}  // namespace

pyglue::Ref op_to_dict(const OplogEntry& op) {
  return pyglue::DictBuilder()
      .set("op_id", pyglue::to_py(op.op_id))
      .set("op_type", pyglue::to_py(op.op_type))
      .set("timestamp", pyglue::to_py(op.timestamp))
      .set("target_rid", pyglue::to_py(op.target_rid))
      .set("payload", py_types::json_to_py(op.payload))
      .set("actor_id", pyglue::to_py(op.actor_id))
      .set("hlc", pyglue::to_py(op.hlc))
      .set("embedding_hash", pyglue::to_py(op.embedding_hash))
      .set("origin_actor", pyglue::to_py(op.origin_actor))
      .finish();
}

std::optional<OplogEntry> op_from_dict(PyObject* dict, size_t index) {
  OplogEntry op;
  if (!read_required_text(dict, index, "op_id", op.op_id) ||
      !read_required_text(dict, index, "op_type", op.op_type)) {
    return std::nullopt;
  }

  // This one Ref is reused for every later lookup, and each dict_lookup overwrites it.
  pyglue::Ref value;
  if (!lookup_required(dict, "timestamp", value)) return std::nullopt;
  std::optional<double> timestamp = pyglue::to_double(value.get());
  // A non-number keeps to_double's own exception; no index is added to it.
  if (!timestamp) return std::nullopt;
  op.timestamp = *timestamp;

  if (!read_optional_text(dict, index, "target_rid", op.target_rid)) return std::nullopt;

  // Absent: an empty object; any value given, None included, as JSON.
  op.payload = json::Value::object();
  if (!pyglue::dict_lookup(dict, "payload", value)) return std::nullopt;
  if (value) {
    std::optional<json::Value> payload = py_types::py_to_json(value.get());
    if (!payload) {
      // Only a UnicodeEncodeError is rewritten here; any other failure of py_to_json keeps its own
      // exception.
      report_unencodable(index, "payload", "holds text that is not valid UTF-8");
      return std::nullopt;
    }
    op.payload = std::move(*payload);
  }

  if (!read_required_text(dict, index, "actor_id", op.actor_id)) return std::nullopt;

  if (!lookup_required(dict, "hlc", value)) return std::nullopt;
  std::optional<std::vector<uint8_t>> hlc = pyglue::to_bytes(value.get());
  if (!hlc) return std::nullopt;
  op.hlc = std::move(*hlc);

  if (!pyglue::dict_lookup(dict, "embedding_hash", value)) return std::nullopt;
  // Absent or None leaves embedding_hash at its default; any other value must convert to bytes.
  if (value && !value.is_none()) {
    std::optional<std::vector<uint8_t>> hash = pyglue::to_bytes(value.get());
    if (!hash) return std::nullopt;
    op.embedding_hash = std::move(*hash);
  }

  if (!read_required_text(dict, index, "origin_actor", op.origin_actor)) return std::nullopt;
  return op;
}

}  // namespace quorbindb::py_engine
