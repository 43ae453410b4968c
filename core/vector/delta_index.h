// DeltaIndex: the vector index the engine queries. A short list of recent
// changes (vectors appended, rids tombstoned) sits in front of an HnswIndex
// snapshot; a search compares the list by brute force, searches the
// snapshot, and merges the two so the newest change of every rid wins.
//
// The list is bounded: when an append or a new tombstone entry finds it at
// capacity, the list is first drained into the snapshot (live entries
// linked in, tombstoned rids marked deleted) under the list's write lock, so
// no reader ever sees an entry gone from the list but not yet in the graph.
// Only a capacity of 0 refuses appends.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error/result.h"
#include "core/vector/hnsw.h"

namespace quorbindb {

struct DeltaEntry {
  std::string rid;
  std::vector<float> embedding;  // empty in a tombstone entry
  uint64_t seq = 0;              // the engine's write sequence number of the change
  bool tombstoned = false;
};

class DeltaIndex {
 public:
  static constexpr uint64_t kRetryAfterMs = 50;

  // Marks a snapshot build in progress. A snapshot read from the database
  // cannot know about changes drained while it was being built; the ticket
  // lets install_cold apply those again. Take it before the build reads the
  // database and hand it to install_cold; dropping it abandons the build.
  class RebuildTicket {
   public:
    RebuildTicket(RebuildTicket&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), start_(other.start_) {}
    RebuildTicket& operator=(RebuildTicket&&) = delete;
    RebuildTicket(const RebuildTicket&) = delete;
    ~RebuildTicket();

   private:
    friend class DeltaIndex;
    RebuildTicket(DeltaIndex* owner, uint64_t start) : owner_(owner), start_(start) {}
    DeltaIndex* owner_;
    uint64_t start_;  // journal position when the build began
  };

  // A delta index around `cold`, with dim taken from it.
  DeltaIndex(HnswIndex cold, size_t capacity, std::chrono::seconds max_dirty_age);
  static std::unique_ptr<DeltaIndex> from_cold_with_age(HnswIndex cold, size_t capacity,
                                                        std::chrono::seconds max_dirty_age);

  DeltaIndex(const DeltaIndex&) = delete;
  DeltaIndex& operator=(const DeltaIndex&) = delete;

  // Adds a live entry. InvalidInput "embedding dimension mismatch: expected
  // {dim}, got {len}" for a vector of another length; IngestQueueFull only
  // when the capacity is 0. The same (rid, seq) twice changes nothing.
  Status append(std::string_view rid, std::span<const float> embedding, uint64_t seq);

  // Hides a rid: marks its first live list entry tombstoned with this seq
  // (true), or adds a tombstone entry (false). Never fails.
  bool tombstone(std::string_view rid, uint64_t seq);

  // The k nearest rids by cosine distance, ascending (NaN last). InvalidInput
  // "query dimension mismatch: expected {dim}, got {len}" for a query of
  // another length.
  Result<std::vector<VectorHit>> search(std::span<const float> query, size_t k) const;

  // The current vector of each rid as a search would see it (the newest list
  // change, else the snapshot), or nothing for a hidden or unknown rid. Lets
  // callers skip reading vectors the index already holds in memory.
  std::vector<std::optional<std::vector<float>>> vectors_of(
      std::span<const std::string> rids) const;
  // The same vectors without copies: visit(i, vector) for each rid i the
  // index holds, under the read lock, so `visit` must not call the index.
  void visit_vectors(std::span<const std::string_view> rids,
                     const std::function<void(size_t, std::span<const float>)>& visit) const;

  RebuildTicket begin_rebuild();
  // Makes a newly built index the snapshot, after applying to it whatever
  // was drained since `ticket` was taken. The list is kept.
  void install_cold(HnswIndex index, RebuildTicket ticket);

  // The snapshot's live count plus the list's entries.
  size_t len() const;
  // The list's entries, tombstone entries included.
  size_t delta_len() const;

  size_t dim() const { return dim_; }
  size_t capacity() const { return capacity_; }
  std::chrono::seconds max_dirty_age() const { return max_dirty_age_; }
  // When the list last went from empty to non-empty.
  std::optional<std::chrono::steady_clock::time_point> dirty_since() const;

 private:
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };

  // The list lock. A writer first passes a turnstile that readers pass too:
  // glibc's reader-writer lock prefers readers, so back-to-back searches
  // would otherwise keep an append waiting indefinitely.
  std::shared_lock<std::shared_mutex> read_lock() const;
  std::unique_lock<std::shared_mutex> write_lock();

  // Both need the list lock held exclusively.
  void drain_locked();
  void release_ticket_locked(RebuildTicket& ticket);
  // Bookkeeping after an entry was added, outside the list lock.
  void note_added(bool was_empty, size_t size_after);

  std::atomic<std::shared_ptr<HnswIndex>> cold_;
  mutable std::mutex turnstile_;
  mutable std::shared_mutex list_mu_;
  std::vector<DeltaEntry> delta_;
  // Per rid, the seq of the newest change drained into the snapshot. A list
  // entry counts only when newer, as it would have in an undrained list.
  std::unordered_map<std::string, uint64_t, StringHash, std::equal_to<>> drained_seq_;
  // Changes drained while a rebuild ticket is open; journal_[0] has the
  // absolute position journal_base_.
  std::vector<DeltaEntry> journal_;
  uint64_t journal_base_ = 0;
  size_t open_tickets_ = 0;

  const size_t capacity_;
  const size_t dim_;
  const std::chrono::seconds max_dirty_age_;
  mutable std::mutex dirty_mu_;
  std::optional<std::chrono::steady_clock::time_point> dirty_since_;
  // Notified at 80 % of capacity; a consumer may wait on it with dirty_mu_.
  std::condition_variable flush_signal_;
};

}  // namespace quorbindb
