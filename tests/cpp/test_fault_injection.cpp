// Every write path under injected faults: the n-th read, write, sync or
// truncate (I/O error), the n-th write (disk full), the n-th map or lock of
// the WAL index, or the n-th SQLite allocation inside the operation fails,
// for n = 1, 2, ... until the operation completes without meeting the fault.
// After each fault the file opens again and passes the integrity check, and
// a call that reported success left all of its writes. After each failed
// call the file holds either nothing of the operation or all of it (its rows
// and its operation-log rows together), or, for a path of several writes
// that each stand alone, only whole ones; and the in-memory indexes agree
// with what a fresh open builds from the file. Paths whose steps still
// commit one by one are marked, and for them only the first checks are made.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/cognition/consolidate.h"
#include "core/cognition/patterns.h"
#include "core/cognition/triggers.h"
#include "core/distributed/conflict.h"
#include "core/distributed/materialize.h"
#include "core/distributed/replication.h"
#include "core/engine/quorbindb.h"
#include "core/time.h"
#include "tests/cpp/engine_fixture.h"
#include "tests/cpp/fault_malloc.h"
#include "tests/cpp/fault_vfs.h"

namespace quorbindb {
namespace {

using testing::FaultAllocator;
using testing::FaultKind;
using testing::FaultVfs;
using testing::must;
using testing::TempDir;
using testing::ScopedEnv;

constexpr size_t kDim = 4;
// Far above the I/O calls of any one operation here; reaching it is a failure.
constexpr uint64_t kMaxFaultPoints = 3000;

std::vector<float> vec(float seed) {
  std::vector<float> v(kDim);
  for (size_t i = 0; i < kDim; ++i) v[i] = std::cos(seed * 2.3f + static_cast<float>(i) * 0.9f);
  return v;
}

// Ids the set-up planted, by role.
using Ids = std::map<std::string, std::string>;

std::string rec(QuorbinDB& db, const std::string& text, float seed,
                const std::string& type = "episodic") {
  return must(testing::record(db, text, type, 0.5, 0.1, 604800.0, json::Value::object(), vec(seed),
                        "default", 0.8, "general", "user", std::nullopt));
}

void exec(QuorbinDB& db, const std::string& sql) {
  auto w = db.conn();
  must(w->execute_batch(sql));
}

void plant_conflict(QuorbinDB& db, Ids& ids) {
  ids["a"] = rec(db, "Alice lives in Paris", 1);
  ids["b"] = rec(db, "Alice lives in Rome", 2);
  auto w = db.conn();
  must(w->execute("INSERT INTO conflicts (conflict_id, conflict_type, priority, memory_a, "
                  "memory_b, entity, rel_type, detected_at, detected_by, detection_reason, hlc, "
                  "origin_actor) VALUES ('c1', 'minor', 'low', ?1, ?2, 'alice', 'lives_in', 1, "
                  "'me', 'why', zeroblob(16), 'me')",
                  ids["a"], ids["b"]));
}

void plant_trigger(QuorbinDB& db, const std::string& status) {
  exec(db, "INSERT INTO trigger_log (trigger_id, trigger_type, urgency, status, reason, "
           "suggested_action, created_at, hlc, origin_actor) VALUES ('t1', 'decay', 0.5, '" +
               status + "', 'r', 'a', 1, zeroblob(16), 'me')");
}

// A record as a peer sends it, of a type with no effect here.
OplogEntry received_op() {
  OplogEntry op;
  op.op_id = "peer-op-1";
  op.op_type = "think";
  op.timestamp = 1.0;
  op.payload = json::Value{{"note", "from a peer"}};
  op.actor_id = "peer";
  const auto stamp = HlcTimestamp{time::now_millis(), 0, 9}.to_bytes();
  op.hlc.assign(stamp.begin(), stamp.end());
  op.origin_actor = "peer";
  return op;
}

template <typename T>
Status done(const Result<T>& r) {
  if (!r) return r.error();
  return {};
}

// One operation received from a peer, applied in its own write scope.
Status receive(QuorbinDB& db, const std::string& op_type, json::Value payload) {
  OplogEntry e;
  e.op_id = "received-op";
  e.op_type = op_type;
  e.timestamp = 1'700'000'000.0;
  e.payload = std::move(payload);
  e.actor_id = "peer";
  e.hlc = std::vector<uint8_t>(16, 1);
  e.origin_actor = "peer";
  QDB_ASSIGN(WriteScope scope, db.begin_write());
  QDB_TRY(materialize_op(db, scope, e));
  return scope.commit();
}

struct WritePath {
  const char* name;
  std::function<void(QuorbinDB&, Ids&)> setup;
  std::function<Status(QuorbinDB&, const Ids&)> run;
  // Set while the path is known to leave a half-written state on a fault.
  const char* known_failure = nullptr;
  // For a path made of several writes that each stand alone: a query that
  // yields 1 when a state between before and after is made of whole writes.
  const char* whole_in_between = nullptr;
};

// Steps that commit one by one (a row and then its operation-log row, or
// several statements in autocommit) until they run inside one write scope.
constexpr const char* kPendingWriteScope = "pending the write scope";

const std::vector<WritePath>& write_paths() {
  static const std::vector<WritePath> paths = {
      // Known entities the text names: the record links to them in its write.
      {"record", [](QuorbinDB& db, Ids&) { must(db.relate("Alice", "Paris", "lives_in", 0.9)); },
       [](QuorbinDB& db, const Ids&) {
         return done(testing::record(db, "Bob met Alice in Paris", "episodic", 0.5, 0.1, 604800.0,
                               json::Value::object(), vec(7), "default", 0.8, "general", "user",
                               std::nullopt));
       }},
      {"record_in_session",
       [](QuorbinDB& db, Ids& ids) {
         ids["s"] = must(db.session_start("default", "client", json::Value::object()));
       },
       [](QuorbinDB& db, const Ids&) {
         return done(testing::record(db, "Bob met Alice in Paris", "episodic", 0.5, 0.1, 604800.0,
                               json::Value::object(), vec(7), "default", 0.8, "general", "user",
                               std::nullopt));
       }},
      {"record_batch", [](QuorbinDB& db, Ids&) { rec(db, "Alice likes tea", 1); },
       [](QuorbinDB& db, const Ids&) {
         std::vector<RecordInput> inputs(3);
         for (size_t i = 0; i < inputs.size(); ++i) {
           inputs[i].text = "Carol visited Berlin with Alice, note " + std::to_string(i);
           inputs[i].memory_type = "episodic";
           inputs[i].embedding = vec(10 + static_cast<float>(i));
           inputs[i].namespace_ = "default";
           inputs[i].domain = "general";
           inputs[i].source = "user";
           inputs[i].importance = 0.5;
           inputs[i].half_life = 604800.0;
           inputs[i].certainty = 0.8;
         }
         return done(db.record_batch(inputs));
       }},
      {"correct", [](QuorbinDB& db, Ids& ids) { ids["m"] = rec(db, "Sky is green", 1); },
       [](QuorbinDB& db, const Ids& ids) {
         return done(testing::correct(db, ids.at("m"), "Sky is blue", std::nullopt, std::nullopt, vec(3),
                                std::string("fixed")));
       }},
      {"forget", [](QuorbinDB& db, Ids& ids) { ids["m"] = rec(db, "Sky is green", 1); },
       [](QuorbinDB& db, const Ids& ids) { return done(db.forget(ids.at("m"))); }},
      {"relate", [](QuorbinDB& db, Ids&) { rec(db, "Alice lives in Paris", 1); },
       [](QuorbinDB& db, const Ids&) { return done(db.relate("Alice", "Paris", "lives_in", 0.9)); }},
      {"session_start", [](QuorbinDB&, Ids&) {},
       [](QuorbinDB& db, const Ids&) {
         return done(db.session_start("default", "client", json::Value::object()));
       }},
      {"session_end",
       [](QuorbinDB& db, Ids& ids) {
         ids["s"] = must(db.session_start("default", "client", json::Value::object()));
         rec(db, "Talked about Paris", 1);
       },
       [](QuorbinDB& db, const Ids& ids) {
         return done(db.session_end(ids.at("s"), std::string("done")));
       }},
      {"session_abandon_stale",
       [](QuorbinDB& db, Ids&) {
         must(db.session_start("default", "client", json::Value::object()));
         must(db.session_start("work", "client", json::Value::object()));
         exec(db, "UPDATE sessions SET started_at = started_at - 7200");
       },
       [](QuorbinDB& db, const Ids&) { return done(db.session_abandon_stale(1.0)); }},
      {"recall_feedback", [](QuorbinDB& db, Ids& ids) { ids["m"] = rec(db, "Sky is green", 1); },
       [](QuorbinDB& db, const Ids& ids) {
         return testing::recall_feedback(db, std::string("sky"), vec(1), ids.at("m"), "relevant", 0.7, 1);
       }},
      {"recall_reinforce", [](QuorbinDB& db, Ids& ids) { ids["m"] = rec(db, "Sky is green", 1); },
       [](QuorbinDB& db, const Ids&) {
         RecallOptions options;
         options.top_k = 3;
         return done(db.recall(vec(1), options));
       }},
      {"record_procedural", [](QuorbinDB&, Ids&) {},
       [](QuorbinDB& db, const Ids&) {
         return done(testing::record_procedural(db, "Restart the router first", vec(4), "network",
                                          "outage", 0.8, "default"));
       }},
      {"reinforce_procedural",
       [](QuorbinDB& db, Ids& ids) {
         ids["p"] = must(testing::record_procedural(db, "Restart the router first", vec(4), "network",
                                              "outage", 0.8, "default"));
       },
       [](QuorbinDB& db, const Ids& ids) { return done(db.reinforce_procedural(ids.at("p"), 0.2)); }},
      {"archive", [](QuorbinDB& db, Ids& ids) { ids["m"] = rec(db, "Sky is green", 1); },
       [](QuorbinDB& db, const Ids& ids) { return done(db.archive(ids.at("m"))); }},
      {"hydrate",
       [](QuorbinDB& db, Ids& ids) {
         ids["m"] = rec(db, "Sky is green", 1);
         must(db.archive(ids["m"]));
       },
       [](QuorbinDB& db, const Ids& ids) { return done(db.hydrate(ids.at("m"))); }},
      {"evict",
       [](QuorbinDB& db, Ids&) {
         for (int i = 0; i < 4; ++i) rec(db, "note " + std::to_string(i), static_cast<float>(i));
       },
       [](QuorbinDB& db, const Ids&) { return done(db.evict(1)); },
       nullptr,
       // Stops at its first failing move and keeps the earlier ones: each
       // move whole means one "archive" row per cold memory.
       "SELECT (SELECT COUNT(*) FROM memories WHERE storage_tier = 'cold') = "
       "(SELECT COUNT(*) FROM oplog WHERE op_type = 'archive')"},
      {"resolve_conflict_keep_a", plant_conflict,
       [](QuorbinDB& db, const Ids&) {
         ConflictResolutionInput input;
         input.strategy = "keep_a";
         return done(db.resolve_conflict("c1", input));
       }},
      {"resolve_conflict_merge", plant_conflict,
       [](QuorbinDB& db, const Ids&) {
         ConflictResolutionInput input;
         input.strategy = "merge";
         input.new_text = std::string("Alice lives in Paris, earlier in Rome");
         return done(db.resolve_conflict("c1", input));
       }},
      {"dismiss_conflict", plant_conflict,
       [](QuorbinDB& db, const Ids&) { return db.dismiss_conflict("c1", std::string("fine")); }},
      {"detect_conflict",
       [](QuorbinDB& db, Ids& ids) {
         ids["a"] = rec(db, "Alice lives in Paris", 1);
         ids["b"] = rec(db, "Alice lives in Rome", 2);
       },
       [](QuorbinDB& db, const Ids& ids) {
         return done(conflict::create_conflict(db, ConflictType::IdentityFact, ids.at("a"),
                                               ids.at("b"), std::string("alice"),
                                               std::string("lives_in"), "two homes"));
       }},
      {"consolidate",
       [](QuorbinDB& db, Ids&) {
         for (int i = 0; i < 3; ++i) rec(db, "Alice drinks green tea, day " + std::to_string(i), 1);
       },
       [](QuorbinDB& db, const Ids&) { return done(consolidate::consolidate(db, {})); }},
      {"reclassify_conflict", plant_conflict,
       [](QuorbinDB& db, const Ids&) { return done(db.reclassify_conflict("c1", "location")); }},
      {"learn_category_members", [](QuorbinDB&, Ids&) {},
       [](QuorbinDB& db, const Ids&) {
         std::vector<std::pair<std::string, double>> members = {{"teal", 0.9}, {"mauve", 0.8}};
         return done(db.learn_category_members("colours_learned", members, "user"));
       }},
      {"reset_category_to_seed",
       [](QuorbinDB& db, Ids&) {
         std::vector<std::pair<std::string, double>> members = {{"tidb", 0.9}};
         must(db.learn_category_members("databases", members, "user"));
       },
       [](QuorbinDB& db, const Ids&) { return done(db.reset_category_to_seed("databases")); }},
      {"persist_trigger", [](QuorbinDB& db, Ids& ids) { ids["m"] = rec(db, "Sky is green", 1); },
       [](QuorbinDB& db, const Ids& ids) {
         Trigger trigger;
         trigger.trigger_type = "decay_review";
         trigger.reason = "fading";
         trigger.urgency = 0.4;
         trigger.source_rids = {ids.at("m")};
         trigger.suggested_action = "review";
         return done(triggers::persist_trigger(db, trigger, 1000.0));
       }},
      {"think_stamp", [](QuorbinDB&, Ids&) {},
       [](QuorbinDB& db, const Ids&) {
         ThinkConfig config;
         config.run_consolidation = false;
         config.run_conflict_scan = false;
         config.run_personality = false;
         return done(db.think(config));
       }},
      {"deliver_trigger", [](QuorbinDB& db, Ids&) { plant_trigger(db, "pending"); },
       [](QuorbinDB& db, const Ids&) { return done(db.deliver_trigger("t1")); }},
      {"acknowledge_trigger", [](QuorbinDB& db, Ids&) { plant_trigger(db, "delivered"); },
       [](QuorbinDB& db, const Ids&) { return done(db.acknowledge_trigger("t1")); }},
      {"act_on_trigger", [](QuorbinDB& db, Ids&) { plant_trigger(db, "acknowledged"); },
       [](QuorbinDB& db, const Ids&) { return done(db.act_on_trigger("t1")); }},
      {"dismiss_trigger", [](QuorbinDB& db, Ids&) { plant_trigger(db, "pending"); },
       [](QuorbinDB& db, const Ids&) { return done(db.dismiss_trigger("t1")); }},
      {"apply_ops", [](QuorbinDB&, Ids&) {},
       [](QuorbinDB& db, const Ids&) {
         // One received record: the unit application keeps whole.
         return done(replication::apply_ops(db, std::vector<OplogEntry>{received_op()}));
       }},
      {"received_record", [](QuorbinDB&, Ids&) {},
       [](QuorbinDB& db, const Ids&) {
         return receive(db, "record",
                        {{"rid", "r1"}, {"text", "Bob met Alice in Paris"}, {"namespace", "work"}});
       }},
      {"received_correct", [](QuorbinDB& db, Ids& ids) { ids["m"] = rec(db, "Sky is green", 1); },
       [](QuorbinDB& db, const Ids& ids) {
         return receive(db, "correct",
                        {{"new_rid", "r2"}, {"original_rid", ids.at("m")}, {"text", "Sky is blue"}});
       }},
      {"received_forget", [](QuorbinDB& db, Ids& ids) { ids["m"] = rec(db, "Sky is green", 1); },
       [](QuorbinDB& db, const Ids& ids) {
         return receive(db, "forget", {{"rid", ids.at("m")}, {"updated_at_unix_micros", 5}});
       }},
      {"received_consolidate",
       [](QuorbinDB& db, Ids& ids) {
         ids["a"] = rec(db, "Tea at noon", 1);
         ids["b"] = rec(db, "Tea at one", 2);
       },
       [](QuorbinDB& db, const Ids& ids) {
         return receive(db, "consolidate",
                        {{"consolidated_rid", "s1"},
                         {"source_rids", {ids.at("a"), ids.at("b")}},
                         {"text", "Tea after noon"}});
       }},
      {"received_relate", [](QuorbinDB& db, Ids&) { rec(db, "Alice lives in Paris", 1); },
       [](QuorbinDB& db, const Ids&) {
         return receive(db, "relate",
                        {{"edge_id", "e1"}, {"src", "Alice"}, {"dst", "Paris"},
                         {"rel_type", "lives_in"}, {"created_at", 1.0}});
       }},
      {"received_trigger_fire", [](QuorbinDB&, Ids&) {},
       [](QuorbinDB& db, const Ids&) {
         return receive(db, "trigger_fire", {{"trigger_id", "t2"},
                                             {"trigger_type", "decay_review"},
                                             {"source_rids", {"x", "y"}}});
       }},
      {"received_trigger_move", [](QuorbinDB& db, Ids&) { plant_trigger(db, "pending"); },
       [](QuorbinDB& db, const Ids&) {
         return receive(db, "trigger_deliver", {{"trigger_id", "t1"}, {"delivered_at", 5.0}});
       }},
      {"received_conflict_resolve", plant_conflict,
       [](QuorbinDB& db, const Ids& ids) {
         return receive(db, "conflict_resolve", {{"conflict_id", "c1"},
                                                 {"strategy", "keep_a"},
                                                 {"winner_rid", ids.at("a")},
                                                 {"loser_rid", ids.at("b")},
                                                 {"resolved_at", 5.0}});
       }},
      {"mine_patterns",
       [](QuorbinDB& db, Ids&) {
         for (int i = 0; i < 6; ++i) {
           must(db.relate("alice", "t" + std::to_string(i), "knows", 1.0));
           must(db.relate("bob", "t" + std::to_string(i), "knows", 1.0));
         }
       },
       [](QuorbinDB& db, const Ids&) {
         return done(patterns::mine_patterns(db, patterns::PatternMiningConfig{}));
       }},
      {"derive_personality", [](QuorbinDB& db, Ids&) { rec(db, "Sky is green", 1); },
       [](QuorbinDB& db, const Ids&) { return done(db.derive_personality()); }},
      {"set_personality_trait", [](QuorbinDB&, Ids&) {},
       [](QuorbinDB& db, const Ids&) { return done(db.set_personality_trait("warmth", 0.9)); }},
  };
  return paths;
}

// What the file holds, timestamps and random ids left out: equal
// fingerprints mean the same rows with the same states and values.
using Fingerprint = std::vector<std::string>;

Fingerprint fingerprint(QuorbinDB& db) {
  std::vector<std::string> queries;
  {
    auto w = db.conn();
    auto stmt = must(w->prepare("SELECT name FROM sqlite_master WHERE type = 'table' AND name "
                                "NOT IN ('meta', 'sqlite_sequence') ORDER BY name"));
    while (must(stmt.step())) {
      queries.push_back("SELECT '" + stmt.column_text(0) + "', COUNT(*) FROM \"" +
                        stmt.column_text(0) + "\"");
    }
  }
  const char* detailed[] = {
      "SELECT consolidation_status, storage_tier, type, COUNT(*), printf('%.9f', SUM(importance)),"
      " printf('%.9f', SUM(certainty)), SUM(access_count), COUNT(session_id) FROM memories "
      "GROUP BY 1, 2, 3 ORDER BY 1, 2, 3",
      "SELECT op_type, applied, COUNT(*) FROM oplog GROUP BY 1, 2 ORDER BY 1, 2",
      "SELECT status, COUNT(*), SUM(memory_count), COUNT(ended_at) FROM sessions GROUP BY 1 "
      "ORDER BY 1",
      "SELECT status, conflict_type, priority, COUNT(*) FROM conflicts GROUP BY 1, 2, 3 "
      "ORDER BY 1, 2, 3",
      "SELECT status, COUNT(*) FROM trigger_log GROUP BY 1 ORDER BY 1",
      "SELECT SUM(mention_count) FROM entities",
      "SELECT feedback_count, generation FROM learned_weights",
      "SELECT printf('%.9f', SUM(score)), SUM(sample_count) FROM personality_traits",
      "SELECT status, COUNT(*), SUM(occurrence_count) FROM patterns GROUP BY 1 ORDER BY 1",
      "SELECT COUNT(*) FROM meta WHERE key = 'last_think_at'",
  };
  queries.insert(queries.end(), std::begin(detailed), std::end(detailed));
  Fingerprint out;
  auto w = db.conn();
  for (const std::string& sql : queries) {
    auto stmt = must(w->prepare(sql));
    std::string rows;
    while (must(stmt.step())) {
      for (int c = 0; c < stmt.column_count(); ++c) rows += stmt.column_text(c) + "|";
      rows += ";";
    }
    out.push_back(sql.substr(0, 40) + " => " + rows);
  }
  return out;
}

// The in-memory state that open rebuilds from the file, over the rids the
// file holds.
struct MemoryState {
  std::set<std::string> cached;      // rids in the scoring cache
  std::set<std::string> searchable;  // rids vector search can return
  uint64_t graph_entities = 0;
  uint64_t graph_edges = 0;
  uint64_t graph_links = 0;
  int64_t pending_ops = 0;
  bool operator==(const MemoryState&) const = default;
};

std::vector<std::string> file_rids(const std::string& path) {
  // A connection of its own: the engine's writer may be the one a fault broke.
  auto conn = must(sqlite::Connection::open(path));
  auto stmt = must(conn.prepare("SELECT rid FROM memories"));
  std::vector<std::string> rids;
  while (must(stmt.step())) rids.push_back(stmt.column_text(0));
  return rids;
}

MemoryState memory_state(QuorbinDB& db, const std::vector<std::string>& rids) {
  MemoryState s;
  {
    const ScoringCacheView cache = db.read_scoring_cache();
    for (const auto& [rid, row] : cache.rows()) s.cached.insert(rid);
  }
  const auto vectors = db.vec_index().vectors_of(rids);
  for (size_t i = 0; i < rids.size(); ++i) {
    if (vectors[i]) s.searchable.insert(rids[i]);
  }
  {
    const GraphIndexView graph = db.read_graph_index();
    s.graph_entities = graph.index().entity_count();
    s.graph_edges = graph.index().edge_count();
    for (GraphIndex::EntityId id = 0; id < graph.index().entity_count(); ++id)
      s.graph_links += graph.index().entity_postings(id).size();
  }
  s.pending_ops = db.pending_ops();
  return s;
}

std::ostream& operator<<(std::ostream& os, const MemoryState& s) {
  return os << "{cached " << s.cached.size() << ", searchable " << s.searchable.size()
            << ", entities " << s.graph_entities << ", edges " << s.graph_edges << ", links " << s.graph_links << ", pending "
            << s.pending_ops << "}";
}

// The lines of `now` that differ from `expected`.
std::string diff(const Fingerprint& now, const Fingerprint& expected) {
  std::string out;
  for (size_t i = 0; i < now.size() && i < expected.size(); ++i) {
    if (now[i] != expected[i]) out += "\n  now:  " + now[i] + "\n  want: " + expected[i];
  }
  return out;
}

std::shared_ptr<QuorbinDB> open_db(const std::string& path) {
  return must(QuorbinDB::open(path, kDim, std::string("fault-actor"), std::nullopt));
}

void close_db(std::shared_ptr<QuorbinDB>& db) {
  // A connection a fault left behind may refuse to close; the handle goes all the same.
  (void)db->close();
  db.reset();
}

void copy_database(const std::string& from, const std::string& to) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::remove(to + suffix);
    if (std::filesystem::exists(from + suffix)) {
      std::filesystem::copy_file(from + suffix, to + suffix);
    }
  }
}

