/*
 * Classifies why two texts contradict each other by the words only one of them holds. Each text
 * becomes a WordSet of distinct lowercased words, and words_not_in gives each side's unique words.
 * classify_entity_substitution then tries its rules in a fixed order: time words on both sides,
 * time words or day numbers on both sides, a shared active substitution category (word pairs
 * first, then whole phrases), and last, entities of one type found by name. The first rule that
 * fires gives the type and reason. Every database lookup reuses cached statements on the caller's
 * connection, and a failed lookup counts as no match.
 */
#include "core/distributed/substitution.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "core/platform/unicode.h"

namespace quorbindb::conflict {

namespace {

// Matching is by exact equality, so entries must be lowercase like the words word_set makes. Years
// and quarters count as time words alongside month and day names.
constexpr std::array<std::string_view, 34> kTemporalWords = {
    "january", "february", "march",    "april",    "may",       "june",     "july",
    "august",  "september", "october", "november", "december",  "monday",   "tuesday",
    "wednesday", "thursday", "friday", "saturday", "sunday",    "morning",  "afternoon",
    "evening", "night",     "today",   "tomorrow", "yesterday", "2024",     "2025",
    "2026",    "2027",      "q1",      "q2",       "q3",        "q4",
};

bool is_temporal_word(std::string_view word) {
  return std::find(kTemporalWords.begin(), kTemporalWords.end(), word) != kTemporalWords.end();
}

// Only active members of active categories with some confidence explain a
// swap; pending suggestions and provisional categories do not.
constexpr std::string_view kCategoryOfPair =
    "SELECT c.name, c.conflict_mode FROM substitution_members m1 "
    "JOIN substitution_members m2 ON m1.category_id = m2.category_id "
    "JOIN substitution_categories c ON c.id = m1.category_id "
    "WHERE m1.token_normalized = ?1 AND m2.token_normalized = ?2 "
    "AND m1.status = 'active' AND m2.status = 'active' "
    "AND m1.confidence >= 0.6 AND m2.confidence >= 0.6 AND c.status = 'active' LIMIT 1";

// There is no LIMIT, so several entities may share a name; typed_entity reads only the first row
// returned.
constexpr std::string_view kEntityByName =
    "SELECT name, entity_type FROM entities WHERE LOWER(name) = ?1";

// An empty list gives an empty string; {"a", "b"} with ", " gives "a, b".
std::string join(const std::vector<std::string_view>& words, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += separator;
    out += words[i];
  }
  return out;
}

// braces("aws", "gcp") gives "{aws} vs {gcp}".
std::string braces(std::string_view a, std::string_view b) {
  return "{" + std::string(a) + "} vs {" + std::string(b) + "}";
}

// An unsigned decimal of at most 32 bits ("+" allowed once in front).
std::optional<uint32_t> parse_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // The value is kept in 64 bits so the check after each digit catches overflow before it can
  // wrap. "4294967296" passes UINT32_MAX only at its last digit and yields nullopt. A lone "+" is
  // empty after the prefix and also yields nullopt.
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

bool is_day_number(std::string_view text) {
  std::optional<uint32_t> value = parse_u32(text);
  // "0" and "32" fail while "31" and "05" pass.
  return value && *value >= 1 && *value <= 31;
}

ConflictType category_kind(std::string_view category_name) {
  // Only the category named "cloud_providers" is IdentityFact; every other name gives Preference.
  return category_name == "cloud_providers" ? ConflictType::IdentityFact
                                            : ConflictType::Preference;
}

ConflictType entity_kind(std::string_view entity_type) {
  if (entity_type == "person" || entity_type == "place" || entity_type == "organization")
    return ConflictType::IdentityFact;
  if (entity_type == "tech") return ConflictType::Preference;
  // Any entity type besides the four named ones is Minor.
  return ConflictType::Minor;
}

// The category both tokens are active members of, if any; every failure
// counts as none.
std::optional<std::string> shared_category(sqlite::Statement& stmt, std::string_view token_a,
                                           std::string_view token_b) {
  // The reset comes before binding because the cached statement may still be positioned on a
  // previous pair's row. token_a binds to ?1 and token_b to ?2.
  stmt.reset();
  if (!stmt.bind_all(token_a, token_b).ok()) return std::nullopt;
  Result<bool> row = stmt.step();
  if (!row.ok() || !*row) return std::nullopt;
  Result<std::string> name = stmt.get_text(0);
  // The name is copied out before this reset, and the reset leaves the cached statement idle for
  // its next use.
  stmt.reset();
  if (!name.ok()) return std::nullopt;
  return std::move(name).value();
}

struct EntityHit {
  std::string name;
  std::string type;
};

// The first entity whose ASCII-lowercased name equals `word`, when it has a type.
std::optional<EntityHit> typed_entity(sqlite::Statement& stmt, std::string_view word) {
  stmt.reset();
  if (!stmt.bind(1, word).ok()) return std::nullopt;
  Result<bool> row = stmt.step();
  if (!row.ok() || !*row) return std::nullopt;
  std::optional<EntityHit> hit;
  // Only a TEXT entity_type makes a hit. A row whose type is NULL or another type gives none, and
  // later rows with the same name are not examined.
  if (stmt.column_type(1) == SQLITE_TEXT) {
    Result<std::string> name = stmt.get_text(0);
    if (name.ok()) hit = EntityHit{std::move(name).value(), stmt.column_text(1)};
  }
  stmt.reset();
  return hit;
}

// Types and names of the words that name a typed entity; when none does and
// there are several words, the whole phrase may (an entity "New York" for
// the words "new" and "york").
void collect_entities(sqlite::Connection& conn, const std::vector<std::string_view>& words,
                      std::vector<std::string>& types, std::vector<std::string>& names) {
  {
    // This block ends the first cached statement before the same query is prepared again below.
    Result<sqlite::CachedStatement> stmt = conn.prepare_cached(kEntityByName);
    if (stmt.ok()) {
      for (std::string_view word : words) {
        if (std::optional<EntityHit> hit = typed_entity(*stmt, word)) {
          types.push_back(std::move(hit->type));
          // Single-word hits record the lowercased word itself, while the phrase fallback below
          // records the stored entity name.
          names.emplace_back(word);
        }
      }
    }
  }
  // The phrase is tried only when no single word matched and there are at least two words. For
  // example, "new" and "york" each miss, so "new york" is looked up.
  if (!types.empty() || words.size() <= 1) return;
  Result<sqlite::CachedStatement> stmt = conn.prepare_cached(kEntityByName);
  if (!stmt.ok()) return;
  if (std::optional<EntityHit> hit = typed_entity(*stmt, join(words, " "))) {
    types.push_back(std::move(hit->type));
    names.push_back(std::move(hit->name));
  }
}

}  // namespace

