// The conflict scan (relations, memories sharing an entity, consolidations),
// the memory that stands for a relation, and the check of a relation received
// from a peer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/distributed/conflict.h"
#include "core/engine/quorbindb.h"
#include "tests/cpp/engine_fixture.h"

namespace quorbindb {
namespace {

using testing::exec_sql;
using testing::must;
using testing::query_int;
using testing::query_text;

// Embedding dimension for every database and vector in this file. unit() needs a slot below it,
// and at_cosine fills only slots 0 and 1.
constexpr size_t kDim = 8;

// Fixed Key32 with every byte set to the same value, used only to open the encrypted database in
// AnEncryptedDatabaseComparesPlaintext.
Key32 master_key() {
  Key32 k;
  k.fill(0x5a);
  return k;
}

// A unit vector whose cosine with unit(0) is `cosine`.
std::vector<float> at_cosine(double cosine) {
  // Setting slot 1 to sqrt(1 - c²) keeps the length at 1, so the dot product with unit(0) is
  // exactly c. For example, 0.8 gives (0.8, 0.6, 0, ...). A cosine outside [-1, 1] makes the sqrt
  // NaN.
  std::vector<float> v(kDim, 0.0f);
  v[0] = static_cast<float>(cosine);
  v[1] = static_cast<float>(std::sqrt(1.0 - cosine * cosine));
  return v;
}

// The slot is not range-checked, so it must be below kDim. Vectors on different slots have cosine
// 0, far too apart for the memory scan to pair them, so tests built on unit() isolate the relation
// scan.
std::vector<float> unit(size_t slot) {
  std::vector<float> v(kDim, 0.0f);
  v[slot] = 1.0f;
  return v;
}

// A fresh in-memory database per call, so no test sees another test's rows.
std::shared_ptr<QuorbinDB> open_db() { return must(QuorbinDB::open_new(":memory:", kDim)); }

// Every field except text and vector is fixed, so the memories a test records differ only in those
// two. The rid is returned for the assertions.
std::string remember(QuorbinDB& db, const std::string& text, const std::vector<float>& vector) {
  return must(quorbindb::testing::record(db, text, "episodic", 0.5, 0.0, 604800.0, json::Value::object(), vector,
                        "default", 0.8, "general", "user", std::nullopt));
}

// A memory linked to `entity`, created at `created_at` (newer ones are larger).
std::string linked(QuorbinDB& db, const std::string& entity, const std::string& text,
                   const std::vector<float>& vector, double created_at) {
  // The memory is linked to the entity first and its created_at is then overwritten in the table.
  // That lets the test decide which memory counts as newer, which decides memory_a/memory_b order
  // and the twenty-newest cut.
  const std::string rid = remember(db, text, vector);
  must(db.link_memory_entity(rid, entity));
  exec_sql(db, "UPDATE memories SET created_at = " + std::to_string(created_at) +
                   " WHERE rid = '" + rid + "'");
  return rid;
}

// Tests compare this count before and after a scan to show that the scan appended nothing to the
// operation log.
int64_t op_count(QuorbinDB& db) { return query_int(db, "SELECT COUNT(*) FROM oplog"); }

// ---- relation scan ----

TEST(ScanConflicts, AnEmptyDatabaseGivesNothingAndWritesNothing) {
  auto db = open_db();
  // The count is taken after opening, so any rows written while creating the database do not
  // matter to the comparison.
  const int64_t ops = op_count(*db);
  EXPECT_TRUE(must(conflict::scan_conflicts(*db)).empty());
  EXPECT_EQ(op_count(*db), ops);
}

TEST(ScanConflicts, TwoValuesOfASingleValuedRelationNameTheirTwoMemories) {
  auto db = open_db();
  const std::string paris = remember(*db, "Alice lives in Paris", unit(0));
  const std::string berlin = remember(*db, "Alice lives in Berlin", unit(1));
  // Two lives_in values for one subject. The memories use orthogonal vectors, so only the relation
  // scan can raise anything here.
  must(db->relate("Alice", "Paris", "lives_in", 1.0));
  must(db->relate("Alice", "Berlin", "lives_in", 1.0));

  const std::vector<Conflict> found = must(conflict::scan_conflicts(*db));
  ASSERT_EQ(found.size(), 1u);
  const Conflict& c = found[0];
  EXPECT_EQ(c.conflict_type, "identity_fact");
  EXPECT_EQ(c.priority, "critical");
  EXPECT_EQ(c.memory_a, paris);  // the value related first comes first
  EXPECT_EQ(c.memory_b, berlin);
  EXPECT_EQ(c.entity, "Alice");
  EXPECT_EQ(c.rel_type, "lives_in");
  // The reason names the subject, the relation type and the two objects in the order they were
  // related.
  EXPECT_EQ(c.detection_reason,
            "Entity 'Alice' has conflicting lives_in values: 'Paris' vs 'Berlin'");
  EXPECT_EQ(must(db->get_conflict(c.conflict_id))->status, "open");

  // The pair is stored now, whatever becomes of it.
  must(db->dismiss_conflict(c.conflict_id, std::nullopt));
  // The op count is taken after the dismissal so the second scan is measured alone. An empty
  // result with an unchanged log shows a recorded pair, even a dismissed one, is neither raised
  // nor written again.
  const int64_t ops = op_count(*db);
  EXPECT_TRUE(must(conflict::scan_conflicts(*db)).empty());
  EXPECT_EQ(op_count(*db), ops);
}

// One parameter row. conflict_type is the type the single expected conflict must carry.
struct RelationCase {
  const char* rel_type;
  const char* conflict_type;  // "" for none
};

class RelationKinds : public ::testing::TestWithParam<RelationCase> {};

TEST_P(RelationKinds, OnlySingleValuedRelationsConflict) {
  auto db = open_db();
  remember(*db, "Bob and tea", unit(0));
  remember(*db, "Bob and coffee", unit(1));
  // Both relations use the parameter's type, so only the relation name varies between instances.
  must(db->relate("Bob", "tea", GetParam().rel_type, 1.0));
  must(db->relate("Bob", "coffee", GetParam().rel_type, 1.0));
  const std::vector<Conflict> found = must(conflict::scan_conflicts(*db));
  if (std::string(GetParam().conflict_type).empty()) {
    EXPECT_TRUE(found.empty());
  } else {
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].conflict_type, GetParam().conflict_type);
  }
}

