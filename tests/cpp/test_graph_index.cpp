// GraphIndex: incremental updates, breadth-first expansion, proximity, query
// matching, and the build from the database tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/engine/schema.h"
#include "core/knowledge/graph.h"
#include "core/knowledge/graph_index.h"
#include "core/platform/sqlite.h"

namespace quorbindb {
namespace {

using Names = std::vector<std::string>;
using Hit = GraphIndex::BfsHit;
using Adj = std::vector<std::pair<std::string, float>>;  // (neighbour name, weight)

// (name, depth, score) triples compared exactly: the values in these tests
// are products of powers of two.
std::vector<std::tuple<std::string, int, double>> flat(const std::vector<Hit>& hits) {
  // Keeps the order of the hits, so each comparison also checks the order in which expand_bfs
  // visited the names.
  std::vector<std::tuple<std::string, int, double>> out;
  for (const Hit& h : hits) out.emplace_back(h.name, h.depth, h.score);
  return out;
}

// Dereferences find(name) without a check, so callers pass only names already in the index. The
// pairs come in adjacency-list order and keep the float weight, so exact comparisons against
// literals like 0.9f hold.
Adj neighbours(const GraphIndex& g, const std::string& name) {
  Adj out;
  for (const auto& n : g.adjacency()[*g.find(name)]) out.emplace_back(g.names()[n.id], n.weight);
  return out;
}

// Builds the name to (depth, score) map that graph_proximity takes, so proximity can be checked
// against a real expansion.
GraphIndex::ExpansionMap expansion_of(const std::vector<Hit>& hits) {
  GraphIndex::ExpansionMap map;
  for (const Hit& h : hits) map.emplace(h.name, std::make_pair(h.depth, h.score));
  return map;
}

// Takes the vector by value and sorts the copy, for results whose order the test does not pin.
Names sorted(Names v) {
  std::sort(v.begin(), v.end());
  return v;
}

// ---- Entities ----

TEST(GraphIndexEntities, UnknownEntityTakesTheFirstRealTypeOnly) {
  GraphIndex g;
  g.link_memory("m1", "Alice");
  // link_memory creates Alice on the fly with type "unknown" and no mention. The first add_entity
  // then replaces that type and counts 1. Later calls keep "person" but still count, giving 2.
  ASSERT_EQ(g.entity_type("Alice"), "unknown");
  EXPECT_EQ(g.mention_counts()[0], 0u);

  g.add_entity("Alice", "person");
  EXPECT_EQ(g.entity_type("Alice"), "person");
  EXPECT_EQ(g.mention_counts()[0], 1u);

  g.add_entity("Alice", "tech");
  EXPECT_EQ(g.entity_type("Alice"), "person");
  EXPECT_EQ(g.mention_counts()[0], 2u);

  // Bob is the second entity created, so its mention count sits at index 1. An explicit "unknown"
  // leaves the type replaceable, and each of the two add_entity calls counts one mention.
  g.add_entity("Bob", "unknown");
  g.add_entity("Bob", "");  // even an empty type replaces "unknown"
  EXPECT_EQ(g.entity_type("Bob"), "");
  EXPECT_EQ(g.mention_counts()[1], 2u);

  EXPECT_EQ(g.entity_type("alice"), std::nullopt);  // names are case-sensitive
  EXPECT_EQ(g.entity_type(" Alice"), std::nullopt);
}

TEST(GraphIndexEntities, EnsureEntityAssignsDenseIdsAndIgnoresArgumentsWhenPresent) {
  GraphIndex g;
  // Ids are dense and follow creation order: a is 0 and b is 1. For a name already present, the
  // type and count arguments are ignored, so a stays "person" with 7 mentions.
  EXPECT_EQ(g.ensure_entity("a", "person", 7), 0u);
  EXPECT_EQ(g.ensure_entity("b", "tech", 1), 1u);
  EXPECT_EQ(g.ensure_entity("a", "tech", 99), 0u);
  EXPECT_EQ(g.entity_types(), (Names{"person", "tech"}));
  EXPECT_EQ(g.mention_counts(), (std::vector<uint32_t>{7, 1}));
  EXPECT_EQ(g.entity_count(), 2u);
  // Type lookup is exact, so "Tech" finds nothing.
  EXPECT_EQ(g.entities_by_type("tech"), (Names{"b"}));
  EXPECT_TRUE(g.entities_by_type("Tech").empty());
}

// ---- Edges ----

TEST(GraphIndexEdges, ReSettingAnEdgeKeepsOneEntryWithTheLastWeight) {
  GraphIndex g;
  // Edges are undirected: setting b-a after a-b replaces the same pair, leaving one entry per side
  // with the last weight, 0.9. edge_count counts pairs, not entries. Ends created by an edge get
  // type "unknown" and zero mentions.
  g.add_edge("a", "b", 0.5f);
  g.add_edge("b", "a", 0.9f);
  EXPECT_EQ(neighbours(g, "a"), (Adj{{"b", 0.9f}}));
  EXPECT_EQ(neighbours(g, "b"), (Adj{{"a", 0.9f}}));
  EXPECT_EQ(g.edge_count(), 1u);
  EXPECT_EQ(g.entity_type("a"), "unknown");
  EXPECT_EQ(g.mention_counts()[0], 0u);
}

TEST(GraphIndexEdges, ReSetEdgeMovesToTheEndAndChangesVisitingOrder) {
  GraphIndex g;
  g.add_edge("a", "b", 1.0f);
  g.add_edge("a", "c", 1.0f);
  Names seeds = {"a"};
  // hits[0] is always the seed, so hits[1] is the first depth-1 neighbour reached.
  EXPECT_EQ(g.expand_bfs(seeds, 1, 10)[1].name, "b");
  // Re-setting a-b removes its old entry and appends a new one. a's list becomes c, b, and the
  // first depth-1 hit changes from b to c.
  g.add_edge("a", "b", 1.0f);
  EXPECT_EQ(neighbours(g, "a"), (Adj{{"c", 1.0f}, {"b", 1.0f}}));
  EXPECT_EQ(g.expand_bfs(seeds, 1, 10)[1].name, "c");
}

TEST(GraphIndexEdges, SelfLoopLeavesTwoEntries) {
  GraphIndex g;
  // A self-loop is filed once for each side, both in a's own list, so a holds two entries.
  // Re-setting replaces both with 0.7, and edge_count stays 1.
  g.add_edge("a", "a", 0.5f);
  g.add_edge("a", "a", 0.7f);
  EXPECT_EQ(neighbours(g, "a"),
            (Adj{{"a", 0.7f}, {"a", 0.7f}}));
  EXPECT_EQ(g.edge_count(), 1u);
}

// ---- Breadth-first expansion and proximity ----

// a -0.5- b -0.5- c -0.5- d
class ChainGraph : public ::testing::Test {
 protected:
  // Weights of 0.5 make every score at depth k equal 0.5^k, which is exactly representable, so the
  // tests can compare scores exactly.
  void SetUp() override {
    g.add_edge("a", "b", 0.5f);
    g.add_edge("b", "c", 0.5f);
    g.add_edge("c", "d", 0.5f);
  }
  GraphIndex g;
};

TEST_F(ChainGraph, ExpandsToMaxDepthMultiplyingWeights) {
  Names seeds = {"a"};
  // A score is the product of the weights along the path: b = 1.0 * 0.5 and c = 0.5 * 0.5 = 0.25.
  // Depth 0 returns only the seed, and depth 3 reaches all four nodes.
  auto hits = g.expand_bfs(seeds, 2, 10);
  EXPECT_EQ(flat(hits), (decltype(flat(hits)){{"a", 0, 1.0}, {"b", 1, 0.5}, {"c", 2, 0.25}}));
  EXPECT_EQ(flat(g.expand_bfs(seeds, 0, 10)), (decltype(flat(hits)){{"a", 0, 1.0}}));
  EXPECT_EQ(g.expand_bfs(seeds, 3, 10).size(), 4u);
}

TEST_F(ChainGraph, ProximityDividesScoreByFourPerLevel) {
  Names seeds = {"a"};
  // With max depth 2 the map holds a, b and c; d at depth 3 is absent.
  auto map = expansion_of(g.expand_bfs(seeds, 2, 10));
  // The links are made after the expansion, so graph_proximity reads them from the index when it
  // is called, not from the map.
  g.link_memory("only_c", "c");
  g.link_memory("b_and_c", "c");
  g.link_memory("b_and_c", "b");
  g.link_memory("seed", "a");
  g.link_memory("far", "d");
  EXPECT_DOUBLE_EQ(g.graph_proximity("only_c", map), 0.015625);  // 0.25 / 16
  EXPECT_DOUBLE_EQ(g.graph_proximity("b_and_c", map), 0.125);    // max(0.5 / 4, 0.25 / 16)
  EXPECT_DOUBLE_EQ(g.graph_proximity("seed", map), 1.0);
  EXPECT_EQ(g.graph_proximity("far", map), 0.0);        // d not reached
  EXPECT_EQ(g.graph_proximity("unlinked", map), 0.0);
  EXPECT_EQ(g.graph_proximity("only_c", {}), 0.0);
}

TEST_F(ChainGraph, SeedsIgnoreLimitsButUnknownAndRepeatedSeedsAreSkipped) {
  Names seeds = {"a", "nobody", "a", "c"};
  // Seeds enter at depth 0 even past max_results 1, so both a and c appear. The unknown seed
  // "nobody" and the repeated a are skipped, and with the limit already reached no neighbour is
  // added.
  auto hits = g.expand_bfs(seeds, 2, 1);
  EXPECT_EQ(flat(hits), (decltype(flat(hits)){{"a", 0, 1.0}, {"c", 0, 1.0}}));
  Names x_y = {"a", "y"};
  // y is not in the graph, so only a comes back. Even a limit of 0 still returns the known seed.
  EXPECT_EQ(flat(g.expand_bfs(x_y, 2, 1)), (decltype(flat(hits)){{"a", 0, 1.0}}));
  EXPECT_EQ(flat(g.expand_bfs(x_y, 2, 0)), (decltype(flat(hits)){{"a", 0, 1.0}}));
  EXPECT_TRUE(g.expand_bfs(Names{}, 2, 10).empty());
  EXPECT_TRUE(g.expand_bfs(Names{"nobody"}, 2, 10).empty());
  // An empty index has no known seed, so the result is empty.
  EXPECT_TRUE(GraphIndex().expand_bfs(seeds, 2, 10).empty());
}

TEST(GraphIndexBfs, FirstVisitWinsOverABetterLaterPath) {
  GraphIndex g;
  // Breadth-first order reaches b at depth 1 through the direct 0.1 edge before the better path
  // through c (0.9 * 1.0) is considered. The first score found is kept.
  g.add_edge("a", "b", 0.1f);
  g.add_edge("a", "c", 0.9f);
  g.add_edge("c", "b", 1.0f);
  Names seeds = {"a"};
  auto hits = g.expand_bfs(seeds, 2, 10);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[1].name, "b");
  EXPECT_EQ(hits[1].depth, 1);
  // The expected value is the float 0.1 widened to double, because the index stores weights as
  // float.
  EXPECT_DOUBLE_EQ(hits[1].score, static_cast<double>(0.1f));
  EXPECT_EQ(hits[2].name, "c");
}

TEST(GraphIndexBfs, ResultLimitCutsANeighbourListInOrder) {
  GraphIndex g;
  for (const char* leaf : {"l1", "l2", "l3", "l4"}) g.add_edge("hub", leaf, 1.0f);
  g.add_edge("l1", "deep", 1.0f);
  Names seeds = {"hub"};
  // With a limit of 3 the result is hub, then l1 and l2 in hub's list order. l3, l4 and deep are
  // cut.
  auto hits = g.expand_bfs(seeds, 2, 3);
  EXPECT_EQ(flat(hits), (decltype(flat(hits)){{"hub", 0, 1.0}, {"l1", 1, 1.0}, {"l2", 1, 1.0}}));
  // Without the limit the second level follows the whole first one.
  auto all = g.expand_bfs(seeds, 2, 30);
  // Six hits: hub, the four leaves, then deep at depth 2, reached only after the whole first
  // level.
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all.back().name, "deep");
  EXPECT_EQ(all.back().depth, 2);
}

