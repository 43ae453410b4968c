// Recall's text and graph sources: query words, stop words, stems and
// irregular forms, FTS5 terms, hit lists, the graph data steps, and the
// keyword, valence, cold and graph candidates on small corpora.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "core/engine/quorbindb.h"
#include "core/engine/recall.h"
#include "tests/cpp/engine_fixture.h"

namespace quorbindb {
namespace {

using testing::must;
using testing::TempDir;
using Words = std::vector<std::string>;

// Vector width for every database opened here and for vec(); a query and the stored vectors must
// share it, so the fixture passes it to each open.
constexpr size_t kDim = 8;

// A unit vector with cosine `cos` to e0; `i` turns the rest in the plane of
// axes 6 and 7 so fillers differ, `axis` (1..5) puts it elsewhere.
std::vector<float> vec(double cos, int i = 0, size_t axis = 0) {
  std::vector<float> v(kDim, 0.0f);
  // Whatever is not on axis 0 goes to the other axes, so the squares sum to 1 and the dot product
  // with kQuery equals `cos`; for example, cos 0.6 gives rest 0.8, and cos 1.0 gives rest 0.
  const double rest = std::sqrt(1.0 - cos * cos);
  v[0] = static_cast<float>(cos);
  // An axis of 0 means no axis was chosen, so the rest is spread over the 6–7 plane instead.
  if (axis != 0) {
    v[axis] = static_cast<float>(rest);
  } else {
    // Turning by i × 0.13 radians and splitting rest by the cosine and sine of one angle keeps the
    // length at rest: i = 0 puts it all on axis 6, and every filler keeps the same cosine to
    // kQuery while pointing in its own direction.
    v[6] = static_cast<float>(rest * std::cos(i * 0.13));
    v[7] = static_cast<float>(rest * std::sin(i * 0.13));
  }
  return v;
}
// e0 itself, so each stored vector's similarity to the query is exactly the `cos` it was built
// with; the tests rank vector hits through that number.
const std::vector<float> kQuery = vec(1.0);

// Exact string match over why_retrieved; the order of the flags does not matter here.
bool has_flag(const RecallResult& r, const std::string& flag) {
  return std::find(r.why_retrieved.begin(), r.why_retrieved.end(), flag) != r.why_retrieved.end();
}

// ---- Word tables ----

TEST(RecallWordTables, Shapes) {
  // A set removes repeats, so the count is of distinct stop words, not of table entries.
  const std::set<std::string_view> unique(recall::KEYWORD_STOP_WORDS.begin(),
                                          recall::KEYWORD_STOP_WORDS.end());
  EXPECT_EQ(unique.size(), 73u);
  // Checking the first and last entries as well as the count pins the order of the cold list, not
  // only its contents.
  const auto cold = recall::cold_query_stop_words();
  ASSERT_EQ(cold.size(), 59u);
  EXPECT_EQ(cold.front(), "a");
  EXPECT_EQ(cold.back(), "them");
  EXPECT_EQ(recall::KEYWORD_STOP_WORDS.back(), "also");
  std::set<std::string_view> verbs;
  // The set counts distinct verbs even if a verb has more than one row; each row must list at
  // least one form, and the streamed word names the row that fails.
  for (const auto& row : recall::IRREGULAR_VERB_FORMS) {
    verbs.insert(row.word);
    EXPECT_FALSE(row.forms[0].empty()) << row.word;
  }
  EXPECT_EQ(verbs.size(), 65u);
}

struct FormsCase {
  const char* word;
  std::vector<std::string_view> forms;
};

class IrregularForms : public ::testing::TestWithParam<FormsCase> {};

// The whole vector is compared, so the order of the forms is part of what is checked.
TEST_P(IrregularForms, Lookup) {
  EXPECT_EQ(recall::irregular_forms(GetParam().word), GetParam().forms);
}

// The cases run both ways, so "ran" leads to "run" and "run" leads back to "ran"; "read" lists
// only "reading", and a word missing from the table, or written with a capital, gives no forms.
INSTANTIATE_TEST_SUITE_P(
    Table, IrregularForms,
    ::testing::Values(FormsCase{"ran", {"run", "running"}},
                      FormsCase{"run", {"ran", "running"}},
                      FormsCase{"went", {"go", "gone", "going"}},
                      FormsCase{"read", {"reading"}}, FormsCase{"fell", {"fall", "fallen", "falling"}},
                      FormsCase{"grow", {"grew", "grown", "growing"}},
                      FormsCase{"Ran", {}},  // lookups take the lowercase form
                      FormsCase{"walk", {}}));

// ---- Query words ----

struct WordsCase {
  // The same text is checked against both splitters: `keyword` is what query_words must return and
  // `cold` is what cold_query_words must return.
  const char* text;
  Words keyword;
  Words cold;
};

class QueryWords : public ::testing::TestWithParam<WordsCase> {};

// The splitters differ only in their stop lists: "ALL", "very" and "so" survive the cold split but
// not the keyword split, and both keep the case and any repeats.
TEST_P(QueryWords, SplitsAndDropsStopWords) {
  EXPECT_EQ(recall::query_words(GetParam().text), GetParam().keyword);
  EXPECT_EQ(recall::cold_query_words(GetParam().text), GetParam().cold);
}

// The cases show splitting at apostrophes, hyphens, underscores, quotes and parentheses;
// one-letter words such as O, x, y and z disappear while "é" stays, and "Who", "is" and "the" fall
// out as stop words.
INSTANTIATE_TEST_SUITE_P(
    Table, QueryWords,
    ::testing::Values(WordsCase{"Who is Dr. O'Brien?", {"Dr", "Brien"}, {"Dr", "Brien"}},
                      WordsCase{"ALL the THINGS", {"THINGS"}, {"ALL", "THINGS"}},
                      WordsCase{"meeting meeting", {"meeting", "meeting"}, {"meeting", "meeting"}},
                      WordsCase{"x y z", {}, {}}, WordsCase{"", {}, {}},
                      WordsCase{"café_2024", {"café", "2024"}, {"café", "2024"}},
                      WordsCase{"What is the plan?", {"plan"}, {"plan"}},
                      WordsCase{"is it a?", {}, {}},
                      WordsCase{"Anna's notes", {"Anna", "notes"}, {"Anna", "notes"}},
                      WordsCase{"é e-mail", {"é", "mail"}, {"é", "mail"}},
                      WordsCase{"very much so", {"much"}, {"very", "much", "so"}},
                      // "and" and "or" are stop words in any case.
                      WordsCase{"\"x\" AND (y) OR NEAR(z*)", {"NEAR"}, {"NEAR"}}));

// ---- The words the full-text sources search ----

struct DistinctCase {
  // `name` becomes the test's suffix through the naming lambda, and `limit` caps the number of
  // distinct words returned.
  const char* name;
  Words words;
  size_t limit;
  Words expected;
};

class FirstDistinctWords : public ::testing::TestWithParam<DistinctCase> {};

// Order follows each word's first appearance and comparison is byte for byte, so "Plan" and "plan"
// count as two words.
TEST_P(FirstDistinctWords, KeepsTheFirstDistinctWordsInOrder) {
  EXPECT_EQ(recall::first_distinct_words(GetParam().words, GetParam().limit),
            GetParam().expected);
}

// Tracing repeats_free: a is kept, the later a's are skipped, then b and c are kept, and d is
// dropped as the fourth distinct word under a limit of 3.
INSTANTIATE_TEST_SUITE_P(
    Table, FirstDistinctWords,
    ::testing::Values(
        DistinctCase{"repeats_once", {"b", "a", "b", "a", "c"}, 5, {"b", "a", "c"}},
        // Repeats do not use up the limit: the third distinct word still counts.
        DistinctCase{"repeats_free", {"a", "a", "a", "b", "a", "c", "d"}, 3, {"a", "b", "c"}},
        DistinctCase{"case_is_spelling", {"Plan", "plan"}, 2, {"Plan", "plan"}},
        DistinctCase{"empty", {}, 3, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Person-name pruning ----

struct PruneCase {
  // `matches` are the graph's entity matches for the query; only their name and type decide the
  // pruning in these cases.
  const char* name;
  Words words;
  std::vector<GraphIndex::EntityMatch> matches;
  Words expected;
};

class PrunePersonNames : public ::testing::TestWithParam<PruneCase> {};

// Only matches typed exactly "person" prune, and word comparison ignores case; if pruning would
// leave no word, the list comes back untouched so the search still has terms.
TEST_P(PrunePersonNames, DropsNameWordsUnlessNothingRemains) {
  EXPECT_EQ(recall::prune_person_names(GetParam().words, GetParam().matches),
            GetParam().expected);
}

// In double_space the name "Anna  Berg" removes "ANNA" and "berg" and also the whole word "anna
// berg", which shows that the name's pieces and the full name are each matched without regard to
// case.
INSTANTIATE_TEST_SUITE_P(
    Table, PrunePersonNames,
    ::testing::Values(
        PruneCase{"prunes", {"Alice", "Smith", "launch"}, {{"Alice Smith", "person", 2}}, {"launch"}},
        PruneCase{"keeps_when_empty", {"Alice", "Smith"}, {{"Alice Smith", "person", 2}},
                  {"Alice", "Smith"}},
        PruneCase{"type_is_exact", {"Alice", "launch"}, {{"Alice", "Person", 1}},
                  {"Alice", "launch"}},
        PruneCase{"organization", {"Acme", "launch"}, {{"Acme", "organization", 1}},
                  {"Acme", "launch"}},
        PruneCase{"double_space", {"ANNA", "berg", "anna  berg", "budget"},
                  {{"Anna  Berg", "person", 1}}, {"budget"}},
        PruneCase{"no_matches", {"budget"}, {}, {"budget"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- FTS5 terms ----

struct TermCase {
  // `term` is the exact FTS5 expression expected, or empty when no searchable text is left.
  const char* word;
  const char* term;
};

class KeywordTerm : public ::testing::TestWithParam<TermCase> {};

// The cases show three shapes: a plain quoted word, a word OR a quoted prefix of its lowercased
// stem (Running gives "runn"*), or a word OR its irregular forms; quote marks are dropped and a
// word with no letters gives an empty term.
TEST_P(KeywordTerm, QuotesEveryPieceOfCallerText) {
  EXPECT_EQ(recall::keyword_term(GetParam().word), GetParam().term);
}

// NEAR(xyzzys keeps its parenthesis inside the quotes, so FTS5 reads it as text rather than as an
// operator; its stem "near(xyzzy" is lowercased like the others.
INSTANTIATE_TEST_SUITE_P(
    Table, KeywordTerm,
    ::testing::Values(TermCase{"plan", "\"plan\""},
                      TermCase{"Running", "(\"Running\" OR \"runn\"*)"},
                      TermCase{"ran", "(\"ran\" OR \"run\" OR \"running\")"},
                      TermCase{"went", "(\"went\" OR \"go\" OR \"gone\" OR \"going\")"},
                      TermCase{"read", "(\"read\" OR \"reading\")"},
                      TermCase{"Reading", "(\"Reading\" OR \"read\"*)"},
                      TermCase{"notes", "(\"notes\" OR \"not\"*)"},
                      TermCase{"meetings", "(\"meetings\" OR \"meeting\"*)"},
                      // Names from the graph may hold anything: quotes go, the
                      // rest stays literal inside the string.
                      TermCase{"Ev\"il", "\"Evil\""},
                      TermCase{"NEAR(xyzzys", "(\"NEAR(xyzzys\" OR \"near(xyzzy\"*)"},
                      TermCase{"text:", "\"text:\""}, TermCase{"((", ""},
                      TermCase{"\"\"", ""}));

// FTS5 reads an expression up to its first NUL: one inside a name from the
// graph would leave its string unterminated and the keyword source empty.
TEST(KeywordTermNul, NulBytesAreLeftOutAndTheTermStillMatches) {
  // Building from a length keeps the embedded NUL; constructing from a const char* would stop at
  // "Ali".
  const std::string word("Ali\0ce", 6);
  EXPECT_EQ(recall::keyword_term(word), "\"Alice\"");
  // A real FTS5 table shows that the cleaned term still matches; "Alice" finds "alice" because the
  // default unicode61 tokenizer folds case.
  auto conn = must(sqlite::Connection::open(":memory:"));
  must(conn.execute_batch("CREATE VIRTUAL TABLE t USING fts5(text);"
                          "INSERT INTO t(text) VALUES ('alice and bob');"));
  auto stmt = must(conn.prepare("SELECT rowid FROM t WHERE t MATCH ?1"));
  must(stmt.bind(1, recall::keyword_term(word)));
  // step() returning true means a row matched.
  EXPECT_TRUE(must(stmt.step()));
}

// ---- Hit lists ----

TEST(HitLists, MergeAndFilter) {
  // The first list keeps its order and the second list's new rids are appended in their order; the
  // second call shows that repeats inside the second list are not removed, so only rids already in
  // the first list are skipped.
  EXPECT_EQ(recall::merge_hits({"a", "b"}, {"b", "c", "a", "d"}), (Words{"a", "b", "c", "d"}));
  EXPECT_EQ(recall::merge_hits({}, {"x", "x"}), (Words{"x", "x"}));
  EXPECT_EQ(recall::without_known({"a", "b", "c"}, {"b"}), (Words{"a", "c"}));
}

TEST(HitLists, ReadRidsSkipsNonTextAndStopsAtAnError) {
  // The rows yield "r1", the integer 42, "r3", then a malformed-JSON error from json_extract at
  // row 4, and "r5" after it.
  auto conn = must(sqlite::Connection::open(":memory:"));
  auto stmt = must(conn.prepare(
      "SELECT CASE WHEN x = 2 THEN 42 WHEN x = 4 THEN json_extract('not json', '$') "
      "ELSE 'r' || x END FROM (SELECT 1 AS x UNION ALL SELECT 2 UNION ALL SELECT 3 "
      "UNION ALL SELECT 4 UNION ALL SELECT 5)"));
  // 42 is skipped because it is not text, the error ends the read without a failure being
  // returned, and r5 is never reached.
  EXPECT_EQ(recall::read_rids(stmt), (Words{"r1", "r3"}));
}

// ---- Graph data steps ----

TEST(GraphSteps, EntityWeights) {
  // "Alice" and "alice" share one lowercase key, so four matches give three weights; the entry
  // with a count of 0 still gets a weight.
  const std::vector<GraphIndex::EntityMatch> matches = {
      {"Alice", "person", 3}, {"alice", "person", 1}, {"Zero", "unknown", 0}, {"Big", "tech", 100}};
  const auto w = recall::query_entity_weights(matches);
  EXPECT_EQ(w.size(), 3u);
  EXPECT_EQ(w.at("alice"), 1.0);
  EXPECT_EQ(w.at("zero"), 1.0);
  EXPECT_NEAR(w.at("big"), 0.178, 5e-4);
  EXPECT_NEAR(recall::query_entity_weights(std::vector<GraphIndex::EntityMatch>{{"x", "p", 3}})
                  .at("x"),
              0.477, 5e-4);
}

TEST(GraphSteps, PriorsApplyStatusAndEveryFilter) {
  // Every rid except "none" is linked to Bob, and "gone" gets no cache row, so the list covers a
  // missing link, a missing row and each filter.
  GraphIndex graph;
  graph.add_entity("Bob", "person");
  for (const char* rid : {"near", "none", "consolidated", "other_ns", "other_domain", "gone"}) {
    if (std::string(rid) != "none") graph.link_memory(rid, "Bob");
  }
  // A row that passes the default options; the updates below each break one condition: status,
  // namespace or domain.
  auto row = [](double importance) {
    ScoringRow r;
    r.importance = importance;
    r.consolidation_status = "active";
    r.memory_type = "episodic";
    r.namespace_ = "default";
    r.domain = "general";
    r.source = "user";
    return r;
  };
  ScoringCache cache;
  cache.insert_or_assign("near", row(0.5));
  cache.insert_or_assign("none", row(0.5));
  cache.insert_or_assign("consolidated", row(0.5));
  cache.update("consolidated", [](ScoringRow& r) { r.consolidation_status = "consolidated"; });
  cache.insert_or_assign("other_ns", row(0.5));
  cache.update("other_ns", [](ScoringRow& r) { r.namespace_ = "work"; });
  cache.insert_or_assign("other_domain", row(0.5));
  cache.update("other_domain", [](ScoringRow& r) { r.domain = "health"; });
  // Bob is reached at depth 1 with strength 0.8; for the linked rids graph_proximity comes to 0.2
  // here, as the expected prior shows.
  const GraphIndex::ExpansionMap expansion = {{"Bob", {1, 0.8}}};
  const std::vector<std::string_view> rids = {"near",     "none",         "consolidated",
                                              "other_ns", "other_domain", "gone"};

  RecallOptions o;
  o.namespace_ = "default";
  o.domain = "general";
  std::vector<recall::LinkedMemory> linked;
  for (std::string_view rid : rids) {
    // Each entry carries the rid, its cache slot and its proximity; "gone" has no row, and it
    // drops out of the priors.
    linked.push_back({rid, cache.slot_of(rid), graph.graph_proximity(rid, expansion)});
  }
  auto priors = recall::graph_candidate_priors(linked, cache, o);
  ASSERT_EQ(priors.size(), 2u);
  EXPECT_EQ(priors[0].rid, "near");
  // The prior is (0.7 × proximity + 0.3) × importance: (0.7 × 0.2 + 0.3) × 0.5 = 0.22 for "near",
  // and with proximity 0 it is 0.3 × 0.5 = 0.15 for "none".
  EXPECT_DOUBLE_EQ(priors[0].prior, (0.7 * 0.2 + 0.3) * 0.5);
  EXPECT_EQ(priors[1].rid, "none");  // proximity 0: 0.3 x importance
  EXPECT_DOUBLE_EQ(priors[1].prior, 0.3 * 0.5);
  // Allowing consolidated rows brings "consolidated" back; the namespace and domain filters still
  // remove the other two.
  o.include_consolidated = true;
  EXPECT_EQ(recall::graph_candidate_priors(linked, cache, o).size(), 3u);
}

TEST(GraphSteps, ReachedEntitiesAgreeWithTheGraphIndex) {
  GraphIndex graph;
  graph.link_memory("m1", "Bob");
  graph.link_memory("m1", "Carol");
  graph.link_memory("m2", "Carol");
  graph.link_memory("m2", "Dan");
  graph.link_memory("m3", "Eve");
  graph.link_memory("m4", "Dan");
  graph.link_memory("m4", "Bob");
  // The map holds Zed, which the graph does not know, and Dan with a negative strength; the
  // proximity of ReachedEntities must match GraphIndex on such input too.
  const GraphIndex::ExpansionMap expansion = {
      {"Bob", {0, 1.0}}, {"Carol", {1, 0.9}}, {"Dan", {2, -0.5}}, {"Zed", {1, 1.0}}};
  // Carol and Bob share a weight of 0.4, which sets up the tie that strongest() resolves below.
  const recall::EntityWeights weights = {{"carol", 0.4}, {"dan", 0.9}, {"bob", 0.4}};
  const recall::ReachedEntities reach(graph, expansion, weights);
  // "none" has no links and m3 links only to Eve, who is not in the map; both must agree with the
  // index as well.
  for (const char* rid : {"m1", "m2", "m3", "m4", "none"}) {
    EXPECT_EQ(reach.proximity(graph.entity_ids_for_memory(rid)),
              graph.graph_proximity(rid, expansion))
        << rid;
  }
  // Largest weight wins; between equal weights the first linked stays.
  const auto m1 = reach.strongest(graph.entity_ids_for_memory("m1"));
  ASSERT_TRUE(m1);
  EXPECT_EQ(graph.names()[m1->first], "Bob");
  EXPECT_EQ(m1->second, 0.4);
  // m2 links to Carol at 0.4 and Dan at 0.9, so Dan wins on weight; m3's Eve has no weight, so
  // there is no strongest.
  EXPECT_EQ(graph.names()[reach.strongest(graph.entity_ids_for_memory("m2"))->first], "Dan");
  EXPECT_FALSE(reach.strongest(graph.entity_ids_for_memory("m3")));
}

TEST(GraphSteps, LinkedMemoriesOfReachedEntitiesOnce) {
  GraphIndex graph;
  graph.link_memory("m2", "Bob");
  graph.link_memory("m1", "Bob");
  graph.link_memory("m1", "Carol");
  graph.link_memory("m3", "Carol");
  graph.link_memory("m4", "Dan");
  // Eve is a hit with no memories, and Dan is not a hit, so m4 must not appear.
  const std::vector<GraphIndex::BfsHit> hits = {{"Bob", 0, 1.0}, {"Carol", 1, 0.5}, {"Eve", 1, 0.5}};
  auto linked = recall::linked_memories(graph, hits);
  // Sorted before comparing, because only which memories appear is checked; m1, reached through
  // both Bob and Carol, must appear once.
  std::sort(linked.begin(), linked.end());
  EXPECT_EQ(linked, (std::vector<std::string_view>{"m1", "m2", "m3"}));
  const auto map = recall::expansion_map(hits);
  // Each hit maps by name to its (depth, strength) pair.
  EXPECT_EQ(map.at("Carol"), std::make_pair(uint8_t{1}, 0.5));
}

TEST(GraphSteps, BestPriorsLargestFirstTiesByRidNaNLast) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<recall::GraphPrior> priors = {
      {"d", 0.2}, {"c", nan}, {"b", 0.5}, {"e", 0.2}, {"a", 0.2}, {"f", nan}};
  auto names = [](const std::vector<recall::GraphPrior>& list) {
    std::vector<std::string_view> out;
    for (const auto& gp : list) out.push_back(gp.rid);
    return out;
  };
  // Largest first, then a, d and e, which tie at 0.2, in rid order, then the NaN priors c and f,
  // also in rid order; the limit cuts from the end, and 0 gives nothing.
  EXPECT_EQ(names(recall::best_graph_priors(priors, 10)),
            (std::vector<std::string_view>{"b", "a", "d", "e", "c", "f"}));
  EXPECT_EQ(names(recall::best_graph_priors(priors, 3)),
            (std::vector<std::string_view>{"b", "a", "d"}));
  EXPECT_TRUE(recall::best_graph_priors(priors, 0).empty());
}

// The per-term keyword statement is skipped only when no cached row could
// pass its test; one row that could keeps it.
struct PerTermCase {
  // Each case describes the second cached row and the options; `runs` is the answer
  // any_per_term_row must give with that row present.
  const char* name;
  double importance;
  const char* status;
  const char* type;
  const char* ns;
  std::optional<std::string> type_filter;
  std::optional<std::string> ns_filter;
  bool runs;
};

class PerTermRows : public ::testing::TestWithParam<PerTermCase> {};

TEST_P(PerTermRows, SkippedOnlyWhenNoRowCouldPass) {
  const PerTermCase& c = GetParam();
  ScoringCache cache;
  // The test requires importance strictly above 0.5 (as every_row below spells out), so this row
  // alone never passes; after the erase it must give false.
  ScoringRow plain;  // never passes: importance 0.5 exactly
  plain.importance = 0.5;
  plain.consolidation_status = "active";
  plain.memory_type = "episodic";
  plain.namespace_ = "default";
  cache.insert_or_assign("plain", plain);
  ScoringRow row = plain;
  row.importance = c.importance;
  row.consolidation_status = c.status;
  row.memory_type = c.type;
  row.namespace_ = c.ns;
  cache.insert_or_assign("row", row);
  RecallOptions o;
  o.memory_type = c.type_filter;
  o.namespace_ = c.ns_filter;
  EXPECT_EQ(recall::any_per_term_row(cache, o), c.runs);
  cache.erase("row");
  EXPECT_FALSE(recall::any_per_term_row(cache, o));
}

// The smallest double above 0.5, so the "above" case sits right on the strict bound.
const double kJustAboveHalf = std::nextafter(0.5, 1.0);
// NaN fails because any comparison with it is false; type_unknown names a type no row has, so the
// filter rejects both rows.
INSTANTIATE_TEST_SUITE_P(
    Cases, PerTermRows,
    ::testing::Values(
        PerTermCase{"above", kJustAboveHalf, "active", "episodic", "default", {}, {}, true},
        PerTermCase{"at_half", 0.5, "active", "episodic", "default", {}, {}, false},
        PerTermCase{"nan", std::nan(""), "active", "episodic", "default", {}, {}, false},
        PerTermCase{"consolidated", 0.9, "consolidated", "episodic", "default", {}, {}, false},
        PerTermCase{"type_match", 0.9, "active", "semantic", "default", "semantic", {}, true},
        PerTermCase{"type_other", 0.9, "active", "semantic", "default", "episodic", {}, false},
        PerTermCase{"type_unknown", 0.9, "active", "semantic", "default", "nobody", {}, false},
        PerTermCase{"ns_match", 0.9, "active", "episodic", "team", {}, "team", true},
        PerTermCase{"ns_other", 0.9, "active", "episodic", "team", {}, "default", false}),
    [](const ::testing::TestParamInfo<PerTermCase>& info) { return std::string(info.param.name); });

// Runs of rows whose importances are all at most 0.5 are passed over by
// their maxima; the answer must still be the row-by-row one when rows sit
// outside the maxima's domain, are lowered after a larger value, are
// removed, or come back in a freed slot.
TEST(PerTermRowsByRun, AgreeWithEveryRowRead) {
  // A fixed seed so that a failing round can be reproduced.
  std::mt19937_64 rng(11);
  // 0.5 appears three times to weight the draw toward rows that never pass; NaN and infinity test
  // the comparison at its extremes.
  const std::vector<double> importances = {0.2, 0.5, 0.5, 0.5, kJustAboveHalf, 0.9,
                                           std::nan(""), std::numeric_limits<double>::infinity()};
  const auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const auto random_row = [&] {
    ScoringRow row;
    row.importance = importances[pick(importances.size())];
    // A half-life of 0 is outside the maxima's domain.
    row.half_life = pick(8) == 0 ? 0.0 : 3600.0;
    row.consolidation_status = pick(6) == 0 ? "consolidated" : "active";
    row.memory_type = pick(3) == 0 ? "semantic" : "episodic";
    row.namespace_ = pick(3) == 0 ? "team" : "default";
    return row;
  };
  // The reference answer: every live slot is tested with the same rules, one row at a time, so any
  // shortcut in any_per_term_row must agree with it.
  const auto every_row = [](const ScoringCache& cache, const RecallOptions& o) {
    for (ScoringCache::Slot s = 0; s < cache.slot_count(); ++s) {
      if (!cache.live(s)) continue;
      const ScoringRow row = cache.row_at(s);
      if (row.consolidation_status != "active" || !(row.importance > 0.5)) continue;
      if (o.memory_type && row.memory_type != *o.memory_type) continue;
      if (o.namespace_ && row.namespace_ != *o.namespace_) continue;
      return true;
    }
    return false;
  };
  std::vector<RecallOptions> filters(3);
  filters[1].memory_type = "semantic";
  filters[2].namespace_ = "team";
  for (int round = 0; round < 200; ++round) {
    ScoringCache cache;
    // Mostly rows that never pass, so that whole runs can be passed over.
    const size_t n = 1 + pick(400);
    const size_t rare = 1 + pick(200);
    for (size_t i = 0; i < n; ++i) {
      ScoringRow row = random_row();
      if (pick(rare) != 0) row.importance = 0.5;
      cache.insert_or_assign("r" + std::to_string(i), row);
    }
    // Up to n − 1 random edits: an erase frees a slot, an update lowers a row after a larger value
    // was seen, and insert_or_assign replaces a row or brings a rid back, possibly into a freed
    // slot.
    for (size_t k = pick(n); k > 0; --k) {
      const std::string rid = "r" + std::to_string(pick(n));
      switch (pick(3)) {
        case 0:
          cache.erase(rid);
          break;
        case 1:
          cache.update(rid, [](ScoringRow& row) { row.importance = 0.2; });
          break;
        default:
          cache.insert_or_assign(rid, random_row());
      }
    }
    // Three option sets: no filter, type "semantic" and namespace "team".
    for (const RecallOptions& o : filters) {
      SCOPED_TRACE(round);
      EXPECT_EQ(recall::any_per_term_row(cache, o), every_row(cache, o));
    }
  }
}

// ---- Sources on a small corpus ----

class RecallSources : public ::testing::Test {
 protected:
  // Each test opens a new database in its own temporary directory.
  void SetUp() override { db_ = must(QuorbinDB::open_new(dir_.file("sources.db"), kDim)); }
  QuorbinDB& db() { return *db_; }

  // Records an episodic memory in namespace "default" and returns its rid; the defaults give
  // importance 0.5, neutral valence and domain "general".
  std::string add(const std::string& text, std::vector<float> v, double importance = 0.5,
                  double valence = 0.0, const std::string& domain = "general") {
    return must(testing::record(db(), text, "episodic", importance, valence, 604800.0,
                            json::Value::object(), v, "default", 0.8, domain, "user",
                            std::nullopt));
  }
  // Memories that take every vector hit of a recall of top_k `top_k`.
  void fill(size_t top_k, double cos, double importance) {
    // top_k × 20 + 5 fillers, so 25 for top_k 1 and 45 for top_k 2, each with the same cosine but
    // a different direction.
    for (size_t i = 0; i < top_k * 20 + 5; ++i) {
      add("lorem " + std::to_string(i), vec(cos, static_cast<int>(i)), importance);
    }
  }
  // skip defaults to true so that a recall does not reinforce memories and change what later
  // recalls see.
  std::vector<RecallResult> recall(const std::string& text, size_t top_k, bool expand = false,
                                   bool skip = true) {
    RecallOptions o;
    o.top_k = top_k;
    o.query_text = text;
    o.expand_entities = expand;
    o.skip_reinforce = skip;
    return must(db().recall(kQuery, o));
  }

  TempDir dir_;
  std::shared_ptr<QuorbinDB> db_;
};

TEST_F(RecallSources, RareWordFoundByKeywordDespiteAWeakVector) {
  // Fillers at cosine 0.95 outrank the target's 0.3 on vectors alone, so only the keyword source
  // can bring it in.
  fill(1, 0.95, 0.5);
  const std::string rid = add("zanzibar trip notes", vec(0.3, 0, 2));
  const auto results = recall("zanzibar", 1);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].rid, rid);
  EXPECT_EQ(results[0].text, "zanzibar trip notes");
  // Only the last three flags are compared, so flags added earlier by other steps do not matter.
  const std::vector<std::string> tail(results[0].why_retrieved.end() - 3,
                                      results[0].why_retrieved.end());
  EXPECT_EQ(tail, (Words{"keyword_match", "fts_sourced", "keyword_reserved"}));
}

TEST_F(RecallSources, IrregularFormFindsTheBaseForm) {
  fill(1, 0.95, 0.5);
  // "where" and "I" are dropped from the query, and "ran" expands to "run", which the stored text
  // holds.
  const std::string rid = add("I run along the river", vec(0.3, 0, 2));
  const auto results = recall("where I ran", 1);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].rid, rid);
  EXPECT_TRUE(has_flag(results[0], "keyword_match"));
}

TEST_F(RecallSources, KeywordBoostRaisesVectorHitsTheWordsAlsoFound) {
  // Both memories have a cosine of 0.9, so the score gap comes only from the keyword bonus.
  const std::string hit = add("quarterly budget review", vec(0.9));
  const std::string other = add("something else entirely", vec(0.9, 3));
  const auto results = recall("budget", 5);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].rid, hit);
  EXPECT_TRUE(has_flag(results[0], "keyword_match"));
  // Found by the vector search as well, so it is not marked as FTS-sourced.
  EXPECT_FALSE(has_flag(results[0], "fts_sourced"));
  EXPECT_FALSE(has_flag(results[1], "keyword_match"));
  // The bonus: max(1 - 0.9, 0.2) x 0.31.
  EXPECT_NEAR(results[0].score - results[1].score, 0.2 * 0.31, 1e-6);
}

TEST_F(RecallSources, KeywordOnlyCandidatesRespectEveryFilter) {
  // The only "zanzibar" memory is in domain "health", so the "general" filter must keep it out and
  // a filler fills the one place.
  fill(1, 0.95, 0.5);
  add("zanzibar in another domain", vec(0.3, 0, 2), 0.5, 0.0, "health");
  RecallOptions o;
  o.top_k = 1;
  o.query_text = "zanzibar";
  o.domain = "general";
  o.skip_reinforce = true;
  const auto results = must(db().recall(kQuery, o));
  ASSERT_EQ(results.size(), 1u);
  // rfind(…, 0) == 0 is a starts-with test on the text.
  EXPECT_EQ(results[0].text.rfind("lorem", 0), 0u);
}

TEST_F(RecallSources, EmotionalQuerySurfacesSameMoodMemories) {
  // 45 fillers at cosine 0.6 with importance 0; both mood memories are weaker on vectors, at 0.3.
  fill(2, 0.6, 0.0);
  const std::string glad = add("the garden party", vec(0.3, 0, 2), 0.6, 0.8);
  add("the funeral", vec(0.3, 0, 3), 0.6, -0.8);
  const auto results = recall("so happy and proud today", 2);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].rid, glad);
  EXPECT_EQ(results[0].why_retrieved.back(), "valence_match");
  // The negative-valence memory must not take the second place; a filler does.
  EXPECT_EQ(results[1].text.rfind("lorem", 0), 0u) << results[1].text;
  // A neutral query runs no valence sweep.
  for (const RecallResult& r : recall("the weather report", 2)) {
    EXPECT_FALSE(has_flag(r, "valence_match"));
  }
}

