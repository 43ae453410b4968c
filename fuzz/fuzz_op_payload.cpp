// Operation payloads from peers: whatever JSON a peer sends as the payload
// of any operation type, applying it must not crash, must leave the engine
// usable, and a refused record must leave nothing of itself behind; an
// applied one is extracted again exactly as sent. Every input goes to an
// engine without a key and to one with a key.
//
// Input: the first byte picks the operation type, the rest is the payload's
// JSON text (inputs that do not parse are skipped: the binding only ever
// hands the engine parsed values).
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/distributed/replication.h"
#include "core/engine/quorbindb.h"
#include "core/engine/sealing.h"
#include "core/platform/json.h"

namespace {

using quorbindb::OplogEntry;
using quorbindb::QuorbinDB;
namespace json = quorbindb::json;

constexpr std::array<std::string_view, 15> kTypes = {
    "record",          "correct",      "forget",         "consolidate",     "relate",
    "trigger_fire",    "trigger_deliver", "trigger_ack", "trigger_act",     "trigger_dismiss",
    "pattern_upsert",  "conflict_detect", "conflict_resolve", "think",      "materialize_x"};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

template <typename T>
T must(quorbindb::Result<T> result, const char* what) {
  if (!result.ok()) fail(what);
  return std::move(result).value();
}

// An engine holding what the seeds name: memories "m1".."m3" and a relation.
std::shared_ptr<QuorbinDB> make_engine(bool keyed) {
  quorbindb::OpenOptions options;
  options.path = ":memory:";
  if (keyed) options.master_key.emplace().fill(0x5a);
  // Short, predictable ids ("m1", "m2", ...) so the seeds can name them.
  options.hooks.new_id = [next = std::make_shared<uint64_t>(0)] {
    return "m" + std::to_string(++*next);
  };
  auto db = must(QuorbinDB::open(options), "open");
  for (const char* text : {"Alice lives in Paris", "Alice lives in Rome", "Bob likes tea"}) {
    quorbindb::RecordInput input;
    input.text = text;
    input.embedding = must(db->embed(text), "embed");
    (void)must(db->record(input), "record");
  }
  (void)must(db->relate("Alice", "Paris", "lives_in", 1.0), "relate");
  return db;
}

int64_t count(QuorbinDB& db, const char* sql) {
  auto writer = db.conn();
  auto stmt = must(writer->prepare(sql), "prepare");
  if (!must(stmt.step(), "step")) fail("no row");
  return stmt.column_int64(0);
}

// The stored payload of `entry`, parsed.
json::Value stored_payload(QuorbinDB& db, const OplogEntry& entry) {
  auto writer = db.conn();
  auto stmt = must(writer->prepare("SELECT payload FROM oplog WHERE op_id = ?1"), "prepare");
  if (!stmt.bind(1, entry.op_id).ok() || !must(stmt.step(), "step")) fail("no stored row");
  auto text = must(stmt.get_text(0), "payload text");
  return must(json::parse(text), "stored payload parses");
}

void apply_and_check(QuorbinDB& db, const OplogEntry& entry) {
  const int64_t logged_before = count(db, "SELECT COUNT(*) FROM oplog");
  auto applied = quorbindb::replication::apply_ops(db, std::vector<OplogEntry>{entry});
  const int64_t logged_after = count(db, "SELECT COUNT(*) FROM oplog");
  // A record lands whole with its row or not at all (a relation may log its
  // follow-up conflict check, never less than its own row).
  if (applied.ok() && logged_after <= logged_before) fail("applied without its log row");
  if (!applied.ok() && logged_after != logged_before) fail("refused but logged");
  if (applied.ok()) {
    // Opened as extraction opens it, it is the payload sent (as its JSON
    // text reads back: numbers the text cannot hold are normalised first).
    auto sent = json::parse(must(json::dump_compact(entry.payload), "payload text"));
    auto opened = quorbindb::sealing::open_payload(db, entry.op_type, stored_payload(db, entry));
    if (must(std::move(opened), "stored payload opens") != must(std::move(sent), "reparse")) {
      fail("extracted payload differs from the one sent");
    }
  }
  // The engine stays usable.
  (void)must(db.list_memories(quorbindb::ListOptions{}), "list after apply");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::shared_ptr<QuorbinDB> plain = make_engine(false);
  static std::shared_ptr<QuorbinDB> keyed = make_engine(true);
  static uint64_t serial = 0;
  if (size == 0) return 0;
  const std::string_view type = kTypes[data[0] % kTypes.size()];
  auto payload = json::parse(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  if (!payload.ok()) return 0;

  OplogEntry entry;
  entry.op_id = "fuzz-" + std::to_string(++serial);
  entry.op_type = std::string(type);
  entry.timestamp = 1.7e9;
  entry.payload = std::move(payload).value();
  if (entry.payload.is_object()) {
    const auto rid = entry.payload.find("rid");
    if (rid != entry.payload.end() && rid->is_string()) entry.target_rid = rid->get<std::string>();
  }
  entry.actor_id = "peer";
  entry.origin_actor = "peer";
  for (QuorbinDB* db : {plain.get(), keyed.get()}) {
    const auto stamp = db->tick_hlc().to_bytes();
    entry.hlc.assign(stamp.begin(), stamp.end());
    apply_and_check(*db, entry);
  }
  return 0;
}
