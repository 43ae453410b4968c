#include "core/vector/hnsw.h"

#include "core/platform/crypto.h"


#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <random>

#include "core/base/prefetch.h"
#include "core/vector/distance.h"

namespace quorbindb {

namespace {

inline uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

// Inside the graph code distances are ordering keys: NaN becomes +inf, so a
// plain < ranks it worst (real distances never exceed 2) and heaps keep
// their invariants. Hits turn the key back into NaN.
constexpr double kNanKey = std::numeric_limits<double>::infinity();
inline double to_key(double d) { return std::isnan(d) ? kNanKey : d; }
inline double from_key(double k) {
  return k == kNanKey ? std::numeric_limits<double>::quiet_NaN() : k;
}

size_t saturating_double(size_t k) {
  return k > std::numeric_limits<size_t>::max() / 2 ? std::numeric_limits<size_t>::max() : 2 * k;
}

}  // namespace

// ---------------------------------------------------------------------------
// xoshiro256++

uint64_t Xoshiro256pp::next() {
  const uint64_t result = rotl(s_[0] + s_[3], 23) + s_[0];
  const uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = rotl(s_[3], 45);
  return result;
}

Xoshiro256pp Xoshiro256pp::from_os_entropy() {
  std::array<uint64_t, 4> state{};
  // The all-zero state is a fixed point of the generator; redraw it.
  while (state[0] == 0 && state[1] == 0 && state[2] == 0 && state[3] == 0) {
    uint8_t bytes[32];
    if (!crypto::try_random_bytes(bytes)) {
      // OpenSSL's pool failing is not worth refusing an index over: level
      // draws only need to be unpredictable enough to shape the graph.
      std::random_device rd;
      for (auto& b : bytes) b = static_cast<unsigned char>(rd());
    }
    std::memcpy(state.data(), bytes, sizeof bytes);
  }
  return Xoshiro256pp(state);
}

Xoshiro256pp Xoshiro256pp::from_seed(uint64_t seed) {
  std::array<uint64_t, 4> state{};
  for (uint64_t& word : state) {
    uint64_t z = (seed += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    word = z ^ (z >> 31);
  }
  return Xoshiro256pp(state);
}

// ---------------------------------------------------------------------------
// Scratch space of one search or insert: visited marks as a tag array reset
// in O(1) by bumping the epoch, the two heaps and the lists of a link step.
// Searches run concurrently, so each takes its own from a small pool and
// gives it back, keeping the allocations for the next.

struct HnswIndex::Scratch {
  std::vector<uint16_t> tags;
  uint16_t epoch = 0;
  std::vector<Scored> candidates;
  std::vector<Scored> results;
  std::vector<NodeIndex> fresh;  // a list's unvisited nodes
  std::vector<double> fresh_distances;
  std::vector<double> query_wide;  // the query widened once, compared many times
  // Linking a node.
  std::vector<NodeIndex> entry_points;
  std::vector<NodeIndex> chosen;
  std::vector<NodeIndex> kept;
  std::vector<Scored> pruned;

  void begin(size_t n) {
    if (tags.size() < n) tags.resize(n, 0);
    if (++epoch == 0) {
      std::fill(tags.begin(), tags.end(), 0);
      epoch = 1;
    }
  }
  // True the first time a node is seen in this search.
  bool visit(NodeIndex n) {
    if (tags[n] == epoch) return false;
    tags[n] = epoch;
    return true;
  }
};

class HnswIndex::ScratchPool {
 public:
  class Lease {
   public:
    Lease(ScratchPool& pool, std::unique_ptr<Scratch> s) : pool_(pool), s_(std::move(s)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { pool_.give_back(std::move(s_)); }
    Scratch& operator*() { return *s_; }

   private:
    ScratchPool& pool_;
    std::unique_ptr<Scratch> s_;
  };

  Lease acquire() {
    std::unique_ptr<Scratch> s;
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        s = std::move(free_.back());
        free_.pop_back();
      }
    }
    if (!s) s = std::make_unique<Scratch>();
    return Lease(*this, std::move(s));
  }

 private:
  void give_back(std::unique_ptr<Scratch> s) {
    std::lock_guard lock(mu_);
    free_.push_back(std::move(s));
  }

  std::mutex mu_;
  std::vector<std::unique_ptr<Scratch>> free_;
};

// ---------------------------------------------------------------------------

HnswIndex::HnswIndex(size_t dim, size_t m, size_t ef_construction, size_t ef_search,
                     Xoshiro256pp rng)
    : dim_(dim),
      m_(m),
      m_max0_(2 * m),
      ef_construction_(ef_construction),
      ef_search_(ef_search),
      level_mult_(1.0 / std::log(static_cast<double>(m))),
      rng_(rng),
      // The norm after the links, 8-aligned; the vector right behind it.
      norm_offset_((sizeof(NodeIndex) * (2 * m + 1) + 7) / 8 * 8),
      vector_offset_(norm_offset_ + sizeof(double)),
      record_bytes_((vector_offset_ + dim * sizeof(float) + 7) / 8 * 8),
      dot_(kernels::dot_kernels()),
      scratch_(std::make_unique<ScratchPool>()) {}

HnswIndex HnswIndex::with_params(size_t dim, size_t m, size_t ef_construction,
                                 size_t ef_search, std::optional<uint64_t> level_seed) {
  return HnswIndex(dim, m, ef_construction, ef_search,
                   level_seed ? Xoshiro256pp::from_seed(*level_seed)
                              : Xoshiro256pp::from_os_entropy());
}

HnswIndex::HnswIndex(HnswIndex&&) noexcept = default;
HnswIndex& HnswIndex::operator=(HnswIndex&&) noexcept = default;
HnswIndex::~HnswIndex() = default;

void HnswIndex::reserve(size_t n) {
  records_.reserve(n * record_bytes_);
  // About one node in m reaches layer 1 or above.
  if (m_ > 1) upper_links_.reserve(n / (m_ - 1) * (m_ + 1));
  upper_offset_.reserve(n);
  levels_.reserve(n);
  deleted_.reserve(n);
  ids_.reserve(n);
  id_to_node_.reserve(n);
}

size_t HnswIndex::level_for_draw(uint64_t x, double level_mult) {
  double u = static_cast<double>(x >> 11) * 0x1.0p-53;
  double level = std::floor(-std::log(u) * level_mult);
  // Negated comparison so that +inf (u = 0) and NaN both land on the cap.
  if (!(level < static_cast<double>(kMaxLevel))) return kMaxLevel;
  if (level <= 0.0) return 0;
  return static_cast<size_t>(level);
}

std::optional<HnswIndex::NodeIndex> HnswIndex::node_of(std::string_view id) const {
  auto it = id_to_node_.find(id);
  if (it == id_to_node_.end()) return std::nullopt;
  return it->second;
}

HnswIndex::NodeIndex* HnswIndex::links(NodeIndex n, size_t layer) {
  if (layer == 0) return reinterpret_cast<NodeIndex*>(record(n));
  return upper_links_.data() + upper_offset_[n] + (layer - 1) * (m_ + 1);
}

const HnswIndex::NodeIndex* HnswIndex::links(NodeIndex n, size_t layer) const {
  if (layer == 0) return reinterpret_cast<const NodeIndex*>(record(n));
  return upper_links_.data() + upper_offset_[n] + (layer - 1) * (m_ + 1);
}

std::span<const HnswIndex::NodeIndex> HnswIndex::neighbours(NodeIndex n, size_t layer) const {
  if (n >= node_count() || layer > levels_[n]) return {};
  const NodeIndex* l = links(n, layer);
  return {l + 1, l[0]};
}

inline double HnswIndex::distance_to(const Query& q, NodeIndex n) const {
  double dot = dot_.one(q.values, vector_ptr(n), q.len);
  return to_key(kernels::distance_from_parts(dot, q.sqrt_norm, sqrt_norm(n)));
}

void HnswIndex::distances_to(const Query& q, const NodeIndex* nodes, size_t count,
                             double* out) const {
  double dots[4];
  for (size_t i = 0; i < count; i += 4) {
    const size_t group = std::min<size_t>(4, count - i);
    if (group == 1 && !q.wide) {
      out[i] = distance_to(q, nodes[i]);
      break;
    }
    // Load the next group while this one is compared.
    for (size_t j = i + 4; j < std::min(count, i + 8); ++j) prefetch_vector(nodes[j]);
    // A short last group repeats its last row: one four-row pass costs about
    // what a single comparison does.
    const float* rows[4];
    for (size_t j = 0; j < 4; ++j) rows[j] = vector_ptr(nodes[i + std::min(j, group - 1)]);
    if (q.wide) {
      dot_.four_wide(q.wide, rows, q.len, dots);
    } else {
      dot_.four(q.values, rows, q.len, dots);
    }
    for (size_t j = 0; j < group; ++j) {
      out[i + j] = to_key(kernels::distance_from_parts(dots[j], q.sqrt_norm, sqrt_norm(nodes[i + j])));
    }
  }
}

// The first three lines of a record: its links, for when the node is
// expanded, and its norm and the vector's start, for the comparison about to
// come; distances_to loads the rest a group ahead. Fetching whole vectors up
// front, or only the norm's line, measured no faster; fetching nothing here
// is a tenth slower.
void HnswIndex::prefetch_record(NodeIndex n) const {
  const char* p = reinterpret_cast<const char*>(record(n));
  for (size_t off = 0; off < std::min<size_t>(3 * 64, record_bytes_); off += 64) prefetch(p + off);
}

void HnswIndex::prefetch_vector(NodeIndex n) const {
  const char* p = reinterpret_cast<const char*>(record(n)) + norm_offset_;
  const char* end = reinterpret_cast<const char*>(record(n)) + record_bytes_;
  for (; p < end; p += 64) prefetch(p);
  prefetch(end - 1);
}

// ---------------------------------------------------------------------------
// Building

Status HnswIndex::insert(std::string_view id, std::span<const float> vector) {
  if (vector.size() != dim_) {
    return QuorbinDbError::wrong_length("vector", dim_, vector.size());
  }
  if (auto it = id_to_node_.find(id); it != id_to_node_.end()) {
    NodeIndex n = it->second;
    std::copy(vector.begin(), vector.end(), vector_ptr(n));
    set_sqrt_norm(n, std::sqrt(kernels::sum_squares(vector.data(), dim_)));
    return ok_status();
  }
  if (node_count() >= std::numeric_limits<NodeIndex>::max()) {
    return QuorbinDbError::invalid_input("vector index is full");
  }
  size_t level = level_for_draw(rng_.next(), level_mult_);
  NodeIndex n = add_node(id, vector, level);
  link_new_node(n, level);
  return ok_status();
}

Status HnswIndex::upsert(std::string_view id, std::span<const float> vector) {
  if (vector.size() != dim_) {
    return QuorbinDbError::wrong_length("vector", dim_, vector.size());
  }
  if (auto it = id_to_node_.find(id); it != id_to_node_.end()) {
    NodeIndex old = it->second;
    if (!deleted_[old]) {
      if (dim_ == 0 || std::memcmp(vector_ptr(old), vector.data(), dim_ * sizeof(float)) == 0) {
        return ok_status();
      }
      // Links were chosen for the old vector; keeping them for a new one
      // would leave the node hard to reach, so it moves to a fresh node.
      mark_deleted(old);
    }
  }
  if (node_count() >= std::numeric_limits<NodeIndex>::max()) {
    return QuorbinDbError::invalid_input("vector index is full");
  }
  size_t level = level_for_draw(rng_.next(), level_mult_);
  NodeIndex n = add_node(id, vector, level);
  link_new_node(n, level);
  return ok_status();
}

bool HnswIndex::remove(std::string_view id) {
  auto it = id_to_node_.find(id);
  if (it == id_to_node_.end() || deleted_[it->second]) return false;
  mark_deleted(it->second);
  return true;
}

// A deleted node keeps its links and is still walked through, but a descent
// must start on a live node: from a deleted entry point a node inserted when
// nothing live is near would find no neighbours and stay unreachable.
void HnswIndex::mark_deleted(NodeIndex n) {
  deleted_[n] = 1;
  --live_count_;
  if (entry_point_ == n) elect_entry_point();
}

// The highest live node (the oldest among equals) becomes the entry point and
// the top layer drops to its level; with no live node the index starts over
// as if empty, and the next node inserted becomes the entry point.
void HnswIndex::elect_entry_point() {
  entry_point_.reset();
  max_level_ = 0;
  for (NodeIndex n = 0; n < node_count(); ++n) {
    if (deleted_[n] || (entry_point_ && levels_[n] <= max_level_)) continue;
    entry_point_ = n;
    max_level_ = levels_[n];
  }
}

HnswIndex::NodeIndex HnswIndex::add_node(std::string_view id, std::span<const float> vector,
                                         size_t level) {
  NodeIndex n = static_cast<NodeIndex>(node_count());
  records_.resize(records_.size() + record_bytes_, std::byte{0});
  std::copy(vector.begin(), vector.end(), vector_ptr(n));
  set_sqrt_norm(n, std::sqrt(kernels::sum_squares(vector.data(), dim_)));
  upper_offset_.push_back(upper_links_.size());
  upper_links_.resize(upper_links_.size() + level * (m_ + 1), 0);
  levels_.push_back(static_cast<uint8_t>(level));
  deleted_.push_back(0);
  ids_.emplace_back(id);
  id_to_node_.insert_or_assign(std::string(id), n);
  ++live_count_;
  return n;
}

void HnswIndex::link_new_node(NodeIndex n, size_t level) {
  if (!entry_point_) {
    entry_point_ = n;
    max_level_ = level;
    return;
  }
  auto lease = scratch_->acquire();
  connect_node(n, level, *lease);
  if (level > max_level_) {
    entry_point_ = n;
    max_level_ = level;
  }
}

void HnswIndex::connect_node(NodeIndex node, size_t level, Scratch& scratch) {
  scratch.query_wide.assign(vector_ptr(node), vector_ptr(node) + dim_);
  const Query q{vector_ptr(node), dim_, sqrt_norm(node), scratch.query_wide.data()};

  NodeIndex ep = *entry_point_;
  for (size_t layer = max_level_; layer > level; --layer) ep = greedy_closest(q, ep, layer, scratch);

  std::vector<NodeIndex>& entry_points = scratch.entry_points;
  std::vector<NodeIndex>& chosen = scratch.chosen;
  std::vector<NodeIndex>& kept = scratch.kept;
  std::vector<Scored>& pruned = scratch.pruned;
  entry_points.assign(1, ep);
  for (size_t lc = std::min(level, max_level_) + 1; lc-- > 0;) {
    // Deleted nodes are candidates too: a node whose surroundings were all
    // deleted would otherwise get no links at all.
    search_layer(q, entry_points, ef_construction_, lc, node, Returned::any, scratch);
    const size_t limit = capacity_on(lc);

    // The new node keeps up to m links on every layer; a neighbour's list
    // may fill up to the layer's capacity before it is pruned.
    select_neighbours(scratch.results, m_, chosen);
    NodeIndex* own = links(node, lc);
    own[0] = static_cast<NodeIndex>(chosen.size());
    std::copy(chosen.begin(), chosen.end(), own + 1);

    for (NodeIndex n : chosen) {
      if (levels_[n] >= lc) prefetch(links(n, lc));
    }
    for (NodeIndex n : chosen) {
      if (levels_[n] < lc) continue;
      NodeIndex* list = links(n, lc);
      const size_t count = list[0];
      if (count < limit) {
        list[1 + count] = node;
        list[0] = static_cast<NodeIndex>(count + 1);
        continue;
      }
      // Over-full: rank the links by distance, older links first among equals
      // and the new node last, then select again. Deleted nodes compete like
      // any other: dropping them could cut off live nodes reached through them.
      std::vector<NodeIndex>& ranked = scratch.fresh;
      ranked.assign(list + 1, list + 1 + count);
      ranked.push_back(node);
      scratch.fresh_distances.resize(ranked.size());
      distances_to(Query{vector_ptr(n), dim_, sqrt_norm(n)}, ranked.data(), ranked.size(),
                   scratch.fresh_distances.data());
      pruned.clear();
      for (size_t j = 0; j < ranked.size(); ++j) {
        pruned.push_back({scratch.fresh_distances[j], ranked[j]});
      }
      // Insertion sort: stable, and the list is short.
      for (size_t i = 1; i < pruned.size(); ++i) {
        Scored v = pruned[i];
        size_t j = i;
        for (; j > 0 && v.distance < pruned[j - 1].distance; --j) pruned[j] = pruned[j - 1];
        pruned[j] = v;
      }
      select_neighbours(pruned, limit, kept);
      std::copy(kept.begin(), kept.end(), list + 1);
      list[0] = static_cast<NodeIndex>(kept.size());
    }

    if (chosen.empty()) {
      entry_points.assign(1, ep);
    } else {
      entry_points = chosen;
    }
  }
}

// Picks up to `limit` links from candidates sorted by ascending distance to
// the base node. Taking just the nearest would, on clustered data, spend
// every link inside the node's own cluster once the cluster outgrows the
// list, cutting the clusters apart and leaving searches stranded in the one
// they enter. So a candidate is taken only when it is closer to the base than
// to every link already taken; the others are covered by a link that leads
// towards them.
void HnswIndex::select_neighbours(const std::vector<Scored>& candidates, size_t limit,
                                  std::vector<NodeIndex>& out) const {
  out.clear();
  if (candidates.size() <= limit) {
    for (const Scored& c : candidates) out.push_back(c.node);
    return;
  }
  double d[4];
  for (const Scored& c : candidates) {
    if (out.size() >= limit) break;
    // Compared with the links taken four at a time: a wasted comparison or
    // three after the deciding one cost less than comparing one by one.
    const Query cq{vector_ptr(c.node), dim_, sqrt_norm(c.node)};
    bool diverse = true;
    for (size_t i = 0; diverse && i < out.size(); i += 4) {
      const size_t group = std::min<size_t>(4, out.size() - i);
      distances_to(cq, out.data() + i, group, d);
      for (size_t j = 0; j < group; ++j) {
        if (d[j] < c.distance) {
          diverse = false;
          break;
        }
      }
    }
    if (diverse) out.push_back(c.node);
  }
}

// ---------------------------------------------------------------------------
// Searching

HnswIndex::NodeIndex HnswIndex::greedy_closest(const Query& q, NodeIndex start, size_t layer,
                                               Scratch& scratch) const {
  NodeIndex cur = start;
  double best = distance_to(q, cur);
  for (;;) {
    if (levels_[cur] < layer) return cur;
    const NodeIndex* list = links(cur, layer);
    const size_t count = list[0];
    // Deleted nodes are stepped on like live ones: they only route, and the
    // layer search below never returns them to a caller.
    std::vector<NodeIndex>& next = scratch.fresh;
    std::vector<double>& d = scratch.fresh_distances;
    next.clear();
    for (size_t j = 1; j <= count; ++j) {
      if (list[j] < node_count()) {
        prefetch_record(list[j]);
        next.push_back(list[j]);
      }
    }
    const size_t n_next = next.size();
    d.resize(n_next);
    distances_to(q, next.data(), n_next, d.data());
    bool changed = false;
    for (size_t j = 0; j < n_next; ++j) {
      if (d[j] < best) {
        best = d[j];
        cur = next[j];
        changed = true;
      }
    }
    if (!changed) return cur;
  }
}

void HnswIndex::search_layer(const Query& q, std::span<const NodeIndex> starts, size_t ef,
                             size_t layer, std::optional<NodeIndex> exclude, Returned returned,
                             Scratch& scratch) const {
  // candidates: closest on top; results: farthest on top. Keys are never
  // NaN (see to_key), so a NaN distance is explored last and evicted first.
  auto closer_on_top = [](const Scored& a, const Scored& b) { return b.distance < a.distance; };
  auto farther_on_top = [](const Scored& a, const Scored& b) { return a.distance < b.distance; };
  const NodeIndex excluded = exclude ? *exclude : std::numeric_limits<NodeIndex>::max();
  const bool live_only = returned == Returned::live;
  auto returnable = [&](NodeIndex n) { return n != excluded && !(live_only && deleted_[n]); };
  const size_t nodes = node_count();

  scratch.begin(nodes);
  std::vector<Scored>& candidates = scratch.candidates;
  std::vector<Scored>& results = scratch.results;
  std::vector<NodeIndex>& fresh = scratch.fresh;
  std::vector<double>& fresh_distances = scratch.fresh_distances;
  candidates.clear();
  results.clear();
  fresh.resize(std::max(m_max0_, m_));
  fresh_distances.resize(fresh.size());

  for (NodeIndex e : starts) {
    if (e >= nodes || !scratch.visit(e)) continue;
    double d = distance_to(q, e);
    candidates.push_back({d, e});
    std::push_heap(candidates.begin(), candidates.end(), closer_on_top);
    if (returnable(e)) {
      results.push_back({d, e});
      std::push_heap(results.begin(), results.end(), farther_on_top);
    }
  }

  while (!candidates.empty()) {
    std::pop_heap(candidates.begin(), candidates.end(), closer_on_top);
    const Scored c = candidates.back();
    candidates.pop_back();
    if (!results.empty() && results.size() >= ef && results.front().distance < c.distance) {
      break;
    }
    // The next candidate's list is the next likely miss.
    if (!candidates.empty()) {
      const NodeIndex next = candidates.front().node;
      if (layer == 0 || levels_[next] >= layer) prefetch(links(next, layer));
    }
    if (layer > 0 && levels_[c.node] < layer) continue;

    // The walk is bound by cache misses: take the unvisited links first and
    // start loading their records, then compare them in groups.
    const NodeIndex* list = links(c.node, layer);
    const size_t count = std::min<size_t>(list[0], capacity_on(layer));
    size_t n_fresh = 0;
    for (size_t j = 1; j <= count; ++j) {
      NodeIndex n = list[j];
      if (n >= nodes || !scratch.visit(n)) continue;
      prefetch_record(n);
      fresh[n_fresh++] = n;
    }
    distances_to(q, fresh.data(), n_fresh, fresh_distances.data());
    for (size_t j = 0; j < n_fresh; ++j) {
      const NodeIndex n = fresh[j];
      const double d = fresh_distances[j];
      if (results.size() < ef || (!results.empty() && d < results.front().distance)) {
        candidates.push_back({d, n});
        std::push_heap(candidates.begin(), candidates.end(), closer_on_top);
        if (returnable(n)) {
          results.push_back({d, n});
          std::push_heap(results.begin(), results.end(), farther_on_top);
          if (results.size() > ef) {
            std::pop_heap(results.begin(), results.end(), farther_on_top);
            results.pop_back();
          }
        }
      }
    }
  }

  std::sort_heap(results.begin(), results.end(), farther_on_top);
}

std::vector<VectorHit> HnswIndex::search(std::span<const float> query, size_t k) const {
  const std::vector<NodeHit> nodes = search_nodes(query, k);
  // The hits' ids lie far apart in memory: start loading them all before
  // copying the first.
  for (const NodeHit& h : nodes) prefetch(&ids_[h.node]);
  std::vector<VectorHit> out;
  out.reserve(nodes.size());
  for (const NodeHit& h : nodes) out.push_back({ids_[h.node], h.distance});
  return out;
}

std::vector<HnswIndex::NodeHit> HnswIndex::search_nodes(std::span<const float> query,
                                                        size_t k) const {
  if (k == 0 || live_count_ == 0 || !entry_point_) return {};
  // Dot products run over the positions both vectors have; the query's norm
  // still covers all of it.
  auto lease = scratch_->acquire();
  Scratch& scratch = *lease;
  const size_t len = std::min(query.size(), dim_);
  scratch.query_wide.assign(query.data(), query.data() + len);
  const Query q{query.data(), len, std::sqrt(kernels::sum_squares(query.data(), query.size())),
                scratch.query_wide.data()};

  NodeIndex cur = *entry_point_;
  for (size_t layer = max_level_; layer >= 1; --layer) cur = greedy_closest(q, cur, layer, scratch);
  const NodeIndex start[1] = {cur};
  search_layer(q, start, std::max(ef_search_, saturating_double(k)), 0, std::nullopt,
               Returned::live, scratch);
  std::vector<NodeHit> out;
  out.reserve(std::min(k, scratch.results.size()));
  for (const Scored& s : scratch.results) {
    if (out.size() >= k) break;
    if (deleted_[s.node]) continue;
    out.push_back({s.node, from_key(s.distance)});
  }
  return out;
}

}  // namespace quorbindb
