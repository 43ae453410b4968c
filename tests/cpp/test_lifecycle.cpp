// Reading, listing, forgetting and correcting memories.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <shared_mutex>

#include "core/engine/quorbindb.h"
#include "core/platform/log.h"
#include "core/vector/delta_index.h"
#include "tests/cpp/engine_fixture.h"

namespace quorbindb {
namespace {

using testing::must;
using testing::query_int;
using testing::query_text;

// Vector width for every database opened in these tests; one correction test passes a 3-element
// vector to hit the length check.
constexpr size_t kDim = 8;

// Builds a fixed embedding from a seed, each component being cos(seed*2.3 + i*0.9), so the same
// seed always yields the same vector and different seeds point elsewhere; searchable() relies on
// this to find a memory by its seed. For seed 1, component 0 is cos(2.3), about -0.666.
std::vector<float> vec(float seed) {
  std::vector<float> v(kDim);
  for (size_t i = 0; i < kDim; ++i) v[i] = std::cos(seed * 2.3f + static_cast<float>(i) * 0.9f);
  return v;
}

// A fixed 32-byte key with every byte the same, so encrypted databases are opened with a key known
// in advance.
Key32 master_key() {
  Key32 k;
  k.fill(0x5a);
  return k;
}

// Values the tests vary per memory, with defaults for the rest, so each test sets only what
// matters through designated initializers; seed chooses the embedding through vec().
struct Fields {
  std::string text;
  std::string type = "episodic";
  double importance = 0.5;
  std::string ns = "default";
  std::string domain = "general";
  float seed = 1;
};

// Records one memory and returns its rid, failing the test through must() on error. The arguments
// that are fixed here are valence 0.1, half-life 604800 seconds (7 * 86400), metadata {"src":
// text}, certainty 0.8, source "user" and no emotional state.
std::string rec(QuorbinDB& db, const Fields& f) {
  return must(testing::record(db, f.text, f.type, f.importance, 0.1, 604800.0, json::Value{{"src", f.text}},
                        vec(f.seed), f.ns, 0.8, f.domain, "user", std::nullopt));
}

// Runs raw SQL on the engine's own connection, to plant row states the public API would not
// produce.
void exec(QuorbinDB& db, const std::string& sql) {
  auto w = db.conn();
  must(w->execute_batch(sql));
}

// Reads the scoring cache under a shared lock on the lock the engine exposes for it, so the check
// does not race engine writers.
bool in_cache(QuorbinDB& db, const std::string& rid) {
  std::shared_lock lock(EngineTestAccess::scoring_cache_lock(db));
  return EngineTestAccess::scoring_cache(db).count(rid) > 0;
}

// True when rid is among the top 10 vector hits for query; with the few memories these tests hold,
// that amounts to being present in the index.
bool searchable(QuorbinDB& db, const std::vector<float>& query, const std::string& rid) {
  for (const auto& hit : must(db.vec_index().search(query, 10))) {
    if (hit.id == rid) return true;
  }
  return false;
}

// Reduces a page to its rids, so that pages compare by identity and order.
std::vector<std::string> rids_of(const std::vector<Memory>& page) {
  std::vector<std::string> out;
  for (const Memory& m : page) out.push_back(m.rid);
  return out;
}

// ---- get ----

TEST(Get, UnknownRidIsNone) {
  // Each test opens its own in-memory database, so no state is shared between tests.
  auto db = must(QuorbinDB::open_new(":memory:", kDim));
  EXPECT_FALSE(must(db->get("no-such-rid")).has_value());
}

// get must be a pure read, with no bump to the access count, no change to last_access and no oplog
// row.
TEST(Get, ReadingChangesNothing) {
  auto db = must(QuorbinDB::open_new(":memory:", kDim));
  const std::string rid = rec(*db, {.text = "a"});
  // Counted after recording, so that only rows added by the two reads would change it.
  const int64_t ops = query_int(*db, "SELECT COUNT(*) FROM oplog");
  const Memory first = *must(db->get(rid));
  const Memory second = *must(db->get(rid));
  EXPECT_EQ(second.access_count, 0u);
  EXPECT_EQ(second.last_access, first.last_access);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM oplog"), ops);
}

// Rows edited behind the engine's back check how get decodes unusual stored values.
TEST(Get, DecodesOddColumnValues) {
  auto db = must(QuorbinDB::open_new(":memory:", kDim));
  const std::string rid = rec(*db, {.text = "a"});
  // No WHERE is needed because only one row exists. 4294967297 is 2^32 + 1, so keeping the low 32
  // bits gives 1, and 'not json' metadata decodes to an empty object instead of failing.
  exec(*db, "UPDATE memories SET access_count = 4294967297, metadata = 'not json', "
            "due_at = 5, temporal_kind = 'deadline', consolidated_into = 'x', created_at = 7");
  const Memory m = *must(db->get(rid));
  EXPECT_EQ(m.access_count, 1u);  // low 32 bits
  EXPECT_EQ(m.metadata, json::Value::object());
  EXPECT_EQ(m.due_at, std::optional<double>(5.0));
  EXPECT_EQ(m.temporal_kind, std::optional<std::string>("deadline"));
  EXPECT_EQ(m.consolidated_into, std::optional<std::string>("x"));
  EXPECT_EQ(m.created_at, 7.0);
}

// Unlike the unparsable metadata above, which decodes, a NULL metadata value fails the read with
// kind Database.
TEST(Get, NullInARequiredColumnIsADatabaseError) {
  auto db = must(QuorbinDB::open_new(":memory:", kDim));
  const std::string rid = rec(*db, {.text = "a"});
  exec(*db, "UPDATE memories SET metadata = NULL");
  auto r = db->get(rid);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), QuorbinDbError::Kind::Database);
}

