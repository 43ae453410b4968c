// Recall: one pipeline over one candidate list. Its steps, numbered as the
// comments below and in recall_keyword.cpp and recall_graph.cpp refer to them:
//   1. the call's time, learned weights and query sentiment, taken once;
//   2. the vector search (no hit at all: nothing to return);
//   3. the vector hits that pass the filters, scored from the scoring cache;
//   4. important memories the search missed but that lie near the query;
//   5. full-text keyword hits (recall_keyword.cpp);
//   6. memories whose valence agrees with a clearly emotional query;
//   7. never-recalled memories the text names, when every score is low;
//   8. memories linked to the entities the query names (recall_graph.cpp);
//   9-11. the list in score order, strong keyword hits lifted to the cut,
//      then the cut, or maximal marginal relevance when the list is large;
//   12. text and metadata of the results, decrypted;
//   13. the results reinforced, unless the caller asked not to.
// Sources 5 and 7 need the plain text index, so an encrypted store skips them.
//
// Locks: never two at a time in these steps but one pair: the importance
// sweep reads the vector index under the scoring cache's read lock (no
// writer takes the cache lock while holding the index's). The writer mutex
// only inside load_learned_weights, the scoring cache's lock around cache
// reads, one read
// connection per statement (released before decrypting), and the
// reinforcement's write scope after every other lock is released.
#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include "core/base/embedding_codec.h"
#include "core/base/input_checks.h"
#include "core/base/score_bounds.h"
#include "core/engine/memory_row.h"
#include "core/engine/quorbindb.h"
#include "core/engine/recall.h"
#include "core/engine/recall_pipeline.h"
#include "core/platform/log.h"
#include "core/time.h"
#include "core/vector/vector_math.h"

