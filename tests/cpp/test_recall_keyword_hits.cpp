// The keyword source's hit lists against the two statements they replace:
// the same rids in the same order, ties of equal rank or importance
// included, under every filter, on a store of equal importances (where rows
// are looked up only as far as the lists need) and on one of mixed ones.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/engine/quorbindb.h"
#include "core/engine/recall.h"
#include "core/engine/recall_keyword.h"
#include "core/engine/recall_match_walk.h"
#include "core/engine/recall_rank_gate.h"
#include "tests/cpp/engine_fixture.h"

namespace quorbindb {
namespace {

using testing::must;
using testing::TempDir;
using Rids = std::vector<std::string>;
using Outcome = recall::KeywordPass::Outcome;

constexpr size_t kDim = 8;

// The statements, filters bound as the keyword source binds them.
Rids statement_rids(QuorbinDB& db, const std::string& condition, const std::string& order,
                    const std::string& expression, std::optional<double> threshold,
                    const RecallOptions& o) {
  std::string sql =
      "SELECT m.rid FROM memories m JOIN memories_fts ON memories_fts.rowid = m.rowid WHERE "
      "memories_fts MATCH ?1 AND m.consolidation_status = 'active' " + condition;
  int next = threshold ? 3 : 2;
  if (o.memory_type) sql += "AND m.type = ?" + std::to_string(next++) + " ";
  if (o.namespace_) sql += "AND m.namespace = ?" + std::to_string(next) + " ";
  sql += order;
  ConnectionGuard conn = db.read_conn();
  auto stmt = must(conn->prepare(sql));
  int index = 0;
  must(stmt.bind(++index, expression));
  if (threshold) must(stmt.bind(++index, *threshold));
  if (o.memory_type) must(stmt.bind(++index, *o.memory_type));
  if (o.namespace_) must(stmt.bind(++index, *o.namespace_));
  return recall::read_rids(stmt);
}

Rids ranked_statement(QuorbinDB& db, const std::string& expression, size_t limit,
                      const RecallOptions& o) {
  return statement_rids(db, "", "ORDER BY rank * (0.5 + m.importance) LIMIT " +
                                    std::to_string(limit), expression, std::nullopt, o);
}

Rids important_statement(QuorbinDB& db, const std::string& expression, double threshold,
                         const RecallOptions& o) {
  return statement_rids(db, "AND m.importance > ?2 ", "ORDER BY m.importance DESC LIMIT 100",
                        expression, threshold, o);
}

class KeywordHitsCorpus : public ::testing::TestWithParam<bool> {
 protected:
  // With `flat`, every memory has importance 0.5; otherwise importances
  // repeat over a few values, so both lists hold ties and distinct keys.
  void SetUp() override {
    db_ = must(QuorbinDB::open_new(dir_.file("hits.db"), kDim));
    const bool flat = GetParam();
    // Whole numbers among them: stored as integers, read back as reals.
    const std::vector<double> mixed = {0.5, 0.9, 0.2, 0.5, 1.0, 0.35, 0.0, 0.7, 0.9};
    // A rid that is not text, first in index order among equal ranks.
    testing::exec_sql(db(),
                      "INSERT INTO memories (rid, text, created_at, updated_at, last_access) "
                      "VALUES (x'ff00', 'zanzibar trip notes', 0, 0, 0)");
    const std::vector<std::string> texts = {
        "zanzibar trip notes", "zanzibar trip", "notes on the zanzibar trip and its long ferry",
        "trip planning notes", "zanzibar", "zanzibar zanzibar spice market", "ferry schedule"};
    for (int i = 0; i < 84; ++i) {
      const std::string& text = texts[static_cast<size_t>(i) % texts.size()];
      const double importance = flat ? 0.5 : mixed[static_cast<size_t>(i / 3) % mixed.size()];
      const std::string type = i % 5 == 0 ? "semantic" : "episodic";
      const std::string ns = i % 4 == 0 ? "team" : "default";
      const std::string rid = must(testing::record(
          db(), text, type, importance, 0.0, 604800.0, json::Value::object(),
          testing::sine_vector(kDim, static_cast<float>(i)), ns, 0.8, "general", "user",
          std::nullopt));
      if (i % 9 == 4) {
        testing::exec_sql(db(), "UPDATE memories SET consolidation_status = 'consolidated' "
                                "WHERE rid = '" + rid + "'");
      }
    }
  }
  QuorbinDB& db() { return *db_; }