// "likes" maps to preference and "works_at" to identity_fact. "related_to" is not single-valued,
// and "Likes" shows the name match is case-sensitive.
INSTANTIATE_TEST_SUITE_P(Names, RelationKinds,
                         ::testing::Values(RelationCase{"likes", "preference"},
                                           RelationCase{"works_at", "identity_fact"},
                                           RelationCase{"related_to", ""},
                                           RelationCase{"Likes", ""}));

// Three values give 3 choose 2 = 3 pairs, listed in relation order: (0,1), (0,2), (1,2).
TEST(ScanConflicts, ThreeValuesGiveOneConflictPerPair) {
  auto db = open_db();
  const char* cities[] = {"Paris", "Berlin", "Rome"};
  for (size_t i = 0; i < 3; ++i) {
    remember(*db, std::string("Carol lives in ") + cities[i], unit(i));
    must(db->relate("Carol", cities[i], "lives_in", 1.0));
  }
  const std::vector<Conflict> found = must(conflict::scan_conflicts(*db));
  // Each city memory sits on its own unit slot, so no memory pair adds to the three relation
  // conflicts.
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].detection_reason,
            "Entity 'Carol' has conflicting lives_in values: 'Paris' vs 'Berlin'");
  EXPECT_EQ(found[1].detection_reason,
            "Entity 'Carol' has conflicting lives_in values: 'Paris' vs 'Rome'");
  EXPECT_EQ(found[2].detection_reason,
            "Entity 'Carol' has conflicting lives_in values: 'Berlin' vs 'Rome'");
}

TEST(ScanConflicts, AnObjectHoldingACommaIsOneValue) {
  auto db = open_db();
  const std::string a = remember(*db, "Dan lives in Paris, France", unit(0));
  const std::string b = remember(*db, "Dan lives in Berlin", unit(1));
  // The comma inside "Paris, France" must not split the object into two values. Otherwise there
  // would be more than one pair and different reason text.
  must(db->relate("Dan", "Paris, France", "lives_in", 1.0));
  must(db->relate("Dan", "Berlin", "lives_in", 1.0));
  const std::vector<Conflict> found = must(conflict::scan_conflicts(*db));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].memory_a, a);
  EXPECT_EQ(found[0].memory_b, b);
  EXPECT_EQ(found[0].detection_reason,
            "Entity 'Dan' has conflicting lives_in values: 'Paris, France' vs 'Berlin'");
}