std::string integrity(QuorbinDB& db) { return testing::query_text(db, "PRAGMA integrity_check"); }

// The short name of a kind, in test names and in the results.
std::string fault_name(FaultKind kind) {
  switch (kind) {
    case FaultKind::IoError: return "ioerr";
    case FaultKind::DiskFull: return "full";
    case FaultKind::SharedMemory: return "shm";
    case FaultKind::OutOfMemory: return "nomem";
  }
  return "unknown";
}

// Arms the VFS or the allocator, whichever delivers this kind of fault.
class Faults {
 public:
  explicit Faults(FaultKind kind) : kind_(kind) {}
  void arm(uint64_t n) {
    if (kind_ == FaultKind::OutOfMemory) {
      FaultAllocator::installed()->arm(n);
    } else {
      vfs_.arm(kind_, n);
    }
  }
  void disarm() {
    vfs_.disarm();
    if (FaultAllocator* allocator = FaultAllocator::installed()) allocator->disarm();
  }
  bool fired() const {
    return kind_ == FaultKind::OutOfMemory ? FaultAllocator::installed()->fired() : vfs_.fired();
  }

 private:
  FaultKind kind_;
  FaultVfs vfs_;
};

// One loop over the fault points of a path, or one shard of it: shard k of
// n takes the points k+1, k+1+n, k+1+2n, ... The out-of-memory loops meet a
// fault at every allocation and run longest, so they are split for the test
// runner to spread over the cores.
struct FaultLoopCase {
  size_t path;
  FaultKind kind;
  uint64_t shard = 0;
  uint64_t shards = 1;
};

