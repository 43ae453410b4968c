// Error texts, clock, ids, base64, byte formats: the small pieces everything
// else relies on.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <set>

#include "core/base/embedding_codec.h"
#include "core/error/error.h"
#include "core/base/hlc.h"
#include "core/id.h"
#include "core/platform/base64.h"
#include "core/platform/json.h"

namespace quorbindb {
namespace {

// Pairs an error with the exact text display() must produce; the SQLite and JSON structs convert
// implicitly into QuorbinDbError when placed in the list.
struct DisplayCase {
  QuorbinDbError error;
  std::string text;
};

TEST(ErrorDisplay, EveryVariantRendersItsFixedText) {
  // The SQLite case prints only its message after the prefix: the two numeric codes and the flag
  // do not appear. The second queue-full case shows that a negative pending count and a zero retry
  // are printed as given.
  const std::vector<DisplayCase> cases = {
      {SqliteError{19, 2067, "UNIQUE constraint failed: sessions.namespace", false},
       "database error: UNIQUE constraint failed: sessions.namespace"},
      {QuorbinDbError::no_embedder(),
       "No embedder configured. Pass an embedder to QuorbinDB() or call set_embedder()."},
      {QuorbinDbError::missing_query(), "Must provide either query or query_embedding"},
      {JsonError{"bad"}, "serialization error: bad"},
      {QuorbinDbError::not_found("memory: abc"), "memory not found: memory: abc"},
      {QuorbinDbError::sync("conflict x is already resolved"),
       "sync error: conflict x is already resolved"},
      {QuorbinDbError::invalid_hlc("short"), "invalid HLC timestamp: short"},
      {QuorbinDbError::encryption("decrypt failed (wrong key?)"),
       "encryption error: decrypt failed (wrong key?)"},
      {QuorbinDbError::model_load("x"), "model loading error: x"},
      {QuorbinDbError::inference("boom"), "inference error: boom"},
      {QuorbinDbError::session_conflict("ns 'a'"), "session conflict: ns 'a'"},
      {QuorbinDbError::ingest_queue_full(10000, 10000, 50),
       "ingest queue full (10000 pending ops, max=10000); retry after 50ms"},
      {QuorbinDbError::ingest_queue_full(-3, 7, 0),
       "ingest queue full (-3 pending ops, max=7); retry after 0ms"},
      {QuorbinDbError::read_your_writes_timeout("default", 3, 5, 100),
       "read-your-writes timeout: visible_seq[default] = 3, requested >= 5 (waited 100ms)"},
      {QuorbinDbError::dimension_mismatch(64, 3), "embedding dimension mismatch: expected 64, got 3"},
      {QuorbinDbError::invalid_input("zstd decompression failed"),
       "invalid input: zstd decompression failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

TEST(Hlc, StoredFormIsBigEndianAndSortsInClockOrder) {
  HlcTimestamp ts{1, 2, 3};
  const auto bytes = ts.to_bytes();
  // Traced for {1, 2, 3}: eight bytes of physical part ending in 1, four of logical ending in 2,
  // four of node id ending in 3, most significant byte first.
  const uint8_t expected[16] = {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3};
  EXPECT_EQ(0, std::memcmp(bytes.data(), expected, 16));
  EXPECT_EQ(HlcTimestamp::from_bytes(bytes), ts);

  // Byte order equals clock order, including across the logical/node fields.
  HlcTimestamp a{5, 0xffffffff, 9}, b{6, 0, 0};
  // a has the larger logical value but the smaller physical part, so both operator< and memcmp
  // must let the physical field decide.
  EXPECT_LT(a, b);
  EXPECT_LT(std::memcmp(a.to_bytes().data(), b.to_bytes().data(), 16), 0);
}

TEST(Hlc, WrongLengthDecodesToNothing) {
  // Any length other than 16 gives an empty result, checked one byte short and one byte over.
  std::vector<uint8_t> v15(15), v17(17);
  EXPECT_FALSE(HlcTimestamp::from_bytes(v15));
  EXPECT_FALSE(HlcTimestamp::from_bytes(v17));
}

TEST(Hlc, TickRules) {
  HLC clock(7);
  // The first tick takes now as the physical part with logical 0, and the clock's node id 7 fills
  // the third field.
  auto first = clock.tick_at(1000);
  EXPECT_EQ(first, (HlcTimestamp{1000, 0, 7}));
  EXPECT_EQ(clock.tick_at(1000), (HlcTimestamp{1000, 1, 7}));
  // Wall clock set back: keep the physical part, count up.
  EXPECT_EQ(clock.tick_at(940), (HlcTimestamp{1000, 2, 7}));
  // 999 is still below the stored 1000, so the physical part stays and logical moves to 3.
  EXPECT_EQ(clock.tick_at(999), (HlcTimestamp{1000, 3, 7}));
  // Once the wall clock passes it again, logical restarts.
  EXPECT_EQ(clock.tick_at(1001), (HlcTimestamp{1001, 0, 7}));
}

TEST(Hlc, RecvRules) {
  // Node id 1 replaces the remote node in every result below; the remote's node id never appears.
  HLC clock(1);
  clock.tick_at(1000);  // last = (1000, 0)
  // Remote from the future: take its physical part and its logical + 1.
  EXPECT_EQ(*clock.recv_at({5000, 4, 99}, 1001), (HlcTimestamp{5000, 5, 1}));
  // A local tick at 1002, far below the adopted 5000, continues the logical count from 5 to 6.
  EXPECT_EQ(clock.tick_at(1002), (HlcTimestamp{5000, 6, 1}));
  // Equal physical parts: the larger logical + 1.
  EXPECT_EQ(*clock.recv_at({5000, 10, 2}, 1003), (HlcTimestamp{5000, 11, 1}));
  // An old remote stamp behaves like a local tick.
  EXPECT_EQ(*clock.recv_at({10, 50, 2}, 1004), (HlcTimestamp{5000, 12, 1}));
  // Now alone is the largest.
  EXPECT_EQ(*clock.recv_at({10, 50, 2}, 9000), (HlcTimestamp{9000, 0, 1}));
}

TEST(Hlc, RefusesARemoteStampTooFarAheadAndStaysPut) {
  HLC clock(1);
  const uint64_t now = 1'000'000;
  clock.tick_at(now);
  const HlcTimestamp before = clock.last();
  // One millisecond past now + kMaxAheadMs is refused with the InvalidHlc kind, and last() shows
  // the refused call changed nothing.
  auto refused = clock.recv_at({now + HLC::kMaxAheadMs + 1, 0, 2}, now);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), QuorbinDbError::Kind::InvalidHlc);
  EXPECT_EQ(clock.last(), before);
  // Exactly at the limit is still a peer with a fast clock, not a hostile one.
  EXPECT_EQ(*clock.recv_at({now + HLC::kMaxAheadMs, 3, 2}, now),
            (HlcTimestamp{now + HLC::kMaxAheadMs, 4, 1}));
}

// One boundary case: the state forced into the clock, an optional remote stamp, the wall time for
// the call, and the stamp it must return.
struct CounterAtLimitCase {
  const char* name;
  HlcTimestamp last;
  std::optional<HlcTimestamp> remote;  // none: a local tick
  uint64_t now_ms;
  HlcTimestamp expected;
};

class HlcCounterAtLimit : public ::testing::TestWithParam<CounterAtLimitCase> {};

TEST_P(HlcCounterAtLimit, MovesThePhysicalPartOnInsteadOfWrapping) {
  const auto& c = GetParam();
  HLC clock(1);
  // advance_to puts the clock straight into a state whose logical counter is already at its
  // maximum, which ticking alone could not reach in a test.
  clock.advance_to(c.last);
  const HlcTimestamp next = c.remote ? *clock.recv_at(*c.remote, c.now_ms) : clock.tick_at(c.now_ms);
  EXPECT_EQ(next, c.expected);
  // The result must also sort after the previous state and the remote stamp, which a wrapped
  // logical of 0 at the same physical part would not.
  EXPECT_GT(next, c.last);
  if (c.remote) {
    EXPECT_GT(next, *c.remote);
  }
}

constexpr uint32_t kMaxLogical = std::numeric_limits<uint32_t>::max();
// In each case the winning physical part is 5000 and its logical would pass kMaxLogical, so the
// answer is (5001, 0). For example, recv_remote_ahead: last 10 and now 4999 lose to the remote's
// 5000, whose logical max + 1 overflows, so physical steps to 5001.
INSTANTIATE_TEST_SUITE_P(
    Cases, HlcCounterAtLimit,
    ::testing::Values(
        CounterAtLimitCase{"tick", {5000, kMaxLogical, 1}, std::nullopt, 4000, {5001, 0, 1}},
        CounterAtLimitCase{"recv_last_ahead", {5000, kMaxLogical, 1}, HlcTimestamp{10, 3, 2},
                           4000, {5001, 0, 1}},
        CounterAtLimitCase{"recv_remote_ahead", {10, 0, 1}, HlcTimestamp{5000, kMaxLogical, 2},
                           4999, {5001, 0, 1}},
        CounterAtLimitCase{"recv_both_equal", {5000, 7, 1}, HlcTimestamp{5000, kMaxLogical, 2},
                           4000, {5001, 0, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Hlc, AdvanceNeverGoesBackwards) {
  HLC clock(1);
  // The clock jumps far past any wall time used later, so the tick at 1000 only raises logical
  // from 3 to 4 and puts in node 1.
  clock.advance_to({9'999'999'999'999, 3, 2});
  auto next = clock.tick_at(1000);
  EXPECT_EQ(next, (HlcTimestamp{9'999'999'999'999, 4, 1}));
  // An older stamp leaves last() exactly where the tick put it.
  clock.advance_to({1, 0, 0});
  EXPECT_EQ(clock.last(), next);
}

TEST(Id, NewIdIsLowercaseUuidV7AndIncreases) {
  std::string previous;
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = id::new_id();
    // Canonical UUID text layout: hyphens at 8, 13, 18 and 23; index 14 is the version digit and
    // index 19 must be 8, 9, a or b.
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[8], '-');
    EXPECT_EQ(id[13], '-');
    EXPECT_EQ(id[18], '-');
    EXPECT_EQ(id[23], '-');
    EXPECT_EQ(id[14], '7');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    for (char c : id) EXPECT_FALSE(c >= 'A' && c <= 'Z');
    // Each id must compare greater than the one before, across 2000 ids in a row; the empty
    // starting value always compares smaller.
    EXPECT_GT(id, previous);  // monotonic within the process
    previous = id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 2000u);
}

// A child forked after the parent made an id must not draw the random bits
// the parent draws next.
TEST(Id, ForkedChildDrawsOtherRandomBits) {
  (void)id::new_id();
  // The parent made an id before forking, so the generator already has whatever state it sets up,
  // and the child starts from a copy of it.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string id = id::new_id();
    const ssize_t written = write(fds[1], id.data(), id.size());
    // _exit skips atexit handlers and stdio flushing, so the copied test framework does not run
    // its shutdown in the child; the exit code reports whether the whole id was written.
    _exit(written == static_cast<ssize_t>(id.size()) ? 0 : 1);
  }
  // Closing the parent's write end lets read see end-of-file if the child dies early, instead of
  // blocking forever.
  close(fds[1]);
  const std::string mine = id::new_id();
  std::string theirs(36, '\0');
  ASSERT_EQ(read(fds[0], theirs.data(), theirs.size()), 36);
  close(fds[0]);
  int status = 0;
  // Reaps the child and requires a normal exit with code 0 before comparing the ids.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The last 12 digits are random bits only.
  EXPECT_NE(mine.substr(24), theirs.substr(24));
}

struct Base64Case {
  std::string plain;
  std::string encoded;
};

TEST(Base64, RoundTripsKnownVectors) {
  // Lengths 0 to 6 cover no padding, one '=' and two '=', and the two high bytes produce '/',
  // which belongs only to the standard alphabet.
  const std::vector<Base64Case> cases = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe", "//4="}};
  for (const auto& c : cases) {
    // Views the string's chars as unsigned bytes without copying, so encode sees "\xff" as 255.
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(c.plain.data()), c.plain.size());
    EXPECT_EQ(base64::encode(bytes), c.encoded);
    auto decoded = base64::decode(c.encoded);
    ASSERT_TRUE(std::holds_alternative<std::vector<uint8_t>>(decoded)) << c.encoded;
    const auto& v = std::get<std::vector<uint8_t>>(decoded);
    EXPECT_EQ(std::string(v.begin(), v.end()), c.plain);
  }
}

TEST(Base64, DecoderRejectsEverythingTheEncoderNeverWrites) {
  for (const char* bad : {"Zg", "Zg=", "Zg===", "Z===", "Zm9v\n", "Zm9v YmFy", "Zm=v", "Zh==",
                          "Zm9=", "hello", "-_8=", "Zg==Zg=="}) {
    EXPECT_TRUE(std::holds_alternative<base64::DecodeError>(base64::decode(bad))) << bad;
  }
}

TEST(EmbeddingCodec, LittleEndianBytes) {
  const std::vector<float> v = {1.0f, -2.5f};
  const auto bytes = embedding_codec::serialize_f32(v);
  // Two floats, each written as four bytes with the least significant byte first.
  const std::vector<uint8_t> expected = {0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x20, 0xc0};
  EXPECT_EQ(bytes, expected);
  // A ninth byte is a partial float: deserialize keeps the two whole values and ignores it.
  std::vector<uint8_t> nine(bytes);
  nine.push_back(0x42);
  EXPECT_EQ(embedding_codec::deserialize_f32(nine), v);
  EXPECT_TRUE(embedding_codec::deserialize_f32({}).empty());
  // Three bytes are less than one float, so the result is empty, as it is for no bytes at all.
  EXPECT_TRUE(embedding_codec::deserialize_f32(std::vector<uint8_t>(3)).empty());
}

TEST(Compression, RoundTripIsBitExactAndAFrame) {
  // -0.0 and NaN are chosen because value equality would hide damage: -0.0 equals 0.0 and NaN
  // equals nothing, so the final check compares raw bits with memcmp.
  std::vector<float> v = {-0.0f, std::numeric_limits<float>::quiet_NaN(), 1e-38f, 3.5f};
  uint32_t payload_nan = 0x7fc00123;
  // Overwrites the NaN with a NaN carrying a specific bit pattern, so the round trip must keep
  // every bit.
  std::memcpy(&v[1], &payload_nan, 4);
  auto packed = compression::compress_embedding(v);
  ASSERT_TRUE(packed.ok());
  ASSERT_GE(packed->size(), 4u);
  // These are the four fixed bytes every zstd frame starts with, so the output is a standard frame
  // rather than a bare payload.
  EXPECT_EQ((*packed)[0], 0x28);
  EXPECT_EQ((*packed)[1], 0xb5);
  EXPECT_EQ((*packed)[2], 0x2f);
  EXPECT_EQ((*packed)[3], 0xfd);
  auto back = compression::decompress_embedding(*packed);
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->size(), v.size());
  EXPECT_EQ(0, std::memcmp(back->data(), v.data(), v.size() * 4));
}

TEST(Compression, NonFramesAndTruncatedFramesFail) {
  const std::vector<float> v(64, 0.25f);
  auto packed = compression::compress_embedding(v);
  ASSERT_TRUE(packed.ok());
  // Removing the last three bytes leaves a frame that ends early.
  std::vector<uint8_t> truncated(packed->begin(), packed->end() - 3);
  // Raw serialized floats, the cut frame and empty input all give the same invalid_input text,
  // with no hint of which failed.
  for (const auto& bad : {embedding_codec::serialize_f32(v), truncated, std::vector<uint8_t>{}}) {
    auto r = compression::decompress_embedding(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "invalid input: zstd decompression failed");
  }
}

TEST(Json, CompactWithSortedKeysAtEveryLevel) {
  json::Value v;
  // b is inserted before a, and z before y inside a, so the expected text proves sorting at both
  // levels and the absence of spaces.
  v["b"] = 1;
  v["a"] = {{"z", true}, {"y", nullptr}};
  auto text = json::dump_compact(v);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"a":{"y":null,"z":true},"b":1})");
  // A lone 0xff byte is not valid UTF-8, so dumping reports a failure instead of writing it out.
  EXPECT_FALSE(json::dump_compact(json::Value(std::string("\xff"))).ok());
  auto parsed = json::parse("{bad");
  ASSERT_FALSE(parsed.ok());
  // A parse failure comes back as an error of the Serialization kind, not as an escaping
  // exception.
  EXPECT_EQ(parsed.error().kind(), QuorbinDbError::Kind::Serialization);
}

}  // namespace
}  // namespace quorbindb
