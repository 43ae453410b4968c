/*
 * Implements the rank gate, an auxiliary function of the full-text index that decides for each
 * match whether the index's bm25 rank is worth computing, together with the bm25 arithmetic and
 * the direct size reads it relies on. gate_function takes the RankGate bound as a pointer
 * parameter and calls decide. decide reads the match's phrase instances, preparing bm25's
 * statistics on the first match that needs them, and bounds the score by the least size those
 * instances show. Only when that bound could still enter the cutoff does it read the true size
 * from the size table. Failures in preparing or in size reads are remembered on the gate, which
 * then lets every later match be ranked.
 */
#include "core/engine/recall_rank_gate.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <numeric>

#include "core/platform/sqlite.h"

namespace quorbindb::recall {

namespace {

// bm25's constants, as the index's rank uses them.
constexpr double kK1 = 1.2;
constexpr double kB = 0.75;
// The rank's own rounding, a few units in the last place, well inside this.
constexpr double kRoundingMargin = 1e-9;

// Called once per row that holds the phrase, so the counter ends as the phrase's document count,
// which idf_of uses.
int count_row(const Fts5ExtensionApi*, Fts5Context*, void* rows) {
  ++*static_cast<int64_t*>(rows);
  return SQLITE_OK;
}

void gate_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx,
                   int argc, sqlite3_value** argv) {
  // Any other argument count, or a value not bound with this pointer type, gives null, and the
  // call fails with an error.
  auto* gate =
      argc == 1 ? static_cast<RankGate*>(sqlite3_value_pointer(argv[0], kRankGatePointer))
                : nullptr;
  if (gate == nullptr) {
    sqlite3_result_error(ctx, "quorbin_rank_gate: no gate bound", -1);
    return;
  }
  // Growing the per-match buffers may throw; the exception is turned into SQLite's out-of-memory
  // error so it never crosses SQLite's C frames.
  try {
    gate->decide(api, fts, ctx);
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(ctx);
  }
}

}  // namespace

bool create_fts5_function(sqlite::Connection& conn, const char* name,
                          fts5_extension_function function) {
  // The full-text module hands out its API through a pointer it writes.
  fts5_api* api = nullptr;
  // Stepping this statement makes the module write its fts5_api pointer through the bound pointer;
  // without a module, api stays null.
  auto stmt = conn.prepare("SELECT fts5(?1)");
  if (!stmt.ok() || !stmt->bind_pointer(1, &api, "fts5_api_ptr").ok() || !stmt->step().ok()) {
    return false;
  }
  if (api == nullptr || api->iVersion < 2) return false;
  return api->xCreateFunction(api, name, nullptr, function, nullptr) == SQLITE_OK;
}

bool register_rank_gate(sqlite::Connection& conn) {
  return create_fts5_function(conn, "quorbin_rank_gate", gate_function);
}

bool Bm25::read_totals(const Fts5ExtensionApi* api, Fts5Context* fts, int64_t& rows) {
  sqlite3_int64 row_count = 0;
  sqlite3_int64 tokens = 0;
  // An empty table or a zero token total would leave no usable mean size, so preparation fails and
  // every match is ranked.
  if (api->xRowCount(fts, &row_count) != SQLITE_OK ||
      api->xColumnTotalSize(fts, -1, &tokens) != SQLITE_OK || row_count <= 0 || tokens <= 0) {
    return false;
  }
  rows = row_count;
  mean_size = static_cast<double>(tokens) / static_cast<double>(row_count);
  return true;
}

bool Bm25::prepare(const Fts5ExtensionApi* api, Fts5Context* fts) {
  int64_t rows = 0;
  if (!read_totals(api, fts, rows)) return false;
  const int phrases = api->xPhraseCount(fts);
  if (phrases <= 0) return false;
  idf.assign(static_cast<size_t>(phrases), 0.0);
  for (int p = 0; p < phrases; ++p) {
    int64_t hits = 0;
    if (api->xQueryPhrase(fts, p, &hits, count_row) != SQLITE_OK) return false;
    idf[static_cast<size_t>(p)] = idf_of(rows, hits);
  }
  return true;
}