// Plain text written over the stored ciphertext cannot be decrypted, and the failure is reported
// as kind Encryption rather than Database.
TEST(Get, UndecryptableTextIsAnEncryptionError) {
  auto db = must(QuorbinDB::new_encrypted(":memory:", kDim, master_key()));
  const std::string rid = rec(*db, {.text = "a"});
  exec(*db, "UPDATE memories SET text = 'plain text written around the cipher'");
  auto r = db->get(rid);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), QuorbinDbError::Kind::Encryption);
}

// ---- list_memories ----

class ListMemories : public ::testing::Test {
 protected:
  // Four memories spread over two namespaces, two domains and two types. created_at and
  // last_access are then overwritten so that orders are fixed: created_at runs a=1, b=2, c=3, d=4,
  // and last_access runs a=40, c=30, d=20, b=10.
  void SetUp() override {
    db_ = must(QuorbinDB::open_new(":memory:", kDim));
    // Created in this order, so created_at grows down the list.
    a_ = rec(*db_, {.text = "a", .importance = 0.2, .ns = "n1", .domain = "work"});
    b_ = rec(*db_, {.text = "b", .type = "semantic", .importance = 0.9, .ns = "n1", .domain = "home"});
    c_ = rec(*db_, {.text = "c", .importance = 0.5, .ns = "n2", .domain = "work"});
    d_ = rec(*db_, {.text = "d", .importance = 0.7, .ns = "n1", .domain = "work"});
    exec(*db_, "UPDATE memories SET created_at = CASE text WHEN 'a' THEN 1 WHEN 'b' THEN 2 "
               "WHEN 'c' THEN 3 ELSE 4 END, last_access = CASE text WHEN 'a' THEN 40 WHEN 'b' "
               "THEN 10 WHEN 'c' THEN 30 ELSE 20 END");
  }
  // Lists through testing::list_memories and keeps only rids and the total, so cases can compare
  // against the stored rids.
  std::pair<std::vector<std::string>, int64_t> list(uint64_t limit, uint64_t offset,
                                                    std::optional<std::string> domain,
                                                    std::optional<std::string> type,
                                                    std::optional<std::string> ns,
                                                    const std::string& sort = "created_at") {
    auto [page, total] = must(testing::list_memories(*db_, limit, offset, domain, type, ns, sort));
    return {rids_of(page), total};
  }
  std::shared_ptr<QuorbinDB> db_;
  std::string a_, b_, c_, d_;
};