bool WordSet::insert(std::string word) {
  // A duplicate keeps its first position in words_.
  if (contains(word)) return false;
  // index_ gets a copy before the word is moved into words_; after the move, `word` no longer
  // holds the text.
  index_.insert(word);
  words_.push_back(std::move(word));
  return true;
}

WordSet word_set(std::string_view text) {
  WordSet set;
  for (std::string_view word : unicode::split_trimmed_words(text)) {
    // Words that differ only in case collapse into one: "Rust rust" gives the single word "rust".
    set.insert(unicode::to_lowercase(word));
  }
  return set;
}

std::vector<std::string_view> words_not_in(const WordSet& a, const WordSet& b) {
  std::vector<std::string_view> out;
  for (const std::string& word : a.words()) {
    // The views point into a.words(), so they stay valid only while `a` lives unchanged.
    if (!b.contains(word)) out.emplace_back(word);
  }
  return out;
}

bool is_date_like(std::string_view word) {
  // A fully numeric word goes straight to the day check. Otherwise, one of the four suffixes is
  // cut off: "21st" becomes "21" and is true, "40th" is false, and "first" becomes "fir" and fails
  // to parse.
  if (parse_u32(word)) return is_day_number(word);
  for (std::string_view suffix : {"st", "nd", "rd", "th"}) {
    if (word.ends_with(suffix)) return is_day_number(word.substr(0, word.size() - 2));
  }
  return false;
}

