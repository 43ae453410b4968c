// Which matches of a full-text expression are worth their rank.
//
// The full-text index ranks a match by bm25, which reads the match's
// document size from a table of its own: one lookup per match, most of the
// cost of ranking an expression of thousands of matches. The keyword
// source keeps only the first few matches by rank * (0.5 + importance), so
// most of those ranks are thrown away. A match's bm25 is bounded without
// its size: each phrase's term falls as the document grows, and the
// document holds at least its last instance's offset + 1 tokens. Where that
// bound is not enough, the size read straight from the size table (a blob
// read, a fraction of the rank's own lookup) gives a bound within rounding
// of the score. The gate, an auxiliary function of the index, compares
// these bounds with a cutoff the reader keeps, and the statement computes
// the rank only where the gate says it could matter:
//
//   SELECT rowid, CASE WHEN quorbin_rank_gate(memories_fts, ?2) THEN rank END
//   FROM memories_fts WHERE memories_fts MATCH ?1
//
// The rank itself stays the index's own, so every key is what the
// statement would compute.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <sqlite3.h>
#include <vector>

namespace quorbindb::sqlite {
class Connection;
}

namespace quorbindb::recall {

// The pointer type the gate is bound as (parameter ?2 above).
inline constexpr const char* kRankGatePointer = "quorbindb_rank_gate";
inline constexpr const char* kGatedMatchesSql =
    "SELECT rowid, CASE WHEN quorbin_rank_gate(memories_fts, ?2) THEN rank END "
    "FROM memories_fts WHERE memories_fts MATCH ?1";

// Makes the gate known to `conn`'s full-text module. False when SQLite has
// no full-text module; the gated statement then fails to prepare, and the
// caller ranks every match.
bool register_rank_gate(sqlite::Connection& conn);

// Makes an auxiliary function of the keyword source known to `conn`'s
// full-text module under `name`; false where there is none.
bool create_fts5_function(sqlite::Connection& conn, const char* name,
                          fts5_extension_function function);

// bm25 as the index ranks a match of one expression: the mean document size
// and each phrase's idf.
struct Bm25 {
  double mean_size = 0.0;
  std::vector<double> idf;

  // Reads the statistics of the expression `fts` runs; false when they
  // cannot be read, or bm25 would not rank with them.
  bool prepare(const Fts5ExtensionApi* api, Fts5Context* fts);
  // The mean size alone, and the count of rows it is over.
  bool read_totals(const Fts5ExtensionApi* api, Fts5Context* fts, int64_t& rows);
  // The idf of a phrase found in `hits` of `rows` documents.
  static double idf_of(int64_t rows, int64_t hits);
  // The score of a match (its rank is the negative) of a document of `size`
  // tokens holding each phrase `frequency[p]` times, summed term by term in
  // the order the index sums it.
  double score(const double* frequency, double size) const;
  // An upper bound of that score for any document of at least `size`
  // tokens; nothing where it is not finite.
  std::optional<double> bound(const double* frequency, double size) const;
};

// Documents' sizes in tokens, read straight from the index's size table
// (a blob read, a fraction of the index's own lookup).
class DocSizes {
 public:
  // Nothing once a read failed: the handle is then aborted for good.
  std::optional<double> read(sqlite3* db, int64_t rowid);
  // Whether the table reads the size the index gives the match `fts` is on
  // (checked before the first size is trusted).
  bool agrees(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3* db);

 private:
  struct BlobCloser {
    void operator()(sqlite3_blob* blob) const { sqlite3_blob_close(blob); }
  };
  std::unique_ptr<sqlite3_blob, BlobCloser> blob_;
  bool failed_ = false;
};

class RankGate {
 public:
  static constexpr double kNoCutoff = std::numeric_limits<double>::infinity();

  // A match's key is its rank times a factor in [factor_lo, factor_hi]
  // (0.5 plus the least and the greatest importance).
  RankGate(double factor_lo, double factor_hi) : factor_lo_(factor_lo), factor_hi_(factor_hi) {}

  // Ranks from now on only matches whose least possible key lies below
  // `key` (at or below it with `ties_too`); kNoCutoff ranks every match.
  void set_cutoff(double key, bool ties_too) {
    cutoff_ = key;
    ties_too_ = ties_too;
  }
  // For a second pass over the same matches in the same order: the match
  // the next step yields is `index`, and those `known` marks are not ranked
  // again.
  void follow(std::span<const uint8_t> known) { known_ = known; }
  void set_next_index(size_t index) { next_index_ = index; }
  // The function yields each match's score bound instead of a decision
  // (NULL where it has none): from the least size or from the size read;
  // for tests.
  enum class Report { kDecision, kLeastSizeBound, kReadSizeBound };
  void report(Report what) { report_ = what; }

  // Yields for the current match of `fts` 1 (rank it) or 0, or the bound
  // asked for; a match whose instances cannot be read is ranked.
  void decide(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx);

  // Whether a match whose score is at most `score_bound` could take a place
  // under the cutoff.
  bool may_enter(double score_bound) const { return below_cutoff(least_key(score_bound)); }
  // The least key of a match whose score is at most `score_bound`.
  double least_key(double score_bound) const;
  // Whether a match of that least key could take a place under the cutoff.
  bool below_cutoff(double least_key) const {
    return ties_too_ ? !(least_key > cutoff_) : !(least_key >= cutoff_);
  }

 private:
  // bm25's statistics and the per-match buffers, once.
  bool prepare(const Fts5ExtensionApi* api, Fts5Context* fts);
  // Each phrase's frequency in the match and the least size its instances
  // show; false when they cannot be read.
  bool read_instances(const Fts5ExtensionApi* api, Fts5Context* fts);
  // The match's size in tokens from the index's size table; nothing where
  // it cannot be read the way the index reads it (checked once against the
  // index itself).
  std::optional<double> read_size(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3* db);

  double factor_lo_;
  double factor_hi_;
  double cutoff_ = kNoCutoff;
  bool ties_too_ = false;
  Report report_ = Report::kDecision;
  std::span<const uint8_t> known_;
  size_t next_index_ = 0;

  // bm25's statistics of the expression, read once by the first match that
  // needs a bound.
  enum class Prepared { kNot, kYes, kFailed };
  Prepared prepared_ = Prepared::kNot;
  Bm25 bm25_;
  std::vector<double> frequency_;  // per phrase, of the current match
  std::vector<int> extent_;        // per column: last instance's offset + 1
  double least_size_ = 0.0;

  DocSizes sizes_;
  enum class SizeReads { kUnchecked, kChecked, kOff };
  SizeReads size_reads_ = SizeReads::kUnchecked;
};

}  // namespace quorbindb::recall