// With 100 rows and 10 hits this is log(90.5 / 10.5) ≈ 2.154; with 60 hits the log is negative, so
// the phrase gets 1e-6 and still adds a small positive term.
double Bm25::idf_of(int64_t rows, int64_t hits) {
  const double n = static_cast<double>(hits);
  const double idf = std::log((static_cast<double>(rows) - n + 0.5) / (n + 0.5));
  return idf > 0.0 ? idf : 1e-6;
}

double Bm25::score(const double* frequency, double size) const {
  // Term by term as the index writes it, each product and sum rounded on
  // its own (no fused multiply-add: see the build's flags for this file).
  double sum = 0.0;
  // The order and rounding of these steps must stay as they are: the walk's ranks are compared
  // with the index's to the last bit.
  for (size_t p = 0; p < idf.size(); ++p) {
    sum += idf[p] * ((frequency[p] * (kK1 + 1.0)) /
                     (frequency[p] + kK1 * (1 - kB + kB * size / mean_size)));
  }
  return sum;
}

std::optional<double> Bm25::bound(const double* frequency, double size) const {
  // Every term grows with its phrase's frequency and falls with the
  // document's size.
  const double sum = score(frequency, size);
  // A non-finite sum gives no bound, so the caller ranks the match. A finite one is raised by the
  // margin, for example 2.0 to 2.000000002.
  if (!std::isfinite(sum)) return std::nullopt;
  return sum * (1.0 + kRoundingMargin);
}

std::optional<double> DocSizes::read(sqlite3* db, int64_t rowid) {
  // After one failed open or reopen the handle is treated as aborted, so every later read gives
  // nothing.
  if (failed_) return std::nullopt;
  int rc = SQLITE_OK;
  if (!blob_) {
    sqlite3_blob* blob = nullptr;
    // The first read opens the size column read-only (flag 0); later reads move the same handle to
    // another rowid instead.
    rc = sqlite3_blob_open(db, "main", "memories_fts_docsize", "sz", rowid, 0, &blob);
    blob_.reset(blob);
  } else {
    rc = sqlite3_blob_reopen(blob_.get(), rowid);
  }
  // A handle that failed once stays aborted.
  if (rc != SQLITE_OK) {
    failed_ = true;
    return std::nullopt;
  }
  // One varint of tokens per column.
  uint8_t bytes[64];
  const int length = sqlite3_blob_bytes(blob_.get());
  // An empty blob, or one longer than the buffer, gives nothing without marking the handle failed.
  if (length <= 0 || static_cast<size_t>(length) > sizeof bytes ||
      sqlite3_blob_read(blob_.get(), bytes, length, 0) != SQLITE_OK) {
    return std::nullopt;
  }
  uint64_t total = 0;
  int at = 0;
  // Decodes one varint per column: 7 bits per byte while the high bit is set, and a ninth byte
  // gives all 8 bits. For example, 0x81 0x05 is (1 << 7) | 5 = 133. The sum is the document's
  // total tokens.
  while (at < length) {
    uint64_t value = 0;
    int used = 0;
    for (; used < 9 && at < length; ++used) {
      const uint8_t byte = bytes[at++];
      if (used == 8) {
        value = (value << 8) | byte;
        break;
      }
      value = (value << 7) | (byte & 0x7f);
      if (!(byte & 0x80)) break;
    }
    total += value;
  }
  return static_cast<double>(total);
}

bool DocSizes::agrees(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3* db) {
  const std::optional<double> size = read(db, api->xRowid(fts));
  int indexed = 0;
  // Size -1 is the size over all columns, the same total that read sums.
  return size && api->xColumnSize(fts, -1, &indexed) == SQLITE_OK &&
         static_cast<double>(indexed) == *size;
}

bool RankGate::prepare(const Fts5ExtensionApi* api, Fts5Context* fts) {
  // Set first, so any early return leaves kFailed and read_instances does not try again.
  prepared_ = Prepared::kFailed;
  const int columns = api->xColumnCount(fts);
  if (columns <= 0 || !bm25_.prepare(api, fts)) return false;
  frequency_.assign(bm25_.idf.size(), 0.0);
  extent_.assign(static_cast<size_t>(columns), 0);
  prepared_ = Prepared::kYes;
  return true;
}