TEST(GraphIndexBfs, WeightsAreNotClampedAndNegativeProximityIsZero) {
  GraphIndex g;
  g.add_edge("a", "b", 2.0f);
  g.add_edge("b", "c", -1.0f);
  Names seeds = {"a"};
  // Weights pass through unchanged: b scores 2.0, and c scores 2.0 * -1.0 = -2.0.
  auto hits = g.expand_bfs(seeds, 2, 10);
  EXPECT_EQ(flat(hits), (decltype(flat(hits)){{"a", 0, 1.0}, {"b", 1, 2.0}, {"c", 2, -2.0}}));
  g.link_memory("m", "c");
  // c's negative score gives a proximity of 0.0, not a negative value.
  EXPECT_EQ(g.graph_proximity("m", expansion_of(hits)), 0.0);
}

// ---- Memory links ----

TEST(GraphIndexLinks, LinkIsIdempotentAndUnlinkKeepsEntitiesAndOtherLinks) {
  GraphIndex g;
  g.add_entity("Alice", "person");
  // Linking m1 to the absent Acme creates it. Repeating the m1-Alice link adds nothing, and
  // entities_for_memory keeps link order.
  g.link_memory("m1", "Alice");
  g.link_memory("m1", "Acme");
  g.link_memory("m1", "Alice");
  g.link_memory("m2", "Alice");
  EXPECT_EQ(g.entities_for_memory("m1"), (Names{"Alice", "Acme"}));
  EXPECT_EQ(g.entity_memories(*g.find("Alice")), (Names{"m1", "m2"}));

  // Unlinking a rid that was never linked is a no-op.
  g.unlink_memory("never-linked");
  EXPECT_EQ(g.entities_for_memory("m1"), (Names{"Alice", "Acme"}));

  // Unlinking drops every link of m1 in both directions, but the entities stay with their types
  // and counts.
  g.unlink_memory("m1");
  EXPECT_TRUE(g.entities_for_memory("m1").empty());
  EXPECT_EQ(g.entity_memories(*g.find("Alice")), (Names{"m2"}));
  EXPECT_TRUE(g.entity_memories(*g.find("Acme")).empty());
  EXPECT_EQ(g.entity_count(), 2u);
  EXPECT_EQ(g.entity_type("Alice"), "person");
  EXPECT_EQ(g.mention_counts()[*g.find("Alice")], 1u);  // linking never counts a mention
}