  TempDir dir_;
  std::shared_ptr<QuorbinDB> db_;
};

std::vector<RecallOptions> filters() {
  std::vector<RecallOptions> all(4);
  all[1].memory_type = "semantic";
  all[2].namespace_ = "team";
  all[3].memory_type = "episodic";
  all[3].namespace_ = "default";
  return all;
}

const std::vector<std::string> kExpressions = {
    "\"zanzibar\"", "\"zanzibar\" OR \"trip\" OR \"notes\"", "\"zanzibar\" AND \"notes\"",
    "(\"trip\" OR \"tri\"*) OR \"ferry\"", "\"nothing\""};

TEST_P(KeywordHitsCorpus, RankedListsAsTheStatementOrdersThem) {
  for (const RecallOptions& o : filters()) {
    for (const std::string& expression : kExpressions) {
      for (size_t limit : {1u, 3u, 5u, 30u, 200u}) {
        SCOPED_TRACE(expression + " limit " + std::to_string(limit) + " type " +
                     o.memory_type.value_or("-") + " ns " + o.namespace_.value_or("-"));
        const recall::KeywordPass pass =
            recall::keyword_pass(db(), expression, {true, false, limit}, {0.5, 0.5}, o);
        ASSERT_EQ(pass.outcome, Outcome::kDone);
        EXPECT_EQ(pass.hits.ranked, ranked_statement(db(), expression, limit, o));
        EXPECT_TRUE(pass.hits.important.empty());
      }
    }
  }
}

TEST_P(KeywordHitsCorpus, ImportantListsAsTheStatementOrdersThem) {
  for (const RecallOptions& o : filters()) {
    for (const std::string& expression : kExpressions) {
      // 0.5 and 0.35 equal some importances: only those above pass.
      for (double threshold : {0.25, 0.35, 0.5, 0.95}) {
        SCOPED_TRACE(expression + " threshold " + std::to_string(threshold) + " type " +
                     o.memory_type.value_or("-") + " ns " + o.namespace_.value_or("-"));
        const recall::KeywordPass pass = recall::keyword_pass(
            db(), expression, {false, true, 0}, {threshold, threshold}, o);
        ASSERT_EQ(pass.outcome, Outcome::kDone);
        EXPECT_EQ(pass.hits.important, important_statement(db(), expression, threshold, o));
        EXPECT_TRUE(pass.hits.ranked.empty());
      }
    }
  }
}

TEST_P(KeywordHitsCorpus, BothListsOfOnePassShareTheirLookups) {
  const RecallOptions o;
  for (const std::string& expression : kExpressions) {
    SCOPED_TRACE(expression);
    const recall::KeywordPass pass =
        recall::keyword_pass(db(), expression, {true, true, 5}, {0.35, 0.35}, o);
    ASSERT_EQ(pass.outcome, Outcome::kDone);
    EXPECT_EQ(pass.hits.ranked, ranked_statement(db(), expression, 5, o));
    EXPECT_EQ(pass.hits.important, important_statement(db(), expression, 0.35, o));
  }
}

size_t match_count(QuorbinDB& db, const std::string& expression) {
  ConnectionGuard conn = db.read_conn();
  auto stmt = must(conn->prepare("SELECT count(*) FROM memories_fts WHERE memories_fts MATCH ?1"));
  must(stmt.bind(1, expression));
  EXPECT_TRUE(must(stmt.step()));
  return static_cast<size_t>(stmt.column_int64(0));
}

TEST_P(KeywordHitsCorpus, RankedOnlyFromEnoughMatches) {
  const RecallOptions o;
  for (const std::string& expression :
       {std::string("\"ferry\" AND \"long\""), std::string("\"spice\" AND \"ferry\"")}) {
    const size_t matches = match_count(db(), expression);
    for (size_t from : {size_t{1}, matches, matches + 1}) {
      SCOPED_TRACE(expression + " from " + std::to_string(from));
      const recall::KeywordPass pass =
          recall::keyword_pass(db(), expression, {true, true, 30, from}, {0.25, 0.25}, o);
      ASSERT_EQ(pass.outcome, Outcome::kDone);
      const Rids statement = ranked_statement(db(), expression, 30, o);
      EXPECT_EQ(pass.hits.ranked, matches >= from ? statement : Rids{});
      EXPECT_EQ(pass.hits.important, important_statement(db(), expression, 0.25, o));
    }
  }
}

TEST_P(KeywordHitsCorpus, MoreMatchesThanTheImportantListHolds) {
  // 150 more memories of one text, more than 100 of them passing; with mixed
  // importances the last ones, the most important, must not be missed.
  for (int i = 0; i < 150; ++i) {
    const double importance = GetParam() || i < 130 ? 0.5 : 0.8;
    must(testing::record(db(), "lighthouse keeper log", "episodic", importance, 0.0, 604800.0,
                         json::Value::object(), testing::sine_vector(kDim, 100.0f + i),
                         "default", 0.8, "general", "user", std::nullopt));
  }
  const RecallOptions o;
  const recall::KeywordPass pass =
      recall::keyword_pass(db(), "\"lighthouse\"", {true, true, 30}, {0.25, 0.25}, o);
  ASSERT_EQ(pass.outcome, Outcome::kDone);
  EXPECT_EQ(pass.hits.important.size(), 100u);
  EXPECT_EQ(pass.hits.important, important_statement(db(), "\"lighthouse\"", 0.25, o));
  EXPECT_EQ(pass.hits.ranked, ranked_statement(db(), "\"lighthouse\"", 30, o));
}

TEST_P(KeywordHitsCorpus, AnImportanceBetweenTheBoundsAsksForTheExactThreshold) {
  const RecallOptions o;
  // Every importance of the corpus lies at or below 1; 0.5 lies between.
  EXPECT_EQ(recall::keyword_pass(db(), "\"zanzibar\"", {false, true, 0}, {0.45, 0.55}, o).outcome,
            Outcome::kNeedsExactThreshold);
  // Bounds no importance lies between settle every comparison.
  const recall::KeywordPass above =
      recall::keyword_pass(db(), "\"zanzibar\"", {false, true, 0}, {1.0, 1.2}, o);
  EXPECT_EQ(above.outcome, Outcome::kDone);
  EXPECT_TRUE(above.hits.important.empty());
}

TEST_P(KeywordHitsCorpus, AnImportanceThatIsNoNumberLeavesItToTheStatements) {
  testing::exec_sql(db(),
                    "INSERT INTO memories (rid, text, created_at, updated_at, last_access, "
                    "importance) VALUES ('odd', 'zanzibar odd', 0, 0, 0, 'high')");
  const RecallOptions o;
  EXPECT_EQ(recall::keyword_pass(db(), "\"zanzibar\"", {true, true, 5}, {0.35, 0.35}, o).outcome,
            Outcome::kUnusable);
  // A memory of the engine's own is still found by recall through them.
  RecallOptions text;
  text.top_k = 5;
  text.query_text = "zanzibar";
  text.skip_reinforce = true;
  const std::vector<RecallResult> results =
      must(db().recall(testing::sine_vector(kDim, 1.0f), text));
  bool keyword = false;
  for (const RecallResult& r : results) {
    for (const std::string& why : r.why_retrieved) keyword = keyword || why == "keyword_match";
  }
  EXPECT_TRUE(keyword);
}

TEST_P(KeywordHitsCorpus, ARejectedExpressionIsLeftToTheStatements) {
  const RecallOptions o;
  EXPECT_EQ(recall::keyword_pass(db(), "\"unbalanced", {true, true, 5}, {0.35, 0.35}, o).outcome,
            Outcome::kUnusable);
}

INSTANTIATE_TEST_SUITE_P(Importances, KeywordHitsCorpus, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Equal" : "Mixed");
                         });

// ---- The rank gate, on a corpus of many matches ----

// Documents of 1 to 30 words (a few of over 130) over a skewed vocabulary, so that expressions
// match from a few to most of them, at all lengths (a word's last offset
// says little of its document's size), some words repeated.
class GatedRanks : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = must(QuorbinDB::open_new(dir_.file("gated.db"), kDim));
    std::mt19937_64 rng(11);
    const std::vector<std::string> words = {"amber", "basalt", "cedar", "delta", "ember",
                                            "fjord", "granite", "harbor", "island", "juniper",
                                            "kelp", "lagoon", "marsh", "nectar", "oasis"};
    const std::vector<double> importances = {0.5, 0.2, 0.9, 0.5, 0.0, 1.0, 0.7};
    std::geometric_distribution<size_t> pick(0.25);
    std::uniform_int_distribution<int> length(1, 30);
    for (int i = 0; i < 600; ++i) {
      std::string text;
      // A few long ones: sizes past one byte of the size table's varints.
      const int n = i % 97 == 3 ? 130 + i / 3 : length(rng);
      for (int w = 0; w < n; ++w) {
        if (w > 0) text += ' ';
        text += words[std::min(pick(rng), words.size() - 1)];
      }
      const std::string rid = must(testing::record(
          db(), text, i % 3 == 0 ? "semantic" : "episodic", importances[rng() % importances.size()],
          0.0, 604800.0, json::Value::object(), testing::sine_vector(kDim, static_cast<float>(i)),
          i % 4 == 0 ? "team" : "default", 0.8, "general", "user", std::nullopt));
      if (i % 11 == 5) {
        testing::exec_sql(db(), "UPDATE memories SET consolidation_status = 'consolidated' "
                                "WHERE rid = '" + rid + "'");
      }
    }
  }
  QuorbinDB& db() { return *db_; }

  TempDir dir_;
  std::shared_ptr<QuorbinDB> db_;
};

