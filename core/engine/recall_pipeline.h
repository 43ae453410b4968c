// The state one recall call shares between its steps, and the candidate
// sources that live in their own files. Internal to recall*.cpp.
//
// A large store can put most of its memories on the candidate list (the
// importance sweep admits every important memory near the query), so the
// list holds compact candidates: numbers, flags and views of strings kept in
// one arena per call. Only the few that survive the cut become RecallResult
// records, with their texts built then.
#pragma once

#include <cstdint>
#include <deque>
#include <limits>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/result.h"
#include "core/base/score_bounds.h"
#include "core/base/scoring.h"
#include "core/base/types.h"
#include "core/engine/cache.h"
#include "core/engine/hot_vectors.h"
#include "core/engine/recall.h"

namespace quorbindb {
class QuorbinDB;
class ScoringCacheView;
}

namespace quorbindb::recall {

// Append-only storage for the strings of one call; views stay valid until
// the arena is destroyed.
class StringArena {
 public:
  std::string_view keep(std::string_view s);

 private:
  static constexpr size_t kChunk = 64 * 1024;
  std::vector<std::unique_ptr<char[]>> chunks_;  // each kChunk bytes
  std::vector<std::unique_ptr<char[]>> oversized_;  // strings longer than kChunk
  size_t used_ = kChunk;  // of the current chunk; never above kChunk
};

// The flags a candidate collects after build_why's texts. why_retrieved
// lists them in this order, which is the order the steps add them in.
enum CandidateFlag : uint8_t {
  kKeywordMatch = 1 << 0,     // "keyword_match"
  kFtsSourced = 1 << 1,       // "fts_sourced"
  kValenceMatch = 1 << 2,     // "valence_match"
  kColdMemory = 1 << 3,       // "cold_memory"
  kKeywordReserved = 1 << 4,  // "keyword_reserved", after the graph note
};

// A text a candidate shares with an owner that outlives the call: the
// scoring cache's interned strings (which never move or go) or the call's
// own store. Half the size of a view, which counts on lists of many
// thousand candidates. An empty reference stands for "none".
class TextRef {
 public:
  TextRef() = default;
  explicit TextRef(const std::string* text) : text_(text) {}
  bool has_value() const { return text_ != nullptr; }
  std::string_view view() const { return text_ ? std::string_view(*text_) : std::string_view(); }
  friend bool operator==(TextRef a, TextRef b) {
    return a.has_value() == b.has_value() && a.view() == b.view();
  }

 private:
  const std::string* text_ = nullptr;
};

// The pool diversity picks from holds this many candidates per result, and
// the keyword reservation lifts at most kMaxReserved of them.
inline constexpr size_t kPoolPerResult = 10;
inline constexpr size_t kMaxReserved = 3;

struct Candidate {
  // The cache slot it was scored from; kNoSlot when scored from a row.
  static constexpr ScoringCache::Slot kNoSlot = UINT32_MAX;
  // Its numbers when it was scored.
  double created_at = 0.0;
  double importance = 0.0;
  double valence = 0.0;
  double certainty = 0.0;
  // The score inputs; the ranking key carries every bonus added since.
  // While `deferred`, decay holds the half-life and recency the last access
  // as they were read, and score an upper bound of the exact score (plus the
  // graph bonus): Pipeline::materialize puts the exact values in place.
  double similarity = 0.0;
  double decay = 0.0;
  double recency = 0.0;
  double graph_proximity = 0.0;
  double score = 0.0;
  // A graph bonus added to a deferred candidate's bound, added again to its
  // exact score when that is computed (when graph_bonus_pending).
  double graph_bonus = 0.0;
  std::string_view rid;
  // The cached row's texts when it was scored; no emotional state: empty.
  TextRef memory_type;
  TextRef namespace_;
  TextRef domain;
  TextRef source;
  TextRef emotional_state;
  // "graph-connected via {name}": the name, when graph expansion gave one.
  TextRef graph_via;
  ScoringCache::Slot slot = kNoSlot;
  // Its place in the list order (equal scores rank by it), given as it joins
  // the list, or as it was swept for one held back by the sweep; 0 (never
  // given): its position stands for it.
  uint32_t order = 0;
  // Scored by the graph composite (graph expansion's own candidates).
  bool graph_scored = false;
  uint8_t flags = 0;
  // Scored by a bound only, until materialized; never a keyword hit.
  bool deferred = false;
  bool graph_bonus_pending = false;
};

struct Pipeline {
  Pipeline(QuorbinDB& engine, std::span<const float> query_embedding,
           const RecallOptions& recall_options)
      : db(engine), query(query_embedding), options(recall_options) {}

