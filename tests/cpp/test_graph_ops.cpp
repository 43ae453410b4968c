// Relations, entities, aliases and memory-entity links on the engine handle:
// the SQL rows, the graph index mirror, the "relate" operation-log rows, and
// the lock order between the writer mutex and the graph lock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/quorbindb.h"
#include "core/platform/log.h"
#include "tests/cpp/engine_fixture.h"

namespace quorbindb {
namespace {

using testing::must;
using testing::query_int;
using testing::query_text;
using testing::TempDir;
using Names = std::vector<std::string>;

// Each test gets its own in-memory engine.
std::shared_ptr<QuorbinDB> fresh_db() { return must(QuorbinDB::open_new(":memory:", 8)); }

void add_memory(QuorbinDB& db, const std::string& rid, const std::string& text,
                const std::string& status = "active") {
  // conn() yields the writer connection, held until w goes out of scope. The row is raw SQL, so
  // the graph index learns of it only when relate or backfill scans memory texts.
  auto w = db.conn();
  must(w->execute(
      "INSERT INTO memories (rid, text, created_at, updated_at, last_access, consolidation_status) "
      "VALUES (?1, ?2, 0, 0, 0, ?3)",
      rid, text, status));
}

void sql(QuorbinDB& db, const std::string& statement) {
  // The writer connection is held just for this batch.
  auto w = db.conn();
  must(w->execute_batch(statement));
}

// Rows of memory_entities as "rid|name", sorted.
Names link_rows(QuorbinDB& db) {
  auto w = db.conn();
  auto stmt = must(w->prepare("SELECT memory_rid || '|' || entity_name FROM memory_entities"));
  Names out;
  while (must(stmt.step())) out.push_back(stmt.column_text(0));
  std::sort(out.begin(), out.end());
  return out;
}

Names index_links(QuorbinDB& db, const std::string& rid) {
  // Reads the index under the shared graph lock, the same lock the engine takes to write it.
  std::shared_lock lock(EngineTestAccess::graph_index_lock(db));
  return EngineTestAccess::graph_index(db).entities_for_memory(rid);
}

// The index's adjacency of `name` as (neighbour, weight) pairs.
std::vector<std::pair<std::string, float>> index_neighbours(QuorbinDB& db, const std::string& name) {
  std::shared_lock lock(EngineTestAccess::graph_index_lock(db));
  const GraphIndex& g = EngineTestAccess::graph_index(db);
  std::vector<std::pair<std::string, float>> out;
  auto id = g.find(name);
  // An absent name gives an empty list instead of dereferencing an empty id.
  if (!id) return out;
  for (const auto& n : g.adjacency()[*id]) out.emplace_back(g.names()[n.id], n.weight);
  return out;
}

struct EntityRow {
  std::string type;
  int64_t mentions;
};
EntityRow entity_row(QuorbinDB& db, const std::string& name) {
  auto w = db.conn();
  auto stmt = must(w->prepare("SELECT entity_type, mention_count FROM entities WHERE name = ?1"));
  must(stmt.bind(1, name));
  if (!must(stmt.step())) return {"<none>", -1};
  return {stmt.column_text(0), stmt.column_int64(1)};
}

// Sorted because the tests do not rely on the order of get_edges.
Names edge_ids(const std::vector<Edge>& edges) {
  Names out;
  for (const Edge& e : edges) out.push_back(e.edge_id);
  std::sort(out.begin(), out.end());
  return out;
}

// Keeps the order, because search_entities ordering is under test.
Names entity_names(const std::vector<Entity>& entities) {
  Names out;
  for (const Entity& e : entities) out.push_back(e.name);
  return out;
}

// ---- relate ----

TEST(GraphOpsRelate, FirstRelationWritesClaimEntitiesIndexAndLogRow) {
  auto db = fresh_db();
  // The sink is created before relate so it captures the span checked at the end.
  log::CapturingSink sink;
  // relate returns the claim id, a 36-character string.
  const std::string id = must(db->relate("Alice Smith", "Acme", "works_at", 0.8));
  ASSERT_EQ(id.size(), 36u);

  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM claims"), 1);
  EXPECT_EQ(query_text(*db, "SELECT claim_id FROM claims"), id);
  EXPECT_EQ(query_text(*db, "SELECT weight FROM claims"), "0.8");
  // Columns the upsert does not name keep their defaults.
  EXPECT_EQ(query_text(*db, "SELECT extractor || polarity || namespace || tombstoned FROM claims"),
            "manual1default0");
  // works_at types the source as person and the target as organization. Each end counts one
  // mention.
  EXPECT_EQ(entity_row(*db, "Alice Smith").type, "person");
  EXPECT_EQ(entity_row(*db, "Alice Smith").mentions, 1);
  EXPECT_EQ(entity_row(*db, "Acme").type, "organization");
  EXPECT_EQ(entity_row(*db, "Acme").mentions, 1);

  // stats reports the index sizes: two entities and one edge.
  EngineStats s = must(db->stats(std::nullopt));
  EXPECT_EQ(s.graph_index_entities, 2u);
  EXPECT_EQ(s.graph_index_edges, 1u);
  {
    std::shared_lock lock(EngineTestAccess::graph_index_lock(*db));
    EXPECT_EQ(EngineTestAccess::graph_index(*db).entity_type("Alice Smith"), "person");
    EXPECT_EQ(EngineTestAccess::graph_index(*db).entity_type("Acme"), "organization");
  }

  // Exactly one oplog row. It targets the claim id and carries no embedding hash.
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM oplog"), 1);
  EXPECT_EQ(query_text(*db, "SELECT op_type || '|' || target_rid FROM oplog"), "relate|" + id);
  EXPECT_EQ(query_int(*db, "SELECT embedding_hash IS NULL FROM oplog"), 1);
  const std::string raw = query_text(*db, "SELECT payload FROM oplog");
  json::Value payload = must(json::parse(raw));
  Names keys;
  for (auto it = payload.begin(); it != payload.end(); ++it) keys.push_back(it.key());
  // The keys come out in this alphabetical order, and re-dumping them matches the stored text byte
  // for byte.
  EXPECT_EQ(keys, (Names{"created_at", "dst", "edge_id", "rel_type", "src", "weight"}));
  EXPECT_EQ(must(json::dump_compact(payload)), raw);  // written with keys in that order
  EXPECT_EQ(payload["edge_id"], id);
  EXPECT_EQ(payload["src"], "Alice Smith");
  EXPECT_EQ(payload["dst"], "Acme");
  EXPECT_EQ(payload["rel_type"], "works_at");
  EXPECT_EQ(payload["weight"], 0.8);
  {
    auto w = db->conn();
    auto stmt = must(w->prepare("SELECT created_at FROM claims"));
    ASSERT_TRUE(must(stmt.step()));
    // The payload's created_at equals the claim's stored created_at exactly.
    EXPECT_EQ(payload["created_at"].get<double>(), stmt.column_double(0));
  }

  // Looks for a span event named "relate" under the graph_ops target.
  bool span_seen = false;
  for (const log::Event& e : sink.events())
    if (e.span && e.message == "relate" && e.target == "quorbindb::engine::graph_ops") span_seen = true;
  EXPECT_TRUE(span_seen);
}

TEST(GraphOpsRelate, RepeatedRelationUpdatesTheKeptClaimAndReturnsItsId) {
  auto db = fresh_db();
  const std::string first = must(db->relate("Alice Smith", "Acme", "works_at", 0.8));
  // Backdates created_at to 1.0 so the refresh made by the second call can be seen.
  sql(*db, "UPDATE claims SET created_at = 1.0");
  // The same src, dst and rel_type update the existing claim's weight and created_at, and relate
  // returns its id.
  const std::string second = must(db->relate("Alice Smith", "Acme", "works_at", 0.3));

  // The returned id, the op target and the payload all name the stored claim.
  EXPECT_EQ(second, first);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM claims"), 1);
  EXPECT_EQ(query_text(*db, "SELECT weight FROM claims"), "0.3");
  EXPECT_GT(query_int(*db, "SELECT created_at > 1.0 FROM claims"), 0);
  // Both relate rows target the one claim id, and each payload's edge_id equals that target.
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM oplog WHERE op_type = 'relate' AND target_rid = "
                           "(SELECT claim_id FROM claims) AND json_extract(payload, '$.edge_id') = "
                           "target_rid"),
            2);
  // Each call counts one mention per end: 1 + 1 = 2.
  EXPECT_EQ(entity_row(*db, "Alice Smith").mentions, 2);
  EXPECT_EQ(entity_row(*db, "Acme").mentions, 2);
  // The index edge takes the new weight, 0.3.
  EXPECT_EQ(index_neighbours(*db, "Alice Smith"),
            (std::vector<std::pair<std::string, float>>{{"Acme", 0.3f}}));
  {
    std::shared_lock lock(EngineTestAccess::graph_index_lock(*db));
    EXPECT_EQ(EngineTestAccess::graph_index(*db).mention_counts()[*EngineTestAccess::graph_index(*db).find("Acme")], 2u);
  }
}

