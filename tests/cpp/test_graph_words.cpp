// Text rules of the knowledge graph: tokenizer, name matching, entity typing,
// heuristic extraction, text features and relation-implied types.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/knowledge/graph.h"

namespace quorbindb::graph {
namespace {

using Words = std::vector<std::string>;

// ---- tokenize ----

struct TokenizeCase {
  std::string text;
  Words tokens;
  const char* what;
};

class Tokenize : public ::testing::TestWithParam<TokenizeCase> {};

// The whole vector is compared, so the order, count and case of every token matter; a repeated
// word such as "case" in the snake_case example must appear twice.
TEST_P(Tokenize, SplitsAtNonWordCharactersAndLowercases) {
  // SCOPED_TRACE adds the case label to any failure in this test body, so a failing parameter is
  // named by its text rather than only by its index.
  SCOPED_TRACE(GetParam().what);
  EXPECT_EQ(tokenize(GetParam().text), GetParam().tokens);
}

// Expectations gathered here: an ASCII apostrophe inside or at the start of a word stays part of
// it, while hyphens, underscores, a typographic apostrophe, a combining mark and an ill-formed
// byte each split. Letters of any script are lowercased, and texts with no word characters give an
// empty vector.
INSTANTIATE_TEST_SUITE_P(
    Cases, Tokenize,
    ::testing::Values(
        TokenizeCase{"Don't STOP\xE2\x80\x94it's O'Brien's co-op!",
                     {"don't", "stop", "it's", "o'brien's", "co", "op"}, "apostrophes and dashes"},
        TokenizeCase{"", {}, "empty"},
        TokenizeCase{" -- ,, ... ", {}, "separators only"},
        TokenizeCase{"'tis the season", {"'tis", "the", "season"}, "leading apostrophe stays"},
        TokenizeCase{"It\xE2\x80\x99s", {"it", "s"}, "typographic apostrophe separates"},
        TokenizeCase{"snake_case kebab-case", {"snake", "case", "kebab", "case"},
                     "underscore and hyphen separate"},
        TokenizeCase{"Caf\xC3\xA9 M\xC3\x9CNCHEN 2024", {"caf\xC3\xA9", "m\xC3\xBCnchen", "2024"},
                     "Latin letters and digits"},
        // ΟΔΟΣ ΣΟΦΙΑΣ: each piece gets its final sigma.
        TokenizeCase{"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3 "
                     "\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91\xCE\xA3",
                     {"\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82",
                      "\xCF\x83\xCE\xBF\xCF\x86\xCE\xB9\xCE\xB1\xCF\x82"},
                     "final sigma"},
        TokenizeCase{"\xC4\xB0zmir", {"i\xCC\x87zmir"}, "full lowercase of dotted I"},
        // 東京タワー: the prolonged sound mark is a modifier letter, so one token.
        TokenizeCase{"\xE6\x9D\xB1\xE4\xBA\xAC\xE3\x82\xBF\xE3\x83\xAF\xE3\x83\xBC",
                     {"\xE6\x9D\xB1\xE4\xBA\xAC\xE3\x82\xBF\xE3\x83\xAF\xE3\x83\xBC"},
                     "CJK and kana"},
        // हिन्दी: vowel signs are alphabetic, the virama (a nonspacing mark) is not.
        TokenizeCase{"\xE0\xA4\xB9\xE0\xA4\xBF\xE0\xA4\xA8\xE0\xA5\x8D\xE0\xA4\xA6\xE0\xA5\x80",
                     {"\xE0\xA4\xB9\xE0\xA4\xBF\xE0\xA4\xA8", "\xE0\xA4\xA6\xE0\xA5\x80"},
                     "Devanagari"},
        // A decomposed accent is a mark, not a letter: it separates.
        TokenizeCase{"cafe\xCC\x81 ok", {"cafe", "ok"}, "combining mark"},
        TokenizeCase{"x\xC2\xB2 \xC2\xBD cup", {"x\xC2\xB2", "\xC2\xBD", "cup"}, "other numbers"},
        TokenizeCase{"a\xFF" "b", {"a", "b"}, "ill-formed byte separates"}));

// ---- entity_matches_text ----

struct MatchCase {
  // The name is passed raw and tokenized inside entity_matches_text, which is why "NEW-YORK"
  // matches "New York!".
  std::string name;
  // Tokenized by the test before the call.
  std::string text;
  bool matches;
};

class EntityMatchesText : public ::testing::TestWithParam<MatchCase> {};

TEST_P(EntityMatchesText, NameTokensOccurContiguously) {
  const MatchCase& c = GetParam();
  // Printing both strings on failure identifies the case, since the parameter index alone does
  // not.
  EXPECT_EQ(entity_matches_text(c.name, tokenize(c.text)), c.matches) << c.name << " in " << c.text;
}

// These cases show that the name's tokens must appear in order and next to each other ("york, new"
// fails), and that only whole tokens count ("newer" and "o'brien's" fail). A name that yields no
// tokens, like "--", never matches, even when the text contains the same characters.
INSTANTIATE_TEST_SUITE_P(
    Cases, EntityMatchesText,
    ::testing::Values(MatchCase{"New York", "I moved to new york city", true},
                      MatchCase{"New York", "york, new", false},
                      MatchCase{"York", "I love new york.", true},
                      MatchCase{"NEW-YORK", "New York!", true},
                      MatchCase{"New York", "new", false},
                      MatchCase{"new", "newer things", false},
                      MatchCase{"O'Brien", "met O'Brien today", true},
                      MatchCase{"O'Brien", "o'brien's car", false},
                      MatchCase{"Alice", "", false},
                      MatchCase{"--", "", false},
                      MatchCase{"--", "a -- b", false},
                      MatchCase{"", "anything", false}));

// ---- NameMatcher and FirstWordIndex ----

TEST(NameMatcher, FindsWhatMatchingEachNameFinds) {
  // Names that share first tokens, repeat, nest, or are empty; texts of the
  // same small vocabulary, so most names occur somewhere.
  const std::vector<std::string> vocabulary = {"new", "york", "city", "alice", "bob", "the"};
  // A fixed seed gives the same names and texts on every run, so the round number in a failure
  // message can be reproduced.
  std::mt19937 rng(7);
  // Draws n words from the six-word vocabulary; the small vocabulary makes accidental matches
  // frequent.
  auto words = [&](size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i) out.push_back(vocabulary[rng() % vocabulary.size()]);
    return out;
  };
  // Seeded with an empty name, a duplicate "new york" at indices 1 and 3, and "new", a prefix of
  // both. The matcher must therefore report duplicates separately and agree with name_tokens_match
  // on the empty name.
  std::vector<std::vector<std::string>> names = {{}, {"new", "york"}, {"new"}, {"new", "york"}};
  // Adds 40 random names of 1 to 3 words, since 1 + rng() % 3 ranges over 1..3.
  for (int i = 0; i < 40; ++i) names.push_back(words(1 + rng() % 3));
  const NameMatcher matcher(names);
  for (int round = 0; round < 300; ++round) {
    // Texts are 0 to 7 words long, so empty texts are included.
    const std::vector<std::string> tokens = words(rng() % 8);
    std::vector<size_t> expected;
    // The reference scans names in index order, so the expected list is ascending, and matches
    // must return indices in that same order.
    for (size_t k = 0; k < names.size(); ++k) {
      if (name_tokens_match(names[k], tokens)) expected.push_back(k);
    }
    // ASSERT_EQ stops at the first round that differs, which keeps the output to one failing text.
    ASSERT_EQ(matcher.matches(tokens), expected) << "round " << round;
  }
  // A matcher built from no names finds nothing, even in a text that other names would match.
  EXPECT_TRUE(NameMatcher({}).matches(tokenize("new york")).empty());
}

struct MentionCase {
  const char* what;
  std::string text;
  // Each name is tokenized with the same tokenize call as the text.
  Words names;  // tokenised as entity names are
  // Indices into names, ascending, of every name expected to be found.
  std::vector<size_t> found;
};

class NameMatching : public ::testing::TestWithParam<MentionCase> {};

// The names found are those a plain search of the text finds for each name,
// whether they are filed at once (NameMatcher) or one by one between matches,
// as the graph index files entities when they are stored.
TEST_P(NameMatching, FindsWhatSearchingForEachNameFinds) {
  const MentionCase& c = GetParam();
  SCOPED_TRACE(c.what);
  const Words tokens = tokenize(c.text);
  std::vector<Words> names;
  for (const std::string& name : c.names) names.push_back(tokenize(name));
  // The stated expectation is first checked against a plain per-name search, so an error in the
  // case table fails here rather than being blamed on either matcher.
  std::vector<size_t> reference;
  for (size_t k = 0; k < names.size(); ++k) {
    if (name_tokens_match(names[k], tokens)) reference.push_back(k);
  }
  ASSERT_EQ(reference, c.found);

  // Every name is filed at once.
  EXPECT_EQ(NameMatcher(names).matches(tokens), c.found);
  // Names are filed one at a time, with a match after each addition. The full names vector,
  // including names not yet added, is passed to matches, and only indices already added may be
  // reported.
  FirstWordIndex index;
  for (size_t k = 0; k < names.size(); ++k) {
    index.add(k, names[k]);
    std::vector<size_t> filed_so_far;
    // found is ascending, so filtering it to j <= k keeps the expected list ascending.
    for (size_t j : c.found) {
      if (j <= k) filed_so_far.push_back(j);
    }
    EXPECT_EQ(index.matches(tokens, names), filed_so_far) << "after filing name " << k;
  }
}

// For example, in "the cat the cat sat", "cat the" is found at tokens 1-2, while "sat the" is not
// found because "sat" is the last token.
INSTANTIATE_TEST_SUITE_P(
    Cases, NameMatching,
    ::testing::Values(
        MentionCase{"repeated words", "the cat the cat sat",
                    {"the cat", "cat sat", "cat the", "sat the", "the"}, {0, 1, 2, 4}},
        MentionCase{"names that are prefixes of others", "new york city",
                    {"new", "new york", "new york city", "new york state", "york city"},
                    {0, 1, 2, 4}},
        MentionCase{"frequent first token, rare later token",
                    "ticket ticket ticket 7 ticket ticket",
                    {"ticket 7", "ticket 8", "ticket ticket 7", "7 ticket",
                     "ticket 7 ticket ticket ticket"},
                    {0, 2, 3}},
        MentionCase{"names sharing tokens", "alice bob carol",
                    {"bob carol", "alice bob", "carol alice", "bob", "alice carol"}, {0, 1, 3}},
        MentionCase{"name longer than the text", "new york", {"new york city", "new york"}, {1}},
        MentionCase{"a token absent from the text", "alice met bob",
                    {"alice smith", "bob", "smith"}, {1}},
        MentionCase{"overlapping occurrences", "a a b", {"a b", "a a", "a a b", "a a a", "b a"},
                    {0, 1, 2}},
        MentionCase{"rare token at either end", "zed a a a zed",
                    {"zed a a a", "a a zed", "a zed a", "zed a a a zed"}, {0, 1, 3}},
        MentionCase{"one name written two ways", "Met New-York.", {"New York", "new york", "York"},
                    {0, 1, 2}},
        MentionCase{"a name without tokens", "a -- b", {"--", "a b", "a"}, {1, 2}},
        MentionCase{"a text without tokens", " -- ", {"--", "a"}, {}}));

// Names that share the text's frequent word are each checked once, not at
// each of its occurrences: against the 5,000 names "Ticket 0" ... "Ticket
// 4999", a 1 MB text of that word costs about what it costs against two.
TEST(FirstWordIndex, ManyNamesSharingAFrequentWordCostAboutWhatTwoDo) {
  // 150,000 copies of "ticket" followed by "ticket 1" make 150,002 tokens, and only the final pair
  // contains the token "1".
  std::string text;
  for (int i = 0; i < 150'000; ++i) text += "ticket ";
  text += "ticket 1";
  const Words tokens = tokenize(text);
  std::vector<Words> names;
  // Name k tokenizes to "ticket" followed by the digits of k. Only "Ticket 1" matches, because
  // "Ticket 10" and the others need a second token the text never holds.
  for (int k = 0; k < 5'000; ++k) names.push_back(tokenize("Ticket " + std::to_string(k)));

  // Files the first count names into a fresh index, checks that only name 1 is found, and returns
  // the step count written through the optional third argument.
  auto steps_against = [&](size_t count) {
    FirstWordIndex index;
    for (size_t k = 0; k < count; ++k) index.add(k, names[k]);
    size_t steps = 0;
    EXPECT_EQ(index.matches(tokens, names, &steps), std::vector<size_t>{1}) << count << " names";
    return steps;
  };
  const size_t two = steps_against(2);
  const size_t all = steps_against(names.size());
  // Even against two names the work stays under two steps per text token.
  EXPECT_LT(two, 2 * tokens.size());
  // Filing 2,500 times as many names that share the first word must cost less than double the
  // two-name cost, so cost follows the text's length and not how many names begin with "ticket".
  EXPECT_LT(all, 2 * two) << two << " steps against two names, " << all << " against 5000";
}

// Long texts over three words, where each name's words recur many times,
// against names filed one by one between matches.
TEST(FirstWordIndex, FindsWhatSearchingForEachNameFindsAsNamesAreAdded) {
  // With only three words and texts up to 39 words, most words of each name recur many times,
  // which exercises overlapping and repeated partial matches.
  const Words alphabet = {"a", "b", "c"};
  std::mt19937 rng(11);
  auto words = [&](size_t n) {
    Words out;
    for (size_t i = 0; i < n; ++i) out.push_back(alphabet[rng() % alphabet.size()]);
    return out;
  };
  std::vector<Words> names;
  FirstWordIndex index;
  for (size_t k = 0; k < 60; ++k) {
    // Each new name has 1 to 5 words.
    names.push_back(words(1 + rng() % 5));
    index.add(k, names[k]);
    // Five random texts are checked after each addition, and only names 0..k may be reported.
    for (int round = 0; round < 5; ++round) {
      const Words tokens = words(rng() % 40);
      std::vector<size_t> expected;
      for (size_t j = 0; j <= k; ++j) {
        if (name_tokens_match(names[j], tokens)) expected.push_back(j);
      }
      ASSERT_EQ(index.matches(tokens, names), expected) << "name " << k << ", round " << round;
    }
  }
}

// ---- classify_entity_type ----

struct TypeCase {
  std::string name;
  // A view of one of the type labels classify_entity_type returns, such as "tech", "person" or
  // "unknown".
  std::string_view type;
};

class ClassifyEntityType : public ::testing::TestWithParam<TypeCase> {};

TEST_P(ClassifyEntityType, FollowsTheNameShapeRules) {
  EXPECT_EQ(classify_entity_type(GetParam().name), GetParam().type) << "name: " << GetParam().name;
}

// Surrounding spaces are trimmed ("  redis  " is tech), and a lone character is unknown. "person"
// needs exactly two capitalised words separated by one or more ASCII spaces, with no lowercase
// first letter in either. Tabs and no-break spaces do not qualify, though the no-break space still
// splits words, as the three-word case shows.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClassifyEntityType,
    ::testing::Values(
        TypeCase{"  redis  ", "tech"}, TypeCase{"Python", "tech"}, TypeCase{"AWS", "tech"},
        TypeCase{"GPT-4", "tech"}, TypeCase{"2024", "tech"}, TypeCase{"AT&T", "tech"},
        TypeCase{"NEW YORK", "tech"},  // no lowercase letter comes before the two-word rule
        TypeCase{"A", "unknown"}, TypeCase{"9", "unknown"}, TypeCase{"", "unknown"},
        TypeCase{" \t ", "unknown"},
        // The no-lowercase rule counts bytes: one non-ASCII capital takes it.
        TypeCase{"\xC3\x89", "tech"},
        TypeCase{"Alice Smith", "person"}, TypeCase{"Alice  Smith", "person"},
        TypeCase{"\xC3\x89mile Zola", "person"}, TypeCase{"Dr. Smith", "person"},
        TypeCase{"The Beatles", "unknown"}, TypeCase{"Team Alpha", "unknown"},
        TypeCase{"Apache Kafka", "tech"}, TypeCase{"Redis Labs", "tech"},
        TypeCase{"alice smith", "unknown"}, TypeCase{"Alice smith", "unknown"},
        TypeCase{"Alice Mary Smith", "unknown"},
        TypeCase{"Alice\tSmith", "unknown"},         // a tab is not the ASCII space
        TypeCase{"Alice\xC2\xA0Smith", "unknown"},   // nor is a no-break space
        TypeCase{"Alice Smith\xC2\xA0Jr", "unknown"},  // but it does split words: three
        TypeCase{"Acme", "unknown"}));

// ---- extract_heuristic_entities ----

struct ExtractCase {
  std::string text;
  // Expected phrases, in order of first appearance, each a run of capitalised words joined by
  // single spaces.
  Words phrases;
  const char* what;
};

class ExtractHeuristicEntities : public ::testing::TestWithParam<ExtractCase> {};

TEST_P(ExtractHeuristicEntities, FindsCapitalisedRuns) {
  SCOPED_TRACE(GetParam().what);
  // Full vector equality also checks order and that each phrase appears only once.
  EXPECT_EQ(extract_heuristic_entities(GetParam().text), GetParam().phrases);
}

// These cases show that punctuation such as a full stop joins the words on either side into one
// run, and that a stopword is dropped when it stands alone or ends a run but kept inside one.
// Repeats are removed by exact string, so "APPLE" survives next to "Apple". A run needs more than
// one alphanumeric character.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExtractHeuristicEntities,
    ::testing::Values(
        ExtractCase{"I met Alice Smith and Bob at Google in Paris. The Eiffel Tower was great",
                    {"Alice Smith", "Bob", "Google", "Paris The Eiffel Tower"},
                    "punctuation does not end a run; inner stopwords stay"},
        ExtractCase{"Alice. Bob said", {"Alice Bob"}, "full stop inside a run"},
        ExtractCase{"Hello from Alice and Bob", {"Hello", "Alice", "Bob"},
                    "a capitalised sentence start is a candidate"},
        ExtractCase{"The cat sat", {}, "a stopword alone is dropped"},
        ExtractCase{"The And", {}, "stopwords only"},
        ExtractCase{"X", {}, "one alphanumeric character"},
        ExtractCase{"X'", {}, "an apostrophe does not count as alphanumeric"},
        ExtractCase{"X Y", {"X Y"}, "two one-letter words"},
        ExtractCase{"AI", {"AI"}, "two capitals"},
        ExtractCase{"We use Plan A today", {"Plan A"}, "trailing one-letter stopword stays"},
        ExtractCase{"ask Alice And", {"Alice"}, "trailing stopword removed"},
        ExtractCase{"see THE Boss", {"THE Boss"}, "stopwords are case-sensitive"},
        ExtractCase{"It is 2024 and 7 days", {"2024"}, "a lone digit does not join"},
        ExtractCase{"Apple and Apple and APPLE", {"Apple", "APPLE"}, "repeats removed, case kept"},
        ExtractCase{"'Tis Alice", {"Alice"}, "leading apostrophe is not uppercase"},
        ExtractCase{"O'Brien went home", {"O'Brien"}, "apostrophe inside a word"},
        ExtractCase{"\xC3\x89mile Zola wrote", {"\xC3\x89mile Zola"}, "non-ASCII capital"},
        ExtractCase{"\xE6\x9D\xB1\xE4\xBA\xAC is big", {}, "uncased letters never join"},
        ExtractCase{"", {}, "empty"}));

// ---- analyze_text_features ----

TEST(AnalyzeTextFeatures, QuestionWithoutCues) {
  // The text is 24 characters and ends in "?", which rules out an assertion.
  TextFeatures f = analyze_text_features("Did she really say that?", {});
  EXPECT_EQ(f.char_length, 24u);
  EXPECT_EQ(f.sentence_count, 1u);
  // All three counts are checked by one sum, so a failure here does not say which cue kind was
  // found.
  EXPECT_EQ(f.negation_cue_count + f.temporal_cue_count + f.modality_cue_count, 0u);
  EXPECT_FALSE(f.has_compound_markers);
  EXPECT_FALSE(f.likely_assertion);
  EXPECT_EQ(f.entity_count, 0u);
}

TEST(AnalyzeTextFeatures, CuesMarkersAndEntities) {
  // The entities list is passed in by the caller.
  Words entities = {"He"};
  TextFeatures f = analyze_text_features("He never went there, but now he might.", entities);
  EXPECT_EQ(f.negation_cue_count, 1u);
  EXPECT_EQ(f.temporal_cue_count, 1u);
  EXPECT_EQ(f.modality_cue_count, 1u);
  EXPECT_TRUE(f.has_compound_markers);
  EXPECT_FALSE(f.likely_assertion);  // a modality cue
  EXPECT_EQ(f.sentence_count, 1u);
  EXPECT_EQ(f.entity_count, 1u);
}

TEST(AnalyzeTextFeatures, EdgeCases) {
  TextFeatures empty = analyze_text_features("", {});
  EXPECT_EQ(empty.char_length, 0u);
  // An empty text still counts as one sentence.
  EXPECT_EQ(empty.sentence_count, 1u);
  EXPECT_FALSE(empty.likely_assertion);  // fewer than two tokens

  // "Café!" is six bytes in UTF-8, but the count is five.
  EXPECT_EQ(analyze_text_features("Caf\xC3\xA9!", {}).char_length, 5u);  // characters, not bytes

  // The expected five sentences equal the number of terminator characters: three in the ellipsis,
  // one after the second "no" and one after "Reportedly".
  TextFeatures f = analyze_text_features("They denied it... no, no. Reportedly!", {});
  EXPECT_EQ(f.sentence_count, 5u);
  EXPECT_EQ(f.negation_cue_count, 3u);  // every occurrence counts
  EXPECT_EQ(f.modality_cue_count, 1u);  // matched after lowercasing

  // Only the ASCII apostrophe keeps "isn't" one token.
  EXPECT_EQ(analyze_text_features("it isn't", {}).negation_cue_count, 1u);
  // The typographic apostrophe makes tokenize split this into "isn" and "t", as in the tokenize
  // cases, so no negation cue is seen.
  EXPECT_EQ(analyze_text_features("it isn\xE2\x80\x99t", {}).negation_cue_count, 0u);

  // A semicolon alone is enough for a compound marker.
  EXPECT_TRUE(analyze_text_features("It rained; it stopped", {}).has_compound_markers);
  // The uppercase "HOWEVER" matches, so markers are compared against lowercased text.
  EXPECT_TRUE(analyze_text_features("We tried HOWEVER it failed", {}).has_compound_markers);
  // A marker needs its leading space, so a text-initial "But" is none.
  EXPECT_FALSE(analyze_text_features("But it works", {}).has_compound_markers);

  // A multi-token text ending in a full stop with no modality cue is taken as an assertion.
  EXPECT_TRUE(analyze_text_features("The sky is blue.", {}).likely_assertion);
  // Trailing white space is trimmed before looking for the question mark.
  EXPECT_FALSE(analyze_text_features("Is it blue?  \n", {}).likely_assertion);
}

// ---- classify_with_relationship ----

struct RelationCase {
  // rel is the relation name, looked up as given apart from case.
  std::string src, dst, rel;
  std::string_view src_type, dst_type;
};

class ClassifyWithRelationship : public ::testing::TestWithParam<RelationCase> {};

TEST_P(ClassifyWithRelationship, RelationNameImpliesTypes) {
  const RelationCase& c = GetParam();
  // Returns a pair of source type and destination type.
  auto [s, d] = classify_with_relationship(c.src, c.dst, c.rel);
  EXPECT_EQ(s, c.src_type) << c.rel;
  EXPECT_EQ(d, c.dst_type) << c.rel;
}

// The relation lookup ignores case ("WORKS_AT", "Friends_With") but nothing else: a space for the
// underscore or a leading space finds no entry. In that case, and for "related_to", each side
// keeps its name-shape type from classify_entity_type. Where an entry gives only the destination,
// as with "spoke_at" and "attended_event", the source also keeps its name-shape type.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClassifyWithRelationship,
    ::testing::Values(
        RelationCase{"Alice Smith", "Acme", "WORKS_AT", "person", "organization"},
        RelationCase{"acme", "bob", "Friends_With", "person", "person"},
        RelationCase{"acme", "x", "maintains", "person", "project"},
        RelationCase{"acme", "x", "depends_on_project", "project", "project"},
        RelationCase{"acme", "x", "from", "person", "place"},
        RelationCase{"acme", "x", "studies", "person", "concept"},
        RelationCase{"Alice Smith", "Acme", "works at", "person", "unknown"},   // not in the table
        RelationCase{"Alice Smith", "Acme", " works_at", "person", "unknown"},  // no trimming
        RelationCase{"acme backend", "numpy", "uses", "project", "tech"},
        RelationCase{"Redis", "anything", "depends_on", "tech", "tech"},
        RelationCase{"Alice Smith", "x", "runs_on", "person", "tech"},
        RelationCase{"acme", "x", "runs_on_infra", "project", "infrastructure"},
        RelationCase{"Alice Smith", "PyCon", "spoke_at", "person", "event"},
        RelationCase{"acme", "PyCon", "spoke_at", "unknown", "event"},  // events keep "unknown"
        RelationCase{"acme", "x", "attended", "person", "organization"},
        RelationCase{"acme", "x", "attended_event", "unknown", "event"},
        RelationCase{"Alice Smith", "Bob Jones", "related_to", "person", "person"},
        RelationCase{"AWS", "redis", "related_to", "tech", "tech"}));

// The tables are compared against lowercased words: an entry with a capital
// letter could never match.
TEST(WordTables, LowercaseTablesHoldOnlyLowercaseEntries) {
  // This generic lambda accepts any of the tables whose entries convert to string_view. It flags
  // only ASCII A-Z, so a non-ASCII capital in an entry would pass.
  auto all_lower = [](const auto& table) {
    for (std::string_view w : table)
      for (char c : w)
        if (c >= 'A' && c <= 'Z') return false;
    return true;
  };
  // The same check is applied to all five word tables.
  EXPECT_TRUE(all_lower(TECH_TERMS));
  EXPECT_TRUE(all_lower(NON_PERSON_FIRST_WORDS));
  EXPECT_TRUE(all_lower(NEGATION_CUES));
  EXPECT_TRUE(all_lower(TEMPORAL_CUES));
  EXPECT_TRUE(all_lower(MODALITY_CUES));
}

}  // namespace
}  // namespace quorbindb::graph
