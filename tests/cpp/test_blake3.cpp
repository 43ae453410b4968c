/*
 * Checks the blake3 hash and hex encoding three ways. First, against a table of published digests
 * for a fixed patterned input at chosen lengths. Second, against the b3sum command-line tool on
 * random inputs, skipped when b3sum is absent. Third, on to_hex formatting of a hand-built digest.
 * b3sum_of writes each input to a temporary file, runs the tool on it and returns its trimmed
 * output for direct comparison with to_hex.
 */
#include "core/platform/blake3.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace quorbindb {
namespace {

// The published BLAKE3 test inputs: byte i is i % 251.
std::vector<uint8_t> test_input(size_t len) {
  std::vector<uint8_t> v(len);
  for (size_t i = 0; i < len; ++i) v[i] = static_cast<uint8_t>(i % 251);
  return v;
}

// One test case: the input length and the expected lowercase hex digest of test_input(len).
struct Vector {
  size_t len;
  const char* hex;
};

class Blake3Vectors : public ::testing::TestWithParam<Vector> {};

TEST_P(Blake3Vectors, MatchesPublishedHash) {
  const Vector& v = GetParam();
  // The length is streamed into the failure message, so a mismatch names the case.
  EXPECT_EQ(blake3::to_hex(blake3::hash(test_input(v.len))), v.hex) << "length " << v.len;
}

// Lengths around the block (64) and chunk (1024) edges and across several
// tree shapes: one chunk, two, complete and incomplete subtrees.
INSTANTIATE_TEST_SUITE_P(
    Published, Blake3Vectors,
    ::testing::Values(
        Vector{0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
        Vector{1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"},
        Vector{1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11"},
        Vector{1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7"},
        Vector{1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"},
        Vector{2048, "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a"},
        Vector{2049, "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b6879522563030"},
        Vector{3072, "b98cb0ff3623be03326b373de6b9095218513e64f1ee2edd2525c7ad1e5cffd2"},
        Vector{3073, "7124b49501012f81cc7f11ca069ec9226cecb8a2c850cfe644e327d22d3e1cd3"},
        Vector{4096, "015094013f57a5277b59d8475c0501042c0b642e531b0a1c8f58d2163229e969"},
        Vector{4097, "9b4052b38f1c5fc8b1f9ff7ac7b27cd242487b3d890d15c96a1c25b8aa0fb995"},
        Vector{5120, "9cadc15fed8b5d854562b26a9536d9707cadeda9b143978f319ab34230535833"},
        Vector{5121, "628bd2cb2004694adaab7bbd778a25df25c47b9d4155a55f8fbd79f2fe154cff"},
        Vector{6144, "3e2e5b74e048f3add6d21faab3f83aa44d3b2278afb83b80b3c35164ebeca205"},
        Vector{6145, "f1323a8631446cc50536a9f705ee5cb619424d46887f3c376c695b70e0f0507f"},
        Vector{7168, "61da957ec2499a95d6b8023e2b0e604ec7f6b50e80a9678b89d2628e99ada77a"},
        Vector{7169, "a003fc7a51754a9b3c7fae0367ab3d782dccf28855a03d435f8cfe74605e7817"},
        Vector{8192, "aae792484c8efe4f19e2ca7d371d8c467ffb10748d8a5a1ae579948f718a2a63"},
        Vector{8193, "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3b"},
        Vector{16384, "f875d6646de28985646f34ee13be9a576fd515f76b5b0a26bb324735041ddde4"},
        Vector{31744, "62b6960e1a44bcc1eb1a611a8d6235b6b4b78f32e7abc4fb4c6cdcce94895c47"},
        Vector{102400, "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085"}),
    [](const ::testing::TestParamInfo<Vector>& info) {
      // Names each instance by its length, for example len1025. Instance names must be unique and
      // made only of letters, digits and underscores, hence no separator.
      return "len" + std::to_string(info.param.len);
    });

// Runs b3sum on bytes written to a temporary file; empty when b3sum cannot
// be run. The command line holds only our own temporary path.
std::string b3sum_of(const std::vector<uint8_t>& bytes) {
  // The process id in the name keeps test processes running at the same time from sharing one
  // file.
  std::filesystem::path path = std::filesystem::temp_directory_path() /
                               ("qdb_blake3_" + std::to_string(::getpid()) + ".bin");
  {
    // The inner scope closes the stream, flushing every byte before b3sum reads the file.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  // --no-names makes b3sum print only the digest. Its error output is discarded, so a failed run
  // gives empty output, which cannot equal a 64-character digest.
  std::string cmd = "b3sum --no-names '" + path.string() + "' 2>/dev/null";
  std::string output;
  if (FILE* pipe = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, pipe)) output += buf;
    ::pclose(pipe);
  }
  std::filesystem::remove(path);
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  // Trailing line endings are stripped above, so the result compares equal to to_hex's bare
  // digest.
  return output;
}

// True only when the shell runs b3sum and it exits with status 0.
bool have_b3sum() { return std::system("b3sum --version >/dev/null 2>&1") == 0; }

TEST(Blake3, AgreesWithB3sumOnRandomInputs) {
  if (!have_b3sum()) GTEST_SKIP() << "b3sum is not installed";
  // A fixed seed makes the random inputs the same on every run, so a failure reproduces.
  std::mt19937_64 rng(20240601);
  // Sizes hitting every code path: empty, inside a block, block and chunk
  // boundaries, and trees with odd chunk counts.
  for (size_t len : {0, 3, 63, 64, 65, 1000, 1024, 1025, 2047, 3 * 1024 + 5, 5 * 1024, 9000,
                     64 * 1024 + 1, 300000}) {
    std::vector<uint8_t> bytes(len);
    // Each byte takes the low 8 bits of one 64-bit draw.
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    // Random content checks the hash apart from the i % 251 pattern the published table uses.
    EXPECT_EQ(blake3::to_hex(blake3::hash(bytes)), b3sum_of(bytes)) << "length " << len;
  }
}

TEST(Blake3, HexIsLowercaseSixtyFourCharacters) {
  // Zero-initialized, with only the first and last bytes marked. 0xAB must give "ab", showing the
  // high nibble first in lowercase, and 0x0F must give "0f", keeping the leading zero.
  blake3::Digest d{};
  d[0] = 0xAB;
  d[31] = 0x0F;
  std::string hex = blake3::to_hex(d);
  ASSERT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex.substr(0, 2), "ab");
  EXPECT_EQ(hex.substr(62), "0f");
}

}  // namespace
}  // namespace quorbindb