namespace quorbindb {

namespace {

constexpr const char* kLogTarget = "quorbindb::engine::recall";

// The most rids one statement binds. SQLite refuses statements beyond its
// host-parameter limit (999 in older builds), so longer lists go in chunks.
constexpr size_t kRidsPerStatement = 500;

constexpr size_t kMaxVectorHits = 500;
constexpr size_t kSweepLargeCache = 5000;
constexpr double kMaxHalfLife = 31536000.0;   // 365 days
constexpr double kResetHalfLife = 604800.0;   // 7 days

using log::num;

std::string placeholders(size_t n) {
  std::string out;
  out.reserve(n * 5);
  for (size_t i = 1; i <= n; ++i) {
    if (i > 1) out += ',';
    out += '?';
    out += std::to_string(i);
  }
  return out;
}

size_t saturating_mul(size_t a, size_t b) {
  if (a != 0 && b > SIZE_MAX / a) return SIZE_MAX;
  return a * b;
}

size_t saturating_add(size_t a, size_t b) { return b > SIZE_MAX - a ? SIZE_MAX : a + b; }

std::vector<log::Field> span_fields(const RecallOptions& o) {
  if (!log::enabled()) return {};
  std::string window;
  if (o.time_window) window = num(o.time_window->first) + ".." + num(o.time_window->second);
  return {{"time_window", window},
          {"memory_type", o.memory_type.value_or("")},
          {"include_consolidated", o.include_consolidated ? "true" : "false"},
          {"query_text", o.query_text.value_or("")},
          {"skip_reinforce", o.skip_reinforce ? "true" : "false"},
          {"domain", o.domain.value_or("")},
          {"source", o.source.value_or("")},
          {"top_k", ""},
          {"expand_entities", ""},
          {"namespace", ""}};
}

// One stored embedding as read, before decryption.
struct RawEmbedding {
  std::string rid;
  std::vector<uint8_t> blob;
  bool cold = false;
};

Status read_embedding_chunk(sqlite::Connection& conn, std::span<const std::string> rids,
                            std::vector<RawEmbedding>& out) {
  const std::string sql =
      "SELECT rid, embedding, storage_tier FROM memories WHERE rid IN (" +
      placeholders(rids.size()) + ")";
  QDB_ASSIGN(sqlite::Statement stmt, conn.prepare(sql));
  for (size_t i = 0; i < rids.size(); ++i) QDB_TRY(stmt.bind_text(static_cast<int>(i + 1), rids[i]));
  for (;;) {
    QDB_ASSIGN(bool row, stmt.step());
    if (!row) break;
    if (stmt.column_type(0) != SQLITE_TEXT) return stmt.type_mismatch(0);
    const int blob_type = stmt.column_type(1);
    if (blob_type == SQLITE_NULL) continue;
    if (blob_type != SQLITE_BLOB) return stmt.type_mismatch(1);
    RawEmbedding e;
    e.rid = stmt.column_text(0);
    e.blob = stmt.column_blob(1);
    e.cold = stmt.column_type(2) == SQLITE_TEXT && stmt.column_text(2) == "cold";
    out.push_back(std::move(e));
  }
  return {};
}

}  // namespace

// ---- Pipeline helpers ----

namespace recall {

std::string_view StringArena::keep(std::string_view s) {
  if (s.empty()) return {};
  if (s.size() > kChunk) {
    // A chunk of its own, kept apart: the current chunk and used_ stay as they are.
    char* own = oversized_.emplace_back(std::make_unique<char[]>(s.size())).get();
    std::copy(s.begin(), s.end(), own);
    return {own, s.size()};
  }
  if (s.size() > kChunk - used_) {
    chunks_.push_back(std::make_unique<char[]>(kChunk));
    used_ = 0;
  }
  char* at = chunks_.back().get() + used_;
  std::copy(s.begin(), s.end(), at);
  used_ += s.size();
  return {at, s.size()};
}

double Pipeline::decay_of(const ScoringRow& row) const {
  return scoring::decayed_importance(row.importance, row.half_life, row.last_access, now);
}

double Pipeline::recency_of(const ScoringRow& row) const {
  return scoring::recency(row.created_at, now);
}

Candidate Pipeline::score_row(std::string_view rid, const ScoringRow& row, double sim) {
  Candidate c;
  c.rid = strings.keep(rid);
  c.memory_type = keep_text(row.memory_type);
  c.namespace_ = keep_text(row.namespace_);
  c.domain = keep_text(row.domain);
  c.source = keep_text(row.source);
  if (row.emotional_state) c.emotional_state = keep_text(*row.emotional_state);
  c.created_at = row.created_at;
  c.importance = row.importance;
  c.valence = row.valence;
  c.certainty = row.certainty;
  c.similarity = sim;
  c.decay = decay_of(row);
  c.recency = recency_of(row);
  c.score = scoring::composite_parts(weights, sim, c.decay, c.recency, row.importance,
                                     row.valence, sentiment)
                .score;
  return c;
}

void Pipeline::describe_slot(Candidate& c, const ScoringCache& cache, ScoringCache::Slot slot,
                             double sim) {
  c.slot = slot;
  c.rid = strings.keep(cache.rid(slot));
  c.memory_type = TextRef(&cache.text(cache.type_ids()[slot]));
  c.namespace_ = TextRef(&cache.text(cache.namespace_ids()[slot]));
  c.domain = TextRef(&cache.text(cache.domain_ids()[slot]));
  c.source = TextRef(&cache.text(cache.source_ids()[slot]));
  const uint32_t emotional = cache.emotional_state_ids()[slot];
  if (emotional != StringInterner::kNone) c.emotional_state = TextRef(&cache.text(emotional));
  c.created_at = cache.created_at()[slot];
  c.importance = cache.importance()[slot];
  c.valence = cache.valence()[slot];
  c.certainty = cache.certainty()[slot];
  c.similarity = sim;
}

void Pipeline::score_exactly(Candidate& c, double half_life, double last_access) const {
  c.decay = scoring::decayed_importance(c.importance, half_life, last_access, now);
  c.recency = scoring::recency(c.created_at, now);
  c.score = scoring::composite_parts(weights, c.similarity, c.decay, c.recency, c.importance,
                                     c.valence, sentiment)
                .score;
}

// Candidates are filled in place and returned by one name: they are large,
// and there are many thousand of them.
Candidate Pipeline::score_slot(const ScoringCache& cache, ScoringCache::Slot slot, double sim) {
  Candidate c;
  describe_slot(c, cache, slot, sim);
  score_exactly(c, cache.half_life()[slot], cache.last_access()[slot]);
  return c;
}

Candidate Pipeline::bound_slot(const ScoringCache& cache, ScoringCache::Slot slot, double sim) {
  Candidate c;
  describe_slot(c, cache, slot, sim);
  const double half_life = cache.half_life()[slot];
  const double last_access = cache.last_access()[slot];
  std::optional<double> bound;
  if (defer_scores) {
    if (!score_bound_) score_bound_.emplace(weights, sentiment, now);
    bound = (*score_bound_)(sim, c.importance, half_life, last_access, c.created_at, c.valence);
  }
  if (bound) {
    c.decay = half_life;
    c.recency = last_access;
    c.score = *bound;
    c.deferred = true;
  } else {
    score_exactly(c, half_life, last_access);
  }
  return c;
}

void Pipeline::materialize(Candidate& c) const {
  if (!c.deferred) return;
  score_exactly(c, c.decay, c.recency);
  if (c.graph_bonus_pending) c.score += c.graph_bonus;
  c.deferred = false;
  c.graph_bonus_pending = false;
}

std::vector<size_t> Pipeline::exact_top(size_t m) {
  return top_positions(candidates, m, [this](Candidate& c) { materialize(c); });
}

void Pipeline::add(Candidate c) {
  if (c.order == 0) c.order = next_order_++;
  if (c.slot == Candidate::kNoSlot) {
    unsteady_ = true;
  } else if (!unsteady_ && slot_indexed_ == candidates.size()) {
    // Indexed as it comes, while the candidate is at hand: slots_steady
    // would otherwise walk the whole list again to index it.
    if (c.slot >= by_slot_.size()) by_slot_.resize(size_t{c.slot} + 1, 0);
    if (by_slot_[c.slot] == 0) by_slot_[c.slot] = static_cast<uint32_t>(candidates.size() + 1);
    ++slot_indexed_;
  }
  candidates.push_back(c);
}

void Pipeline::begin_sweep(const ScoringCacheView& view, double threshold) {
  hold_back_ = false;
  sweep_threshold_ = threshold;
  // A negative (or NaN) keyword boost could lower a score below the floor.
  if (!defer_scores || !(weights.keyword_boost >= 0)) return;
  // Every score on the list so far is exact (the vector hits). With at
  // least `places` of them at or above the floor, a candidate below it ranks
  // after all of those, now and after any later bonus, which only lifts.
  const size_t places = saturating_add(saturating_mul(kPoolPerResult, options.top_k), kMaxReserved);
  std::vector<double> scores;
  scores.reserve(candidates.size());
  for (const Candidate& c : candidates) {
    if (c.deferred) return;
    if (!std::isnan(c.score)) scores.push_back(c.score);
  }
  if (scores.size() < places || places == 0) return;
  const auto nth = scores.begin() + static_cast<std::ptrdiff_t>(places - 1);
  std::nth_element(scores.begin(), nth, scores.end(), std::greater<double>());
  const double floor = *nth;
  const ScoringCache& cache = view.rows();
  const size_t slots = cache.slot_count();
  // Swept candidates take the order of their slot, which must fit.
  if (!(floor > -std::numeric_limits<double>::infinity()) ||
      slots >= UINT32_MAX - size_t{next_order_}) {
    return;
  }
  floor_ = floor;
  sweep_order_ = next_order_;
  sweep_slots_ = slots;
  held_state_.assign(slots, 0);
  const size_t runs = (slots + ScoringCache::kRunSlots - 1) / ScoringCache::kRunSlots;
  run_held_rows_.assign(runs, 0);
  run_held_bound_.resize(runs);
  held_similarity_ = std::make_unique_for_overwrite<double[]>(slots);
  held_bound_ = std::make_unique_for_overwrite<double[]>(slots);
  held_uses_ = std::make_unique_for_overwrite<uint32_t[]>(slots);
  held_count_ = 0;
  straddling_count_ = 0;
  hold_back_ = true;
}

bool Pipeline::hold_back(const ScoringCache& cache, ScoringCache::Slot slot, double sim) {
  if (!hold_back_) return false;
  if (!score_bound_) score_bound_.emplace(weights, sentiment, now);
  const std::optional<double> bound =
      (*score_bound_)(sim, cache.importance()[slot], cache.half_life()[slot],
                      cache.last_access()[slot], cache.created_at()[slot], cache.valence()[slot]);
  if (!bound || !(*bound < floor_)) return false;
  mark_held(slot, sim, *bound, cache.slot_uses()[slot]);
  return true;
}

void Pipeline::mark_held(ScoringCache::Slot slot, double similarity, double bound,
                         uint32_t uses) {
  held_state_[slot] = kHeldWithCosine;
  held_similarity_[slot] = similarity;
  held_bound_[slot] = bound;
  run_held_rows_[slot / ScoringCache::kRunSlots] &=
      ~(uint64_t{1} << (slot % ScoringCache::kRunSlots));
  held_uses_[slot] = uses;
  ++held_count_;
}

std::optional<double> Pipeline::run_bound(const ScoringCache& cache, ScoringCache::Slot first,
                                          std::span<const double> similarity_hi, uint64_t rows) {
  const std::span<const scoring::InputMaxima> runs = cache.run_maxima();
  const size_t run = first / ScoringCache::kRunSlots;
  if (first % ScoringCache::kRunSlots != 0 || run >= runs.size() ||
      similarity_hi.size() > ScoringCache::kRunSlots) {
    return std::nullopt;
  }
  if (!score_bound_) score_bound_.emplace(weights, sentiment, now);
  // As joint_bound, nothing for a row whose similarity is NaN or negative.
  // The largest in eight running maxima, each over every eighth row: one
  // chain of 64 dependent maxima was most of this function's time. A row
  // not asked for counts as 0, where every maximum starts.
  const auto n = static_cast<size_t>(std::bit_width(rows));
  assert(n <= similarity_hi.size());
  constexpr size_t kChains = 8;
  std::array<double, kChains> top{};
  bool outside = false;
  const auto take = [&](size_t i, double& chain) {
    const double hi = (rows >> i & 1) != 0 ? similarity_hi[i] : 0.0;
    outside |= !(hi >= 0.0);
    chain = std::max(chain, hi);
  };
  size_t i = 0;
  for (; i + kChains <= n; i += kChains) {
#pragma GCC unroll 8
    for (size_t j = 0; j < kChains; ++j) take(i + j, top[j]);
  }
  for (; i < n; ++i) take(i, top[i % kChains]);
  if (outside) return std::nullopt;
  double similarity = 0.0;
  for (const double t : top) similarity = std::max(similarity, t);
  return score_bound_->maxima_bound(similarity, runs[run]);
}

namespace {

// Byte i of kSpread[b] is bit i of b: eight marks from eight bits at once.
constexpr std::array<uint64_t, 256> make_spread() {
  std::array<uint64_t, 256> t{};
  for (size_t b = 0; b < t.size(); ++b) {
    for (size_t i = 0; i < 8; ++i) t[b] |= uint64_t{(b >> i) & 1} << (8 * i);
  }
  return t;
}
constexpr std::array<uint64_t, 256> kSpread = make_spread();

}  // namespace

void Pipeline::write_marks(uint8_t* state, size_t n, uint64_t held, uint64_t straddling) {
  assert((straddling & ~held) == 0);
  size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // A held row's mark is kHeldByBound, one more when it straddles: at
    // most 3 a byte, so the bytes add without carries.
    for (; i + 8 <= n; i += 8) {
      const uint64_t marks =
          kSpread[held >> i & 0xFF] * kHeldByBound + kSpread[straddling >> i & 0xFF];
      std::memcpy(state + i, &marks, sizeof marks);
    }
  }
  for (; i < n; ++i) {
    state[i] = static_cast<uint8_t>((held >> i & 1) * (kHeldByBound + (straddling >> i & 1)));
  }
}

uint64_t Pipeline::hold_back_rows(const ScoringCache& cache, ScoringCache::Slot first,
                                  std::span<const double> similarity_hi, uint64_t rows,
                                  uint64_t straddling) {
  assert((straddling & ~rows) == 0);
  if (!hold_back_ || rows == 0) return 0;
  if (!score_bound_) score_bound_.emplace(weights, sentiment, now);
  // The rows lie side by side in the columns: bound every lane up to the
  // last row asked for, in the bound's vector registers.
  const size_t n = static_cast<size_t>(std::bit_width(rows));
  assert(n <= similarity_hi.size() && first + n <= sweep_slots_);
  const std::span<const double> importance = cache.importance().subspan(first, n);
  const std::span<const double> half_life = cache.half_life().subspan(first, n);
  const std::span<const double> last_access = cache.last_access().subspan(first, n);
  const std::span<const double> created_at = cache.created_at().subspan(first, n);
  const std::span<const double> valence = cache.valence().subspan(first, n);
  const uint32_t* uses = cache.slot_uses().data() + first;
  // Where the run's rows are alike, one bound at their largest inputs is
  // below the floor too, and holds them all back without a bound per row.
  // The bound grows with the similarity, so one at a similarity's upper
  // bound bounds the score too. First at the cache's maxima of the slots'
  // run, which spares reading the rows' columns; then at the rows' own.
  std::optional<double> joint = run_bound(cache, first, similarity_hi.first(n), rows);
  if (!joint || !(*joint < floor_)) {
    joint = score_bound_->joint_bound(similarity_hi.first(n), importance, half_life, last_access,
                                      created_at, valence, rows);
  }
  if (joint && *joint < floor_) {
    write_marks(held_state_.data() + first, n, rows, straddling);
    if (first % ScoringCache::kRunSlots == 0) {
      run_held_rows_[first / ScoringCache::kRunSlots] = rows;
      run_held_bound_[first / ScoringCache::kRunSlots] = *joint;
    } else {
      std::fill_n(held_bound_.get() + first, n, *joint);
    }
    std::copy_n(uses, n, held_uses_.get() + first);
    held_count_ += static_cast<size_t>(std::popcount(rows));
    straddling_count_ += static_cast<size_t>(std::popcount(straddling));
    return rows;
  }
  double bound[64];
  // +inf where it cannot be proven.
  score_bound_->bounds(similarity_hi.first(n), importance, half_life, last_access, created_at,
                       valence, std::span(bound, n));
  // Every lane is written, held or not: no slot of the run was marked
  // before, and a lane not held keeps a clear mark (the exact rows' marks
  // come after this). Through local pointers: a store through the byte
  // marks could otherwise alias every member and have them read again.
  uint8_t* state = held_state_.data() + first;
  double* bounds = held_bound_.get() + first;
  uint32_t* marked_uses = held_uses_.get() + first;
  const double floor = floor_;
  uint64_t held = 0;
  size_t count = 0;
  for (size_t i = 0; i < n; ++i) {
    const bool hold = (rows >> i & 1) & (bound[i] < floor);
    held |= uint64_t{hold} << i;
    count += hold;
  }
  // The cosine is computed if the memory is revived.
  write_marks(state, n, held, held & straddling);
  std::copy_n(bound, n, bounds);
  std::copy_n(uses, n, marked_uses);
  if (first % ScoringCache::kRunSlots == 0) run_held_rows_[first / ScoringCache::kRunSlots] = 0;
  held_count_ += count;
  straddling_count_ += static_cast<size_t>(std::popcount(held & straddling));
  return held;
}

void Pipeline::add_swept(Candidate c, ScoringCache::Slot swept_at) {
  if (hold_back_) c.order = sweep_order_ + swept_at;
  add(c);
}

void Pipeline::end_sweep() {
  if (hold_back_) next_order_ = sweep_order_ + static_cast<uint32_t>(sweep_slots_);
}

bool Pipeline::held_back(const ScoringCache& cache, ScoringCache::Slot slot) {
  if (held_count_ == 0 || slot >= held_state_.size() || held_state_[slot] == 0 ||
      held_uses_[slot] != cache.slot_uses()[slot]) {
    return false;
  }
  return held_state_[slot] != kHeldStraddling || settle(cache, slot);
}

bool Pipeline::settle(const ScoringCache& cache, ScoringCache::Slot slot) {
  --straddling_count_;
  const std::optional<double> sim = swept_cosine(cache, slot);
  // A NaN cosine is not below the threshold.
  if (!sim || *sim < sweep_threshold_) {
    held_state_[slot] = 0;
    --held_count_;
    return false;
  }
  held_state_[slot] = kHeldWithCosine;
  held_similarity_[slot] = *sim;
  return true;
}

void Pipeline::settle_straddling() {
  if (straddling_count_ == 0) return;
  const ScoringCacheView view = db.read_scoring_cache();
  const ScoringCache& cache = view.rows();
  for (ScoringCache::Slot s = 0; s < held_state_.size() && straddling_count_ != 0; ++s) {
    if (held_state_[s] != kHeldStraddling) continue;
    if (held_uses_[s] == cache.slot_uses()[s]) {
      settle(cache, s);
    } else {
      // The slot holds another memory now: this one counts as held back, as
      // one held by its bound does.
      held_state_[s] = kHeldByBound;
      --straddling_count_;
    }
  }
}

void Pipeline::prefetch_held(const ScoringCache& cache, ScoringCache::Slot slot) const {
  cache.prefetch_row(slot);
  if (hot_rows_hint_ == nullptr || held_state_[slot] == kHeldWithCosine) return;
  const auto* row = reinterpret_cast<const char*>(hot_rows_hint_) + size_t{slot} * hot_row_bytes_;
  for (size_t line = 0; line < hot_row_bytes_; line += 64) prefetch(row + line);
}

Candidate* Pipeline::revive(const ScoringCacheView& view, ScoringCache::Slot slot) {
  const ScoringCache& cache = view.rows();
  if (!held_back(cache, slot)) return nullptr;
  const bool has_cosine = held_state_[slot] == kHeldWithCosine;
  held_state_[slot] = 0;
  --held_count_;
  scored_under(view);
  // A writer may have changed the row since the sweep admitted it.
  const SlotFilter filter(cache, options);
  if (!cache.live(slot) || !filter.is_active(slot) || !filter.admits(slot)) return nullptr;
  // One held back by a bound of its cosine alone has its cosine computed now.
  const std::optional<double> sim =
      has_cosine ? std::optional(held_similarity_[slot]) : swept_cosine(cache, slot);
  if (!sim) return nullptr;
  Candidate c = bound_slot(cache, slot, *sim);
  c.order = sweep_order_ + slot;
  add(c);
  return &candidates.back();
}

std::optional<double> Pipeline::swept_cosine(const ScoringCache& cache, ScoringCache::Slot slot) {
  {
    const HotVectorsView hot_view = db.read_hot_vectors(cache);
    const HotVectorRows& hot = hot_view.rows();
    if (hot.at(cache, slot) == HotRow::kHeld) {
      return query_cosine(query, std::span<const float>(hot.row(slot), hot.dim));
    }
  }
  // The index changed the vector since the sweep: read it as it is now.
  std::optional<double> cosine;
  const std::string_view rid = cache.rid(slot);
  db.vec_index().visit_vectors(std::span<const std::string_view>(&rid, 1),
                               [&](size_t, std::span<const float> v) {
                                 cosine = query_cosine(query, v);
                               });
  return cosine;
}

void Pipeline::scored_under(const ScoringCacheView& view) {
  if (!removals_) {
    removals_ = view.removals();
    // Sized once for every slot: grown as candidates come, it would be
    // copied at each doubling up to the highest slot.
    if (by_slot_.size() < view.rows().slot_count()) by_slot_.resize(view.rows().slot_count(), 0);
  } else if (*removals_ != view.removals()) {
    unsteady_ = true;
  }
}

bool Pipeline::slots_steady(const ScoringCacheView& view) {
  if (unsteady_ || (removals_ && *removals_ != view.removals())) return false;
  if (by_slot_.size() < view.rows().slot_count()) by_slot_.resize(view.rows().slot_count(), 0);
  for (; slot_indexed_ < candidates.size(); ++slot_indexed_) {
    const ScoringCache::Slot s = candidates[slot_indexed_].slot;
    if (s >= by_slot_.size()) by_slot_.resize(size_t{s} + 1, 0);
    if (by_slot_[s] == 0) by_slot_[s] = static_cast<uint32_t>(slot_indexed_ + 1);  // the first stays
  }
  return true;
}


void Pipeline::sync_index() {
  if (indexed_ == candidates.size()) return;
  const auto insert = [this](size_t position) {
    const size_t mask = slots_.size() - 1;
    const std::string_view rid = candidates[position].rid;
    for (size_t i = std::hash<std::string_view>{}(rid) & mask;; i = (i + 1) & mask) {
      if (slots_[i] == 0) {
        slots_[i] = static_cast<uint32_t>(position + 1);
        return;
      }
      if (candidates[slots_[i] - 1].rid == rid) return;  // the first one stays
    }
  };
  if (candidates.size() * 2 > slots_.size()) {
    size_t capacity = 16;
    while (capacity < candidates.size() * 2) capacity *= 2;
    slots_.assign(capacity, 0);
    indexed_ = 0;
  }
  for (; indexed_ < candidates.size(); ++indexed_) insert(indexed_);
}

Candidate* Pipeline::find(std::string_view rid) {
  sync_index();
  if (slots_.empty()) return nullptr;
  const size_t mask = slots_.size() - 1;
  for (size_t i = std::hash<std::string_view>{}(rid) & mask;; i = (i + 1) & mask) {
    if (slots_[i] == 0) return nullptr;
    Candidate& c = candidates[slots_[i] - 1];
    if (c.rid == rid) return &c;
  }
}

Status Pipeline::add_scored(const std::vector<std::string>& rids, bool consolidated_too,
                            double min_cosine,
                            const std::function<void(Candidate&)>& finish) {
  if (rids.empty()) return {};
  QDB_ASSIGN(EmbeddingMap embeddings, db.fetch_embeddings_by_rids(rids));
  const ScoringCacheView cache_view = db.read_scoring_cache();
  const ScoringCache& cache = cache_view.rows();
  scored_under(cache_view);
  const SlotFilter filter(cache, options);
  for (const std::string& rid : rids) {
    const std::optional<ScoringCache::Slot> slot = cache.slot_of(rid);
    if (!slot) continue;
    if (!filter.status_admits(*slot, consolidated_too)) continue;
    if (!filter.admits(*slot)) continue;
    const std::optional<double> sim = query_cosine(*this, embeddings, rid);
    if (!sim || *sim < min_cosine) continue;  // a NaN passes
    Candidate c = score_slot(cache, *slot, *sim);
    finish(c);
    add(c);
  }
  return {};
}

Candidate* Pipeline::find(std::string_view rid, const ScoringCacheView& view) {
  const std::optional<ScoringCache::Slot> slot = view.rows().slot_of(rid);
  Candidate* c = on_list(rid, slot, view);
  if (c != nullptr || !slot) return c;
  return revive(view, *slot);
}

bool Pipeline::knows(std::string_view rid, const ScoringCacheView& view) {
  const std::optional<ScoringCache::Slot> slot = view.rows().slot_of(rid);
  if (on_list(rid, slot, view) != nullptr) return true;
  return slot && held_back(view.rows(), *slot);
}

std::vector<std::string> Pipeline::unknown(const std::vector<std::string>& rids) {
  std::vector<std::string> out;
  const ScoringCacheView view = db.read_scoring_cache();
  for (const std::string& rid : rids) {
    if (!knows(rid, view)) out.push_back(rid);
  }
  return out;
}

RecallResult Pipeline::result_of(const Candidate& c) const {
  assert(!c.deferred);  // ranking materializes every candidate that can be a result
  const scoring::ScoreParts parts =
      c.graph_scored
          ? scoring::graph_composite_parts(weights, c.similarity, c.decay, c.recency,
                                           c.importance, c.valence, c.graph_proximity, sentiment)
          : scoring::composite_parts(weights, c.similarity, c.decay, c.recency, c.importance,
                                     c.valence, sentiment);
  RecallResult r;
  r.rid = c.rid;
  r.memory_type = c.memory_type.view();
  r.why_retrieved = scoring::build_why(c.similarity, c.recency, c.decay, c.valence);
  static constexpr std::pair<uint8_t, const char*> kFlagTexts[] = {
      {kKeywordMatch, "keyword_match"},
      {kFtsSourced, "fts_sourced"},
      {kValenceMatch, "valence_match"},
      {kColdMemory, "cold_memory"}};
  for (const auto& [flag, text] : kFlagTexts) {
    if (c.flags & flag) r.why_retrieved.emplace_back(text);
  }
  if (c.graph_via.has_value()) {
    r.why_retrieved.push_back("graph-connected via " + std::string(c.graph_via.view()));
  }
  if (c.flags & kKeywordReserved) r.why_retrieved.emplace_back("keyword_reserved");
  r.namespace_ = c.namespace_.view();
  r.domain = c.domain.view();
  r.source = c.source.view();
  if (c.emotional_state.has_value()) r.emotional_state = std::string(c.emotional_state.view());
  r.metadata = nullptr;
  r.created_at = c.created_at;
  r.importance = c.importance;
  r.valence = c.valence;
  r.score = c.score;
  r.scores = RecallScores{c.similarity, c.decay, c.recency, c.importance, c.graph_proximity};
  r.contributions = RecallScores{parts.similarity, parts.decay, parts.recency, parts.importance,
                                 c.graph_scored ? parts.graph_proximity : 0.0};
  r.valence_multiplier = parts.valence_multiplier;
  r.certainty = c.certainty;
  return r;
}

std::optional<double> query_cosine(const Pipeline& p, const EmbeddingMap& embeddings,
                                   const std::string& rid) {
  auto it = embeddings.find(rid);
  if (it == embeddings.end()) return std::nullopt;
  const std::vector<float> v = embedding_codec::deserialize_f32(it->second);
  return consolidate::cosine_similarity(p.query, v);
}

// Step 6: memories whose emotional charge agrees with a clearly positive or
// negative query.
Status add_valence_candidates(Pipeline& p) {
  std::vector<std::string> rids;
  {
    const ScoringCacheView cache_view = p.db.read_scoring_cache();
    rids = valence_sweep_rids(
        cache_view.rows(), p.sentiment,
        [&](std::string_view rid) { return p.knows(rid, cache_view); }, p.options);
  }
  return p.add_scored(rids, false, 0.02, [](Candidate& c) {
    c.score += 0.2 * std::fabs(c.valence) * c.importance;
    c.flags |= kValenceMatch;
  });
}

}  // namespace recall

