// Substitution categories and conflict reclassification on an open engine.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/engine/quorbindb.h"
#include "tests/cpp/engine_fixture.h"

namespace quorbindb {
namespace {

using testing::must;
using testing::query_int;
using testing::query_text;
using testing::TempDir;

using Pairs = std::vector<std::pair<std::string, double>>;

class CategoriesDb : public ::testing::Test {
 protected:
  // Each test opens a new engine with dimension 8 in its own TempDir, so the seeded categories are
  // the only data a test starts from. must stops the test if the open fails.
  void SetUp() override { db_ = must(QuorbinDB::open_new(dir_.file("cat.db"), 8)); }
  QuorbinDB& db() { return *db_; }

  // Memories and conflicts go in as rows: only their texts and sides matter here.
  void memory(const std::string& rid, const std::string& text) {
    // Rows go straight into the table through a connection, so no oplog row is written for a
    // memory. All timestamps are zero.
    auto w = db().conn();
    must(w->execute("INSERT INTO memories (rid, text, created_at, updated_at, last_access) "
                    "VALUES (?1, ?2, 0, 0, 0)",
                    rid, text));
  }
  // Writes two memories and a conflict between them, and returns the conflict id. The counter
  // keeps ids unique within one test: the first call makes a1, b1 and c1, the second a2, b2 and
  // c2. Every conflict starts as 'minor' with priority 'low', which is why reclassify results
  // report old_type "minor".
  std::string conflict(const std::string& text_a, const std::string& text_b) {
    const std::string n = std::to_string(++conflicts_);
    memory("a" + n, text_a);
    memory("b" + n, text_b);
    const std::string id = "c" + n;
    auto w = db().conn();
    must(w->execute("INSERT INTO conflicts (conflict_id, conflict_type, priority, memory_a, "
                    "memory_b, detected_at, detected_by, detection_reason, hlc, origin_actor) "
                    "VALUES (?1, 'minor', 'low', ?2, ?3, 0, 'x', 'test', x'', 'x')",
                    id, "a" + n, "b" + n));
    return id;
  }
  // Searches the category's listed members by normalized token and returns nullopt when none
  // matches. Tests that dereference the result without a check rely on the member existing.
  std::optional<SubstitutionMember> member(const std::string& category, const std::string& token) {
    for (SubstitutionMember& m : must(db().substitution_members(category))) {
      // The list is a temporary that is thrown away after the loop, so the match can be moved out
      // of it.
      if (m.token_normalized == token) return std::move(m);
    }
    return std::nullopt;
  }
  // Parses the payload of every oplog row of one op_type, in hlc order. back() is then the most
  // recently logged call, and size() counts the calls that were logged.
  std::vector<json::Value> payloads(const std::string& op_type) {
    auto w = db().conn();
    auto stmt = must(w->prepare("SELECT payload FROM oplog WHERE op_type = ?1 ORDER BY hlc"));
    must(stmt.bind(1, op_type));
    std::vector<json::Value> out;
    while (must(stmt.step())) out.push_back(must(json::parse(stmt.column_text(0))));
    return out;
  }
  // Each call ticks the engine's HLC, so successive stamps carry new clock bytes along with this
  // engine's actor id.
  RowStamp stamp() { return RowStamp{1.0, db().tick_hlc().to_bytes(), db().actor_id()}; }