TEST_F(RecallSources, ColdFallbackFindsNeverRecalledMemoriesOnce) {
  // Fillers at cosine 0.2 with importance 0, against a target at 0.15 with importance 0.9 that no
  // vector hit or keyword search brings in.
  fill(1, 0.2, 0.0);
  const std::string rid = add("every single day", vec(0.15, 0, 2), 0.9);
  // "every" is a stop word of the keyword search but not of the cold query.
  auto results = recall("every", 1, false, /*skip=*/false);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].rid, rid);
  EXPECT_EQ(results[0].why_retrieved.back(), "cold_memory");
  // Reinforced once, it is never cold again.
  results = recall("every", 1);
  ASSERT_EQ(results.size(), 1u);
  // The second recall skips reinforcement, and a filler takes the one place.
  EXPECT_NE(results[0].rid, rid);
}

TEST_F(RecallSources, ColdCandidatesRespectTheTimeWindow) {
  fill(1, 0.2, 0.0);
  add("every single day", vec(0.15, 0, 2), 0.9);
  RecallOptions o;
  // A large top_k would admit every candidate; the window {0.0, 1.0} leaves none, so the cold
  // source must apply the window too.
  o.top_k = 30;
  o.query_text = "every";
  o.time_window = {{0.0, 1.0}};
  EXPECT_TRUE(must(db().recall(kQuery, o)).empty());
}

