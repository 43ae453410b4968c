#include "core/vector/delta_index.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "core/base/prefetch.h"
#include "core/vector/distance.h"

namespace quorbindb {

namespace {

// Index of every rid's newest entry, in list order of those entries: the
// greatest seq wins, the earliest among equal seqs.
std::vector<size_t> newest_entries(const std::vector<DeltaEntry>& list) {
  std::unordered_map<std::string_view, size_t> newest;
  newest.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    auto [it, inserted] = newest.try_emplace(list[i].rid, i);
    if (!inserted && list[i].seq > list[it->second].seq) it->second = i;
  }
  std::vector<size_t> out;
  out.reserve(newest.size());
  for (size_t i = 0; i < list.size(); ++i) {
    auto it = newest.find(list[i].rid);
    if (it->second == i) out.push_back(i);
  }
  return out;
}

void apply_to(HnswIndex& index, const DeltaEntry& e) {
  if (e.tombstoned) {
    index.remove(e.rid);
  } else {
    // Entries were checked against dim on the way in, so this cannot fail.
    (void)index.upsert(e.rid, e.embedding);
  }
}

}  // namespace

DeltaIndex::RebuildTicket::~RebuildTicket() {
  if (owner_ == nullptr) return;
  auto lock = owner_->write_lock();
  owner_->release_ticket_locked(*this);
}

std::shared_lock<std::shared_mutex> DeltaIndex::read_lock() const {
  { std::lock_guard turn(turnstile_); }
  return std::shared_lock(list_mu_);
}

std::unique_lock<std::shared_mutex> DeltaIndex::write_lock() {
  std::lock_guard turn(turnstile_);
  return std::unique_lock(list_mu_);
}

DeltaIndex::DeltaIndex(HnswIndex cold, size_t capacity, std::chrono::seconds max_dirty_age)
    : capacity_(capacity), dim_(cold.dim()), max_dirty_age_(max_dirty_age) {
  cold_.store(std::make_shared<HnswIndex>(std::move(cold)));
  delta_.reserve(std::min<size_t>(capacity, 4096));
}

std::unique_ptr<DeltaIndex> DeltaIndex::from_cold_with_age(HnswIndex cold, size_t capacity,
                                                           std::chrono::seconds max_dirty_age) {
  return std::make_unique<DeltaIndex>(std::move(cold), capacity, max_dirty_age);
}

Status DeltaIndex::append(std::string_view rid, std::span<const float> embedding, uint64_t seq) {
  if (embedding.size() != dim_) {
    return QuorbinDbError::wrong_length("embedding", dim_, embedding.size());
  }
  bool was_empty = false;
  size_t size_after = 0;
  {
    auto lock = write_lock();
    for (const DeltaEntry& e : delta_) {
      if (e.seq == seq && e.rid == rid) return ok_status();
    }
    if (auto d = drained_seq_.find(rid); d != drained_seq_.end() && d->second == seq) {
      return ok_status();
    }
    if (capacity_ == 0) {
      return QuorbinDbError::ingest_queue_full(static_cast<int64_t>(delta_.size()), 0,
                                               kRetryAfterMs);
    }
    if (delta_.size() >= capacity_) drain_locked();
    was_empty = delta_.empty();
    delta_.push_back(DeltaEntry{std::string(rid),
                                std::vector<float>(embedding.begin(), embedding.end()), seq,
                                false});
    size_after = delta_.size();
  }
  note_added(was_empty, size_after);
  return ok_status();
}

bool DeltaIndex::tombstone(std::string_view rid, uint64_t seq) {
  bool was_empty = false;
  size_t size_after = 0;
  {
    auto lock = write_lock();
    for (DeltaEntry& e : delta_) {
      if (!e.tombstoned && e.rid == rid) {
        e.tombstoned = true;
        e.seq = seq;
        return true;
      }
    }
    // With capacity 0 nothing drains: appends are refused there and the
    // list holds only tombstones.
    if (capacity_ > 0 && delta_.size() >= capacity_) drain_locked();
    was_empty = delta_.empty();
    delta_.push_back(DeltaEntry{std::string(rid), {}, seq, true});
    size_after = delta_.size();
  }
  note_added(was_empty, size_after);
  return false;
}

void DeltaIndex::note_added(bool was_empty, size_t size_after) {
  if (was_empty) {
    std::lock_guard lock(dirty_mu_);
    dirty_since_ = std::chrono::steady_clock::now();
  }
  // capacity * 80 / 100 without overflowing for huge capacities.
  const size_t mark = capacity_ / 100 * 80 + capacity_ % 100 * 80 / 100;
  if (size_after >= mark) flush_signal_.notify_one();
}

void DeltaIndex::drain_locked() {
  if (delta_.empty()) return;
  std::shared_ptr<HnswIndex> cold = cold_.load();
  for (size_t i : newest_entries(delta_)) {
    DeltaEntry& e = delta_[i];
    auto d = drained_seq_.find(e.rid);
    if (d != drained_seq_.end() && e.seq <= d->second) continue;
    apply_to(*cold, e);
    if (d == drained_seq_.end()) {
      drained_seq_.emplace(e.rid, e.seq);
    } else {
      d->second = e.seq;
    }
    if (open_tickets_ > 0) journal_.push_back(std::move(e));
  }
  delta_.clear();
}

