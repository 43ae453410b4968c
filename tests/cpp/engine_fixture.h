// Shared helpers for engine tests: a fresh database file per test.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>
#include <string>

#include "core/engine/quorbindb.h"
#include "core/platform/log.h"

namespace quorbindb {

// The engine internals tests inspect or bend (a row of the cache, a lowered
// limit). Engine code never uses this.
struct EngineTestAccess {
  static SharedMutex& scoring_cache_lock(QuorbinDB& db) { return db.scoring_cache_lock_; }
  static ScoringCache& scoring_cache(QuorbinDB& db) QDB_NO_THREAD_SAFETY_ANALYSIS {
    return db.scoring_cache_;
  }
  static ScoringCache& scoring_cache_mut(QuorbinDB& db) { return scoring_cache(db); }
  static SharedMutex& graph_index_lock(QuorbinDB& db) { return db.graph_index_lock_; }
  static GraphIndex& graph_index(QuorbinDB& db) QDB_NO_THREAD_SAFETY_ANALYSIS {
    return db.graph_index_;
  }
  static void cache_insert(QuorbinDB& db, std::string rid, ScoringRow row) {
    db.cache_insert(std::move(rid), std::move(row));
  }
  static void cache_remove(QuorbinDB& db, const std::string& rid) { db.cache_remove(rid); }
  static void cache_mark_consolidated(QuorbinDB& db, const std::string& rid, double factor) {
    db.cache_mark_consolidated(rid, factor);
  }
  static uint64_t next_write_seq(QuorbinDB& db) { return db.next_write_seq(); }
  static void bump_visible_seq(QuorbinDB& db, const std::string& ns, uint64_t seq) {
    db.bump_visible_seq(ns, seq);
  }
  // Lowers the pending-row limit, so backpressure shows without 10,000 rows.
  static void set_pending_ops_limit(QuorbinDB& db, int64_t limit) { db.pending_ops_limit_ = limit; }
  static DeltaIndex& vec_index(QuorbinDB& db) { return db.vec_index_mut(); }
  // What the hot-vector matrix holds for the memory in `slot` as it stands,
  // before any sync a recall would run.
  static HotRow hot_row_unsynced(QuorbinDB& db, ScoringCache::Slot slot)
      QDB_NO_THREAD_SAFETY_ANALYSIS {
    return db.hot_vectors_.rows().at(db.scoring_cache_, slot);
  }
  static void set_eager_recall_scores(QuorbinDB& db, bool eager) {
    db.hooks_.eager_recall_scores = eager;
  }
};

}  // namespace quorbindb