// An unlinked memory's id goes to the next new rid; the postings then name
// the new rid, never the old one, and keep link order.
TEST(GraphIndexLinks, FreedMemoryIdsAreReusedWithoutStalePostings) {
  GraphIndex g;
  g.link_memory("m1", "Alice");
  g.link_memory("m2", "Alice");
  g.link_memory("m2", "Acme");
  g.link_memory("m3", "Alice");
  // Captures m2's id before unlinking, to show that the next new rid, m4, receives it.
  const GraphIndex::MemoryId freed = *g.memory_id("m2");
  g.unlink_memory("m2");
  EXPECT_FALSE(g.memory_id("m2"));
  g.link_memory("m4", "Acme");
  EXPECT_EQ(g.memory_id("m4"), freed);
  // Three ids are in use: m1, m3, and m4 in m2's old slot.
  EXPECT_EQ(g.memory_id_count(), 3u);
  EXPECT_EQ(g.entity_memories(*g.find("Alice")), (Names{"m1", "m3"}));
  EXPECT_EQ(g.entity_memories(*g.find("Acme")), (Names{"m4"}));
  EXPECT_EQ(g.entities_for_memory("m4"), (Names{"Acme"}));
  EXPECT_TRUE(g.entities_for_memory("m2").empty());
  g.link_memory("m2", "Alice");  // back again, under a new id
  // The returning m2 is appended after m3 in Alice's postings, and it takes a fourth id.
  EXPECT_EQ(g.entity_memories(*g.find("Alice")), (Names{"m1", "m3", "m2"}));
  EXPECT_EQ(g.memory_id_count(), 4u);
}

