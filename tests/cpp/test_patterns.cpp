// The pattern store: upsert by dedup key with its operation, re-confirmation,
// stale marking, the filtered read, the replay table step and sealing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/cognition/patterns.h"
#include "core/engine/quorbindb.h"
#include "core/engine/sealing.h"
#include "core/engine/write_scope.h"
#include "tests/cpp/engine_fixture.h"

namespace quorbindb {
namespace {

using testing::exec_sql;
using testing::must;
using testing::query_int;
using testing::query_text;

// A fixed time is passed to every upsert, so first_seen and last_confirmed can be checked exactly.
constexpr double kNow = 1'765'000'000.0;

// Both variants are in memory with four-dimensional embeddings; keyed gives the encrypted database
// used by the sealing test.
std::shared_ptr<QuorbinDB> open_db(bool keyed = false) {
  Key32 key;
  key.fill(0x3c);
  return keyed ? must(QuorbinDB::new_encrypted(":memory:", 4, key))
               : must(QuorbinDB::open_new(":memory:", 4));
}

// Builds an entity-hub candidate whose dedup key depends only on the entity, so two calls for one
// entity are the same pattern to the store.
RawPattern hub(const std::string& entity, double confidence) {
  RawPattern p;
  p.pattern_type = "entity_hub";
  p.description = "'" + entity + "' is a central entity with 6 connections";
  p.entity_names = {entity};
  p.dedup_key = "entity_hub:" + entity;
  p.context = {{"degree", 6}, {"entity", entity}};
  p.confidence = confidence;
  return p;
}

// The dedup key is fixed and not built from rids, so any two topics built here share it.
RawPattern topic(const std::vector<std::string>& rids, const std::string& summary) {
  RawPattern p;
  p.pattern_type = "topic_cluster";
  p.description = "Recurring topic (5 memories over 9 days): " + summary;
  p.evidence_rids = rids;
  p.dedup_key = "topic_cluster:a,b";
  p.context = {{"cluster_size", 5}, {"span_days", 9.0}, {"summary", summary}};
  p.confidence = 1.0;
  return p;
}

int64_t count(QuorbinDB& db, const std::string& sql) { return query_int(db, sql); }

TEST(PatternStore, NewPatternStoresRowJoinRowsAndOneOperation) {
  auto db = open_db();
  // A repeated rid and a repeated entity name show how duplicates are stored.
  RawPattern p = topic({"r1", "r2", "r1"}, "walks by the canal");
  p.entity_names = {"canal", "canal"};
  // true means a new row was inserted.
  EXPECT_TRUE(must(patterns::upsert_pattern(*db, p, kNow)));

  const auto stored = must(db->get_patterns(std::nullopt, std::nullopt, 10));
  ASSERT_EQ(stored.size(), 1u);
  const Pattern& got = stored[0];
  EXPECT_EQ(got.status, "active");
  EXPECT_EQ(got.occurrence_count, 1);
  EXPECT_EQ(got.first_seen, kNow);
  EXPECT_EQ(got.last_confirmed, kNow);
  // Repeats stay in the JSON arrays but collapse in the join tables.
  EXPECT_EQ(got.evidence_rids, (std::vector<std::string>{"r1", "r2", "r1"}));
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM pattern_evidence"), 2);
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM pattern_entities"), 1);
  // The dedup key is kept inside the stored context, which is where later upserts look for it.
  EXPECT_EQ(got.context["dedup_key"], "topic_cluster:a,b");
  // Stored context is compact JSON with keys in name order, and 9.0 keeps its decimal point.
  EXPECT_EQ(query_text(*db, "SELECT context FROM patterns"),
            R"({"cluster_size":5,"dedup_key":"topic_cluster:a,b","span_days":9.0,)"
            R"("summary":"walks by the canal"})");

  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM oplog WHERE op_type = 'pattern_upsert'"), 1);
  EXPECT_EQ(query_text(*db, "SELECT target_rid FROM oplog WHERE op_type = 'pattern_upsert'"),
            got.pattern_id);
  // The upsert operation's payload carries the whole row: eleven fields, with the count as a JSON
  // integer and the dedup key inside the context.
  const json::Value payload = must(json::parse(
      query_text(*db, "SELECT payload FROM oplog WHERE op_type = 'pattern_upsert'")));
  EXPECT_EQ(payload["occurrence_count"], 1);
  EXPECT_TRUE(payload["occurrence_count"].is_number_integer());
  EXPECT_EQ(payload["status"], "active");
  EXPECT_EQ(payload["pattern_id"], got.pattern_id);
  EXPECT_EQ(payload["context"]["dedup_key"], "topic_cluster:a,b");
  EXPECT_EQ(payload.size(), 11u);
  // Each row gets a 16-byte hlc stamp and this database's actor as its origin.
  EXPECT_EQ(query_int(*db, "SELECT length(hlc) FROM patterns"), 16);
  EXPECT_EQ(query_text(*db, "SELECT origin_actor FROM patterns"), db->actor_id());
}

TEST(PatternStore, SameKeyReconfirmsKeepingTheHigherConfidenceAndLogsNothing) {
  auto db = open_db();
  EXPECT_TRUE(must(patterns::upsert_pattern(*db, hub("ada", 0.6), kNow)));
  // Same key, with lower confidence and different wording.
  RawPattern again = hub("ada", 0.4);
  again.description = "changed wording";
  // false means an existing row was reconfirmed: the count rises and last_confirmed moves, while
  // confidence and description stay as first stored.
  EXPECT_FALSE(must(patterns::upsert_pattern(*db, again, kNow + 10)));
  auto got = must(db->get_patterns(std::nullopt, std::nullopt, 10));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].occurrence_count, 2);
  EXPECT_DOUBLE_EQ(got[0].confidence, 0.6);
  EXPECT_EQ(got[0].first_seen, kNow);
  EXPECT_EQ(got[0].last_confirmed, kNow + 10);
  EXPECT_EQ(got[0].description, "'ada' is a central entity with 6 connections");