TEST(GraphOpsRelate, KeptClaimKeepsItsTombstone) {
  auto db = fresh_db();
  const std::string id = must(db->relate("a", "b", "knows", 1.0));
  sql(*db, "UPDATE claims SET tombstoned = 1");
  // Updating the claim leaves tombstoned at 1, and get_edges lists only live claims, so the result
  // is empty.
  EXPECT_EQ(must(db->relate("a", "b", "knows", 0.5)), id);
  EXPECT_EQ(query_int(*db, "SELECT tombstoned FROM claims"), 1);
  EXPECT_TRUE(must(db->get_edges("a")).empty());
}

TEST(GraphOpsRelate, OppositeDirectionIsASecondClaimButOneIndexEdge) {
  auto db = fresh_db();
  const std::string forward = must(db->relate("Alice Smith", "Acme", "works_at", 0.8));
  // Swapping the ends makes a second claim with its own id.
  const std::string backward = must(db->relate("Acme", "Alice Smith", "works_at", 0.5));
  EXPECT_NE(forward, backward);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM claims"), 2);

  Names both = {forward, backward};
  std::sort(both.begin(), both.end());
  // get_edges matches either endpoint, so both ends list both claims.
  EXPECT_EQ(edge_ids(must(db->get_edges("Acme"))), both);
  EXPECT_EQ(edge_ids(must(db->get_edges("Alice Smith"))), both);

  // The index is undirected, so the backward relation re-sets the same pair with its weight, 0.5.
  EXPECT_EQ(index_neighbours(*db, "Acme"),
            (std::vector<std::pair<std::string, float>>{{"Alice Smith", 0.5f}}));
  EXPECT_EQ(must(db->stats(std::nullopt)).graph_index_edges, 1u);
  // A rebuild loads each claim as its own entry.
  EXPECT_EQ(must(db->rebuild_graph_index()), 2u);
  EXPECT_EQ(must(db->stats(std::nullopt)).graph_index_edges, 2u);
}