uint64_t shards_of(FaultKind kind) { return kind == FaultKind::OutOfMemory ? 4 : 1; }

std::vector<FaultLoopCase> fault_loop_cases() {
  std::vector<FaultLoopCase> cases;
  for (size_t path = 0; path < write_paths().size(); ++path) {
    for (FaultKind kind : {FaultKind::IoError, FaultKind::DiskFull, FaultKind::SharedMemory,
                           FaultKind::OutOfMemory}) {
      for (uint64_t shard = 0; shard < shards_of(kind); ++shard) {
        cases.push_back({path, kind, shard, shards_of(kind)});
      }
    }
  }
  return cases;
}

// "<path><sep><kind>", and "<sep><k>of<n>" for a shard.
std::string case_name(const FaultLoopCase& c, const std::string& sep) {
  std::string name = write_paths()[c.path].name + sep + fault_name(c.kind);
  if (c.shards > 1) name += sep + std::to_string(c.shard + 1) + "of" + std::to_string(c.shards);
  return name;
}

// Writes this loop's figures (a shard's share of them) to the results folder
// the test command names.
void record_results(const FaultLoopCase& c, uint64_t points, uint64_t failures, bool strict) {
  const char* dir = std::getenv("QUORBINDB_RELIABILITY_DIR");
  if (!dir || !*dir) return;
  std::filesystem::create_directories(dir);
  std::ofstream out(std::filesystem::path(dir) / ("fault-" + case_name(c, "-") + ".json"));
  out << "{\"kind\": \"fault\", \"path\": \"" << write_paths()[c.path].name
      << "\", \"fault\": \"" << fault_name(c.kind) << "\", \"points\": " << points
      << ", \"failed_calls\": " << failures
      << ", \"atomicity_checked\": " << (strict ? "true" : "false") << "}\n";
}

