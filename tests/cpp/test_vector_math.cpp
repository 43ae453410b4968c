/*
 * Tests the vector math from several sides: cosine similarity and distance against table cases,
 * the bounds of cosine distance under rounding, bit-for-bit agreement of every dot kernel with the
 * portable one, and the embedding hash. The cosine suites share PairCase and expect_value, and
 * gtest names each case from its name field. The hash tests check that embedding_hash is BLAKE3
 * over the little-endian bytes of the floats. The last test compares it with the b3sum tool and is
 * skipped where that tool is absent.
 */
#include "core/vector/vector_math.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/platform/blake3.h"
#include "core/vector/distance.h"

namespace quorbindb {
namespace {

// Used both as the "result must be NaN" marker in expected and, as kNanF, as an input value.
const double kNan = std::numeric_limits<double>::quiet_NaN();
const float kNanF = std::numeric_limits<float>::quiet_NaN();

struct PairCase {
  const char* name;
  std::vector<float> a;
  std::vector<float> b;
  double expected;  // NaN means the result must be NaN
};

// NaN never compares equal, so EXPECT_NEAR would always fail on it; a NaN expectation instead
// accepts any NaN result, and other values must lie within 1e-12.
void expect_value(double got, double expected) {
  if (std::isnan(expected)) {
    EXPECT_TRUE(std::isnan(got)) << got;
  } else {
    EXPECT_NEAR(got, expected, 1e-12);
  }
}

class CosineSimilarity : public ::testing::TestWithParam<PairCase> {};

TEST_P(CosineSimilarity, Value) {
  const PairCase& c = GetParam();
  expect_value(consolidate::cosine_similarity(c.a, c.b), c.expected);
}

// In prefix_dot_full_norms the dot over the two shared entries is 1, while the norms are 1 and
// sqrt(1+0+25) = sqrt(26), giving 1/sqrt(26). A zero or empty side yields 0 rather than a division
// by zero.
INSTANTIATE_TEST_SUITE_P(
    VectorMath, CosineSimilarity,
    ::testing::Values(
        // Dot over the common prefix, norms over the whole vectors.
        PairCase{"prefix_dot_full_norms", {1, 0}, {1, 0, 5}, 1.0 / std::sqrt(26.0)},
        PairCase{"zero_left", {0, 0, 0}, {1, 2, 3}, 0.0},
        PairCase{"zero_right", {1, 2, 3}, {0, 0, 0}, 0.0},
        PairCase{"empty", {}, {1, 2}, 0.0},
        PairCase{"same", {1, 2, 3}, {1, 2, 3}, 1.0},
        PairCase{"scaled", {1, 2, 3}, {10, 20, 30}, 1.0},
        PairCase{"opposite", {1, -2}, {-1, 2}, -1.0},
        PairCase{"orthogonal", {1, 0}, {0, 1}, 0.0},
        PairCase{"nan", {kNanF, 1}, {1, 1}, kNan}),
    [](const ::testing::TestParamInfo<PairCase>& info) { return std::string(info.param.name); });

class CosineDistance : public ::testing::TestWithParam<PairCase> {};

TEST_P(CosineDistance, Value) {
  const PairCase& c = GetParam();
  expect_value(cosine_distance(c.a, c.b), c.expected);
}

// Distance is 1 minus similarity, so the zero query (similarity 0) gives 1, opposite vectors give
// 2, and the prefix case gives 1 - 1/sqrt(26).
INSTANTIATE_TEST_SUITE_P(
    VectorMath, CosineDistance,
    ::testing::Values(PairCase{"same", {1, 2, 3}, {1, 2, 3}, 0.0},
                      PairCase{"scaled", {0.1f, 0.2f, 0.3f}, {3, 6, 9}, 0.0},
                      PairCase{"orthogonal", {1, 0}, {0, 1}, 1.0},
                      PairCase{"zero_query", {0, 0}, {0, 1}, 1.0},
                      PairCase{"opposite", {1, 2}, {-1, -2}, 2.0},
                      PairCase{"prefix", {1, 0}, {1, 0, 5}, 1.0 - 1.0 / std::sqrt(26.0)},
                      PairCase{"nan_stays_nan", {kNanF, 0}, {1, 0}, kNan}),
    [](const ::testing::TestParamInfo<PairCase>& info) { return std::string(info.param.name); });

TEST(CosineDistance, NeverLeavesZeroToTwo) {
  // Rounding can push 1 - dot/(|a||b|) just below 0 for parallel vectors.
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-1000, 1000);
  // Length 37 is not a multiple of sixteen, so both full steps and a tail are exercised.
  for (int i = 0; i < 2000; ++i) {
    std::vector<float> a(37);
    for (auto& x : a) x = u(rng);
    std::vector<float> b = a;
    std::vector<float> neg = a;
    // b is a scaled by 3 and neg is a negated, so the exact distances are 0 and 2; the results
    // must stay inside [0, 2] and within 1e-6 of those values.
    for (auto& x : b) x *= 3.0f;
    for (auto& x : neg) x = -x;
    double same = cosine_distance(a, b);
    double opp = cosine_distance(a, neg);
    EXPECT_GE(same, 0.0);
    EXPECT_LE(same, 1e-6);
    EXPECT_LE(opp, 2.0);
    EXPECT_GE(opp, 2.0 - 1e-6);
  }
}

// Every kernel the CPU runs must give the portable loop's value bit for bit,
// for every length (full sixteen-wide steps, a tail, or only a tail) and for
// values that stress rounding: huge and tiny magnitudes, subnormals,
// infinities and NaN.
class DotKernelsMatch : public ::testing::TestWithParam<size_t> {};

// The parameter indexes available_dot_kernels(); entry 0 (front) is the reference, so index 0
// compares the portable kernel with itself.
TEST_P(DotKernelsMatch, ThePortableLoopBitForBit) {
  const auto all = kernels::available_dot_kernels();
  if (GetParam() >= all.size()) GTEST_SKIP() << "this CPU has no such kernel";
  const kernels::DotKernels& wide = all[GetParam()];
  const kernels::DotKernels& plain = all.front();
  SCOPED_TRACE(wide.name);
  std::mt19937 rng(17);
  std::uniform_real_distribution<float> u(-1, 1);
  // Exponents down to -140 go below float's smallest normal, 2^-126, giving subnormals; exponents
  // up to 120 come close to float's largest magnitude.
  std::uniform_int_distribution<int> exp(-140, 120);
  auto value = [&](bool extreme) {
    float x = std::ldexp(u(rng), extreme ? exp(rng) : 0);
    // Among extreme draws, roughly 1 in 97 becomes infinity and 1 in 211 NaN; x is drawn first
    // either way.
    if (extreme && rng() % 97 == 0) return std::numeric_limits<float>::infinity();
    if (extreme && rng() % 211 == 0) return kNanF;
    return x;
  };
  // The memcmp compares raw bits, so even a last-bit rounding difference or 0.0 against -0.0
  // fails; any NaN matches any NaN, since NaN payloads may differ.
  auto same = [](double a, double b) {
    return std::isnan(a) ? std::isnan(b) : std::memcmp(&a, &b, sizeof a) == 0;
  };
  for (bool extreme : {false, true}) {
    // Lengths cover empty, tail-only (1 to 15), exact multiples of sixteen, one past them and a
    // large 384.
    for (size_t n : {0, 1, 7, 15, 16, 17, 31, 32, 37, 48, 63, 64, 65, 100, 384}) {
      for (int round = 0; round < 20; ++round) {
        std::vector<float> q(n);
        std::vector<std::vector<float>> rows(4, std::vector<float>(n));
        for (auto& x : q) x = value(extreme);
        for (auto& r : rows)
          for (auto& x : r) x = value(extreme);
        const float* ptrs[4] = {rows[0].data(), rows[1].data(), rows[2].data(), rows[3].data()};
        // four_wide takes the query already widened to double; its result must still equal the
        // float-query reference.
        const std::vector<double> q_wide(q.begin(), q.end());
        double got4[4], want4[4], got_wide[4];
        wide.four(q.data(), ptrs, n, got4);
        plain.four(q.data(), ptrs, n, want4);
        wide.four_wide(q_wide.data(), ptrs, n, got_wide);
        for (size_t r = 0; r < 4; ++r) {
          // plain.one is the single-row reference; plain.four must agree with it too, so the
          // reference kernel is consistent with itself.
          const double want = plain.one(q.data(), rows[r].data(), n);
          EXPECT_TRUE(same(want4[r], want)) << n;
          EXPECT_TRUE(same(got4[r], want)) << "four, n " << n << ": " << got4[r] << " vs " << want;
          EXPECT_TRUE(same(got_wide[r], want)) << "four_wide, n " << n;
          EXPECT_TRUE(same(wide.one(q.data(), rows[r].data(), n), want)) << "one, n " << n;
          // kernels::dot is checked as well, so whichever kernel it picks must give the same bits.
          EXPECT_TRUE(same(kernels::dot(q.data(), rows[r].data(), n), want)) << "dot, n " << n;
        }
      }
    }
  }
}

// Indices past the kernels this CPU offers are skipped, not failed.
INSTANTIATE_TEST_SUITE_P(Kernels, DotKernelsMatch, ::testing::Values(0, 1, 2));

TEST(EmbeddingHash, EmptyVectorHashesZeroBytes) {
  std::vector<uint8_t> h = engine::embedding_hash({});
  blake3::Digest empty = blake3::hash({});
  EXPECT_EQ(h, std::vector<uint8_t>(empty.begin(), empty.end()));
}

TEST(EmbeddingHash, HashesLittleEndianFloatBytes) {
  // 1.0f is 00 00 80 3f and -2.0f is 00 00 00 c0 in little-endian order.
  std::vector<uint8_t> bytes = {0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x00, 0xc0};
  blake3::Digest want = blake3::hash(bytes);
  std::vector<float> v = {1.0f, -2.0f};
  EXPECT_EQ(engine::embedding_hash(v), std::vector<uint8_t>(want.begin(), want.end()));
  EXPECT_EQ(engine::embedding_hash(v).size(), 32u);
}

TEST(EmbeddingHash, MatchesB3sumOfSerializedBytes) {
  // A nonzero exit from the probe command means b3sum is missing or failed to run.
  if (std::system("b3sum --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "b3sum is not installed";
  std::mt19937 rng(11);
  std::normal_distribution<float> nd;
  std::vector<float> v(384);
  for (auto& x : v) x = nd(rng);

  std::filesystem::path path = std::filesystem::temp_directory_path() /
                               ("qdb_embedding_" + std::to_string(::getpid()) + ".bin");
  {
    std::ofstream out(path, std::ios::binary);
    for (float x : v) {
      uint32_t bits;
      std::memcpy(&bits, &x, 4);
      // The bytes are written least significant first, so the file holds the little-endian layout
      // on any host.
      for (int b = 0; b < 4; ++b) out.put(static_cast<char>((bits >> (8 * b)) & 0xff));
    }
  }
  // --no-names makes b3sum print only the hex digest.
  std::string cmd = "b3sum --no-names '" + path.string() + "'";
  std::string hex;
  if (FILE* pipe = ::popen(cmd.c_str(), "r")) {
    char buf[128];
    while (std::fgets(buf, sizeof buf, pipe)) hex += buf;
    ::pclose(pipe);
  }
  std::filesystem::remove(path);
  // 64 hex characters are the 32-byte digest; this drops the trailing newline.
  hex = hex.substr(0, 64);

  std::vector<uint8_t> h = engine::embedding_hash(v);
  blake3::Digest d;
  // h holds 32 bytes, as the earlier test checks, so it fills the Digest.
  std::copy(h.begin(), h.end(), d.begin());
  EXPECT_EQ(blake3::to_hex(d), hex);
}

}  // namespace
}  // namespace quorbindb
