/*
 * Builds QuorbinDbError values through static factories and turns them into their display text.
 * Each factory sets the kind and fills some of the shared payload slots (text_, sqlite_, a_, b_,
 * c_, d_), and display() reads back exactly the slots that kind's factory wrote. The slots mean
 * different things per kind: IngestQueueFull keeps pending, max and retry delay in a_, b_ and c_,
 * which pending(), max() and retry_after_ms() return. ReadYourWritesTimeout and DimensionMismatch
 * reuse the same slots for other values. no_rows_error() builds the SqliteError that is_no_rows()
 * later recognises.
 */
#include "core/error/error.h"

#include <sqlite3.h>

namespace quorbindb {

namespace {
// Returns its argument unchanged; QDB_TEXT_VARIANT passes each kind through it.
QuorbinDbError::Kind k(QuorbinDbError::Kind kind) { return kind; }
}  // namespace

// Keeps the whole SqliteError so that sqlite() and is_no_rows() can inspect its codes later; text_
// stays empty.
QuorbinDbError QuorbinDbError::database(SqliteError e) {
  QuorbinDbError err(Kind::Database);
  err.sqlite_ = std::move(e);
  return err;
}
QuorbinDbError QuorbinDbError::no_embedder() { return QuorbinDbError(Kind::NoEmbedder); }
QuorbinDbError QuorbinDbError::missing_query() { return QuorbinDbError(Kind::MissingQuery); }
// Only the JSON error's message survives, in text_, behind the "serialization error: " prefix.
QuorbinDbError QuorbinDbError::serialization(JsonError e) {
  QuorbinDbError err(Kind::Serialization);
  err.text_ = std::move(e.message);
  return err;
}

// Each expansion defines a factory that stores its string in text_, which display() appends after
// a fixed prefix; not_found("abc") displays "memory not found: abc".
#define QDB_TEXT_VARIANT(fn, kind)                   \
  QuorbinDbError QuorbinDbError::fn(std::string what) { \
    QuorbinDbError err(k(Kind::kind));               \
    err.text_ = std::move(what);                     \
    return err;                                      \
  }
QDB_TEXT_VARIANT(not_found, NotFound)
QDB_TEXT_VARIANT(sync, Sync)
QDB_TEXT_VARIANT(invalid_hlc, InvalidHlc)
QDB_TEXT_VARIANT(encryption, Encryption)
QDB_TEXT_VARIANT(model_load, ModelLoad)
QDB_TEXT_VARIANT(inference, Inference)
QDB_TEXT_VARIANT(session_conflict, SessionConflict)
QDB_TEXT_VARIANT(invalid_input, InvalidInput)

QuorbinDbError QuorbinDbError::wrong_length(const char* what, uint64_t expected, uint64_t got) {
  // The result is an InvalidInput error, not a DimensionMismatch one: wrong_length("query", 384,
  // 512) displays "invalid input: query dimension mismatch: expected 384, got 512".
  return invalid_input(std::string(what) + " dimension mismatch: expected " +
                       std::to_string(expected) + ", got " + std::to_string(got));
}
#undef QDB_TEXT_VARIANT

QuorbinDbError QuorbinDbError::ingest_queue_full(int64_t pending, int64_t max,
                                                 uint64_t retry_after_ms) {
  // pending and max are kept signed in a_ and b_, and the delay in c_, matching the accessors
  // pending(), max() and retry_after_ms().
  QuorbinDbError err(Kind::IngestQueueFull);
  err.a_ = pending;
  err.b_ = max;
  err.c_ = retry_after_ms;
  return err;
}

QuorbinDbError QuorbinDbError::read_your_writes_timeout(std::string ns, uint64_t visible,
                                                        uint64_t requested,
                                                        uint64_t waited_ms) {
  // The namespace goes in text_, visible in c_ and requested in d_, and the wait is cast into the
  // signed a_; display() casts it back to uint64_t before printing it.
  QuorbinDbError err(Kind::ReadYourWritesTimeout);
  err.text_ = std::move(ns);
  err.c_ = visible;
  err.d_ = requested;
  err.a_ = static_cast<int64_t>(waited_ms);
  return err;
}

QuorbinDbError QuorbinDbError::dimension_mismatch(uint64_t expected, uint64_t got) {
  // No text is kept; display() builds the message from c_ and d_ alone.
  QuorbinDbError err(Kind::DimensionMismatch);
  err.c_ = expected;
  err.d_ = got;
  return err;
}

std::string QuorbinDbError::display() const {
  using std::to_string;
  switch (kind_) {
    case Kind::Database: return "database error: " + sqlite_.message;
    case Kind::NoEmbedder:
      return "No embedder configured. Pass an embedder to QuorbinDB() or call set_embedder().";
    case Kind::MissingQuery: return "Must provide either query or query_embedding";
    case Kind::Serialization: return "serialization error: " + text_;
    case Kind::NotFound: return "memory not found: " + text_;
    case Kind::Sync: return "sync error: " + text_;
    case Kind::InvalidHlc: return "invalid HLC timestamp: " + text_;
    case Kind::Encryption: return "encryption error: " + text_;
    case Kind::ModelLoad: return "model loading error: " + text_;
    case Kind::Inference: return "inference error: " + text_;
    case Kind::SessionConflict: return "session conflict: " + text_;
    case Kind::IngestQueueFull:
      return "ingest queue full (" + to_string(a_) + " pending ops, max=" + to_string(b_) +
             "); retry after " + to_string(c_) + "ms";
    case Kind::ReadYourWritesTimeout:
      return "read-your-writes timeout: visible_seq[" + text_ + "] = " + to_string(c_) +
             ", requested >= " + to_string(d_) + " (waited " +
             to_string(static_cast<uint64_t>(a_)) + "ms)";
    case Kind::DimensionMismatch:
      return "embedding dimension mismatch: expected " + to_string(c_) + ", got " +
             to_string(d_);
    case Kind::InvalidInput: return "invalid input: " + text_;
  }
  // Reached only when kind_ holds a value outside the enumeration, since every listed kind returns
  // above; the text is then empty.
  return {};
}

SqliteError no_rows_error() {
  SqliteError e;
  // SQLITE_DONE fills both codes, and no_rows marks the error, so that is_no_rows() is true once
  // it is wrapped by database().
  e.code = SQLITE_DONE;
  e.extended_code = SQLITE_DONE;
  e.message = "Query returned no rows";
  e.no_rows = true;
  return e;
}

}  // namespace quorbindb
