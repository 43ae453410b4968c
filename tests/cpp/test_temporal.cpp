// Temporal views: decay, stale and upcoming listings, entity profiles and
// relationship depth.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/engine/quorbindb.h"
#include "core/time.h"
#include "tests/cpp/engine_fixture.h"

namespace quorbindb {
namespace {

using testing::must;
using testing::query_int;
using testing::TempDir;

// Embedding dimension for every database these tests open and for the vectors that vec builds.
constexpr size_t kDim = 8;
// Seconds in a day. Timestamps are in seconds, while windows and days_since_access are in days.
constexpr double kDay = 86400.0;

// A memory row written straight into the table, so every column the views
// read can be set exactly.
struct Row {
  // Empty by default. Each test names its rows, because the listings are checked by rid.
  std::string rid = "";
  std::string text = "note";
  std::string memory_type = "episodic";
  double created_at = 0.0;  // 0: now
  double importance = 0.5;
  // Seven days in seconds.
  double half_life = 604800.0;
  double last_access = 0.0;  // 0: now
  double valence = 0.0;
  std::string ns = "default";
  std::string domain = "general";
  // nullopt binds as SQL NULL, as do the other optional fields.
  std::optional<std::string> emotional_state = std::nullopt;
  std::optional<std::string> session_id = std::nullopt;
  // A row without a due date never appears in upcoming.
  std::optional<double> due_at = std::nullopt;
  // Written to consolidation_status; the listings skip tombstoned and consolidated rows.
  std::string status = "active";
  // Written to storage_tier; a cold row is still listed.
  std::string tier = "hot";
  // The listings read this back as JSON. Text that does not parse comes back as an empty object,
  // while a NULL fails the whole listing.
  std::string metadata = "{}";
};

// Writes the row with a plain INSERT so every column holds exactly the given value; ?4 fills both
// created_at and updated_at. A zero created_at or last_access becomes the current time, so a
// literal zero has to be set afterwards through exec.
void insert(QuorbinDB& db, Row r) {
  const double now = time::now_secs();
  if (r.created_at == 0.0) r.created_at = now;
  if (r.last_access == 0.0) r.last_access = now;
  auto writer = db.conn();
  must(writer->execute(
      "INSERT INTO memories (rid, type, text, created_at, updated_at, importance, half_life, "
      "last_access, valence, namespace, domain, emotional_state, session_id, due_at, "
      "consolidation_status, storage_tier, metadata) VALUES (?1, ?2, ?3, ?4, ?4, ?5, ?6, ?7, ?8, "
      "?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)",
      r.rid, r.memory_type, r.text, r.created_at, r.importance, r.half_life, r.last_access,
      r.valence, r.ns, r.domain, r.emotional_state, r.session_id, r.due_at, r.status, r.tier,
      r.metadata));
}

// Runs raw SQL for states insert cannot produce, such as a NULL metadata or a blob domain.
void exec(QuorbinDB& db, const std::string& sql) {
  auto writer = db.conn();
  must(writer->execute_batch(sql));
}

// Each entity starts with a mention count of 1. first_seen and last_seen come back unchanged in
// profiles and depth.
void add_entity(QuorbinDB& db, const std::string& name, double first_seen, double last_seen,
                const std::string& type = "person") {
  auto writer = db.conn();
  must(writer->execute(
      "INSERT INTO entities (name, entity_type, first_seen, last_seen, mention_count) VALUES "
      "(?1, ?2, ?3, ?4, 1)",
      name, type, first_seen, last_seen));
}

// Links a memory to an entity. The entity views in these tests reach memories only through rows
// added here.
void link(QuorbinDB& db, const std::string& rid, const std::string& entity) {
  auto writer = db.conn();
  must(writer->execute("INSERT INTO memory_entities (memory_rid, entity_name) VALUES (?1, ?2)",
                       rid, entity));
}

// The claim id joins source, destination and type, so adding the same triple twice would collide
// on it. created_at is always 0.
void add_claim(QuorbinDB& db, const std::string& src, const std::string& dst,
               const std::string& rel_type, bool tombstoned = false) {
  auto writer = db.conn();
  must(writer->execute(
      "INSERT INTO claims (claim_id, src, dst, rel_type, created_at, tombstoned) VALUES (?1, ?2, "
      "?3, ?4, 0, ?5)",
      src + "|" + dst + "|" + rel_type, src, dst, rel_type, tombstoned));
}

// Keeps the listing's order so tests can check it.
std::vector<std::string> rids_of(const std::vector<Memory>& memories) {
  std::vector<std::string> out;
  for (const Memory& m : memories) out.push_back(m.rid);
  return out;
}

// Returns a deterministic vector of kDim values for the given seed.
std::vector<float> vec(float seed) { return testing::sine_vector(kDim, seed, 1.0f, 0.7f); }

class Temporal : public ::testing::Test {
 protected:
  // Opens a fresh in-memory database for each test, so no rows carry over between tests.
  void SetUp() override { db_ = must(QuorbinDB::open_new(":memory:", kDim)); }
  std::shared_ptr<QuorbinDB> db_;
};

// ---- decay -------------------------------------------------------------------

TEST_F(Temporal, DecayScoresByHalfLifeAndKeepsOnlyRowsBelowTheThreshold) {
  // Read before the inserts, whose own clock readings come a little later; hence the tolerances
  // below.
  const double now = time::now_secs();
  // One half-life ago: 0.8 decays to 0.4.
  insert(*db_, {.rid = "half", .text = "halved", .memory_type = "semantic", .importance = 0.8,
                .half_life = 1000.0, .last_access = now - 1000.0});
  // Two half-lives ago: 0.8 decays to 0.2.
  insert(*db_, {.rid = "quarter", .importance = 0.8, .half_life = 1000.0,
                .last_access = now - 2000.0});

  // The score is importance halved once per elapsed half-life. 0.8 × 0.5² = 0.2 is below 0.3 while
  // 0.4 is not, so one row is listed. Its days_since_access is 2000 / 86400 ≈ 0.023.
  const auto listed = must(db_->decay(0.3));
  ASSERT_EQ(listed.size(), 1u);
  const DecayedMemory& d = listed[0];
  EXPECT_EQ(d.rid, "quarter");
  EXPECT_NEAR(d.current_score, 0.2, 1e-4);
  EXPECT_DOUBLE_EQ(d.original_importance, 0.8);
  EXPECT_NEAR(d.days_since_access, 2000.0 / kDay, 1e-4);

  // At 0.5 both rows are listed. Their order is not fixed here, so the halved row is found by rid.
  auto both = must(db_->decay(0.5));
  ASSERT_EQ(both.size(), 2u);
  const auto half = std::find_if(both.begin(), both.end(),
                                 [](const DecayedMemory& m) { return m.rid == "half"; });
  ASSERT_NE(half, both.end());
  EXPECT_EQ(half->text, "halved");
  EXPECT_EQ(half->memory_type, "semantic");
  EXPECT_NEAR(half->current_score, 0.4, 1e-4);
}

TEST_F(Temporal, DecayTreatsANonPositiveHalfLifeAsNothingLeft) {
  insert(*db_, {.rid = "zero", .importance = 0.9, .half_life = 0.0});
  insert(*db_, {.rid = "negative", .importance = 0.9, .half_life = -5.0});
  insert(*db_, {.rid = "fresh", .importance = 0.9});

  auto listed = must(db_->decay(0.01));
  std::vector<std::string> rids;
  for (const auto& d : listed) {
    rids.push_back(d.rid);
    EXPECT_EQ(d.current_score, 0.0);
  }
  std::sort(rids.begin(), rids.end());
  EXPECT_EQ(rids, (std::vector<std::string>{"negative", "zero"}));
}

// The comparison is strict. The zero-half-life row scores exactly 0, which is not below 0; only
// the negative importance is.
TEST_F(Temporal, DecayAtZeroListsOnlyNegativeScores) {
  insert(*db_, {.rid = "neg", .importance = -0.5});
  insert(*db_, {.rid = "zero-half-life", .importance = 0.5, .half_life = 0.0});
  insert(*db_, {.rid = "pos", .importance = 0.5});
  auto listed = must(db_->decay(0.0));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].rid, "neg");
  EXPECT_LT(listed[0].current_score, 0.0);
}