  QuorbinDB& db;
  std::span<const float> query;
  const RecallOptions& options;
  // Taken once at the start: every candidate of a call is scored with the
  // same time, weights and query sentiment.
  double now = 0.0;
  LearnedWeights weights;
  double sentiment = 0.0;
  // The candidate list every step fills or boosts, in the order added.
  std::vector<Candidate> candidates;
  StringArena strings;
  // A copy of `s` that lives as long as the call.
  TextRef keep_text(std::string_view s) { return TextRef(&texts_.emplace_back(s)); }

  // A candidate built from its cached row, scored by the composite score
  // with similarity `sim`.
  Candidate score_row(std::string_view rid, const ScoringRow& row, double sim);
  // The same from the cache's columns at `slot`; the text fields view the
  // cache's interned strings, which outlive the call.
  Candidate score_slot(const ScoringCache& cache, ScoringCache::Slot slot, double sim);
  // The same, but deferred when this pipeline defers and the score's upper
  // bound applies: the exact score waits until a step needs it.
  Candidate bound_slot(const ScoringCache& cache, ScoringCache::Slot slot, double sim);
  // Computes a deferred candidate's decay, recency and score exactly as
  // score_slot would have, then adds its pending graph bonus; no-op otherwise.
  void materialize(Candidate& c) const;
  // Adds a graph bonus to the score, as the eager steps do (score += bonus);
  // a deferred candidate keeps it for materialize.
  void add_graph_bonus(Candidate& c, double bonus) const {
    // One pending bonus at most: a second one would have to follow the first.
    if (c.graph_bonus_pending) materialize(c);
    // fl(bound + b) >= fl(exact + b): the bound stays a bound.
    c.score += bonus;
    if (c.deferred) {
      c.graph_bonus = bonus;
      c.graph_bonus_pending = true;
    }
  }
  // The positions of the first `m` candidates in list order by exact scores,
  // materializing only the deferred candidates that may belong there.
  std::vector<size_t> exact_top(size_t m);
  // Whether the importance sweep may defer its candidates' scores.
  bool defer_scores = true;
  // The decay and recency inputs of a row at `now`.
  double decay_of(const ScoringRow& row) const;
  double recency_of(const ScoringRow& row) const;

