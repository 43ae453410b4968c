#include "core/engine/recall_match_walk.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "core/platform/sqlite.h"

namespace quorbindb::recall {

namespace {

constexpr const char* kWalkPointer = "quorbindb_phrase_walk";
constexpr const char* kWalkSql =
    "SELECT quorbin_phrase_walk(memories_fts, ?2) FROM memories_fts "
    "WHERE memories_fts MATCH ?1 LIMIT 1";

// One phrase's row: its rowid, how often the phrase occurs in it, and the
// last occurrence's offset + 1.
struct PhraseRow {
  int64_t rowid;
  int count;
  int extent;
};

// What the function gathers on the expression's first match.
struct PhraseWalk {
  size_t expected_phrases = 0;
  bool walked = false;
  Bm25 bm25;
  std::vector<std::vector<PhraseRow>> phrase_rows;
};

int take_row(const Fts5ExtensionApi* api, Fts5Context* fts, void* out) {
  auto& rows = *static_cast<std::vector<PhraseRow>*>(out);
  int count = 0;
  if (api->xInstCount(fts, &count) != SQLITE_OK || count <= 0) return SQLITE_ERROR;
  int extent = 0;
  for (int i = 0; i < count; ++i) {
    int phrase = 0;
    int column = 0;
    int offset = 0;
    if (api->xInst(fts, i, &phrase, &column, &offset) != SQLITE_OK || offset < 0) {
      return SQLITE_ERROR;
    }
    extent = std::max(extent, offset + 1);
  }
  const int64_t rowid = api->xRowid(fts);
  // The merge below needs each phrase's rows ascending, as the index keeps them.
  if (!rows.empty() && rows.back().rowid >= rowid) return SQLITE_ERROR;
  rows.push_back({rowid, count, extent});
  return SQLITE_OK;
}

bool walk_phrases(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3* db, PhraseWalk& walk) {
  // One column: a match's least size is its last instance's extent.
  if (api->xColumnCount(fts) != 1) return false;
  const int phrases = api->xPhraseCount(fts);
  if (phrases <= 0 || static_cast<size_t>(phrases) != walk.expected_phrases) return false;
  int64_t rows = 0;
  if (!walk.bm25.read_totals(api, fts, rows)) return false;
  walk.phrase_rows.assign(static_cast<size_t>(phrases), {});
  walk.bm25.idf.assign(static_cast<size_t>(phrases), 0.0);
  for (int p = 0; p < phrases; ++p) {
    // A phrase of no tokens matches nothing, and the index may leave it out
    // of the expression's tree: such an expression is left to the statement.
    if (api->xPhraseSize(fts, p) <= 0) return false;
    std::vector<PhraseRow>& phrase_rows = walk.phrase_rows[static_cast<size_t>(p)];
    if (api->xQueryPhrase(fts, p, &phrase_rows, take_row) != SQLITE_OK) return false;
    // The rows walked are the documents bm25 counts for the phrase's idf.
    walk.bm25.idf[static_cast<size_t>(p)] =
        Bm25::idf_of(rows, static_cast<int64_t>(phrase_rows.size()));
  }
  // Sizes are read from the size table later; it must give this match the
  // size the index gives it.
  DocSizes sizes;
  return sizes.agrees(api, fts, db);
}

void walk_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int argc,
                   sqlite3_value** argv) {
  auto* walk = argc == 1 ? static_cast<PhraseWalk*>(sqlite3_value_pointer(argv[0], kWalkPointer))
                         : nullptr;
  if (walk == nullptr) {
    sqlite3_result_error(ctx, "quorbin_phrase_walk: no walk bound", -1);
    return;
  }
  try {
    walk->walked = walk_phrases(api, fts, sqlite3_context_db_handle(ctx), *walk);
  } catch (const std::bad_alloc&) {
    walk->walked = false;
  }
  sqlite3_result_null(ctx);
}

// The union, or the intersection of the terms' unions, of the phrases' rows,
// each match with its phrases' counts.
WalkedMatches merge(const ExpressionShape& shape, const PhraseWalk& walk) {
  WalkedMatches out;
  const size_t phrases = walk.phrase_rows.size();
  out.phrases = phrases;
  std::vector<size_t> at(phrases, 0);
  std::vector<uint8_t> term_present(shape.terms, 0);
  std::vector<double> counts(phrases, 0.0);
  constexpr int64_t kNone = std::numeric_limits<int64_t>::max();
  for (;;) {
    int64_t rowid = kNone;
    for (size_t p = 0; p < phrases; ++p) {
      if (at[p] < walk.phrase_rows[p].size()) {
        rowid = std::min(rowid, walk.phrase_rows[p][at[p]].rowid);
      }
    }
    if (rowid == kNone) break;
    std::fill(term_present.begin(), term_present.end(), 0);
    int extent = 0;
    for (size_t p = 0; p < phrases; ++p) {
      counts[p] = 0.0;
      const std::vector<PhraseRow>& rows = walk.phrase_rows[p];
      if (at[p] < rows.size() && rows[at[p]].rowid == rowid) {
        counts[p] = static_cast<double>(rows[at[p]].count);
        extent = std::max(extent, rows[at[p]].extent);
        term_present[shape.term_of_phrase[p]] = 1;
        ++at[p];
      }
    }
    if (shape.all_terms &&
        std::find(term_present.begin(), term_present.end(), 0) != term_present.end()) {
      continue;
    }
    out.rowids.push_back(rowid);
    out.frequency.insert(out.frequency.end(), counts.begin(), counts.end());
    out.least_size.push_back(static_cast<double>(extent));
  }
  out.bm25 = walk.bm25;
  return out;
}

// Skips a quoted phrase at `at` ("..." with "" for a quote, then an
// optional *); false when there is none.
bool skip_phrase(std::string_view s, size_t& at) {
  if (at >= s.size() || s[at] != '"') return false;
  for (size_t i = at + 1; i < s.size(); ++i) {
    if (s[i] != '"') continue;
    if (i + 1 < s.size() && s[i + 1] == '"') {
      ++i;
      continue;
    }
    at = i + 1;
    if (at < s.size() && s[at] == '*') ++at;
    return true;
  }
  return false;
}

bool skip_word(std::string_view s, size_t& at, std::string_view word) {
  if (s.substr(at, word.size()) != word) return false;
  at += word.size();
  return true;
}

// Test documents for the check: sizes from 1 to 60 tokens over a skewed
// vocabulary, so that frequencies, sizes and idfs vary.
constexpr const char* kCheckWords[] = {"amber", "basalt", "cedar", "delta",  "ember",
                                       "fjord", "granite", "harbor", "island", "juniper"};
constexpr const char* kCheckExpressions[] = {
    "\"amber\"",
    "\"amber\" OR \"basalt\" OR (\"cedar\" OR \"ced\"*)",
    "\"delta\" AND (\"ember\" OR \"fjord\") AND \"amber\"",
    "(\"granite\" OR \"harbor\") OR \"island\" OR \"juniper\"",
};

// Whether the walk and the ranks computed from it equal, match for match
// and to the last bit, what the index's own statement yields.
bool walk_agrees_with_index(sqlite::Connection& conn) {
  if (!conn.execute_batch("CREATE VIRTUAL TABLE memories_fts USING fts5(text); BEGIN;").ok()) {
    return false;
  }
  auto insert = conn.prepare("INSERT INTO memories_fts(text) VALUES (?1)");
  if (!insert.ok()) return false;
  uint64_t state = 0x9e3779b97f4a7c15ULL;
  const auto next = [&state](uint64_t bound) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return (state >> 33) % bound;
  };
  for (int doc = 0; doc < 80; ++doc) {
    std::string text;
    const uint64_t length = 1 + next(60);
    for (uint64_t w = 0; w < length; ++w) {
      // Low words far more often than high ones.
      const uint64_t word = std::min(next(10), next(10));
      if (w > 0) text += ' ';
      text += kCheckWords[word];
    }
    insert->reset();
    if (!insert->bind(1, text).ok() || !insert->step().ok()) return false;
  }
  if (!conn.execute_batch("COMMIT;").ok()) return false;
  auto ranks = conn.prepare("SELECT rowid, rank FROM memories_fts WHERE memories_fts MATCH ?1");
  if (!ranks.ok()) return false;
  for (const char* expression : kCheckExpressions) {
    const std::optional<WalkedMatches> walked = walk_matches(conn, expression);
    if (!walked || walked->rowids.empty()) return false;
    ranks->reset();
    if (!ranks->bind(1, std::string(expression)).ok()) return false;
    DocSizes sizes;
    size_t i = 0;
    for (;; ++i) {
      auto row = ranks->step();
      if (!row.ok()) return false;
      if (!*row) break;
      if (i >= walked->rowids.size() || ranks->column_int64(0) != walked->rowids[i]) {
        return false;
      }
      const std::optional<double> size = sizes.read(conn.raw(), walked->rowids[i]);
      if (!size || walked->rank(i, *size) != ranks->column_double(1)) return false;
    }
    if (i != walked->rowids.size()) return false;
  }
  return true;
}

