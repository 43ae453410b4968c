// Query text from outside turned into full-text expressions: whatever the
// text, every expression recall builds from it is one FTS5 accepts, so the
// caller's words can never change the expression's syntax.
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/recall.h"
#include "core/platform/sqlite.h"

namespace {

using quorbindb::sqlite::Connection;

// Builds a three-row FTS5 table, with apostrophe and accented text among its rows, and aborts if
// it cannot, since no input can be checked without it.
Connection make_index() {
  auto conn = Connection::open(":memory:");
  if (!conn.ok()) std::abort();
  if (!conn->execute_batch("CREATE VIRTUAL TABLE memories_fts USING fts5(text);"
                           "INSERT INTO memories_fts(text) VALUES ('Alice went to Paris'),"
                           "('running late again'), ('l''été à Zürich');")
           .ok()) {
    std::abort();
  }
  return std::move(conn).value();
}

// Steps through every result row, because FTS5 reports a bad expression while stepping, not always
// at prepare; any such error aborts with the expression printed, while the rows themselves are
// ignored.
void must_match(Connection& conn, const std::string& expr) {
  auto stmt = conn.prepare("SELECT rowid FROM memories_fts WHERE memories_fts MATCH ?1");
  if (!stmt.ok() || !stmt->bind(1, expr).ok()) std::abort();
  for (;;) {
    auto row = stmt->step();
    if (!row.ok()) {
      std::fprintf(stderr, "FTS5 refused %s: %s\n", expr.c_str(), row.error().display().c_str());
      std::abort();
    }
    if (!*row) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace recall = quorbindb::recall;
  // Static, so the index is built once and shared by every input.
  static Connection conn = make_index();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> terms;
  for (const std::string& word : recall::query_words(text)) {
    std::string term = recall::keyword_term(word);
    if (!term.empty()) terms.push_back(std::move(term));
  }
  // Entity names join the words as they are, split at spaces only.
  size_t start = 0;
  // Splits at single spaces only: consecutive or trailing spaces give empty pieces, and pieces
  // whose keyword_term is empty are skipped; start moving past the text's end ends the loop.
  while (start < text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    std::string term = recall::keyword_term(text.substr(start, end - start));
    if (!term.empty()) must_match(conn, term);
    start = end + 1;
  }
  // The cold expression joins every variant of every cold word with OR, and is checked only when
  // non-empty.
  std::string cold_expr;
  for (const std::string& word : recall::cold_query_words(text)) {
    for (const std::string& variant : recall::keyword_variants(word)) {
      cold_expr += (cold_expr.empty() ? "" : " OR ") + variant;
    }
  }
  if (!cold_expr.empty()) must_match(conn, cold_expr);
  // With no terms the OR and AND joins would be empty strings, so checking stops here.
  if (terms.empty()) return 0;
  std::string or_expr;
  std::string and_expr;
  // Joins the same terms both with OR and with AND, so both joins are checked along with each term
  // on its own.
  for (size_t i = 0; i < terms.size(); ++i) {
    or_expr += (i ? " OR " : "") + terms[i];
    and_expr += (i ? " AND " : "") + terms[i];
  }
  must_match(conn, or_expr);
  must_match(conn, and_expr);
  for (const std::string& term : terms) must_match(conn, term);
  return 0;
}