  TempDir dir_;
  std::shared_ptr<QuorbinDB> db_;
  // Counts the conflicts made so far; conflict() builds its ids from it.
  int conflicts_ = 0;
};

// Flattens learned members into (token, category, is_new) tuples, in result order, so a whole
// result can be compared in one EXPECT_EQ.
std::vector<std::tuple<std::string, std::string, bool>> learned(const ReclassifyResult& r) {
  std::vector<std::tuple<std::string, std::string, bool>> out;
  for (const LearnedMember& m : r.learned_members) out.emplace_back(m.token, m.category_name, m.is_new);
  return out;
}

// ---- categories ----

TEST_F(CategoriesDb, SeededCategoriesListByNameWithActiveMemberCounts) {
  // A new database is seeded with eight categories, listed in name order, so "cloud_providers"
  // comes first and "roles" last.
  std::vector<SubstitutionCategory> categories = must(db().substitution_categories());
  ASSERT_EQ(categories.size(), 8u);
  EXPECT_EQ(categories.front().name, "cloud_providers");
  EXPECT_EQ(categories.front().id, "seed_cloud_providers");
  // member_count counts only active members; the seeded cloud_providers category has 8.
  EXPECT_EQ(categories.front().member_count, 8);
  EXPECT_EQ(categories.back().name, "roles");
  // Pending members are listed but not counted, and not found.
  must(db().learn_category_members("databases", Pairs{{"Oracle", 0.7}}, "llm_suggested"));
  // Index 1 is "databases" in name order. Its count is still 15 after "Oracle" was added with the
  // pending-making source "llm_suggested".
  EXPECT_EQ(must(db().substitution_categories())[1].member_count, 15);
  EXPECT_EQ(member("databases", "oracle")->status, "pending");
  EXPECT_FALSE(db().find_member_category("oracle").has_value());
  // A seeded active member resolves to its category; seed category ids are "seed_" followed by the
  // category name.
  std::optional<CategoryRef> found = db().find_member_category("mysql");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->id, "seed_databases");
  EXPECT_EQ(found->name, "databases");
  EXPECT_FALSE(db().find_member_category("MySQL").has_value());  // no case folding here
}

TEST_F(CategoriesDb, MembersListByConfidenceThenToken) {
  // Red and amber share confidence 0.5, so the normalized token breaks the tie and "amber" sorts
  // before "red".
  must(db().learn_category_members("colors", Pairs{{"Red", 0.5}, {"blue", 0.9}, {"amber", 0.5}},
                                   "manual"));
  std::vector<SubstitutionMember> members = must(db().substitution_members("colors"));
  ASSERT_EQ(members.size(), 3u);
  // Highest confidence first: blue at 0.9.
  EXPECT_EQ(members[0].token_normalized, "blue");
  EXPECT_EQ(members[1].token_normalized, "amber");
  EXPECT_EQ(members[2].token_normalized, "red");
  // The normalized token is lowercased, while token_display keeps the spelling that was submitted.
  EXPECT_EQ(members[2].token_display, "Red");
  EXPECT_EQ(members[2].category_name, "colors");
  EXPECT_EQ(members[2].source, "manual");
  // With the "manual" source the member is active at once.
  EXPECT_EQ(members[2].status, "active");
  // An unknown category lists as empty instead of failing.
  EXPECT_TRUE(must(db().substitution_members("no such")).empty());
}

TEST_F(CategoriesDb, LearnSkipsDuplicatesAndOutOfRangeConfidencesAndLogsEveryCall) {
  // The seed member exists: nothing is inserted, no category is created.
  EXPECT_EQ(must(db().learn_category_members("databases", Pairs{{"PostgreSQL", 0.9}},
                                             "llm_suggested")),
            0u);
  // Adding to an existing seeded category writes no category_create row.
  EXPECT_TRUE(payloads("category_create").empty());
  // A member_add row is written even when nothing was inserted. total_submitted counts the pairs
  // passed in, and members_added counts the rows inserted.
  EXPECT_EQ(payloads("member_add").back(),
            (json::Value{{"category_id", "seed_databases"}, {"category_name", "databases"},
                         {"members_added", 0}, {"source", "llm_suggested"},
                         {"total_submitted", 1}}));

  // Of four pairs only ("Blue", 0.8) is inserted. "blue" repeats it after lowercasing, and 1.5 and
  // -0.1 lie outside the accepted confidence range, so the call returns 1. Because "colors" does
  // not exist yet, the call also creates the category.
  EXPECT_EQ(must(db().learn_category_members(
                "colors", Pairs{{"Blue", 0.8}, {"blue", 0.7}, {"green", 1.5}, {"RED", -0.1}},
                "LLM_suggested")),
            1u);
  std::vector<json::Value> created = payloads("category_create");
  ASSERT_EQ(created.size(), 1u);
  // The generated category id is read back from the log, since the test does not fix its form.
  const std::string id = created[0]["category_id"];
  EXPECT_EQ(created[0], (json::Value{{"category_id", id}, {"name", "colors"},
                                     {"source", "LLM_suggested"}}));
  // A category created by learning starts active, with conflict mode exclusive.
  EXPECT_EQ(query_text(db(), "SELECT status || ' ' || conflict_mode FROM substitution_categories "
                             "WHERE name = 'colors'"),
            "active exclusive");
  std::optional<SubstitutionMember> blue = member("colors", "blue");
  ASSERT_TRUE(blue.has_value());
  EXPECT_EQ(blue->token_display, "Blue");
  EXPECT_EQ(blue->status, "active");  // only the exact "llm_suggested" source is pending
  // The payload's counts match the return value (1) and the input size (4).
  EXPECT_EQ(payloads("member_add").back()["members_added"], 1);
  EXPECT_EQ(payloads("member_add").back()["total_submitted"], 4);

  // An empty list still creates the category and logs both rows.
  EXPECT_EQ(must(db().learn_category_members("empty", Pairs{}, "manual")), 0u);
  // This makes two category_create rows ("colors" and "empty") and three member_add rows, one for
  // each learn call so far.
  EXPECT_EQ(payloads("category_create").size(), 2u);
  EXPECT_EQ(payloads("member_add").size(), 3u);
  // The creating call's rows share one stamp; its log rows come after them.
  EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM oplog o, substitution_categories c "
                            "WHERE c.name = 'colors' AND o.op_type = 'category_create' "
                            "AND json_extract(o.payload, '$.name') = 'colors' "
                            "AND o.hlc > c.hlc"),
            1);
}