TEST(GraphOpsRelate, UnknownTypeIsUpgradedOnceAndNeverDowngraded) {
  auto db = fresh_db();
  // related_to assigns no type, so both ends stay "unknown".
  must(db->relate("acme", "widget", "related_to", 1.0));
  EXPECT_EQ(entity_row(*db, "acme").type, "unknown");

  // works_at types its target as organization, upgrading acme from unknown. acme now has 2
  // mentions.
  must(db->relate("Bob Jones", "acme", "works_at", 1.0));
  EXPECT_EQ(entity_row(*db, "acme").type, "organization");
  EXPECT_EQ(entity_row(*db, "acme").mentions, 2);

  // "uses" would make an unknown source a project; a typed one stays.
  must(db->relate("acme", "numpy", "uses", 1.0));
  EXPECT_EQ(entity_row(*db, "acme").type, "organization");
  EXPECT_EQ(entity_row(*db, "numpy").type, "tech");
  std::shared_lock lock(EngineTestAccess::graph_index_lock(*db));
  EXPECT_EQ(EngineTestAccess::graph_index(*db).entity_type("acme"), "organization");
}

TEST(GraphOpsRelate, RelationNameIsStoredAsGivenAndLowercasedOnlyForTyping) {
  auto db = fresh_db();
  // The typing rule sees the lowercased relation, so WORKS_AT still types Acme. The claim and the
  // payload keep the given case.
  must(db->relate("Alice Smith", "Acme", "WORKS_AT", 1.0));
  EXPECT_EQ(query_text(*db, "SELECT rel_type FROM claims"), "WORKS_AT");
  EXPECT_EQ(query_text(*db, "SELECT json_extract(payload, '$.rel_type') FROM oplog"), "WORKS_AT");
  EXPECT_EQ(entity_row(*db, "Acme").type, "organization");
}