bool create_walk_function(sqlite::Connection& conn) {
  return create_fts5_function(conn, "quorbin_phrase_walk", walk_function);
}

}  // namespace

std::optional<ExpressionShape> expression_shape(std::string_view s) {
  ExpressionShape shape;
  std::optional<bool> all_terms;
  size_t at = 0;
  for (;;) {
    const uint32_t term = static_cast<uint32_t>(shape.terms++);
    if (at < s.size() && s[at] == '(') {
      ++at;
      for (;;) {
        if (!skip_phrase(s, at)) return std::nullopt;
        shape.term_of_phrase.push_back(term);
        if (skip_word(s, at, ")")) break;
        if (!skip_word(s, at, " OR ")) return std::nullopt;
      }
    } else {
      if (!skip_phrase(s, at)) return std::nullopt;
      shape.term_of_phrase.push_back(term);
    }
    if (at == s.size()) break;
    bool conjunction = false;
    if (skip_word(s, at, " AND ")) {
      conjunction = true;
    } else if (!skip_word(s, at, " OR ")) {
      return std::nullopt;
    }
    if (all_terms && *all_terms != conjunction) return std::nullopt;
    all_terms = conjunction;
  }
  shape.all_terms = all_terms.value_or(false);
  return shape;
}

std::optional<WalkedMatches> walk_matches(sqlite::Connection& conn, const std::string& expression) {
  const std::optional<ExpressionShape> shape = expression_shape(expression);
  if (!shape) return std::nullopt;
  auto stmt = conn.prepare_cached(kWalkSql);
  if (!stmt.ok()) return std::nullopt;
  PhraseWalk walk;
  walk.expected_phrases = shape->term_of_phrase.size();
  if (!stmt->bind(1, expression).ok() || !stmt->bind_pointer(2, &walk, kWalkPointer).ok()) {
    return std::nullopt;
  }
  auto row = stmt->step();
  if (!row.ok()) return std::nullopt;
  // No first match: the expression matches nothing.
  if (!*row) return WalkedMatches{};
  stmt->reset();
  if (!walk.walked) return std::nullopt;
  return merge(*shape, walk);
}

bool register_phrase_walk(sqlite::Connection& conn) {
  // Whether the ranks agree is a fact of the SQLite library this process
  // runs, checked on first use as the distance kernels are chosen.
  static const bool agrees = [] {
    auto check = sqlite::Connection::open(":memory:");
    return check.ok() && create_walk_function(*check) && walk_agrees_with_index(*check);
  }();
  return agrees && create_walk_function(conn);
}

}  // namespace quorbindb::recall