SubstitutionFinding classify_entity_substitution(sqlite::Connection& conn,
                                                 std::string_view text_a,
                                                 std::string_view text_b) {
  const WordSet a = word_set(text_a);
  const WordSet b = word_set(text_b);
  const std::vector<std::string_view> unique_a = words_not_in(a, b);
  const std::vector<std::string_view> unique_b = words_not_in(b, a);
  // Every rule needs a differing word on both sides.
  if (unique_a.empty() || unique_b.empty()) return {};

  const bool a_temporal = std::any_of(unique_a.begin(), unique_a.end(), is_temporal_word);
  const bool b_temporal = std::any_of(unique_b.begin(), unique_b.end(), is_temporal_word);
  // The reason text is built once for both time rules; for example, unique words {monday} and
  // {friday} give "{monday} vs {friday}".
  const std::string listed = braces(join(unique_a, ", "), join(unique_b, ", "));
  // Time words on both sides win first, so "june" against "july" is a temporal substitution, not a
  // date substitution.
  if (a_temporal && b_temporal) {
    return {ConflictType::Temporal, "temporal substitution: " + listed};
  }
  const bool a_date = std::any_of(unique_a.begin(), unique_a.end(), is_date_like);
  const bool b_date = std::any_of(unique_b.begin(), unique_b.end(), is_date_like);
  // A mix such as "june" against "5th", or "5th" against "12th", fires here.
  if ((a_temporal || a_date) && (b_temporal || b_date)) {
    return {ConflictType::Temporal, "date substitution: " + listed};
  }

  // If the statement cannot be prepared, the category rules are skipped and the entity rule still
  // runs.
  if (Result<sqlite::CachedStatement> pair = conn.prepare_cached(kCategoryOfPair); pair.ok()) {
    // Pairs are tried in each text's word order, and the first shared category wins. If "aws" and
    // "gcp" were both active members of cloud_providers, the result would be IdentityFact with
    // "cloud_providers category substitution: {aws} vs {gcp}".
    for (std::string_view word_a : unique_a) {
      for (std::string_view word_b : unique_b) {
        if (std::optional<std::string> name = shared_category(*pair, word_a, word_b)) {
          return {category_kind(*name), *name + " category substitution: " + braces(word_a, word_b)};
        }
      }
    }
    // Members of more than one word ("vs code") show only as whole phrases.
    if (unique_a.size() > 1 || unique_b.size() > 1) {
      // The phrase joins only the unique words, in order, so unique words {vs, code} against {vim}
      // are looked up as "vs code" and "vim".
      const std::string phrase_a = join(unique_a, " ");
      const std::string phrase_b = join(unique_b, " ");
      if (std::optional<std::string> name = shared_category(*pair, phrase_a, phrase_b)) {
        return {category_kind(*name),
                *name + " category substitution: " + braces(phrase_a, phrase_b)};
      }
    }
  }

  std::vector<std::string> types_a, names_a, types_b, names_b;
  collect_entities(conn, unique_a, types_a, names_a);
  collect_entities(conn, unique_b, types_b, names_b);
  // The first type in types_a that also appears in types_b decides the kind. The reason lists
  // every matched name on both sides, not only those of that type.
  for (const std::string& type_a : types_a) {
    for (const std::string& type_b : types_b) {
      if (type_a != type_b) continue;
      std::vector<std::string_view> listed_a(names_a.begin(), names_a.end());
      std::vector<std::string_view> listed_b(names_b.begin(), names_b.end());
      return {entity_kind(type_a), type_a + " substitution: " +
                                       braces(join(listed_a, ", "), join(listed_b, ", "))};
    }
  }
  // No rule fired: the result is Minor with no reason.
  return {};
}

}  // namespace quorbindb::conflict