// ---- Stored embeddings ----

Result<std::unordered_map<std::string, std::vector<uint8_t>>> QuorbinDB::fetch_embeddings_by_rids(
    std::span<const std::string> rids) {
  std::unordered_map<std::string, std::vector<uint8_t>> map;
  if (rids.empty()) return map;
  // Hot vectors of the engine dimension live in the vector index already: take
  // them from memory and read only the rest (cold, other lengths) from SQLite.
  std::vector<std::string> missing;
  {
    auto in_memory = vec_index_->vectors_of(rids);
    map.reserve(rids.size());
    for (size_t i = 0; i < rids.size(); ++i) {
      if (in_memory[i]) {
        map.insert_or_assign(rids[i], embedding_codec::serialize_f32(*in_memory[i]));
      } else {
        missing.push_back(rids[i]);
      }
    }
  }
  std::vector<RawEmbedding> raw;
  if (!missing.empty()) {
    const std::span<const std::string> rest(missing);
    ConnectionGuard reader = read_conn();
    for (size_t at = 0; at < rest.size(); at += kRidsPerStatement) {
      const size_t n = std::min(kRidsPerStatement, rest.size() - at);
      QDB_TRY(read_embedding_chunk(*reader, rest.subspan(at, n), raw));
    }
  }
  map.reserve(raw.size());
  for (RawEmbedding& e : raw) {
    std::vector<uint8_t> bytes;
    if (encryption_) {
      // One that does not open counts as having no embedding.
      Result<std::vector<uint8_t>> plain = encryption_->decrypt_bytes(e.blob);
      if (!plain.ok()) {
        memory_row::warn_left_out("stored embeddings", e.rid, "embedding", plain.error());
        continue;
      }
      bytes = std::move(plain).value();
    } else {
      bytes = std::move(e.blob);
    }
    if (e.cold) {
      // A cold row holds a zstd frame of the f32 bytes; its bytes are not a
      // vector. One that does not decompress counts as having no embedding.
      auto vector = compression::decompress_embedding(bytes);
      if (!vector.ok()) continue;
      bytes = embedding_codec::serialize_f32(*vector);
    }
    map.insert_or_assign(std::move(e.rid), std::move(bytes));
  }
  return map;
}