TEST_F(RecallSources, GraphExpansionReachesAPersonsMemories) {
  fill(2, 0.5, 0.0);
  const std::string rid = add("Bob fixed the build", vec(0.3, 0, 2), 0.65);
  // relate types Alice as a person, as the assertion below checks under the graph's shared lock.
  must(db().relate("Alice", "Bob", "knows", 0.8));
  {
    std::shared_lock lock(EngineTestAccess::graph_index_lock(db()));
    ASSERT_EQ(EngineTestAccess::graph_index(db()).entity_type("Alice"), std::optional<std::string>("person"));
  }
  const auto results = recall("what did Alice say", 2, /*expand=*/true);
  ASSERT_FALSE(results.empty());
  EXPECT_EQ(results[0].rid, rid);
  EXPECT_EQ(results[0].why_retrieved.back(), "graph-connected via Bob");
  // The expected proximity is 0.8f / 4.0 = 0.2, and its contribution is 0.3 × 0.2 = 0.06; 0.8f
  // keeps the float rounding that the stored strength carries.
  EXPECT_DOUBLE_EQ(results[0].scores.graph_proximity, 0.8f / 4.0);
  EXPECT_DOUBLE_EQ(results[0].contributions.graph_proximity, 0.3 * (0.8f / 4.0));

  for (const RecallResult& r : recall("what did Alice say", 2, /*expand=*/false)) {
    EXPECT_NE(r.rid, rid);
    EXPECT_EQ(r.scores.graph_proximity, 0.0);
  }
}

