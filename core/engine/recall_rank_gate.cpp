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

int count_row(const Fts5ExtensionApi*, Fts5Context*, void* rows) {
  ++*static_cast<int64_t*>(rows);
  return SQLITE_OK;
}

void gate_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx,
                   int argc, sqlite3_value** argv) {
  auto* gate =
      argc == 1 ? static_cast<RankGate*>(sqlite3_value_pointer(argv[0], kRankGatePointer))
                : nullptr;
  if (gate == nullptr) {
    sqlite3_result_error(ctx, "quorbin_rank_gate: no gate bound", -1);
    return;
  }
  try {
    gate->decide(api, fts, ctx);
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(ctx);
  }
}

}  // namespace

bool register_rank_gate(sqlite::Connection& conn) {
  fts5_api* api = nullptr;
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(conn.raw(), "SELECT fts5(?1)", -1, &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return false;
  }
  sqlite3_bind_pointer(raw, 1, &api, "fts5_api_ptr", nullptr);
  sqlite3_step(raw);
  sqlite3_finalize(raw);
  if (api == nullptr || api->iVersion < 2) return false;
  return api->xCreateFunction(api, "quorbin_rank_gate", nullptr, gate_function, nullptr) ==
         SQLITE_OK;
}

bool RankGate::prepare(const Fts5ExtensionApi* api, Fts5Context* fts) {
  prepared_ = Prepared::kFailed;
  sqlite3_int64 rows = 0;
  sqlite3_int64 tokens = 0;
  if (api->xRowCount(fts, &rows) != SQLITE_OK || api->xColumnTotalSize(fts, -1, &tokens) != SQLITE_OK ||
      rows <= 0 || tokens <= 0) {
    return false;
  }
  mean_size_ = static_cast<double>(tokens) / static_cast<double>(rows);
  const int phrases = api->xPhraseCount(fts);
  const int columns = api->xColumnCount(fts);
  if (phrases <= 0 || columns <= 0) return false;
  idf_.assign(static_cast<size_t>(phrases), 0.0);
  for (int p = 0; p < phrases; ++p) {
    int64_t hits = 0;
    if (api->xQueryPhrase(fts, p, &hits, count_row) != SQLITE_OK) return false;
    const double n = static_cast<double>(hits);
    const double idf = std::log((static_cast<double>(rows) - n + 0.5) / (n + 0.5));
    idf_[static_cast<size_t>(p)] = idf > 0.0 ? idf : 1e-6;
  }
  frequency_.assign(static_cast<size_t>(phrases), 0.0);
  extent_.assign(static_cast<size_t>(columns), 0);
  prepared_ = Prepared::kYes;
  return true;
}

std::optional<double> RankGate::score_bound(const Fts5ExtensionApi* api, Fts5Context* fts) {
  if (prepared_ == Prepared::kNot) prepare(api, fts);
  if (prepared_ != Prepared::kYes) return std::nullopt;
  int instances = 0;
  if (api->xInstCount(fts, &instances) != SQLITE_OK) return std::nullopt;
  std::fill(frequency_.begin(), frequency_.end(), 0.0);
  std::fill(extent_.begin(), extent_.end(), 0);
  for (int i = 0; i < instances; ++i) {
    int phrase = 0;
    int column = 0;
    int offset = 0;
    if (api->xInst(fts, i, &phrase, &column, &offset) != SQLITE_OK) return std::nullopt;
    if (phrase < 0 || static_cast<size_t>(phrase) >= frequency_.size() || column < 0 ||
        static_cast<size_t>(column) >= extent_.size() || offset < 0) {
      return std::nullopt;
    }
    frequency_[static_cast<size_t>(phrase)] += 1.0;
    int& extent = extent_[static_cast<size_t>(column)];
    extent = std::max(extent, offset + 1);
  }
  // Every term grows with its phrase's frequency and falls with the
  // document's size, of which the instances show a least value.
  const double least_size = std::accumulate(extent_.begin(), extent_.end(), 0.0);
  const double size_norm = kK1 * (1 - kB + kB * least_size / mean_size_);
  double score = 0.0;
  for (size_t p = 0; p < idf_.size(); ++p) {
    score += idf_[p] * ((frequency_[p] * (kK1 + 1.0)) / (frequency_[p] + size_norm));
  }
  if (!std::isfinite(score)) return std::nullopt;
  return score * (1.0 + kRoundingMargin);
}

void RankGate::decide(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx) {
  if (report_bounds_) {
    const std::optional<double> bound = score_bound(api, fts);
    if (bound) {
      sqlite3_result_double(ctx, *bound);
    } else {
      sqlite3_result_null(ctx);
    }
    return;
  }
  if (next_index_ < known_.size() && known_[next_index_]) {
    sqlite3_result_int(ctx, 0);
    return;
  }
  bool wanted = true;
  if (cutoff_ != kNoCutoff) {
    if (const std::optional<double> bound = score_bound(api, fts)) {
      // The rank lies in [-bound, 0): its key, rank * factor, at or above
      // the least of these (rounding keeps the order of products).
      const double least_key = std::min({-*bound * factor_lo_, -*bound * factor_hi_, 0.0});
      wanted = ties_too_ ? !(least_key > cutoff_) : !(least_key >= cutoff_);
    }
  }
  sqlite3_result_int(ctx, wanted ? 1 : 0);
}

}  // namespace quorbindb::recall