// Each case names a sort field and the expected order, always descending. Importance gives b 0.9,
// d 0.7, c 0.5, a 0.2. "IMPORTANCE" with different case, "valence" and "" are not taken as sort
// fields, so they fall back to created_at: d, c, b, a.
TEST_F(ListMemories, SortsDescendingByTheNamedFieldElseByCreation) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"created_at", {d_, c_, b_, a_}},  {"importance", {b_, d_, c_, a_}},
      {"last_access", {a_, c_, d_, b_}}, {"IMPORTANCE", {d_, c_, b_, a_}},
      {"valence", {d_, c_, b_, a_}},     {"", {d_, c_, b_, a_}}};
  for (const auto& [sort_by, expected] : cases) {
    auto [rids, total] = list(50, 0, std::nullopt, std::nullopt, std::nullopt, sort_by);
    EXPECT_EQ(rids, expected) << "sort_by=" << sort_by;
    EXPECT_EQ(total, 4) << "sort_by=" << sort_by;
  }
}

// Filters on domain, type and namespace must all hold at once, and the total counts every match
// whatever the limit and offset.
TEST_F(ListMemories, FiltersCombineAndTotalIgnoresPaging) {
  struct Case {
    std::optional<std::string> domain, type, ns;
    std::vector<std::string> expected;
  };
  // The case with quote marks must match nothing, which shows the filter value is compared as a
  // literal value rather than becoming part of the SQL.
  const std::vector<Case> cases = {
      {"work", std::nullopt, std::nullopt, {d_, c_, a_}},
      {std::nullopt, "semantic", std::nullopt, {b_}},
      {std::nullopt, std::nullopt, "n1", {d_, b_, a_}},
      {"work", std::nullopt, "n1", {d_, a_}},
      {"work", "episodic", "n2", {c_}},
      {"WORK", std::nullopt, std::nullopt, {}},  // exact comparison
      {"x' OR '1'='1", std::nullopt, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    auto [rids, total] = list(50, 0, c.domain, c.type, c.ns);
    EXPECT_EQ(rids, c.expected);
    EXPECT_EQ(total, static_cast<int64_t>(c.expected.size()));
  }
  // The work domain lists d, c, a, so limit 1 with offset 1 yields only c, while the total stays
  // 3.
  auto [page, total] = list(1, 1, "work", std::nullopt, std::nullopt);
  EXPECT_EQ(page, std::vector<std::string>{c_});
  EXPECT_EQ(total, 3);
  auto [past_end, total_past] = list(10, 99, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_TRUE(past_end.empty());
  EXPECT_EQ(total_past, 4);
  // Extreme limit and offset must not fail or wrap around; the page is empty and the total is
  // still 4.
  auto [huge, total_huge] = list(UINT64_MAX, UINT64_MAX, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_TRUE(huge.empty());
  EXPECT_EQ(total_huge, 4);
}

// A forgotten row is tombstoned and a consolidated row is hidden, but a row in the cold storage
// tier is still listed and counted.
TEST_F(ListMemories, OnlyActiveMemoriesAreListedOrCounted) {
  must(db_->forget(a_));
  exec(*db_, "UPDATE memories SET consolidation_status = 'consolidated' WHERE text = 'b'");
  exec(*db_, "UPDATE memories SET storage_tier = 'cold' WHERE text = 'c'");
  auto [page, total] = must(testing::list_memories(*db_, 50, 0, std::nullopt, std::nullopt, std::nullopt,
                                                "created_at"));
  EXPECT_EQ(rids_of(page), (std::vector<std::string>{d_, c_}));
  EXPECT_EQ(total, 2);
  // page[1] is c, the row moved to the cold tier.
  EXPECT_EQ(page[1].storage_tier, "cold");
  // get still finds what the listing hides.
  EXPECT_EQ(must(db_->get(a_))->consolidation_status, "tombstoned");
  EXPECT_EQ(must(db_->get(b_))->consolidation_status, "consolidated");
}

// Listing decrypts the text and metadata of each row. A row that cannot be decrypted is dropped
// from the page with a warning, yet it still counts toward the total.
TEST(ListMemoriesEncrypted, PagesAreDecryptedAndABadRowIsLeftOut) {
  auto db = must(QuorbinDB::new_encrypted(":memory:", kDim, master_key()));
  rec(*db, {.text = "first secret"});
  rec(*db, {.text = "second secret"});
  auto [page, total] = must(testing::list_memories(*db, 50, 0, std::nullopt, std::nullopt, std::nullopt,
                                               "importance"));
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(total, 2);
  for (const Memory& m : page) EXPECT_EQ(m.metadata, (json::Value{{"src", m.text}}));
  // Plain '{}' written over the stored metadata of the first inserted row leaves that row
  // undecryptable.
  exec(*db, "UPDATE memories SET metadata = '{}' WHERE rowid = 1");
  const std::string bad = testing::query_text(*db, "SELECT rid FROM memories WHERE rowid = 1");
  // The sink is installed before the listing so it captures the warning about the left-out row.
  log::CapturingSink sink;
  auto [kept, counted] = must(testing::list_memories(*db, 50, 0, std::nullopt, std::nullopt,
                                                     std::nullopt, "created_at"));
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_NE(kept[0].rid, bad);
  // The total is still 2 although the page holds 1, so the count does not depend on decrypting
  // each row.
  EXPECT_EQ(counted, 2);
  EXPECT_TRUE(testing::warned_left_out(sink, bad, "text or metadata"));
  // get on the same row fails outright, while the listing only skips it.
  EXPECT_FALSE(db->get(bad).ok());
}

// ---- forget ----

TEST(Forget, TombstonesAndRemovesTheMemoryEverywhere) {
  // forget tombstones the row in place and removes it from the scoring cache, the vector index,
  // the graph links and the listing. It also advances the namespace's visible sequence and logs
  // one op, while leaving other memories untouched.
  auto db = must(QuorbinDB::open_new(":memory:", kDim));
  const std::string rid = rec(*db, {.text = "meet Ada", .ns = "nsf", .seed = 4});
  const std::string keep = rec(*db, {.text = "keep", .seed = 9});
  must(db->link_memory_entity(rid, "Ada"));
  ASSERT_TRUE(searchable(*db, vec(4), rid));
  // Taken before forget so that the advance of the namespace sequence can be seen.
  const uint64_t seq_before = db->visible_seq("nsf");

  EXPECT_TRUE(must(db->forget(rid)));

  const Memory m = *must(db->get(rid));
  EXPECT_EQ(m.consolidation_status, "tombstoned");
  EXPECT_EQ(m.text, "meet Ada");  // the row keeps its content
  // With no reason given, tombstone_reason stays SQL NULL rather than an empty string.
  EXPECT_EQ(query_text(*db, "SELECT typeof(tombstone_reason) FROM memories WHERE text = 'meet Ada'"),
            "null");
  EXPECT_FALSE(in_cache(*db, rid));
  EXPECT_TRUE(in_cache(*db, keep));
  EXPECT_FALSE(searchable(*db, vec(4), rid));
  EXPECT_TRUE(searchable(*db, vec(9), keep));
  {
    // The graph index is read under its own shared lock, just as the scoring cache is.
    std::shared_lock lock(EngineTestAccess::graph_index_lock(*db));
    EXPECT_TRUE(EngineTestAccess::graph_index(*db).entities_for_memory(rid).empty());
  }
  EXPECT_GT(db->visible_seq("nsf"), seq_before);
  auto [page, total] = must(testing::list_memories(*db, 50, 0, std::nullopt, std::nullopt, std::nullopt,
                                               "created_at"));
  EXPECT_EQ(rids_of(page), std::vector<std::string>{keep});

  // The payload's microseconds are the row's updated_at.
  const json::Value payload =
      must(json::parse(query_text(*db, "SELECT payload FROM oplog WHERE op_type = 'forget'")));
  // The payload has exactly three keys: reason, rid and updated_at_unix_micros.
  ASSERT_EQ(payload.size(), 3u);
  EXPECT_TRUE(payload["reason"].is_null());
  EXPECT_EQ(payload["rid"], rid);
  ASSERT_TRUE(payload["updated_at_unix_micros"].is_number_integer());
  const int64_t micros = payload["updated_at_unix_micros"].get<int64_t>();
  double updated_at = 0;
  {
    auto w = db->conn();
    auto stmt = must(w->prepare("SELECT updated_at FROM memories WHERE rid = ?1"));
    must(stmt.bind(1, rid));
    ASSERT_TRUE(must(stmt.step()));
    updated_at = stmt.column_double(0);
  }
  // An exact match means updated_at holds the integer microseconds divided by 1e6; for example,
  // 2500000 microseconds becomes 2.5 seconds.
  EXPECT_EQ(updated_at, static_cast<double>(micros) / 1e6);
  EXPECT_EQ(query_text(*db, "SELECT target_rid FROM oplog WHERE op_type = 'forget'"), rid);
}

// A second forget returns false, keeps updated_at and logs nothing, but it still sends the removal
// to the vector index and advances the sequence.
TEST(Forget, SecondForgetChangesAndLogsNothing) {
  auto db = must(QuorbinDB::open_new(":memory:", kDim));
  const std::string rid = rec(*db, {.text = "a", .ns = "n"});
  ASSERT_TRUE(must(db->forget(rid)));
  // %.17g prints enough digits to round-trip a double, so any change to updated_at shows in the
  // string comparison.
  const std::string updated = query_text(*db, "SELECT printf('%.17g', updated_at) FROM memories");
  const size_t delta_before = db->vec_index().delta_len();
  const uint64_t seq_before = db->visible_seq("n");
  EXPECT_FALSE(must(db->forget(rid)));
  EXPECT_EQ(query_text(*db, "SELECT printf('%.17g', updated_at) FROM memories"), updated);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM oplog WHERE op_type = 'forget'"), 1);
  // The index and the visible sequence still hear of it.
  EXPECT_EQ(db->vec_index().delta_len(), delta_before + 1);
  EXPECT_GT(db->visible_seq("n"), seq_before);
}

// An unknown rid returns false and writes no oplog row. The index delta still gains one entry,
// while the default namespace's visible sequence stays at 0.
TEST(Forget, UnknownRidIsFalseButStillHiddenFromTheIndex) {
  auto db = must(QuorbinDB::open_new(":memory:", kDim));
  EXPECT_FALSE(must(db->forget("ghost")));
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM oplog"), 0);
  EXPECT_EQ(db->vec_index().delta_len(), 1u);
  EXPECT_EQ(db->visible_seq("default"), 0u);
}

// ---- correct ----

TEST(Correct, SuccessorInheritsFieldsAndReplacesTheOriginal) {
  // With no overrides, the successor copies every field of the original except its text and
  // vector. Its metadata is replaced by the correction record, so {"old": true} is not carried
  // over.
  auto db = must(QuorbinDB::open_new(":memory:", kDim));
  const std::string rid = must(testing::record(*db, "Sky is green", "semantic", 0.6, -0.3, 1234.0,
                                          json::Value{{"old", true}}, vec(1), "facts", 0.7,
                                          "science", "teacher", std::string("sure")));
  // The nullopt arguments for new importance, new valence and note keep the original's values and
  // leave the note null.
  const auto result =
      must(testing::correct(*db, rid, "Sky is blue", std::nullopt, std::nullopt, vec(2), std::nullopt));
  EXPECT_EQ(result.original_rid, rid);
  EXPECT_NE(result.corrected_rid, rid);
  EXPECT_TRUE(result.original_tombstoned);

  const Memory n = *must(db->get(result.corrected_rid));
  EXPECT_EQ(n.text, "Sky is blue");
  EXPECT_EQ(n.memory_type, "semantic");
  EXPECT_EQ(n.importance, 0.6);
  EXPECT_EQ(n.valence, -0.3);
  EXPECT_EQ(n.half_life, 1234.0);
  EXPECT_EQ(n.namespace_, "facts");
  EXPECT_EQ(n.certainty, 0.7);
  EXPECT_EQ(n.domain, "science");
  EXPECT_EQ(n.source, "teacher");
  EXPECT_EQ(n.emotional_state, std::optional<std::string>("sure"));
  // The successor starts with a fresh access count.
  EXPECT_EQ(n.access_count, 0u);
  EXPECT_EQ(n.metadata, (json::Value{{"corrected_from", rid},
                                     {"correction_note", nullptr},
                                     {"original_text", "Sky is green"}}));
  EXPECT_EQ(must(db->get(rid))->consolidation_status, "tombstoned");
  EXPECT_TRUE(searchable(*db, vec(2), result.corrected_rid));
  EXPECT_FALSE(searchable(*db, vec(1), rid));
}

// Overrides replace importance and valence. The original's relations are copied to the successor
// with the same weights, and the oplog records each step of the correction.
TEST(Correct, NewValuesOverrideAndTheLogTellsTheStory) {
  auto db = must(QuorbinDB::open_new(":memory:", kDim));
  const std::string rid = rec(*db, {.text = "Lives in Rome"});
  must(db->relate(rid, "Rome", "mentions", 0.7));
  must(db->relate("Paris", rid, "cites", 0.4));
  must(db->relate("Paris", "France", "capital_of", 1.0));
  // The highest rowid marks where the correction's own oplog rows begin.
  const int64_t ops_before = query_int(*db, "SELECT MAX(rowid) FROM oplog");

  const auto result =
      must(testing::correct(*db, rid, "Lives in Milan", 0.95, -0.5, vec(3), std::string("moved")));
  const std::string nr = result.corrected_rid;
  const Memory n = *must(db->get(nr));
  EXPECT_EQ(n.importance, 0.95);
  EXPECT_EQ(n.valence, -0.5);
  EXPECT_EQ(n.metadata["correction_note"], "moved");

  // Relations of the original are carried over; others are left alone.
  auto edges_of = [&](const std::string& entity) {
    std::vector<std::string> out;
    for (const Edge& e : must(db->get_edges(entity))) {
      out.push_back(e.src + ">" + e.rel_type + ">" + e.dst + "@" + std::to_string(e.weight));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  std::vector<std::string> expected = {nr + ">mentions>Rome@" + std::to_string(0.7),
                                       "Paris>cites>" + nr + "@" + std::to_string(0.4)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(edges_of(nr), expected);
  // The original keeps its mentions and cites edges even after being tombstoned.
  EXPECT_EQ(edges_of(rid).size(), 2u);  // the old relations stay
  // Only the Paris capital_of France edge touches France; correcting the memory left it alone.
  EXPECT_EQ(edges_of("France").size(), 1u);

  auto w = db->conn();
  auto stmt = must(w->prepare("SELECT op_type, target_rid FROM oplog WHERE rowid > ?1 ORDER BY rowid"));
  must(stmt.bind(1, ops_before));
  std::vector<std::string> ops;
  while (must(stmt.step())) ops.push_back(stmt.column_text(0));
  // The log order is the successor's record and materialize_record_post rows, then the original's
  // forget, then one relate per carried edge, and finally correct.
  EXPECT_EQ(ops, (std::vector<std::string>{"record", "materialize_record_post", "forget", "relate",
                                           "relate", "correct"}));
  stmt = must(w->prepare("SELECT payload, target_rid, length(embedding_hash) FROM oplog WHERE op_type = 'correct'"));
  ASSERT_TRUE(must(stmt.step()));
  const json::Value payload = must(json::parse(stmt.column_text(0)));
  EXPECT_EQ(stmt.column_text(1), nr);
  // A 32-byte embedding hash is stored with the correct op.
  EXPECT_EQ(stmt.column_int64(2), 32);
  // The expected keys are listed in alphabetical order.
  std::vector<std::string> keys;
  for (const auto& [k, v] : payload.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"correction_note", "created_at", "half_life",
                                            "importance", "metadata", "new_rid", "original_rid",
                                            "text", "type", "valence"}));
  EXPECT_EQ(payload["correction_note"], "moved");
  EXPECT_EQ(payload["original_rid"], rid);
  EXPECT_EQ(payload["new_rid"], nr);
  EXPECT_EQ(payload["text"], "Lives in Milan");
  EXPECT_EQ(payload["importance"], 0.95);
  EXPECT_EQ(payload["valence"], -0.5);
  // half_life and type are carried from the original, which rec recorded with 604800 and episodic.
  EXPECT_EQ(payload["half_life"], 604800.0);
  EXPECT_EQ(payload["type"], "episodic");
  EXPECT_EQ(payload["metadata"], n.metadata);
  // The payload's created_at is no later than the successor's stored created_at.
  EXPECT_LE(payload["created_at"].get<double>(), n.created_at);
}

TEST(Correct, UnknownRidIsNotFoundAndWritesNothing) {
  auto db = must(QuorbinDB::open_new(":memory:", kDim));
  // An unknown rid fails with NotFound and the exact message shown, and neither memories nor oplog
  // gain a row.
  auto r = testing::correct(*db, "nope", "x", std::nullopt, std::nullopt, vec(1), std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), QuorbinDbError::Kind::NotFound);
  EXPECT_EQ(r.error().display(), "memory not found: memory: nope");
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM memories"), 0);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM oplog"), 0);
}

TEST(Correct, WrongVectorLengthLeavesTheOriginalUntouched) {
  auto db = must(QuorbinDB::open_new(":memory:", kDim));
  const std::string rid = rec(*db, {.text = "a"});
  // A 3-float vector against a dimension of 8 fails as InvalidInput before anything is written, so
  // the original stays active.
  auto r = testing::correct(*db, rid, "b", std::nullopt, std::nullopt, std::vector<float>(3, 1.0f),
                       std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), QuorbinDbError::Kind::InvalidInput);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM memories"), 1);
  EXPECT_EQ(must(db->get(rid))->consolidation_status, "active");
}