TEST_F(RecallSources, GraphBonusOfExistingCandidatesIsBounded) {
  // Both memories have a cosine of 0.8, so the score gap is the graph bonus alone.
  const std::string linked = add("Bob and the release", vec(0.8));
  const std::string plain = add("unrelated", vec(0.8, 5));
  must(db().relate("Alice", "Bob", "knows", 0.8));
  const auto results = recall("Alice", 5, /*expand=*/true);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].rid, linked);
  EXPECT_EQ(results[0].why_retrieved.back(), "graph-connected via Bob");
  // proximity 0.2 x g 0.2 (a person matched) x weight 1 = 0.04.
  EXPECT_NEAR(results[0].score - results[1].score, 0.04, 1e-6);
}

TEST_F(RecallSources, GraphExpansionFollowsAMemoryToAnotherCacheSlot) {
  const std::string linked = add("Bob and the release", vec(0.8));
  add("unrelated", vec(0.8, 5));
  must(db().relate("Alice", "Bob", "knows", 0.8));
  // This first recall makes the graph hold the memory's current slot.
  ASSERT_EQ(recall("Alice", 5, /*expand=*/true)[0].rid, linked);  // the graph remembers its slot
  // The memory moves to a new slot, and its old slot goes to another rid.
  ScoringRow row;
  {
    std::shared_lock lock(EngineTestAccess::scoring_cache_lock(db()));
    row = EngineTestAccess::scoring_cache(db()).at(linked);
  }
  // Removing linked and then inserting "stranger" and linked again moves linked to a different
  // slot, and the comment above has its old slot go to "stranger"; the expansion must follow the
  // rid and not the old slot.
  EngineTestAccess::cache_remove(db(), linked);
  EngineTestAccess::cache_insert(db(), "stranger", row);
  EngineTestAccess::cache_insert(db(), linked, row);
  const auto results = recall("Alice", 5, /*expand=*/true);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].rid, linked);
  EXPECT_EQ(results[0].why_retrieved.back(), "graph-connected via Bob");
  // The same 0.04 gap shows that the bonus went to the right row after the move.
  EXPECT_NEAR(results[0].score - results[1].score, 0.04, 1e-6);
}

