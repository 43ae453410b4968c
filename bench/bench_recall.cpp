// Recall latency at 10,000 and 100,000 memories: p50 and p99 of
// QuorbinDB::recall with reinforcement skipped and done, and where the time
// of one call goes (vector search, the importance sweep's selection, its
// vector reads and cosines, scoring, ranking, hydration).
//
// Usage: bench_recall [--quick] [--json]   (--quick: 10,000 memories of dimension 64 only;
// --json: one JSON object per size instead of the text lines)
// Memories are bulk-inserted with SQL in one transaction; reopening the file
// builds the scoring cache and the vector index as any open does.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <shared_mutex>
#include <string>
#include <unistd.h>
#include <unordered_set>
#include <vector>

#include "core/base/embedding_codec.h"
#include "core/engine/quorbindb.h"
#include "core/engine/recall.h"
#include "core/engine/recall_pipeline.h"
#include "core/id.h"
#include "core/time.h"
#include "core/vector/vector_math.h"

using namespace quorbindb;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kTopK = 10;
constexpr int kWarmup = 20;
constexpr int kQueries = 300;

const char* kWords[] = {"meeting", "project", "launch", "budget", "coffee",  "review",
                        "design",  "travel",  "family", "doctor", "weekend", "deadline",
                        "report",  "friend",  "garden", "music",  "dinner",  "plan"};

std::vector<float> random_unit(std::mt19937_64& rng, size_t dim) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> v(dim);
  double norm = 0;
  for (float& x : v) {
    x = normal(rng);
    norm += double(x) * x;
  }
  const float inv = static_cast<float>(1.0 / std::sqrt(norm));
  for (float& x : v) x *= inv;
  return v;
}

void check(const Status& s, const char* what) {
  if (!s.ok()) {
    std::fprintf(stderr, "%s: %s\n", what, s.error().display().c_str());
    std::exit(1);
  }
}
template <typename T>
T check(Result<T> r, const char* what) {
  if (!r.ok()) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().display().c_str());
    std::exit(1);
  }
  return std::move(r).value();
}

void bulk_insert(const std::string& path, size_t dim, size_t n, std::mt19937_64& rng) {
  auto db = check(QuorbinDB::open_new(path, dim), "open");
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::uniform_int_distribution<size_t> word(0, std::size(kWords) - 1);
  const double now = time::now_secs();
  auto w = db->conn();
  check(w->execute_batch("BEGIN"), "begin");
  auto stmt = check(
      w->prepare("INSERT INTO memories (rid, type, text, embedding, created_at, updated_at, "
                 "importance, half_life, last_access, valence, metadata, namespace, certainty, "
                 "domain, source) VALUES (?1, 'episodic', ?2, ?3, ?4, ?4, ?5, 604800.0, ?4, ?6, "
                 "'{}', 'default', 0.8, 'general', 'user')"),
      "prepare");
  for (size_t i = 0; i < n; ++i) {
    std::string text = std::string(kWords[word(rng)]) + " " + kWords[word(rng)] + " " +
                       kWords[word(rng)] + " " + std::to_string(i);
    const double created = now - unit(rng) * 30 * 86400.0;
    check(stmt.bind_all(id::new_id(), text,
                        embedding_codec::serialize_f32(random_unit(rng, dim)), created,
                        unit(rng), unit(rng) * 2 - 1),
          "bind");
    check(stmt.execute(), "insert");
    stmt.reset();
  }
  check(w->execute_batch("COMMIT"), "commit");
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5));
  return v[i];
}

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Times the steps recall is made of, one query at a time, with the same
// building blocks and locks recall uses.
struct Shares {
  double search = 0, sweep_select = 0, cosines = 0, scoring = 0, ranking = 0, hydrate = 0;
};

void time_steps(QuorbinDB& db, const std::vector<float>& q, Shares& acc) {
  RecallOptions options;
  options.top_k = kTopK;
  options.skip_reinforce = true;
  recall::Pipeline p(db, q, options);
  p.now = time::now_secs();

  auto t = Clock::now();
  auto hits = check(db.vec_index().search(q, std::min<size_t>(kTopK * 20, 500)), "search");
  acc.search += ms_since(t);

  t = Clock::now();
  std::vector<std::string_view> rids;
  {
    std::unordered_set<std::string_view> known;
    for (const auto& h : hits) known.insert(h.id);
    const ScoringCacheView cache_view = db.read_scoring_cache();
    const bool large = cache_view.rows().size() > 5000;
    for (const recall::SweptRow& s : recall::importance_sweep_rows(
             cache_view.rows(), large ? 0.5 : 0.7,
             [&](std::string_view rid) { return known.contains(rid); }, options)) {
      rids.push_back(p.strings.keep(s.rid));
    }
  }
  acc.sweep_select += ms_since(t);

  t = Clock::now();
  std::vector<double> cosines(rids.size(), -1.0);
  db.vec_index().visit_vectors(rids, [&](size_t i, std::span<const float> v) {
    cosines[i] = consolidate::cosine_similarity(q, v);
  });
  acc.cosines += ms_since(t);

  t = Clock::now();
  {
    const ScoringCacheView cache_view = db.read_scoring_cache();
    for (const auto& h : hits) {
      auto it = cache_view.rows().find(h.id);
      if (it != cache_view.rows().end()) p.add(p.score_row(h.id, it->second, 1 - h.distance));
    }
    for (size_t i = 0; i < rids.size(); ++i) {
      if (cosines[i] < 0.15) continue;
      auto it = cache_view.rows().find(rids[i]);
      if (it != cache_view.rows().end()) p.add(p.score_row(rids[i], it->second, cosines[i]));
    }
  }
  acc.scoring += ms_since(t);

  t = Clock::now();
  std::vector<std::string> top;
  for (size_t i : recall::rank_with_reservation(p.candidates, kTopK, kTopK)) {
    top.push_back(p.result_of(p.candidates[i]).rid);
  }
  acc.ranking += ms_since(t);

  t = Clock::now();
  {
    auto reader = db.read_conn();
    std::string sql = "SELECT rid, type, text, metadata FROM memories WHERE rid IN (";
    for (size_t i = 0; i < top.size(); ++i) sql += (i ? ",?" : "?") + std::to_string(i + 1);
    sql += ")";
    auto stmt = check(reader->prepare(sql), "hydrate prepare");
    for (size_t i = 0; i < top.size(); ++i) check(stmt.bind_text(int(i + 1), top[i]), "bind");
    while (check(stmt.step(), "hydrate step")) {
    }
  }
  acc.hydrate += ms_since(t);
}