namespace quorbindb::testing {

class TempDir {
 public:
  TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "_" + info->name() : "t";
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    path_ = std::filesystem::temp_directory_path() /
            ("quorbindb-test-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable (or unsets it, given nothing) for the life of
// the guard, then puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Unwraps a Result in a test, failing loudly with the error's display text.
template <typename T>
T must(Result<T> r) {
  if (!r.ok()) {
    ADD_FAILURE() << r.error().display();
    std::abort();
  }
  return std::move(r).value();
}
inline void must(Status s) {
  if (!s.ok()) {
    ADD_FAILURE() << s.error().display();
    std::abort();
  }
}

// A test vector of `dim` values sin(seed * seed_scale + i * step): distinct
// seeds give distinct, reproducible directions.
inline std::vector<float> sine_vector(size_t dim, float seed, float seed_scale = 1.7f,
                                      float step = 1.0f) {
  std::vector<float> v(dim);
  for (size_t i = 0; i < dim; ++i) v[i] = std::sin(seed * seed_scale + static_cast<float>(i) * step);
  return v;
}

// Runs one query and returns the first column of its first row as text.
inline std::string query_text(QuorbinDB& db, const std::string& sql) {
  auto writer = db.conn();
  auto stmt = writer->prepare(sql);
  if (!stmt.ok()) return "<prepare failed: " + stmt.error().display() + ">";
  auto row = stmt->step();
  if (!row.ok() || !*row) return "<no row>";
  return stmt->column_text(0);
}

// Runs statements that return no rows (test set-ups that plant rows).
inline void exec_sql(QuorbinDB& db, const std::string& sql) {
  auto writer = db.conn();
  must(writer->execute_batch(sql));
}

inline int64_t query_int(QuorbinDB& db, const std::string& sql) {
  return std::stoll(query_text(db, sql));
}

// The engine's wide calls with their arguments in the binding's published
// order, so a test reads like the call a user makes.
inline Result<std::string> record(QuorbinDB& db, const std::string& text,
                                  const std::string& memory_type, double importance,
                                  double valence, double half_life, const json::Value& metadata,
                                  std::span<const float> embedding, const std::string& ns,
                                  double certainty, const std::string& domain,
                                  const std::string& source,
                                  const std::optional<std::string>& emotional_state) {
  RecordInput in;
  in.text = text;
  in.memory_type = memory_type;
  in.importance = importance;
  in.valence = valence;
  in.half_life = half_life;
  in.metadata = metadata;
  in.embedding.assign(embedding.begin(), embedding.end());
  in.namespace_ = ns;
  in.certainty = certainty;
  in.domain = domain;
  in.source = source;
  in.emotional_state = emotional_state;
  return db.record(in);
}

inline Result<CorrectionResult> correct(QuorbinDB& db, const std::string& rid,
                                        const std::string& new_text,
                                        std::optional<double> new_importance,
                                        std::optional<double> new_valence,
                                        std::span<const float> embedding,
                                        const std::optional<std::string>& correction_note) {
  CorrectInput in;
  in.rid = rid;
  in.new_text = new_text;
  in.new_importance = new_importance;
  in.new_valence = new_valence;
  in.embedding.assign(embedding.begin(), embedding.end());
  in.correction_note = correction_note;
  return db.correct(in);
}

inline Result<std::pair<std::vector<Memory>, int64_t>> list_memories(
    QuorbinDB& db, uint64_t limit, uint64_t offset, const std::optional<std::string>& domain,
    const std::optional<std::string>& memory_type, const std::optional<std::string>& ns,
    const std::string& sort_by) {
  return db.list_memories(ListOptions{limit, offset, domain, memory_type, ns, sort_by});
}

inline Status recall_feedback(QuorbinDB& db, const std::optional<std::string>& query_text,
                              const std::optional<std::vector<float>>& query_embedding,
                              const std::string& rid, const std::string& feedback,
                              std::optional<double> score, std::optional<int32_t> rank) {
  return db.recall_feedback(FeedbackInput{rid, feedback, query_text, query_embedding, score, rank});
}

inline Result<RecallResponse> recall_refine(QuorbinDB& db, std::span<const float> original,
                                            std::span<const float> refinement,
                                            std::span<const std::string> original_rids,
                                            size_t top_k, const std::optional<std::string>& ns,
                                            const std::optional<std::string>& domain,
                                            const std::optional<std::string>& source) {
  return db.recall_refine(original, refinement, original_rids,
                          RefineOptions{top_k, ns, domain, source});
}

inline Result<std::string> record_procedural(QuorbinDB& db, const std::string& text,
                                             std::span<const float> embedding,
                                             const std::string& domain,
                                             const std::string& task_context,
                                             double effectiveness, const std::string& ns) {
  return db.record_procedural(ProceduralInput{
      text, std::vector<float>(embedding.begin(), embedding.end()), domain, task_context,
      effectiveness, ns});
}

inline Result<std::vector<RecallResult>> surface_procedural(
    QuorbinDB& db, std::span<const float> query, const std::optional<std::string>& query_text,
    const std::optional<std::string>& domain, size_t top_k,
    const std::optional<std::string>& ns) {
  return db.surface_procedural(query, ProceduralQuery{query_text, domain, top_k, ns});
}

// Whether `sink` caught the WARN event that names the record `id_key` = `id`
// (a memory's rid by default) as left out for its damaged `value`
// ("embedding", "text or metadata", "operation payload").
inline bool warned_left_out(const log::CapturingSink& sink, const std::string& id,
                            const std::string& value, const std::string& id_key = "rid") {
  for (const log::Event& e : sink.events()) {
    if (e.level != log::Level::Warn || e.message != "stored value does not open; left out")
      continue;
    bool names_rid = false;
    bool names_value = false;
    for (const log::Field& f : e.fields) {
      names_rid = names_rid || (f.key == id_key && f.value == id);
      names_value = names_value || (f.key == "value" && f.value == value);
    }
    if (names_rid && names_value) return true;
  }
  return false;
}

}  // namespace quorbindb::testing