TEST(GraphOpsRelate, NanWeightIsRefusedAndChangesNothing) {
  auto db = fresh_db();
  // A NaN weight is rejected before any write: no claim, entity, oplog row or index entry.
  auto r = db->relate("a", "b", "knows", std::numeric_limits<double>::quiet_NaN());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), QuorbinDbError::Kind::InvalidInput);
  EXPECT_EQ(r.error().display(), "invalid input: weight is not a number");
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM claims"), 0);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM entities"), 0);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM oplog"), 0);
  EXPECT_EQ(must(db->stats(std::nullopt)).graph_index_entities, 0u);
  // The writer mutex was released on the error path.
  EXPECT_TRUE(must(db->relate("a", "b", "knows", 1.0)).size() == 36);
}

TEST(GraphOpsRelate, InfiniteWeightIsStoredAndLoggedAsNull) {
  auto db = fresh_db();
  // SQLite stores the infinite real, so weight > 1e308 holds. JSON cannot hold infinity, so the
  // payload gets null, and get_edges reads infinity back.
  must(db->relate("a", "b", "knows", std::numeric_limits<double>::infinity()));
  EXPECT_EQ(query_text(*db, "SELECT weight > 1e308 FROM claims"), "1");
  EXPECT_EQ(query_text(*db, "SELECT json_type(payload, '$.weight') FROM oplog"), "null");
  EXPECT_EQ(must(db->get_edges("a")).at(0).weight, std::numeric_limits<double>::infinity());
}

TEST(GraphOpsRelate, SelfRelationCountsTheEntityTwiceAndListsOnce) {
  auto db = fresh_db();
  // Both ends name the same entity, so it gets 2 mentions from one relate. There is one claim, so
  // one edge.
  must(db->relate("loop", "loop", "knows", 1.0));
  EXPECT_EQ(entity_row(*db, "loop").mentions, 2);
  EXPECT_EQ(must(db->get_edges("loop")).size(), 1u);
}

TEST(GraphOpsRelate, LinksActiveMemoriesNamingEitherEndNotYetLinked) {
  auto db = fresh_db();
  add_memory(*db, "m1", "Alice joined ACME last week.");
  add_memory(*db, "m2", "Malice and acmes are not whole words.");
  add_memory(*db, "m3", "alice again", "tombstoned");
  add_memory(*db, "m4", "Alice, once more");
  // m4 already has an Alice row (raw SQL, so not in the index): it is not
  // considered for that name, and the index shows it.
  sql(*db, "INSERT INTO memory_entities VALUES ('m4', 'Alice')");

  // relate scans active memories for whole-word, case-ignoring mentions of either end. m1 gets
  // Alice, and Acme through "ACME". In m2, "Malice" and "acmes" are not whole words. m3 is
  // tombstoned. m4's text has no Acme.
  must(db->relate("Alice", "Acme", "works_at", 1.0));
  EXPECT_EQ(link_rows(*db), (Names{"m1|Acme", "m1|Alice", "m4|Alice"}));
  // The index holds m1's links in link order, Alice then Acme.
  EXPECT_EQ(index_links(*db, "m1"), (Names{"Alice", "Acme"}));
  EXPECT_TRUE(index_links(*db, "m2").empty());
  EXPECT_TRUE(index_links(*db, "m3").empty());
  EXPECT_TRUE(index_links(*db, "m4").empty());
  // Memory-entity links write no operation-log row.
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM oplog WHERE op_type <> 'relate'"), 0);
}

