// Word sets, day numbers and the classification of a contradiction by the
// words only one of two texts holds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/distributed/substitution.h"
#include "tests/cpp/schema_fixture.h"

namespace quorbindb::conflict {
namespace {

using testing::open_memory_db;
using testing::open_schema_db;

// Copies the views that words_not_in returns into owned strings so they compare against a
// vector<string> literal. The views point into the two sets, which stay alive for each whole
// comparison below.
std::vector<std::string> strings(const std::vector<std::string_view>& views) {
  return {views.begin(), views.end()};
}

// Traced: "Monday," and "(Paris)," lose their edge punctuation. "MEETING" lowercases to a word
// already held, so it adds nothing and "meeting" keeps its first place. "Don't" and "e-mail" keep
// their inner apostrophe and hyphen, and "--" trims to nothing and adds no word.
TEST(WordSet, LowercasedTrimmedWordsInFirstOccurrenceOrder) {
  WordSet set = word_set("Meeting on Monday, at 10am! MEETING (Paris), Don't -- e-mail");
  EXPECT_EQ(set.words(), (std::vector<std::string>{"meeting", "on", "monday", "at", "10am",
                                                   "paris", "don't", "e-mail"}));
  // Lookup compares against the stored lowercase form exactly as given, so a caller must lowercase
  // a word before asking.
  EXPECT_TRUE(set.contains("paris"));
  EXPECT_FALSE(set.contains("Paris"));
  // A text made only of punctuation gives an empty set, not an empty word.
  EXPECT_TRUE(word_set("--").empty());
  // Full Unicode lowercase mapping, after trimming.
  EXPECT_EQ(word_set("\xC2\xBF" "CAF\xC3\x89?").words(),
            (std::vector<std::string>{"caf\xC3\xA9"}));
}

// Traced: {the, cat, sat, on, black, mat} minus {a, cat, lay, on, white, mat} leaves the, sat and
// black, in the first set's order. "the" appears once because the set already dropped its repeat.
TEST(WordSet, WordsNotInKeepTheFirstSetsOrder) {
  WordSet a = word_set("the cat sat on the black mat");
  WordSet b = word_set("a cat lay on a white mat");
  EXPECT_EQ(strings(words_not_in(a, b)), (std::vector<std::string>{"the", "sat", "black"}));
  EXPECT_EQ(strings(words_not_in(b, a)), (std::vector<std::string>{"a", "lay", "white"}));
  // A set minus itself is empty, as when two texts differ only in case or punctuation.
  EXPECT_TRUE(words_not_in(a, a).empty());
}

// The accepted forms are an optional single leading plus, any number of leading zeros, a value
// from 1 to 31, and an optional lowercase st, nd, rd or th. The suffix need not agree with the
// number, as "1th" and "3st" show.
TEST(DateLike, DayNumbersWithOrWithoutOrdinalSuffix) {
  for (const char* word : {"5", "05", "+5", "1", "31", "1st", "22nd", "3rd", "4th", "1th", "3st",
                           "0000000007"}) {
    EXPECT_TRUE(is_date_like(word)) << word;
  }
  // These cover values out of range, a minus sign, a doubled plus, an uppercase or trailing-text
  // suffix, a bare suffix, the empty string, a non-numeric word and non-ASCII input. "4294967297"
  // is 2^32 + 1, so a parse that wrapped to 32 bits would read it as 1 and wrongly accept it.
  for (const char* word : {"0", "32", "32nd", "-5", "+", "", "st", "5ST", "5th2", "++5",
                           "99999999999", "4294967297", "0th", "friday", "\xD9\xA5"}) {
    EXPECT_FALSE(is_date_like(word)) << word;
  }
}

// One row of the classification table. name becomes the test name, so each must be unique and
// usable as an identifier.
struct ClassifyCase {
  const char* name;
  const char* text_a;
  const char* text_b;
  ConflictType type;
  const char* reason;  // nullptr: no reason
};

// The seeded categories plus: a pending and a low-confidence database, a
// provisional pair, a two-word editor, a non-ASCII category, and entities
// of several types.
constexpr const char* kFixtureSql = R"(
INSERT INTO substitution_members (id, category_id, token_normalized, token_display, confidence,
    source, status, created_at, updated_at, hlc, origin_actor) VALUES
  ('m1', 'seed_databases', 'sqlserver', 'SQL Server', 0.9, 'llm_suggested', 'pending', 0, 0, x'', 'a'),
  ('m2', 'seed_databases', 'oracle', 'Oracle', 0.59, 'manual', 'active', 0, 0, x'', 'a'),
  ('m3', 'seed_editors_tools', 'visual studio', 'Visual Studio', 0.9, 'manual', 'active', 0, 0, x'', 'a');
INSERT INTO substitution_categories (id, name, status, created_at, updated_at, hlc, origin_actor)
  VALUES ('p1', 'learned_black_white', 'provisional', 0, 0, x'', 'a'),
         ('d1', 'drinks', 'active', 0, 0, x'', 'a');
INSERT INTO substitution_members (id, category_id, token_normalized, token_display, confidence,
    source, status, created_at, updated_at, hlc, origin_actor) VALUES
  ('p1b', 'p1', 'black', 'black', 1.0, 'user_confirmed', 'active', 0, 0, x'', 'a'),
  ('p1w', 'p1', 'white', 'white', 1.0, 'user_confirmed', 'active', 0, 0, x'', 'a'),
  ('d1c', 'd1', 'café', 'Café', 0.8, 'manual', 'active', 0, 0, x'', 'a'),
  ('d1t', 'd1', 'thé', 'Thé', 0.8, 'manual', 'active', 0, 0, x'', 'a');
INSERT INTO entities (name, entity_type, first_seen, last_seen) VALUES
  ('Alice', 'person', 0, 0), ('bob', 'person', 0, 0), ('New York', 'place', 0, 0),
  ('Boston', 'place', 0, 0), ('Kafka', 'tech', 0, 0), ('RabbitMQ', 'tech', 0, 0),
  ('foo', 'unknown', 0, 0), ('bar', 'unknown', 0, 0), ('nulltype', NULL, 0, 0),
  ('Zürich', 'place', 0, 0), ('genève', 'place', 0, 0), ('Ørsted', 'person', 0, 0);
)";

class Classify : public ::testing::TestWithParam<ClassifyCase> {};

// Each case builds its own schema database, seeds the default categories, then adds the fixture
// rows, so no case sees another's data. The assertion stops the case if the fixture SQL fails,
// since every expectation depends on those rows.
TEST_P(Classify, ExplainsTheSwappedWords) {
  sqlite::Connection db = open_schema_db();
  testing::seed_all(db);
  ASSERT_TRUE(db.execute_batch(kFixtureSql).ok());
  const ClassifyCase& c = GetParam();
  SubstitutionFinding finding = classify_entity_substitution(db, c.text_a, c.text_b);
  // Types are compared through as_str so that a mismatch reports readable text.
  EXPECT_EQ(as_str(finding.type), as_str(c.type));
  // A null reason in the table means the finding must carry no reason at all, which is not the
  // same as an empty string.
  if (c.reason) {
    EXPECT_EQ(finding.reason, std::optional<std::string>(c.reason));
  } else {
    EXPECT_EQ(finding.reason, std::nullopt);
  }
}

// Each reason reads "<label> substitution: {words only in a} vs {words only in b}", each side in
// its own text's order. For "Dinner on the 3rd" against "Dinner on friday", a alone holds the and
// 3rd, and b alone holds friday; the day number makes it a date substitution. Pending members,
// 0.59-confidence members and provisional categories give Minor with no reason. An unknown entity
// type still gives a reason, but a NULL type gives none.
INSTANTIATE_TEST_SUITE_P(
    Cases, Classify,
    ::testing::Values(
        ClassifyCase{"monday_friday", "Meeting on monday", "Meeting on Friday",
                     ConflictType::Temporal, "temporal substitution: {monday} vs {friday}"},
        ClassifyCase{"third_friday", "Dinner on the 3rd", "Dinner on friday",
                     ConflictType::Temporal, "date substitution: {the, 3rd} vs {friday}"},
        ClassifyCase{"years_are_time_words", "Due 2025", "Due 2026", ConflictType::Temporal,
                     "temporal substitution: {2025} vs {2026}"},
        ClassifyCase{"day_numbers", "Call on the 5th", "Call on 12", ConflictType::Temporal,
                     "date substitution: {the, 5th} vs {12}"},
        ClassifyCase{"postgresql_mysql", "We use postgresql", "We use MySQL",
                     ConflictType::Preference,
                     "databases category substitution: {postgresql} vs {mysql}"},
        ClassifyCase{"aws_gcp", "We deploy on aws", "We deploy on gcp",
                     ConflictType::IdentityFact,
                     "cloud_providers category substitution: {aws} vs {gcp}"},
        ClassifyCase{"pending_member_ignored", "We use sqlserver", "We use mysql",
                     ConflictType::Minor, nullptr},
        ClassifyCase{"low_confidence_member_ignored", "We use oracle", "We use mysql",
                     ConflictType::Minor, nullptr},
        ClassifyCase{"provisional_category_ignored", "the cat is black", "the cat is white",
                     ConflictType::Minor, nullptr},
        ClassifyCase{"two_word_member_as_phrase", "I edit in Visual Studio", "I edit in neovim",
                     ConflictType::Preference,
                     "editors_tools category substitution: {visual studio} vs {neovim}"},
        ClassifyCase{"persons", "Lunch with Alice", "Lunch with bob", ConflictType::IdentityFact,
                     "person substitution: {alice} vs {bob}"},
        ClassifyCase{"new_york_phrase_fallback", "She lives in New York", "She lives in Boston",
                     ConflictType::IdentityFact, "place substitution: {New York} vs {boston}"},
        ClassifyCase{"tech_entities", "We queue with kafka", "We queue with rabbitmq",
                     ConflictType::Preference, "tech substitution: {kafka} vs {rabbitmq}"},
        ClassifyCase{"unknown_entities", "Ask foo", "Ask bar", ConflictType::Minor,
                     "unknown substitution: {foo} vs {bar}"},
        ClassifyCase{"null_entity_type", "Ask nulltype", "Ask bob", ConflictType::Minor, nullptr},
        ClassifyCase{"temporal_on_one_side_goes_on", "Meeting monday with alice",
                     "Meeting with bob", ConflictType::IdentityFact,
                     "person substitution: {alice} vs {bob}"},
        ClassifyCase{"non_ascii_category", "Morning CAFÉ", "Morning thé",
                     ConflictType::Preference, "drinks category substitution: {café} vs {thé}"},
        ClassifyCase{"non_ascii_entities", "Trip to Zürich", "Trip to Genève",
                     ConflictType::IdentityFact, "place substitution: {zürich} vs {genève}"},
        // LOWER() folds ASCII only: a stored non-ASCII capital never matches.
        ClassifyCase{"non_ascii_capital_unmatched", "Ask Ørsted", "Ask bob", ConflictType::Minor,
                     nullptr},
        ClassifyCase{"case_and_punctuation_only", "Meeting on Monday!", "meeting, on monday",
                     ConflictType::Minor, nullptr}),
    [](const ::testing::TestParamInfo<ClassifyCase>& info) { return info.param.name; });

// Only an entities table exists here, so the person rule still decides. The second database has no
// tables at all, and the result is Minor with no reason rather than an error.
TEST(ClassifyWithoutCategoryTables, EntityCasesStillRun) {
  sqlite::Connection db = open_memory_db();
  ASSERT_TRUE(db.execute_batch("CREATE TABLE entities (name TEXT, entity_type TEXT);"
                               "INSERT INTO entities VALUES ('Alice', 'person'), ('bob', 'person');")
                  .ok());
  SubstitutionFinding finding = classify_entity_substitution(db, "Lunch with alice", "Lunch with bob");
  EXPECT_EQ(finding.type, ConflictType::IdentityFact);
  EXPECT_EQ(finding.reason, std::optional<std::string>("person substitution: {alice} vs {bob}"));
  // Nothing at all to read: no rule fires, nothing fails.
  sqlite::Connection empty = open_memory_db();
  finding = classify_entity_substitution(empty, "We use postgresql", "We use mysql");
  EXPECT_EQ(finding.type, ConflictType::Minor);
  EXPECT_EQ(finding.reason, std::nullopt);
}

}  // namespace
}  // namespace quorbindb::conflict