  void add(Candidate c);
  // The importance sweep's memories, offered in slot order between
  // begin_sweep and end_sweep. One whose score bound is below the floor (the
  // score of the list's best candidates so far) is held back instead of
  // joining the list: it can take no place a step reads (the head, the
  // seeds, the pool), as every score that may follow the sweep only rises.
  // Its cosine and bound are kept by slot; a step that needs it as a
  // candidate revives it. Takes effect only while scores are deferred and a
  // keyword boost cannot lower a score.
  void begin_sweep(const ScoringCacheView& view, double threshold);
  // Holds the memory swept at `slot` back when its bound is below the floor.
  bool hold_back(const ScoringCache& cache, ScoringCache::Slot slot, double sim);
  // The same for the memories at first + i, for each bit i of `rows`, whose
  // cosine is only known to be at most similarity_hi[i] (a value in every
  // lane up to the last row), and for the bits of `straddling` perhaps
  // below the sweep's threshold; returns the bits of those held back. The
  // cosine of one revived later is computed then; a straddling one's is
  // computed when a step first asks whether it is held back, and below the
  // threshold it is let go, as the sweep would have dropped it.
  uint64_t hold_back_rows(const ScoringCache& cache, ScoringCache::Slot first,
                          std::span<const double> similarity_hi, uint64_t rows,
                          uint64_t straddling);
  // One score bound for those rows from the cache's maxima of their run
  // (`first` on a run's first slot); nothing where the maxima cannot give one.
  std::optional<double> run_bound(const ScoringCache& cache, ScoringCache::Slot first,
                                  std::span<const double> similarity_hi, uint64_t rows);
  // Adds a candidate the sweep found at `swept_at`, in sweep order.
  void add_swept(Candidate c, ScoringCache::Slot swept_at);
  void end_sweep();
  // The floor held-back memories' bounds are below.
  double floor() const { return floor_; }
  // Whether the memory at `slot` is held back, and its bound.
  bool held_back(const ScoringCache& cache, ScoringCache::Slot slot);
  double held_bound(ScoringCache::Slot slot) const {
    const size_t run = slot / ScoringCache::kRunSlots;
    return run_held_rows_[run] >> (slot % ScoringCache::kRunSlots) & 1 ? run_held_bound_[run]
                                                                       : held_bound_[slot];
  }
  // Hints that the held-back memory at `slot` may soon be revived: its row
  // and, when its cosine is still to be computed, its hot vector.
  void prefetch_held(const ScoringCache& cache, ScoringCache::Slot slot) const;
  // Where the sweep found the hot vectors, for prefetch_held's hints only:
  // the rows may move once the sweep's lock is gone, and a hint at memory
  // that moved costs nothing (they are never read through this).
  void hint_hot_rows(const HotVectorRows& hot) {
    hot_rows_hint_ = hot.rows.data();
    hot_row_bytes_ = hot.dim * sizeof(float);
  }
  // Puts a held-back memory on the list, scored from its row as it stands,
  // in its sweep order. Null when it is not held back, or when its row no
  // longer passes the sweep's status and filters.
  Candidate* revive(const ScoringCacheView& view, ScoringCache::Slot slot);
  // Candidates on the list and held back.
  size_t size() const { return candidates.size() + held_count_; }
  // Of those held back, the ones whose cosine may lie below the threshold.
  size_t straddling() const { return straddling_count_; }
  // Computes the cosine of every held-back memory that may lie below the
  // threshold, letting go of those that do, so that size() is exact.
  void settle_straddling();
  // Adds memories found by a source other than the vector search, in order,
  // each scored from its cached row and stored vector. A rid is passed over
  // when it is not cached, its status is neither "active" nor (when
  // `consolidated_too`) "consolidated", it fails the caller's filters, it has
  // no stored vector, or its cosine to the query is below `min_cosine` (a NaN
  // cosine passes). `finish` adjusts each new candidate before it is added.
  Status add_scored(const std::vector<std::string>& rids, bool consolidated_too, double min_cosine,
                    const std::function<void(Candidate&)>& finish);
  // The candidate of `rid`, or null.
  Candidate* find(std::string_view rid);
  // The same, by the rid's slot in `view` while the slots are steady (no
  // index of every candidate's rid to build); a held-back memory is revived.
  Candidate* find(std::string_view rid, const ScoringCacheView& view);
  // Whether `rid` is a candidate, on the list or held back.
  bool knows(std::string_view rid, const ScoringCacheView& view);
  // Each step that scores candidates from cache slots tells the count of
  // removals of the view it scored under.
  void scored_under(const ScoringCacheView& view);
  // True while every candidate's slot still holds its rid in `view`: no
  // memory has left the cache since the first candidate was scored, and
  // only a removal hands a slot to another rid.
  bool slots_steady(const ScoringCacheView& view);
  // The candidate of the memory the cache holds at `slot` (nothing: a memory
  // not cached), or null. Only right after slots_steady returned true, with
  // no candidate added since.
  Candidate* at_slot(std::optional<ScoringCache::Slot> slot) {
    if (!slot || *slot >= by_slot_.size() || by_slot_[*slot] == 0) return nullptr;
    return &candidates[by_slot_[*slot] - 1];
  }
  // The rids of `rids` that are not candidates, in order. Takes the
  // scoring cache's read lock.
  std::vector<std::string> unknown(const std::vector<std::string>& rids);

  // The result record of a candidate: its texts, scores and contributions as
  // the composite score that scored it gives them. Text and metadata stay
  // empty until hydration.
  RecallResult result_of(const Candidate& c) const;

  // The held-back marks of n <= 64 slots from `state` (bit i: state[i]):
  // those of `held` held back by a bound, those of `straddling` (all held)
  // perhaps below the threshold, the rest clear.
  static void write_marks(uint8_t* state, size_t n, uint64_t held, uint64_t straddling);

