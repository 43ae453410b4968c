// The scoring cache: per-memory scoring fields of every memory that is not
// tombstoned, so recall scores candidates without a statement per candidate.
//
// A dense table: one slot per cached memory, each field a contiguous column,
// so a sweep reads only the columns it tests. The string fields are interned
// to small ids (a filter is an integer compare); a rid finds its slot through
// an open-addressing index of its hash; freed slots are reused. The map-like surface
// (find, iteration, at) hands out rows by value for code that wants a whole
// row at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error/result.h"
#include "core/base/prefetch.h"
#include "core/base/score_bounds.h"
#include "core/base/string_hash.h"
#include "core/engine/slot_index.h"
#include "core/platform/sqlite.h"

namespace quorbindb {

struct ScoringRow {
  double created_at = 0;
  double importance = 0;
  double half_life = 0;
  double last_access = 0;
  double valence = 0;
  std::string consolidation_status;
  std::string memory_type;
  std::string namespace_;
  uint32_t access_count = 0;
  double certainty = 0;
  std::string domain;
  std::string source;
  std::optional<std::string> emotional_state;
};

// Small ids for the strings of the cache's text fields. Ids are never
// reused, so an id taken once keeps meaning the same string, and a name
// stays where it is for the interner's lifetime (views of it stay valid).
class StringInterner {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;
  uint32_t intern(std::string_view s);
  // The id of `s`, or kNone when it was never interned (so no row holds it).
  uint32_t find(std::string_view s) const;
  const std::string& name(uint32_t id) const { return names_[id]; }

 private:
  std::deque<std::string> names_;
  std::unordered_map<std::string, uint32_t, TransparentStringHash, std::equal_to<>> ids_;
};

class ScoringCache {
 public:
  using Slot = uint32_t;
  using value_type = std::pair<std::string, ScoringRow>;

  // Walks the rows in the order of the rid index (the order a rid-keyed
  // hash map would give), building each row on demand.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = ScoringCache::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = const value_type*;
    using reference = const value_type&;

    const_iterator() = default;
    const value_type& operator*() const { return current(); }
    const value_type* operator->() const { return &current(); }
    const_iterator& operator++() {
      value_.reset();
      ++at_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const const_iterator& other) const { return at_ == other.at_; }
    Slot slot() const { return at_->second; }

   private:
    friend class ScoringCache;
    using IndexIterator =
        std::unordered_map<std::string, Slot, TransparentStringHash,
                           std::equal_to<>>::const_iterator;
    const_iterator(const ScoringCache* cache, IndexIterator at) : cache_(cache), at_(at) {}
    const value_type& current() const;
    const ScoringCache* cache_ = nullptr;
    IndexIterator at_;
    mutable std::optional<value_type> value_;
  };
  using iterator = const_iterator;

  ScoringCache() = default;
  // Slots point at the index's keys, which a move keeps and a copy would not.
  ScoringCache(ScoringCache&&) noexcept = default;
  ScoringCache& operator=(ScoringCache&&) noexcept = default;
  ScoringCache(const ScoringCache&) = delete;
  ScoringCache& operator=(const ScoringCache&) = delete;

  // ---- map-like surface ----
  size_t size() const { return live_count_; }
  bool empty() const { return live_count_ == 0; }
  const_iterator begin() const { return const_iterator(this, index_.begin()); }
  const_iterator end() const { return const_iterator(this, index_.end()); }
  const_iterator find(std::string_view rid) const;
  size_t count(std::string_view rid) const { return slot_of(rid) ? 1 : 0; }
  bool contains(std::string_view rid) const { return slot_of(rid).has_value(); }
  // The row of a cached rid; std::out_of_range when it is not cached.
  ScoringRow at(std::string_view rid) const;
  // Sets the row of `rid`, adding it when new.
  void insert_or_assign(std::string_view rid, const ScoringRow& row);
  // Adds the row unless `rid` is cached; true when added.
  bool emplace(std::string_view rid, const ScoringRow& row);
  // 1 when the rid was cached, else 0.
  size_t erase(std::string_view rid);
  // Changes one row through `fn(ScoringRow&)`; false when not cached.
  template <typename Fn>
  bool update(std::string_view rid, Fn&& fn) {
    const std::optional<Slot> slot = slot_of(rid);
    if (!slot) return false;
    ScoringRow row = row_at(*slot);
    std::forward<Fn>(fn)(row);
    store(*slot, row);
    return true;
  }