// An access one day ahead counts as minus one half-life, so 0.5 × 0.5⁻¹ = 1.0. Nothing clamps
// future times, hence the threshold of 2.0.
TEST_F(Temporal, DecayOfAFutureAccessGivesNegativeDaysAndAScoreAboveImportance) {
  const double now = time::now_secs();
  insert(*db_, {.rid = "ahead", .importance = 0.5, .half_life = kDay, .last_access = now + kDay});
  auto listed = must(db_->decay(2.0));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_NEAR(listed[0].days_since_access, -1.0, 1e-4);
  EXPECT_NEAR(listed[0].current_score, 1.0, 1e-4);
}

// Every row here would qualify for all three listings: score 0, accessed 90 days ago, due in a
// minute. Only the status decides what is left out; the cold tier does not.
TEST_F(Temporal, ListingsSkipTombstonedAndConsolidatedButKeepColdMemories) {
  const double now = time::now_secs();
  for (const char* status : {"tombstoned", "consolidated"}) {
    insert(*db_, {.rid = status, .importance = 0.9, .half_life = 0.0, .last_access = now - 90 * kDay,
                  .due_at = now + 60, .status = status});
  }
  insert(*db_, {.rid = "cold", .importance = 0.9, .half_life = 0.0, .last_access = now - 90 * kDay,
                .due_at = now + 60, .tier = "cold"});

  auto decayed = must(db_->decay(0.5));
  ASSERT_EQ(decayed.size(), 1u);
  EXPECT_EQ(decayed[0].rid, "cold");
  EXPECT_EQ(rids_of(must(db_->stale(30.0, 50, std::nullopt))), std::vector<std::string>{"cold"});
  EXPECT_EQ(rids_of(must(db_->upcoming(1.0, 50, std::nullopt))), std::vector<std::string>{"cold"});
}