  // A higher confidence does replace the stored one.
  EXPECT_FALSE(must(patterns::upsert_pattern(*db, hub("ada", 0.9), kNow + 20)));
  got = must(db->get_patterns(std::nullopt, std::nullopt, 10));
  EXPECT_DOUBLE_EQ(got[0].confidence, 0.9);
  EXPECT_EQ(got[0].occurrence_count, 3);
  // Reconfirmations add no operation; only the first insert logged one.
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM oplog WHERE op_type = 'pattern_upsert'"), 1);
}

TEST(PatternStore, StaleMarkingLeavesTheBoundaryActiveAndAStaleKeyComesBackNew) {
  auto db = open_db();
  EXPECT_TRUE(must(patterns::upsert_pattern(*db, hub("old", 0.5), kNow)));
  EXPECT_TRUE(must(patterns::upsert_pattern(*db, hub("edge", 0.5), kNow + 1)));
  // "edge" is exactly as old as the maximum age: it stays active.
  EXPECT_EQ(must(patterns::expire_stale_patterns(*db, kNow + 1 + patterns::kStaleAfterSecs,
                                                 patterns::kStaleAfterSecs)),
            1u);
  // Only "old" is past the limit, one second beyond it.
  EXPECT_EQ(must(db->get_patterns("entity_hub", "stale", 10)).size(), 1u);

  // The lookup skips the stale row, so "old" comes back as a new active pattern beside it.
  EXPECT_TRUE(must(patterns::upsert_pattern(*db, hub("old", 0.5), kNow + 5e6)));
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM patterns WHERE context LIKE '%entity_hub:old%'"), 2);
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM patterns WHERE status = 'stale'"), 1);
}

TEST(PatternStore, ARowWithUnreadableContextDoesNotBreakTheLookup) {
  auto db = open_db();
  exec_sql(*db,
           "INSERT INTO patterns (pattern_id, pattern_type, confidence, description, context, "
           "first_seen, last_confirmed, hlc, origin_actor) VALUES ('x', 'entity_hub', 0.1, 'd', "
           "'not json', 0, 0, x'00', 'a')");
  // The row with unreadable context is passed over in the key lookup, so the first upsert inserts
  // and the second reconfirms.
  EXPECT_TRUE(must(patterns::upsert_pattern(*db, hub("ada", 0.5), kNow)));
  EXPECT_FALSE(must(patterns::upsert_pattern(*db, hub("ada", 0.5), kNow)));
}

TEST(PatternStore, GetPatternsFiltersOrdersAndToleratesMalformedJson) {
  auto db = open_db();
  must(patterns::upsert_pattern(*db, hub("b", 0.5), kNow));
  must(patterns::upsert_pattern(*db, hub("a", 0.9), kNow));
  must(patterns::upsert_pattern(*db, topic({"r"}, "s"), kNow));
  // Marks hub "b" stale to exercise the status filter.
  exec_sql(*db, "UPDATE patterns SET status = 'stale' WHERE context LIKE '%entity_hub:b%'");

  auto all = must(db->get_patterns(std::nullopt, std::nullopt, 10));
  ASSERT_EQ(all.size(), 3u);
  // All three share one time and come back as the topic (1.0), then hub "a" (0.9), then "b" (0.5).
  EXPECT_EQ(all[0].pattern_type, "topic_cluster");
  EXPECT_EQ(all[1].entity_names, std::vector<std::string>{"a"});
  EXPECT_EQ(must(db->get_patterns("entity_hub", std::nullopt, 10)).size(), 2u);
  EXPECT_EQ(must(db->get_patterns(std::nullopt, "stale", 10)).size(), 1u);
  auto active_hubs = must(db->get_patterns("entity_hub", "active", 10));
  ASSERT_EQ(active_hubs.size(), 1u);
  EXPECT_EQ(active_hubs[0].entity_names, std::vector<std::string>{"a"});
  // A limit of zero returns nothing.
  EXPECT_TRUE(must(db->get_patterns(std::nullopt, std::nullopt, 0)).empty());
  EXPECT_EQ(must(db->get_patterns(std::nullopt, std::nullopt, 1)).size(), 1u);

  exec_sql(*db, "UPDATE patterns SET evidence_rids = 'nope', context = '[1,2]' WHERE "
                "pattern_type = 'topic_cluster'");
  all = must(db->get_patterns("topic_cluster", std::nullopt, 10));
  // An evidence column that is not JSON reads as an empty list, and a context holding a JSON array
  // comes back as that array.
  EXPECT_TRUE(all[0].evidence_rids.empty());
  EXPECT_EQ(all[0].context, json::Value::array({1, 2}));
  exec_sql(*db, "UPDATE patterns SET occurrence_count = 1.5 WHERE pattern_type = 'topic_cluster'");
  // A non-integer occurrence count fails the whole read.
  EXPECT_FALSE(db->get_patterns(std::nullopt, std::nullopt, 10).ok());
}

