// Filters, sweeps, final-selection steps and row readers of recall.
#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <functional>
#include <limits>

#include "core/base/embedding_codec.h"
#include "core/base/prefetch.h"
#include "core/engine/recall.h"
#include "core/engine/recall_pipeline.h"
#include "core/engine/sweep_block.h"
#include "core/vector/compact_rows.h"
#include "core/vector/distance.h"
#include "core/vector/vector_math.h"

namespace quorbindb::recall {

namespace {

constexpr size_t kValenceSweepMax = 30;
constexpr double kReservationMinSimilarity = 0.25;
constexpr double kReservedLift = 0.001;
constexpr double kNearDuplicate = 0.98;
constexpr double kMmrRelevance = 0.7;
// The double nearest 1 - 0.7, which is not 0.3.
constexpr double kMmrDiversity = 0.30000000000000004;

Result<std::string> text_column(const sqlite::Statement& stmt, std::string_view name) {
  const int count = stmt.column_count();
  for (int col = 0; col < count; ++col) {
    if (stmt.column_name(col) != name) continue;
    return stmt.get_text(col);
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

SlotFilter::SlotFilter(const ScoringCache& cache, const RecallOptions& o)
    : status_(cache.status_ids()),
      created_at_(cache.created_at()),
      active_(cache.id_of("active")),
      consolidated_(cache.id_of("consolidated")),
      window_(o.time_window) {
  const auto test = [&cache](const std::optional<std::string>& filter,
                             std::span<const uint32_t> column) {
    IdTest t;
    if (!filter) return t;
    t.on = true;
    t.id = cache.id_of(*filter);  // kNone matches no row
    t.column = column;
    return t;
  };
  type_ = test(o.memory_type, cache.type_ids());
  namespace_ = test(o.namespace_, cache.namespace_ids());
  domain_ = test(o.domain, cache.domain_ids());
  source_ = test(o.source, cache.source_ids());
}

bool SlotFilter::admits(ScoringCache::Slot s) const {
  if (!type_.passes(s)) return false;
  if (window_ && !(window_->first <= created_at_[s] && created_at_[s] <= window_->second)) {
    return false;
  }
  return namespace_.passes(s) && domain_.passes(s) && source_.passes(s);
}

namespace {

// The query's cosine to stored vectors, the very value
// consolidate::cosine_similarity gives, with the query's norm taken once.
class QueryCosine {
 public:
  explicit QueryCosine(std::span<const float> query)
      : query_(query), sum_squares_(kernels::sum_squares(query.data(), query.size())) {}
  double operator()(std::span<const float> v) const {
    const double dot = kernels::dot(query_.data(), v.data(), std::min(query_.size(), v.size()));
    return from_parts(dot, kernels::sum_squares(v.data(), v.size()));
  }
  double from_parts(double dot, double sum_squares) const {
    if (sum_squares_ == 0.0 || sum_squares == 0.0) return 0.0;
    return dot / (std::sqrt(sum_squares_) * std::sqrt(sum_squares));
  }

 private:
  std::span<const float> query_;
  double sum_squares_;
};

// The sweep's rows that the hot matrix holds, a block of slots at a time.
// Each row's cosine is first bounded from its int8 copy, which settles most
// rows: below the threshold, or taken by the holder on the bound alone. The
// others get their exact cosine, four rows per kernel call (each row summed
// in its own order, as kernels::dot does), and are kept in slot order unless
// below the threshold or taken.
class SweptRows {
 public:
  SweptRows(std::span<const float> query, const QueryCosine& cosine, const HotVectorRows& hot,
            double threshold, SweepHolder* holder, std::vector<SweepHit>& out)
      : n_(std::min(query.size(), hot.dim)),
        query_(query),
        wide_(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(n_)),
        cosine_(cosine),
        bounds_(query, hot.dim),
        hot_(hot),
        threshold_(threshold),
        kernels_(kernels::dot_kernels()),
        blocks_(sweep_block_kernels()),
        holder_(holder),
        out_(out) {}

  // The rows whose cosine the bounds settle, of `rows` (bit i: slot first +
  // i) of the block at `first`: drops those below the threshold from
  // `rows`, and returns those at or above it, with each lane's upper end in
  // hi; the rest, whose bounds lie on both sides of it, in `straddling`.
  // Nothing is bounded for a query the bounds cannot serve.
  uint32_t bound_block(ScoringCache::Slot first, uint32_t& rows, double* hi,
                       uint32_t& straddling) {
    straddling = 0;
    if (!bounds_.usable()) return 0;
    float dots[compact::kBlockRows];
    bounds_.block_dots(hot_.block_of(first), dots);
    const size_t lanes = std::min(compact::kBlockRows, hot_.code_scales.size() - first);
    uint32_t below = 0;
    uint32_t above = 0;
    blocks_.intervals(dots, hot_.code_scales.data() + first, lanes, bounds_.room(), threshold_,
                      hi, &below, &above);
    rows &= ~below;  // their cosines are below the threshold too
    // An unbounded row (NaN ends) gets its exact cosine.
    for (uint32_t m = rows & ~above; m != 0; m &= m - 1) {
      const int i = std::countr_zero(m);
      if (!std::isnan(hi[i])) straddling |= uint32_t{1} << i;
    }
    return rows & above;
  }
  // Offers the holder the bounded rows of a run of blocks (bit i: slot
  // first + i, upper ends in hi[i]; the other lanes hold some value, an
  // unbounded row's NaN or 0 for a block not bounded), those of
  // `straddling` perhaps below the threshold; returns those it takes.
  uint64_t hold(ScoringCache::Slot first, uint64_t bounded, uint64_t straddling,
                const double* hi) {
    if (holder_ == nullptr || bounded == 0) return 0;
    const auto lanes = static_cast<size_t>(std::bit_width(bounded));
    return holder_->hold_rows(first, std::span<const double>(hi, lanes), bounded, straddling);
  }
  void add(ScoringCache::Slot s) {
    slots_[count_] = s;
    if (++count_ == kBatch) flush();
  }
  // The rows queued so far, before a hit of another kind or the end.
  void flush() {
    const size_t bytes = n_ * sizeof(float);
    // Ask for every row needed before the first is read.
    for (size_t r = 0; r < count_; ++r) {
      const char* row = reinterpret_cast<const char*>(hot_.row(slots_[r]));
      for (size_t b = 0; b < bytes && b < 512; b += 64) prefetch(row + b);
    }
    size_t r = 0;
    for (; r + 4 <= count_; r += 4) {
      const float* rows[4];
      for (size_t k = 0; k < 4; ++k) rows[k] = hot_.row(slots_[r + k]);
      double dots[4];
      kernels_.four_wide(wide_.data(), rows, n_, dots);
      for (size_t k = 0; k < 4; ++k) keep(slots_[r + k], dots[k]);
    }
    for (; r < count_; ++r) keep(slots_[r], kernels_.one(query_.data(), hot_.row(slots_[r]), n_));
    count_ = 0;
  }

 private:
  static constexpr size_t kBatch = 64;

  void keep(ScoringCache::Slot s, double dot) {
    const double c = cosine_.from_parts(dot, hot_.sum_squares[s]);
    // A NaN cosine is kept.
    if (!(c < threshold_) && !(holder_ != nullptr && holder_->hold(s, c))) {
      out_.push_back(SweepHit{s, c});
    }
  }

  size_t n_;
  std::span<const float> query_;
  std::vector<double> wide_;
  const QueryCosine& cosine_;
  compact::CosineBounds bounds_;
  const HotVectorRows& hot_;
  double threshold_;
  const kernels::DotKernels& kernels_;
  const SweepBlockKernels& blocks_;
  SweepHolder* holder_;
  std::vector<SweepHit>& out_;
  ScoringCache::Slot slots_[kBatch] = {};
  size_t count_ = 0;
};

}  // namespace

std::vector<SweepHit> importance_sweep(const ScoringCache& cache, std::span<const float> query,
                                       double floor, double threshold,
                                       std::span<const uint8_t> known,
                                       const RecallOptions& options, const HotVectorRows& hot,
                                       const VectorVisitor& vectors, SweepHolder* holder) {
  std::vector<SweepHit> passed;
  std::vector<size_t> asked;      // positions whose vector the visitor reads
  std::vector<std::string_view> asked_rids;
  const SlotFilter filter(cache, options);
  const std::span<const uint8_t> live = cache.live_column();
  const std::span<const double> importance = cache.importance();
  const QueryCosine cosine(query);
  SweptRows held(query, cosine, hot, threshold, holder, passed);
  const bool filtered = filter.filters_anything();
  const size_t slots = cache.slot_count();
  const SweepBlockKernels& blocks = sweep_block_kernels();
  const std::span<const uint32_t> status = cache.status_ids();
  const uint32_t active = cache.id_of("active");
  const std::span<const HotRow> hot_state = hot.state;
  const std::span<const uint32_t> hot_uses = hot.uses;
  const std::span<const uint32_t> slot_uses = cache.slot_uses();
  // A run of four blocks of slots at a time: per block, a mask of the rows
  // the sweep takes, without a branch per test; the run's bounded rows
  // offered to the holder at once; then the rows in slot order.
  constexpr size_t kRunBlocks = 4;
  constexpr size_t kRunRows = kRunBlocks * compact::kBlockRows;
  static_assert(kRunRows <= 64, "a run's rows fit one 64-bit mask");
  for (size_t base = 0; base < slots; base += kRunRows) {
    uint32_t taken[kRunBlocks] = {};
    uint32_t in_hot[kRunBlocks] = {};
    uint64_t bounded = 0;
    uint64_t straddling = 0;
    double hi[kRunRows] = {};
    for (size_t b = 0; b < kRunBlocks; ++b) {
      const size_t first = base + b * compact::kBlockRows;
      if (first >= slots) break;
      const size_t end = std::min(first + compact::kBlockRows, slots);
      taken[b] = blocks.taken(SweepBlock{live.data() + first, importance.data() + first,
                                         status.data() + first, known.data() + first,
                                         end - first},
                              floor, active);
      if (taken[b] == 0) continue;
      if (filtered) {
        for (uint32_t m = taken[b]; m != 0; m &= m - 1) {
          const auto s = static_cast<ScoringCache::Slot>(first + std::countr_zero(m));
          if (!filter.admits(s)) taken[b] &= ~(uint32_t{1} << (s - first));
        }
      }
      // The rows whose current vector the hot matrix holds (HotVectorRows::at).
      in_hot[b] = first < hot_state.size()
                      ? taken[b] & blocks.current(hot_uses.data() + first,
                                                  slot_uses.data() + first,
                                                  hot_state.data() + first,
                                                  std::min(end, hot_state.size()) - first)
                      : 0;
      if (in_hot[b] == 0) continue;
      const uint32_t hot_before = in_hot[b];
      uint32_t straddle = 0;
      const uint32_t settled = held.bound_block(static_cast<ScoringCache::Slot>(first), in_hot[b],
                                                hi + b * compact::kBlockRows, straddle);
      taken[b] &= ~(hot_before & ~in_hot[b]);  // those below the threshold
      bounded |= uint64_t{settled} << (b * compact::kBlockRows);
      straddling |= uint64_t{straddle} << (b * compact::kBlockRows);
    }
    // A straddling row the holder does not take gets its exact cosine below.
    const uint64_t taken_back = held.hold(static_cast<ScoringCache::Slot>(base),
                                          bounded | straddling, straddling, hi);
    for (size_t b = 0; b < kRunBlocks; ++b) {
      const auto gone = static_cast<uint32_t>(taken_back >> (b * compact::kBlockRows));
      const uint32_t exact = in_hot[b] & ~gone;
      const size_t first = base + b * compact::kBlockRows;
      for (uint32_t m = taken[b] & ~gone; m != 0; m &= m - 1) {
        const auto s = static_cast<ScoringCache::Slot>(first + std::countr_zero(m));
        if (exact & (uint32_t{1} << (s - first))) {
          held.add(s);
          continue;
        }
        held.flush();
        if (hot.at(cache, s) == HotRow::kUnknown) {
          asked.push_back(passed.size());
          asked_rids.push_back(cache.rid(s));
        }
        passed.push_back(SweepHit{s, std::nullopt});
      }
    }
  }
  held.flush();
  if (!asked.empty()) {
    vectors(asked_rids, [&](size_t i, std::span<const float> v) {
      passed[asked[i]].cosine = cosine(v);
    });
    size_t kept = 0;
    for (size_t i = 0; i < passed.size(); ++i) {
      // A NaN cosine is not below the threshold.
      if (!(passed[i].cosine && *passed[i].cosine < threshold)) passed[kept++] = passed[i];
    }
    passed.resize(kept);
  }
  return passed;
}

double query_cosine(std::span<const float> query, std::span<const float> v) {
  return QueryCosine(query)(v);
}

std::vector<std::string> valence_sweep_rids(const ScoringCache& cache, double sentiment,
                                            const KnownRid& known, const RecallOptions& options) {
  struct Keyed {
    ScoringCache::Slot slot;
    double key;
  };
  std::vector<Keyed> taken;
  const SlotFilter filter(cache, options);
  const std::span<const uint8_t> live = cache.live_column();
  const std::span<const double> valence = cache.valence();
  const std::span<const double> importance = cache.importance();
  for (ScoringCache::Slot s = 0; s < cache.slot_count(); ++s) {
    if (!live[s] || !filter.is_active(s)) continue;
    if (!(std::fabs(valence[s]) >= 0.4)) continue;
    if (!(valence[s] * sentiment > 0)) continue;
    if (!(importance[s] >= 0.5)) continue;
    if (!filter.admits(s)) continue;
    if (known(cache.rid(s))) continue;
    taken.push_back(Keyed{s, std::fabs(valence[s]) * importance[s]});
  }
  sort_desc_by_key(taken, [](const Keyed& k) { return k.key; });
  std::vector<std::string> rids;
  const size_t n = std::min(taken.size(), kValenceSweepMax);
  rids.reserve(n);
  for (size_t i = 0; i < n; ++i) rids.emplace_back(cache.rid(taken[i].slot));
  return rids;
}

namespace {

// Larger key first, NaN keys after every number; false for equal keys.
bool key_before(double a, double b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a > b;
}

}  // namespace

bool ranks_before(std::span<const Candidate> list, size_t a, size_t b) {
  const double ka = list[a].score;
  const double kb = list[b].score;
  if (key_before(ka, kb)) return true;
  if (key_before(kb, ka)) return false;
  if (list[a].order != list[b].order) return list[a].order < list[b].order;
  return a < b;
}

std::vector<size_t> top_positions(std::span<const Candidate> list, size_t m) {
  const size_t n = list.size();
  m = std::min(m, n);
  const auto before = [list](size_t a, size_t b) { return ranks_before(list, a, b); };
  std::vector<size_t> out;
  if (m == 0) return out;
  // The m-th largest score of every 16th candidate is at most the m-th
  // largest of all, so every candidate that can make the first m scores at
  // least that much: only those are ranked. NaN scores come last; they are
  // needed only when fewer than m scores are numbers.
  constexpr size_t kStride = 16;
  std::vector<double> sample;
  sample.reserve(n / kStride + 1);
  for (size_t i = 0; i < n; i += kStride) {
    if (!std::isnan(list[i].score)) sample.push_back(list[i].score);
  }
  double floor = -std::numeric_limits<double>::infinity();
  if (sample.size() >= m) {
    const auto nth = sample.begin() + static_cast<std::ptrdiff_t>(m - 1);
    std::nth_element(sample.begin(), nth, sample.end(), std::greater<double>());
    floor = *nth;
  }
  std::vector<size_t> nan;
  for (size_t i = 0; i < n; ++i) {
    const double score = list[i].score;
    if (score >= floor) {
      out.push_back(i);
    } else if (std::isnan(score)) {
      nan.push_back(i);
    }
  }
  if (out.size() > m) {
    std::nth_element(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(m - 1), out.end(),
                     before);
    out.resize(m);
  } else if (!nan.empty()) {
    // The first NaN scores in list order, which need not be position order.
    const size_t take = std::min(m - out.size(), nan.size());
    std::partial_sort(nan.begin(), nan.begin() + static_cast<std::ptrdiff_t>(take), nan.end(),
                      before);
    out.insert(out.end(), nan.begin(), nan.begin() + static_cast<std::ptrdiff_t>(take));
  }
  std::sort(out.begin(), out.end(), before);
  return out;
}

std::vector<size_t> top_positions(std::span<Candidate> list, size_t m,
                                  const Materializer& materialize) {
  std::vector<size_t> head = top_positions(std::span<const Candidate>(list), m);
  bool any_deferred = false;
  for (size_t i : head) {
    if (!list[i].deferred) continue;
    materialize(list[i]);
    any_deferred = true;
  }
  // A deferred candidate's exact score is at most its bound, and its position
  // stays: one ranked after the head by its bound ranks after it by its
  // exact score too. With no deferred one in the head, the head is exact.
  if (!any_deferred) return head;
  // The head now holds m exact scores, so the m-th best exact score is at
  // least their lowest: a candidate below that (by its exact score, or by
  // the bound of a deferred one) ranks after the whole head. Only the others
  // may make the first m. A deferred one whose bound equals the lowest is
  // materialized too: an equal exact score ties by position and may come
  // first. With a NaN in the head every number is in it, none left deferred.
  double lowest = std::numeric_limits<double>::infinity();
  for (size_t i : head) {
    if (std::isnan(list[i].score)) return top_positions(std::span<const Candidate>(list), m);
    lowest = std::min(lowest, list[i].score);
  }
  std::vector<size_t> near;
  for (size_t i = 0; i < list.size(); ++i) {
    if (!(list[i].score >= lowest)) continue;
    if (list[i].deferred) materialize(list[i]);
    if (list[i].score >= lowest) near.push_back(i);
  }
  const auto before = [list](size_t a, size_t b) { return ranks_before(list, a, b); };
  if (near.size() > m) {
    std::nth_element(near.begin(), near.begin() + static_cast<std::ptrdiff_t>(m - 1), near.end(),
                     before);
    near.resize(m);
  }
  std::sort(near.begin(), near.end(), before);
  return near;
}

std::vector<size_t> rank_with_reservation(std::vector<Candidate>& list, size_t top_k,
                                          size_t pool, const Materializer& materialize) {
  const size_t n = list.size();
  if (n == 0) return {};
  pool = std::min(std::max(pool, top_k), n);
  // Lifting at most kMaxReserved candidates moves any other one up by at
  // most as many places, so the new first `pool` lie among the old first
  // pool + kMaxReserved and the lifted ones.
  const std::vector<size_t> head = top_positions(list, pool + kMaxReserved, materialize);
  const size_t k = std::min(top_k, n);
  const double cut = list[head[k == 0 ? 0 : k - 1]].score;

  // Keyword hits below the cut, most similar first, ties in list order.
  std::vector<size_t> picks;
  for (size_t i = 0; i < n; ++i) {
    const Candidate& c = list[i];
    if (!(c.flags & kKeywordMatch)) continue;
    assert(!c.deferred);  // keyword hits are scored in full
    if (!(c.similarity >= kReservationMinSimilarity)) continue;
    if (!(c.score < cut)) continue;
    picks.push_back(i);
  }
  std::sort(picks.begin(), picks.end(), [&](size_t a, size_t b) {
    if (key_before(list[a].similarity, list[b].similarity)) return true;
    if (key_before(list[b].similarity, list[a].similarity)) return false;
    return ranks_before(list, a, b);
  });
  if (picks.size() > kMaxReserved) picks.resize(kMaxReserved);

  // The candidates that can make the new head, in the old list order: the
  // old head, then lifted candidates from beyond it.
  std::vector<size_t> ranked = head;
  std::vector<size_t> beyond;
  for (size_t i : picks) {
    if (std::find(head.begin(), head.end(), i) == head.end()) beyond.push_back(i);
  }
  std::sort(beyond.begin(), beyond.end(),
            [&](size_t a, size_t b) { return ranks_before(list, a, b); });
  ranked.insert(ranked.end(), beyond.begin(), beyond.end());

  for (size_t i : picks) {
    list[i].score = cut + kReservedLift;
    list[i].flags |= kKeywordReserved;
  }
  // Sorting again keeps equal scores in the old order.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [&](size_t a, size_t b) { return key_before(list[a].score, list[b].score); });
  ranked.resize(pool);
  return ranked;
}

std::vector<std::optional<std::vector<float>>> pool_embeddings(
    std::span<const std::string> pool, const EmbeddingMap& embeddings) {
  std::vector<std::optional<std::vector<float>>> vectors;
  vectors.reserve(pool.size());
  for (const std::string& rid : pool) {
    auto it = embeddings.find(rid);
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
  // Each vector's sum of squares once: the cosines below are
  // consolidate::cosine_similarity's to the bit, without summing a norm per pair.
  std::vector<double> sum_squares(n, 0.0);
  for (size_t j = 0; j < n; ++j) {
    if (vectors[j]) sum_squares[j] = kernels::sum_squares(vectors[j]->data(), vectors[j]->size());
  }
  auto select = [&](size_t winner) {
    chosen[winner] = true;
    selected.push_back(winner);
    if (!vectors[winner]) return;
    const std::vector<float>& w = *vectors[winner];
    const double nw = sum_squares[winner];
    for (size_t j = 0; j < n; ++j) {
      if (chosen[j] || !vectors[j]) continue;
      const std::vector<float>& v = *vectors[j];
      const double nv = sum_squares[j];
      if (nv == 0.0 || nw == 0.0) {
        if (0.0 > max_sim[j]) max_sim[j] = 0.0;
        continue;
      }
      const double dot = kernels::dot(v.data(), w.data(), std::min(v.size(), w.size()));
      const double c = dot / (std::sqrt(nv) * std::sqrt(nw));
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