TEST(GraphIndexLinks, LookupsAcrossMemoriesAndEntities) {
  GraphIndex g;
  g.link_memory("m1", "Alice");
  g.link_memory("m1", "Acme");
  g.link_memory("m2", "Acme");
  g.link_memory("m3", "Bob");
  // The result is the union of the entities of the listed memories, and an unknown rid adds
  // nothing. It is sorted because the order is not pinned.
  EXPECT_EQ(sorted(g.entities_for_memories(Names{"m1", "m2", "unknown"})),
            (Names{"Acme", "Alice"}));
  EXPECT_TRUE(g.entities_for_memories(Names{}).empty());
  // The rids of all named entities are collected into a set, and an unknown entity contributes
  // none.
  auto rids = g.memories_for_entities(Names{"Acme", "Nobody"});
  EXPECT_EQ(rids, (std::unordered_set<std::string>{"m1", "m2"}));
}

// ---- Query matching ----

TEST(GraphIndexQuery, MatchesNameTokensInIdOrder) {
  GraphIndex g;
  g.add_entity("New York", "place");
  g.add_entity("York", "unknown");
  g.add_entity("---", "unknown");
  g.add_entity("Alice", "person");
  g.add_entity("Alice", "person");

  // "NEW-YORK." matches "New York" across the hyphen and the case difference. Matches come in
  // entity-id order: New York (0), York (1), Alice (3). "---" never matches, and Alice's two
  // add_entity calls give a mention count of 2.
  auto matches = g.entity_matches_query(graph::tokenize("Alice flew to NEW-YORK."));
  ASSERT_EQ(matches.size(), 3u);
  EXPECT_EQ(matches[0].name, "New York");
  EXPECT_EQ(matches[0].entity_type, "place");
  EXPECT_EQ(matches[1].name, "York");
  EXPECT_EQ(matches[2].name, "Alice");
  EXPECT_EQ(matches[2].mention_count, 2u);

  EXPECT_TRUE(g.entity_matches_query({}).empty());
  // The reversed tokens still match York but not New York, so a name's tokens must appear in their
  // own order.
  EXPECT_TRUE(g.entity_matches_query(graph::tokenize("york new")).size() == 1);
  // An entity created later (by an edge) is matched as well.
  g.add_edge("Zo\xC3\xAB", "Alice", 1.0f);
  auto zoe = g.entity_matches_query(graph::tokenize("ZO\xC3\x8B"));
  ASSERT_EQ(zoe.size(), 1u);
  EXPECT_EQ(zoe[0].name, "Zo\xC3\xAB");
}