// ---- stale -------------------------------------------------------------------

TEST_F(Temporal, StaleListsImportantUntouchedMemoriesMostImportantFirst) {
  // Stale rows were last accessed before the window and have importance of at least 0.3, so 0.3 is
  // included and 0.29 is not. They are listed by importance, highest first. The limit cuts after
  // ordering.
  const double now = time::now_secs();
  const double old = now - 40 * kDay;
  insert(*db_, {.rid = "edge", .importance = 0.3, .last_access = old});
  insert(*db_, {.rid = "below", .importance = 0.29, .last_access = old});
  insert(*db_, {.rid = "top", .importance = 0.9, .last_access = old});
  insert(*db_, {.rid = "mid", .importance = 0.6, .last_access = old});
  // Accessed just inside the window: not stale yet.
  insert(*db_, {.rid = "recent", .importance = 0.9, .last_access = now - 30 * kDay + 60});

  const auto listed = must(db_->stale(30.0, 50, std::nullopt));
  EXPECT_EQ(rids_of(listed), (std::vector<std::string>{"top", "mid", "edge"}));
  EXPECT_EQ(rids_of(must(db_->stale(30.0, 2, std::nullopt))),
            (std::vector<std::string>{"top", "mid"}));
  EXPECT_TRUE(must(db_->stale(30.0, 0, std::nullopt)).empty());
  // A limit beyond the signed range still limits nothing away.
  EXPECT_EQ(must(db_->stale(30.0, UINT64_MAX, std::nullopt)).size(), 3u);
}

// A negative window puts the cutoff after now, so every active row that meets the importance floor
// is stale.
TEST_F(Temporal, StaleWithNegativeDaysListsEveryImportantActiveMemory) {
  insert(*db_, {.rid = "now", .importance = 0.5});
  insert(*db_, {.rid = "unimportant", .importance = 0.1});
  EXPECT_EQ(rids_of(must(db_->stale(-1.0, 50, std::nullopt))), std::vector<std::string>{"now"});
}

// A given namespace, even the empty string, matches only rows with exactly that namespace. nullopt
// matches all of them, here listed a before empty by importance.
TEST_F(Temporal, NamespaceFilterSearchesOnlyThatNamespace) {
  const double now = time::now_secs();
  insert(*db_, {.rid = "a", .importance = 0.9, .last_access = now - 40 * kDay, .ns = "a",
                .due_at = now + 60});
  insert(*db_, {.rid = "empty", .importance = 0.8, .last_access = now - 40 * kDay, .ns = "",
                .due_at = now + 120});
  EXPECT_EQ(rids_of(must(db_->stale(30.0, 50, std::string("a")))), std::vector<std::string>{"a"});
  EXPECT_EQ(rids_of(must(db_->stale(30.0, 50, std::string("")))),
            std::vector<std::string>{"empty"});
  EXPECT_EQ(rids_of(must(db_->stale(30.0, 50, std::nullopt))),
            (std::vector<std::string>{"a", "empty"}));
  EXPECT_EQ(rids_of(must(db_->upcoming(1.0, 50, std::string("")))),
            std::vector<std::string>{"empty"});
  EXPECT_TRUE(must(db_->upcoming(1.0, 50, std::string("b"))).empty());
}

