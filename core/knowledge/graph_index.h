// GraphIndex: the in-memory mirror of the knowledge graph (entities, live
// relations as undirected weighted edges, memory-entity links), so recall can
// match, expand and score by graph proximity without SQL.
//
// Entity ids are dense positions in names(), assigned from 0 in order of
// creation and never reused; they do not survive a rebuild. The index never
// removes an entity or an edge: between builds it only grows, except for
// memory links, which unlink_memory drops.
//
// Not synchronised: the engine keeps it behind its graph reader-writer lock
// (read lock for the const members, write lock for the others). Names and rids
// are exact byte strings everywhere (case-sensitive, no trimming).
#pragma once

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/error/result.h"
#include "core/base/prefetch.h"
#include "core/knowledge/graph.h"
#include "core/base/string_hash.h"
#include "core/platform/sqlite.h"

namespace quorbindb {

class GraphIndex {
 public:
  using EntityId = uint32_t;
  // Dense ids of linked memories; a freed id is reused for the next new rid.
  using MemoryId = uint32_t;

  // Lets the maps keyed by std::string be searched with a string_view.
  using StringHash = TransparentStringHash;

  struct Neighbor {
    EntityId id;
    float weight;
  };

  // One entity whose name occurs in a query (entity_matches_query).
  struct EntityMatch {
    std::string name;
    std::string entity_type;
    uint32_t mention_count;
  };

  // One entity reached by expand_bfs; score is the product of the edge
  // weights along the first path found.
  struct BfsHit {
    std::string name;
    uint8_t depth;
    double score;
  };

  // Entity name -> (depth, score), as recall builds it from expand_bfs hits.
  using ExpansionMap =
      std::unordered_map<std::string, std::pair<uint8_t, double>, StringHash, std::equal_to<>>;

  // Loads entities, live edges (duplicates per pair kept, as stored) and the
  // links of known entities. Returns the first SQL or column-read error; the
  // partly built index is dropped.
  static Result<GraphIndex> build_from_db(sqlite::Connection& conn);

  // The id of `name`, created with the given type and count when absent
  // (both ignored when present).
  EntityId ensure_entity(std::string_view name, std::string_view entity_type,
                         uint32_t mention_count);
  // One more mention; an "unknown" type takes the given one, any other stays.
  void add_entity(std::string_view name, std::string_view entity_type);
  // Sets the single undirected edge between two entities; the last weight
  // wins and the entry moves to the end of both adjacency lists.
  void add_edge(std::string_view src, std::string_view dst, float weight);
  // Notes that `name` has a row in the entities table (creating it in the
  // index as ensure_entity does when absent). Only such stored entities are
  // matched against the text of a new memory (stored_mentions).
  void mark_stored(std::string_view name);
  void link_memory(std::string_view rid, std::string_view entity_name);
  void unlink_memory(std::string_view rid);

  std::optional<std::string> entity_type(std::string_view name) const;
  std::vector<std::string> entities_by_type(std::string_view entity_type) const;
  // In link order; empty when the rid has no links.
  std::vector<std::string> entities_for_memory(std::string_view rid) const;
  // The ids of the memory's linked entities, in link order.
  std::span<const EntityId> entity_ids_for_memory(std::string_view rid) const;
  // Distinct names linked to any of the rids, in no defined order.
  std::vector<std::string> entities_for_memories(std::span<const std::string> rids) const;
  std::unordered_set<std::string> memories_for_entities(std::span<const std::string> names) const;
  // Entities whose name tokens occur contiguously in `query_tokens` (from
  // graph::tokenize), in id order.
  std::vector<EntityMatch> entity_matches_query(std::span<const std::string> query_tokens) const;
  // The names of the stored entities whose tokens occur contiguously in
  // `text_tokens` (from graph::tokenize), in id order: found through the
  // names' first words (graph::FirstWordIndex), not a pass over every entity.
  std::vector<std::string> stored_mentions(std::span<const std::string> text_tokens) const;
  bool is_stored(EntityId id) const { return stored_[id] != 0; }
  // Breadth-first from the known seeds (all of them, whatever the limits),
  // then other entities in the order first reached, up to max_results hits
  // and max_depth edges from a seed.
  std::vector<BfsHit> expand_bfs(std::span<const std::string> seeds, uint8_t max_depth,
                                 size_t max_results) const;
  // Largest score / 4^depth over the memory's linked entities in `expansion`;
  // 0 when there is none (or all are negative).
  double graph_proximity(std::string_view rid, const ExpansionMap& expansion) const;
  // One reached entity's share of that: score / 4^depth.
  static double proximity_value(uint8_t depth, double score) {
    return std::ldexp(score, -2 * static_cast<int>(depth));
  }