TEST(ScanConflicts, ValuesWithoutTheirOwnMemoryGiveNothing) {
  auto db = open_db();
  // One memory names both values; relations nobody wrote down name none.
  remember(*db, "Erin moved from Paris to Berlin", unit(0));
  // Both of Erin's values can only resolve to the same single memory, and a conflict needs two
  // different memories, so nothing is raised.
  must(db->relate("Erin", "Paris", "lives_in", 1.0));
  must(db->relate("Erin", "Berlin", "lives_in", 1.0));
  // Frank has no memory at all, so neither of his values resolves to one.
  must(db->relate("Frank", "Oslo", "lives_in", 1.0));
  must(db->relate("Frank", "Lima", "lives_in", 1.0));
  EXPECT_TRUE(must(conflict::scan_conflicts(*db)).empty());
  // Checking the table as well as the result shows that nothing was stored silently.
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM conflicts"), 0);
}

TEST(ScanConflicts, ATombstonedRelationIsNoValue) {
  auto db = open_db();
  remember(*db, "Gina lives in Paris", unit(0));
  remember(*db, "Gina lives in Berlin", unit(1));
  must(db->relate("Gina", "Paris", "lives_in", 1.0));
  must(db->relate("Gina", "Berlin", "lives_in", 1.0));
  // Tombstoning the Paris claim leaves Berlin as Gina's only live value, and one value cannot
  // conflict.
  exec_sql(*db, "UPDATE claims SET tombstoned = 1 WHERE dst = 'Paris'");
  EXPECT_TRUE(must(conflict::scan_conflicts(*db)).empty());
}

// ---- the memory that stands for a relation ----

TEST(FindMemoryForEdge, AClaimsLocalSourceMemoryComesBeforeLinkedOnes) {
  auto db = open_db();
  // "said" is recorded before "source", and only "said" mentions both Hank and Acme. It is the
  // answer until the claim's source column points at a local memory.
  const std::string said = remember(*db, "Hank works at Acme", unit(0));
  const std::string source = remember(*db, "a note", unit(1));
  must(db->relate("Hank", "Acme", "works_at", 1.0));
  // Each lookup takes its own connection handle and drops it on return, so none is held while
  // exec_sql rewrites the claims between lookups.
  auto lookup = [&] {
    auto writer = db->conn();
    return must(conflict::find_memory_for_edge(*writer, "Hank", "Acme", "works_at"));
  };
  EXPECT_EQ(lookup(), said);

  // A source that is no local memory (a peer's id) is passed over.
  exec_sql(*db, "UPDATE claims SET source_memory_rid = 'elsewhere'");
  EXPECT_EQ(lookup(), said);
  // Once the claim's source names a memory that exists locally, that memory is preferred over the
  // one found by other means.
  exec_sql(*db, "UPDATE claims SET source_memory_rid = '" + source + "'");
  EXPECT_EQ(lookup(), source);

  // Forgotten memories stand for nothing; the edge id is never an answer.
  must(db->forget(source));
  must(db->forget(said));
  // With both memories forgotten there is no answer. The lookup returns nullopt rather than
  // falling back to the claim's own id.
  EXPECT_EQ(lookup(), std::nullopt);
}

// No relation is created here, so the answer comes only from memories linked to both the subject
// and the object. Of the two, the one with the larger created_at (200) is returned.
TEST(FindMemoryForEdge, TheNewestLinkedMemoryWins) {
  auto db = open_db();
  const std::string older = linked(*db, "Ivy", "Ivy likes jazz", unit(0), 100.0);
  const std::string newer = linked(*db, "Ivy", "Ivy still likes jazz", unit(1), 200.0);
  must(db->link_memory_entity(older, "jazz"));
  must(db->link_memory_entity(newer, "jazz"));
  auto writer = db->conn();
  EXPECT_EQ(must(conflict::find_memory_for_edge(*writer, "Ivy", "jazz", "likes")), newer);
  // No memory is linked to "blues", so there is nothing to stand for that edge.
  EXPECT_EQ(must(conflict::find_memory_for_edge(*writer, "Ivy", "blues", "likes")), std::nullopt);
}

// ---- memory scan ----

struct PairCase {
  double cosine;
  const char* text_b;
  bool conflict;
};