TEST(RecallSourcesEncrypted, NoTextSourceRunsUnderADataKey) {
  TempDir dir;
  Key32 key{};
  key[0] = 9;
  auto db = must(QuorbinDB::new_encrypted(dir.file("enc.db"), kDim, key));
  // 25 fillers with importance 0 at cosine 0.2, against a target at 0.15 with importance 0.9.
  for (int i = 0; i < 25; ++i) {
    must(testing::record(*db, "lorem " + std::to_string(i), "episodic", 0.0, 0.0, 604800.0,
                    json::Value::object(), vec(0.2, i), "default", 0.8, "general", "user",
                    std::nullopt));
  }
  must(testing::record(*db, "zanzibar every day", "episodic", 0.9, 0.0, 604800.0, json::Value::object(),
                  vec(0.15, 0, 2), "default", 0.8, "general", "user", std::nullopt));
  // top_k 1: the 25 fillers take every vector hit; only a text source could
  // bring the last memory in.
  RecallOptions o;
  o.top_k = 1;
  o.query_text = "zanzibar every";
  const auto results = must(db->recall(kQuery, o));
  // Results still come from the vector search; only the text sources must stay silent.
  EXPECT_FALSE(results.empty());
  for (const RecallResult& r : results) {
    EXPECT_FALSE(has_flag(r, "keyword_match"));
    EXPECT_FALSE(has_flag(r, "fts_sourced"));
    EXPECT_FALSE(has_flag(r, "cold_memory"));
    EXPECT_NE(r.text, "zanzibar every day");
  }
}

