/*
 * Keeps the knowledge graph in memory as parallel vectors indexed by dense entity id: name,
 * tokens, type, mention count, stored flag, adjacency and postings. A name-to-id map sits beside
 * them, along with a second id space for memories whose freed ids go on a list for reuse. Every
 * path that creates an entity goes through ensure_entity, which grows all per-entity vectors
 * together so they stay the same length. build_from_db loads entities, then live edges, then
 * links. Afterwards add_entity, add_edge, mark_stored, link_memory and unlink_memory keep the
 * index current, while the const members serve recall with name matching, breadth-first expansion
 * and proximity scoring.
 */
#include "core/knowledge/graph_index.h"

#include <algorithm>
#include <cmath>
#include <deque>

#include "core/knowledge/graph.h"
#include "core/knowledge/graph_rows.h"

namespace quorbindb {

namespace {

// Type given to entities created only as edge ends or link targets; add_entity replaces it with
// the first other type it is given.
constexpr std::string_view kUnknownType = "unknown";

// Removes every element matching pred in one pass and keeps the remaining elements in their order.
template <typename T>
void erase_all(std::vector<T>& list, const auto& pred) {
  list.erase(std::remove_if(list.begin(), list.end(), pred), list.end());
}

}  // namespace

GraphIndex::EntityId GraphIndex::ensure_entity(std::string_view name, std::string_view entity_type,
                                               uint32_t mention_count) {
  // An existing name returns its id unchanged, and the given type and count are ignored.
  if (auto it = name_to_id_.find(name); it != name_to_id_.end()) return it->second;
  // The new id is the current size, so ids run 0, 1, 2... in creation order. Every vector pushed
  // below must grow by one here, or a lookup by id would read another entity's data.
  auto id = static_cast<EntityId>(names_.size());
  name_to_id_.emplace(std::string(name), id);
  names_.emplace_back(name);
  adjacency_.emplace_back();
  entity_postings_.emplace_back();
  entity_types_.emplace_back(entity_type);
  mention_counts_.push_back(mention_count);
  // Tokenised once here so matching never re-tokenises names; a name without word characters gets
  // no tokens and never matches.
  name_tokens_.push_back(graph::tokenize(name));
  stored_.push_back(0);
  return id;
}

void GraphIndex::mark_stored(std::string_view name) {
  const EntityId id = ensure_entity(name, kUnknownType, 0);
  // The flag keeps a second call from filing the same name twice in stored_by_first_word_.
  if (stored_[id]) return;
  stored_[id] = 1;
  stored_by_first_word_.add(id, name_tokens_[id]);
}

void GraphIndex::add_entity(std::string_view name, std::string_view entity_type) {
  auto it = name_to_id_.find(name);
  if (it == name_to_id_.end()) {
    // A new entity starts with one mention, the one being added.
    ensure_entity(name, entity_type, 1);
    return;
  }
  EntityId id = it->second;
  ++mention_counts_[id];
  // Only an unknown type is replaced: a name first added as "tech" and later as "person" stays
  // "tech".
  if (entity_types_[id] == kUnknownType && entity_type != kUnknownType)
    entity_types_[id] = std::string(entity_type);
}

void GraphIndex::add_edge(std::string_view src, std::string_view dst, float weight) {
  EntityId a = ensure_entity(src, kUnknownType, 0);
  EntityId b = ensure_entity(dst, kUnknownType, 0);
  // Dropping every entry of the pair first also collapses the duplicates a
  // database build may have loaded for it.
  erase_all(adjacency_[a], [b](const Neighbor& n) { return n.id == b; });
  erase_all(adjacency_[b], [a](const Neighbor& n) { return n.id == a; });
  // Example: add_edge(A, B, 0.5) then add_edge(B, A, 0.8) leaves one entry on each side with
  // weight 0.8, which edge_count counts once.
  adjacency_[a].push_back({b, weight});
  adjacency_[b].push_back({a, weight});
}

GraphIndex::MemoryId GraphIndex::memory_id_for_link(std::string_view rid) {
  // A rid that already has an id keeps it.
  if (auto it = memory_ids_.find(rid); it != memory_ids_.end()) return it->second;
  MemoryId m;
  // A freed id is reused first. unlink_memory already emptied its entity list, so only the rid and
  // memo need resetting; otherwise the three per-memory vectors grow together.
  if (!free_memory_ids_.empty()) {
    m = free_memory_ids_.back();
    free_memory_ids_.pop_back();
    memory_rids_[m] = std::string(rid);
    // Reset so a reader's memo for the previous rid is not taken for this one.
    memos_[m] = kNoMemo;
  } else {
    m = static_cast<MemoryId>(memory_rids_.size());
    memory_rids_.emplace_back(rid);
    memory_entities_.emplace_back();
    memos_.push_back(kNoMemo);
  }
  memory_ids_.emplace(std::string(rid), m);
  return m;
}

void GraphIndex::link_memory(std::string_view rid, std::string_view entity_name) {
  EntityId id = ensure_entity(entity_name, kUnknownType, 0);
  const MemoryId m = memory_id_for_link(rid);
  // A memory is in an entity's postings exactly when the entity is in its list.
  std::vector<EntityId>& ids = memory_entities_[m];
  // A linear scan of this memory's links, so a repeated link changes neither list.
  if (std::find(ids.begin(), ids.end(), id) != ids.end()) return;
  ids.push_back(id);
  entity_postings_[id].push_back(m);
}

void GraphIndex::unlink_memory(std::string_view rid) {
  // An unknown rid is a no-op.
  auto it = memory_ids_.find(rid);
  if (it == memory_ids_.end()) return;
  const MemoryId m = it->second;
  memory_ids_.erase(it);
  // m is removed from each linked entity's postings before its own list is cleared, keeping both
  // directions consistent.
  for (EntityId id : memory_entities_[m])
    erase_all(entity_postings_[id], [m](MemoryId other) { return other == m; });
  memory_entities_[m].clear();
  // The empty rid marks the id as free until the next new rid takes it from the free list.
  memory_rids_[m].clear();
  memos_[m] = kNoMemo;
  free_memory_ids_.push_back(m);
}

std::optional<GraphIndex::MemoryId> GraphIndex::memory_id(std::string_view rid) const {
  auto it = memory_ids_.find(rid);
  if (it == memory_ids_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> GraphIndex::entity_memories(EntityId id) const {
  std::vector<std::string> out;
  // id must be a valid entity id, as the vectors are indexed unchecked.
  out.reserve(entity_postings_[id].size());
  for (MemoryId m : entity_postings_[id]) out.push_back(memory_rids_[m]);
  return out;
}

std::optional<GraphIndex::EntityId> GraphIndex::find(std::string_view name) const {
  auto it = name_to_id_.find(name);
  if (it == name_to_id_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> GraphIndex::entity_type(std::string_view name) const {
  auto id = find(name);
  if (!id) return std::nullopt;
  return entity_types_[*id];
}

std::vector<std::string> GraphIndex::entities_by_type(std::string_view entity_type) const {
  std::vector<std::string> out;
  // A linear pass over every entity, in id order.
  for (size_t id = 0; id < names_.size(); ++id)
    if (entity_types_[id] == entity_type) out.push_back(names_[id]);
  return out;
}

std::vector<std::string> GraphIndex::entities_for_memory(std::string_view rid) const {
  std::vector<std::string> out;
  for (EntityId id : entity_ids_for_memory(rid)) out.push_back(names_[id]);
  return out;
}

std::vector<std::string> GraphIndex::entities_for_memories(
    std::span<const std::string> rids) const {
  std::vector<std::string> out;
  std::unordered_set<EntityId> seen;
  for (const std::string& rid : rids) {
    // The seen set drops an entity linked to several of the rids; names come out in the order
    // first met, rid by rid, then link by link.
    for (EntityId id : entity_ids_for_memory(rid))
      if (seen.insert(id).second) out.push_back(names_[id]);
  }
  return out;
}

std::unordered_set<std::string> GraphIndex::memories_for_entities(
    std::span<const std::string> names) const {
  std::unordered_set<std::string> out;
  for (const std::string& name : names) {
    // Unknown names are skipped; a memory linked to several of the names appears once in the set.
    auto id = find(name);
    if (!id) continue;
    for (MemoryId m : entity_postings_[*id]) out.insert(memory_rids_[m]);
  }
  return out;
}

std::vector<GraphIndex::EntityMatch> GraphIndex::entity_matches_query(
    std::span<const std::string> query_tokens) const {
  std::vector<EntityMatch> out;
  // An empty query or an empty index returns before the token map is built.
  if (query_tokens.empty() || names_.empty()) return out;
  // Built once per query, so each entity costs the occurrences of its rarest token rather than a
  // pass over the query.
  const graph::TokenPlaces places(query_tokens);
  for (size_t id = 0; id < names_.size(); ++id) {
    if (places.contains(name_tokens_[id]))
      out.push_back({names_[id], entity_types_[id], mention_counts_[id]});
  }
  return out;
}

std::vector<std::string> GraphIndex::stored_mentions(
    std::span<const std::string> text_tokens) const {
  std::vector<std::string> out;
  // Only entities passed to mark_stored are filed, so names known just as edge ends or link
  // targets never match here; ids come back ascending.
  for (size_t id : stored_by_first_word_.matches(text_tokens, name_tokens_))
    out.push_back(names_[id]);
  return out;
}

std::vector<GraphIndex::BfsHit> GraphIndex::expand_bfs(std::span<const std::string> seeds,
                                                       uint8_t max_depth,
                                                       size_t max_results) const {
  std::vector<BfsHit> hits;
  if (seeds.empty() || names_.empty()) return hits;

  struct Entry {
    EntityId id;
    uint8_t depth;
    double score;
  };
  std::unordered_set<EntityId> visited;
  std::deque<Entry> queue;

  // Every distinct known seed is a hit, whatever the limits.
  for (const std::string& seed : seeds) {
    auto id = find(seed);
    // Unknown and repeated seeds are skipped; each kept seed scores 1.0 at depth 0.
    if (!id || !visited.insert(*id).second) continue;
    hits.push_back({seed, 0, 1.0});
    queue.push_back({*id, 0, 1.0});
  }

  while (!queue.empty()) {
    Entry e = queue.front();
    queue.pop_front();
    // Depths in the queue never decrease, so once the front reaches max_depth nothing deeper can
    // follow. With max_depth 0 only the seeds come back.
    if (e.depth >= max_depth || hits.size() >= max_results) break;
    for (const Neighbor& n : adjacency_[e.id]) {
      // The first visit wins, even when a later path would score higher.
      if (visited.count(n.id)) continue;
      if (hits.size() >= max_results) break;
      auto depth = static_cast<uint8_t>(e.depth + 1);
      // The score multiplies edge weights along the path. With seed A, edge A-B weight 0.5 and
      // edge B-C weight 0.4, B gets 0.5 at depth 1 and C gets 0.2 at depth 2.
      double score = static_cast<double>(n.weight) * e.score;
      visited.insert(n.id);
      hits.push_back({names_[n.id], depth, score});
      // An entity at max_depth is a hit but is not expanded further.
      if (depth < max_depth) queue.push_back({n.id, depth, score});
    }
  }
  return hits;
}

std::span<const GraphIndex::EntityId> GraphIndex::entity_ids_for_memory(
    std::string_view rid) const {
  auto it = memory_ids_.find(rid);
  // An unknown rid gives an empty span; the span views memory_entities_ and is valid only until
  // the index is next changed.
  if (it == memory_ids_.end()) return {};
  return memory_entities_[it->second];
}

double GraphIndex::graph_proximity(std::string_view rid, const ExpansionMap& expansion) const {
  const std::span<const EntityId> linked = entity_ids_for_memory(rid);
  if (linked.empty() || expansion.empty()) return 0.0;
  // Starting at 0 means a negative value never wins.
  double best = 0.0;
  // The best linked entity counts, not the sum. C above, at depth 2 with score 0.2, gives 0.2 / 16
  // = 0.0125.
  for (EntityId id : linked) {
    auto hit = expansion.find(names_[id]);
    if (hit == expansion.end()) continue;
    auto [depth, score] = hit->second;
    double value = proximity_value(depth, score);
    if (value > best) best = value;
  }
  return best;
}

size_t GraphIndex::edge_count() const {
  size_t entries = 0;
  for (const auto& list : adjacency_) entries += list.size();
  // Each add_edge call or loaded edge row puts one entry on each side, so half the entries counts
  // each once.
  return entries / 2;
}

Result<GraphIndex> GraphIndex::build_from_db(sqlite::Connection& conn) {
  GraphIndex index;

  struct EntityRow {
    std::string name;
    std::string type;
    int64_t mention_count;
  };
  std::vector<EntityRow> entities;
  {
    // Each statement lives only inside its block, so it is finished before the next query is
    // prepared. A failed step or read returns that error, and the local index is dropped.
    QDB_ASSIGN(sqlite::Statement st,
               conn.prepare("SELECT name, entity_type, mention_count FROM entities"));
    while (true) {
      QDB_ASSIGN(bool has_row, st.step());
      if (!has_row) break;
      QDB_ASSIGN(std::string name, graph::read_utf8_text(st, 0));
      QDB_ASSIGN(std::string type, graph::read_utf8_text(st, 1));
      QDB_ASSIGN(int64_t count, graph::read_int64(st, 2));
      entities.push_back({std::move(name), std::move(type), count});
    }
  }
  // Entities come before edges so their stored types and counts are kept; an edge end created
  // first would have fixed the type at unknown.
  for (const EntityRow& row : entities) {
    index.ensure_entity(row.name, row.type, static_cast<uint32_t>(row.mention_count));
    index.mark_stored(row.name);
  }

  struct EdgeRow {
    std::string src;
    std::string dst;
    float weight;
  };
  std::vector<EdgeRow> edges;
  {
    QDB_ASSIGN(sqlite::Statement st,
               conn.prepare("SELECT src, dst, weight FROM edges WHERE tombstoned = 0"));
    while (true) {
      QDB_ASSIGN(bool has_row, st.step());
      if (!has_row) break;
      QDB_ASSIGN(std::string src, graph::read_utf8_text(st, 0));
      QDB_ASSIGN(std::string dst, graph::read_utf8_text(st, 1));
      QDB_ASSIGN(double weight, graph::read_real(st, 2));
      edges.push_back({std::move(src), std::move(dst), static_cast<float>(weight)});
    }
  }
  // No duplicate check here: two live claims between one pair (another
  // relation type, extractor or direction) load as two entries per side.
  for (const EdgeRow& row : edges) {
    // Edge ends without an entities row are created as unknown with zero mentions and are not
    // marked stored.
    EntityId a = index.ensure_entity(row.src, kUnknownType, 0);
    EntityId b = index.ensure_entity(row.dst, kUnknownType, 0);
    // Pushed without the erase that add_edge does; a later add_edge on the pair collapses these
    // duplicates into one entry.
    index.adjacency_[a].push_back({b, row.weight});
    index.adjacency_[b].push_back({a, row.weight});
  }

  std::vector<std::pair<std::string, std::string>> links;
  {
    QDB_ASSIGN(sqlite::Statement st,
               conn.prepare("SELECT memory_rid, entity_name FROM memory_entities"));
    while (true) {
      QDB_ASSIGN(bool has_row, st.step());
      if (!has_row) break;
      QDB_ASSIGN(std::string rid, graph::read_utf8_text(st, 0));
      QDB_ASSIGN(std::string name, graph::read_utf8_text(st, 1));
      links.emplace_back(std::move(rid), std::move(name));
    }
  }
  // Links to names that are neither entities nor ends of a live edge are
  // dropped; the table's primary key already keeps the pairs unique.
  if (!index.names_.empty()) {
    for (auto& [rid, name] : links) {
      auto id = index.find(name);
      if (!id) continue;
      // The table's primary key keeps the pairs unique: no check needed.
      const MemoryId m = index.memory_id_for_link(rid);
      index.memory_entities_[m].push_back(*id);
      index.entity_postings_[*id].push_back(m);
    }
  }
  return index;
}

}  // namespace quorbindb