// Checks that the listing maps each column back to its field. m comes first because 0.7 outranks
// 0.5. The UPDATE sets columns that insert does not write.
TEST_F(Temporal, StaleReturnsEveryFieldAndParsesMetadata) {
  const double now = time::now_secs();
  insert(*db_, {.rid = "m", .text = "the text", .memory_type = "semantic", .created_at = 11.0,
                .importance = 0.7, .half_life = 99.0, .last_access = now - 40 * kDay,
                .valence = -0.25, .ns = "n", .domain = "work", .emotional_state = "calm",
                .session_id = "s1", .due_at = 5.0, .metadata = R"({"b":1,"a":[true]})"});
  exec(*db_, "UPDATE memories SET access_count = 4294967299, certainty = 0.6, source = 'agent', "
             "temporal_kind = 'deadline', consolidated_into = 'x' WHERE rid = 'm'");
  insert(*db_, {.rid = "bad-json", .importance = 0.5, .last_access = now - 40 * kDay,
                .metadata = "{not json"});

  const auto listed = must(db_->stale(30.0, 50, std::nullopt));
  ASSERT_EQ(listed.size(), 2u);
  const Memory& m = listed[0];
  EXPECT_EQ(m.rid, "m");
  EXPECT_EQ(m.memory_type, "semantic");
  EXPECT_EQ(m.text, "the text");
  EXPECT_EQ(m.created_at, 11.0);
  EXPECT_EQ(m.importance, 0.7);
  EXPECT_EQ(m.valence, -0.25);
  EXPECT_EQ(m.half_life, 99.0);
  EXPECT_EQ(m.access_count, 3u);  // low 32 bits of 2^32 + 3
  EXPECT_EQ(m.consolidation_status, "active");
  EXPECT_EQ(m.storage_tier, "hot");
  EXPECT_EQ(m.consolidated_into, std::optional<std::string>("x"));
  // The stored keys come in b, a order and still equal an object built as a, b.
  EXPECT_EQ(m.metadata, (json::Value{{"a", {true}}, {"b", 1}}));
  EXPECT_EQ(m.namespace_, "n");
  EXPECT_EQ(m.certainty, 0.6);
  EXPECT_EQ(m.domain, "work");
  EXPECT_EQ(m.source, "agent");
  EXPECT_EQ(m.emotional_state, std::optional<std::string>("calm"));
  EXPECT_EQ(m.session_id, std::optional<std::string>("s1"));
  EXPECT_EQ(m.due_at, std::optional<double>(5.0));
  EXPECT_EQ(m.temporal_kind, std::optional<std::string>("deadline"));
  // The unparsable metadata yields an empty object instead of failing the listing.
  EXPECT_EQ(listed[1].metadata, json::Value::object());
}

// A NULL metadata is a row error, not bad JSON. The listing fails with a Database error instead of
// dropping the row.
TEST_F(Temporal, ARowErrorFailsTheWholeListing) {
  const double now = time::now_secs();
  insert(*db_, {.rid = "good", .importance = 0.9, .last_access = now - 40 * kDay});
  insert(*db_, {.rid = "broken", .importance = 0.5, .last_access = now - 40 * kDay});
  exec(*db_, "UPDATE memories SET metadata = NULL WHERE rid = 'broken'");
  auto listed = db_->stale(30.0, 50, std::nullopt);
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().kind(), QuorbinDbError::Kind::Database);
}

// ---- upcoming ----------------------------------------------------------------

TEST_F(Temporal, UpcomingListsDueMemoriesInTheWindowSoonestFirst) {
  // Upcoming lists rows due between now and the window's end, soonest first. The past,
  // eight-days-out and undated rows are left out, and a negative window gives nothing.
  const double now = time::now_secs();
  insert(*db_, {.rid = "later", .due_at = now + 2 * kDay});
  insert(*db_, {.rid = "soon", .due_at = now + 3600});
  insert(*db_, {.rid = "past", .due_at = now - 60});
  insert(*db_, {.rid = "beyond", .due_at = now + 8 * kDay});
  insert(*db_, {.rid = "undated"});

  EXPECT_EQ(rids_of(must(db_->upcoming(7.0, 50, std::nullopt))),
            (std::vector<std::string>{"soon", "later"}));
  EXPECT_EQ(rids_of(must(db_->upcoming(7.0, 1, std::nullopt))), std::vector<std::string>{"soon"});
  EXPECT_TRUE(must(db_->upcoming(-1.0, 50, std::nullopt)).empty());
}