// Builds a pattern as received from a peer: fixed id, dedup key in its context, first_seen 100.
Pattern received(const std::string& id, double confidence, double last_confirmed,
                 int64_t count, const std::string& status) {
  Pattern p;
  p.pattern_id = id;
  p.pattern_type = "entity_hub";
  p.status = status;
  p.confidence = confidence;
  p.description = "from a peer";
  p.evidence_rids = {"r9"};
  p.entity_names = {"zed"};
  p.context = {{"dedup_key", "entity_hub:zed"}};
  p.first_seen = 100.0;
  p.last_confirmed = last_confirmed;
  p.occurrence_count = count;
  return p;
}

// Writes the row through the replay step inside one write scope, with a 16-byte stamp and actor
// "peer", then commits.
Status put_row(QuorbinDB& db, const Pattern& p) {
  const std::vector<uint8_t> stamp(16, 7);
  QDB_ASSIGN(WriteScope scope, db.begin_write());
  QDB_TRY(patterns::upsert_pattern_row(db, scope, p, stamp, "peer"));
  return scope.commit();
}

TEST(PatternRowStep, MergesAnExistingRowByLargerValuesAndLaterStatus) {
  auto db = open_db();
  must(put_row(*db, received("p1", 0.7, 200.0, 3, "active")));
  // The replay step writes no operation, and the row keeps the given origin actor.
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM oplog"), 0);
  EXPECT_EQ(query_text(*db, "SELECT origin_actor FROM patterns"), "peer");

  // Older and weaker: nothing changes; a missing join row is still added.
  exec_sql(*db, "DELETE FROM pattern_evidence");
  // The incoming row is older (150 < 200) and weaker, yet the dropped evidence row is restored.
  must(put_row(*db, received("p1", 0.2, 150.0, 1, "stale")));
  auto got = must(db->get_patterns(std::nullopt, std::nullopt, 10));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_DOUBLE_EQ(got[0].confidence, 0.7);
  EXPECT_EQ(got[0].last_confirmed, 200.0);
  EXPECT_EQ(got[0].occurrence_count, 3);
  EXPECT_EQ(got[0].status, "active");
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM pattern_evidence"), 1);

  // Strictly later: its status wins, the counts take the larger values.
  must(put_row(*db, received("p1", 0.5, 300.0, 2, "stale")));
  got = must(db->get_patterns(std::nullopt, std::nullopt, 10));
  EXPECT_EQ(got[0].status, "stale");
  EXPECT_EQ(got[0].last_confirmed, 300.0);
  // Count keeps 3 over the incoming 2, and confidence keeps 0.7 over 0.5.
  EXPECT_EQ(got[0].occurrence_count, 3);
  EXPECT_DOUBLE_EQ(got[0].confidence, 0.7);
}

TEST(PatternStore, UnderAKeyDescriptionAndMemoryTextAreSealedAndTheKeyStillMatches) {
  auto db = open_db(true);
  const RawPattern p = topic({"r1"}, "the violet lighthouse");
  EXPECT_TRUE(must(patterns::upsert_pattern(*db, p, kNow)));
  // The second upsert still finds the row, because the dedup key stays readable in the sealed
  // context.
  EXPECT_FALSE(must(patterns::upsert_pattern(*db, p, kNow + 1)));

  // The description is stored as a sealed blob.
  EXPECT_EQ(query_text(*db, "SELECT typeof(description) FROM patterns"), "blob");
  const std::string context = query_text(*db, "SELECT context FROM patterns");
  EXPECT_EQ(context.find("lighthouse"), std::string::npos);
  EXPECT_NE(context.find("topic_cluster:a,b"), std::string::npos);
  const std::string payload =
      query_text(*db, "SELECT payload FROM oplog WHERE op_type = 'pattern_upsert'");
  EXPECT_EQ(payload.find("lighthouse"), std::string::npos);

  // Reading back unseals the description and context.
  auto got = must(db->get_patterns(std::nullopt, std::nullopt, 10));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].occurrence_count, 2);
  EXPECT_EQ(got[0].description, p.description);
  EXPECT_EQ(got[0].context["summary"], "the violet lighthouse");
}

}  // namespace
}  // namespace quorbindb
