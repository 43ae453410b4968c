// Guards the exact output of the vector indexes against changes made for
// speed: a seeded build on fixed vectors must give the very same graph, the
// very same hits and the very same distances, bit for bit. The digests below
// were taken from the index before its storage and kernels were reworked; a
// change that moves them changes what recall returns. The edited index's
// digest was taken again when deleted nodes became routing nodes for new
// links and the entry point came to move off deleted nodes.
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/vector/delta_index.h"
#include "core/vector/hnsw.h"

namespace quorbindb {
namespace {

using Vec = std::vector<float>;

// splitmix64: fixed across standard libraries, unlike <random>'s distributions.
class Fixed {
 public:
  explicit Fixed(uint64_t seed) : s_(seed) {}
  uint64_t next() {
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Exactly representable values in [-1, 1).
  float unit() { return static_cast<float>(next() >> 40) * 0x1.0p-23f - 1.0f; }

 private:
  uint64_t s_;
};

// Points around a few centres, so that lists overflow and get pruned.
std::vector<Vec> clustered(size_t n, size_t dim, uint64_t seed) {
  Fixed rng(seed);
  std::vector<Vec> centres(24, Vec(dim));
  for (auto& c : centres)
    for (auto& x : c) x = rng.unit();
  std::vector<Vec> out(n, Vec(dim));
  for (size_t i = 0; i < n; ++i) {
    const Vec& c = centres[rng.next() % centres.size()];
    for (size_t d = 0; d < dim; ++d) out[i][d] = c[d] + 0.3f * rng.unit();
  }
  return out;
}

// FNV-1a over everything fed to it.
class Digest {
 public:
  void add(const void* p, size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i) h_ = (h_ ^ b[i]) * 0x100000001B3ull;
  }
  void add(uint64_t v) { add(&v, sizeof v); }
  void add(const std::string& s) {
    add(s.size());
    add(s.data(), s.size());
  }
  void add(const std::vector<VectorHit>& hits) {
    add(hits.size());
    for (const VectorHit& h : hits) {
      add(h.id);
      add(std::bit_cast<uint64_t>(h.distance));
    }
  }
  uint64_t value() const { return h_; }

 private:
  uint64_t h_ = 0xCBF29CE484222325ull;
};

uint64_t graph_digest(const HnswIndex& idx) {
  Digest d;
  d.add(idx.node_count());
  d.add(idx.max_level());
  d.add(uint64_t{idx.entry_point().value_or(~0u)});
  for (HnswIndex::NodeIndex n = 0; n < idx.node_count(); ++n) {
    d.add(idx.level_of(n));
    for (size_t layer = 0; layer <= idx.level_of(n); ++layer) {
      auto list = idx.neighbours(n, layer);
      d.add(list.size());
      d.add(list.data(), list.size_bytes());
    }
  }
  return d.value();
}

struct GoldenCase {
  size_t dim;
  size_t n;
  uint64_t graph;        // links and levels after the build
  uint64_t hits;         // searches on the fresh index
  uint64_t hits_edited;  // searches after removals and moved vectors
  uint64_t delta_hits;   // searches through a delta index that drained into it
};

class HnswGolden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(HnswGolden, SeededBuildGivesTheRecordedGraphAndHits) {
  const GoldenCase& c = GetParam();
  const std::array<uint64_t, 4> seed = {0x243F6A8885A308D3ull, 0x13198A2E03707344ull,
                                        0xA4093822299F31D0ull, 0x082EFA98EC4E6C89ull};
  std::vector<Vec> vs = clustered(c.n, c.dim, 1000 + c.dim);
  std::vector<Vec> qs = clustered(60, c.dim, 2000 + c.dim);

  HnswIndex idx = HnswIndex::with_params(c.dim, 16, 200, 200);
  idx.seed_levels(seed);
  for (size_t i = 0; i < vs.size(); ++i) ASSERT_TRUE(idx.insert("r" + std::to_string(i), vs[i]).ok());
  EXPECT_EQ(graph_digest(idx), c.graph);

  Digest hits;
  for (size_t q = 0; q < qs.size(); ++q) hits.add(idx.search(qs[q], q % 6 == 0 ? 250 : 10));
  EXPECT_EQ(hits.value(), c.hits);

  // Removed nodes are walked but not returned; moved ones get fresh nodes.
  for (size_t i = 0; i < vs.size(); i += 7) idx.remove("r" + std::to_string(i));
  for (size_t i = 3; i < vs.size(); i += 11) {
    ASSERT_TRUE(idx.upsert("r" + std::to_string(i), qs[i % qs.size()]).ok());
  }
  Digest edited;
  edited.add(graph_digest(idx));
  for (size_t q = 0; q < qs.size(); ++q) edited.add(idx.search(qs[q], 10));
  EXPECT_EQ(edited.value(), c.hits_edited);

  // A delta index in front of a seeded snapshot of the first half; the
  // second half and some tombstones go through the list, which drains.
  const size_t half = vs.size() / 2;
  HnswIndex cold = HnswIndex::with_params(c.dim, 16, 200, 200);
  cold.seed_levels(seed);
  for (size_t i = 0; i < half; ++i) ASSERT_TRUE(cold.insert("r" + std::to_string(i), vs[i]).ok());
  DeltaIndex delta(std::move(cold), 64, std::chrono::seconds(60));
  uint64_t seq = 1;
  for (size_t i = half; i < vs.size(); ++i) {
    ASSERT_TRUE(delta.append("r" + std::to_string(i), vs[i], seq++).ok());
    if (i % 5 == 0) delta.tombstone("r" + std::to_string(i - half), seq++);
  }
  Digest through_delta;
  for (size_t q = 0; q < qs.size(); ++q) {
    auto r = delta.search(qs[q], 10);
    ASSERT_TRUE(r.ok());
    through_delta.add(*r);
  }
  EXPECT_EQ(through_delta.value(), c.delta_hits);
}

// d 37 leaves a tail after the sixteen-wide steps; 64 and 384 are the
// engine's and the larger embedders' dimensions.
INSTANTIATE_TEST_SUITE_P(
    Dims, HnswGolden,
    ::testing::Values(GoldenCase{37, 1200, 16998313216721029314ull, 2333380826056647460ull,
                                 14978875307848459688ull, 16448043839980898684ull},
                      GoldenCase{64, 2000, 13204231582407149222ull, 10489430133285875217ull,
                                 16044536195706782570ull, 8047507300275609960ull},
                      GoldenCase{384, 700, 15462622765421282100ull, 12938944811243297995ull,
                                 12958070066202949313ull, 1767616683927337123ull}),
    [](const auto& info) { return "d" + std::to_string(info.param.dim); });

}  // namespace
}  // namespace quorbindb