// ---- Recall ----

namespace {

using recall::Pipeline;

// Room kept on the candidate list after the sweep for the sources that
// follow (keyword, valence, cold and graph candidates), so that they rarely
// move a list of many thousand candidates to grow it. No more than the
// memories there are: a huge top_k must not reserve for results that cannot
// exist.
size_t later_sources_room(const RecallOptions& o, const ScoringCache& cache) {
  return std::min(512 + saturating_mul(8, o.top_k), cache.size());
}

// Step 3: the vector hits that pass the filters, scored from the cache.
void add_vector_candidates(Pipeline& p, const std::vector<VectorHit>& hits) {
  const ScoringCacheView cache_view = p.db.read_scoring_cache();
  const ScoringCache& cache = cache_view.rows();
  p.scored_under(cache_view);
  const recall::SlotFilter filter(cache, p.options);
  p.candidates.reserve(hits.size());
  std::vector<std::string_view> ids(hits.size());
  for (size_t i = 0; i < hits.size(); ++i) ids[i] = hits[i].id;
  std::vector<std::optional<ScoringCache::Slot>> slots(hits.size());
  cache.slots_of(ids, slots);
  for (size_t i = 0; i < hits.size(); ++i) {
    // The hits' rows lie anywhere in the table: ask for them ahead.
    if (i + 8 < hits.size() && slots[i + 8]) cache.prefetch_row(*slots[i + 8]);
    const std::optional<ScoringCache::Slot> slot = slots[i];
    if (!slot) continue;
    if (!filter.status_admits(*slot, p.options.include_consolidated)) continue;
    if (!filter.admits(*slot)) continue;
    const double sim = std::fmax(1.0 - hits[i].distance, 0.0);  // a NaN distance gives 0
    p.add(p.score_slot(cache, *slot, sim));
  }
}

// Offers the sweep's memories to the pipeline's hold-back.
class PipelineHolder final : public recall::SweepHolder {
 public:
  PipelineHolder(Pipeline& p, const ScoringCache& cache) : p_(p), cache_(cache) {}
  bool hold(ScoringCache::Slot s, double cosine) override { return p_.hold_back(cache_, s, cosine); }
  uint64_t hold_rows(ScoringCache::Slot first, std::span<const double> similarity_hi,
                     uint64_t rows, uint64_t straddling) override {
    return p_.hold_back_rows(cache_, first, similarity_hi, rows, straddling);
  }