TEST_F(Temporal, UpcomingWithNothingDueIsEmpty) {
  insert(*db_, {.rid = "a"});
  EXPECT_TRUE(must(db_->upcoming(7.0, 50, std::nullopt)).empty());
}

// ---- encrypted databases -----------------------------------------------------

TEST(TemporalEncrypted, ListingsReturnPlaintextTextAndMetadata) {
  TempDir dir;
  Key32 key;
  key.fill(7);
  auto db = must(QuorbinDB::new_encrypted(dir.file("enc.db"), kDim, key));
  const json::Value meta = {{"k", "v"}};
  // The memory goes through testing::record so its text is stored sealed, unlike rows written by
  // insert. Its access time and due date are then moved so that every listing picks it up.
  const std::string rid =
      must(testing::record(*db, "secret plan", "episodic", 0.8, 0.0, 1000.0, meta, vec(1.0f), "default",
                      0.8, "general", "user", std::nullopt));
  const double now = time::now_secs();
  {
    auto writer = db->conn();
    must(writer->execute("UPDATE memories SET last_access = ?1, due_at = ?2 WHERE rid = ?3",
                         now - 40 * kDay, now + 60, rid));
  }
  // The stored text really is sealed.
  EXPECT_NE(testing::query_text(*db, "SELECT text FROM memories"), "secret plan");

  // Each listing must return the decrypted text and the parsed metadata, not the stored form.
  auto decayed = must(db->decay(0.5));
  ASSERT_EQ(decayed.size(), 1u);
  EXPECT_EQ(decayed[0].text, "secret plan");
  for (const auto& listed :
       {must(db->stale(30.0, 50, std::nullopt)), must(db->upcoming(1.0, 50, std::nullopt))}) {
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].text, "secret plan");
    EXPECT_EQ(listed[0].metadata, meta);
  }
}

// One row's stored text is replaced by text that is not base64, so it cannot be decrypted. Each
// listing leaves that row out, keeps the other row and logs a warning. This differs from a NULL
// metadata, which fails the whole listing.
TEST(TemporalEncrypted, ATextThatDoesNotDecryptIsLeftOut) {
  TempDir dir;
  Key32 key;
  key.fill(3);
  auto db = must(QuorbinDB::new_encrypted(dir.file("enc.db"), kDim, key));
  const auto add = [&](const std::string& text) {
    return must(testing::record(*db, text, "episodic", 0.8, 0.0, 0.0, json::Value::object(),
                                vec(2.0f), "default", 0.8, "general", "user", std::nullopt));
  };
  const std::string bad = add("x");
  const std::string good = add("y");
  // Sets the access time to a literal 0, which insert cannot write, so both rows count as long
  // untouched.
  exec(*db, "UPDATE memories SET last_access = 0");
  exec(*db, "UPDATE memories SET text = 'not-base64!' WHERE rid = '" + bad + "'");
  // Created before the listings so that their warnings are captured.
  log::CapturingSink sink;
  auto decayed = must(db->decay(0.5));
  ASSERT_EQ(decayed.size(), 1u);
  EXPECT_EQ(decayed[0].rid, good);
  auto stale = must(db->stale(30.0, 50, std::nullopt));
  ASSERT_EQ(stale.size(), 1u);
  EXPECT_EQ(stale[0].text, "y");
  // Both warning forms are expected: one naming the text alone, and one naming text or metadata.
  EXPECT_TRUE(testing::warned_left_out(sink, bad, "text"));
  EXPECT_TRUE(testing::warned_left_out(sink, bad, "text or metadata"));
}

// ---- entity profile ----------------------------------------------------------

class TemporalEntityViews : public Temporal {
 protected:
  // The entity is first seen ten days ago and last seen one day ago. now_ is read once, so every
  // mention's age is measured from the same instant.
  void SetUp() override {
    Temporal::SetUp();
    now_ = time::now_secs();
    add_entity(*db_, "Ada", now_ - 10 * kDay, now_ - kDay);
  }
  // A memory of Ada created `age_days` ago.
  void mention(const std::string& rid, double age_days, Row r = {}) {
    // The entity views measure their window against created_at. The age therefore sets the
    // creation time, and any created_at in r is overwritten.
    r.rid = rid;
    r.created_at = now_ - age_days * kDay;
    insert(*db_, r);
    link(*db_, rid, "Ada");
  }
  double now_ = 0.0;
};