class HostileQuery : public RecallSources, public ::testing::WithParamInterface<const char*> {};

TEST_P(HostileQuery, NeverRaisesNorDisablesKeywordSearch) {
  fill(1, 0.95, 0.5);
  // The same setup as RareWordFoundByKeywordDespiteAWeakVector, so only the keyword source can
  // find the target.
  const std::string rid = add("zanzibar trip notes", vec(0.3, 0, 2));
  // The rare word stands in every hostile text: keyword search still finds it.
  const auto results = recall(std::string("zanzibar ") + GetParam(), 1);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].rid, rid);
  EXPECT_TRUE(has_flag(results[0], "keyword_match"));
  // And the next plain query is unaffected.
  const auto next = recall("zanzibar", 1);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].rid, rid);
}

// Each entry is FTS5 or SQL syntax: open quotes, groups, NEAR, column filters, prefixes, dangling
// operators, carets, and a statement terminator.
INSTANTIATE_TEST_SUITE_P(Table, HostileQuery,
                         ::testing::Values("\"unbalanced", "(( ))", "NEAR(a b, 2)", "text:foo",
                                           "foo*", "a OR", "\"\" AND", "^start", "- x",
                                           "{text}: y", "NOT", "memories_fts MATCH",
                                           "'; DROP TABLE memories; --", "zanzibar*"));