  // ---- the columns, indexed by slot ----
  // Slots in use or free; a free slot is not live and holds stale values.
  size_t slot_count() const { return live_.size(); }
  std::optional<Slot> slot_of(std::string_view rid) const;
  // slot_of for each rid of a batch, the lookups overlapped: each is a few
  // cache misses in a row (its index entry, then the rid it names).
  void slots_of(std::span<const std::string_view> rids, std::span<std::optional<Slot>> out) const;
  bool live(Slot s) const { return live_[s] != 0; }
  std::string_view rid(Slot s) const { return *rids_[s]; }
  // Hints that rid(s) is read soon. A rid lives wherever its entry was
  // allocated, so a pass over many slots asks for each one ahead: first its
  // string, then (once that is near) the characters.
  void prefetch_rid(Slot s) const { prefetch(rids_[s]); }
  void prefetch_rid_chars(Slot s) const { prefetch(rids_[s]->data()); }
  // Hints that the row at `s` is read soon, field by field: each column
  // holds it in a line of its own, and a slot far from the last one read
  // costs a cache miss per column.
  void prefetch_row(Slot s) const;
  ScoringRow row_at(Slot s) const;
  std::span<const uint8_t> live_column() const { return live_; }
  // Counts the rids a slot was given, so state kept per slot elsewhere can
  // tell that its slot changed hands (wraps; only equality matters).
  std::span<const uint32_t> slot_uses() const { return slot_uses_; }
  // Grows whenever a slot is given to a rid.
  uint64_t slots_given() const { return slots_given_; }
  std::span<const double> created_at() const { return created_at_; }
  std::span<const double> importance() const { return importance_; }
  std::span<const double> half_life() const { return half_life_; }
  std::span<const double> last_access() const { return last_access_; }
  std::span<const double> valence() const { return valence_; }
  std::span<const double> certainty() const { return certainty_; }
  std::span<const uint32_t> access_count() const { return access_count_; }
  std::span<const uint32_t> status_ids() const { return status_; }
  std::span<const uint32_t> type_ids() const { return memory_type_; }
  std::span<const uint32_t> namespace_ids() const { return namespace_ids_; }
  std::span<const uint32_t> domain_ids() const { return domain_; }
  std::span<const uint32_t> source_ids() const { return source_; }
  // StringInterner::kNone for a row without an emotional state.
  std::span<const uint32_t> emotional_state_ids() const { return emotional_state_; }
  // Each run of kRunSlots slots from slot 0 has the maxima of the score
  // inputs of every row ever stored in it, updates included: an upper bound
  // of each of its rows' inputs that never shrinks, so a sweep can bound a
  // run's scores without reading the rows' columns.
  static constexpr size_t kRunSlots = 64;
  std::span<const scoring::InputMaxima> run_maxima() const { return run_maxima_; }
  // The sum of the live rows' importances and the sum of their magnitudes,
  // added run by run from sums each run keeps of its own rows (summed again
  // whenever one of them changes): the same terms as a pass over the rows,
  // in another order, at the cost of a pass over the runs.
  struct ImportanceTotals {
    double sum = 0.0;
    double magnitude = 0.0;
  };
  ImportanceTotals importance_totals() const;
  // Id of a string in the text columns, kNone when no row ever held it.
  uint32_t id_of(std::string_view s) const { return strings_.find(s); }
  const std::string& text(uint32_t id) const { return strings_.name(id); }

 private:
  static uint64_t hash_of(std::string_view rid) { return TransparentStringHash{}(rid); }
  std::optional<Slot> slot_of(std::string_view rid, uint64_t hash) const {
    return slots_.find(hash, [&](Slot s) { return *rids_[s] == rid; });
  }
  Slot take_slot(std::string_view rid);
  void store(Slot s, const ScoringRow& row);
  void sum_run(Slot s);

  // The rid of each slot: the key in index_, which stays where it is while
  // the entry lives; null for a free slot.
  std::vector<const std::string*> rids_;
  std::vector<uint8_t> live_;
  std::vector<uint32_t> slot_uses_;
  uint64_t slots_given_ = 0;
  std::vector<double> created_at_;
  std::vector<double> importance_;
  std::vector<double> half_life_;
  std::vector<double> last_access_;
  std::vector<double> valence_;
  std::vector<double> certainty_;
  std::vector<uint32_t> access_count_;
  std::vector<uint32_t> status_;
  std::vector<uint32_t> memory_type_;
  std::vector<uint32_t> namespace_ids_;
  std::vector<uint32_t> domain_;
  std::vector<uint32_t> source_;
  std::vector<uint32_t> emotional_state_;
  std::vector<scoring::InputMaxima> run_maxima_;
  std::vector<ImportanceTotals> run_importance_;
  std::vector<Slot> free_;
  size_t live_count_ = 0;
  // The slot of each rid. Its iteration order is the order the rows were
  // always listed in, which the domain hint's wording follows.
  std::unordered_map<std::string, Slot, TransparentStringHash, std::equal_to<>> index_;
  // The same by hash, for lookups: an entry is a few bytes of one table
  // rather than a node of its own.
  SlotIndex slots_;
  StringInterner strings_;
};

// Reads every memory that is not tombstoned; a column of the wrong type fails.
Result<ScoringCache> load_scoring_cache(sqlite::Connection& conn);

}  // namespace quorbindb