bool RankGate::read_instances(const Fts5ExtensionApi* api, Fts5Context* fts) {
  if (prepared_ == Prepared::kNot) prepare(api, fts);
  if (prepared_ != Prepared::kYes) return false;
  int instances = 0;
  if (api->xInstCount(fts, &instances) != SQLITE_OK) return false;
  std::fill(frequency_.begin(), frequency_.end(), 0.0);
  std::fill(extent_.begin(), extent_.end(), 0);
  for (int i = 0; i < instances; ++i) {
    int phrase = 0;
    int column = 0;
    int offset = 0;
    if (api->xInst(fts, i, &phrase, &column, &offset) != SQLITE_OK) return false;
    if (phrase < 0 || static_cast<size_t>(phrase) >= frequency_.size() || column < 0 ||
        static_cast<size_t>(column) >= extent_.size() || offset < 0) {
      return false;
    }
    frequency_[static_cast<size_t>(phrase)] += 1.0;
    int& extent = extent_[static_cast<size_t>(column)];
    // For example, offsets 3 and 7 in column 0 and offset 2 in column 1 give extents 8 and 3, so
    // the least size is 11.
    extent = std::max(extent, offset + 1);
  }
  least_size_ = std::accumulate(extent_.begin(), extent_.end(), 0.0);
  return true;
}

std::optional<double> RankGate::read_size(const Fts5ExtensionApi* api, Fts5Context* fts,
                                          sqlite3* db) {
  if (size_reads_ == SizeReads::kOff) return std::nullopt;
  // Only the first size read is checked against the index; a disagreement, or any later failed
  // read, switches size reads off for good.
  if (size_reads_ == SizeReads::kUnchecked) {
    if (!sizes_.agrees(api, fts, db)) {
      size_reads_ = SizeReads::kOff;
      return std::nullopt;
    }
    size_reads_ = SizeReads::kChecked;
  }
  const std::optional<double> size = sizes_.read(db, api->xRowid(fts));
  if (!size) size_reads_ = SizeReads::kOff;
  return size;
}

// For example, a bound of 4 with factors 0.5 and 1.5 gives min(-2, -6, 0) = -6.
double RankGate::least_key(double score_bound) const {
  // The rank lies in [-bound, 0): its key, rank * factor, at or above the
  // least of these (rounding keeps the order of products).
  return std::min({-score_bound * factor_lo_, -score_bound * factor_hi_, 0.0});
}

void RankGate::decide(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx) {
  sqlite3* db = sqlite3_context_db_handle(ctx);
  if (report_ != Report::kDecision) {
    std::optional<double> bound;
    if (read_instances(api, fts)) {
      if (report_ == Report::kLeastSizeBound) {
        bound = bm25_.bound(frequency_.data(), least_size_);
      } else if (const std::optional<double> size = read_size(api, fts, db)) {
        bound = bm25_.bound(frequency_.data(), *size);
      }
    }
    if (bound) {
      sqlite3_result_double(ctx, *bound);
    } else {
      sqlite3_result_null(ctx);
    }
    return;
  }
  // A match the first pass already ranked yields 0, so its rank is not computed again.
  if (next_index_ < known_.size() && known_[next_index_]) {
    sqlite3_result_int(ctx, 0);
    return;
  }
  bool wanted = true;
  // With no cutoff, or with instances that cannot be read, wanted stays true. The size is read
  // only when the least-size bound may still enter, and a size that cannot be read keeps the match
  // ranked.
  if (cutoff_ != kNoCutoff && read_instances(api, fts)) {
    // The least size first: it costs nothing more to read.
    std::optional<double> bound = bm25_.bound(frequency_.data(), least_size_);
    if (bound && !may_enter(*bound)) {
      wanted = false;
    } else if (const std::optional<double> size = read_size(api, fts, db)) {
      bound = bm25_.bound(frequency_.data(), *size);
      wanted = !bound || may_enter(*bound);
    }
  }
  sqlite3_result_int(ctx, wanted ? 1 : 0);
}

}  // namespace quorbindb::recall
