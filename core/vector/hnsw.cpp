#include "core/vector/hnsw.h"

#include "core/platform/crypto.h"


#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <random>

#include "core/vector/distance.h"

namespace quorbindb {

namespace {

inline uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

inline void prefetch(const void* p) {
#if defined(__GNUC__)
  __builtin_prefetch(p);
#else
  (void)p;
#endif
}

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
// Visited sets: a tag array per search, reset in O(1) by bumping the epoch.
// Searches run concurrently, so each takes its own array from a small pool.

class HnswIndex::VisitedPool {
 public:
  struct List {
    std::vector<uint16_t> tags;
    uint16_t epoch = 0;

    void reset(size_t n) {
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
    bool seen(NodeIndex n) const { return tags[n] == epoch; }
  };

  class Lease {
   public:
    Lease(VisitedPool& pool, std::unique_ptr<List> list) : pool_(pool), list_(std::move(list)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { pool_.give_back(std::move(list_)); }
    List& operator*() { return *list_; }

   private:
    VisitedPool& pool_;
    std::unique_ptr<List> list_;
  };

  Lease acquire(size_t n) {
    std::unique_ptr<List> list;
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        list = std::move(free_.back());
        free_.pop_back();
      }
    }
    if (!list) list = std::make_unique<List>();
    list->reset(n);
    return Lease(*this, std::move(list));
  }

 private:
  void give_back(std::unique_ptr<List> list) {
    std::lock_guard lock(mu_);
    free_.push_back(std::move(list));
  }