void run(size_t n, size_t dim, std::mt19937_64& rng, bool json) {
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("quorbindb-bench-recall-" + std::to_string(::getpid()) + "-" +
                             std::to_string(n) + "-" + std::to_string(dim) + ".db"))
                               .string();
  std::filesystem::remove(path);
  auto t = Clock::now();
  bulk_insert(path, dim, n, rng);
  const double insert_ms = ms_since(t);
  t = Clock::now();
  auto db = check(QuorbinDB::open_new(path, dim), "reopen");
  const double open_ms = ms_since(t);
  nlohmann::json out = {{"n", n}, {"dim", dim}, {"insert_ms", insert_ms}, {"open_ms", open_ms}};
  if (!json)
    std::printf("\n%zu memories, dimension %zu (insert %.0f ms, open with index build %.0f ms)\n", n,
                dim, insert_ms, open_ms);

  std::vector<std::vector<float>> queries;
  for (int i = 0; i < kWarmup + kQueries; ++i) queries.push_back(random_unit(rng, dim));

  for (bool skip : {true, false}) {
    RecallOptions options;
    options.top_k = kTopK;
    options.skip_reinforce = skip;
    std::vector<double> lat;
    size_t results = 0;
    for (int i = 0; i < kWarmup + kQueries; ++i) {
      auto start = Clock::now();
      auto r = check(db->recall(queries[i], options), "recall");
      const double ms = ms_since(start);
      if (i >= kWarmup) {
        lat.push_back(ms);
        results += r.size();
      }
    }
    if (json) {
      out[skip ? "skip_reinforce" : "reinforce"] = {{"p50_ms", percentile(lat, 0.5)},
                                                    {"p99_ms", percentile(lat, 0.99)},
                                                    {"results", double(results) / kQueries}};
    } else {
      std::printf("  recall top_k=%zu skip_reinforce=%-5s p50 %8.3f ms   p99 %8.3f ms   (%.1f results)\n",
                  kTopK, skip ? "true" : "false", percentile(lat, 0.5), percentile(lat, 0.99),
                  double(results) / kQueries);
    }
  }

  Shares acc;
  for (int i = 0; i < kQueries; ++i) time_steps(*db, queries[kWarmup + i], acc);
  const double total =
      acc.search + acc.sweep_select + acc.cosines + acc.scoring + acc.ranking + acc.hydrate;
  auto share = [&](double x) { return 100.0 * x / total; };
  if (json) {
    out["steps_ms"] = {{"vector_search", acc.search / kQueries},
                       {"sweep_selection", acc.sweep_select / kQueries},
                       {"vector_reads_and_cosines", acc.cosines / kQueries},
                       {"scoring", acc.scoring / kQueries},
                       {"ranking", acc.ranking / kQueries},
                       {"hydration", acc.hydrate / kQueries}};
    std::printf("%s\n", out.dump().c_str());
    std::fflush(stdout);
  } else {
    std::printf("  time per call by step (mean): vector search %.3f ms (%.0f%%), sweep selection "
                "%.3f ms (%.0f%%), vector reads and cosines %.3f ms (%.0f%%), scoring %.3f ms "
                "(%.0f%%), ranking %.3f ms (%.0f%%), hydration %.3f ms (%.0f%%)\n",
                acc.search / kQueries, share(acc.search), acc.sweep_select / kQueries,
                share(acc.sweep_select), acc.cosines / kQueries, share(acc.cosines),
                acc.scoring / kQueries, share(acc.scoring), acc.ranking / kQueries,
                share(acc.ranking), acc.hydrate / kQueries, share(acc.hydrate));
  }
  db.reset();
  std::filesystem::remove(path);
  std::filesystem::remove(path + "-wal");
  std::filesystem::remove(path + "-shm");
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false, json = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) quick = true;
    else if (std::strcmp(argv[i], "--json") == 0) json = true;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::mt19937_64 rng(42);
  if (!json)
    std::printf("bench_recall: recall latency, importances uniform in [0, 1), random unit vectors\n");
  run(10'000, 64, rng, json);
  if (quick) return 0;
  run(100'000, 64, rng, json);
  run(100'000, 384, rng, json);
  return 0;
}