class MemoryPairs : public ::testing::TestWithParam<PairCase> {};

// The first memory (created 200) is newer than the parameter memory (created 100). Word overlap is
// shared words over all distinct words: "Jack avoids tea" shares 2 of 8, giving 25%.
TEST_P(MemoryPairs, NeedCloseVectorsAndFewSharedWords) {
  auto db = open_db();
  linked(*db, "Jack", "Jack drinks green tea daily at home", unit(0), 200.0);
  linked(*db, "Jack", GetParam().text_b, at_cosine(GetParam().cosine), 100.0);
  EXPECT_EQ(must(conflict::scan_conflicts(*db)).size(), GetParam().conflict ? 1u : 0u);
}

// Passing cases show a pair needs a cosine above 0.45 but below 1.0, and a word overlap strictly
// below 7/10. Words are compared case-sensitively, so the all-capitals text shares 0 of 14 words
// and still conflicts.
INSTANTIATE_TEST_SUITE_P(
    Thresholds, MemoryPairs,
    ::testing::Values(PairCase{0.8, "Jack avoids tea", true},
                      PairCase{1.0, "Jack avoids tea", false},   // the same vector
                      PairCase{0.45, "Jack avoids tea", false},  // too far apart
                      PairCase{0.8, "Jack drinks green tea daily at", false},  // 6 of 7 words
                      // 7 of 10 words shared: exactly the ceiling
                      PairCase{0.8, "Jack drinks green tea daily at home with friends often",
                               false},
                      // case counts: no word of these is one of the other's
                      PairCase{0.8, "JACK DRINKS GREEN TEA DAILY AT HOME", true}));

TEST(OverlapWordSet, TrimsTheEndsAndKeepsCaseAndInnerMarks) {
  using Words = std::unordered_set<std::string>;
  // The parentheses, the comma and the "!" are stripped from the ends of words. The inner
  // apostrophe and hyphen stay, and "Paris" and "paris" remain two words.
  EXPECT_EQ(conflict::overlap_word_set("(Paris), paris don't e-mail!"),
            (Words{"Paris", "paris", "don't", "e-mail"}));
  // Tokens made only of punctuation strip down to nothing and are dropped, so the set is empty.
  EXPECT_TRUE(conflict::overlap_word_set(" -- !! ").empty());
}

TEST(ScanConflicts, TextsWithoutWordsOverlapWholly) {
  auto db = open_db();
  // Both texts give empty word sets. These count as complete overlap, so a cosine of 0.8 still
  // raises nothing.
  linked(*db, "Zed", "-- !!", unit(0), 200.0);
  linked(*db, "Zed", "...", at_cosine(0.8), 100.0);
  EXPECT_TRUE(must(conflict::scan_conflicts(*db)).empty());
}

TEST(ScanConflicts, AMemoryPairsReasonGivesRoundedPercentages) {
  auto db = open_db();
  const std::string newer = linked(*db, "Kim", "Kim drinks tea", unit(0), 200.0);
  // "Kim drinks tea" and "Kim drinks coffee" share 2 of 4 distinct words, giving 50%. The float
  // cosine of about 0.8734 prints as 87%. The newer memory becomes memory_a.
  const std::string older = linked(*db, "Kim", "Kim drinks coffee", at_cosine(0.8734), 100.0);
  const std::vector<Conflict> found = must(conflict::scan_conflicts(*db));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].memory_a, newer);
  EXPECT_EQ(found[0].memory_b, older);
  EXPECT_EQ(found[0].entity, "Kim");
  // A memory pair has an entity but no relation type, and a plain pair is typed "minor".
  EXPECT_FALSE(found[0].rel_type.has_value());
  EXPECT_EQ(found[0].conflict_type, "minor");
  EXPECT_EQ(found[0].detection_reason,
            "Memories sharing entity 'Kim' may contradict: similarity=87%, word_overlap=50%");
}

TEST(ScanConflicts, ASubstitutedCategoryMemberExplainsTheConflict) {
  auto db = open_db();
  linked(*db, "Acme", "Acme runs on postgresql", unit(0), 200.0);
  // The two texts differ only in postgresql versus mysql, both members of the databases category.
  // That raises a preference conflict at high priority, with 3 of 5 words shared (60%).
  linked(*db, "Acme", "Acme runs on mysql", at_cosine(0.9), 100.0);
  const std::vector<Conflict> found = must(conflict::scan_conflicts(*db));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].conflict_type, "preference");
  EXPECT_EQ(found[0].priority, "high");
  EXPECT_EQ(found[0].detection_reason,
            "Memories sharing entity 'Acme' contradict via databases category substitution: "
            "{postgresql} vs {mysql}: similarity=90%, word_overlap=60%");
}