// Names looked for at the places of their rarest token match exactly where
// a plain search of the whole query does: short random queries over a few
// tokens, against every name of one to three of them.
TEST(GraphIndexQuery, MatchesWhereAPlainSearchDoes) {
  const std::vector<std::string> alphabet = {"a", "b", "c"};
  GraphIndex g;
  std::vector<std::vector<std::string>> names;
  std::vector<std::string> texts;
  // Builds all 3 + 9 + 27 = 39 names. The base-3 digits of code pick the tokens, lowest first. For
  // example, len 2 with code 5 gives 5 % 3 = 2 (c), then 1 % 3 = 1 (b), so the name is "c b".
  for (size_t len = 1, count = 3; len <= 3; ++len, count *= 3) {
    for (size_t code = 0; code < count; ++code) {
      std::vector<std::string> name;
      std::string text;
      for (size_t k = 0, c = code; k < len; ++k, c /= 3) {
        name.push_back(alphabet[c % 3]);
        text += (k == 0 ? "" : " ") + name.back();
      }
      g.add_entity(text, "unknown");
      names.push_back(name);
      texts.push_back(text);
    }
  }
  // A fixed seed keeps the 300 queries the same on every run. Each token comes from a 64-bit
  // linear congruential step, taking the bits above 32 modulo 3.
  uint64_t state = 7;
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> query;
    // Query lengths cycle from 0 to 8, so the empty query is covered as well.
    for (size_t k = 0; k < static_cast<size_t>(round % 9); ++k) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      query.push_back(alphabet[(state >> 33) % 3]);
    }
    std::vector<std::string> expected;
    // The reference checks every name in id order with name_tokens_match, so entity_matches_query
    // must give the same names in the same order.
    for (size_t id = 0; id < names.size(); ++id) {
      if (graph::name_tokens_match(names[id], query)) expected.push_back(texts[id]);
    }
    std::vector<std::string> found;
    for (const auto& m : g.entity_matches_query(query)) found.push_back(m.name);
    EXPECT_EQ(found, expected) << round;
  }
}