// With a 90-day window, "old" at 100 days and the tombstoned "gone" are left out, leaving m1 to
// m4. Sessions s1 and s2 count 2, since m4 has none. Domains are work 3 and general 1, largest
// first. Mean valence is (0+0+1+1)/4 = 0.5. The trend is later half minus earlier half, 1 − 0 = 1.
// joy appears twice against calm's once, and frequency is 4 memories over 90 days.
TEST_F(TemporalEntityViews, ProfileSummarisesTheWindowMemories) {
  mention("m1", 5, {.valence = 0.0, .domain = "work", .emotional_state = "calm",
                    .session_id = "s1"});
  mention("m2", 4, {.valence = 0.0, .domain = "general", .emotional_state = "joy",
                    .session_id = "s1"});
  mention("m3", 3, {.valence = 1.0, .domain = "work", .emotional_state = "joy",
                    .session_id = "s2"});
  mention("m4", 2, {.valence = 1.0, .domain = "work"});
  mention("old", 100, {.valence = -1.0, .domain = "old"});
  mention("gone", 1, {.valence = -1.0, .status = "tombstoned"});

  const EntityProfile p = must(db_->entity_profile("Ada", 90.0, std::nullopt));
  EXPECT_EQ(p.entity, "Ada");
  EXPECT_EQ(p.entity_type, "person");
  EXPECT_EQ(p.mention_count, 4u);
  EXPECT_EQ(p.session_count, 2u);
  ASSERT_EQ(p.domains.size(), 2u);
  EXPECT_EQ(p.domains[0].domain, "work");
  EXPECT_EQ(p.domains[0].count, 3);
  EXPECT_EQ(p.domains[1].domain, "general");
  EXPECT_EQ(p.domains[1].count, 1);
  EXPECT_DOUBLE_EQ(p.avg_valence, 0.5);
  EXPECT_DOUBLE_EQ(p.valence_trend, 1.0);
  EXPECT_EQ(p.dominant_emotion, std::optional<std::string>("joy"));
  EXPECT_DOUBLE_EQ(p.interaction_frequency, 4.0 / 90.0);
  // The last mention comes from the entity row's last_seen, one day ago, not from m4, which was
  // created two days ago.
  EXPECT_DOUBLE_EQ(p.last_mentioned_at, now_ - kDay);
  EXPECT_DOUBLE_EQ(p.first_seen, now_ - 10 * kDay);
  EXPECT_EQ(p.window_days, 90.0);
}

// With only three memories the trend stays 0.
TEST_F(TemporalEntityViews, TrendNeedsFourMemoriesAndGivesTheExtraRowToTheLaterHalf) {
  mention("a", 5, {.valence = 0.0});
  mention("b", 4, {.valence = 0.3});
  mention("c", 3, {.valence = 0.9});
  EXPECT_EQ(must(db_->entity_profile("Ada", 30.0, std::nullopt)).valence_trend, 0.0);

  mention("d", 2, {.valence = 0.6});
  mention("e", 1, {.valence = 0.0});
  // Earlier half: 0.0, 0.3; later half: 0.9, 0.6, 0.0.
  const EntityProfile p = must(db_->entity_profile("Ada", 30.0, std::nullopt));
  // The later mean (0.9+0.6+0)/3 = 0.5 minus the earlier mean (0+0.3)/2 = 0.15 gives 0.35.
  EXPECT_NEAR(p.valence_trend, 0.5 - 0.15, 1e-12);
}

// A minute either side of the one-day boundary shows the window starts exactly that many days ago.
// A window of zero or less matches nothing and reports frequency 0 instead of dividing by it,
// while window_days echoes the input.
TEST_F(TemporalEntityViews, WindowStartsDaysAgoAndANonPositiveWindowGivesZeroFrequency) {
  mention("inside", 1.0 - 60.0 / kDay);
  mention("outside", 1.0 + 60.0 / kDay);
  EXPECT_EQ(must(db_->entity_profile("Ada", 1.0, std::nullopt)).mention_count, 1u);

  for (double days : {0.0, -2.0}) {
    const EntityProfile p = must(db_->entity_profile("Ada", days, std::nullopt));
    EXPECT_EQ(p.mention_count, 0u);
    EXPECT_EQ(p.interaction_frequency, 0.0);
    EXPECT_EQ(p.window_days, days);
  }
}

TEST_F(TemporalEntityViews, ProfileNamespaceFiltersTheWindow) {
  mention("a", 1, {.ns = "a"});
  mention("b", 1, {.ns = "b"});
  EXPECT_EQ(must(db_->entity_profile("Ada", 30.0, std::string("a"))).mention_count, 1u);
  EXPECT_EQ(must(db_->entity_profile("Ada", 30.0, std::nullopt)).mention_count, 2u);
}