TEST_F(RecallSources, HostileEntityNamesInGroupExpansion) {
  fill(1, 0.95, 0.5);
  const std::string rid = add("zanzibar trip notes", vec(0.3, 0, 2));
  // Each name related to Zed holds quotes, parentheses or FTS5 operators; the query names Zed, and
  // the keyword search must still find "zanzibar".
  must(db().relate("Zed", "Evil\" OR NEAR(x", "knows", 1.0));
  must(db().relate("Zed", "team*:text ((", "knows", 1.0));
  must(db().relate("Zed", "\"\" )", "knows", 1.0));
  const auto results = recall("zanzibar team Zed", 1);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].rid, rid);
  EXPECT_TRUE(has_flag(results[0], "keyword_match"));
}

// Runs the reader twice and the writer once, all at the same time.
void two_readers_and_a_writer(const std::function<void()>& reader,
                              const std::function<void()>& writer) {
  // The threads start as soon as they are constructed, and all three are joined before returning
  // so the captured references outlive them.
  std::thread r1(reader), r2(reader), w(writer);
  r1.join();
  r2.join();
  w.join();
}

// Graph expansion holds the graph read lock while it reads embeddings; with
// no read pool that read goes through the writer mutex. Writers that relate,
// record and forget at the same time must neither deadlock with it nor break it.
TEST(RecallConcurrency, GraphExpansionAlongsideWritersWithoutReadPool) {
  TempDir dir;
  ::setenv("QUORBINDB_READ_POOL", "0", 1);
  auto db = must(QuorbinDB::open_new(dir.file("busy.db"), kDim));
  ::unsetenv("QUORBINDB_READ_POOL");
  ASSERT_EQ(db->read_pool_size(), 0u);
  must(db->relate("Alice", "Bob", "knows", 0.8));
  for (int i = 0; i < 30; ++i) {
    must(testing::record(*db, "Bob note " + std::to_string(i), "episodic", 0.6, 0.0, 604800.0,
                    json::Value::object(), vec(0.3, i), "default", 0.8, "general", "user",
                    std::nullopt));
  }

  // Atomic because all three threads may set it.
  std::atomic<bool> failed{false};
  auto reader = [&] {
    RecallOptions o;
    o.top_k = 3;
    o.query_text = "what did Alice and the team say";
    o.expand_entities = true;
    for (int i = 0; i < 40; ++i) {
      // Every other recall also reinforces, so the readers write as well as read.
      o.skip_reinforce = i % 2 == 0;
      if (!db->recall(kQuery, o).ok()) failed = true;
    }
  };
  auto writer = [&] {
    for (int i = 0; i < 40; ++i) {
      const std::string name = "Person" + std::to_string(i);
      // Each round adds a relation to Bob, records a memory and forgets it, touching both the
      // graph and the memory store.
      if (!db->relate("Bob", name, "knows", 0.5).ok()) failed = true;
      auto rid = testing::record(*db, name + " was here", "episodic", 0.6, 0.0, 604800.0,
                            json::Value::object(), vec(0.4, i), "default", 0.8, "general", "user",
                            std::nullopt);
      if (!rid.ok() || !db->forget(*rid).ok()) failed = true;
    }
  };
  two_readers_and_a_writer(reader, writer);
  EXPECT_FALSE(failed);
}

