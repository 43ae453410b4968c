// Graph expansion: the entities the query names (or, without query text,
// those of the best candidates) are expanded two hops through the knowledge
// graph; candidates linked to reached entities gain a bounded bonus, and
// other memories linked to them join as candidates of the graph score.
//
// Lock order: the graph read lock is held for the whole step; under it the
// scoring cache's read lock and a read connection (the writer connection when
// there is no pool) are taken. This cannot deadlock: every writer of the
// graph index takes its write lock only after releasing the writer mutex and
// holds no cache lock or read connection meanwhile, read connections are held
// only by recall's single statements, and nothing takes the graph lock while
// holding the cache lock or a connection.
#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "core/engine/quorbindb.h"
#include "core/engine/recall.h"
#include "core/engine/recall_pipeline.h"
#include "core/knowledge/graph.h"
#include "core/platform/log.h"
#include "core/platform/unicode.h"

namespace quorbindb::recall {

namespace {

constexpr size_t kMaxSeeds = 8;
constexpr size_t kGroupSeedPersons = 15;
constexpr double kMaxGraphBonus = 0.25;

bool is_person(const GraphIndex& graph, const std::string& name) {
  const std::optional<std::string> type = graph.entity_type(name);
  return type && *type == "person";
}

struct Seeds {
  std::vector<std::string> names;
  EntityWeights weights;
  double g = 0.0;  // how much the expansion may move a score
};

Seeds seeds_from_text(const GraphIndex& graph, const std::string& text) {
  Seeds s;
  const auto matches = graph.entity_matches_query(graph::tokenize(text));
  if (!matches.empty()) {
    bool any_person = false;
    for (const auto& m : matches) {
      s.names.push_back(m.name);
      any_person = any_person || m.entity_type == "person";
    }
    s.weights = query_entity_weights(matches);
    s.g = any_person ? 0.2 : (matches.size() == 1 ? 0.12 : 0.15);
  }
  const std::string lower = unicode::to_lowercase(text);
  const bool group = std::any_of(GROUP_WORDS.begin(), GROUP_WORDS.end(), [&](std::string_view w) {
    return lower.find(w) != std::string::npos;
  });
  if (group) {
    auto add = [&](const std::string& name) {
      if (std::find(s.names.begin(), s.names.end(), name) == s.names.end()) s.names.push_back(name);
    };
    if (!s.names.empty()) {
      for (const GraphIndex::BfsHit& hit : graph.expand_bfs(s.names, 2, 50)) {
        if (hit.depth != 0 && is_person(graph, hit.name)) add(hit.name);
      }
    } else {
      const std::vector<std::string> persons = graph.entities_by_type("person");
      for (size_t i = 0; i < persons.size() && i < kGroupSeedPersons; ++i) add(persons[i]);
    }
    s.g = std::max(s.g, 0.2);
  }
  return s;
}

Seeds seeds_from_candidates(const GraphIndex& graph, Pipeline& p) {
  std::vector<std::string> best;
  for (size_t i : p.exact_top(3)) best.emplace_back(p.candidates[i].rid);
  Seeds s;
  s.names = graph.entities_for_memories(best);
  s.g = 0.05;
  return s;
}

// The first linked entity of `rid` that the expansion reached.
std::optional<std::string> first_reached(const GraphIndex& graph, std::string_view rid,
                                         const GraphIndex::ExpansionMap& expansion) {
  for (const std::string& e : graph.entities_for_memory(rid)) {
    if (expansion.contains(e)) return e;
  }
  return std::nullopt;
}

constexpr ScoringCache::Slot kUncached = UINT32_MAX;

// The scoring cache's slot of memory `m` (kUncached when it holds none),
// remembered in the graph's memo as the slot and the count of rids the slot
// had been given then: while that count stands, the slot still holds the
// memory. A plain slot rather than an optional: the loop over every linked
// memory keeps it in a register.
ScoringCache::Slot cached_slot(const GraphIndex& graph, GraphIndex::MemoryId m,
                               const ScoringCache& cache) {
  const uint64_t memo = graph.memo(m);
  if (memo != GraphIndex::kNoMemo) {
    const auto slot = static_cast<ScoringCache::Slot>(memo >> 32);
    if (slot < cache.slot_count() && cache.live(slot) &&
        cache.slot_uses()[slot] == static_cast<uint32_t>(memo)) {
      return slot;
    }
  }
  const std::optional<ScoringCache::Slot> slot = cache.slot_of(graph.memory_rid(m));
  if (!slot) return kUncached;
  graph.set_memo(m, (uint64_t{*slot} << 32) | cache.slot_uses()[*slot]);
  return *slot;
}

}  // namespace

// Step 8.
Status add_graph_candidates(Pipeline& p) {
  log::Span span(log::Level::Debug, "quorbindb::engine::recall", "graph_expansion");
  QuorbinDB& db = p.db;
  const RecallOptions& o = p.options;
  const GraphIndexView graph_view = db.read_graph_index();
  const GraphIndex& graph = graph_view.index();

  Seeds seeds = o.query_text ? seeds_from_text(graph, *o.query_text)
                             : seeds_from_candidates(graph, p);
  if (seeds.names.size() > kMaxSeeds) seeds.names.resize(kMaxSeeds);
  if (seeds.names.empty() || !(seeds.g > 0)) return {};

  const std::vector<GraphIndex::BfsHit> hits = graph.expand_bfs(seeds.names, 2, 30);
  const GraphIndex::ExpansionMap expansion = expansion_map(hits);

  const ReachedEntities reach(graph, expansion, seeds.weights);
  const double bonus_cap = reach.bonus_cap(seeds.g, kMaxGraphBonus);
  const std::vector<GraphIndex::MemoryId> linked = linked_memory_ids(graph, hits);

  // Candidates linked to reached entities: a bonus of at most 0.25, named
  // after the reached entity the query weighs most. The others, if cached,
  // may join by a prior that needs no embedding: the most promising of them.
  const size_t limit = 5 * std::max<size_t>(o.top_k, 1);
  std::vector<std::string> kept;
  {
    const ScoringCacheView cache_view = db.read_scoring_cache();
    const ScoringCache& cache = cache_view.rows();
    const uint32_t consolidated = cache.id_of("consolidated");
    const bool by_slot = p.slots_steady(cache_view);
    std::vector<LinkedMemory> fresh;
    std::vector<TextRef> via_names(graph.entity_count());  // one copy of each name

    // First the memories that need no more than their slot: a held-back one
    // that not even the largest bonus of the call lifts to the floor is
    // passed over before its links are read. Nothing below changes whether
    // another memory is a candidate or held back (a revival touches only its
    // own slot, the floor stays), so passing them over first decides the same.
    struct Visit {
      GraphIndex::MemoryId m;
      ScoringCache::Slot slot;  // kUncached: none
      bool held_back;
    };
    std::vector<Visit> visits;
    for (size_t i = 0; i < linked.size(); ++i) {
      // The memories lie all over the graph's records: ask for them ahead.
      if (i + 16 < linked.size()) graph.prefetch_memo(linked[i + 16], !by_slot);
      const GraphIndex::MemoryId m = linked[i];
      const ScoringCache::Slot slot = cached_slot(graph, m, cache);
      const bool cached = slot != kUncached;
      // The rid is read only when the slot cannot stand for it: it lies
      // elsewhere on the heap, a cache miss per memory.
      const Candidate* c = by_slot ? (cached ? p.at_slot(slot) : nullptr)
                                   : p.find(graph.memory_rid(m));
      const bool held_back = c == nullptr && cached && p.held_back(cache, slot);
      if (held_back && p.held_bound(slot) + bonus_cap < p.floor()) continue;
      visits.push_back(Visit{m, slot, held_back});
    }

    for (size_t i = 0; i < visits.size(); ++i) {
      // A held-back memory may be revived: its row, rid and vector too.
      // Each stage reads what the one before brought near.
      if (i + 16 < visits.size()) {
        graph.prefetch_memory(visits[i + 16].m, !by_slot);
        if (visits[i + 16].held_back) p.prefetch_held(cache, visits[i + 16].slot);
      }
      if (i + 8 < visits.size()) {
        graph.prefetch_memory_entities(visits[i + 8].m);
        if (visits[i + 8].held_back) cache.prefetch_rid(visits[i + 8].slot);
      }
      if (i + 4 < visits.size() && visits[i + 4].held_back) {
        cache.prefetch_rid_chars(visits[i + 4].slot);
      }
      const GraphIndex::MemoryId m = visits[i].m;
      const std::optional<ScoringCache::Slot> slot =
          visits[i].slot == kUncached ? std::nullopt : std::optional(visits[i].slot);
      Candidate* c = by_slot ? p.at_slot(slot) : p.find(graph.memory_rid(m));
      // Only a revival below ends a memory's hold-back, and only its own.
      const bool held_back = visits[i].held_back;
      const std::span<const GraphIndex::EntityId> ids = graph.entity_ids_of(m);
      if (c == nullptr && !held_back) {
        fresh.push_back(LinkedMemory{graph.memory_rid(m), slot, reach.proximity(ids)});
        continue;
      }
      const double prox = reach.proximity(ids);
      if (!(prox > 0)) continue;
      const auto best = reach.strongest(ids);
      const double best_weight = best ? best->second : 1.0;
      const double factor = slot && cache.status_ids()[*slot] == consolidated ? 0.5 : 1.0;
      // Never negative: proximity, g, the entity weights (in (0, 1]) and the
      // factor all are positive. So a held-back candidate whose bound stays
      // below the floor with the bonus stays behind the list's head.
      const double bonus = std::min(prox * seeds.g * best_weight * factor, kMaxGraphBonus);
      assert(bonus >= 0);
      if (held_back) {
        if (p.held_bound(*slot) + bonus < p.floor()) continue;
        c = p.revive(cache_view, *slot);
        if (c == nullptr) continue;
      }
      p.add_graph_bonus(*c, bonus);
      c->graph_proximity = prox;
      if (best) {
        TextRef& name = via_names[best->first];
        if (!name.has_value()) name = p.keep_text(graph.names()[best->first]);
        c->graph_via = name;
      }
    }
    for (const GraphPrior& gp : best_graph_priors(graph_candidate_priors(fresh, cache, o), limit)) {
      kept.emplace_back(gp.rid);
    }
  }
  // Scored by the graph composite instead; every stored vector qualifies.
  return p.add_scored(kept, o.include_consolidated, -std::numeric_limits<double>::infinity(),
                      [&](Candidate& c) {
                        const double prox = graph.graph_proximity(c.rid, expansion);
                        c.score = scoring::graph_composite_parts(p.weights, c.similarity, c.decay,
                                                                 c.recency, c.importance,
                                                                 c.valence, prox, p.sentiment)
                                      .score;
                        c.graph_proximity = prox;
                        c.graph_scored = true;
                        if (auto via = first_reached(graph, c.rid, expansion)) {
                          c.graph_via = p.keep_text(*via);
                        }
                      });
}

}  // namespace quorbindb::recall