TEST_F(TemporalEntityViews, ProfileOfAnEntityWithoutMemoriesIsEmpty) {
  const EntityProfile p = must(db_->entity_profile("Ada", 30.0, std::nullopt));
  EXPECT_EQ(p.mention_count, 0u);
  EXPECT_EQ(p.session_count, 0u);
  EXPECT_TRUE(p.domains.empty());
  EXPECT_EQ(p.avg_valence, 0.0);
  EXPECT_EQ(p.valence_trend, 0.0);
  EXPECT_FALSE(p.dominant_emotion.has_value());
  EXPECT_EQ(p.interaction_frequency, 0.0);
}

// A missing entity gives a no-rows error from the profile but a NotFound error with its own
// message from relationship_depth.
TEST_F(TemporalEntityViews, UnknownEntitiesAndBadRowsFail) {
  auto profile = db_->entity_profile("Nobody", 30.0, std::nullopt);
  ASSERT_FALSE(profile.ok());
  EXPECT_TRUE(profile.error().is_no_rows());

  auto depth = db_->relationship_depth("Nobody", std::nullopt);
  ASSERT_FALSE(depth.ok());
  EXPECT_EQ(depth.error().kind(), QuorbinDbError::Kind::NotFound);
  EXPECT_EQ(depth.error().display(), "memory not found: entity: Nobody");

  // Names match exactly: no case folding.
  EXPECT_FALSE(db_->entity_profile("ada", 30.0, std::nullopt).ok());

  mention("m", 1);
  // TEXT affinity turns numbers into text; a blob stays a blob.
  exec(*db_, "UPDATE memories SET domain = x'01' WHERE rid = 'm'");
  // A blob in the domain column fails the whole profile with a Database error.
  auto bad = db_->entity_profile("Ada", 30.0, std::nullopt);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), QuorbinDbError::Kind::Database);
}

// ---- relationship depth ------------------------------------------------------

TEST_F(TemporalEntityViews, DepthReachesExactlyOneAtTheFullWeightCounts) {
  // S = 3 sessions, M = 19 memories, D = 3 domains besides "general".
  const char* domains[] = {"work", "home", "travel", "general"};
  // The 19 memories cycle through four domains and three sessions. That gives S = 3, and D = 3
  // once "general" is left out of the spanning list.
  for (int i = 0; i < 19; ++i) {
    mention("m" + std::to_string(i), 1,
            {.valence = 0.5, .domain = domains[i % 4], .session_id = "s" + std::to_string(i % 3)});
  }
  // C = 9 neighbours over R = 4 relation types, in both directions.
  const char* types[] = {"knows", "works_with", "likes", "mentors"};
  // Even neighbours are claim targets and odd ones are claim sources, so connection_count counts
  // both directions. i % 4 covers all four types.
  for (int i = 0; i < 9; ++i) {
    const std::string other = "P" + std::to_string(i);
    if (i % 2 == 0) {
      add_claim(*db_, "Ada", other, types[i % 4]);
    } else {
      add_claim(*db_, other, "Ada", types[i % 4]);
    }
  }

  const RelationshipDepth d = must(db_->relationship_depth("Ada", std::nullopt));
  EXPECT_EQ(d.entity, "Ada");
  EXPECT_EQ(d.entity_type, "person");
  EXPECT_EQ(d.sessions_together, 3);
  EXPECT_EQ(d.memories_mentioning, 19);
  EXPECT_DOUBLE_EQ(d.avg_valence, 0.5);
  std::vector<std::string> spanning = d.domains_spanning;
  std::sort(spanning.begin(), spanning.end());
  EXPECT_EQ(spanning, (std::vector<std::string>{"home", "travel", "work"}));
  EXPECT_EQ(d.relationship_types.size(), 4u);
  EXPECT_EQ(d.connection_count, 9);
  // At these counts every term is at its maximum and the weights add up to exactly 1.
  EXPECT_DOUBLE_EQ(d.depth_score, 1.0);
  EXPECT_DOUBLE_EQ(d.first_seen, now_ - 10 * kDay);
  EXPECT_DOUBLE_EQ(d.last_seen, now_ - kDay);
  // 19 memories over the 10 days since the entity was first seen.
  EXPECT_NEAR(d.interaction_frequency, 19.0 / 10.0, 1e-6);
}

