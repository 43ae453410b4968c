// Approximate nearest-neighbour benchmark: builds HnswIndex with the engine's
// parameters (m 16, ef_construction 200, ef_search 200) on random vectors and
// compares it with exact search; then measures what the delta index's drain
// costs an append stream.
//
//   bench_ann [n=100000] [queries=500] [data=random|clustered] [dims=64,384] [dump=DIR]
//             [drain_dims=D,D]   (the dimensions whose drain cost is measured; default: dims)
//             [rounds=R]         (the queries run R times; queries/s is the median round)
//
// dump=DIR also writes each dimension's vectors and queries (raw little-endian
// f32, row-major) to DIR/ann-<data>-<dim>-{base,queries}.f32, so that another
// index can be timed on exactly the same vectors.
//
// Prints one line per measurement; nothing here asserts a speed.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/vector/delta_index.h"
#include "core/vector/distance.h"
#include "core/vector/hnsw.h"

using namespace quorbindb;
using Clock = std::chrono::steady_clock;

namespace {

// Fixed level draws: every run builds the same graph, so runs compare.
constexpr std::array<uint64_t, 4> kLevelSeed = {0x9E3779B97F4A7C15ull, 0xBF58476D1CE4E5B9ull,
                                                0x94D049BB133111EBull, 0x2545F4914F6CDD1Dull};

struct Options {
  size_t n = 100000;
  size_t queries = 500;
  size_t rounds = 1;
  std::string data = "random";
  std::vector<size_t> dims = {64, 384};
  std::optional<std::vector<size_t>> drain_dims;
  std::string dump;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto eq = arg.find('=');
    if (eq == std::string_view::npos) {
      std::fprintf(stderr, "usage: bench_ann [n=N] [queries=Q] [data=random|clustered] [dims=D,D] [dump=DIR] [drain_dims=D,D] [rounds=R]\n");
      std::exit(2);
    }
    std::string key(arg.substr(0, eq));
    std::string value(arg.substr(eq + 1));
    if (key == "n") {
      o.n = std::stoul(value);
    } else if (key == "queries") {
      o.queries = std::stoul(value);
    } else if (key == "rounds") {
      o.rounds = std::max<size_t>(1, std::stoul(value));
    } else if (key == "dump") {
      o.dump = value;
    } else if (key == "data") {
      o.data = value;
    } else if (key == "dims" || key == "drain_dims") {
      std::vector<size_t> dims;
      size_t pos = 0;
      while (pos < value.size()) {
        size_t comma = value.find(',', pos);
        if (comma == std::string::npos) comma = value.size();
        dims.push_back(std::stoul(value.substr(pos, comma - pos)));
        pos = comma + 1;
      }
      if (key == "dims") o.dims = std::move(dims);
      else o.drain_dims = std::move(dims);
    }
  }
  return o;
}

// Row-major vectors; clustered data scatters points around 200 centres.
std::vector<float> make_data(size_t n, size_t dim, const std::string& kind, uint32_t seed,
                             uint32_t centre_seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> nd;
  std::vector<float> out(n * dim);
  if (kind == "clustered") {
    const size_t clusters = 200;
    std::mt19937 crng(centre_seed);
    std::vector<float> centres(clusters * dim);
    for (auto& x : centres) x = nd(crng);
    for (size_t i = 0; i < n; ++i) {
      size_t c = rng() % clusters;
      for (size_t d = 0; d < dim; ++d) out[i * dim + d] = centres[c * dim + d] + 0.5f * nd(rng);
    }
  } else {
    for (auto& x : out) x = nd(rng);
  }
  return out;
}

void dump_f32(const std::string& path, const std::vector<float>& v) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::vector<std::vector<size_t>> exact_top(const std::vector<float>& data, size_t n, size_t dim,
                                           const std::vector<float>& qs, size_t nq, size_t k,
                                           double* seconds) {
  auto t0 = Clock::now();
  std::vector<std::vector<size_t>> out(nq);
  std::vector<std::pair<double, size_t>> all(n);
  for (size_t q = 0; q < nq; ++q) {
    std::span<const float> query(&qs[q * dim], dim);
    for (size_t i = 0; i < n; ++i) all[i] = {cosine_distance(query, {&data[i * dim], dim}), i};
    std::partial_sort(all.begin(), all.begin() + static_cast<long>(k), all.end());
    for (size_t j = 0; j < k; ++j) out[q].push_back(all[j].second);
  }
  *seconds = seconds_since(t0);
  return out;
}

