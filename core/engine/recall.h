// The building blocks of recall: the one descending order every ranking uses,
// the filters every candidate passes, the scoring-cache sweeps, the final
// selection steps (keyword reservation, diversity) and the row readers. Pure
// functions over data the caller owns; the pipeline that strings them
// together is QuorbinDB::recall (recall.cpp).
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/error/result.h"
#include "core/base/types.h"
#include "core/engine/cache.h"
#include "core/engine/hot_vectors.h"
#include "core/knowledge/graph_index.h"
#include "core/platform/sqlite.h"

namespace quorbindb::recall {

using EmbeddingMap = std::unordered_map<std::string, std::vector<uint8_t>>;
using RidSet = std::unordered_set<std::string>;
// Whether a rid is a candidate already.
using KnownRid = std::function<bool(std::string_view)>;

// Takes hits of the importance sweep off its list as the sweep finds them
// (recall holds back the memories that cannot reach its head), for rows
// whose vector the hot matrix holds.
class SweepHolder {
 public:
  virtual ~SweepHolder() = default;
  // Whether it takes the row at `s`, of this exact cosine.
  virtual bool hold(ScoringCache::Slot s, double cosine) = 0;
  // The same for a run of up to 64 slots from `first`, for the rows whose
  // exact cosine is not known, only that it is at most similarity_hi[i]:
  // the slots first + i for each bit i of `rows` (similarity_hi holds a
  // value in every lane up to the last). Their cosine is at least the
  // threshold, except for the bits of `straddling`, whose cosine may lie on
  // either side of it: a holder that takes one of those must compute it
  // before it counts the memory as found. Returns the bits of the rows it
  // takes.
  virtual uint64_t hold_rows(ScoringCache::Slot first, std::span<const double> similarity_hi,
                             uint64_t rows, uint64_t straddling) = 0;
};

// Stable sort, larger key first. NaN keys form one class placed after every
// number, so the order stays total (and the sort well defined) whatever the keys.
template <typename T, typename KeyFn>
void sort_desc_by_key(std::vector<T>& items, KeyFn key) {
  if (items.size() < 2) return;
  std::stable_sort(items.begin(), items.end(), [&key](const T& a, const T& b) {
    const double ka = key(a);
    const double kb = key(b);
    if (std::isnan(ka)) return false;
    if (std::isnan(kb)) return true;
    return ka > kb;
  });
}

// ---- Filters ----

// consolidation_status "active", or also "consolidated" when asked.
bool status_admits(const std::string& status, bool include_consolidated);
// The caller's memory type, time window (both bounds included; a NaN time
// fails), namespace, domain and source. Every candidate source applies all of
// them, so a filter holds for every result whichever source found it.
bool filters_admit(const ScoringRow& row, const RecallOptions& options);

// The status test and the filters above as integer compares against the
// cache's columns, with the same outcome row for row. A filter naming a
// string no row holds admits nothing.
class SlotFilter {
 public:
  SlotFilter(const ScoringCache& cache, const RecallOptions& options);
  // Status "active", or also "consolidated" when `include_consolidated`.
  bool status_admits(ScoringCache::Slot s, bool include_consolidated) const {
    const uint32_t status = status_[s];
    return status == active_ || (include_consolidated && status == consolidated_);
  }
  bool is_active(ScoringCache::Slot s) const { return status_[s] == active_; }
  bool is_consolidated(ScoringCache::Slot s) const { return status_[s] == consolidated_; }
  bool admits(ScoringCache::Slot s) const;
  // Whether admits can say no to any row.
  bool filters_anything() const {
    return type_.on || namespace_.on || domain_.on || source_.on || window_.has_value();
  }