// Only entities marked stored are matched against a memory's text; an entity
// that exists through a link or an edge alone is not.
TEST(GraphIndexQuery, StoredMentionsFindOnlyStoredEntitiesThroughTheirFirstWord) {
  GraphIndex g;
  g.add_entity("New York", "place");
  // Only names passed to mark_stored count. Zed, from a link, and Alice and Bob, from an edge, are
  // not stored until marked.
  g.mark_stored("New York");
  g.add_entity("York", "unknown");
  g.mark_stored("York");
  g.link_memory("m1", "Zed");            // in the index, not stored
  g.add_edge("Alice", "Bob", 1.0f);      // both ends not stored
  g.mark_stored("Alice");
  g.mark_stored("Alice");                // twice: filed once
  g.mark_stored("---");                  // no word characters: never matches
  g.mark_stored("Carol");                // absent: created, as ensure_entity does

  // Bob and Zed occur in the text but are not stored, so they are left out. The results follow
  // entity-id order.
  EXPECT_EQ(g.stored_mentions(graph::tokenize("Alice and Bob met Zed in NEW-YORK.")),
            (Names{"New York", "York", "Alice"}));
  // "york new" finds York alone, because New York needs its tokens in order.
  EXPECT_EQ(g.stored_mentions(graph::tokenize("york new")), (Names{"York"}));
  // Carol was created by mark_stored and is found. bob is not stored, and "---" has no word
  // characters.
  EXPECT_EQ(g.stored_mentions(graph::tokenize("carol, --- and bob")), (Names{"Carol"}));
  EXPECT_TRUE(g.stored_mentions({}).empty());
  EXPECT_EQ(g.entity_type("Carol"), std::optional<std::string>("unknown"));
  EXPECT_TRUE(g.is_stored(*g.find("Alice")));
  EXPECT_FALSE(g.is_stored(*g.find("Bob")));
}

// ---- Build from the database ----

class GraphIndexDb : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a fresh in-memory SQLite database with the full schema, so tables start
    // empty.
    auto opened = sqlite::Connection::open(":memory:");
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    conn = std::move(opened).value();
    auto st = conn.execute_batch(schema::SCHEMA_SQL);
    ASSERT_TRUE(st.ok()) << st.error().display();
  }

  void exec(const std::string& sql) {
    auto st = conn.execute_batch(sql);
    ASSERT_TRUE(st.ok()) << sql << ": " << st.error().display();
  }

  // Inserts an entities row with zero timestamps and the given mention count.
  void entity(const std::string& name, const std::string& type, int64_t count) {
    auto r = conn.execute(
        "INSERT INTO entities (name, entity_type, first_seen, last_seen, mention_count) "
        "VALUES (?1, ?2, 0, 0, ?3)",
        name, type, count);
    ASSERT_TRUE(r.ok()) << r.error().display();
  }

  // Inserts a claim. tombstoned defaults to 0, a live claim.
  void claim(const std::string& id, const std::string& src, const std::string& dst,
             const std::string& rel, double weight, int tombstoned = 0) {
    auto r = conn.execute(
        "INSERT INTO claims (claim_id, src, dst, rel_type, weight, created_at, tombstoned) "
        "VALUES (?1, ?2, ?3, ?4, ?5, 0, ?6)",
        id, src, dst, rel, weight, tombstoned);
    ASSERT_TRUE(r.ok()) << r.error().display();
  }

  void link(const std::string& rid, const std::string& name) {
    auto r = conn.execute("INSERT INTO memory_entities (memory_rid, entity_name) VALUES (?1, ?2)",
                          rid, name);
    ASSERT_TRUE(r.ok()) << r.error().display();
  }

  GraphIndex build() {
    // A failed build is recorded as a non-fatal failure and an empty index is returned, so the
    // remaining checks still run.
    auto built = GraphIndex::build_from_db(conn);
    EXPECT_TRUE(built.ok()) << built.error().display();
    return built.ok() ? std::move(built).value() : GraphIndex();
  }

  sqlite::Connection conn;
};