// The importance sweep keeps the rows it selected while it reads their
// vectors outside the cache's lock; a writer forgetting important memories
// at the same time must not leave it reading a removed row (the sanitizer
// build would report it), nor return one the sweep could no longer score.
TEST(RecallConcurrency, ImportanceSweepAlongsideForgetting) {
  TempDir dir;
  auto db = must(QuorbinDB::open_new(dir.file("sweep.db"), kDim));
  // Importance 0.9, so these memories are candidates for the importance sweep.
  auto important = [&](const std::string& text, int i) {
    return testing::record(*db, text, "episodic", 0.9, 0.0, 604800.0, json::Value::object(), vec(0.5, i),
                      "default", 0.8, "general", "user", std::nullopt);
  };
  for (int i = 0; i < 60; ++i) must(important("kept " + std::to_string(i), i));

  std::atomic<bool> failed{false};
  auto reader = [&] {
    RecallOptions o;
    o.top_k = 5;
    o.skip_reinforce = true;
    for (int i = 0; i < 60; ++i) {
      auto results = db->recall(kQuery, o);
      // The 60 "kept" memories are never forgotten, so an empty result is also counted as a
      // failure.
      if (!results.ok() || results->empty()) failed = true;
    }
  };
  auto writer = [&] {
    for (int i = 0; i < 60; ++i) {
      auto rid = important("gone " + std::to_string(i), i);
      // Each memory is forgotten right after it is recorded, so the sweep may select a row that is
      // removed while it reads vectors.
      if (!rid.ok() || !db->forget(*rid).ok()) failed = true;
    }
  };
  two_readers_and_a_writer(reader, writer);
  EXPECT_FALSE(failed);
}

}  // namespace
}  // namespace quorbindb
