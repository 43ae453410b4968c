// The personality profile: targets from the aggregates, blending across
// derivations, the two read orders, and setting one trait by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/engine/quorbindb.h"
#include "tests/cpp/engine_fixture.h"

namespace quorbindb {
namespace {

using testing::exec_sql;
using testing::must;
using testing::query_text;

// In-memory database with four-dimensional embeddings, matching the vector that add records.
std::shared_ptr<QuorbinDB> open_db() { return must(QuorbinDB::open_new(":memory:", 4)); }

// Records a memory whose valence and domain are the inputs the trait targets read.
void add(QuorbinDB& db, double valence, const std::string& domain) {
  must(testing::record(db, "a note", "episodic", 0.5, valence, 604800.0, json::Value::object(),
                       std::vector<float>{1, 0, 0, 0}, "default", 0.8, domain, "user",
                       std::nullopt));
}

std::vector<double> scores(const PersonalityProfile& p) {
  std::vector<double> out;
  for (const PersonalityTrait& t : p.traits) out.push_back(t.score);
  return out;
}

std::vector<std::string> names(const PersonalityProfile& p) {
  std::vector<std::string> out;
  for (const PersonalityTrait& t : p.traits) out.push_back(t.trait_name);
  return out;
}

TEST(Personality, FreshDatabaseTakesTheTargetsThenConfidenceGrowsToOne) {
  auto db = open_db();
  const PersonalityProfile first = must(db->derive_personality());
  // derive_personality returns traits in this fixed order, and get_personality returns them in
  // name order.
  EXPECT_EQ(names(first), (std::vector<std::string>{"warmth", "depth", "energy", "attentiveness"}));
  const std::vector<double> expected = {0.5, 0.1, 0.1, 0.2};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_NEAR(first.traits[i].score, expected[i], 1e-12);
    // One sample gives confidence 0.05.
    EXPECT_DOUBLE_EQ(first.traits[i].confidence, 0.05);
    EXPECT_EQ(first.traits[i].sample_count, 1);
  }
  EXPECT_GT(first.updated_at, 0.0);

  PersonalityProfile p;
  // Twenty more derivations on unchanged data keep the scores at their targets and raise
  // confidence to 1.0.
  for (int i = 2; i <= 21; ++i) p = must(db->derive_personality());
  for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(p.traits[i].score, expected[i], 1e-9);
  EXPECT_DOUBLE_EQ(p.traits[0].confidence, 1.0);
  EXPECT_EQ(p.traits[0].sample_count, 21);

  const PersonalityProfile stored = must(db->get_personality());
  EXPECT_EQ(names(stored), (std::vector<std::string>{"attentiveness", "depth", "energy", "warmth"}));
  EXPECT_EQ(stored.updated_at, p.updated_at);
}

TEST(Personality, TargetsFollowMoodDomainsEntitiesActivityPatternsAndResolutions) {
  auto db = open_db();
  // Thirty-five memories at valence 1, split between two domains.
  for (int i = 0; i < 35; ++i) add(*db, 1.0, i % 2 == 0 ? "work" : "health");
  // Entities, patterns and conflicts are inserted by SQL to set the remaining aggregates directly.
  for (int i = 0; i < 200; ++i) {
    exec_sql(*db, "INSERT INTO entities (name, first_seen, last_seen) VALUES ('e" +
                      std::to_string(i) + "', 0, 0)");
  }
  for (int i = 0; i < 10; ++i) {
    exec_sql(*db, "INSERT INTO patterns (pattern_id, pattern_type, confidence, description, "
                  "first_seen, last_confirmed, hlc, origin_actor) VALUES ('p" +
                      std::to_string(i) + "', 'entity_hub', 0.9, 'd', 0, 0, x'00', 'a')");
  }
  for (int i = 0; i < 4; ++i) {
    exec_sql(*db, "INSERT INTO conflicts (conflict_id, conflict_type, priority, status, memory_a, "
                  "memory_b, detected_at, detected_by, detection_reason, hlc, origin_actor) "
                  "VALUES ('c" + std::to_string(i) + "', 'minor', 'low', '" +
                      (i < 2 ? "resolved" : "open") + "', 'a', 'b', 1, 'me', 'r', x'00', 'me')");
  }
  const PersonalityProfile p = must(db->derive_personality());
  // warmth (1 + 1) / 2; depth 0.375 + 0.3; energy 35 a week; attentiveness 0.9 + 0.1.
  const std::vector<double> expected = {1.0, 0.675, 0.5, 1.0};
  for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(p.traits[i].score, expected[i], 1e-12) << i;

  // The next derivation blends 15 % towards the new target.
  exec_sql(*db, "UPDATE memories SET valence = -1.0");
  // With every valence at −1 the warmth target is (−1 + 1) / 2 = 0, so the score moves from 1.0 to
  // 0.85.
  const PersonalityProfile next = must(db->derive_personality());
  EXPECT_NEAR(next.traits[0].score, 1.0 * 0.85 + 0.0 * 0.15, 1e-12);
}

TEST(Personality, SettingATraitClampsAndRefusesWithoutWriting) {
  auto db = open_db();
  // Values outside 0..1 are clamped, 1.7 to 1.0 and −0.2 to 0.0; true means the row was written.
  EXPECT_TRUE(must(db->set_personality_trait("warmth", 1.7)));
  EXPECT_TRUE(must(db->set_personality_trait("depth", -0.2)));
  const std::string before =
      query_text(*db, "SELECT group_concat(trait_name || score || confidence || sample_count || "
                      "updated_at) FROM personality_traits");
  // Names must match exactly, so "Warmth" is unknown and returns false, and NaN is an error;
  // neither changes any row.
  EXPECT_FALSE(must(db->set_personality_trait("Warmth", 0.3)));
  EXPECT_FALSE(db->set_personality_trait("energy", std::numeric_limits<double>::quiet_NaN()).ok());
  EXPECT_EQ(query_text(*db, "SELECT group_concat(trait_name || score || confidence || "
                            "sample_count || updated_at) FROM personality_traits"),
            before);
  const PersonalityProfile p = must(db->get_personality());
  // In name order: attentiveness and energy keep their starting 0.5, depth is 0.0 and warmth is
  // 1.0.
  EXPECT_EQ(scores(p), (std::vector<double>{0.5, 0.0, 0.5, 1.0}));
  EXPECT_EQ(p.traits[3].sample_count, 0);  // a hand-set score keeps its count

  // The next derivation blends from the set score only once it has samples;
  // the first takes the target outright.
  EXPECT_NEAR(must(db->derive_personality()).traits[0].score, 0.5, 1e-12);
}

TEST(Personality, AMissingTraitRowFailsTheDerivationAndChangesNoTrait) {
  auto db = open_db();
  // Removing one trait row makes the derivation fail with no rows.
  exec_sql(*db, "DELETE FROM personality_traits WHERE trait_name = 'energy'");
  auto derived = db->derive_personality();
  ASSERT_FALSE(derived.ok());
  EXPECT_TRUE(derived.error().is_no_rows());
  // No sample count moved, so no trait was updated before the failure.
  EXPECT_EQ(testing::query_int(*db, "SELECT SUM(sample_count) FROM personality_traits"), 0);
}

}  // namespace
}  // namespace quorbindb