TEST(Correct, NotANumberIsRefusedByNameAndLeavesTheOriginalUntouched) {
  auto db = must(QuorbinDB::open_new(":memory:", kDim));
  const std::string rid = rec(*db, {.text = "a"});
  const auto ops = query_int(*db, "SELECT COUNT(*) FROM oplog");
  // std::nan("") gives a quiet NaN for each numeric field in turn.
  const double nan = std::nan("");
  auto importance = testing::correct(*db, rid, "b", nan, std::nullopt, vec(2), std::nullopt);
  ASSERT_FALSE(importance.ok());
  // The message names the field that held NaN, and neither rejection adds a memory or an oplog
  // row.
  EXPECT_EQ(importance.error().display(), "invalid input: new_importance is not a number");
  auto valence = testing::correct(*db, rid, "b", 0.5, nan, vec(2), std::nullopt);
  ASSERT_FALSE(valence.ok());
  EXPECT_EQ(valence.error().display(), "invalid input: new_valence is not a number");
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM memories"), 1);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM oplog"), ops);
  EXPECT_EQ(must(db->get(rid))->consolidation_status, "active");
}

// Correcting a memory that was already forgotten still succeeds and reports the original as
// tombstoned, without logging a second forget.
TEST(Correct, AlreadyForgottenOriginalStillCorrects) {
  auto db = must(QuorbinDB::open_new(":memory:", kDim));
  const std::string rid = rec(*db, {.text = "a"});
  must(db->forget(rid));
  const auto result = must(testing::correct(*db, rid, "b", std::nullopt, std::nullopt, vec(5), std::nullopt));
  EXPECT_TRUE(result.original_tombstoned);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM oplog WHERE op_type = 'forget'"), 1);
  EXPECT_EQ(must(db->get(result.corrected_rid))->consolidation_status, "active");
}

