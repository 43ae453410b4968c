#include "core/engine/sealing.h"

#include <array>
#include <utility>

#include "core/engine/quorbindb.h"
#include "core/platform/log.h"

namespace quorbindb::sealing {

namespace {

constexpr const char* kSealedKey = "$sealed";

struct SealedOp {
  std::string_view op_type;
  std::array<std::string_view, 3> fields;  // unused slots are empty
};

// The payload fields that carry caller text, per op type. Everything else in
// these payloads stays clear: ids, stamps, numbers, filter columns, entity
// names and relation types (lookup keys).
constexpr std::array<SealedOp, 8> kSealedOps = {{
    {"record", {"text", "metadata", ""}},
    {"correct", {"text", "metadata", "correction_note"}},
    {"forget", {"reason", "", ""}},
    {"conflict_detect", {"detection_reason", "", ""}},
    {"conflict_resolve", {"new_text", "resolution_note", ""}},
    {"trigger_fire", {"reason", "context", ""}},
    {"pattern_upsert", {"description", "context", ""}},
    {"consolidate", {"text", "metadata", "summary_preview"}},
}};

// The engine's op types whose payloads hold no caller text: ids, numbers,
// entity names, category words (the single words of "conflict_reclassify"
// diffs, which category learning counts in SQL). The text of
// "materialize_record_post" is the memory's stored text, sealed already.
// Any op type in neither list (one a caller logs itself, or a peer's) has
// every top-level field sealed.
constexpr std::array<std::string_view, 18> kClearOps = {
    "materialize_record_post", "record_batch",  "session_start",       "session_end",
    "archive",                 "hydrate",       "reinforce",           "reinforce_procedural",
    "relate",                  "think",         "conflict_reclassify", "category_create",
    "member_add",              "category_reset", "trigger_deliver",    "trigger_ack",
    "trigger_act",             "trigger_dismiss"};

bool is_clear_op(std::string_view op_type) {
  for (std::string_view clear : kClearOps) {
    if (clear == op_type) return true;
  }
  return false;
}

const SealedOp* find_op(std::string_view op_type) {
  for (const SealedOp& op : kSealedOps) {
    if (op.op_type == op_type) return &op;
  }
  return nullptr;
}

std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

Result<json::Value> seal_field(const EncryptionProvider& cipher, const json::Value& value) {
  QDB_ASSIGN(std::string text, json::dump_compact(value));
  QDB_ASSIGN(std::string sealed, cipher.encrypt_string(text));
  return json::Value{{kSealedKey, std::move(sealed)}};
}

Result<json::Value> open_field(const EncryptionProvider& cipher, const json::Value& value) {
  QDB_ASSIGN(std::string text, cipher.decrypt_string(value[kSealedKey].get<std::string>()));
  return json::parse(text);
}

// The top-level fields of a payload that are sealed under a key.
struct SealedPositions {
  bool all = false;
  std::span<const std::string_view> listed;

