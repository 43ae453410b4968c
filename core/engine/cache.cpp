/*
 * Keeps a column-per-field copy of the scoring fields of every non-tombstoned memory, keyed by
 * rid. StringInterner maps repeated text fields to small ids. ScoringCache hands out slots,
 * reusing freed ones first, and keeps per-run maxima and importance totals updated as rows are
 * stored or erased. load_scoring_cache fills the cache from the memories table. The QuorbinDB
 * methods change it under scoring_cache_lock_ and drop the matching hot vector, taking
 * hot_vectors_lock_ while still holding the cache lock.
 */
#include "core/engine/cache.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <stdexcept>

#include "core/engine/quorbindb.h"

namespace quorbindb {

namespace {
// Column order matches the indexes read in load_scoring_cache; tombstoned memories never enter the
// cache.
constexpr const char* kLoadSql =
    "SELECT rid, created_at, importance, half_life, last_access, valence, consolidation_status, "
    "type, namespace, access_count, certainty, domain, source, emotional_state FROM memories "
    "WHERE consolidation_status != 'tombstoned'";

}  // namespace

// ---- StringInterner ----

uint32_t StringInterner::intern(std::string_view s) {
  // Ids are dense in order of first sight and index names_. Example: interning "a", "b", "a" gives
  // 0, 1, 0.
  if (auto it = ids_.find(s); it != ids_.end()) return it->second;
  const auto id = static_cast<uint32_t>(names_.size());
  names_.emplace_back(s);
  ids_.emplace(std::string(s), id);
  return id;
}

uint32_t StringInterner::find(std::string_view s) const {
  auto it = ids_.find(s);
  // Unlike intern, an unseen string is not added; kNone is returned.
  return it == ids_.end() ? kNone : it->second;
}

// ---- ScoringCache ----

const ScoringCache::value_type& ScoringCache::const_iterator::current() const {
  // Built on the first dereference and kept in value_; it is a copy assembled from the columns,
  // not a live view.
  if (!value_) value_.emplace(at_->first, cache_->row_at(at_->second));
  return *value_;
}

ScoringCache::const_iterator ScoringCache::find(std::string_view rid) const {
  return const_iterator(this, index_.find(rid));
}

ScoringRow ScoringCache::at(std::string_view rid) const {
  const std::optional<Slot> s = slot_of(rid);
  // An absent rid throws, as map::at does.
  if (!s) throw std::out_of_range("rid not in the scoring cache");
  return row_at(*s);
}

std::optional<ScoringCache::Slot> ScoringCache::slot_of(std::string_view rid) const {
  // The hash is computed once and passed to the two-argument overload.
  return slot_of(rid, hash_of(rid));
}

void ScoringCache::slots_of(std::span<const std::string_view> rids,
                            std::span<std::optional<Slot>> out) const {
  constexpr size_t kBatch = 64;
  std::array<uint64_t, kBatch> hashes;
  std::array<std::optional<Slot>, kBatch> guess;
  // out is written at the same index as rids, so it must be at least as long.
  for (size_t start = 0; start < rids.size(); start += kBatch) {
    const size_t n = std::min(kBatch, rids.size() - start);
    const std::span<const std::string_view> batch = rids.subspan(start, n);
    // Each stage asks for what the next one reads, for the whole batch at once.
    for (size_t i = 0; i < n; ++i) {
      hashes[i] = hash_of(batch[i]);
      slots_.prefetch_home(hashes[i]);
    }
    for (size_t i = 0; i < n; ++i) {
      guess[i] = slots_.first_match(hashes[i]);
      if (guess[i]) prefetch(&rids_[*guess[i]]);
    }
    for (size_t i = 0; i < n; ++i) {
      if (guess[i]) prefetch_rid(*guess[i]);
    }
    for (size_t i = 0; i < n; ++i) {
      if (guess[i]) prefetch_rid_chars(*guess[i]);
    }
    for (size_t i = 0; i < n; ++i) {
      const bool confirmed = guess[i] && *rids_[*guess[i]] == batch[i];
      // No entry of its tag: not cached. One of another rid: look again.
      out[start + i] = !guess[i] ? std::nullopt
                       : confirmed ? guess[i]
                                   : slot_of(batch[i], hashes[i]);
    }
  }
}

void ScoringCache::prefetch_row(Slot s) const {
  prefetch(&rids_[s]);
  prefetch(&live_[s]);
  prefetch(&slot_uses_[s]);
  prefetch(&created_at_[s]);
  prefetch(&importance_[s]);
  prefetch(&half_life_[s]);
  prefetch(&last_access_[s]);
  prefetch(&valence_[s]);
  prefetch(&certainty_[s]);
  prefetch(&access_count_[s]);
  prefetch(&status_[s]);
  prefetch(&memory_type_[s]);
  prefetch(&namespace_ids_[s]);
  prefetch(&domain_[s]);
  prefetch(&source_[s]);
  prefetch(&emotional_state_[s]);
}

// Reuses the most recently freed slot. Otherwise it appends a zeroed entry to every column, and
// slots 0, kRunSlots, 2·kRunSlots and so on each open a new run entry.
ScoringCache::Slot ScoringCache::take_slot(std::string_view rid) {
  Slot s;
  if (!free_.empty()) {
    s = free_.back();
    free_.pop_back();
    // A reused slot still holds the old row's values until store overwrites them; both
    // insert_or_assign and emplace call store right after.
    live_[s] = 1;
  } else {
    s = static_cast<Slot>(live_.size());
    if (s % kRunSlots == 0) {
      run_maxima_.emplace_back();
      run_importance_.emplace_back();
    }
    rids_.push_back(nullptr);
    live_.push_back(1);
    slot_uses_.push_back(0);
    for (std::vector<double>* column : {&created_at_, &importance_, &half_life_, &last_access_,
                                        &valence_, &certainty_}) {
      column->push_back(0.0);
    }
    for (std::vector<uint32_t>* column : {&access_count_, &status_, &memory_type_,
                                          &namespace_ids_, &domain_, &source_,
                                          &emotional_state_}) {
      column->push_back(0);
    }
  }
  // rids_[s] points at the key string held by index_.
  rids_[s] = &index_.emplace(std::string(rid), s).first->first;
  slots_.insert(hash_of(rid), s);
  // Counts how many times this slot has been handed out.
  ++slot_uses_[s];
  ++slots_given_;
  ++live_count_;
  return s;
}

void ScoringCache::store(Slot s, const ScoringRow& row) {
  created_at_[s] = row.created_at;
  importance_[s] = row.importance;
  half_life_[s] = row.half_life;
  last_access_[s] = row.last_access;
  valence_[s] = row.valence;
  certainty_[s] = row.certainty;
  // The new values are fed to the run's maxima; its importance totals are then recomputed by
  // sum_run.
  run_maxima_[s / kRunSlots].add(row.importance, row.half_life, row.last_access, row.created_at,
                                 row.valence);
  sum_run(s);
  access_count_[s] = row.access_count;
  status_[s] = strings_.intern(row.consolidation_status);
  memory_type_[s] = strings_.intern(row.memory_type);
  namespace_ids_[s] = strings_.intern(row.namespace_);
  domain_[s] = strings_.intern(row.domain);
  source_[s] = strings_.intern(row.source);
  emotional_state_[s] =
      row.emotional_state ? strings_.intern(*row.emotional_state) : StringInterner::kNone;
}

void ScoringCache::sum_run(Slot s) {
  // Slot s belongs to run s / kRunSlots, starting at slot s - s % kRunSlots. The last run is
  // clipped at live_.size(), and dead slots are skipped, so freed slots drop out of the totals.
  const size_t first = s - s % kRunSlots;
  const size_t end = std::min(first + kRunSlots, live_.size());
  ImportanceTotals totals;
  for (size_t i = first; i < end; ++i) {
    if (!live_[i]) continue;
    totals.sum += importance_[i];
    totals.magnitude += std::fabs(importance_[i]);
  }
  run_importance_[s / kRunSlots] = totals;
}

ScoringCache::ImportanceTotals ScoringCache::importance_totals() const {
  ImportanceTotals totals;
  // Cost grows with the number of runs, not of rows.
  for (const ImportanceTotals& run : run_importance_) {
    totals.sum += run.sum;
    totals.magnitude += run.magnitude;
  }
  return totals;
}

ScoringRow ScoringCache::row_at(Slot s) const {
  ScoringRow row;
  row.created_at = created_at_[s];
  row.importance = importance_[s];
  row.half_life = half_life_[s];
  row.last_access = last_access_[s];
  row.valence = valence_[s];
  row.certainty = certainty_[s];
  row.access_count = access_count_[s];
  row.consolidation_status = strings_.name(status_[s]);
  row.memory_type = strings_.name(memory_type_[s]);
  row.namespace_ = strings_.name(namespace_ids_[s]);
  row.domain = strings_.name(domain_[s]);
  row.source = strings_.name(source_[s]);
  // kNone means no emotional state, so the optional stays empty.
  if (emotional_state_[s] != StringInterner::kNone) {
    row.emotional_state = strings_.name(emotional_state_[s]);
  }
  return row;
}

void ScoringCache::insert_or_assign(std::string_view rid, const ScoringRow& row) {
  const std::optional<Slot> s = slot_of(rid);
  // A cached rid is overwritten in its own slot; a new rid takes a slot first.
  store(s ? *s : take_slot(rid), row);
}

bool ScoringCache::emplace(std::string_view rid, const ScoringRow& row) {
  // Unlike insert_or_assign, an existing row is left unchanged and false is returned.
  if (slot_of(rid)) return false;
  store(take_slot(rid), row);
  return true;
}

size_t ScoringCache::erase(std::string_view rid) {
  auto it = index_.find(rid);
  if (it == index_.end()) return 0;
  const Slot s = it->second;
  // hash_of uses the caller's rid, so it stays valid after the index entry goes.
  slots_.erase(hash_of(rid), s);
  index_.erase(it);
  live_[s] = 0;
  // Cleared because the string it pointed at was erased from index_ just above.
  rids_[s] = nullptr;
  free_.push_back(s);
  --live_count_;
  // The column values stay in place, but live_ is 0, so the recomputed totals exclude this slot.
  sum_run(s);
  return 1;
}

Result<ScoringCache> load_scoring_cache(sqlite::Connection& conn) {
  QDB_ASSIGN(sqlite::Statement stmt, conn.prepare(kLoadSql));
  ScoringCache cache;
  for (;;) {
    QDB_ASSIGN(bool row, stmt.step());
    if (!row) break;
    QDB_ASSIGN(std::string rid, stmt.get_text(0));
    ScoringRow r;
    QDB_ASSIGN(r.created_at, stmt.get_real(1));
    QDB_ASSIGN(r.importance, stmt.get_real(2));
    QDB_ASSIGN(r.half_life, stmt.get_real(3));
    QDB_ASSIGN(r.last_access, stmt.get_real(4));
    QDB_ASSIGN(r.valence, stmt.get_real(5));
    QDB_ASSIGN(r.consolidation_status, stmt.get_text(6));
    QDB_ASSIGN(r.memory_type, stmt.get_text(7));
    QDB_ASSIGN(r.namespace_, stmt.get_text(8));
    QDB_ASSIGN(int64_t access_count, stmt.get_int64(9));
    // Keeps the low 32 bits of the stored count.
    r.access_count = static_cast<uint32_t>(static_cast<uint64_t>(access_count));
    QDB_ASSIGN(r.certainty, stmt.get_real(10));
    QDB_ASSIGN(r.domain, stmt.get_text(11));
    QDB_ASSIGN(r.source, stmt.get_text(12));
    QDB_ASSIGN(r.emotional_state, stmt.get_optional_text(13));
    // When rows repeat a rid, the last one read wins.
    cache.insert_or_assign(rid, r);
  }
  return cache;
}

void QuorbinDB::cache_insert(std::string rid, ScoringRow row) {
  WriterLock lock(scoring_cache_lock_);
  scoring_cache_.insert_or_assign(rid, row);
  // Dropping the hot vector makes later reads fetch it again; this runs under the cache's writer
  // lock.
  forget_hot_vector(rid);
}

HotVectorsView QuorbinDB::read_hot_vectors(const ScoringCache& cache) const {
  bool stale = false;
  {
    ReaderLock lock(hot_vectors_lock_);
    // The staleness test takes only the shared lock; the rebuild takes the exclusive one and reads
    // vectors for the requested rids from vec_index_.
    stale = hot_vectors_.stale(cache);
  }
  if (stale) {
    WriterLock lock(hot_vectors_lock_);
    const DeltaIndex& index = *vec_index_;
    hot_vectors_.sync(cache, [&index](std::span<const std::string_view> rids,
                                      const std::function<void(size_t, std::span<const float>)>&
                                          visit) { index.visit_vectors(rids, visit); });
  }
  return HotVectorsView(*this);
}

void QuorbinDB::fill_hot_vectors() {
  // Syncs hot vectors against the current cache rows and discards the returned view.
  const ScoringCacheView view = read_scoring_cache();
  (void)read_hot_vectors(view.rows());
}

void QuorbinDB::note_vector_change(std::string_view rid) {
  // A reader lock is enough, since the scoring cache is only read; forget_hot_vector takes the
  // hot-vector lock itself.
  ReaderLock lock(scoring_cache_lock_);
  forget_hot_vector(rid);
}

// Needs scoring_cache_lock_ held by the caller, as both callers do; a rid not in the cache has no
// hot vector to drop.
void QuorbinDB::forget_hot_vector(std::string_view rid) {
  const std::optional<ScoringCache::Slot> slot = scoring_cache_.slot_of(rid);
  if (!slot) return;
  WriterLock lock(hot_vectors_lock_);
  hot_vectors_.forget(*slot);
}

void QuorbinDB::cache_remove(const std::string& rid) {
  WriterLock lock(scoring_cache_lock_);
  // The counter rises only when a row was actually erased.
  if (scoring_cache_.erase(rid) > 0) ++scoring_cache_removals_;
}

void QuorbinDB::cache_mark_consolidated(const std::string& rid, double factor) {
  WriterLock lock(scoring_cache_lock_);
  scoring_cache_.update(rid, [factor](ScoringRow& row) {
    row.consolidation_status = "consolidated";
    // Example: factor 0.5 takes importance 0.8 to 0.4.
    row.importance *= factor;
  });
}

}  // namespace quorbindb