TEST(ScanConflicts, APairSharingTwoEntitiesIsRaisedOnce) {
  auto db = open_db();
  // The pair shares Lea and Oslo (2 of 6 words). It is found under both entities but must be
  // reported once.
  const std::string a = linked(*db, "Lea", "Lea visits Oslo often", unit(0), 200.0);
  const std::string b = linked(*db, "Lea", "Lea never saw Oslo", at_cosine(0.8), 100.0);
  must(db->link_memory_entity(a, "Oslo"));
  must(db->link_memory_entity(b, "Oslo"));
  EXPECT_EQ(must(conflict::scan_conflicts(*db)).size(), 1u);
}

TEST(ScanConflicts, OnlyTheTwentyNewestMemoriesOfAnEntityArePaired) {
  auto db = open_db();
  // Twenty identical newest memories pair with nothing among themselves; the
  // oldest would pair with each of them, but it is the twenty-first.
  for (int i = 0; i < 20; ++i) {
    // created_at 1000 - i makes "Max note 0" the newest. All twenty share unit(0), and a cosine of
    // 1.0 is excluded, so they never pair with each other.
    linked(*db, "Max", "Max note " + std::to_string(i), unit(0), 1000.0 - i);
  }
  // The oldest memory shares no word with any note and sits at cosine 0.8 to them. Only the
  // twenty-newest cut keeps it out.
  linked(*db, "Max", "something else entirely", at_cosine(0.8), 1.0);
  EXPECT_TRUE(must(conflict::scan_conflicts(*db)).empty());
  // One fewer newest memory brings it within reach of all nineteen.
  exec_sql(*db, "DELETE FROM memory_entities WHERE memory_rid = (SELECT rid FROM memories "
                "WHERE text = 'Max note 0')");
  EXPECT_EQ(must(conflict::scan_conflicts(*db)).size(), 19u);
}

TEST(ScanConflictsLimited, TheLimitIsTestedBetweenEntitiesOnly) {
  auto db = open_db();
  // Ned and Oli each hold exactly one conflicting pair. With a limit of 1, the scan stops before
  // the second entity.
  linked(*db, "Ned", "Ned drinks tea", unit(0), 400.0);
  linked(*db, "Ned", "Ned avoids caffeine", at_cosine(0.8), 300.0);
  linked(*db, "Oli", "Oli drinks tea", unit(0), 200.0);
  linked(*db, "Oli", "Oli avoids caffeine", at_cosine(0.8), 100.0);
  EXPECT_EQ(must(conflict::scan_conflicts_limited(*db, 1)).size(), 1u);

  auto single = open_db();
  linked(*single, "Pam", "Pam drinks tea", unit(0), 300.0);
  linked(*single, "Pam", "Pam avoids caffeine", at_cosine(0.8), 200.0);
  // Close enough to both others (cosines 0.7 and 0.56).
  std::vector<float> third(kDim, 0.0f);
  third[0] = 0.7f;
  third[2] = static_cast<float>(std::sqrt(1.0 - 0.49));
  linked(*single, "Pam", "Pam hates mornings", third, 100.0);
  // Pam alone yields three pairs, each sharing only "Pam" (1 of 5 words). All three are returned
  // despite the limit of 1, because the limit is not checked inside one entity.
  EXPECT_EQ(must(conflict::scan_conflicts_limited(*single, 1)).size(), 3u);
}

TEST(ScanConflictsLimited, LimitZeroSkipsOnlyTheMemoryScan) {
  auto db = open_db();
  remember(*db, "Quinn lives in Paris", unit(0));
  remember(*db, "Quinn lives in Berlin", unit(1));
  must(db->relate("Quinn", "Paris", "lives_in", 1.0));
  must(db->relate("Quinn", "Berlin", "lives_in", 1.0));
  linked(*db, "Ray", "Ray drinks tea", unit(0), 200.0);
  linked(*db, "Ray", "Ray avoids caffeine", at_cosine(0.8), 100.0);
  // A limit of 0 still returns Quinn's relation conflict, while Ray's memory pair, which would
  // otherwise conflict, is not scanned.
  const std::vector<Conflict> found = must(conflict::scan_conflicts_limited(*db, 0));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].rel_type, "lives_in");
}