 private:
  Pipeline& p_;
  const ScoringCache& cache_;
};

// Step 4: important memories the vector search missed but that lie near
// enough to the query, swept in one pass over the cache's columns under its
// read lock (recall::importance_sweep). Rows whose vector the index does not
// hold (cold, another length) send the step the slow way: their vectors are
// read from the database with no lock held and every row is checked again.
// The one-pass sweep can admit most of a large store, so its candidates
// carry an upper bound of their score until a step needs the exact one, and
// those whose bound cannot reach the list's head are held back by slot
// (Pipeline::hold_back) instead of joining the list.
Status add_importance_sweep(Pipeline& p) {
  std::vector<recall::SweepHit> hits;
  std::vector<std::string_view> rids;
  uint64_t removals = 0;
  double threshold = 0.2;
  {
    const ScoringCacheView cache_view = p.db.read_scoring_cache();
    const ScoringCache& cache = cache_view.rows();
    p.scored_under(cache_view);
    const bool large = cache.size() > kSweepLargeCache;
    threshold = large ? 0.15 : 0.2;
    std::vector<uint8_t> known(cache.slot_count(), 0);
    const bool steady = p.slots_steady(cache_view);
    for (const recall::Candidate& c : p.candidates) {
      const std::optional<ScoringCache::Slot> slot =
          steady ? std::optional<ScoringCache::Slot>(c.slot) : cache.slot_of(c.rid);
      if (slot) known[*slot] = 1;
    }
    const DeltaIndex& index = p.db.vec_index();
    const HotVectorsView hot = p.db.read_hot_vectors(cache);
    // Hits held back as the sweep finds them never reach its list.
    p.begin_sweep(cache_view, threshold);
    p.hint_hot_rows(hot.rows());
    PipelineHolder holder(p, cache);
    hits = recall::importance_sweep(
        cache, p.query, large ? 0.5 : 0.7, threshold, known, p.options, hot.rows(),
        [&index](std::span<const std::string_view> swept,
                 const std::function<void(size_t, std::span<const float>)>& visit) {
          index.visit_vectors(swept, visit);
        },
        &holder);
    const bool all_in_index = std::all_of(hits.begin(), hits.end(),
                                          [](const recall::SweepHit& h) { return h.cosine; });
    if (all_in_index) {
      p.candidates.reserve(p.candidates.size() + hits.size() + later_sources_room(p.options, cache));
      for (size_t i = 0; i < hits.size(); ++i) {
        if (i + 16 < hits.size()) cache.prefetch_rid(hits[i + 16].slot);
        if (i + 8 < hits.size()) cache.prefetch_rid_chars(hits[i + 8].slot);
        p.add_swept(p.bound_slot(cache, hits[i].slot, *hits[i].cosine), hits[i].slot);
      }
      p.end_sweep();
      return {};
    }
    // Keep copies of the rids before the lock goes.
    rids.reserve(hits.size());
    for (const recall::SweepHit& h : hits) rids.push_back(p.strings.keep(cache.rid(h.slot)));
    removals = cache_view.removals();
  }

  std::vector<std::string> stored;
  std::vector<size_t> stored_at;
  for (size_t i = 0; i < hits.size(); ++i) {
    if (hits[i].cosine) continue;
    stored.emplace_back(rids[i]);
    stored_at.push_back(i);
  }
  QDB_ASSIGN(recall::EmbeddingMap embeddings, p.db.fetch_embeddings_by_rids(stored));
  std::vector<uint8_t> dropped(hits.size(), 0);
  for (size_t j = 0; j < stored.size(); ++j) {
    const std::optional<double> cos = recall::query_cosine(p, embeddings, stored[j]);
    // No vector anywhere, or too far (a NaN cosine is not skipped).
    if (!cos || *cos < threshold) dropped[stored_at[j]] = 1;
    hits[stored_at[j]].cosine = cos;
  }

  const ScoringCacheView cache_view = p.db.read_scoring_cache();
  const ScoringCache& cache = cache_view.rows();
  p.scored_under(cache_view);
  const recall::SlotFilter filter(cache, p.options);
  // Slots are reused only after a removal: without one, each still holds its rid.
  const bool slots_valid = cache_view.removals() == removals;
  p.candidates.reserve(p.candidates.size() + hits.size() + later_sources_room(p.options, cache));
  for (size_t i = 0; i < hits.size(); ++i) {
    if (dropped[i]) continue;
    std::optional<ScoringCache::Slot> slot = hits[i].slot;
    if (!slots_valid) slot = cache.slot_of(rids[i]);
    if (!slot) continue;
    // The row may have changed since it was swept: its current values must
    // still pass, or the filters would not hold for the result.
    if (!filter.is_active(*slot) || !filter.admits(*slot)) continue;
    p.add_swept(p.score_slot(cache, *slot, *hits[i].cosine), hits[i].slot);
  }
  p.end_sweep();
  return {};
}

// Steps 9 to 11: the list in score order with strong keyword hits lifted to
// the cut, then the cut, or maximal marginal relevance when the list is large.
Result<std::vector<RecallResult>> select_results(Pipeline& p) {
  const size_t top_k = p.options.top_k;
  // Held-back candidates count: they are on the list, only never near its head.
  const auto diversifies = [top_k](size_t n) {
    return n > top_k && n >= std::max<size_t>(saturating_mul(3, top_k), 20);
  };
  // Those whose cosine may lie below the threshold only once it is known not to.
  if (p.straddling() != 0 && diversifies(p.size()) != diversifies(p.size() - p.straddling())) {
    p.settle_straddling();
  }
  const size_t n = p.size();
  const bool diversify = diversifies(n);
  const size_t pool = diversify ? saturating_mul(recall::kPoolPerResult, top_k) : top_k;
  const std::vector<size_t> order = recall::rank_with_reservation(
      p.candidates, top_k, pool, [&p](recall::Candidate& c) { p.materialize(c); });

  std::vector<RecallResult> results;
  if (!diversify) {
    for (size_t i = 0; i < order.size() && i < top_k; ++i) {
      results.push_back(p.result_of(p.candidates[order[i]]));
    }
    return results;
  }
  std::vector<std::string> rids;
  std::vector<double> scores;
  rids.reserve(order.size());
  scores.reserve(order.size());
  for (size_t i : order) {
    rids.emplace_back(p.candidates[i].rid);
    scores.push_back(p.candidates[i].score);
  }
  // Vectors from the hot-vector matrix where it holds them, the rest read.
  std::vector<std::optional<std::vector<float>>> vectors(rids.size());
  std::vector<std::string> unread;
  std::vector<size_t> unread_at;
  {
    const ScoringCacheView cache_view = p.db.read_scoring_cache();
    const ScoringCache& cache = cache_view.rows();
    const bool by_slot = p.slots_steady(cache_view);
    const HotVectorsView hot_view = p.db.read_hot_vectors(cache);
    const HotVectorRows& hot = hot_view.rows();
    for (size_t j = 0; j < order.size(); ++j) {
      const ScoringCache::Slot slot = p.candidates[order[j]].slot;
      if (by_slot && hot.at(cache, slot) == HotRow::kHeld) {
        vectors[j] = std::vector<float>(hot.row(slot), hot.row(slot) + hot.dim);
      } else {
        unread.push_back(rids[j]);
        unread_at.push_back(j);
      }
    }
  }
  if (!unread.empty()) {
    QDB_ASSIGN(recall::EmbeddingMap embeddings, p.db.fetch_embeddings_by_rids(unread));
    auto read = recall::pool_embeddings(unread, embeddings);
    for (size_t k = 0; k < unread.size(); ++k) vectors[unread_at[k]] = std::move(read[k]);
  }
  for (size_t i : recall::mmr_select(scores, vectors, top_k)) {
    results.push_back(p.result_of(p.candidates[order[i]]));
  }
  return results;
}

// A hydration row's text and metadata in clear.
Status open_text_row(const EncryptionProvider& cipher, recall::TextRow& row) {
  QDB_ASSIGN(row.text, cipher.decrypt_string(row.text));
  QDB_ASSIGN(row.metadata, cipher.decrypt_string(row.metadata));
  return {};
}

// Step 12: text and metadata of the results, decrypted; a result whose
// text does not open is left out.
Status hydrate_results(Pipeline& p, std::vector<RecallResult>& list) {
  std::unordered_map<std::string, std::pair<std::string, std::string>> texts;
  std::unordered_set<std::string> damaged;
  {
    log::Span span(log::Level::Debug, kLogTarget, "hydrate",
                   {{"count", std::to_string(list.size())}});
    std::vector<recall::TextRow> rows;
    if (!list.empty()) {
      ConnectionGuard reader = p.db.read_conn();
      for (size_t at = 0; at < list.size(); at += kRidsPerStatement) {
        const size_t n = std::min(kRidsPerStatement, list.size() - at);
        const std::string sql = "SELECT rid, type, text, metadata FROM memories WHERE rid IN (" +
                                placeholders(n) + ")";
        QDB_ASSIGN(sqlite::CachedStatement stmt, reader->prepare_cached(sql));
        for (size_t i = 0; i < n; ++i) {
          QDB_TRY(stmt.bind_text(static_cast<int>(i + 1), list[at + i].rid));
        }
        for (;;) {
          QDB_ASSIGN(bool row, stmt.step());
          if (!row) break;
          QDB_ASSIGN(recall::TextRow text_row, recall::read_text_row(stmt));
          rows.push_back(std::move(text_row));
        }
      }
    }
    const EncryptionProvider* cipher = p.db.encryption();
    for (recall::TextRow& row : rows) {
      if (cipher) {
        Status opened = open_text_row(*cipher, row);
        if (!opened.ok()) {
          memory_row::warn_left_out("recall", row.rid, "text or metadata", opened.error());
          damaged.insert(std::move(row.rid));
          continue;
        }
      }
      texts.insert_or_assign(std::move(row.rid),
                             std::make_pair(std::move(row.text), std::move(row.metadata)));
    }
  }
  // A result whose text does not open is left out (and not reinforced).
  if (!damaged.empty()) {
    std::erase_if(list, [&](const RecallResult& r) { return damaged.contains(r.rid); });
  }
  for (RecallResult& r : list) {
    auto it = texts.find(r.rid);
    if (it == texts.end()) continue;
    r.text = it->second.first;
    auto parsed = json::parse(it->second.second);
    r.metadata = parsed.ok() ? std::move(parsed).value() : json::Value::object();
  }
  return {};
}

// Step 13: each result's half-life grows by 20 % (to at most a year), its
// last access moves to now and its access count goes up, in the table, the
// cache and the operation log. One write scope holds every result's row and
// log row, so a failure leaves none of them reinforced. It runs on a read
// connection: the pages recall has just read stay in that connection's
// cache for the next call, where a commit on the writer would empty it.
Status reinforce_results(Pipeline& p, const std::vector<RecallResult>& list) {
  if (list.empty()) return {};
  QuorbinDB& db = p.db;
  // Read before the scope: the cache lock is never taken under the writer mutex.
  std::vector<double> half_lives(list.size(), kResetHalfLife);
  {
    const ScoringCacheView cache_view = db.read_scoring_cache();
    for (size_t i = 0; i < list.size(); ++i) {
      auto it = cache_view.rows().find(list[i].rid);
      if (it == cache_view.rows().end()) continue;
      const double grown = it->second.half_life * 1.2;
      half_lives[i] = std::isnan(grown) ? kMaxHalfLife : std::min(grown, kMaxHalfLife);
    }
  }
  QDB_ASSIGN(WriteScope scope, db.begin_write_on_reader());
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string& rid = list[i].rid;
    const double t = db.now_secs();
    const double half_life = half_lives[i];
    QDB_ASSIGN(sqlite::CachedStatement stmt,
               scope.conn().prepare_cached("UPDATE memories SET last_access = ?1, half_life = ?2, "
                                           "access_count = access_count + 1 WHERE rid = ?3"));
    QDB_TRY(stmt.bind_all(t, half_life, rid));
    QDB_TRY(stmt.execute());
    const json::Value payload = {
        {"half_life", half_life}, {"last_access", t}, {"local_only", true}, {"rid", rid}};
    QDB_TRY(scope.log_op("reinforce", rid, payload, std::nullopt));
    scope.defer([&db, rid, t, half_life] {
      db.update_cached_row(rid, [&](ScoringRow& row) {
        row.last_access = t;
        row.half_life = half_life;
        row.access_count += 1;
      });
    });
  }
  return scope.commit();
}

}  // namespace