void bench_hnsw(const Options& o, size_t dim) {
  const size_t k = 10;
  std::vector<float> data = make_data(o.n, dim, o.data, 1, 99);
  std::vector<float> qs = make_data(o.queries, dim, o.data, 2, 99);
  if (!o.dump.empty()) {
    const std::string stem = o.dump + "/ann-" + o.data + "-" + std::to_string(dim);
    dump_f32(stem + "-base.f32", data);
    dump_f32(stem + "-queries.f32", qs);
  }
  std::vector<std::string> ids(o.n);
  for (size_t i = 0; i < o.n; ++i) ids[i] = std::to_string(i);

  HnswIndex idx = HnswIndex::with_params(dim, 16, 200, 200);
  idx.seed_levels(kLevelSeed);
  idx.reserve(o.n);
  auto t0 = Clock::now();
  for (size_t i = 0; i < o.n; ++i) (void)idx.insert(ids[i], {&data[i * dim], dim});
  const double build_s = seconds_since(t0);

  // The machine may be shared: the median of several rounds is steadier
  // than one.
  std::vector<std::vector<VectorHit>> hits(o.queries);
  std::vector<double> round_s;
  for (size_t r = 0; r < o.rounds; ++r) {
    t0 = Clock::now();
    for (size_t q = 0; q < o.queries; ++q) hits[q] = idx.search({&qs[q * dim], dim}, k);
    round_s.push_back(seconds_since(t0));
  }
  std::sort(round_s.begin(), round_s.end());
  const double search_s = round_s[round_s.size() / 2];

  double exact_s = 0;
  auto truth = exact_top(data, o.n, dim, qs, o.queries, k, &exact_s);
  size_t found = 0;
  for (size_t q = 0; q < o.queries; ++q) {
    std::unordered_set<std::string> want;
    for (size_t i : truth[q]) want.insert(ids[i]);
    for (const auto& h : hits[q]) found += want.count(h.id);
  }
  const double recall = double(found) / double(o.queries * k);
  std::printf(
      "hnsw data=%s n=%zu dim=%zu build_s=%.2f inserts_per_s=%.0f qps=%.0f recall@10=%.4f "
      "exact_qps=%.1f speedup_vs_exact=%.1f max_level=%zu\n",
      o.data.c_str(), o.n, dim, build_s, o.n / build_s, o.queries / search_s, recall,
      o.queries / exact_s, exact_s / search_s, idx.max_level());
  std::fflush(stdout);
}

// Appends the second half of the data through a delta index in front of a
// snapshot of the first half, once with the default capacity (drains every
// 256 appends) and once with room for everything (never drains).
void bench_drain(const Options& o, size_t dim) {
  const size_t half = o.n / 2;
  std::vector<float> data = make_data(o.n, dim, o.data, 3, 98);
  std::vector<float> qs = make_data(std::min<size_t>(o.queries, 200), dim, o.data, 4, 98);
  const size_t nq = qs.size() / dim;

  HnswIndex base = HnswIndex::with_params(dim, 16, 200, 200);
  base.seed_levels(kLevelSeed);
  base.reserve(o.n);
  for (size_t i = 0; i < half; ++i) (void)base.insert(std::to_string(i), {&data[i * dim], dim});

  for (size_t capacity : {size_t{256}, o.n}) {
    // HnswIndex is move-only, so the second run builds its snapshot again.
    HnswIndex snapshot = HnswIndex::with_params(dim, 16, 200, 200);
    if (capacity == 256) {
      snapshot = std::move(base);
    } else {
      snapshot.seed_levels(kLevelSeed);
      snapshot.reserve(o.n);
      for (size_t i = 0; i < half; ++i) (void)snapshot.insert(std::to_string(i), {&data[i * dim], dim});
    }
    DeltaIndex delta(std::move(snapshot), capacity, std::chrono::seconds(60));
    auto t0 = Clock::now();
    for (size_t i = half; i < o.n; ++i) {
      (void)delta.append(std::to_string(i), {&data[i * dim], dim}, i);
    }
    const double append_s = seconds_since(t0);
    t0 = Clock::now();
    for (size_t q = 0; q < nq; ++q) (void)delta.search({&qs[q * dim], dim}, 10);
    const double search_s = seconds_since(t0);
    std::printf(
        "delta data=%s n=%zu dim=%zu capacity=%zu appended=%zu records_per_s=%.0f "
        "list_after=%zu qps_after=%.1f\n",
        o.data.c_str(), o.n, dim, capacity, o.n - half, (o.n - half) / append_s,
        delta.delta_len(), nq / search_s);
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  for (size_t dim : o.dims) {
    bench_hnsw(o, dim);
    if (!o.drain_dims || std::find(o.drain_dims->begin(), o.drain_dims->end(), dim) != o.drain_dims->end())
      bench_drain(o, dim);
  }
  return 0;
}