Result<std::vector<VectorHit>> DeltaIndex::search(std::span<const float> query, size_t k) const {
  if (query.size() != dim_) {
    return QuorbinDbError::wrong_length("query", dim_, query.size());
  }
  if (k == 0) return std::vector<VectorHit>{};

  // The snapshot is read under the list lock: drains change it in place and
  // installs swap it only while holding the lock exclusively, so list and
  // snapshot seen here always belong together.
  auto lock = read_lock();
  std::shared_ptr<HnswIndex> cold = cold_.load();

  std::unordered_set<std::string_view> overridden;  // hidden or superseded rids
  // Hits by reference to their ids (the delta's entries and the snapshot's
  // nodes, both kept by the lock): only those returned are copied.
  struct Ref {
    std::string_view id;
    double distance;
  };
  std::vector<Ref> live;
  for (size_t i : newest_entries(delta_)) {
    const DeltaEntry& e = delta_[i];
    auto d = drained_seq_.find(e.rid);
    if (d != drained_seq_.end() && e.seq <= d->second) continue;
    overridden.insert(e.rid);
    if (!e.tombstoned) live.push_back({e.rid, cosine_distance(query, e.embedding)});
  }

  const size_t cold_k = k > std::numeric_limits<size_t>::max() / 2
                            ? std::numeric_limits<size_t>::max()
                            : 2 * k;
  std::vector<Ref> merged;
  const std::vector<HnswIndex::NodeHit> cold_hits = cold->search_nodes(query, cold_k);
  merged.reserve(cold_hits.size() + live.size());
  for (size_t i = 0; i < cold_hits.size(); ++i) {
    // The ids and their characters lie far apart in memory: ask for each id
    // ahead, then for its characters once the id has arrived.
    if (i + 8 < cold_hits.size()) prefetch(&cold->id_of(cold_hits[i + 8].node));
    if (i + 4 < cold_hits.size()) prefetch(cold->id_of(cold_hits[i + 4].node).data());
    const HnswIndex::NodeHit& hit = cold_hits[i];
    const std::string_view id = cold->id_of(hit.node);
    if (overridden.empty() || !overridden.contains(id)) merged.push_back({id, hit.distance});
  }
  // Cold hits first so that the stable sort keeps them ahead of delta hits
  // at equal distance.
  merged.insert(merged.end(), live.begin(), live.end());
  std::stable_sort(merged.begin(), merged.end(), [](const Ref& a, const Ref& b) {
    return kernels::distance_less(a.distance, b.distance);
  });
  if (merged.size() > k) merged.resize(k);
  std::vector<VectorHit> out;
  out.reserve(merged.size());
  for (const Ref& r : merged) out.push_back({std::string(r.id), r.distance});
  return out;
}

std::vector<std::optional<std::vector<float>>> DeltaIndex::vectors_of(
    std::span<const std::string> rids) const {
  std::vector<std::string_view> views(rids.begin(), rids.end());
  std::vector<std::optional<std::vector<float>>> out(rids.size());
  visit_vectors(views, [&](size_t i, std::span<const float> v) {
    out[i] = std::vector<float>(v.begin(), v.end());
  });
  return out;
}

void DeltaIndex::visit_vectors(
    std::span<const std::string_view> rids,
    const std::function<void(size_t, std::span<const float>)>& visit) const {
  auto lock = read_lock();
  std::shared_ptr<HnswIndex> cold = cold_.load();
  // The newest list change per rid that still counts (same rule as search).
  std::unordered_map<std::string_view, const DeltaEntry*> newest;
  for (size_t i : newest_entries(delta_)) {
    const DeltaEntry& e = delta_[i];
    auto d = drained_seq_.find(e.rid);
    if (d != drained_seq_.end() && e.seq <= d->second) continue;
    newest.emplace(e.rid, &e);
  }
  for (size_t i = 0; i < rids.size(); ++i) {
    if (!newest.empty()) {
      if (auto it = newest.find(rids[i]); it != newest.end()) {
        if (!it->second->tombstoned) visit(i, it->second->embedding);
        continue;
      }
    }
    auto node = cold->node_of(rids[i]);
    if (node && !cold->is_deleted(*node)) visit(i, cold->vector_of(*node));
  }
}

DeltaIndex::RebuildTicket DeltaIndex::begin_rebuild() {
  auto lock = write_lock();
  ++open_tickets_;
  return RebuildTicket(this, journal_base_ + journal_.size());
}

void DeltaIndex::release_ticket_locked(RebuildTicket& ticket) {
  ticket.owner_ = nullptr;
  if (--open_tickets_ == 0) {
    journal_base_ += journal_.size();
    journal_.clear();
  }
}

void DeltaIndex::install_cold(HnswIndex index, RebuildTicket ticket) {
  auto fresh = std::make_shared<HnswIndex>(std::move(index));
  std::shared_ptr<HnswIndex> old;
  {
    auto lock = write_lock();
    if (ticket.owner_ == this) {
      for (size_t j = ticket.start_ - journal_base_; j < journal_.size(); ++j) {
        apply_to(*fresh, journal_[j]);
      }
      release_ticket_locked(ticket);
    }
    old = cold_.exchange(std::move(fresh));
  }
  // `old` is freed here, outside the lock, unless a search still holds it.
}

size_t DeltaIndex::len() const {
  auto lock = read_lock();
  return cold_.load()->live_count() + delta_.size();
}

size_t DeltaIndex::delta_len() const {
  auto lock = read_lock();
  return delta_.size();
}

std::optional<std::chrono::steady_clock::time_point> DeltaIndex::dirty_since() const {
  std::lock_guard lock(dirty_mu_);
  return dirty_since_;
}

}  // namespace quorbindb