// Recall holds the graph read lock while it waits for a connection; relate
// must never hold the writer mutex while it waits for the graph write lock.
TEST(GraphOpsRelate, RunsAlongsideReadersThatTakeGraphThenWriter) {
  auto db = fresh_db();
  add_memory(*db, "m1", "alice and bob");
  std::atomic<bool> stop{false};
  // The reader takes the graph read lock and then the writer connection, the order used by recall.
  // If relate held the writer while waiting for the graph write lock, the two threads would
  // deadlock.
  std::thread reader([&] {
    while (!stop.load()) {
      std::shared_lock graph(EngineTestAccess::graph_index_lock(*db));
      auto writer = db->conn();
      (void)EngineTestAccess::graph_index(*db).entity_count();
    }
  });
  for (int i = 0; i < 200; ++i) {
    // i % 7 gives 7 distinct targets, so repeats update existing claims and the table ends with 7
    // rows.
    ASSERT_TRUE(db->relate("alice", "bob" + std::to_string(i % 7), "knows", 0.5).ok());
    if (i % 50 == 0) {
      // Rebuilds also take the graph write lock, so they test the same lock order.
      ASSERT_TRUE(db->rebuild_graph_index().ok());
    }
  }
  stop = true;
  reader.join();
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM claims"), 7);
}

// ---- get_edges ----

TEST(GraphOpsEdges, MatchesOnlyExactLiveEndpoints) {
  auto db = fresh_db();
  const std::string ab = must(db->relate("Alice", "Bob", "knows", 0.7));
  const std::string ac = must(db->relate("Carol", "Alice", "mentors", 0.4));
  must(db->relate("Alicia", "Bob", "knows", 1.0));
  const std::string dead = must(db->relate("Alice", "Dave", "knows", 1.0));
  // Tombstones the Alice-Dave claim directly in SQL.
  sql(*db, "UPDATE claims SET tombstoned = 1 WHERE claim_id = '" + dead + "'");

  std::vector<Edge> edges = must(db->get_edges("Alice"));
  Names expected = {ab, ac};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(edge_ids(edges), expected);
  for (const Edge& e : edges) {
    if (e.edge_id == ab) {
      EXPECT_EQ(e.src, "Alice");
      EXPECT_EQ(e.dst, "Bob");
      EXPECT_EQ(e.rel_type, "knows");
      EXPECT_DOUBLE_EQ(e.weight, 0.7);
    }
  }
  // Matching is exact and case-sensitive, with no prefix match, and a name with no claims gives an
  // empty list.
  EXPECT_TRUE(must(db->get_edges("alice")).empty());
  EXPECT_TRUE(must(db->get_edges("Ali")).empty());
  EXPECT_TRUE(must(db->get_edges("nobody")).empty());
}

TEST(GraphOpsEdges, ClaimsInOtherNamespacesAndPolaritiesAreListed) {
  auto db = fresh_db();
  // A claim in another namespace with polarity -1 is still listed. Its integer weight 2 is read
  // back as 2.0.
  sql(*db,
      "INSERT INTO claims (claim_id, src, dst, rel_type, weight, created_at, namespace, polarity) "
      "VALUES ('c1', 'x', 'y', 'knows', 2, 0, 'team', -1)");
  std::vector<Edge> edges = must(db->get_edges("y"));
  ASSERT_EQ(edges.size(), 1u);
  EXPECT_EQ(edges[0].edge_id, "c1");
  EXPECT_EQ(edges[0].weight, 2.0);
}

// ---- search_entities ----

class GraphOpsSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    db = fresh_db();
    // last_seen gives the order: most recent first.
    sql(*db,
        "INSERT INTO entities (name, entity_type, first_seen, last_seen, mention_count) VALUES "
        "('Acme', 'organization', 1, 50, 3), ('Zacharias', 'person', 2, 40, 1), "
        "('abc', 'tech', 3, 30, 1), ('Bob', 'person', 4, 60, 2), ('a%b', 'unknown', 5, 10, 1)");
  }
  std::shared_ptr<QuorbinDB> db;
};

struct SearchCase {
  const char* label;
  std::optional<std::string> pattern;
  std::optional<std::string> entity_type;
  int64_t limit;
  Names expected;
};

