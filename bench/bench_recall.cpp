// Recall latency at 10,000 and 100,000 memories: p50 and p99 of
// QuorbinDB::recall with reinforcement skipped and done, and where the time
// of one call goes (vector search, the importance sweep, scoring, ranking,
// hydration), and the sweep's time per memory against a plain scan of the vectors.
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
#include <functional>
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
#include "core/vector/distance.h"
#include "core/vector/vector_math.h"

using namespace quorbindb;
using Clock = std::chrono::steady_clock;

namespace {

// Results per recall; the vector search below asks for 20 times this many candidates.
constexpr size_t kTopK = 10;
// The first kWarmup recalls of each mode run untimed, so cold caches stay out of the percentiles.
constexpr int kWarmup = 20;
constexpr int kQueries = 300;

const char* kWords[] = {"meeting", "project", "launch", "budget", "coffee",  "review",
                        "design",  "travel",  "family", "doctor", "weekend", "deadline",
                        "report",  "friend",  "garden", "music",  "dinner",  "plan"};

// Unit vector from normal draws, with the norm summed in double.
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

// Inserts n memories through one prepared statement in one transaction; `db` is closed on return,
// so run measures a fresh open of the file afterwards.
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
  // Text is three random words plus the row number, which makes each text distinct.
  for (size_t i = 0; i < n; ++i) {
    std::string text = std::string(kWords[word(rng)]) + " " + kWords[word(rng)] + " " +
                       kWords[word(rng)] + " " + std::to_string(i);
    // Creation times spread uniformly over the last 30 days; importance is uniform in [0, 1) and
    // valence in [-1, 1); the half_life of 604800 s is seven days.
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

// Takes the vector by value so the caller's order is untouched, then picks index round(p × (size −
// 1)): with 300 latencies p = 0.5 picks index 150 and p = 0.99 picks index 296.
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
  // Milliseconds summed over every call to time_steps; callers divide by kQueries for the mean.
  double search = 0, sweep = 0, scoring = 0, ranking = 0, hydrate = 0;
  size_t swept = 0;  // memories the sweep passed over, summed over the calls
};

// Repeats recall's steps by hand so each can be timed separately, with reinforcement skipped so
// timing leaves the stored rows unchanged.
void time_steps(QuorbinDB& db, const std::vector<float>& q, Shares& acc) {
  RecallOptions options;
  options.top_k = kTopK;
  options.skip_reinforce = true;
  recall::Pipeline p(db, q, options);
  p.now = time::now_secs();

  auto t = Clock::now();
  // Candidate count is top_k × 20 capped at 500: 10 × 20 = 200 here.
  auto hits = check(db.vec_index().search(q, std::min<size_t>(kTopK * 20, 500)), "search");
  acc.search += ms_since(t);

  {
    // The scoring cache view lives only inside this block, so it is held across the sweep and the
    // scoring and released before ranking and hydration.
    const ScoringCacheView cache_view = db.read_scoring_cache();
    const ScoringCache& cache = cache_view.rows();
    t = Clock::now();
    // Marks, by cache slot, every memory the vector search already returned; the sweep receives
    // this as its known set.
    std::vector<uint8_t> known(cache.slot_count(), 0);
    for (const auto& h : hits) {
      if (auto slot = cache.slot_of(h.id)) known[*slot] = 1;
    }
    // Above 5,000 cached rows the sweep gets 0.5 and 0.15 instead of 0.7 and 0.2; all three sizes
    // this benchmark runs exceed 5,000.
    const bool large = cache.size() > 5000;
    const HotVectorsView hot = db.read_hot_vectors(cache);
    const std::vector<recall::SweepHit> swept = recall::importance_sweep(
        cache, q, large ? 0.5 : 0.7, large ? 0.15 : 0.2, known, options, hot.rows(),
        [&db](std::span<const std::string_view> rids,
              const std::function<void(size_t, std::span<const float>)>& visit) {
          db.vec_index().visit_vectors(rids, visit);
        });
    acc.sweep += ms_since(t);
    // Counts every cached row rather than the hits, so sweep time divided by swept is the cost per
    // memory in the cache.
    acc.swept += cache.size();

    t = Clock::now();
    for (const auto& h : hits) {
      // Vector hits are scored with similarity 1 − distance; hits with no cache slot are dropped.
      if (auto slot = cache.slot_of(h.id)) p.add(p.score_slot(cache, *slot, 1 - h.distance));
    }
    for (const recall::SweepHit& h : swept) {
      // Sweep hits without a cosine are not scored.
      if (h.cosine) p.add(p.score_slot(cache, h.slot, *h.cosine));
    }
    acc.scoring += ms_since(t);
  }

  t = Clock::now();
  std::vector<std::string> top;
  for (size_t i : recall::rank_with_reservation(p.candidates, kTopK, kTopK)) {
    top.push_back(p.result_of(p.candidates[i]).rid);
  }
  acc.ranking += ms_since(t);

  t = Clock::now();
  {
    auto reader = db.read_conn();
    // Builds one numbered placeholder per id, e.g. three ids give "IN (?1,?2,?3)"; the empty loop
    // that follows only steps through the rows to time reading them.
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
  // The file name includes pid, size and dimension, and any leftover file of that name is removed
  // first.
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("quorbindb-bench-recall-" + std::to_string(::getpid()) + "-" +
                             std::to_string(n) + "-" + std::to_string(dim) + ".db"))
                               .string();
  std::filesystem::remove(path);
  auto t = Clock::now();
  bulk_insert(path, dim, n, rng);
  const double insert_ms = ms_since(t);
  t = Clock::now();
  // Reopening builds the scoring cache and the vector index, so open_ms is their build cost.
  auto db = check(QuorbinDB::open_new(path, dim), "reopen");
  const double open_ms = ms_since(t);
  nlohmann::json out = {{"n", n}, {"dim", dim}, {"insert_ms", insert_ms}, {"open_ms", open_ms}};
  if (!json)
    std::printf("\n%zu memories, dimension %zu (insert %.0f ms, open with index build %.0f ms)\n", n,
                dim, insert_ms, open_ms);

  std::vector<std::vector<float>> queries;
  // kWarmup + kQueries = 320 queries, reused by both recall modes and by the step timing.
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
      // Only calls after the warmup count toward latencies and the mean result count.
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
  // Step timing reuses the timed queries only, skipping the warmup ones.
  for (int i = 0; i < kQueries; ++i) time_steps(*db, queries[kWarmup + i], acc);
  const double total = acc.search + acc.sweep + acc.scoring + acc.ranking + acc.hydrate;
  // The floor for the sweep: the same vectors in one contiguous matrix, each
  // row's dot product and norm with the same kernels, nothing else.
  std::vector<float> matrix;
  {
    const ScoringCacheView cache_view = db->read_scoring_cache();
    std::vector<std::string_view> rids;
    for (auto it = cache_view.rows().begin(); it != cache_view.rows().end(); ++it) {
      rids.push_back(cache_view.rows().rid(it.slot()));
    }
    matrix.reserve(rids.size() * dim);
    // Copies the vectors of every cached row, in cache order, into one contiguous matrix.
    db->vec_index().visit_vectors(rids, [&](size_t, std::span<const float> v) {
      matrix.insert(matrix.end(), v.begin(), v.end());
    });
  }
  const size_t rows = matrix.size() / dim;
  double scan_ms = 0, sink = 0;
  for (int i = 0; i < kQueries; ++i) {
    const std::vector<float>& q = queries[kWarmup + i];
    const auto start = Clock::now();
    for (size_t r = 0; r < rows; ++r) {
      const float* row = matrix.data() + r * dim;
      // Adding each result into sink keeps the loop from being optimised away; the sum is printed
      // as a checksum.
      sink += kernels::dot(q.data(), row, dim) + kernels::sum_squares(row, dim);
    }
    scan_ms += ms_since(start);
  }
  // Milliseconds × 1e6 gives nanoseconds; with 10,000 memories, swept is 300 × 10,000 = 3,000,000
  // rows.
  const double sweep_ns = 1e6 * acc.sweep / double(acc.swept);
  const double scan_ns = 1e6 * scan_ms / double(rows * kQueries);
  // One GB/s is 1e6 bytes per millisecond; 10,000 rows of dimension 64 read 2.56 MB per query.
  const double scan_gb_s = double(rows * dim * sizeof(float) * kQueries) / (scan_ms * 1e6);
  auto share = [&](double x) { return 100.0 * x / total; };
  if (json) {
    out["steps_ms"] = {{"vector_search", acc.search / kQueries},
                       {"importance_sweep", acc.sweep / kQueries},
                       {"scoring", acc.scoring / kQueries},
                       {"ranking", acc.ranking / kQueries},
                       {"hydration", acc.hydrate / kQueries}};
    out["sweep_ns_per_memory"] = sweep_ns;
    out["scan_ns_per_memory"] = scan_ns;
    out["scan_gb_per_s"] = scan_gb_s;
    out["scan_checksum"] = sink;
    std::printf("%s\n", out.dump().c_str());
    std::fflush(stdout);
  } else {
    std::printf("  time per call by step (mean): vector search %.3f ms (%.0f%%), importance sweep "
                "%.3f ms (%.0f%%), scoring %.3f ms (%.0f%%), ranking %.3f ms (%.0f%%), hydration "
                "%.3f ms (%.0f%%)\n",
                acc.search / kQueries, share(acc.search), acc.sweep / kQueries, share(acc.sweep),
                acc.scoring / kQueries, share(acc.scoring), acc.ranking / kQueries,
                share(acc.ranking), acc.hydrate / kQueries, share(acc.hydrate));
    std::printf("  sweep %.1f ns per memory; plain scan of the same vectors %.1f ns per memory "
                "(%.2f GB/s; checksum %g)\n",
                sweep_ns, scan_ns, scan_gb_s, sink);
  }
  // Closing the database first lets its file and the -wal and -shm side files be deleted.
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
  // Line buffering makes each result line appear as soon as it is printed.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // One seeded generator runs through all sizes, so each size gets different data while the whole
  // sequence repeats from run to run.
  std::mt19937_64 rng(42);
  if (!json)
    std::printf("bench_recall: recall latency, importances uniform in [0, 1), random unit vectors\n");
  run(10'000, 64, rng, json);
  // --quick stops after the 10,000-memory, dimension-64 case.
  if (quick) return 0;
  run(100'000, 64, rng, json);
  run(100'000, 384, rng, json);
  return 0;
}