const std::vector<std::string> kGatedExpressions = {
    "\"amber\"",
    "\"amber\" OR \"basalt\"",
    "\"kelp\" OR \"amber\" OR \"oasis\"",
    "\"delta\" OR \"del\"* OR \"granite\"",
    "\"amber\" AND \"basalt\"",
    "\"cedar\" OR (\"ember\" AND \"fjord\")",
    "\"oasis\" OR \"nectar\"",
};

// Each match's score bound beside the index's own score, for every match.
std::vector<std::pair<double, double>> scores_and_bounds(QuorbinDB& db,
                                                         const std::string& expression,
                                                         recall::RankGate::Report what) {
  ConnectionGuard conn = db.read_conn();
  auto stmt = must(conn->prepare(
      "SELECT rank, quorbin_rank_gate(memories_fts, ?2) FROM memories_fts "
      "WHERE memories_fts MATCH ?1"));
  recall::RankGate gate(0.5, 1.5);
  gate.report(what);
  must(stmt.bind(1, expression));
  must(stmt.bind_pointer(2, &gate, recall::kRankGatePointer));
  std::vector<std::pair<double, double>> out;
  while (must(stmt.step())) {
    EXPECT_EQ(stmt.column_type(1), SQLITE_FLOAT);
    out.emplace_back(-stmt.column_double(0), stmt.column_double(1));
  }
  return out;
}