 private:
  struct IdTest {
    bool on = false;
    uint32_t id = StringInterner::kNone;
    std::span<const uint32_t> column;
    bool passes(ScoringCache::Slot s) const { return !on || column[s] == id; }
  };
  std::span<const uint32_t> status_;
  std::span<const double> created_at_;
  uint32_t active_;
  uint32_t consolidated_;
  IdTest type_, namespace_, domain_, source_;
  std::optional<std::pair<double, double>> window_;
};

// ---- Scoring-cache sweeps (run under the cache's read lock) ----

// A row the importance sweep keeps, with the query's cosine to its vector;
// no cosine when the index does not hold its vector (the caller reads it).
struct SweepHit {
  ScoringCache::Slot slot;
  std::optional<double> cosine;
};
// The importance sweep in one pass over the columns: the active rows of
// importance >= floor (NaN fails) that are not known (known[slot] != 0) and
// pass the filters, each with the cosine consolidate::cosine_similarity gives
// for the query and its vector, kept unless that cosine is below `threshold`
// (a NaN cosine is kept). In slot order. Vectors come from the current rows
// of `hot`, the others through `vectors`; `holder` may take held rows' hits
// (those it takes by a bound of their cosine never have it computed).
std::vector<SweepHit> importance_sweep(const ScoringCache& cache, std::span<const float> query,
                                       double floor, double threshold,
                                       std::span<const uint8_t> known,
                                       const RecallOptions& options, const HotVectorRows& hot,
                                       const VectorVisitor& vectors,
                                       SweepHolder* holder = nullptr);
// The cosine of the query and a stored vector, the very value the sweep
// computes for it.
double query_cosine(std::span<const float> query, std::span<const float> v);
// Active rows not known yet whose valence has the query's sign and magnitude
// >= 0.4, of importance >= 0.5, passing the filters: the 30 of largest
// |valence| x importance.
std::vector<std::string> valence_sweep_rids(const ScoringCache& cache, double sentiment,
                                            const KnownRid& known, const RecallOptions& options);

// ---- Final selection ----

// One decoded vector (or none) per pool rid, in pool order.
std::vector<std::optional<std::vector<float>>> pool_embeddings(
    std::span<const std::string> pool, const EmbeddingMap& embeddings);

// Maximal marginal relevance over a pool in score order: position 0 first,
// then repeatedly the candidate of greatest 0.7 x score - 0.3 x (its largest
// cosine to those selected), near-duplicates (cosine > 0.98) never. Returns
// pool positions in selection order; fewer than top_k when none is eligible.
std::vector<size_t> mmr_select(std::span<const double> scores,
                               std::span<const std::optional<std::vector<float>>> vectors,
                               size_t top_k);

// ---- Row readers ----

struct TextRow {
  std::string rid;
  std::string text;
  std::string metadata;
};
// Reads the columns "rid", "text" and "metadata" of the current row by name;
// a missing, NULL or non-text column is a database error.
Result<TextRow> read_text_row(const sqlite::Statement& stmt);


// ---- Keyword words and hit lists ----

// Stop words of the keyword search: the cold query's 59, then 14 more.
extern const std::array<std::string_view, 73> KEYWORD_STOP_WORDS;
// Words that make a query speak of a group of people.
extern const std::array<std::string_view, 9> GROUP_WORDS;
struct IrregularVerb {
  std::string_view word;
  std::array<std::string_view, 3> forms;  // unused slots are empty
};
extern const std::array<IrregularVerb, 65> IRREGULAR_VERB_FORMS;
// The first 59 stop words (through "them").
std::span<const std::string_view> cold_query_stop_words();

// The other forms of a lowercase verb form (none for other words).
std::vector<std::string_view> irregular_forms(std::string_view lower);

// The pieces of `text` between non-alphanumeric characters, at least 2 bytes
// long, whose lowercase form is no stop word; spelled as written, in order,
// repeats kept.
std::vector<std::string> query_words(std::string_view text);
std::vector<std::string> cold_query_words(std::string_view text);

// The full-text sources search at most this many distinct words of a query.
// Each word costs a walk of its postings in every statement, so a query of
// every word it holds would cost its length times the matching texts' size;
// the first ones keep that cost flat in the query's length.
inline constexpr size_t kMaxSearchWords = 32;
// The first `limit` distinct words of `words` (exact spelling), in order.
std::vector<std::string> first_distinct_words(const std::vector<std::string>& words,
                                              size_t limit);

// Drops the words that are part of a matched person's name (whole name or
// whitespace-separated part, compared lowercase); keeps all of them when that
// would leave none.
std::vector<std::string> prune_person_names(const std::vector<std::string>& words,
                                            std::span<const GraphIndex::EntityMatch> matches);

// The FTS5 alternatives of one word: the word as a quoted phrase, its stem as
// a quoted prefix term, its irregular forms as quoted phrases. Caller text
// only ever stands inside double quotes (its own quotes removed), so it
// cannot change the expression's syntax. Empty when the word has nothing
// FTS5 could match.
std::vector<std::string> keyword_variants(std::string_view word);
// Whether some cached memory could pass the per-term keyword statement's
// row test: active, of importance above 0.5, of the options' type and
// namespace. When none can, that statement is not run.
bool any_per_term_row(const ScoringCache& cache, const RecallOptions& o);
// One MATCH term of a word: its single variant, or the variants joined by
// " OR " in parentheses. Empty when the word has no variant.
std::string keyword_term(std::string_view word);

// Column 0 of every row as text, in row order; rows that are not valid UTF-8
// text are skipped and a stepping error ends the list.
std::vector<std::string> read_rids(sqlite::Statement& stmt);
// `first` followed by the rids of `second` that `first` did not hold.
std::vector<std::string> merge_hits(std::vector<std::string> first,
                                    const std::vector<std::string>& second);
// The rids not in `known`, in order.
std::vector<std::string> without_known(const std::vector<std::string>& hits, const RidSet& known);

// ---- Graph expansion ----

using EntityWeights = std::unordered_map<std::string, double>;
// lowercase(name) -> 1 / (1 + ln(max(mentions, 1))); a later match of the
// same lowercase name replaces an earlier one.
EntityWeights query_entity_weights(std::span<const GraphIndex::EntityMatch> matches);
GraphIndex::ExpansionMap expansion_map(std::span<const GraphIndex::BfsHit> hits);
// The distinct memories linked to the reached entities, in no defined
// order; the views point into the graph index.
std::vector<std::string_view> linked_memories(const GraphIndex& graph,
                                              std::span<const GraphIndex::BfsHit> hits);
// The same as memory ids, each once, in ascending id order.
std::vector<GraphIndex::MemoryId> linked_memory_ids(const GraphIndex& graph,
                                                    std::span<const GraphIndex::BfsHit> hits);
struct GraphPrior {
  std::string_view rid;
  double prior;
};
// The proximity and the query's weight of each entity one expansion reached,
// by id, so that many memories are weighed against it without name lookups.
class ReachedEntities {
 public:
  using EntityId = GraphIndex::EntityId;
  ReachedEntities(const GraphIndex& graph, const GraphIndex::ExpansionMap& expansion,
                  const EntityWeights& weights);
  // GraphIndex::graph_proximity of a memory linked to these entities.
  double proximity(std::span<const EntityId> linked) const;
  // The linked reached entity the query weighs most (the first of equals in
  // link order), with its weight.
  std::optional<std::pair<EntityId, double>> strongest(std::span<const EntityId> linked) const;
  // At least min(proximity x g x weight x factor, cap) for any linked
  // memory, weight and factor <= 1 (infinite when a NaN value or weight
  // could make a bonus NaN).
  double bonus_cap(double g, double cap) const;

 private:
  struct Reach {
    double value;
    double weight;
  };
  std::vector<std::optional<Reach>> by_id_;  // indexed by entity id
  double max_value_ = 0.0;
  double max_weight_ = 1.0;  // a memory with no weighed entity counts 1
  bool any_nan_ = false;
};
// A memory linked to a reached entity: its slot in the scoring cache
// (nothing: not cached) and its graph proximity.
struct LinkedMemory {
  std::string_view rid;
  std::optional<ScoringCache::Slot> slot;
  double proximity;
};
// The cached memories that pass the status test and the filters, each with
// the prior (0.7 x proximity + 0.3) x importance, in input order.
std::vector<GraphPrior> graph_candidate_priors(std::span<const LinkedMemory> memories,
                                               const ScoringCache& cache,
                                               const RecallOptions& options);
// The `limit` best priors, largest first (NaN after every number), equal
// priors in rid order.
std::vector<GraphPrior> best_graph_priors(std::vector<GraphPrior> priors, size_t limit);

}  // namespace quorbindb::recall