TEST_F(TemporalEntityViews, DepthIsClampedToOne) {
  // S = M = 60 puts the two logarithmic terms alone at about 1.08.
  for (int i = 0; i < 60; ++i) {
    mention("m" + std::to_string(i), 1, {.session_id = "s" + std::to_string(i)});
  }
  const RelationshipDepth d = must(db_->relationship_depth("Ada", std::nullopt));
  EXPECT_EQ(d.sessions_together, 60);
  EXPECT_EQ(d.depth_score, 1.0);
}

// A tombstoned claim adds neither a neighbour nor a type. With no memories as well, every term and
// the score are 0.
TEST_F(TemporalEntityViews, DepthOfAnIsolatedEntityIsZeroAndTombstonedEdgesCountForNothing) {
  add_claim(*db_, "Ada", "Bob", "knows", /*tombstoned=*/true);
  const RelationshipDepth d = must(db_->relationship_depth("Ada", std::nullopt));
  EXPECT_EQ(d.sessions_together, 0);
  EXPECT_EQ(d.memories_mentioning, 0);
  EXPECT_EQ(d.avg_valence, 0.0);
  EXPECT_TRUE(d.domains_spanning.empty());
  EXPECT_TRUE(d.relationship_types.empty());
  EXPECT_EQ(d.connection_count, 0);
  EXPECT_EQ(d.depth_score, 0.0);
  EXPECT_EQ(d.interaction_frequency, 0.0);
}

TEST_F(TemporalEntityViews, DepthFromGraphTermsAlone) {
  add_claim(*db_, "Ada", "Bob", "knows");
  add_claim(*db_, "Bob", "Ada", "knows");  // same neighbour, same type
  add_claim(*db_, "Ada", "Cy", "likes");
  const RelationshipDepth d = must(db_->relationship_depth("Ada", std::nullopt));
  EXPECT_EQ(d.connection_count, 2);
  EXPECT_EQ(d.relationship_types.size(), 2u);
  // C = 2, R = 2.
  EXPECT_NEAR(d.depth_score, 0.15 * std::log(3.0) / std::log(10.0) + 0.15 * 0.5, 1e-12);
}

// The namespace narrows memories_mentioning and sessions_together to one row. Yet avg_valence, (1
// + 0) / 2 = 0.5, and both domains are taken from both namespaces.
TEST_F(TemporalEntityViews, DepthNamespaceLimitsOnlyTheMemoryCounts) {
  mention("a", 1, {.valence = 1.0, .ns = "a", .domain = "work", .session_id = "s1"});
  mention("b", 1, {.valence = 0.0, .ns = "b", .domain = "home", .session_id = "s2"});
  const RelationshipDepth d = must(db_->relationship_depth("Ada", std::string("a")));
  EXPECT_EQ(d.memories_mentioning, 1);
  EXPECT_EQ(d.sessions_together, 1);
  EXPECT_DOUBLE_EQ(d.avg_valence, 0.5);
  EXPECT_EQ(d.domains_spanning.size(), 2u);
}

TEST_F(TemporalEntityViews, AnEntityFirstSeenUnderADayAgoCountsAsOneDayOld) {
  // first_seen lies a day ahead, so the entity's age is under a day and counts as one. The 3
  // linked memories then give a frequency of 3.0.
  add_entity(*db_, "New", now_ + kDay, now_);
  for (int i = 0; i < 3; ++i) {
    insert(*db_, {.rid = "n" + std::to_string(i)});
    link(*db_, "n" + std::to_string(i), "New");
  }
  EXPECT_DOUBLE_EQ(must(db_->relationship_depth("New", std::nullopt)).interaction_frequency, 3.0);
}

// Reading a view must neither log an operation nor count as an access. access_count is read as
// text so its stored form is compared exactly.
TEST_F(TemporalEntityViews, ViewsWriteNothing) {
  mention("m", 1);
  const int64_t ops = query_int(*db_, "SELECT COUNT(*) FROM oplog");
  const std::string access = testing::query_text(*db_, "SELECT access_count FROM memories");
  (void)must(db_->entity_profile("Ada", 30.0, std::nullopt));
  (void)must(db_->relationship_depth("Ada", std::nullopt));
  (void)must(db_->decay(1.0));
  (void)must(db_->stale(-1.0, 50, std::nullopt));
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM oplog"), ops);
  EXPECT_EQ(testing::query_text(*db_, "SELECT access_count FROM memories"), access);
}

}  // namespace
}  // namespace quorbindb