TEST(ScanConflicts, AColdMemoryIsComparedByItsOwnVector) {
  auto db = open_db();
  linked(*db, "Sam", "Sam drinks tea", unit(0), 200.0);
  const std::string cold = linked(*db, "Sam", "Sam avoids caffeine", at_cosine(0.8), 100.0);
  // The archived memory still takes part, and the reported similarity is 80%, the cosine of its
  // own embedding.
  ASSERT_TRUE(must(db->archive(cold)));
  const std::vector<Conflict> found = must(conflict::scan_conflicts(*db));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_NE(found[0].detection_reason.find("similarity=80%"), std::string::npos);
}

TEST(ScanConflicts, AnEncryptedDatabaseComparesPlaintext) {
  // Texts are stored encrypted under this key, so the category match below needs the scan to work
  // on decrypted text.
  auto db = must(QuorbinDB::new_encrypted(":memory:", kDim, master_key()));
  linked(*db, "Tia", "Tia runs on postgresql", unit(0), 300.0);
  linked(*db, "Tia", "Tia runs on mysql", at_cosine(0.9), 200.0);
  const std::vector<Conflict> found = must(conflict::scan_conflicts(*db));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].conflict_type, "preference");

  // A text that does not decrypt takes part as stored.
  const std::string plain = linked(*db, "Uma", "x", unit(0), 100.0);
  // This text is plain, not ciphertext. It is compared as stored and pairs with the caffeine
  // memory. Tia's pair is already recorded, so the total stays 1.
  exec_sql(*db, "UPDATE memories SET text = 'Uma drinks tea' WHERE rid = '" + plain + "'");
  linked(*db, "Uma", "Uma avoids caffeine", at_cosine(0.8), 50.0);
  EXPECT_EQ(must(conflict::scan_conflicts(*db)).size(), 1u);
}

TEST(ScanConflicts, AnUnreadableRowEndsTheScanBeforeAnythingIsWritten) {
  auto db = open_db();
  remember(*db, "Vic lives in Paris", unit(0));
  remember(*db, "Vic lives in Berlin", unit(1));
  must(db->relate("Vic", "Paris", "lives_in", 1.0));
  must(db->relate("Vic", "Berlin", "lives_in", 1.0));
  const std::string bad = linked(*db, "Vic", "Vic text", unit(2), 10.0);
  // This embedding cannot be read as a vector. Vic's relation conflict is valid on its own, yet
  // the conflicts table stays empty, because the scan reads everything before storing any result.
  exec_sql(*db, "UPDATE memories SET embedding = 'not a blob' WHERE rid = '" + bad + "'");
  const Result<std::vector<Conflict>> scanned = conflict::scan_conflicts(*db);
  ASSERT_FALSE(scanned.ok());
  EXPECT_EQ(scanned.error().kind(), QuorbinDbError::Kind::Database);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM conflicts"), 0);
}

// ---- consolidation scan ----

TEST(ScanConflicts, TwoConsolidationsOfOneSourceConflictOnce) {
  auto db = open_db();
  // c1 and c2 both consumed s1 and s2, and c3 shares no source. The hlc values are written
  // directly, and no memory rows exist for these ids.
  exec_sql(*db,
           "INSERT INTO consolidation_members (consolidation_rid, source_rid, hlc, actor_id) "
           "VALUES ('c1', 's1', x'00', 'me'), ('c2', 's1', x'00', 'me'), "
           "('c1', 's2', x'00', 'me'), ('c2', 's2', x'00', 'me'), ('c3', 's9', x'00', 'me')");
  const std::vector<Conflict> found = must(conflict::scan_conflicts(*db));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].conflict_type, "consolidation");
  EXPECT_EQ(found[0].memory_a, "c1");
  EXPECT_EQ(found[0].memory_b, "c2");
  EXPECT_FALSE(found[0].entity.has_value());
  const std::string& reason = found[0].detection_reason;
  // One conflict is raised per pair of consolidations, not per shared source. Either shared source
  // may be named in the reason.
  EXPECT_TRUE(reason == "Concurrent consolidation: both 'c1' and 'c2' consumed source 's1'" ||
              reason == "Concurrent consolidation: both 'c1' and 'c2' consumed source 's2'")
      << reason;
}

