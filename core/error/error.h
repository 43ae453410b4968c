// QuorbinDbError: the one error type of the engine. Callers outside the engine
// see only display(); its texts are part of the external interface.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace quorbindb {

// An error of the SQLite access layer, kept whole so callers can inspect the
// result codes (a query with no row, a constraint's extended code).
struct SqliteError {
  int code = 0;           // primary result code (SQLITE_CONSTRAINT, ...)
  int extended_code = 0;  // extended result code (2067 for a UNIQUE violation)
  std::string message;    // SQLite's own message
  bool no_rows = false;   // a query that had to return a row found none
};

// The error of a query that had to return a row and found none.
SqliteError no_rows_error();

// An error of the JSON reader and writer.
struct JsonError {
  std::string message;
};

class QuorbinDbError {
 public:
  enum class Kind {
    Database,
    NoEmbedder,
    MissingQuery,
    Serialization,
    NotFound,
    Sync,
    InvalidHlc,
    Encryption,
    ModelLoad,
    Inference,
    SessionConflict,
    IngestQueueFull,
    ReadYourWritesTimeout,
    DimensionMismatch,
    InvalidInput,
  };

  static QuorbinDbError database(SqliteError e);
  static QuorbinDbError no_embedder();
  static QuorbinDbError missing_query();
  static QuorbinDbError serialization(JsonError e);
  static QuorbinDbError not_found(std::string what);
  static QuorbinDbError sync(std::string what);
  static QuorbinDbError invalid_hlc(std::string what);
  static QuorbinDbError encryption(std::string what);
  static QuorbinDbError model_load(std::string what);
  static QuorbinDbError inference(std::string what);
  static QuorbinDbError session_conflict(std::string what);
  static QuorbinDbError ingest_queue_full(int64_t pending, int64_t max, uint64_t retry_after_ms);
  static QuorbinDbError read_your_writes_timeout(std::string ns, uint64_t visible,
                                                 uint64_t requested, uint64_t waited_ms);
  static QuorbinDbError dimension_mismatch(uint64_t expected, uint64_t got);
  static QuorbinDbError invalid_input(std::string what);
  // InvalidInput "{what} dimension mismatch: expected {expected}, got {got}":
  // the one refusal of a vector whose length is not the index's.
  static QuorbinDbError wrong_length(const char* what, uint64_t expected, uint64_t got);

  // Implicit conversions used when a lower layer's error propagates unchanged.
  QuorbinDbError(SqliteError e) : QuorbinDbError(database(std::move(e))) {}
  QuorbinDbError(JsonError e) : QuorbinDbError(serialization(std::move(e))) {}

  Kind kind() const { return kind_; }
  // The display text: exactly what the binding shows as the exception message.
  std::string display() const;

  // Payload accessors (meaningful only for the matching kinds).
  const std::string& text() const { return text_; }
  const SqliteError& sqlite() const { return sqlite_; }
  int64_t pending() const { return a_; }
  int64_t max() const { return b_; }
  uint64_t retry_after_ms() const { return c_; }

  // True for a Database error caused by a query that found no row.
  bool is_no_rows() const { return kind_ == Kind::Database && sqlite_.no_rows; }

 private:
  explicit QuorbinDbError(Kind k) : kind_(k) {}
  Kind kind_;
  std::string text_;
  SqliteError sqlite_;
  int64_t a_ = 0;
  int64_t b_ = 0;
  uint64_t c_ = 0;
  uint64_t d_ = 0;
};

}  // namespace quorbindb
