// HnswIndex: approximate nearest-neighbour graph over float vectors under
// cosine distance, keyed by string id (a rid). Built by one thread, then
// searched concurrently; a search only reads.
//
// A new node links to up to m of the candidates found for it on each layer,
// and a neighbour's list is pruned once it exceeds m (2m on layer 0). Both
// choices keep a candidate only when it is closer to the node than to every
// link already kept, so clusters stay connected to each other.
//
// Storage is flat: one fixed-stride record per node holding its layer-0 link
// list, the square root of its norm and its vector side by side, so that
// reaching a node and comparing with it touch the same few cache lines; the
// upper layers' lists sit in a second array. A search makes no virtual call
// and reuses its scratch space (visited marks cleared by bumping an epoch).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error/result.h"
#include "core/base/string_hash.h"
#include "core/vector/distance.h"
#include "core/vector/page_allocator.h"

namespace quorbindb {

// One search hit: an id and its cosine distance to the query.
struct VectorHit {
  std::string id;
  double distance = 0.0;

  bool operator==(const VectorHit&) const = default;
};

// xoshiro256++: the generator of the level draws.
class Xoshiro256pp {
 public:
  explicit Xoshiro256pp(const std::array<uint64_t, 4>& state) : s_(state) {}
  // Seeded with 32 bytes from the operating system's secure random source.
  static Xoshiro256pp from_os_entropy();
  // A reproducible state spread from one 64-bit seed (splitmix64).
  static Xoshiro256pp from_seed(uint64_t seed);

  uint64_t next();
  const std::array<uint64_t, 4>& state() const { return s_; }

 private:
  std::array<uint64_t, 4> s_;
};

class HnswIndex {
 public:
  using NodeIndex = uint32_t;
  static constexpr size_t kMaxLevel = 32;

  // An empty index; m_max0 = 2 m, level_mult = 1 / ln(m). Level draws come
  // from the operating system's entropy unless `level_seed` fixes them, so
  // tests can build the same graph twice.
  static HnswIndex with_params(size_t dim, size_t m, size_t ef_construction, size_t ef_search,
                               std::optional<uint64_t> level_seed = std::nullopt);

  HnswIndex(HnswIndex&&) noexcept;
  HnswIndex& operator=(HnswIndex&&) noexcept;
  ~HnswIndex();

  // Room for n nodes, so that a build of known size does not reallocate.
  void reserve(size_t n);

  // Replaces the state of the level draws, so that a build can be repeated
  // exactly (tests and benchmarks); the engine keeps the secure seed.
  void seed_levels(const std::array<uint64_t, 4>& state) { rng_ = Xoshiro256pp(state); }

  // Adds a vector under an id. An id already present keeps its node, links
  // and level and only takes the new vector. A vector whose length is not
  // dim is refused with InvalidInput (callers are expected to rule it out).
  Status insert(std::string_view id, std::span<const float> vector);

  // At most k (id, distance) pairs in ascending distance; never fails. A
  // query of another length is compared on the common positions with its
  // own full norm, as cosine_distance does.
  std::vector<VectorHit> search(std::span<const float> query, size_t k) const;
  // The same hits as nodes (id_of names them), for a caller that keeps only
  // some of them and need not copy every id.
  struct NodeHit {
    NodeIndex node;
    double distance;
  };
  std::vector<NodeHit> search_nodes(std::span<const float> query, size_t k) const;

  // Changes after the build, used when recent changes are folded into a
  // snapshot. upsert makes id live with this vector: a live node with the
  // very same vector is left alone; otherwise any live node of the id is
  // marked deleted and a fresh node is linked, so the graph around it fits
  // the new vector. remove marks the id's node deleted: searches still walk
  // through it but never return it, and new nodes may link to it. Returns
  // whether a live node was removed. The entry point is always live: when it
  // is deleted the highest live node takes its place.
  Status upsert(std::string_view id, std::span<const float> vector);
  bool remove(std::string_view id);

  size_t dim() const { return dim_; }
  size_t m() const { return m_; }
  size_t m_max0() const { return m_max0_; }
  size_t ef_construction() const { return ef_construction_; }
  size_t ef_search() const { return ef_search_; }
  double level_mult() const { return level_mult_; }
  size_t max_level() const { return max_level_; }
  size_t live_count() const { return live_count_; }
  size_t node_count() const { return ids_.size(); }
  std::optional<NodeIndex> entry_point() const { return entry_point_; }