 private:
  // The cosine the sweep would have given the memory at `slot`, from its
  // vector as it is now; nothing when the index holds none.
  std::optional<double> swept_cosine(const ScoringCache& cache, ScoringCache::Slot slot);
  // Fills every field of score_slot's candidate but decay, recency and score.
  void describe_slot(Candidate& c, const ScoringCache& cache, ScoringCache::Slot slot,
                     double sim);
  // Fills decay, recency and score from the other fields and these two.
  void score_exactly(Candidate& c, double half_life, double last_access) const;
  // Built by the first candidate it bounds: a call that defers nothing
  // does not pay for it.
  std::optional<scoring::ScoreUpperBound> score_bound_;
  // Candidate positions by rid: open addressing over position + 1 (0 is an
  // empty slot), at most half full. Lookups bring it up to date lazily, so
  // a call that never looks a rid up never builds it.
  void sync_index();
  // The list's candidate of `rid` (at `slot` in `view`), without reviving.
  Candidate* on_list(std::string_view rid, std::optional<ScoringCache::Slot> slot,
                     const ScoringCacheView& view) {
    return slots_steady(view) ? at_slot(slot) : find(rid);
  }
  std::vector<uint32_t> slots_;
  size_t indexed_ = 0;  // candidates entered so far
  std::deque<std::string> texts_;  // kept texts stay where they are
  // Candidate positions + 1 by cache slot (0: none), brought up to date
  // lazily as slots_ is; only used while the slots are steady.
  std::vector<uint32_t> by_slot_;
  size_t slot_indexed_ = 0;
  std::optional<uint64_t> removals_;  // when the first slot was scored
  bool unsteady_ = false;             // a removal or a candidate without a slot since
  // The order the next candidate gets; a sweep takes one per slot.
  uint32_t next_order_ = 1;
  uint32_t sweep_order_ = 0;  // the order of slot 0 in the last sweep
  size_t sweep_slots_ = 0;    // the slots it ran over
  // Held-back memories: held_state_[slot] != 0 marks one, with its cosine
  // in held_similarity_ or held back by a bound of its cosine alone (the
  // cosine computed if it is revived); the columns by slot (written only
  // where marked) keep its bound and the slot's uses then, which tell a
  // later step whether the slot still holds it.
  static constexpr uint8_t kHeldWithCosine = 1;
  static constexpr uint8_t kHeldByBound = 2;
  static constexpr uint8_t kHeldStraddling = 3;  // by bound, perhaps below the threshold
  // A straddling memory's cosine, computed now: true when it stays held
  // back with it (at least the threshold, or NaN), false when it is let go.
  bool settle(const ScoringCache& cache, ScoringCache::Slot slot);
  void mark_held(ScoringCache::Slot slot, double similarity, double bound, uint32_t uses);
  double floor_ = -std::numeric_limits<double>::infinity();
  bool hold_back_ = false;
  std::vector<uint8_t> held_state_;
  std::unique_ptr<double[]> held_similarity_;
  std::unique_ptr<double[]> held_bound_;
  std::unique_ptr<uint32_t[]> held_uses_;
  // Per run of ScoringCache::kRunSlots slots from slot 0, the rows one joint
  // bound held back, and that bound: written once instead of per row.
  std::vector<uint64_t> run_held_rows_;
  std::vector<double> run_held_bound_;
  size_t held_count_ = 0;
  size_t straddling_count_ = 0;
  double sweep_threshold_ = 0.0;
  const float* hot_rows_hint_ = nullptr;
  size_t hot_row_bytes_ = 0;
};

// The cosine of the query and the stored vector of `rid` in `embeddings`,
// or nothing when the map has no entry for it.
std::optional<double> query_cosine(const Pipeline& p, const EmbeddingMap& embeddings,
                                   const std::string& rid);

// ---- Ranking the candidate list ----

// The list order: larger score first, NaN scores after every number, and
// equal scores by their order (by position when neither has one).
bool ranks_before(std::span<const Candidate> list, size_t a, size_t b);
// The positions of the first `m` candidates in list order, for a list
// without deferred candidates.
std::vector<size_t> top_positions(std::span<const Candidate> list, size_t m);
// Computes the exact score of a deferred candidate in place.
using Materializer = std::function<void(Candidate&)>;
// The same for a list that may hold deferred candidates: those that may rank
// among the first `m` are materialized, the ranking is by exact scores.
std::vector<size_t> top_positions(std::span<Candidate> list, size_t m,
                                  const Materializer& materialize);

// Sorts the list, lifts the (at most three) most similar keyword hits below
// the score at the cut (position min(top_k, size) - 1) to just above it,
// flagging them, and sorts again. Returns the positions of the first
// min(pool, size) candidates of the resulting order, for pool >= top_k.
// Only candidates near the top can end there, so the whole list is never
// sorted.
// Deferred candidates go through `materialize`, which a list without them
// never calls.
std::vector<size_t> rank_with_reservation(std::vector<Candidate>& list, size_t top_k,
                                          size_t pool, const Materializer& materialize = {});

// The candidate sources after the vector hits and the importance sweep, in
// pipeline order. Each appends to or boosts the candidate list; each ends
// recall with an error only when reading stored embeddings fails.
Status add_keyword_candidates(Pipeline& p);  // step 5, recall_keyword.cpp
Status add_valence_candidates(Pipeline& p);  // step 6, recall.cpp
Status add_cold_candidates(Pipeline& p);     // step 7, recall_keyword.cpp
Status add_graph_candidates(Pipeline& p);    // step 8, recall_graph.cpp

}  // namespace quorbindb::recall