TEST_F(GraphOpsSearch, FiltersOrderAndLimit) {
  // Order is by last_seen, descending: Bob 60, Acme 50, Zacharias 40, abc 30, a%b 10. Patterns
  // behave as case-ignoring substring LIKE patterns: "ac" hits Acme and Zacharias, "_" and "%" act
  // as wildcards, so "a%b" matches abc as well as itself. A limit of 0 returns nothing, and -1
  // returns everything.
  const std::vector<SearchCase> cases = {
      {"no filter", std::nullopt, std::nullopt, 10, {"Bob", "Acme", "Zacharias", "abc", "a%b"}},
      {"limit", std::nullopt, std::nullopt, 2, {"Bob", "Acme"}},
      {"limit 0", std::nullopt, std::nullopt, 0, {}},
      {"negative limit is no limit", std::nullopt, std::nullopt, -1,
       {"Bob", "Acme", "Zacharias", "abc", "a%b"}},
      {"substring, ASCII case ignored", "ac", std::nullopt, 10, {"Acme", "Zacharias"}},
      {"underscore is a wildcard", "a_c", std::nullopt, 10, {"abc"}},
      {"percent is a wildcard", "a%b", std::nullopt, 10, {"abc", "a%b"}},
      {"empty pattern matches all", "", std::nullopt, 10,
       {"Bob", "Acme", "Zacharias", "abc", "a%b"}},
      {"type only", std::nullopt, "person", 10, {"Bob", "Zacharias"}},
      {"type is exact", std::nullopt, "Person", 10, {}},
      {"pattern and type", "b", "person", 10, {"Bob"}},
      {"pattern and type, limited", "", "person", 1, {"Bob"}},
  };
  for (const SearchCase& c : cases) {
    EXPECT_EQ(entity_names(must(db->search_entities(c.pattern, c.entity_type, c.limit))),
              c.expected)
        << c.label;
  }
}

TEST_F(GraphOpsSearch, ReadsEveryField) {
  std::vector<Entity> found = must(db->search_entities(std::string("Acme"), std::nullopt, 5));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, "Acme");
  EXPECT_EQ(found[0].entity_type, "organization");
  // The timestamps come back as doubles and the mention count as an integer.
  EXPECT_EQ(found[0].first_seen, 1.0);
  EXPECT_EQ(found[0].last_seen, 50.0);
  EXPECT_EQ(found[0].mention_count, 3);
}

TEST_F(GraphOpsSearch, NullTypeFailsTheRead) {
  // With last_seen 99 the NULL-type row sorts first, and reading it fails the whole call with a
  // Database error.
  sql(*db, "INSERT INTO entities (name, entity_type, first_seen, last_seen) VALUES ('n', NULL, 0, 99)");
  auto r = db->search_entities(std::nullopt, std::nullopt, 10);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), QuorbinDbError::Kind::Database);
}

// ---- resolve_alias ----

TEST(GraphOpsAlias, NamespaceThenDefaultThenItself) {
  auto db = fresh_db();
  sql(*db,
      "INSERT INTO entity_aliases (alias, canonical_name, namespace, created_at) VALUES "
      "('Bob', 'Robert (team)', 'team-a', 0), ('Bob', 'Robert', 'default', 0), "
      "('Rob', 'Robert', 'default', 0), ('Robert', 'Bobby', 'default', 0), "
      "('Num', X'4e', 'team-a', 0), ('Num', 'Number', 'default', 0)");
  // A row in the given namespace wins, then a "default" row, then the alias itself. Only one step
  // is taken, and a canonical name that is not text counts as no row, so "Num" falls back to
  // "Number".
  EXPECT_EQ(db->resolve_alias("Bob", "team-a"), "Robert (team)");
  EXPECT_EQ(db->resolve_alias("Bob", "team-b"), "Robert");
  EXPECT_EQ(db->resolve_alias("Rob", "team-a"), "Robert");  // no chains: not "Bobby"
  EXPECT_EQ(db->resolve_alias("bob", "team-a"), "bob");      // exact match only
  EXPECT_EQ(db->resolve_alias("Bob ", "default"), "Bob ");
  EXPECT_EQ(db->resolve_alias("Num", "team-a"), "Number");  // non-text value counts as no row
}

TEST(GraphOpsAlias, MissingTableResolvesToTheAlias) {
  auto db = fresh_db();
  sql(*db, "DROP TABLE entity_aliases");
  // With no alias table the alias is returned as is, not an error.
  EXPECT_EQ(db->resolve_alias("Bob", "team-a"), "Bob");
}

// ---- memory-entity links and backfill ----