TEST_F(GatedRanks, TheLeastSizeBoundsEveryMatchsScore) {
  for (const std::string& expression : kGatedExpressions) {
    SCOPED_TRACE(expression);
    const auto matches =
        scores_and_bounds(db(), expression, recall::RankGate::Report::kLeastSizeBound);
    ASSERT_FALSE(matches.empty());
    size_t close = 0;
    for (const auto& [score, bound] : matches) {
      EXPECT_GE(bound, score);
      close += bound <= score * (1.0 + 1e-6) ? 1 : 0;
    }
    // Where the last instance ends the document the bound is the score.
    EXPECT_GT(close, 0u);
  }
}

TEST_F(GatedRanks, TheSizeReadBoundsEveryMatchsScoreWithinRounding) {
  for (const std::string& expression : kGatedExpressions) {
    SCOPED_TRACE(expression);
    const auto matches =
        scores_and_bounds(db(), expression, recall::RankGate::Report::kReadSizeBound);
    ASSERT_FALSE(matches.empty());
    for (const auto& [score, bound] : matches) {
      EXPECT_GE(bound, score);
      EXPECT_LE(bound, score * (1.0 + 1e-6));
    }
  }
}

TEST_F(GatedRanks, RankedListsAsTheStatementOrdersThem) {
  for (const RecallOptions& o : filters()) {
    for (const std::string& expression : kGatedExpressions) {
      for (size_t limit : {1u, 7u, 30u, 200u}) {
        SCOPED_TRACE(expression + " limit " + std::to_string(limit) + " type " +
                     o.memory_type.value_or("-") + " ns " + o.namespace_.value_or("-"));
        const recall::KeywordPass pass =
            recall::keyword_pass(db(), expression, {true, true, limit}, {0.35, 0.35}, o);
        ASSERT_EQ(pass.outcome, Outcome::kDone);
        EXPECT_EQ(pass.hits.ranked, ranked_statement(db(), expression, limit, o));
        EXPECT_EQ(pass.hits.important, important_statement(db(), expression, 0.35, o));
      }
    }
  }
}