TEST_F(CategoriesDb, AddMemberToAnUnknownCategoryFailsOnTheForeignKey) {
  // The first field is the category id. "nope" matches no category row, so the insert is rejected
  // by the database's foreign key constraint, and the error is returned instead of thrown.
  Result<bool> added = db().add_member_to_category({"nope", "x", "x", 0.5, "manual"}, stamp());
  ASSERT_FALSE(added.ok());
  // Streaming display() puts the full error text in the output if the search fails.
  EXPECT_NE(added.error().display().find("FOREIGN KEY"), std::string::npos)
      << added.error().display();
  // true means a new row was inserted.
  EXPECT_TRUE(must(db().add_member_to_category({"seed_roles", "sec", "Sec", 0.5, "m"}, stamp())));
  // "seed_roles" already has normalized token "sec", so this returns false even though the display
  // and confidence differ: duplicates are matched on the token.
  EXPECT_FALSE(must(db().add_member_to_category({"seed_roles", "sec", "SEC", 0.9, "m"}, stamp())));
}

TEST_F(CategoriesDb, ResetRemovesLearnedMembersAndBringsBackConfirmedSeeds) {
  // Two pending members and one active manual member are learned on top of the eight seeds: three
  // learned rows.
  must(db().learn_category_members("cloud_providers", Pairs{{"linode", 0.9}, {"ovh", 0.8}},
                                   "llm_suggested"));
  must(db().learn_category_members("cloud_providers", Pairs{{"fly", 0.9}}, "manual"));
  // A confirmation turns two seeds into "user_confirmed" members.
  must(db().reclassify_conflict(conflict("we deploy on aws", "we deploy on gcp"), "preference"));
  // Confirmation rewrites a seed member's source to user_confirmed.
  EXPECT_EQ(member("cloud_providers", "aws")->source, "user_confirmed");

  // Five rows are removed: the three learned members plus aws and gcp, which stopped counting as
  // seeds once their source became user_confirmed.
  EXPECT_EQ(must(db().reset_category_to_seed("cloud_providers")), 5u);
  std::vector<SubstitutionMember> members = must(db().substitution_members("cloud_providers"));
  // All eight seeds are back afterwards. The two confirmed ones are recreated with source seed,
  // confidence 0.95 and an id of "seed_cloud_providers_" plus the token.
  ASSERT_EQ(members.size(), 8u);
  for (const SubstitutionMember& m : members) {
    EXPECT_EQ(m.source, "seed") << m.token_normalized;
    EXPECT_EQ(m.confidence, 0.95) << m.token_normalized;
    EXPECT_EQ(m.id, "seed_cloud_providers_" + m.token_normalized);
  }
  // The reset row records the category's id and name and the number of rows removed.
  EXPECT_EQ(payloads("category_reset").back(),
            (json::Value{{"category_id", "seed_cloud_providers"},
                         {"category_name", "cloud_providers"}, {"members_removed", 5}}));
  // Nothing left to remove: 0, and another row.
  EXPECT_EQ(must(db().reset_category_to_seed("cloud_providers")), 0u);
  EXPECT_EQ(payloads("category_reset").size(), 2u);

  // A category without seeds is left empty; an unknown name is NotFound.
  must(db().learn_category_members("colors", Pairs{{"red", 0.9}}, "manual"));
  // "colors" holds one learned member and has no seeds, so the reset removes 1 and leaves the
  // category with no members.
  EXPECT_EQ(must(db().reset_category_to_seed("colors")), 1u);
  EXPECT_TRUE(must(db().substitution_members("colors")).empty());
  Result<uint64_t> missing = db().reset_category_to_seed("nope");
  ASSERT_FALSE(missing.ok());
  // A missing category is reported as NotFound, whose display text begins "memory not found:".
  EXPECT_EQ(missing.error().display(), "memory not found: category: nope");
}