TEST(GraphOpsLinks, LinkNeedsNeitherMemoryNorEntity) {
  auto db = fresh_db();
  // The link needs neither a memories row nor an entities row. A repeated link succeeds without
  // adding a second row.
  must(db->link_memory_entity("no-such-rid", "Nobody"));
  must(db->link_memory_entity("no-such-rid", "Nobody"));  // already linked: still fine
  EXPECT_EQ(link_rows(*db), (Names{"no-such-rid|Nobody"}));
  EXPECT_EQ(index_links(*db, "no-such-rid"), (Names{"Nobody"}));
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM entities"), 0);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM oplog"), 0);
  {
    std::shared_lock lock(EngineTestAccess::graph_index_lock(*db));
    // The index creates Nobody with type "unknown" and zero mentions.
    EXPECT_EQ(EngineTestAccess::graph_index(*db).entity_type("Nobody"), "unknown");
    EXPECT_EQ(EngineTestAccess::graph_index(*db).mention_counts()[0], 0u);
  }
  // Without an entities row or a live relation, the link does not survive a rebuild
  // (the SQL row stays).
  EXPECT_EQ(must(db->rebuild_graph_index()), 0u);
  EXPECT_TRUE(index_links(*db, "no-such-rid").empty());
  EXPECT_EQ(link_rows(*db).size(), 1u);
}

TEST(GraphOpsLinks, LinkFailureLeavesTheIndexAlone) {
  auto db = fresh_db();
  sql(*db, "DROP TABLE memory_entities");
  // The SQL insert fails before the index is touched, so no entity is added.
  EXPECT_FALSE(db->link_memory_entity("m", "X").ok());
  EXPECT_EQ(must(db->stats(std::nullopt)).graph_index_entities, 0u);
}

TEST(GraphOpsBackfill, NothingToDoGivesZero) {
  auto db = fresh_db();
  add_memory(*db, "m1", "Acme everywhere");
  // Backfill returns the number of links matched. It is 0 here because there are no entities.
  EXPECT_EQ(must(db->backfill_memory_entities()), 0u);  // no entities
  sql(*db, "UPDATE memories SET consolidation_status = 'tombstoned'");
  sql(*db, "INSERT INTO entities (name, first_seen, last_seen) VALUES ('Acme', 0, 0)");
  // The only memory is tombstoned, so nothing is scanned.
  EXPECT_EQ(must(db->backfill_memory_entities()), 0u);  // no active memory
  EXPECT_TRUE(link_rows(*db).empty());
}

TEST(GraphOpsBackfill, CountsMentionsAndIsIdempotent) {
  auto db = fresh_db();
  sql(*db,
      "INSERT INTO entities (name, first_seen, last_seen) VALUES ('New York', 0, 0), "
      "('York', 0, 0), ('---', 0, 0), ('Yorkshire', 0, 0)");
  add_memory(*db, "m1", "I love new york.");
  add_memory(*db, "m2", "old York news", "consolidated");
  add_memory(*db, "m3", "York, forgotten", "tombstoned");
  sql(*db, "INSERT INTO memory_entities VALUES ('m3', 'Kept')");

  // Only the active m1 is scanned: "new york." matches New York and York. Yorkshire is not a whole
  // word, "---" has no word characters, and m2 is consolidated. m3's existing row is left alone.
  EXPECT_EQ(must(db->backfill_memory_entities()), 2u);
  EXPECT_EQ(link_rows(*db), (Names{"m1|New York", "m1|York", "m3|Kept"}));
  EXPECT_EQ(index_links(*db, "m1"), (Names{"New York", "York"}));
  EXPECT_TRUE(index_links(*db, "m2").empty());

  // Pairs already linked are counted again but add no row.
  EXPECT_EQ(must(db->backfill_memory_entities()), 2u);
  EXPECT_EQ(link_rows(*db).size(), 3u);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM oplog"), 0);
}

TEST(GraphOpsBackfill, EncryptedTextsAreMatchedDecrypted) {
  TempDir dir;
  Key32 key{};
  key.fill(7);
  auto db = must(QuorbinDB::new_encrypted(dir.file("enc.db"), 8, key));
  const EncryptionProvider* enc = db->encryption();
  ASSERT_NE(enc, nullptr);
  // The stored text is ciphertext, so names can only be matched after decryption.
  add_memory(*db, "m1", must(enc->encrypt_string("Alice met Bob at Acme")));
  add_memory(*db, "m2", must(enc->encrypt_string("nothing relevant")));

  // relate's own backfill decrypts too.
  must(db->relate("Alice", "Bob", "knows", 1.0));
  EXPECT_EQ(link_rows(*db), (Names{"m1|Alice", "m1|Bob"}));

  sql(*db, "INSERT INTO entities (name, first_seen, last_seen) VALUES ('Acme', 0, 0)");
  // 3 = Acme, Alice and Bob all matched in m1, two of them already linked.
  EXPECT_EQ(must(db->backfill_memory_entities()), 3u);
  EXPECT_EQ(link_rows(*db), (Names{"m1|Acme", "m1|Alice", "m1|Bob"}));
}