TEST_F(GatedRanks, TheFunctionsNeedTheirPointers) {
  // Called from SQL of its own (the pass-through methods) each fails cleanly.
  for (const std::string function : {"quorbin_rank_gate", "quorbin_phrase_walk"}) {
    SCOPED_TRACE(function);
    ConnectionGuard conn = db().read_conn();
    auto stmt = must(conn->prepare("SELECT " + function +
                                   "(memories_fts, 1) FROM memories_fts WHERE memories_fts MATCH "
                                   "'amber'"));
    EXPECT_FALSE(stmt.step().ok());
  }
}

// ---- The phrase walk ----

// The index's own matches and ranks of `expression`, in its order.
std::vector<std::pair<int64_t, double>> index_ranks(QuorbinDB& db, const std::string& expression) {
  ConnectionGuard conn = db.read_conn();
  auto stmt = must(conn->prepare(
      "SELECT rowid, rank FROM memories_fts WHERE memories_fts MATCH ?1"));
  must(stmt.bind(1, expression));
  std::vector<std::pair<int64_t, double>> out;
  while (must(stmt.step())) out.emplace_back(stmt.column_int64(0), stmt.column_double(1));
  return out;
}

// The walk's matches with the ranks computed from them, read as the
// keyword source reads them; nothing when the expression is not walked.
std::optional<std::vector<std::pair<int64_t, double>>> walked_ranks(
    QuorbinDB& db, const std::string& expression) {
  ConnectionGuard conn = db.read_conn();
  const std::optional<recall::WalkedMatches> walked = recall::walk_matches(*conn, expression);
  if (!walked) return std::nullopt;
  recall::DocSizes sizes;
  std::vector<std::pair<int64_t, double>> out;
  for (size_t i = 0; i < walked->rowids.size(); ++i) {
    const std::optional<double> size = sizes.read(conn->raw(), walked->rowids[i]);
    EXPECT_TRUE(size.has_value());
    out.emplace_back(walked->rowids[i], walked->rank(i, size.value_or(0.0)));
  }
  return out;
}

TEST_F(GatedRanks, WalkedMatchesAreTheIndexsMatchesAndRanks) {
  // Of the keyword source's shape: one phrase, ORs, ANDs of ORs, prefixes,
  // a phrase of two words (adjacent only), a phrase twice, no match.
  const std::vector<std::string> expressions = {
      "\"amber\"",
      "\"kelp\" OR \"amber\" OR \"oasis\"",
      "\"delta\" OR (\"del\"* OR \"granite\")",
      "\"amber\" AND (\"basalt\" OR \"bas\"*) AND (\"cedar\" OR \"ember\")",
      "\"amber basalt\" OR \"island\"",
      "\"amber\" AND \"amber\"",
      "(\"ember\" OR \"em\"*) OR \"zzz\"*",
      "\"amber\" AND \"nowhere\"",
  };
  for (const std::string& expression : expressions) {
    SCOPED_TRACE(expression);
    const auto walked = walked_ranks(db(), expression);
    ASSERT_TRUE(walked.has_value());
    // Equal to the last bit, in the index's order.
    EXPECT_EQ(*walked, index_ranks(db(), expression));
  }
}