// ---- reclassification ----

TEST_F(CategoriesDb, ReclassifyConfirmsMembersBothSidesName) {
  // Each side differs by one token, aws against gcp, and both are already seeded in
  // cloud_providers.
  const std::string id = conflict("we deploy on aws", "we deploy on gcp");
  ReclassifyResult r = must(db().reclassify_conflict(id, "identity_fact"));
  EXPECT_EQ(r.conflict_id, id);
  EXPECT_EQ(r.old_type, "minor");
  EXPECT_EQ(r.new_type, "identity_fact");
  // Both existing members are reported with is_new false, in side order: a first, then b.
  EXPECT_EQ(learned(r), (decltype(learned(r)){{"aws", "cloud_providers", false},
                                              {"gcp", "cloud_providers", false}}));
  EXPECT_FALSE(r.category_created.has_value());
  for (const char* token : {"aws", "gcp"}) {
    std::optional<SubstitutionMember> m = member("cloud_providers", token);
    // Confirmation sets confidence to 1.0 and source to user_confirmed. Seeds not named in the
    // conflict, such as azure, keep source seed.
    EXPECT_EQ(m->confidence, 1.0);
    EXPECT_EQ(m->source, "user_confirmed");
    EXPECT_EQ(m->status, "active");
  }
  EXPECT_EQ(member("cloud_providers", "azure")->source, "seed");
  // The type identity_fact maps to priority critical, and the status stays open.
  EXPECT_EQ(query_text(db(), "SELECT conflict_type || ' ' || priority || ' ' || status "
                             "FROM conflicts WHERE conflict_id = '" + id + "'"),
            "identity_fact critical open");
  // The payload holds each side's differing tokens, the learned members under the key "category"
  // rather than category_name, and null when no category was created. The keys compare in sorted
  // order.
  EXPECT_EQ(payloads("conflict_reclassify").back(),
            (json::Value{{"category_created", nullptr},
                         {"conflict_id", id},
                         {"diff_a", {"aws"}},
                         {"diff_b", {"gcp"}},
                         {"learned_members",
                          {{{"category", "cloud_providers"}, {"is_new", false}, {"token", "aws"}},
                           {{"category", "cloud_providers"}, {"is_new", false}, {"token", "gcp"}}}},
                         {"new_type", "identity_fact"},
                         {"old_type", "minor"}}));
  // The oplog row's target is the conflict id.
  EXPECT_EQ(query_text(db(), "SELECT target_rid FROM oplog WHERE op_type = 'conflict_reclassify'"),
            id);
}

TEST_F(CategoriesDb, ShortStopWordMembersAreStillConfirmed) {
  // "go" has only two letters, yet both sides are reported, because both tokens are already
  // members of programming_languages.
  ReclassifyResult r = must(db().reclassify_conflict(conflict("we write go", "we write java"), "preference"));
  EXPECT_EQ(learned(r), (decltype(learned(r)){{"go", "programming_languages", false},
                                              {"java", "programming_languages", false}}));
}