Result<std::vector<RecallResult>> QuorbinDB::recall(std::span<const float> query_embedding,
                                                    const RecallOptions& options) {
  log::Span span(log::Level::Info, kLogTarget, "recall", span_fields(options));
  QDB_TRY(check_finite_vector("query_embedding", query_embedding));

  // Step 1.
  Pipeline p(*this, query_embedding, options);
  p.now = now_secs();
  QDB_ASSIGN(p.weights, load_learned_weights());
  p.sentiment = options.query_text ? scoring::detect_query_sentiment(*options.query_text) : 0.0;
  p.defer_scores = !hooks_.eager_recall_scores;

  // Step 2: no vector hit at all ends the call with nothing.
  const size_t fetch_k = std::min(saturating_mul(options.top_k, 20), kMaxVectorHits);
  std::vector<VectorHit> hits;
  {
    log::Span search_span(log::Level::Debug, kLogTarget, "hnsw_search",
                          {{"fetch_k", std::to_string(fetch_k)}});
    QDB_ASSIGN(hits, vec_index().search(query_embedding, fetch_k));
  }
  if (hits.empty()) return std::vector<RecallResult>{};

  // Steps 3 to 8: the candidate sources.
  add_vector_candidates(p, hits);
  QDB_TRY(add_importance_sweep(p));
  // The full-text index holds ciphertext under a data key: no text sources.
  const bool text_search = options.query_text.has_value() && encryption() == nullptr;
  if (text_search) QDB_TRY(recall::add_keyword_candidates(p));
  if (std::fabs(p.sentiment) > 0.5) QDB_TRY(recall::add_valence_candidates(p));
  if (text_search) QDB_TRY(recall::add_cold_candidates(p));
  if (options.expand_entities) QDB_TRY(recall::add_graph_candidates(p));

  // Steps 9 to 13.
  QDB_ASSIGN(std::vector<RecallResult> results, select_results(p));
  QDB_TRY(hydrate_results(p, results));
  if (!options.skip_reinforce) QDB_TRY(reinforce_results(p, results));
  return results;
}

}  // namespace quorbindb