TEST_F(GatedRanks, OtherExpressionsListAsTheStatementsOrderThem) {
  // Another shape, which is stepped as before, and phrases of no indexed
  // token, which match nothing: the walk takes them only where the index
  // yields no first match, and the lists are the statements' all the same.
  EXPECT_FALSE(walked_ranks(db(), "\"cedar\" OR (\"ember\" AND \"fjord\")").has_value());
  for (const std::string expression :
       {"\"cedar\" OR (\"ember\" AND \"fjord\")", "\"amber\" AND \"-\"",
        "\"amber\" OR \"-\"", "\"-\""}) {
    SCOPED_TRACE(expression);
    if (const auto walked = walked_ranks(db(), expression)) {
      EXPECT_EQ(*walked, index_ranks(db(), expression));
    }
    const recall::KeywordPass pass =
        recall::keyword_pass(db(), expression, {true, true, 30}, {0.35, 0.35}, RecallOptions{});
    ASSERT_EQ(pass.outcome, Outcome::kDone);
    EXPECT_EQ(pass.hits.ranked, ranked_statement(db(), expression, 30, RecallOptions{}));
    EXPECT_EQ(pass.hits.important, important_statement(db(), expression, 0.35, RecallOptions{}));
  }
}

TEST_F(GatedRanks, RandomExpressionsListAsTheStatementsOrderThem) {
  const std::vector<std::string> words = {"amber", "basalt", "cedar", "delta", "ember",
                                          "juniper", "lagoon", "oasis", "quartz"};
  std::mt19937_64 rng(5);
  const auto phrase = [&]() {
    const std::string& word = words[rng() % words.size()];
    // Prefixes of two letters and more, some of a word no document holds.
    if (rng() % 3 == 0) return "\"" + word.substr(0, 2 + rng() % 3) + "\"*";
    return "\"" + word + "\"";
  };
  const std::vector<RecallOptions> all_filters = filters();
  for (int round = 0; round < 60; ++round) {
    const bool all_terms = rng() % 2 == 0;
    std::string expression;
    const size_t terms = 1 + rng() % 4;
    for (size_t t = 0; t < terms; ++t) {
      if (t > 0) expression += all_terms ? " AND " : " OR ";
      const size_t phrases = 1 + rng() % 3;
      if (phrases == 1) {
        expression += phrase();
        continue;
      }
      expression += "(";
      for (size_t p = 0; p < phrases; ++p) expression += (p > 0 ? " OR " : "") + phrase();
      expression += ")";
    }
    const RecallOptions& o = all_filters[rng() % all_filters.size()];
    SCOPED_TRACE(expression + " type " + o.memory_type.value_or("-") + " ns " +
                 o.namespace_.value_or("-"));
    const auto walked = walked_ranks(db(), expression);
    ASSERT_TRUE(walked.has_value());
    EXPECT_EQ(*walked, index_ranks(db(), expression));
    for (size_t limit : {1u, 30u, 200u}) {
      const recall::KeywordPass pass =
          recall::keyword_pass(db(), expression, {true, true, limit}, {0.35, 0.35}, o);
      ASSERT_EQ(pass.outcome, Outcome::kDone);
      EXPECT_EQ(pass.hits.ranked, ranked_statement(db(), expression, limit, o));
      EXPECT_EQ(pass.hits.important, important_statement(db(), expression, 0.35, o));
    }
  }
}

