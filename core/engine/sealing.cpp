#include "core/engine/sealing.h"

#include <array>
#include <utility>

#include "core/engine/quorbindb.h"
#include "core/platform/log.h"

namespace quorbindb::sealing {

namespace {

constexpr const char* kSealedKey = "$sealed";

// The engine's own op types, each with the top-level fields it writes that
// carry no caller text and stay clear under a key: ids, stamps, numbers,
// filter columns, entity names and relation types (lookup keys), the
// engine's labels, and category words (the single words of
// "conflict_reclassify" diffs, which category learning counts in SQL).
// Every other field is sealed: the caller text these op types carry, and
// any field a caller (through the raw log call) or a peer adds to them. An
// op type not listed here has every top-level field sealed. The pending
// "materialize_record_post" rows are written by their own call, whose text
// is the memory's stored text, sealed already.
//
// `sealed_before` names the caller-text fields that were sealed from the
// start. The fields added since were stored clear before, so an outside value
// of the sealed shape may sit there in an older file; it reads back as stored
// when it does not open (see open_at).
struct OpFields {
  std::string_view op_type;
  std::array<std::string_view, 12> clear;  // unused slots are empty
  std::array<std::string_view, 3> sealed_before;
};

constexpr std::array<OpFields, 25> kEngineOps = {{
    {"record",
     {"certainty", "created_at", "domain", "emotional_state", "half_life", "importance",
      "namespace", "rid", "source", "type", "updated_at", "valence"},
     {"text", "metadata"}},
    {"correct",
     {"created_at", "half_life", "importance", "new_rid", "original_rid", "type", "valence"},
     {"text", "metadata", "correction_note"}},
    {"forget", {"rid", "updated_at_unix_micros"}, {"reason"}},
    {"conflict_detect",
     {"conflict_id", "conflict_type", "detected_at", "detected_by", "entity", "memory_a",
      "memory_b", "priority", "rel_type"},
     {"detection_reason"}},
    {"conflict_resolve",
     {"conflict_id", "dismissed", "loser_rid", "resolved_at", "resolved_by", "strategy",
      "winner_rid"},
     {"new_text", "resolution_note"}},
    {"trigger_fire",
     {"cooldown_key", "expires_at", "source_rids", "suggested_action", "trigger_id",
      "trigger_type", "urgency"},
     {"reason", "context"}},
    {"pattern_upsert",
     {"confidence", "entity_names", "evidence_rids", "first_seen", "last_confirmed",
      "occurrence_count", "pattern_id", "pattern_type", "status"},
     {"description", "context"}},
    {"consolidate",
     {"cluster_size", "consolidated_rid", "half_life", "importance", "source_rids", "valence"},
     {"text", "metadata", "summary_preview"}},
    {"record_batch", {"count", "rids"}, {}},
    {"session_start", {"client_id", "namespace", "session_id", "started_at"}, {}},
    {"session_end",
     {"avg_valence", "duration_secs", "ended_at", "memory_count", "session_id"},
     {}},
    {"archive", {"rid", "updated_at"}, {}},
    {"hydrate", {"rid", "updated_at"}, {}},
    {"reinforce", {"half_life", "last_access", "local_only", "rid"}, {}},
    {"reinforce_procedural", {"new_importance", "old_importance", "outcome", "rid"}, {}},
    {"relate", {"created_at", "dst", "edge_id", "rel_type", "src", "weight"}, {}},
    {"think", {"conflicts_found", "consolidation_count", "new_patterns", "triggers_count"}, {}},
    {"conflict_reclassify",
     {"category_created", "conflict_id", "diff_a", "diff_b", "learned_members", "new_type",
      "old_type"},
     {}},
    {"category_create", {"category_id", "name", "source"}, {}},
    {"member_add",
     {"category_id", "category_name", "members_added", "source", "total_submitted"},
     {}},
    {"category_reset", {"category_id", "category_name", "members_removed"}, {}},
    {"trigger_deliver", {"delivered_at", "trigger_id"}, {}},
    {"trigger_ack", {"acknowledged_at", "trigger_id"}, {}},
    {"trigger_act", {"acted_at", "trigger_id"}, {}},
    {"trigger_dismiss", {"dismissed_at", "trigger_id"}, {}},
}};

const OpFields* find_op(std::string_view op_type) {
  for (const OpFields& op : kEngineOps) {
    if (op.op_type == op_type) return &op;
  }
  return nullptr;
}

bool listed(std::span<const std::string_view> fields, std::string_view key) {
  for (std::string_view field : fields) {
    if (!field.empty() && field == key) return true;
  }
  return false;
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

// Which top-level fields of a payload are sealed under a key, and where a
// sealed-looking value that does not open is damage rather than an outside
// value an older file kept as it came.
struct SealedPositions {
  enum class Rule {
    Every,        // every field, always sealed
    Listed,       // only the fields in `sealed`, always sealed
    AllButClear,  // every field but those in `clear`; `sealed` were always sealed
  };
  Rule rule = Rule::Every;
  std::span<const std::string_view> sealed;
  std::span<const std::string_view> clear;

  bool seals(std::string_view key) const {
    switch (rule) {
      case Rule::Every: return true;
      case Rule::Listed: return listed(sealed, key);
      case Rule::AllButClear: return !listed(clear, key);
    }
    return true;
  }
  // True where the engine has sealed from the start.
  bool sealed_always(std::string_view key) const {
    return rule == Rule::AllButClear ? listed(sealed, key) : seals(key);
  }
};

SealedPositions positions_of(std::string_view op_type) {
  if (const OpFields* op = find_op(op_type)) {
    return {SealedPositions::Rule::AllButClear, op->sealed_before, op->clear};
  }
  return {};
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
    if (cipher && positions.seals(it.key())) {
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
// only ever sit at sealed positions; both stay as they are. At a position
// sealed only since it was taken from the clear ones, such a value that does
// not open is one of those and stays as stored too.
Result<json::Value> open_at(const QuorbinDB& db, json::Value payload,
                            const SealedPositions& positions) {
  if (!payload.is_object()) return payload;
  const EncryptionProvider* cipher = db.encryption();
  for (auto it = payload.begin(); it != payload.end(); ++it) {
    if (is_escaped_field(*it)) {
      json::Value inner = std::move((*it)[kSealedKey][0]);
      *it = std::move(inner);
    } else if (cipher && is_sealed_field(*it) && positions.seals(it.key())) {
      Result<json::Value> opened = open_field(*cipher, *it);
      if (opened.ok()) {
        *it = std::move(opened).value();
      } else if (positions.sealed_always(it.key())) {
        return std::move(opened).error();
      }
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
  return seal_at(db, std::move(object), {SealedPositions::Rule::Listed, fields, {}});
}

Result<json::Value> open_payload(const QuorbinDB& db, std::string_view op_type,
                                 json::Value payload) {
  return open_at(db, std::move(payload), positions_of(op_type));
}

Result<json::Value> open_fields(const QuorbinDB& db, json::Value object,
                                std::span<const std::string_view> fields) {
  return open_at(db, std::move(object), {SealedPositions::Rule::Listed, fields, {}});
}

Result<std::string> open_payload_text(const QuorbinDB& db, std::string_view op_type,
                                      std::string_view stored) {
  QDB_ASSIGN(json::Value payload, json::parse(stored));
  QDB_ASSIGN(json::Value opened, open_payload(db, op_type, std::move(payload)));
  return json::dump_compact(opened);
}

}  // namespace quorbindb::sealing