TEST_F(GraphIndexDb, EmptyDatabaseGivesEmptyIndex) {
  GraphIndex g = build();
  EXPECT_EQ(g.entity_count(), 0u);
  EXPECT_EQ(g.edge_count(), 0u);
}

TEST_F(GraphIndexDb, LoadsEntitiesLiveEdgesAndLinksOfKnownNames) {
  entity("Alice", "person", 3);
  entity("Acme", "organization", 1);
  claim("c1", "Alice", "Acme", "works_at", 0.5);
  claim("c2", "Alice", "Acme", "founded", 0.25);    // a second live claim of the pair
  claim("c3", "Bob", "Alice", "knows", 0.9, 1);     // tombstoned: not loaded
  // Raw SQL stores the weight as an integer, and the loaded index reads it as 1.0.
  exec("INSERT INTO claims (claim_id, src, dst, rel_type, weight, created_at) "
       "VALUES ('c4', 'Carol', 'Dave', 'knows', 1, 0)");  // integer weight
  link("m1", "Alice");
  link("m2", "Carol");   // known through a live edge only
  link("m3", "Ghost");   // neither an entity nor an edge end: skipped
  link("m1", "Acme");

  GraphIndex g = build();
  // Entities rows come first in load order (Alice, Acme), then edge ends not yet known (Carol,
  // Dave). Bob appears only in a tombstoned claim and is never created.
  EXPECT_EQ(g.names(), (Names{"Alice", "Acme", "Carol", "Dave"}));
  EXPECT_EQ(g.entity_types(), (Names{"person", "organization", "unknown", "unknown"}));
  EXPECT_EQ(g.mention_counts(), (std::vector<uint32_t>{3, 1, 0, 0}));
  EXPECT_FALSE(g.find("Bob").has_value());
  EXPECT_FALSE(g.find("Ghost").has_value());

  // Two claims between Alice and Acme: two entries on each side.
  EXPECT_EQ(neighbours(g, "Alice"),
            (Adj{{"Acme", 0.5f}, {"Acme", 0.25f}}));
  EXPECT_EQ(neighbours(g, "Dave"), (Adj{{"Carol", 1.0f}}));
  // Loaded claims are not merged: 3 = the two Alice-Acme claims plus Carol-Dave.
  EXPECT_EQ(g.edge_count(), 3u);

  EXPECT_EQ(sorted(g.entities_for_memory("m1")), (Names{"Acme", "Alice"}));
  EXPECT_EQ(g.entities_for_memory("m2"), (Names{"Carol"}));
  EXPECT_TRUE(g.entities_for_memory("m3").empty());

  // An incremental edge collapses the loaded duplicates into one.
  g.add_edge("Alice", "Acme", 0.75f);
  EXPECT_EQ(neighbours(g, "Acme"), (Adj{{"Alice", 0.75f}}));
  // 2 = the merged Alice-Acme pair plus Carol-Dave.
  EXPECT_EQ(g.edge_count(), 2u);
}