  // Figures for the engine statistics.
  size_t entity_count() const { return names_.size(); }
  // Adjacency entries / 2: an incrementally set edge counts once, each edge
  // row loaded from the database once.
  size_t edge_count() const;

  // Read access to the fields, indexed by entity id.
  std::optional<EntityId> find(std::string_view name) const;
  const std::vector<std::string>& names() const { return names_; }
  const std::vector<std::vector<Neighbor>>& adjacency() const { return adjacency_; }
  // The rids linked to an entity, in link order.
  std::vector<std::string> entity_memories(EntityId id) const;
  // The same as dense memory ids (entity -> memory postings), and the way back.
  std::span<const MemoryId> entity_postings(EntityId id) const { return entity_postings_[id]; }
  std::optional<MemoryId> memory_id(std::string_view rid) const;
  const std::string& memory_rid(MemoryId m) const { return memory_rids_[m]; }
  std::span<const EntityId> entity_ids_of(MemoryId m) const { return memory_entities_[m]; }
  // Memory ids in use or free: a bound for arrays indexed by memory id.
  size_t memory_id_count() const { return memory_rids_.size(); }
  const std::vector<std::string>& entity_types() const { return entity_types_; }
  const std::vector<uint32_t>& mention_counts() const { return mention_counts_; }

  // Hints that memory `m` is read soon: its memo, then its records, then
  // (once those are near) the list of its entities. Its rid only on request:
  // a reader that finds the memory by its memo never reads it.
  void prefetch_memo(MemoryId m, bool with_rid) const {
    prefetch(&memos_[m]);
    if (with_rid) prefetch(&memory_rids_[m]);
  }
  void prefetch_memory(MemoryId m, bool with_rid) const {
    prefetch(&memory_entities_[m]);
    if (with_rid) prefetch(&memory_rids_[m]);
  }
  void prefetch_memory_entities(MemoryId m) const { prefetch(memory_entities_[m].data()); }

  // One number a reader may keep per memory id (recall keeps where the
  // scoring cache held the memory). kNoMemo until set, and again once the id
  // is freed or given to another rid. Readers sharing the index's read lock
  // may set it at the same time, hence the atomic access.
  static constexpr uint64_t kNoMemo = UINT64_MAX;
  uint64_t memo(MemoryId m) const {
    return std::atomic_ref<uint64_t>(memos_[m]).load(std::memory_order_relaxed);
  }
  void set_memo(MemoryId m, uint64_t value) const {
    std::atomic_ref<uint64_t>(memos_[m]).store(value, std::memory_order_relaxed);
  }

 private:
  std::vector<std::string> names_;
  std::vector<std::vector<Neighbor>> adjacency_;
  // Entity -> linked memory ids, in link order.
  std::vector<std::vector<MemoryId>> entity_postings_;
  std::vector<std::string> entity_types_;
  std::vector<uint32_t> mention_counts_;
  std::unordered_map<std::string, EntityId, StringHash, std::equal_to<>> name_to_id_;
  std::unordered_map<std::string, MemoryId, StringHash, std::equal_to<>> memory_ids_;
  std::vector<std::string> memory_rids_;             // empty for a free id
  std::vector<std::vector<EntityId>> memory_entities_;  // in link order
  std::vector<MemoryId> free_memory_ids_;
  mutable std::vector<uint64_t> memos_;  // by memory id
  MemoryId memory_id_for_link(std::string_view rid);
  // graph::tokenize of each name, kept so query matching does not tokenise
  // every entity name on every recall.
  std::vector<std::vector<std::string>> name_tokens_;
  // By entity id: 1 when the entity has an entities row.
  std::vector<uint8_t> stored_;
  // The stored entities, filed under the first token of their names.
  graph::FirstWordIndex stored_by_first_word_;
};

}  // namespace quorbindb
