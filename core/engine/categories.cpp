// Substitution categories (sets of words that exclude one another) and the
// reclassification of conflicts, which learns categories from the caller's
// corrections. The "conflict_reclassify" rows of the operation log are the
// memory from which a recurring pair of words is recognised.
#include <algorithm>
#include <array>
#include <iterator>
#include <unordered_set>

#include "core/distributed/seed_categories.h"
#include "core/distributed/substitution.h"
#include "core/engine/quorbindb.h"
#include "core/id.h"
#include "core/platform/log.h"
#include "core/platform/unicode.h"
#include "core/time.h"

namespace quorbindb {

namespace {

// Log target of the spans opened by learn_category_members, reset_category_to_seed and
// reclassify_conflict.
constexpr const char* kLogTarget = "quorbindb::engine::categories";

// Only active members match, so a pending suggestion never classifies a word. When a token is
// active in more than one category, LIMIT 1 keeps whichever row SQLite returns first, since no
// ORDER BY picks one.
constexpr std::string_view kFindMemberCategory =
    "SELECT c.id, c.name FROM substitution_members m JOIN substitution_categories c "
    "ON c.id = m.category_id WHERE m.token_normalized = ?1 AND m.status = 'active' LIMIT 1";
// Lists members of every status, pending included, highest confidence first and ties by normalized
// token.
constexpr std::string_view kListMembers =
    "SELECT m.id, c.name, m.token_normalized, m.token_display, m.confidence, m.source, m.status "
    "FROM substitution_members m JOIN substitution_categories c ON c.id = m.category_id "
    "WHERE c.name = ?1 ORDER BY m.confidence DESC, m.token_normalized";
// OR IGNORE turns a constraint violation into a skipped row with a change count of 0, which
// insert_member reports as false. ?8 fills both created_at and updated_at, and context_hint is
// always NULL.
constexpr std::string_view kInsertMember =
    "INSERT OR IGNORE INTO substitution_members (id, category_id, token_normalized, "
    "token_display, confidence, source, status, context_hint, created_at, updated_at, hlc, "
    "origin_actor) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, NULL, ?8, ?8, ?9, ?10)";
constexpr std::string_view kCategoryIdByName =
    "SELECT id FROM substitution_categories WHERE name = ?1";
// A plain INSERT, run by learn_category_members only after kCategoryIdByName found no row for the
// name within the same write scope.
constexpr std::string_view kInsertActiveCategory =
    "INSERT INTO substitution_categories (id, name, conflict_mode, status, created_at, "
    "updated_at, hlc, origin_actor) VALUES (?1, ?2, 'exclusive', 'active', ?3, ?3, ?4, ?5)";
// OR IGNORE so an existing category of that name is left as it is. reclassify_conflict reads the
// id back by name either way.
constexpr std::string_view kInsertProvisionalCategory =
    "INSERT OR IGNORE INTO substitution_categories (id, name, conflict_mode, status, "
    "created_at, updated_at, hlc, origin_actor) "
    "VALUES (?1, ?2, 'exclusive', 'provisional', ?3, ?3, ?4, ?5)";
// Keeps only rows whose source is 'seed', whatever their status. A seed row whose source
// kConfirmMembers rewrote goes with the learned rows.
constexpr std::string_view kDeleteLearnedMembers =
    "DELETE FROM substitution_members WHERE category_id = ?1 AND source != 'seed'";
// member_count counts active members only, so a category holding only pending suggestions shows 0.
// Provisional categories are listed too.
constexpr std::string_view kListCategories =
    "SELECT c.id, c.name, c.conflict_mode, c.status, (SELECT COUNT(*) FROM "
    "substitution_members m WHERE m.category_id = c.id AND m.status = 'active') as member_count "
    "FROM substitution_categories c ORDER BY c.name";
// Matches either token or both in one statement. It rewrites source to 'user_confirmed' on seed
// rows as well, which is why a reset deletes confirmed seeds.
constexpr std::string_view kConfirmMembers =
    "UPDATE substitution_members SET confidence = 1.0, source = 'user_confirmed', "
    "updated_at = ?1 WHERE category_id = ?2 AND (token_normalized = ?3 OR token_normalized = ?4)";
// Type and priority are written together, so the stored priority always follows the type set here.
constexpr std::string_view kSetConflictType =
    "UPDATE conflicts SET conflict_type = ?1, priority = ?2 WHERE conflict_id = ?3";
// Counts earlier reclassification rows where each token occurs in diff_a or diff_b, in either
// order. The current call's own row is logged only after this count, so only previous calls are
// counted.
constexpr std::string_view kCountPairOccurrences =
    "SELECT COUNT(*) FROM oplog WHERE op_type = 'conflict_reclassify' AND "
    "(json_extract(payload, '$.diff_a') LIKE ?1 ESCAPE '\\' OR "
    "json_extract(payload, '$.diff_b') LIKE ?1 ESCAPE '\\') AND "
    "(json_extract(payload, '$.diff_a') LIKE ?2 ESCAPE '\\' OR "
    "json_extract(payload, '$.diff_b') LIKE ?2 ESCAPE '\\')";

// Common words that never name a member: a correction that swaps "small"
// for "large" says nothing about categories.
constexpr std::array<std::string_view, 255> kReclassifyStopWords = {
    "a", "an", "the", "is", "are", "was", "were", "be", "been", "being", "have", "has", "had",
    "do", "does", "did", "will", "would", "could", "should", "may", "might", "shall", "can",
    "must", "need", "i", "me", "my", "we", "our", "you", "your", "he", "she", "it", "they",
    "them", "their", "his", "her", "its", "this", "that", "these", "those", "who", "what",
    "which", "where", "when", "how", "why", "and", "or", "but", "if", "then", "else", "so",
    "yet", "nor", "not", "no", "yes", "all", "any", "some", "every", "each", "in", "on", "at",
    "to", "for", "of", "with", "by", "from", "up", "about", "into", "over", "after", "before",
    "between", "under", "again", "further", "more", "most", "other", "such", "than", "too",
    "very", "just", "also", "now", "here", "there", "out", "only", "own", "same", "both", "few",
    "many", "much", "well", "back", "even", "still", "way", "new", "old", "one", "two", "first",
    "last", "long", "great", "little", "right", "big", "high", "low", "small", "large", "next",
    "early", "late", "use", "uses", "used", "using", "like", "make", "made", "get", "got",
    "take", "took", "come", "came", "go", "went", "see", "saw", "know", "knew", "think",
    "thought", "want", "give", "gave", "tell", "told", "work", "works", "call", "try", "ask",
    "put", "keep", "let", "begin", "seem", "help", "show", "hear", "play", "run", "move", "live",
    "believe", "bring", "happen", "write", "provide", "sit", "stand", "lose", "pay", "meet",
    "include", "continue", "set", "learn", "change", "lead", "understand", "watch", "follow",
    "stop", "create", "speak", "read", "add", "spend", "grow", "open", "walk", "win", "offer",
    "remember", "love", "consider", "appear", "buy", "wait", "serve", "die", "send", "expect",
    "build", "stay", "fall", "cut", "reach", "remain", "suggest", "raise", "pass", "sell",
    "require", "report", "decide", "pull", "develop", "always", "never", "sometimes", "often",
    "usually", "really", "actually", "probably", "already", "quite", "rather", "pretty",
    "solves", "solved", "solving", "started", "starting", "finished", "finishing", "before",
    "after", "during", "while", "until", "since",
};

// A word that may become a member: three bytes or more and not a stop word.
bool is_candidate_token(std::string_view word) {
  // The length test is in bytes, not characters. Each call scans the stop-word array linearly.
  return word.size() >= 3 && std::find(kReclassifyStopWords.begin(), kReclassifyStopWords.end(),
                                       word) == kReclassifyStopWords.end();
}

// The priority of a conflict kind's column text; "low" for any other text.
std::string priority_of_type(std::string_view type) {
  // Falls back to "low" for any text conflict_type_from_str does not recognise, so
  // kSetConflictType always writes some priority.
  std::optional<ConflictType> kind = conflict_type_from_str(type);
  return std::string(kind ? default_priority(*kind) : "low");
}

// A LIKE pattern matching `token` anywhere inside the JSON text of a diff
// array. The token is written as JSON writes it (a quote or backslash inside
// a word is escaped there), and LIKE's own wildcards are escaped, so that a
// token matches only itself.
std::string contains_pattern(const std::string& token) {
  // Starts from the raw token, which is what is used if dumping it as JSON fails.
  std::string in_json = token;
  if (Result<std::string> quoted = json::dump_compact(json::Value(token)); quoted.ok()) {
    // The dump of a JSON string is quoted, so dropping the first and last byte leaves the escaped
    // body, e.g. token a"b gives a\"b.
    in_json = quoted->substr(1, quoted->size() - 2);
  }
  std::string pattern = "%";
  for (char c : in_json) {
    // Continuing that example, the backslash is escaped again for LIKE's ESCAPE '\', giving
    // %a\\"b%. A token 50_50 gives %50\_50%.
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += c;
  }
  pattern += '%';
  return pattern;
}

// Each call takes one stamp, so every row it writes shares the same time, the same HLC value and
// the actor. tick_hlc advances the clock once per stamp.
RowStamp take_row_stamp(QuorbinDB& db) {
  return RowStamp{time::now_secs(), db.tick_hlc().to_bytes(), db.actor_id()};
}

// What reclassification needs of a conflict row.
struct ConflictSides {
  std::string conflict_type;
  std::string memory_a;
  std::string memory_b;
};

// An empty optional means no conflict has that id, and the caller turns that into not_found. A
// failed prepare, bind or read comes back as an error instead.
Result<std::optional<ConflictSides>> read_conflict_sides(sqlite::Connection& conn,
                                                         const std::string& conflict_id) {
  QDB_ASSIGN(sqlite::Statement stmt,
             conn.prepare("SELECT conflict_type, memory_a, memory_b FROM conflicts "
                             "WHERE conflict_id = ?1"));
  QDB_TRY(stmt.bind(1, conflict_id));
  QDB_ASSIGN(bool found, stmt.step());
  if (!found) return std::optional<ConflictSides>();
  QDB_ASSIGN(std::string conflict_type, stmt.get_text(0));
  QDB_ASSIGN(std::string memory_a, stmt.get_text(1));
  QDB_ASSIGN(std::string memory_b, stmt.get_text(2));
  return std::optional<ConflictSides>(
      ConflictSides{std::move(conflict_type), std::move(memory_a), std::move(memory_b)});
}

// A memory's text, empty when the memory no longer exists.
Result<std::string> memory_text(WriteScope& scope, const std::string& rid) {
  // Reads through the write scope, so it sees the scope's own uncommitted writes.
  QDB_ASSIGN(std::optional<Memory> memory, scope.get(rid));
  return memory ? std::move(memory->text) : std::string();
}

// Any failure while preparing, binding, stepping or reading a column returns nullopt, exactly like
// a word that is no active member.
std::optional<CategoryRef> find_member_category_on(sqlite::Connection& conn,
                                                   const std::string& token) {
  Result<sqlite::CachedStatement> stmt = conn.prepare_cached(kFindMemberCategory);
  if (!stmt.ok() || !stmt->bind(1, token).ok()) return std::nullopt;
  Result<bool> row = stmt->step();
  if (!row.ok() || !*row) return std::nullopt;
  Result<std::string> id = stmt->get_text(0);
  Result<std::string> name = stmt->get_text(1);
  if (!id.ok() || !name.ok()) return std::nullopt;
  return CategoryRef{std::move(id).value(), std::move(name).value()};
}

// True when a row was written, false when OR IGNORE skipped it. Each call makes a fresh member id.
Result<bool> insert_member(sqlite::Connection& conn, const CategoryMemberInput& member,
                           const RowStamp& stamp) {
  // Suggestions wait as "pending": classification ignores them.
  const char* status = member.source == "llm_suggested" ? "pending" : "active";
  const std::string member_id = id::new_id();
  QDB_ASSIGN(sqlite::CachedStatement stmt, conn.prepare_cached(kInsertMember));
  QDB_TRY(stmt.bind_all(member_id, member.category_id, member.token_normalized,
                        member.token_display, member.confidence, member.source, status,
                        stamp.now, std::span<const uint8_t>(stamp.hlc), stamp.actor));
  QDB_ASSIGN(int64_t inserted, stmt.execute());
  return inserted > 0;
}

// Returns 0 on any failure, which reclassify_conflict reads the same as "never seen before".
int64_t count_pair_occurrences_on(sqlite::Connection& conn, const std::string& token_a,
                                  const std::string& token_b) {
  Result<sqlite::CachedStatement> stmt = conn.prepare_cached(kCountPairOccurrences);
  if (!stmt.ok() || !stmt->bind_all(contains_pattern(token_a), contains_pattern(token_b)).ok())
    return 0;
  Result<bool> row = stmt->step();
  if (!row.ok() || !*row) return 0;
  Result<int64_t> count = stmt->get_int64(0);
  return count.ok() ? *count : 0;
}

// token views the characters of the word list it was taken from, so it is valid only while that
// list's source lives.
struct KnownWord {
  std::string_view token;
  CategoryRef category;
};

// One lookup per word, in the list's order. Words that are no active member are dropped.
std::vector<KnownWord> known_words(sqlite::Connection& conn,
                                   const std::vector<std::string_view>& words) {
  std::vector<KnownWord> known;
  for (std::string_view word : words) {
    if (std::optional<CategoryRef> category = find_member_category_on(conn, std::string(word))) {
      known.push_back({word, std::move(*category)});
    }
  }
  return known;
}

// Copies each view into an owned string, since the JSON outlives the words it came from.
json::Value word_array(const std::vector<std::string_view>& words) {
  json::Value array = json::Value::array();
  for (std::string_view word : words) array.push_back(std::string(word));
  return array;
}

}  // namespace

// Holds the guarded connection for the duration of the single lookup.
std::optional<CategoryRef> QuorbinDB::find_member_category(const std::string& token) {
  ConnectionGuard writer = conn();
  return find_member_category_on(*writer, token);
}

// An unknown category name and a category without members both give an empty vector.
Result<std::vector<SubstitutionMember>> QuorbinDB::substitution_members(
    const std::string& category_name) {
  ConnectionGuard writer = conn();
  QDB_ASSIGN(sqlite::Statement stmt, writer->prepare(kListMembers));
  QDB_TRY(stmt.bind(1, category_name));
  std::vector<SubstitutionMember> members;
  for (;;) {
    QDB_ASSIGN(bool row, stmt.step());
    if (!row) break;
    SubstitutionMember member;
    QDB_ASSIGN(member.id, stmt.get_text(0));
    QDB_ASSIGN(member.category_name, stmt.get_text(1));
    QDB_ASSIGN(member.token_normalized, stmt.get_text(2));
    QDB_ASSIGN(member.token_display, stmt.get_text(3));
    QDB_ASSIGN(member.confidence, stmt.get_real(4));
    QDB_ASSIGN(member.source, stmt.get_text(5));
    QDB_ASSIGN(member.status, stmt.get_text(6));
    members.push_back(std::move(member));
  }
  return members;
}

// Unlike learn_category_members, this opens no write scope and logs no operation row. The caller
// supplies the stamp.
Result<bool> QuorbinDB::add_member_to_category(const CategoryMemberInput& member,
                                               const RowStamp& stamp) {
  ConnectionGuard writer = conn();
  return insert_member(*writer, member, stamp);
}

// Returns how many members were newly inserted; ones the insert ignored are not counted. Each
// token is lowercased for token_normalized and kept as given for display, e.g. ("Paris", 0.8)
// stores "paris" and "Paris". Source "llm_suggested" makes every member pending.
Result<uint64_t> QuorbinDB::learn_category_members(
    const std::string& category_name, std::span<const std::pair<std::string, double>> members,
    const std::string& source) {
  log::Span span(log::Level::Info, kLogTarget, "learn_category_members",
                 {{"category", category_name}});
  // Taken before the scope opens, so the category, all members and both log rows carry one time
  // and HLC value.
  const RowStamp stamp = take_row_stamp(*this);

  // The category, its members and both operation-log rows: all or none.
  // Lookup and creation in one scope, so two calls cannot both create the name.
  QDB_ASSIGN(WriteScope scope, begin_write());
  std::string category_id;
  {
    QDB_ASSIGN(sqlite::Statement find, scope.conn().prepare(kCategoryIdByName));
    QDB_TRY(find.bind(1, category_name));
    QDB_ASSIGN(bool found, find.step());
    if (found) {
      QDB_ASSIGN(category_id, find.get_text(0));
    } else {
      category_id = id::new_id();
      QDB_TRY(scope.conn().execute(kInsertActiveCategory, category_id, category_name, stamp.now,
                                   std::span<const uint8_t>(stamp.hlc), stamp.actor));
      const json::Value payload = {
          {"category_id", category_id}, {"name", category_name}, {"source", source}};
      QDB_TRY(scope.log_op("category_create", std::nullopt, payload, std::nullopt));
    }
  }

  // Counts only rows actually inserted. total_submitted in the payload keeps the number offered,
  // so the two can differ.
  uint64_t added = 0;
  for (const auto& [token, confidence] : members) {
    CategoryMemberInput member{category_id, unicode::to_lowercase(token), token, confidence,
                               source};
    QDB_ASSIGN(bool inserted, insert_member(scope.conn(), member, stamp));
    if (inserted) ++added;
  }

  // The member_add row is logged even when nothing was added.
  const json::Value payload = {{"category_id", category_id},
                               {"category_name", category_name},
                               {"members_added", added},
                               {"source", source},
                               {"total_submitted", members.size()}};
  QDB_TRY(scope.log_op("member_add", std::nullopt, payload, std::nullopt));
  QDB_TRY(scope.commit());
  return added;
}

// Returns the number of rows deleted, which includes confirmed seed rows that
// restore_seed_category writes back straight afterwards.
Result<uint64_t> QuorbinDB::reset_category_to_seed(const std::string& category_name) {
  log::Span span(log::Level::Info, kLogTarget, "reset_category_to_seed",
                 {{"category", category_name}});
  // The deletion, the seeds put back and the "category_reset" row: all or none.
  QDB_ASSIGN(WriteScope scope, begin_write());
  sqlite::Connection& writer = scope.conn();
  std::string category_id;
  {
    // A failure to prepare, bind, step or read is folded into the not_found below, before anything
    // has been deleted.
    Result<sqlite::Statement> find = writer.prepare(kCategoryIdByName);
    std::optional<std::string> found_id;
    if (find.ok() && find->bind(1, category_name).ok()) {
      Result<bool> row = find->step();
      if (row.ok() && *row) {
        Result<std::string> text = find->get_text(0);
        if (text.ok()) found_id = std::move(text).value();
      }
    }
    if (!found_id) return QuorbinDbError::not_found("category: " + category_name);
    category_id = std::move(*found_id);
  }
  // Must run before the seed restore, because kDeleteLearnedMembers would otherwise delete
  // restored seeds that still carry a rewritten source.
  QDB_ASSIGN(int64_t removed, writer.execute(kDeleteLearnedMembers, category_id));
  // Seed members that a reclassification confirmed are deleted with the
  // learned ones; the seeding brings them back now rather than at the next
  // open, so a reset category always lists its seeds.
  QDB_TRY(seed_categories::restore_seed_category(writer, category_name));
  const json::Value payload = {{"category_id", category_id},
                               {"category_name", category_name},
                               {"members_removed", removed}};
  QDB_TRY(scope.log_op("category_reset", std::nullopt, payload, std::nullopt));
  QDB_TRY(scope.commit());
  return static_cast<uint64_t>(removed);
}

// Ordered by name, with every status listed, provisional categories included.
Result<std::vector<SubstitutionCategory>> QuorbinDB::substitution_categories() {
  ConnectionGuard writer = conn();
  QDB_ASSIGN(sqlite::Statement stmt, writer->prepare(kListCategories));
  std::vector<SubstitutionCategory> categories;
  for (;;) {
    QDB_ASSIGN(bool row, stmt.step());
    if (!row) break;
    SubstitutionCategory category;
    QDB_ASSIGN(category.id, stmt.get_text(0));
    QDB_ASSIGN(category.name, stmt.get_text(1));
    QDB_ASSIGN(category.conflict_mode, stmt.get_text(2));
    QDB_ASSIGN(category.status, stmt.get_text(3));
    QDB_ASSIGN(category.member_count, stmt.get_int64(4));
    categories.push_back(std::move(category));
  }
  return categories;
}

// Counts over the committed oplog rows this connection sees. Errors give 0.
int64_t QuorbinDB::count_reclassify_pair_occurrences(const std::string& token_a,
                                                     const std::string& token_b) {
  ConnectionGuard writer = conn();
  return count_pair_occurrences_on(*writer, token_a, token_b);
}

// Learns in three passes. It confirms known words sharing a category, then adds a single
// unexplained word beside a known one, and finally, when neither side is known, turns a repeated
// pair into a provisional category. Then it sets the type and logs the diff that later calls count
// against.
Result<ReclassifyResult> QuorbinDB::reclassify_conflict(const std::string& conflict_id,
                                                        const std::string& new_type) {
  log::Span span(log::Level::Info, kLogTarget, "reclassify_conflict",
                 {{"conflict_id", conflict_id}, {"new_type", new_type}});
  // Everything it learns, the new type and the "conflict_reclassify" row
  // commit together; its reads see the tables as its writes leave them.
  QDB_ASSIGN(WriteScope scope, begin_write());
  sqlite::Connection& writer = scope.conn();
  // An unknown conflict fails before anything is written or logged.
  QDB_ASSIGN(std::optional<ConflictSides> sides, read_conflict_sides(writer, conflict_id));
  if (!sides) return QuorbinDbError::not_found("conflict: " + conflict_id);
  ReclassifyResult result;
  result.conflict_id = conflict_id;
  result.old_type = sides->conflict_type;
  result.new_type = new_type;

  QDB_ASSIGN(std::string text_a, memory_text(scope, sides->memory_a));
  QDB_ASSIGN(std::string text_b, memory_text(scope, sides->memory_b));
  // The diffs are the words one text has and the other lacks. For example, if the word sets differ
  // only in monday and friday, diff_a holds monday and diff_b holds friday.
  const conflict::WordSet words_a = conflict::word_set(text_a);
  const conflict::WordSet words_b = conflict::word_set(text_b);
  const std::vector<std::string_view> diff_a = conflict::words_not_in(words_a, words_b);
  const std::vector<std::string_view> diff_b = conflict::words_not_in(words_b, words_a);
  // Taken after the reads, and shared by every row this call writes, the log row included.
  const RowStamp stamp = take_row_stamp(*this);

  // Stop words included: a short seed member ("go") is still known.
  const std::vector<KnownWord> known_a = known_words(writer, diff_a);
  const std::vector<KnownWord> known_b = known_words(writer, diff_b);
  // Tokens already learned in this call, so each appears once in learned_members and extend never
  // reuses one.
  std::unordered_set<std::string_view> handled;
  auto learn = [&](std::string_view token, const std::string& category, bool is_new) {
    result.learned_members.push_back({std::string(token), category, is_new});
  };

  // Both sides name members of one category: the correction confirms them.
  for (const KnownWord& x : known_a) {
    // Every cross-side pair in one category is confirmed. A token paired with several is confirmed
    // each time but listed once. With monday and friday both weekday members, both become
    // confidence 1.0 and are listed as not new.
    for (const KnownWord& y : known_b) {
      if (y.category.id != x.category.id) continue;
      QDB_TRY(writer.execute(kConfirmMembers, stamp.now, x.category.id, x.token, y.token));
      if (handled.insert(x.token).second) learn(x.token, x.category.name, false);
      if (handled.insert(y.token).second) learn(y.token, y.category.name, false);
    }
  }

  // A known word replaced by exactly one unexplained word: that word joins
  // the known word's category.
  auto extend = [&](const std::vector<KnownWord>& known,
                    const std::vector<std::string_view>& other_diff) -> Status {
    // Candidates must pass is_candidate_token, be unhandled and belong to no category. For
    // example, known monday against the other side's sole candidate blursday adds blursday to
    // monday's category as an active member with confidence 1.0.
    for (const KnownWord& x : known) {
      if (handled.contains(x.token)) continue;
      std::vector<std::string_view> candidates;
      for (std::string_view word : other_diff) {
        if (is_candidate_token(word) && !handled.contains(word) &&
            !find_member_category_on(writer, std::string(word))) {
          candidates.push_back(word);
        }
      }
      // Zero or several unexplained words leave the category unchanged, since there is no way to
      // pick one.
      if (candidates.size() != 1) continue;
      const std::string token(candidates.front());
      const CategoryMemberInput member{x.category.id, token, token, 1.0, "user_confirmed"};
      // The word is recorded as learned whether the insert wrote a row or ignored one.
      QDB_TRY(insert_member(writer, member, stamp));
      handled.insert(candidates.front());
      learn(token, x.category.name, true);
    }
    return ok_status();
  };
  // The a side runs first. A word it adds is in handled, so the second pass neither takes it as a
  // candidate nor extends from it.
  QDB_TRY(extend(known_a, diff_b));
  QDB_TRY(extend(known_b, diff_a));

  // Neither side known: a pair of single unexplained words that an earlier
  // reclassification also showed becomes a provisional category.
  if (known_a.empty() && known_b.empty()) {
    // The earlier passes found nothing, so only the stop-word and length filter applies here.
    std::vector<std::string_view> candidates_a, candidates_b;
    std::copy_if(diff_a.begin(), diff_a.end(), std::back_inserter(candidates_a),
                 is_candidate_token);
    std::copy_if(diff_b.begin(), diff_b.end(), std::back_inserter(candidates_b),
                 is_candidate_token);
    // Exactly one candidate on each side, e.g. tea against coffee.
    if (candidates_a.size() == 1 && candidates_b.size() == 1) {
      const std::string a(candidates_a.front());
      const std::string b(candidates_b.front());
      // The first such reclassification only logs its diffs; a later one finds them and creates a
      // category named from the a word then the b word. With tea and coffee that is
      // learned_tea_coffee, and learned_coffee_tea when the sides are swapped.
      if (count_pair_occurrences_on(writer, a, b) > 0) {
        const std::string name = "learned_" + a + "_" + b;
        std::string category_id;
        {
          QDB_TRY(writer.execute(kInsertProvisionalCategory, id::new_id(), name, stamp.now,
                                 std::span<const uint8_t>(stamp.hlc), stamp.actor));
          // The name may already exist (the insert was then ignored).
          QDB_ASSIGN(sqlite::Statement find, writer.prepare(kCategoryIdByName));
          QDB_TRY(find.bind(1, name));
          QDB_ASSIGN(bool found, find.step());
          // Reached only if the name is missing even after the insert.
          if (!found) return QuorbinDbError::not_found("category: " + name);
          QDB_ASSIGN(category_id, find.get_text(0));
        }
        // Both words are stored active, as user_confirmed with confidence 1.0, in the category
        // whether it was created here or already existed.
        for (const std::string& token : {a, b}) {
          const CategoryMemberInput member{category_id, token, token, 1.0, "user_confirmed"};
          QDB_TRY(insert_member(writer, member, stamp));
        }
        result.category_created = name;
        learn(a, name, true);
        learn(b, name, true);
      }
    }
  }

  // Runs after all learning, inside the same scope. A type without a known priority gets "low".
  QDB_TRY(writer.execute(kSetConflictType, new_type, priority_of_type(new_type), conflict_id));

  json::Value learned = json::Value::array();
  for (const LearnedMember& member : result.learned_members) {
    learned.push_back(
        {{"category", member.category_name}, {"is_new", member.is_new}, {"token", member.token}});
  }
  // The full diffs are logged, stop words included, and kCountPairOccurrences later searches these
  // two arrays for a repeated pair.
  const json::Value payload = {
      {"category_created",
       result.category_created ? json::Value(*result.category_created) : json::Value(nullptr)},
      {"conflict_id", conflict_id},
      {"diff_a", word_array(diff_a)},
      {"diff_b", word_array(diff_b)},
      {"learned_members", std::move(learned)},
      {"new_type", new_type},
      {"old_type", result.old_type}};
  // The conflict id is passed as the logged operation's target, and the commit makes every write
  // of this call visible at once.
  QDB_TRY(scope.log_op("conflict_reclassify", conflict_id, payload, std::nullopt));
  QDB_TRY(scope.commit());
  return result;
}

}  // namespace quorbindb