TEST(GraphOpsBackfill, UndecryptableTextIsLeftOutOfFullBackfillAndMatchedAsStoredByRelate) {
  TempDir dir;
  Key32 key{};
  key.fill(9);
  auto db = must(QuorbinDB::new_encrypted(dir.file("enc.db"), 8, key));
  add_memory(*db, "good", must(db->encryption()->encrypt_string("Carol is here")));
  // Plain text in an encrypted database does not decrypt.
  add_memory(*db, "bad", "Carol in clear text");

  // relate matches the stored text of a memory that does not decrypt.
  must(db->relate("Carol", "Dan", "knows", 1.0));
  EXPECT_EQ(link_rows(*db), (Names{"bad|Carol", "good|Carol"}));

  sql(*db, "DELETE FROM memory_entities");
  log::CapturingSink sink;
  // Full backfill leaves "bad" out with a warning and links only "good".
  EXPECT_EQ(must(db->backfill_memory_entities()), 1u);
  EXPECT_EQ(link_rows(*db), (Names{"good|Carol"}));
  EXPECT_TRUE(testing::warned_left_out(sink, "bad", "text"));
}

// ---- rebuild_graph_index ----

TEST(GraphOpsRebuild, ReloadsFromTablesAndDropsTombstonedEdges) {
  TempDir dir;
  // The database is a file so it can be reopened below.
  const std::string path = dir.file("g.db");
  std::string dead;
  {
    auto db = must(QuorbinDB::open_new(path, 8));
    must(db->relate("a", "b", "knows", 0.5));
    dead = must(db->relate("b", "c", "knows", 0.25));
    add_memory(*db, "m1", "a and c");
    // m1's text "a and c" links a and c.
    EXPECT_EQ(must(db->backfill_memory_entities()), 2u);
    sql(*db, "UPDATE claims SET tombstoned = 1 WHERE claim_id = '" + dead + "'");
    // Tombstoning in SQL does not touch the index, so both edges stay until a rebuild.
    EXPECT_EQ(must(db->stats(std::nullopt)).graph_index_edges, 2u);  // not yet rebuilt

    // The rebuild returns 3 entities (a, b, c still have rows), and only the live a-b edge is
    // loaded.
    EXPECT_EQ(must(db->rebuild_graph_index()), 3u);
    EngineStats s = must(db->stats(std::nullopt));
    EXPECT_EQ(s.graph_index_entities, 3u);
    EXPECT_EQ(s.graph_index_edges, 1u);
    EXPECT_EQ(index_links(*db, "m1").size(), 2u);
  }
  // A fresh open builds the same index.
  auto reopened = must(QuorbinDB::open_new(path, 8));
  EngineStats s = must(reopened->stats(std::nullopt));
  EXPECT_EQ(s.graph_index_entities, 3u);
  EXPECT_EQ(s.graph_index_edges, 1u);
  EXPECT_EQ(index_neighbours(*reopened, "a"),
            (std::vector<std::pair<std::string, float>>{{"b", 0.5f}}));
}

TEST(GraphOpsRebuild, FailedBuildKeepsTheCurrentIndex) {
  auto db = fresh_db();
  must(db->relate("a", "b", "knows", 0.5));
  // The NULL entity_type row makes the build fail, and the old index, with two entities and one
  // edge, stays in place.
  sql(*db, "INSERT INTO entities (name, entity_type, first_seen, last_seen) VALUES ('x', NULL, 0, 0)");
  auto r = db->rebuild_graph_index();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), QuorbinDbError::Kind::Database);
  EngineStats s = must(db->stats(std::nullopt));
  EXPECT_EQ(s.graph_index_entities, 2u);
  EXPECT_EQ(s.graph_index_edges, 1u);
}

}  // namespace
}  // namespace quorbindb