// original_text in the successor's metadata holds the decrypted old text, not its ciphertext.
TEST(Correct, EncryptedOriginalTextIsCarriedDecrypted) {
  auto db = must(QuorbinDB::new_encrypted(":memory:", kDim, master_key()));
  const std::string rid = rec(*db, {.text = "old secret"});
  const auto result = must(testing::correct(*db, rid, "new secret", std::nullopt, std::nullopt, vec(2),
                                       std::string("fix")));
  const Memory n = *must(db->get(result.corrected_rid));
  EXPECT_EQ(n.text, "new secret");
  EXPECT_EQ(n.metadata["original_text"], "old secret");
}

TEST(Correct, OpenConflictsDoNotFailTheCorrection) {
  auto db = must(QuorbinDB::open_new(":memory:", kDim));
  const std::string rid = rec(*db, {.text = "a"});
  // An open conflict names the original as memory_a, with zeroblob(16) filling hlc; the correction
  // must still succeed.
  exec(*db, "INSERT INTO conflicts (conflict_id, conflict_type, memory_a, memory_b, detected_at, "
            "detected_by, detection_reason, hlc, origin_actor) VALUES ('c1', 'value', '" + rid +
            "', 'other', 1, 'test', 'r', zeroblob(16), 'me')");
  EXPECT_TRUE(testing::correct(*db, rid, "b", std::nullopt, std::nullopt, vec(2), std::nullopt).ok());
  // A broken conflicts table is a warning, not a failed correction.
  exec(*db, "DROP TABLE conflicts");
  // A new memory is recorded after the drop, so this correction runs against a missing conflicts
  // table.
  const std::string rid2 = rec(*db, {.text = "c", .seed = 3});
  log::CapturingSink sink;
  EXPECT_TRUE(testing::correct(*db, rid2, "d", std::nullopt, std::nullopt, vec(4), std::nullopt).ok());
  bool warned = false;
  // Any event at Warn level counts as the warning.
  for (const auto& e : sink.events()) warned |= e.level == log::Level::Warn;
  EXPECT_TRUE(warned);
}

}  // namespace
}  // namespace quorbindb