TEST_F(CategoriesDb, ReclassifyExtendsACategoryByASingleCandidateOnly) {
  // Only "aws" is known. The other side's single differing token, "premises", joins aws's category
  // and is reported with is_new true.
  ReclassifyResult r =
      must(db().reclassify_conflict(conflict("we deploy on aws", "we deploy on premises"), "minor"));
  EXPECT_EQ(learned(r), (decltype(learned(r)){{"premises", "cloud_providers", true}}));
  // The new member is created active, with confidence 1.0 and source user_confirmed.
  std::optional<SubstitutionMember> m = member("cloud_providers", "premises");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->confidence, 1.0);
  EXPECT_EQ(m->source, "user_confirmed");
  EXPECT_EQ(m->status, "active");

  // The other side's replacement: the known word is on memory_b's side.
  r = must(db().reclassify_conflict(conflict("hosted on-site", "hosted by azure"), "minor"));
  // The hyphen stays inside the token, so "on-site" is learned as a single word into azure's
  // category.
  EXPECT_EQ(learned(r), (decltype(learned(r)){{"on-site", "cloud_providers", true}}));

  // Two candidates, or only stop words and short words: nothing is added.
  r = must(db().reclassify_conflict(conflict("we deploy on aws", "we deploy on baremetal or colo"),
                                    "minor"));
  EXPECT_TRUE(r.learned_members.empty());
  r = must(db().reclassify_conflict(conflict("we deploy on aws", "we deploy small ok"), "minor"));
  EXPECT_TRUE(r.learned_members.empty());
}

TEST_F(CategoriesDb, APendingCandidateStaysPendingButIsReported) {
  // linode is pending because it was learned with the source "llm_suggested".
  must(db().learn_category_members("cloud_providers", Pairs{{"linode", 0.9}}, "llm_suggested"));
  ReclassifyResult r =
      must(db().reclassify_conflict(conflict("we deploy on aws", "we deploy on linode"), "minor"));
  // linode is reported with is_new true even though a pending row for it already existed.
  EXPECT_EQ(learned(r), (decltype(learned(r)){{"linode", "cloud_providers", true}}));
  // The pending row is left as it was: status and source do not change to confirmed.
  EXPECT_EQ(member("cloud_providers", "linode")->status, "pending");
  EXPECT_EQ(member("cloud_providers", "linode")->source, "llm_suggested");
}

TEST_F(CategoriesDb, ARecurringPairBecomesAProvisionalCategory) {
  // Neither word belongs to a category. A first occurrence learns nothing, but the diff is still
  // logged.
  ReclassifyResult first =
      must(db().reclassify_conflict(conflict("the cat is black", "the cat is white"), "minor"));
  EXPECT_TRUE(first.learned_members.empty());
  EXPECT_FALSE(first.category_created.has_value());
  EXPECT_EQ(payloads("conflict_reclassify").back()["diff_a"], json::Value({"black"}));

  ReclassifyResult second =
      must(db().reclassify_conflict(conflict("my dog is black", "my dog is white"), "preference"));
  EXPECT_EQ(second.category_created, std::optional<std::string>("learned_black_white"));
  EXPECT_EQ(learned(second), (decltype(learned(second)){{"black", "learned_black_white", true},
                                                        {"white", "learned_black_white", true}}));
  // A category created from a recurring pair starts provisional rather than active, with conflict
  // mode exclusive.
  EXPECT_EQ(query_text(db(), "SELECT status || ' ' || conflict_mode FROM substitution_categories "
                             "WHERE name = 'learned_black_white'"),
            "provisional exclusive");
  // Members of the created category are marked user_confirmed.
  EXPECT_EQ(member("learned_black_white", "white")->source, "user_confirmed");

  // From now on the pair is known and confirmed.
  ReclassifyResult third =
      must(db().reclassify_conflict(conflict("a black car", "a white car"), "preference"));
  // The pair is now found through the existing category, so no category is created and both
  // members are reported with is_new false.
  EXPECT_FALSE(third.category_created.has_value());
  EXPECT_EQ(learned(third), (decltype(learned(third)){{"black", "learned_black_white", false},
                                                      {"white", "learned_black_white", false}}));
}