  std::mutex mu_;
  std::vector<std::unique_ptr<List>> free_;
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
      visited_(std::make_unique<VisitedPool>()) {}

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
  data_.reserve(n * dim_);
  sqrt_norms_.reserve(n);
  links0_.reserve(n * (m_max0_ + 1));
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
  if (layer == 0) return links0_.data() + size_t(n) * (m_max0_ + 1);
  return upper_links_.data() + upper_offset_[n] + (layer - 1) * (m_ + 1);
}

const HnswIndex::NodeIndex* HnswIndex::links(NodeIndex n, size_t layer) const {
  if (layer == 0) return links0_.data() + size_t(n) * (m_max0_ + 1);
  return upper_links_.data() + upper_offset_[n] + (layer - 1) * (m_ + 1);
}

std::span<const HnswIndex::NodeIndex> HnswIndex::neighbours(NodeIndex n, size_t layer) const {
  if (n >= node_count() || layer > levels_[n]) return {};
  const NodeIndex* l = links(n, layer);
  return {l + 1, l[0]};
}

inline double HnswIndex::distance_to(const float* query, size_t query_len,
                                     double query_sqrt_norm, NodeIndex n) const {
  double dot = kernels::dot(query, data_.data() + size_t(n) * dim_, query_len);
  return to_key(kernels::distance_from_parts(dot, query_sqrt_norm, sqrt_norms_[n]));
}

void HnswIndex::prefetch_vector(NodeIndex n) const {
  const char* p = reinterpret_cast<const char*>(data_.data() + size_t(n) * dim_);
  const char* end = p + dim_ * sizeof(float);
  for (; p < end; p += 64) prefetch(p);
}

double HnswIndex::distance_between(NodeIndex a, NodeIndex b) const {
  double dot = kernels::dot(data_.data() + size_t(a) * dim_, data_.data() + size_t(b) * dim_, dim_);
  return to_key(kernels::distance_from_parts(dot, sqrt_norms_[a], sqrt_norms_[b]));
}

// ---------------------------------------------------------------------------
// Building

Status HnswIndex::insert(std::string_view id, std::span<const float> vector) {
  if (vector.size() != dim_) {
    return QuorbinDbError::wrong_length("vector", dim_, vector.size());
  }
  if (auto it = id_to_node_.find(id); it != id_to_node_.end()) {
    NodeIndex n = it->second;
    std::copy(vector.begin(), vector.end(), data_.begin() + size_t(n) * dim_);
    sqrt_norms_[n] = std::sqrt(kernels::sum_squares(vector.data(), dim_));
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
      if (dim_ == 0 || std::memcmp(data_.data() + size_t(old) * dim_, vector.data(),
                                   dim_ * sizeof(float)) == 0) {
        return ok_status();
      }
      // Links were chosen for the old vector; keeping them for a new one
      // would leave the node hard to reach, so it moves to a fresh node.
      deleted_[old] = 1;
      --live_count_;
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
  deleted_[it->second] = 1;
  --live_count_;
  return true;
}

HnswIndex::NodeIndex HnswIndex::add_node(std::string_view id, std::span<const float> vector,
                                         size_t level) {
  NodeIndex n = static_cast<NodeIndex>(node_count());
  data_.insert(data_.end(), vector.begin(), vector.end());
  sqrt_norms_.push_back(std::sqrt(kernels::sum_squares(vector.data(), dim_)));
  links0_.resize(links0_.size() + m_max0_ + 1, 0);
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
  connect_node(n, level);
  if (level > max_level_) {
    entry_point_ = n;
    max_level_ = level;
  }
}

void HnswIndex::connect_node(NodeIndex node, size_t level) {
  const float* q = data_.data() + size_t(node) * dim_;
  const double q_norm = sqrt_norms_[node];

  NodeIndex ep = *entry_point_;
  for (size_t layer = max_level_; layer > level; --layer) {
    ep = greedy_closest(q, dim_, q_norm, ep, layer);
  }

  std::vector<NodeIndex> entry_points{ep};
  std::vector<NodeIndex> chosen;
  std::vector<NodeIndex> kept;
  std::vector<Scored> pruned;
  for (size_t lc = std::min(level, max_level_) + 1; lc-- > 0;) {
    std::vector<Scored> w =
        search_layer(q, dim_, q_norm, entry_points, ef_construction_, lc, node);
    const size_t limit = capacity_on(lc);

    // The new node keeps up to m links on every layer; a neighbour's list
    // may fill up to the layer's capacity before it is pruned.
    select_neighbours(w, m_, chosen);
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
      // Over-full: rank the links (dropping deleted nodes) by distance, older
      // links first among equals and the new node last, then select again.
      for (size_t j = 1; j <= count; ++j) prefetch_vector(list[j]);
      pruned.clear();
      for (size_t j = 1; j <= count; ++j) {
        NodeIndex x = list[j];
        if (!deleted_[x]) pruned.push_back({distance_between(n, x), x});
      }
      pruned.push_back({distance_between(n, node), node});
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
  for (const Scored& c : candidates) {
    if (out.size() >= limit) break;
    bool diverse = true;
    for (NodeIndex taken : out) {
      if (distance_between(c.node, taken) < c.distance) {
        diverse = false;
        break;
      }
    }
    if (diverse) out.push_back(c.node);
  }
}

// ---------------------------------------------------------------------------
// Searching

HnswIndex::NodeIndex HnswIndex::greedy_closest(const float* query, size_t query_len,
                                               double query_sqrt_norm, NodeIndex start,
                                               size_t layer) const {
  NodeIndex cur = start;
  double best = distance_to(query, query_len, query_sqrt_norm, cur);
  for (;;) {
    if (levels_[cur] < layer) return cur;
    const NodeIndex* list = links(cur, layer);
    const size_t count = list[0];
    bool changed = false;
    for (size_t j = 1; j <= count; ++j) {
      NodeIndex n = list[j];
      if (n >= node_count() || deleted_[n]) continue;
      double d = distance_to(query, query_len, query_sqrt_norm, n);
      if (d < best) {
        best = d;
        cur = n;
        changed = true;
      }
    }
    if (!changed) return cur;
  }
}

std::vector<HnswIndex::Scored> HnswIndex::search_layer(const float* query, size_t query_len,
                                                       double query_sqrt_norm,
                                                       std::span<const NodeIndex> starts,
                                                       size_t ef, size_t layer,
                                                       std::optional<NodeIndex> exclude) const {
  // candidates: closest on top; results: farthest on top. Keys are never
  // NaN (see to_key), so a NaN distance is explored last and evicted first.
  auto closer_on_top = [](const Scored& a, const Scored& b) { return b.distance < a.distance; };
  auto farther_on_top = [](const Scored& a, const Scored& b) { return a.distance < b.distance; };
  auto returnable = [&](NodeIndex n) { return !deleted_[n] && !(exclude && *exclude == n); };

  auto lease = visited_->acquire(node_count());
  auto& visited = *lease;
  std::vector<Scored> candidates;
  std::vector<Scored> results;
  const size_t expected = std::min(ef, node_count()) + 1;
  candidates.reserve(std::min<size_t>(expected, 1024));
  results.reserve(expected);

  for (NodeIndex e : starts) {
    if (e >= node_count() || !visited.visit(e)) continue;
    double d = distance_to(query, query_len, query_sqrt_norm, e);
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
    if (!candidates.empty() && levels_[candidates.front().node] >= layer) {
      prefetch(links(candidates.front().node, layer));
    }
    if (levels_[c.node] < layer) continue;

    const NodeIndex* list = links(c.node, layer);
    const size_t count = list[0];
    // The walk is bound by cache misses at a hundred thousand vectors: start
    // loading every unvisited neighbour's vector before comparing any.
    for (size_t j = 1; j <= count; ++j) {
      NodeIndex n = list[j];
      if (n < node_count() && !visited.seen(n)) prefetch_vector(n);
    }
    for (size_t j = 1; j <= count; ++j) {
      NodeIndex n = list[j];
      if (n >= node_count() || !visited.visit(n)) continue;
      double d = distance_to(query, query_len, query_sqrt_norm, n);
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
  return results;
}

std::vector<VectorHit> HnswIndex::search(std::span<const float> query, size_t k) const {
  if (k == 0 || live_count_ == 0 || !entry_point_) return {};
  // Dot products run over the positions both vectors have; the query's norm
  // still covers all of it.
  const size_t query_len = std::min(query.size(), dim_);
  const double query_norm = std::sqrt(kernels::sum_squares(query.data(), query.size()));

  NodeIndex cur = *entry_point_;
  for (size_t layer = max_level_; layer >= 1; --layer) {
    cur = greedy_closest(query.data(), query_len, query_norm, cur, layer);
  }
  const NodeIndex start[1] = {cur};
  std::vector<Scored> w = search_layer(query.data(), query_len, query_norm, start,
                                       std::max(ef_search_, saturating_double(k)), 0,
                                       std::nullopt);
  std::vector<VectorHit> out;
  out.reserve(std::min(k, w.size()));
  for (const Scored& s : w) {
    if (out.size() >= k) break;
    if (deleted_[s.node]) continue;
    out.push_back({ids_[s.node], from_key(s.distance)});
  }
  return out;
}

}  // namespace quorbindb
