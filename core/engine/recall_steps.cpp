// Filters, sweeps, final-selection steps and row readers of recall.
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/base/embedding_codec.h"
#include "core/engine/recall.h"
#include "core/vector/vector_math.h"

namespace quorbindb::recall {

namespace {

constexpr size_t kValenceSweepMax = 30;
constexpr double kReservationMinSimilarity = 0.25;
constexpr size_t kMaxReserved = 3;
constexpr double kReservedLift = 0.001;
constexpr double kNearDuplicate = 0.98;
constexpr double kMmrRelevance = 0.7;
// The double nearest 1 - 0.7, which is not 0.3.
constexpr double kMmrDiversity = 0.30000000000000004;

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

Result<std::string> text_column(const sqlite::Statement& stmt, std::string_view name) {
  const int count = stmt.column_count();
  for (int col = 0; col < count; ++col) {
    if (stmt.column_name(col) != name) continue;
    const int type = stmt.column_type(col);
    if (type != SQLITE_TEXT) {
      SqliteError e;
      e.code = SQLITE_MISMATCH;
      e.extended_code = SQLITE_MISMATCH;
      e.message = "Invalid column type " + std::string(type_name(type)) +
                  " at index: " + std::to_string(col) + ", name: " + std::string(name);
      return e;
    }
    return stmt.column_text(col);
  }
  SqliteError e;
  e.code = SQLITE_RANGE;
  e.extended_code = SQLITE_RANGE;
  e.message = "Invalid column name: " + std::string(name);
  return e;
}

}  // namespace

bool status_admits(const std::string& status, bool include_consolidated) {
  return status == "active" || (include_consolidated && status == "consolidated");
}

bool filters_admit(const ScoringRow& row, const RecallOptions& o) {
  if (o.memory_type && row.memory_type != *o.memory_type) return false;
  if (o.time_window &&
      !(o.time_window->first <= row.created_at && row.created_at <= o.time_window->second)) {
    return false;
  }
  if (o.namespace_ && row.namespace_ != *o.namespace_) return false;
  if (o.domain && row.domain != *o.domain) return false;
  if (o.source && row.source != *o.source) return false;
  return true;
}

std::vector<std::string> importance_sweep_rids(const ScoringCache& cache, double floor,
                                               const RidSet& known,
                                               const RecallOptions& options) {
  std::vector<std::string> rids;
  for (const auto& [rid, row] : cache) {
    if (!(row.importance >= floor)) continue;
    if (row.consolidation_status != "active") continue;
    if (known.contains(rid)) continue;
    if (!filters_admit(row, options)) continue;
    rids.push_back(rid);
  }
  return rids;
}

std::vector<std::string> valence_sweep_rids(const ScoringCache& cache, double sentiment,
                                            const RidSet& known, const RecallOptions& options) {
  struct Keyed {
    const std::string* rid;
    double key;
  };
  std::vector<Keyed> taken;
  for (const auto& [rid, row] : cache) {
    if (row.consolidation_status != "active") continue;
    if (known.contains(rid)) continue;
    if (!(std::fabs(row.valence) >= 0.4)) continue;
    if (!(row.valence * sentiment > 0)) continue;
    if (!(row.importance >= 0.5)) continue;
    if (!filters_admit(row, options)) continue;
    taken.push_back(Keyed{&rid, std::fabs(row.valence) * row.importance});
  }
  sort_desc_by_key(taken, [](const Keyed& k) { return k.key; });
  std::vector<std::string> rids;
  const size_t n = std::min(taken.size(), kValenceSweepMax);
  rids.reserve(n);
  for (size_t i = 0; i < n; ++i) rids.push_back(*taken[i].rid);
  return rids;
}

std::vector<ReservationPick> keyword_reservation_picks(std::span<const RecallResult> results,
                                                       double cut) {
  std::vector<ReservationPick> picks;
  for (size_t i = 0; i < results.size(); ++i) {
    const RecallResult& r = results[i];
    if (std::find(r.why_retrieved.begin(), r.why_retrieved.end(), "keyword_match") ==
        r.why_retrieved.end()) {
      continue;
    }
    if (!(r.scores.similarity >= kReservationMinSimilarity)) continue;
    if (!(r.score < cut)) continue;
    picks.push_back(ReservationPick{i, r.scores.similarity});
  }
  sort_desc_by_key(picks, [](const ReservationPick& p) { return p.similarity; });
  return picks;
}

void reserve_keyword_hits(std::vector<RecallResult>& list, size_t top_k) {
  const size_t k = std::min(top_k, list.size());
  const size_t c = k == 0 ? 0 : k - 1;
  const double cut = list.empty() ? 0.0 : list[c].score;
  const std::vector<ReservationPick> picks = keyword_reservation_picks(list, cut);
  for (size_t i = 0; i < picks.size() && i < kMaxReserved; ++i) {
    RecallResult& r = list[picks[i].position];
    r.score = cut + kReservedLift;
    r.why_retrieved.emplace_back("keyword_reserved");
  }
  sort_desc_by_key(list, [](const RecallResult& r) { return r.score; });
}

std::vector<std::optional<std::vector<float>>> pool_embeddings(
    std::span<const RecallResult> pool, const EmbeddingMap& embeddings) {
  std::vector<std::optional<std::vector<float>>> vectors;
  vectors.reserve(pool.size());
  for (const RecallResult& r : pool) {
    auto it = embeddings.find(r.rid);
    if (it == embeddings.end()) {
      vectors.emplace_back(std::nullopt);
    } else {
      vectors.emplace_back(embedding_codec::deserialize_f32(it->second));
    }
  }
  return vectors;
}

std::vector<size_t> mmr_select(std::span<const double> scores,
                               std::span<const std::optional<std::vector<float>>> vectors,
                               size_t top_k) {
  const size_t n = scores.size();
  std::vector<size_t> selected;
  if (n == 0 || top_k == 0) return selected;

  // Per candidate, the largest non-NaN cosine to a selected vector so far;
  // the maximum only grows, so each selection updates it with one cosine.
  std::vector<double> max_sim(n, -std::numeric_limits<double>::infinity());
  std::vector<bool> chosen(n, false);
  auto select = [&](size_t winner) {
    chosen[winner] = true;
    selected.push_back(winner);
    if (!vectors[winner]) return;
    const std::vector<float>& w = *vectors[winner];
    for (size_t j = 0; j < n; ++j) {
      if (chosen[j] || !vectors[j]) continue;
      const double c = consolidate::cosine_similarity(*vectors[j], w);
      if (!std::isnan(c) && c > max_sim[j]) max_sim[j] = c;
    }
  };

  select(0);
  while (selected.size() < top_k) {
    std::optional<size_t> best;
    double best_value = 0.0;
    for (size_t i = 0; i < n; ++i) {
      if (chosen[i]) continue;
      // No vector, or no selected vector to compare with: no similarity.
      const double sim = std::isinf(max_sim[i]) ? 0.0 : max_sim[i];
      if (sim > kNearDuplicate) continue;
      const double value = kMmrRelevance * scores[i] - kMmrDiversity * sim;
      if (std::isnan(value)) continue;
      if (!best || value > best_value) {
        best = i;
        best_value = value;
      }
    }
    if (!best) break;
    select(*best);
  }
  return selected;
}

Result<TextRow> read_text_row(const sqlite::Statement& stmt) {
  TextRow row;
  QDB_ASSIGN(row.rid, text_column(stmt, "rid"));
  QDB_ASSIGN(row.text, text_column(stmt, "text"));
  QDB_ASSIGN(row.metadata, text_column(stmt, "metadata"));
  return row;
}

}  // namespace quorbindb::recall