TEST_F(GraphIndexDb, EntityRowsAreStoredAndEdgeEndsAreNot) {
  entity("Alice", "person", 1);
  entity("New York", "place", 1);
  claim("c1", "Alice", "Carol", "knows", 0.5);  // Carol: no entities row
  GraphIndex g = build();
  // Carol is in the text and on a live edge but has no entities row, so it is not stored and not
  // reported.
  EXPECT_EQ(g.stored_mentions(graph::tokenize("alice and carol flew to new york")),
            (Names{"Alice", "New York"}));
}

TEST_F(GraphIndexDb, LinkToAnEntityKnownOnlyInMemoryIsLostOnRebuild) {
  entity("Alice", "person", 1);
  link("m1", "Alice");
  link("m1", "Zed");
  // The build skips the m1-Zed row because Zed is neither an entities row nor the end of a live
  // edge.
  GraphIndex live = build();
  live.link_memory("m1", "Zed");  // as an explicit link makes it in memory
  EXPECT_EQ(live.entities_for_memory("m1"), (Names{"Alice", "Zed"}));
  GraphIndex rebuilt = build();
  // The rebuild drops Zed again even though its memory_entities row stays in the table.
  EXPECT_EQ(rebuilt.entities_for_memory("m1"), (Names{"Alice"}));
}

TEST_F(GraphIndexDb, LinksAreSkippedWhenThereAreNoEntities) {
  link("m1", "Alice");
  GraphIndex g = build();
  EXPECT_EQ(g.entity_count(), 0u);
  EXPECT_TRUE(g.entities_for_memory("m1").empty());
}

TEST_F(GraphIndexDb, MentionCountKeepsItsLow32Bits) {
  // 2^32 + 5 keeps only its low 32 bits, which is 5.
  entity("Big", "tech", (int64_t{1} << 32) + 5);
  EXPECT_EQ(build().mention_counts(), (std::vector<uint32_t>{5}));
}

struct BadRowCase {
  // The statement that plants the bad row or removes the table.
  const char* sql;
  // A label for the failure trace.
  const char* what;
};

class GraphIndexBadRows : public GraphIndexDb, public ::testing::WithParamInterface<BadRowCase> {};

TEST_P(GraphIndexBadRows, FailWithADatabaseError) {
  SCOPED_TRACE(GetParam().what);
  // exec asserts that the setup statement itself succeeds, so any failure comes from
  // build_from_db.
  exec(GetParam().sql);
  auto built = GraphIndex::build_from_db(conn);
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().kind(), QuorbinDbError::Kind::Database);
  EXPECT_FALSE(built.error().sqlite().message.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GraphIndexBadRows,
    ::testing::Values(
        BadRowCase{"INSERT INTO entities (name, entity_type, first_seen, last_seen) "
                   "VALUES ('Alice', NULL, 0, 0)",
                   "NULL entity_type"},
        BadRowCase{"INSERT INTO entities (name, entity_type, first_seen, last_seen) "
                   "VALUES (CAST(X'41FF' AS TEXT), 'person', 0, 0)",
                   "name that is not UTF-8"},
        BadRowCase{"INSERT INTO entities (name, entity_type, first_seen, last_seen) "
                   "VALUES (X'4142', 'person', 0, 0)",
                   "blob name"},
        BadRowCase{"INSERT INTO entities (name, entity_type, first_seen, last_seen, mention_count) "
                   "VALUES ('Alice', 'person', 0, 0, 1.5)",
                   "fractional mention_count"},
        BadRowCase{"INSERT INTO claims (claim_id, src, dst, rel_type, weight, created_at) "
                   "VALUES ('c1', 'a', 'b', 'knows', 'heavy', 0)",
                   "text weight"},
        BadRowCase{"INSERT INTO memory_entities (memory_rid, entity_name) "
                   "VALUES (CAST(X'FF' AS TEXT), 'Alice')",
                   "rid that is not UTF-8"},
        BadRowCase{"DROP TABLE memory_entities", "missing table"}));

}  // namespace
}  // namespace quorbindb