class FaultLoop : public ::testing::TestWithParam<FaultLoopCase> {
  // Every connection reads the whole schema when it opens, and a round opens
  // the file twice: one reader instead of the default pool takes most of that
  // away, and no write path needs more than one.
  ScopedEnv one_reader_{"QUORBINDB_READ_POOL", "1"};
};

TEST_P(FaultLoop, LeavesNothingHalfWritten) {
  const FaultLoopCase& loop = GetParam();
  const WritePath& path = write_paths()[loop.path];
  const FaultKind kind = loop.kind;
  const bool strict = path.known_failure == nullptr;

  if (kind == FaultKind::OutOfMemory) {
    ASSERT_NE(FaultAllocator::installed(), nullptr) << "SQLite started before the test allocator";
  }
  TempDir dir;
  Faults faults(kind);
  const std::string template_path = dir.file("template.db");
  const std::string work_path = dir.file("work.db");
  Ids ids;
  {
    auto db = open_db(template_path);
    path.setup(*db, ids);
    close_db(db);
  }

  // The file without the operation and with it, each after two opens like
  // every round below.
  Fingerprint before;
  Fingerprint after;
  {
    copy_database(template_path, work_path);
    auto db = open_db(work_path);
    close_db(db);
    db = open_db(work_path);
    before = fingerprint(*db);
    close_db(db);

    copy_database(template_path, work_path);
    db = open_db(work_path);
    must(path.run(*db, ids));
    close_db(db);
    db = open_db(work_path);
    after = fingerprint(*db);
    close_db(db);
  }
  ASSERT_NE(before, after) << path.name << " changes nothing the fingerprint sees";

  uint64_t failures = 0;
  uint64_t points = 0;
  uint64_t n = loop.shard + 1;
  for (; n <= kMaxFaultPoints; n += loop.shards) {
    SCOPED_TRACE(std::string(path.name) + " fault point " + std::to_string(n));
    copy_database(template_path, work_path);
    auto db = open_db(work_path);
    faults.arm(n);
    Status status = path.run(*db, ids);
    faults.disarm();
    const bool fired = faults.fired();
    const std::vector<std::string> rids = file_rids(work_path);
    const MemoryState in_memory = memory_state(*db, rids);
    close_db(db);

    auto reopened = QuorbinDB::open(work_path, kDim, std::string("fault-actor"), std::nullopt);
    ASSERT_TRUE(reopened.ok()) << reopened.error().display();
    db = std::move(reopened).value();
    EXPECT_EQ(integrity(*db), "ok");
    const Fingerprint now = fingerprint(*db);
    const bool whole_writes =
        path.whole_in_between && testing::query_int(*db, path.whole_in_between) == 1;
    const MemoryState rebuilt = memory_state(*db, rids);
    close_db(db);

    if (status.ok()) {
      // Done despite the fault (the fault hit work that does not decide the
      // outcome, such as a checkpoint): all of it must be there.
      EXPECT_EQ(now, after) << "reported success without all of its writes:" << diff(now, after);
    } else {
      ++failures;
      if (strict) {
        EXPECT_TRUE(now == before || now == after || whole_writes)
            << "half-written after: " << status.error().display() << "\n against before:"
            << diff(now, before) << "\n against after:" << diff(now, after);
      }
    }
    if (strict || status.ok()) {
      EXPECT_EQ(in_memory, rebuilt) << (status.ok() ? "ok" : status.error().display());
    }
    if (::testing::Test::HasFailure()) break;
    if (!fired) break;
    ++points;
  }
  EXPECT_LE(n, kMaxFaultPoints) << "the operation never completed";
  record_results(loop, points, failures, strict);
  if (!strict) GTEST_SKIP() << path.known_failure << ": atomicity not checked";
}

std::string param_name(const ::testing::TestParamInfo<FaultLoopCase>& info) {
  return case_name(info.param, "_");
}

INSTANTIATE_TEST_SUITE_P(WritePaths, FaultLoop, ::testing::ValuesIn(fault_loop_cases()),
                         param_name);

}  // namespace
}  // namespace quorbindb