  bool contains(std::string_view key) const {
    if (all) return true;
    for (std::string_view field : listed) {
      if (!field.empty() && field == key) return true;
    }
    return false;
  }
};

SealedPositions positions_of(std::string_view op_type) {
  if (is_clear_op(op_type)) return {};
  if (const SealedOp* op = find_op(op_type)) return {false, op->fields};
  return {true, {}};
}

// A one-key object under "$sealed": the shape the engine keeps for itself in
// payload fields. A text under the key is a sealed value; a one-element list
// holds a value of that shape that came from outside, escaped so no reader
// takes it for the engine's own.
bool has_reserved_shape(const json::Value& value) {
  return value.is_object() && value.size() == 1 && value.contains(kSealedKey);
}

bool is_escaped_field(const json::Value& value) {
  if (!has_reserved_shape(value)) return false;
  const json::Value& inner = *value.find(kSealedKey);
  return inner.is_array() && inner.size() == 1;
}

json::Value escape_field(json::Value value) {
  json::Value list = json::Value::array();
  list.push_back(std::move(value));
  json::Value escaped = json::Value::object();
  escaped[kSealedKey] = std::move(list);
  return escaped;
}

// Fields at sealed positions are sealed under a key (which carries any value
// through, whatever its shape); every other field of the reserved shape is
// escaped, on every engine, so a file that gains a key later and every peer
// read it back as it came.
Result<json::Value> seal_at(const QuorbinDB& db, json::Value payload,
                            const SealedPositions& positions) {
  if (!payload.is_object()) return payload;
  const EncryptionProvider* cipher = db.encryption();
  for (auto it = payload.begin(); it != payload.end(); ++it) {
    if (cipher && positions.contains(it.key())) {
      QDB_ASSIGN(*it, seal_field(*cipher, *it));
    } else if (has_reserved_shape(*it)) {
      *it = escape_field(std::move(*it));
    }
  }
  return payload;
}

// The reverse of seal_at. Rows written before escaping existed hold values
// of the sealed shape that came from outside: on an engine without a key
// they can be nothing else, and under a key the engine's own sealed values
// only ever sit at sealed positions; both stay as they are.
Result<json::Value> open_at(const QuorbinDB& db, json::Value payload,
                            const SealedPositions& positions) {
  if (!payload.is_object()) return payload;
  const EncryptionProvider* cipher = db.encryption();
  for (auto it = payload.begin(); it != payload.end(); ++it) {
    if (is_escaped_field(*it)) {
      json::Value inner = std::move((*it)[kSealedKey][0]);
      *it = std::move(inner);
    } else if (cipher && is_sealed_field(*it) && positions.contains(it.key())) {
      QDB_ASSIGN(*it, open_field(*cipher, *it));
    }
  }
  return payload;
}

}  // namespace

Result<StoredText> seal_text(const QuorbinDB& db, std::string_view text) {
  const EncryptionProvider* cipher = db.encryption();
  if (!cipher) return StoredText(std::string(text));
  QDB_ASSIGN(std::vector<uint8_t> sealed, cipher->encrypt_bytes(bytes_of(text)));
  return StoredText(std::move(sealed));
}

Result<std::optional<StoredText>> seal_optional_text(const QuorbinDB& db,
                                                     const std::optional<std::string>& text) {
  if (!text) return std::optional<StoredText>();
  QDB_ASSIGN(StoredText stored, seal_text(db, *text));
  return std::optional<StoredText>(std::move(stored));
}

Result<std::vector<uint8_t>> seal_blob(const QuorbinDB& db, std::vector<uint8_t> bytes) {
  const EncryptionProvider* cipher = db.encryption();
  if (!cipher) return bytes;
  return cipher->encrypt_bytes(bytes);
}

Result<std::string> open_text(const QuorbinDB& db, const sqlite::Statement& stmt, int col) {
  if (stmt.column_type(col) != SQLITE_BLOB) return stmt.get_text(col);
  const EncryptionProvider* cipher = db.encryption();
  if (!cipher) return QuorbinDbError::encryption("sealed value but the database has no key");
  QDB_ASSIGN(std::vector<uint8_t> plain, cipher->decrypt_bytes(stmt.column_blob(col)));
  return std::string(plain.begin(), plain.end());
}

Result<std::optional<std::string>> open_optional_text(const QuorbinDB& db,
                                                      const sqlite::Statement& stmt, int col) {
  if (stmt.column_is_null(col)) return std::optional<std::string>();
  QDB_ASSIGN(std::string text, open_text(db, stmt, col));
  return std::optional<std::string>(std::move(text));
}

void warn_left_out(std::string_view reader, std::string_view id_key, std::string_view id,
                   std::string_view value, const QuorbinDbError& error) {
  log::warn("quorbindb::engine", "stored value does not open; left out",
            {{"reader", std::string(reader)},
             {std::string(id_key), std::string(id)},
             {"value", std::string(value)},
             {"error", error.display()}});
}

bool left_out(const QuorbinDbError& error, std::string_view reader, std::string_view id_key,
              std::string_view id) {
  if (error.kind() != QuorbinDbError::Kind::Encryption) return false;
  warn_left_out(reader, id_key, id, "sealed text", error);
  return true;
}

bool is_sealed_field(const json::Value& value) {
  return has_reserved_shape(value) && value.find(kSealedKey)->is_string();
}

Result<json::Value> seal_payload(const QuorbinDB& db, std::string_view op_type,
                                 json::Value payload) {
  return seal_at(db, std::move(payload), positions_of(op_type));
}

Result<json::Value> seal_fields(const QuorbinDB& db, json::Value object,
                                std::span<const std::string_view> fields) {
  return seal_at(db, std::move(object), SealedPositions{false, fields});
}

Result<json::Value> open_payload(const QuorbinDB& db, std::string_view op_type,
                                 json::Value payload) {
  return open_at(db, std::move(payload), positions_of(op_type));
}

Result<json::Value> open_fields(const QuorbinDB& db, json::Value object,
                                std::span<const std::string_view> fields) {
  return open_at(db, std::move(object), SealedPositions{false, fields});
}

Result<std::string> open_payload_text(const QuorbinDB& db, std::string_view op_type,
                                      std::string_view stored) {
  QDB_ASSIGN(json::Value payload, json::parse(stored));
  QDB_ASSIGN(json::Value opened, open_payload(db, op_type, std::move(payload)));
  return json::dump_compact(opened);
}

}  // namespace quorbindb::sealing
