/*
 * Tests replication between engines: pulling oplog records out of one engine in a fixed order,
 * keeping per-peer watermarks, and applying the pulled records to another engine. The helpers open
 * engines with eight-dimension embeddings and no bundled embedder, and can pin the clock to kNow.
 * Records come from the engine's own log_op, from rows planted directly with SQL, or from
 * remote_op. Each extract call holds a connection from db.conn() for the duration of
 * extract_ops_since. Paged tests feed the last record of each page back in as the next watermark.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/base/hlc.h"
#include "core/distributed/replication.h"
#include "core/engine/quorbindb.h"
#include "tests/cpp/engine_fixture.h"

namespace quorbindb {
namespace {

using replication::ExtractQuery;
using testing::exec_sql;
using testing::must;
using testing::query_int;
using testing::query_text;
using testing::TempDir;

constexpr double kNow = 1'800'000'000.0;  // fixed wall clock of the hooked engines
// The same instant as kNow in milliseconds, the unit of an HLC stamp's physical part, so tests can
// place remote stamps relative to the pinned clock.
constexpr uint64_t kNowMs = 1'800'000'000'000;

std::shared_ptr<QuorbinDB> open_engine(const std::string& path,
                                       std::optional<Key32> key = std::nullopt,
                                       bool fixed_clock = false) {
  OpenOptions options;
  options.path = path;
  options.embedding_dim = 8;
  options.master_key = key;
  options.attach_bundled_embedder = false;
  // With the hook set, every local stamp uses kNow as wall time, so clock movement in the tests
  // comes only from merged remote stamps.
  if (fixed_clock) options.hooks.now_secs = [] { return kNow; };
  return must(QuorbinDB::open(options));
}

std::vector<OplogEntry> extract(QuorbinDB& db, ExtractQuery query = {}) {
  auto writer = db.conn();
  return must(replication::extract_ops_since(db, writer.get(), query));
}

std::vector<std::string> op_ids(const std::vector<OplogEntry>& ops) {
  std::vector<std::string> ids;
  for (const OplogEntry& op : ops) ids.push_back(op.op_id);
  return ids;
}

// Node 9 by default, so tests can build valid stamps of the expected byte length and then trim,
// extend or clear them.
std::vector<uint8_t> stamp_bytes(uint64_t physical_ms, uint32_t logical = 0, uint32_t node = 9) {
  const auto bytes = HlcTimestamp{physical_ms, logical, node}.to_bytes();
  return {bytes.begin(), bytes.end()};
}

OplogEntry remote_op(const std::string& op_id, uint64_t physical_ms,
                     const std::string& op_type = "think") {
  OplogEntry op;
  op.op_id = op_id;
  op.op_type = op_type;
  op.timestamp = kNow;
  op.payload = json::Value{{"note", "from a peer"}};
  op.actor_id = "peer";
  op.hlc = stamp_bytes(physical_ms);
  op.origin_actor = "peer";
  return op;
}

// Plants an oplog row as a sender's local log may hold it.
void plant_row(QuorbinDB& db, const std::string& op_id, const std::string& op_type,
               const std::string& hlc_hex, const std::string& payload = "{}",
               const std::string& origin = "a") {
  // hlc_hex is pasted as a raw SQL expression, so callers pass a blob literal such as X'01' or
  // NULL rather than quoted text. Timestamp and actor_id are fixed at 1.0 and 'a'.
  exec_sql(db, "INSERT INTO oplog (op_id, op_type, timestamp, payload, actor_id, hlc, "
               "origin_actor) VALUES ('" + op_id + "', '" + op_type + "', 1.0, '" + payload +
                   "', 'a', " + hlc_hex + ", '" + origin + "')");
}

// ---- extraction ----------------------------------------------------------------

TEST(ReplicationExtract, LeavesOutLocalRowsAndRowsWithoutStamp) {
  auto db = open_engine(":memory:");
  plant_row(*db, "o1", "materialize_record_post", "X'01'");
  plant_row(*db, "o2", "materializeXpost", "X'02'");
  plant_row(*db, "o3", "think", "NULL");
  plant_row(*db, "o4", "think", "X'03'", "not json");
  const auto ops = extract(*db);
  // o1 has a local type and o3 has no stamp, so both are dropped. o2's type differs from o1's only
  // where o1 has an underscore, and o2 is still extracted, so the local-type match must treat the
  // underscore literally.
  ASSERT_EQ(op_ids(ops), (std::vector<std::string>{"o2", "o4"}));
  // The unparseable payload of o4 does not drop the row. It comes back as an empty object.
  EXPECT_EQ(ops[1].payload, json::Value::object());
}

TEST(ReplicationExtract, FollowsStampThenOpIdAndResumesAfterAWatermark) {
  auto db = open_engine(":memory:");
  plant_row(*db, "b", "think", "X'02'");
  plant_row(*db, "a", "think", "X'02'");
  plant_row(*db, "c", "think", "X'01'");
  plant_row(*db, "d", "think", "X'03'");
  // Ordering is by stamp bytes first and op_id second: c (01), then a and b tied at 02 in op_id
  // order, then d (03).
  EXPECT_EQ(op_ids(extract(*db)), (std::vector<std::string>{"c", "a", "b", "d"}));

  const std::vector<uint8_t> two{0x02};
  // Stamp and op id together mean strictly after the pair (02, "a"), which skips c and a.
  EXPECT_EQ(op_ids(extract(*db, {two, std::string("a"), std::nullopt, 1000})),
            (std::vector<std::string>{"b", "d"}));
  // A stamp with no op id skips every row at that stamp, so both a and b drop out.
  EXPECT_EQ(op_ids(extract(*db, {two, std::nullopt, std::nullopt, 1000})),
            (std::vector<std::string>{"d"}));
  // An op id alone is resolved through the log to its own stamp (02 for "a"), which gives the same
  // result as the full pair.
  EXPECT_EQ(op_ids(extract(*db, {std::nullopt, std::string("a"), std::nullopt, 1000})),
            (std::vector<std::string>{"b", "d"}));
  // An op id the log does not hold gives nothing to compare with.
  EXPECT_TRUE(extract(*db, {std::nullopt, std::string("zz"), std::nullopt, 1000}).empty());
}

TEST(ReplicationExtract, ExcludesTheReceiversOwnRecordsAfterEveryWatermarkForm) {
  auto db = open_engine(":memory:");
  plant_row(*db, "a1", "think", "X'01'", "{}", "a");
  plant_row(*db, "b1", "think", "X'02'", "{}", "b");
  plant_row(*db, "a2", "think", "X'03'", "{}", "a");
  // With stamp 00, every planted row lies after the watermark, so the only thing that removes rows
  // here is the origin filter in the third query field.
  const std::vector<uint8_t> zero{0x00};
  const std::optional<std::string> b("b");
  EXPECT_EQ(op_ids(extract(*db, {std::nullopt, std::nullopt, b, 1000})),
            (std::vector<std::string>{"a1", "a2"}));
  // "a0" is not in the log, but a stamp is also given, so the pair (00, "a0") is compared directly
  // and nothing is lost.
  EXPECT_EQ(op_ids(extract(*db, {zero, std::string("a0"), b, 1000})),
            (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(op_ids(extract(*db, {zero, std::nullopt, b, 1000})),
            (std::vector<std::string>{"a1", "a2"}));
  // The op-id-only watermark resolves to a1's stamp. Only a2 lies after it, because b1 comes from
  // the excluded origin.
  EXPECT_EQ(op_ids(extract(*db, {std::nullopt, std::string("a1"), b, 1000})),
            (std::vector<std::string>{"a2"}));
}

TEST(ReplicationExtract, LimitBoundsThePageAndAnyLargeLimitMeansEverything) {
  auto db = open_engine(":memory:");
  for (int i = 0; i < 5; ++i) must(db->log_op("think", std::nullopt, json::Value::object(), {}));
  // A limit of zero gives an empty page rather than meaning no limit.
  EXPECT_TRUE(extract(*db, {std::nullopt, std::nullopt, std::nullopt, 0}).empty());
  EXPECT_EQ(extract(*db, {std::nullopt, std::nullopt, std::nullopt, 2}).size(), 2u);
  // The largest uint64_t still returns all five rows, so converting the limit for the query does
  // not wrap it into a small or negative bound.
  EXPECT_EQ(extract(*db, {std::nullopt, std::nullopt, std::nullopt,
                          std::numeric_limits<uint64_t>::max()})
                .size(),
            5u);
}

TEST(ReplicationExtract, WrongStorageClassEndsTheExtraction) {
  auto db = open_engine(":memory:");
  // The stamp is stored as text where a blob is expected, so extraction fails with a Database
  // error instead of skipping the row.
  exec_sql(*db, "INSERT INTO oplog (op_id, op_type, timestamp, payload, actor_id, hlc, "
                "origin_actor) VALUES ('x', 'think', 1.0, '{}', 'a', 'text stamp', 'a')");
  auto writer = db->conn();
  auto result = replication::extract_ops_since(*db, writer.get(), {});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), QuorbinDbError::Kind::Database);
}

// ---- watermarks ---------------------------------------------------------------

// One damaged sealed payload costs that record: every other record is still
// extracted, in order, after any watermark and page by page.
class ReplicationDamagedPayload : public ::testing::TestWithParam<uint64_t> {
 protected:
  // The key is filled with 7, so the engine seals payloads. Eight forget records are logged, then
  // the stored sealed values of records 2, 3 and 7 are corrupted. kept_ keeps ids 0, 1, 4, 5 and 6
  // in log order.
  void SetUp() override {
    Key32 key{};
    key.fill(7);
    db_ = open_engine(dir_.file("a.db"), key);
    for (int i = 0; i < 8; ++i) {
      ids_.push_back(must(db_->log_op("forget", "rid-" + std::to_string(i),
                                      json::Value{{"reason", "why " + std::to_string(i)}},
                                      std::nullopt)));
    }
    // Two in a row and the last one.
    for (size_t at : {2u, 3u, 7u}) damage(ids_[at]);
    for (size_t i = 0; i < ids_.size(); ++i) {
      if (i != 2 && i != 3 && i != 7) kept_.push_back(ids_[i]);
    }
  }

  // Changes one character of the sealed reason of row `op_id`.
  void damage(const std::string& op_id) {
    // The payload is read as stored, which is sealed text containing a "$sealed" string field.
    std::string payload = query_text(*db_, "SELECT payload FROM oplog WHERE op_id = '" + op_id + "'");
    // The marker "$sealed":" is 11 characters long, so the offset of 20 lands on the tenth
    // character of the sealed value.
    const size_t at = payload.find("\"$sealed\":\"") + 20;
    // Swapping between 'A' and 'B' changes the character whatever it was before, so the seal check
    // always fails.
    payload[at] = payload[at] == 'A' ? 'B' : 'A';
    exec_sql(*db_, "UPDATE oplog SET payload = '" + payload + "' WHERE op_id = '" + op_id + "'");
  }

  TempDir dir_;
  std::shared_ptr<QuorbinDB> db_;
  std::vector<std::string> ids_, kept_;
};

// Limit 1 forces a page per record, including pages that must reach past the damaged pair. Limit
// 1000 takes everything in one page.
INSTANTIATE_TEST_SUITE_P(Limits, ReplicationDamagedPayload, ::testing::Values(1, 2, 3, 1000),
                         [](const auto& info) { return "limit" + std::to_string(info.param); });

TEST_P(ReplicationDamagedPayload, EveryOtherRecordIsExtractedInOrderAndTheDamagedOnesNamed) {
  log::CapturingSink sink;
  std::vector<std::string> got;
  ExtractQuery query;
  query.limit = GetParam();
  // The loop ends only on an empty page. With limit 1, a page that came back empty at record 2
  // would end the sync before 4, 5 and 6, so this also checks that a page is filled past damaged
  // rows.
  while (true) {
    const auto page = extract(*db_, query);
    if (page.empty()) break;
    EXPECT_LE(page.size(), GetParam());
    for (const OplogEntry& op : page) {
      got.push_back(op.op_id);
      // Kept records must arrive unsealed, with their reason readable as a string.
      EXPECT_TRUE(op.payload["reason"].is_string()) << op.op_id;
    }
    // The watermark comes from the last delivered record, so damaged records never become a
    // watermark.
    query.since_hlc = page.back().hlc;
    query.since_op_id = page.back().op_id;
  }
  EXPECT_EQ(got, kept_);
  for (size_t at : {2u, 3u, 7u}) {
    // Each damaged record must be named in a captured warning by its op_id, not just dropped
    // without trace.
    EXPECT_TRUE(testing::warned_left_out(sink, ids_[at], "operation payload", "op_id")) << at;
  }
}

TEST_P(ReplicationDamagedPayload, EveryWatermarkBeforeTheDamageReachesTheRecordsAfterIt) {
  // Marks 0 and 1 are both kept records, so kept_ index mark is the watermark record itself and
  // kept_ from mark + 1 onward is what should follow it.
  for (size_t mark = 0; mark < 2; ++mark) {
    ExtractQuery query;
    query.since_op_id = ids_[mark];
    query.limit = GetParam();
    const auto page = extract(*db_, query);
    const std::vector<std::string> after(kept_.begin() + static_cast<std::ptrdiff_t>(mark) + 1,
                                         kept_.end());
    // With limit 1 and mark 0, after is {1, 4, 5, 6}, so only id 1 is expected.
    const size_t expected = std::min<size_t>(after.size(), GetParam());
    EXPECT_EQ(op_ids(page), std::vector<std::string>(after.begin(), after.begin() +
                                                     static_cast<std::ptrdiff_t>(expected)))
        << "after " << mark;
  }
}

TEST(ReplicationWatermark, AbsentUntilSetThenReplacedWhole) {
  auto db = open_engine(":memory:");
  auto writer = db->conn();
  EXPECT_FALSE(must(replication::get_peer_watermark(writer.get(), "peer")).has_value());
  const auto first = stamp_bytes(5);
  must(replication::set_peer_watermark(writer.get(), "peer", first, "op-1"));
  const std::vector<uint8_t> second{1, 2, 3};
  // The second stamp is lower and its op id sorts before the first, yet it replaces the whole
  // mark. The peer watermark is overwritten, not kept at the larger value.
  must(replication::set_peer_watermark(writer.get(), "peer", second, "op-0"));
  auto mark = must(replication::get_peer_watermark(writer.get(), "peer"));
  ASSERT_TRUE(mark.has_value());
  EXPECT_EQ(mark->hlc, second);
  EXPECT_EQ(mark->op_id, "op-0");
}

// ---- application --------------------------------------------------------------

TEST(ReplicationApply, AppliesOnceKeepingTheSendersRowAndSkipsRepeats) {
  TempDir dir;
  auto a = open_engine(dir.file("a.db"));
  auto b = open_engine(dir.file("b.db"));
  must(a->log_op("relate", std::string("e1"), json::Value{{"src", "x"}}, std::nullopt));
  // This record is logged with a 32-byte vector, yet on b both applied rows end up with a NULL
  // embedding.
  must(a->log_op("think", std::nullopt, json::Value::object(), std::vector<uint8_t>(32, 7)));
  const auto ops = extract(*a);
  ASSERT_EQ(ops.size(), 2u);

  auto first = must(replication::apply_ops(*b, ops));
  EXPECT_EQ(first.applied, 2u);
  EXPECT_EQ(first.skipped, 0u);
  EXPECT_EQ(extract(*b).size(), 2u);
  for (const OplogEntry& got : extract(*b)) {
    // Applied rows keep the sender's actor_id and origin_actor rather than taking b's identity.
    EXPECT_EQ(got.actor_id, a->actor_id());
    EXPECT_EQ(got.origin_actor, a->actor_id());
  }
  EXPECT_EQ(query_int(*b, "SELECT COUNT(*) FROM oplog WHERE applied = 1 AND embedding IS NULL"),
            2);
  // The payload is stored as compact JSON text, with no spaces.
  EXPECT_EQ(query_text(*b, "SELECT payload FROM oplog WHERE op_type = 'relate'"), R"({"src":"x"})");

  // A second delivery of the same records is counted as skipped, so applying the same list again
  // is harmless.
  auto again = must(replication::apply_ops(*b, ops));
  EXPECT_EQ(again.applied, 0u);
  EXPECT_EQ(again.skipped, 2u);
  // Back to the engine they came from: all known there.
  auto home = must(replication::apply_ops(*a, ops));
  EXPECT_EQ(home.skipped, 2u);

  // The same record twice in one list is applied once.
  const std::vector<OplogEntry> twice{remote_op("t1", 1), remote_op("t1", 1)};
  auto dup = must(replication::apply_ops(*b, twice));
  EXPECT_EQ(dup.applied, 1u);
  EXPECT_EQ(dup.skipped, 1u);
}

TEST(ReplicationApply, NextLocalStampIsAboveEveryAppliedStamp) {
  auto db = open_engine(":memory:", std::nullopt, /*fixed_clock=*/true);
  auto ahead = remote_op("r1", kNowMs + 60'000);
  // The stamp is 60 seconds ahead with logical 41, so the next local tick can only exceed it by
  // taking on its physical and logical parts.
  ahead.hlc = stamp_bytes(kNowMs + 60'000, 41);
  // r2 lies behind the clock and must not pull it back.
  must(replication::apply_ops(*db, std::vector<OplogEntry>{ahead, remote_op("r2", kNowMs - 5)}));
  const HlcTimestamp next = db->tick_hlc();
  EXPECT_GT(next, *HlcTimestamp::from_bytes(ahead.hlc));
}

TEST(ReplicationApply, ANullPayloadIsStoredAsNull) {
  auto db = open_engine(":memory:");
  auto op = remote_op("n1", 1);
  // A JSON null payload is accepted, unlike the array, text and number payloads refused in
  // ReplicationMalformed.
  op.payload = nullptr;
  must(replication::apply_ops(*db, std::vector<OplogEntry>{op}));
  EXPECT_EQ(query_text(*db, "SELECT payload FROM oplog WHERE op_id = 'n1'"), "null");
}

// name becomes the test name suffix, spoil damages the second record of the list, and field is the
// name the error text must give.
struct MalformedCase {
  const char* name;
  void (*spoil)(OplogEntry&);
  const char* field;
};

class ReplicationMalformed : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(ReplicationMalformed, RefusesTheWholeListNamingIndexAndFieldWithClockUnmoved) {
  auto db = open_engine(":memory:", std::nullopt, /*fixed_clock=*/true);
  const int64_t rows_before = query_int(*db, "SELECT COUNT(*) FROM oplog");
  // Taking a tick here fixes a reference, so the later tick can show that nothing else moved the
  // clock in between.
  const HlcTimestamp before = db->tick_hlc();
  // The good record first: its stamp would move the clock had it been merged.
  std::vector<OplogEntry> ops{remote_op("good", kNowMs + 60'000), remote_op("bad", kNowMs)};
  // Only ops[1] is spoiled, so the error index must be 1.
  GetParam().spoil(ops[1]);

  auto result = replication::apply_ops(*db, ops);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), QuorbinDbError::Kind::InvalidInput);
  EXPECT_NE(result.error().text().find("ops[1]: '" + std::string(GetParam().field) + "'"),
            std::string::npos)
      << result.error().text();
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM oplog"), rows_before);
  // With the clock pinned, an untouched clock gives the same physical part and logical + 1.
  // Merging the good record would have raised physical_ms by 60000.
  EXPECT_EQ(db->tick_hlc(), (HlcTimestamp{before.physical_ms, before.logical + 1, before.node}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplicationMalformed,
    ::testing::Values(
        MalformedCase{"short_hlc", [](OplogEntry& op) { op.hlc.resize(8); }, "hlc"},
        MalformedCase{"empty_hlc", [](OplogEntry& op) { op.hlc.clear(); }, "hlc"},
        MalformedCase{"long_hlc", [](OplogEntry& op) { op.hlc.push_back(0); }, "hlc"},
        MalformedCase{"far_future_hlc",
                      [](OplogEntry& op) { op.hlc = stamp_bytes(kNowMs + HLC::kMaxAheadMs + 1); },
                      "hlc"},
        MalformedCase{"short_hash",
                      [](OplogEntry& op) { op.embedding_hash = std::vector<uint8_t>(31, 1); },
                      "embedding_hash"},
        MalformedCase{"empty_hash",
                      [](OplogEntry& op) { op.embedding_hash = std::vector<uint8_t>(); },
                      "embedding_hash"},
        MalformedCase{"array_payload", [](OplogEntry& op) { op.payload = json::Value::array(); },
                      "payload"},
        MalformedCase{"text_payload", [](OplogEntry& op) { op.payload = "text"; }, "payload"},
        MalformedCase{"number_payload", [](OplogEntry& op) { op.payload = 3; }, "payload"},
        MalformedCase{"payload_bad_utf8",
                      [](OplogEntry& op) { op.payload = json::Value{{"k", "\xff\xfe"}}; },
                      "payload"},
        MalformedCase{"op_id_bad_utf8", [](OplogEntry& op) { op.op_id = "id\xc3"; }, "op_id"},
        MalformedCase{"op_type_bad_utf8", [](OplogEntry& op) { op.op_type = "\x80"; },
                      "op_type"},
        MalformedCase{"target_bad_utf8", [](OplogEntry& op) { op.target_rid = "\xed\xa0\x80"; },
                      "target_rid"},
        MalformedCase{"actor_bad_utf8", [](OplogEntry& op) { op.actor_id = "\xc0\xaf"; },
                      "actor_id"},
        MalformedCase{"origin_bad_utf8", [](OplogEntry& op) { op.origin_actor = "\xf8"; },
                      "origin_actor"},
        MalformedCase{"nan_timestamp",
                      [](OplogEntry& op) { op.timestamp = std::nan(""); }, "timestamp"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReplicationApply, AStampJustInsideTheLimitIsMerged) {
  auto db = open_engine(":memory:", std::nullopt, /*fixed_clock=*/true);
  // Exactly kMaxAheadMs ahead is accepted, while far_future_hlc shows that one millisecond more is
  // refused.
  auto op = remote_op("edge", kNowMs + HLC::kMaxAheadMs);
  must(replication::apply_ops(*db, std::vector<OplogEntry>{op}));
  // The merged stamp becomes the clock's physical part, so the next tick carries it.
  EXPECT_EQ(db->tick_hlc().physical_ms, kNowMs + HLC::kMaxAheadMs);
}

TEST(ReplicationApply, AFailingRecordLeavesNothingOfItselfAndARetryAppliesTheRest) {
  auto db = open_engine(":memory:");
  // The trigger aborts the insert of record c only, which makes apply_ops fail partway through the
  // list.
  exec_sql(*db, "CREATE TRIGGER refuse_c BEFORE INSERT ON oplog WHEN NEW.op_id = 'c' "
                "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  std::vector<OplogEntry> ops;
  for (const char* id : {"a", "b", "c", "d", "e"}) ops.push_back(remote_op(id, 1));
  auto failed = replication::apply_ops(*db, ops);
  ASSERT_FALSE(failed.ok());
  // a and b, applied before c, remain stored and nothing of c is, so each record is committed on
  // its own rather than the list as one unit.
  EXPECT_EQ(query_text(*db, "SELECT group_concat(op_id) FROM (SELECT op_id FROM oplog WHERE "
                            "actor_id = 'peer' ORDER BY op_id)"),
            "a,b");
  exec_sql(*db, "DROP TRIGGER refuse_c");
  auto retried = must(replication::apply_ops(*db, ops));
  // On retry a and b are found and skipped, while c, d and e are applied: 3 applied and 2 skipped.
  EXPECT_EQ(retried.applied, 3u);
  EXPECT_EQ(retried.skipped, 2u);
}

TEST(ReplicationApply, LinksMemoriesToEntitiesOnlyAfterRecordOrRelate) {
  auto db = open_engine(":memory:");
  const auto vec = testing::sine_vector(8, 1.0f);
  const std::string rid = must(testing::record(*db, "we drank oolong today", "episodic", 0.5, 0.0,
                                               86400.0, json::Value::object(), vec, "default",
                                               1.0, "general", "user", std::nullopt));
  // The entity is added after the memory was recorded, so no link exists until an applied record
  // causes linking.
  exec_sql(*db, "INSERT INTO entities (name, first_seen, last_seen) VALUES ('oolong', 1, 1)");
  const std::string links = "SELECT COUNT(*) FROM memory_entities WHERE entity_name = 'oolong'";
  ASSERT_EQ(query_int(*db, links), 0);
  // A forget record creates no link. The relate record below creates exactly one.
  must(replication::apply_ops(*db, std::vector<OplogEntry>{remote_op("f1", 1, "forget")}));
  EXPECT_EQ(query_int(*db, links), 0);
  must(replication::apply_ops(*db, std::vector<OplogEntry>{remote_op("r1", 2, "relate")}));
  EXPECT_EQ(query_int(*db, links), 1);
}

TEST(ReplicationApply, EncryptedEnginesExchangeOpenPayloadsAndSealWhatTheyStore) {
  TempDir dir;
  Key32 key_a{};
  key_a.fill(1);
  Key32 key_b{};
  key_b.fill(2);
  auto a = open_engine(dir.file("a.db"), key_a);
  auto b = open_engine(dir.file("b.db"), key_b);
  // a's key is filled with 1 and b's with 2, so b cannot open a's sealed payloads. Anything b
  // stores must have travelled open and been sealed again with b's key.
  must(a->log_op("forget", std::string("rid-1"), json::Value{{"reason", "private words"}},
                 std::nullopt));
  const auto ops = extract(*a);
  ASSERT_EQ(ops.size(), 1u);
  // Extraction unseals the payload, so the peer receives the plain reason.
  EXPECT_EQ(ops[0].payload["reason"], "private words");

  must(replication::apply_ops(*b, ops));
  const std::string stored = query_text(*b, "SELECT payload FROM oplog WHERE op_type = 'forget'");
  EXPECT_EQ(stored.find("private words"), std::string::npos) << stored;
  const auto relayed = extract(*b);
  ASSERT_EQ(relayed.size(), 1u);
  // b opens its own seal when relaying, so a third engine would get the payload a sent.
  EXPECT_EQ(relayed[0].payload, ops[0].payload);
}

TEST(ReplicationApply, PagedSyncByLimitDeliversEveryRecordOnce) {
  TempDir dir;
  auto a = open_engine(dir.file("a.db"));
  auto b = open_engine(dir.file("b.db"));
  for (int i = 0; i < 23; ++i) {
    must(a->log_op("think", std::nullopt, json::Value{{"i", i}}, std::nullopt));
  }
  uint64_t applied = 0;
  // 23 records in pages of 5 give four full pages and a page of 3, and the sixth round gets an
  // empty page and stops. The 10-round cap only guards against an endless loop.
  for (int round = 0; round < 10; ++round) {
    std::optional<replication::PeerWatermark> mark;
    {
      auto writer = b->conn();
      mark = must(replication::get_peer_watermark(writer.get(), a->actor_id()));
    }
    // The watermark is stored on b under a's actor id, and the third field leaves out records that
    // b itself originated.
    ExtractQuery query{mark ? std::optional(mark->hlc) : std::nullopt,
                       mark ? std::optional(mark->op_id) : std::nullopt, b->actor_id(), 5};
    const auto page = extract(*a, query);
    if (page.empty()) break;
    auto result = must(replication::apply_ops(*b, page));
    // A skip here would mean the watermark allowed a page to overlap the one before.
    EXPECT_EQ(result.skipped, 0u);
    applied += result.applied;
    auto writer = b->conn();
    must(replication::set_peer_watermark(writer.get(), a->actor_id(), page.back().hlc,
                                         page.back().op_id));
  }
  EXPECT_EQ(applied, 23u);
  // Counting distinct i values shows that each of the 23 records arrived, not just 23 rows.
  EXPECT_EQ(query_int(*b, "SELECT COUNT(DISTINCT json_extract(payload, '$.i')) FROM oplog WHERE "
                          "op_type = 'think'"),
            23);
}

TEST(ReplicationApply, AnEmptyListDoesNothing) {
  auto db = open_engine(":memory:");
  const int64_t rows = query_int(*db, "SELECT COUNT(*) FROM oplog");
  // An empty list succeeds with zero counts and adds no rows.
  auto result = must(replication::apply_ops(*db, {}));
  EXPECT_EQ(result.applied, 0u);
  EXPECT_EQ(result.skipped, 0u);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM oplog"), rows);
}

}  // namespace
}  // namespace quorbindb