TEST(ExpressionShape, ReadsTheKeywordSourcesExpressionsOnly) {
  struct Case {
    std::string expression;
    std::optional<std::vector<uint32_t>> terms;  // the term of each phrase
    bool all_terms = false;
  };
  const std::vector<Case> cases = {
      {"\"a\"", std::vector<uint32_t>{0}},
      {"\"a\" OR \"b\"*", std::vector<uint32_t>{0, 1}},
      {"(\"a\" OR \"a\"*) AND \"b\" AND (\"c\" OR \"d\" OR \"e\")",
       std::vector<uint32_t>{0, 0, 1, 2, 2, 2}, true},
      {"\"say \"\"hi\"\"\" OR \"x\"", std::vector<uint32_t>{0, 1}},
      {"\"a\" AND \"b\" OR \"c\"", std::nullopt},
      {"\"a\" OR (\"b\" AND \"c\")", std::nullopt},
      {"a OR b", std::nullopt},
      {"\"a\" NOT \"b\"", std::nullopt},
      {"\"a", std::nullopt},
      {"(\"a\"", std::nullopt},
      {"", std::nullopt},
      {"\"a\" OR ", std::nullopt},
      {"NEAR(\"a\" \"b\")", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    const std::optional<recall::ExpressionShape> shape = recall::expression_shape(c.expression);
    ASSERT_EQ(shape.has_value(), c.terms.has_value());
    if (!shape) continue;
    EXPECT_EQ(shape->term_of_phrase, *c.terms);
    EXPECT_EQ(shape->all_terms, c.all_terms);
    EXPECT_EQ(shape->terms, static_cast<size_t>(c.terms->back() + 1));
  }
}

// ---- The importance threshold ----

ScoringRow row_of(double importance) {
  ScoringRow row;
  row.importance = importance;
  row.consolidation_status = "active";
  row.memory_type = "episodic";
  row.namespace_ = "default";
  return row;
}

TEST(ImportanceThresholdBounds, HoldTheSumInTheIndexOrder) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const auto bounds_holding_the_threshold = [](const ScoringCache& cache) {
    const double exact = recall::importance_threshold(cache);
    const recall::ThresholdBounds bounds = recall::importance_threshold_bounds(cache);
    EXPECT_LE(bounds.lo, exact);
    EXPECT_GE(bounds.hi, exact);
    return bounds;
  };
  for (size_t n : {1u, 2u, 3u, 10u, 999u, 5000u}) {
    ScoringCache cache;
    for (size_t i = 0; i < n + n / 3; ++i) {
      // Values whose sums round differently in different orders.
      const double importance = i % 7 == 0 ? 0.1 : unit(rng) * (i % 2 ? 1e-3 : 1.0);
      cache.insert_or_assign("r" + std::to_string(i), row_of(importance));
    }
    // Freed slots: the slot order no longer follows the insertion order.
    for (size_t i = 0; i < n / 3; ++i) cache.erase("r" + std::to_string(i * 3));
    SCOPED_TRACE(n);
    bounds_holding_the_threshold(cache);
    // Changed rows and rows in freed slots: the bounds follow them.
    for (size_t i = 0; i < n / 4; ++i) {
      cache.update("r" + std::to_string(i * 3 + 1), [&](ScoringRow& row) {
        row.importance = 2.0 + unit(rng);
      });
      cache.insert_or_assign("again" + std::to_string(i), row_of(3.0 + unit(rng)));
    }
    const recall::ThresholdBounds bounds = bounds_holding_the_threshold(cache);
    EXPECT_LT(bounds.hi - bounds.lo, 1e-9);
  }
}

TEST(ImportanceThresholdBounds, SpecialCaches) {
  ScoringCache empty;
  EXPECT_EQ(recall::importance_threshold(empty), 0.5);
  EXPECT_EQ(recall::importance_threshold_bounds(empty).lo, 0.5);
  EXPECT_EQ(recall::importance_threshold_bounds(empty).hi, 0.5);

  // Low importances: the floor of 0.25 holds on both sides.
  ScoringCache low;
  for (int i = 0; i < 10; ++i) low.insert_or_assign("r" + std::to_string(i), row_of(0.1));
  EXPECT_EQ(recall::importance_threshold_bounds(low).lo, 0.25);
  EXPECT_EQ(recall::importance_threshold_bounds(low).hi, 0.25);

  // A sum that is not finite: the bounds are the threshold itself (a NaN
  // mean gives way to the floor, as the threshold's own maximum does).
  ScoringCache infinite;
  infinite.insert_or_assign("a", row_of(0.5));
  infinite.insert_or_assign("b", row_of(std::numeric_limits<double>::infinity()));
  EXPECT_EQ(recall::importance_threshold_bounds(infinite).lo,
            std::numeric_limits<double>::infinity());
  EXPECT_EQ(recall::importance_threshold_bounds(infinite).hi,
            std::numeric_limits<double>::infinity());
  ScoringCache nan;
  nan.insert_or_assign("a", row_of(std::nan("")));
  EXPECT_EQ(recall::importance_threshold(nan), 0.25);
  EXPECT_EQ(recall::importance_threshold_bounds(nan).lo, 0.25);
  EXPECT_EQ(recall::importance_threshold_bounds(nan).hi, 0.25);
}

}  // namespace
}  // namespace quorbindb