// ---- relations from peers ----

class EdgeConflicts : public ::testing::Test {
 protected:
  // Each memory's text names one company, and one works_at relation is made per company. acme,
  // globex and initech hold the memory ids that stand for those relations.
  void SetUp() override {
    db = open_db();
    acme = remember(*db, "Wes works at Acme", unit(0));
    globex = remember(*db, "Wes works at Globex", unit(1));
    initech = remember(*db, "Wes works at Initech", unit(2));
    for (const char* company : {"Acme", "Globex", "Initech"}) {
      must(db->relate("Wes", company, "works_at", 1.0));
    }
  }
  std::shared_ptr<QuorbinDB> db;
  std::string acme, globex, initech;
};

TEST_F(EdgeConflicts, OtherRelationsGiveAnythingButSingleValuedOnes) {
  // "Works_at" differs only in case, and the empty name matches nothing. Neither is treated as
  // single-valued.
  for (const char* rel : {"related_to", "Works_at", ""}) {
    EXPECT_TRUE(must(conflict::detect_edge_conflicts(*db, "Wes", "Initech", rel, std::nullopt))
                    .empty())
        << rel;
  }
}

TEST_F(EdgeConflicts, EachOtherLiveObjectConflictsWithTheNewOne) {
  // Initech is the new relation. Each other live object, Acme and Globex, gives one conflict with
  // the other's memory as memory_a and Initech's memory as memory_b.
  const std::vector<Conflict> found =
      must(conflict::detect_edge_conflicts(*db, "Wes", "Initech", "works_at", std::nullopt));
  ASSERT_EQ(found.size(), 2u);
  // The order of the two conflicts is not fixed, so both lists are sorted before comparing.
  std::vector<std::string> others = {found[0].memory_a, found[1].memory_a};
  std::sort(others.begin(), others.end());
  std::vector<std::string> expected = {acme, globex};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(others, expected);
  for (const Conflict& c : found) {
    EXPECT_EQ(c.memory_b, initech);
    EXPECT_EQ(c.conflict_type, "identity_fact");
    const std::string other = c.memory_a == acme ? "Acme" : "Globex";
    EXPECT_EQ(c.detection_reason,
              "Entity 'Wes' has conflicting works_at values: '" + other + "' vs 'Initech'");
  }
  // Recorded pairs are not raised again.
  EXPECT_TRUE(
      must(conflict::detect_edge_conflicts(*db, "Wes", "Initech", "works_at", std::nullopt))
          .empty());
}

TEST_F(EdgeConflicts, TombstonedOthersAndTheObjectItselfGiveNothing) {
  // With Acme and Globex tombstoned, only Initech is live, and an object is never compared with
  // itself.
  exec_sql(*db, "UPDATE claims SET tombstoned = 1 WHERE dst IN ('Acme', 'Globex')");
  EXPECT_TRUE(
      must(conflict::detect_edge_conflicts(*db, "Wes", "Initech", "works_at", std::nullopt))
          .empty());
}

TEST_F(EdgeConflicts, AGivenMemoryStandsForTheNewRelationOnlyWhenItIsLocal) {
  // The note exists locally, so when passed in it stands for the new relation instead of the
  // looked-up memory.
  const std::string note = remember(*db, "a note about a new job", unit(3));
  std::vector<Conflict> found =
      must(conflict::detect_edge_conflicts(*db, "Wes", "Initech", "works_at", note));
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].memory_b, note);

  // A peer's relation id names no memory here: the local lookup decides, and
  // without a memory for the new relation nothing is raised.
  must(db->relate("Wes", "Hooli", "works_at", 1.0));
  // The passed id is not a local memory, so the lookup is used. No memory mentions Hooli, so there
  // is nothing to pair.
  found = must(conflict::detect_edge_conflicts(*db, "Wes", "Hooli", "works_at",
                                               std::string("0190aaaa-peer-edge-id")));
  EXPECT_TRUE(found.empty());
  // The peer's id must not reach the conflicts table on either side.
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM conflicts WHERE memory_a LIKE '%peer%' OR "
                           "memory_b LIKE '%peer%'"),
            0);
}

}  // namespace
}  // namespace quorbindb