  // Read access to the graph, for invariant checks.
  const std::string& id_of(NodeIndex n) const { return ids_[n]; }
  size_t level_of(NodeIndex n) const { return levels_[n]; }
  bool is_deleted(NodeIndex n) const { return deleted_[n] != 0; }
  std::span<const float> vector_of(NodeIndex n) const { return {vector_ptr(n), dim_}; }
  std::span<const NodeIndex> neighbours(NodeIndex n, size_t layer) const;
  std::optional<NodeIndex> node_of(std::string_view id) const;

  // The level for one 64-bit draw: floor(-ln(U) * level_mult) with
  // U = (x >> 11) * 2^-53, saturating, capped at kMaxLevel.
  static size_t level_for_draw(uint64_t x, double level_mult);

 private:
  struct Scored {
    double distance;
    NodeIndex node;
  };
  // A query: its values, how many of them meet a node's, sqrt of its norm,
  // and optionally the same values widened to double for the batch kernel.
  struct Query {
    const float* values;
    size_t len;
    double sqrt_norm;
    const double* wide = nullptr;
  };
  struct Scratch;
  class ScratchPool;
  using StringHash = TransparentStringHash;

  HnswIndex(size_t dim, size_t m, size_t ef_construction, size_t ef_search, Xoshiro256pp rng);

  NodeIndex add_node(std::string_view id, std::span<const float> vector, size_t level);
  void mark_deleted(NodeIndex n);
  void elect_entry_point();
  void link_new_node(NodeIndex node, size_t level);
  void connect_node(NodeIndex node, size_t level, Scratch& scratch);
  void select_neighbours(const std::vector<Scored>& candidates, size_t limit,
                         std::vector<NodeIndex>& out) const;
  // Which nodes a layer search may return: callers see live nodes only, the
  // builder also the deleted ones it links through.
  enum class Returned { live, any };
  // Leaves the layer's nearest in scratch.results, by ascending distance.
  void search_layer(const Query& q, std::span<const NodeIndex> starts, size_t ef, size_t layer,
                    std::optional<NodeIndex> exclude, Returned returned, Scratch& scratch) const;
  NodeIndex greedy_closest(const Query& q, NodeIndex start, size_t layer, Scratch& scratch) const;

  double distance_to(const Query& q, NodeIndex n) const;
  // Distances from q to nodes[i] for i < count, into out.
  void distances_to(const Query& q, const NodeIndex* nodes, size_t count, double* out) const;
  void prefetch_record(NodeIndex n) const;
  void prefetch_vector(NodeIndex n) const;

  // A node's record: [count, links of layer 0 ...][pad][sqrt norm][vector].
  const std::byte* record(NodeIndex n) const { return records_.data() + size_t(n) * record_bytes_; }
  std::byte* record(NodeIndex n) { return records_.data() + size_t(n) * record_bytes_; }
  const float* vector_ptr(NodeIndex n) const {
    return reinterpret_cast<const float*>(record(n) + vector_offset_);
  }
  float* vector_ptr(NodeIndex n) { return reinterpret_cast<float*>(record(n) + vector_offset_); }
  double sqrt_norm(NodeIndex n) const {
    return *reinterpret_cast<const double*>(record(n) + norm_offset_);
  }
  void set_sqrt_norm(NodeIndex n, double v) {
    *reinterpret_cast<double*>(record(n) + norm_offset_) = v;
  }
  // Link list of a node on a layer: slot 0 holds the count, then the links.
  NodeIndex* links(NodeIndex n, size_t layer);
  const NodeIndex* links(NodeIndex n, size_t layer) const;
  size_t capacity_on(size_t layer) const { return layer == 0 ? m_max0_ : m_; }

  size_t dim_;
  size_t m_;
  size_t m_max0_;
  size_t ef_construction_;
  size_t ef_search_;
  double level_mult_;
  size_t max_level_ = 0;
  size_t live_count_ = 0;
  std::optional<NodeIndex> entry_point_;
  Xoshiro256pp rng_;

  // Record layout, fixed by dim and m at construction.
  size_t norm_offset_;
  size_t vector_offset_;
  size_t record_bytes_;
  kernels::DotKernels dot_;  // the widest this CPU runs

  // Node n's record at n * record_bytes.
  std::vector<std::byte, HugePageAllocator<std::byte>> records_;
  std::vector<NodeIndex> upper_links_; // lists of layers 1..level, m + 1 slots each
  std::vector<size_t> upper_offset_;   // node n's first upper slot
  std::vector<uint8_t> levels_;
  std::vector<uint8_t> deleted_;
  std::vector<std::string> ids_;
  std::unordered_map<std::string, NodeIndex, StringHash, std::equal_to<>> id_to_node_;
  // Nothing frees slots; kept so a slot-reusing policy has its place.
  std::vector<NodeIndex> free_slots_;
  std::unique_ptr<ScratchPool> scratch_;
};

}  // namespace quorbindb