TEST_F(CategoriesDb, PairOccurrencesMatchInsideWordsButWildcardsOnlyThemselves) {
  // The diff words "blackish" and "whitewash" contain "black" and "white", so matching inside
  // words counts this pair once.
  must(db().reclassify_conflict(conflict("it is blackish", "it is whitewash"), "minor"));
  EXPECT_EQ(db().count_reclassify_pair_occurrences("black", "white"), 1);
  // The pair matches in either order.
  EXPECT_EQ(db().count_reclassify_pair_occurrences("white", "black"), 1);
  EXPECT_EQ(db().count_reclassify_pair_occurrences("black", "green"), 0);
  // "%" and "_" would match any word; escaped, they match only themselves.
  EXPECT_EQ(db().count_reclassify_pair_occurrences("%", "_"), 0);
  // These diffs contain a literal "%" and "_", so the escaped pattern now matches once.
  must(db().reclassify_conflict(conflict("rate 50%off", "rate snake_case"), "minor"));
  EXPECT_EQ(db().count_reclassify_pair_occurrences("%", "_"), 1);
  // Any substring of a logged word counts: "50%" lies inside "50%off", and "e_c" inside
  // "snake_case".
  EXPECT_EQ(db().count_reclassify_pair_occurrences("50%", "e_c"), 1);
  // A quote or backslash inside a word is escaped in the JSON text; it still counts.
  must(db().reclassify_conflict(conflict(R"(say a"b)", R"(say c\d)"), "minor"));
  EXPECT_EQ(db().count_reclassify_pair_occurrences(R"(a"b)", R"(c\d)"), 1);
  // Non-ASCII words are stored unescaped, so they match.
  must(db().reclassify_conflict(conflict("un café", "un thé"), "minor"));
  EXPECT_EQ(db().count_reclassify_pair_occurrences("café", "thé"), 1);
}

TEST_F(CategoriesDb, PriorityFollowsTheTypeTextExactly) {
  // Both sides have the same text, so no token differs and nothing is learned; only the type and
  // priority change.
  const std::string id = conflict("same", "same");
  // The mapping compares the exact text: "Temporal" with a capital and the empty string fall
  // through to low, as any unlisted type would.
  for (auto [type, priority] : std::vector<std::pair<std::string, std::string>>{
           {"identity_fact", "critical"}, {"preference", "high"}, {"temporal", "high"},
           {"consolidation", "medium"}, {"minor", "low"}, {"Temporal", "low"}, {"", "low"}}) {
    // The same conflict is reclassified each time, and new_type echoes the input as given, the
    // empty string included.
    ReclassifyResult r = must(db().reclassify_conflict(id, type));
    EXPECT_EQ(r.new_type, type);
    EXPECT_EQ(query_text(db(), "SELECT conflict_type || '|' || priority FROM conflicts "
                               "WHERE conflict_id = '" + id + "'"),
              type + "|" + priority);
  }
  // Each call read the type the previous one stored.
  EXPECT_EQ(must(db().reclassify_conflict(id, "minor")).old_type, "");
}

TEST_F(CategoriesDb, ReclassifyOfMissingMemoriesOrConflict) {
  {
    auto w = db().conn();
    // This conflict names memories x1 and x2, which do not exist, and is already resolved.
    // Priority is not given, so the column default applies.
    must(w->execute("INSERT INTO conflicts (conflict_id, conflict_type, memory_a, memory_b, "
                    "detected_at, detected_by, detection_reason, hlc, origin_actor, status) "
                    "VALUES ('gone', 'temporal', 'x1', 'x2', 0, 'x', 'r', x'', 'x', 'resolved')"));
  }
  // Reclassification still succeeds: with no memory texts there are no tokens, so nothing is
  // learned.
  ReclassifyResult r = must(db().reclassify_conflict("gone", "preference"));
  EXPECT_EQ(r.old_type, "temporal");
  EXPECT_TRUE(r.learned_members.empty());
  // Priority follows the new type (preference gives high), but the resolved status is kept;
  // reclassifying does not reopen a conflict.
  EXPECT_EQ(query_text(db(), "SELECT status || ' ' || priority FROM conflicts "
                             "WHERE conflict_id = 'gone'"),
            "resolved high");
  // With no texts, side a's diff is logged as an empty JSON array.
  EXPECT_EQ(payloads("conflict_reclassify").back()["diff_a"], json::Value::array());

  Result<ReclassifyResult> missing = db().reclassify_conflict("nope", "minor");
  ASSERT_FALSE(missing.ok());
  // An unknown conflict fails as NotFound and writes no log row: only the "gone" call was logged.
  EXPECT_EQ(missing.error().display(), "memory not found: conflict: nope");
  EXPECT_EQ(payloads("conflict_reclassify").size(), 1u);
}

}  // namespace
}  // namespace quorbindb
