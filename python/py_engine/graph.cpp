// Knowledge-graph methods of the Python class QuorbinDB: relate, get_edges,
// search_entities, link_memory_entity and backfill_memory_entities. Each makes
// one engine call; typing, linking and logging are the engine's.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "python/py_engine/mod.h"
#include "python/py_types.h"

namespace quorbindb::py_engine {

namespace {

using pyglue::Args;
using pyglue::Kind;
using pyglue::Param;
using pyglue::Ref;

// ---- methods -------------------------------------------------------------------

constexpr Param kRelateParams[] = {
    {"src", Kind::Str},
    {"dst", Kind::Str},
    {"rel_type", Kind::Str, "\"related_to\""},
    {"weight", Kind::Float, "1.0"},
};

// Passes the four arguments to the engine unchanged. The defaults in kRelateParams fill in a
// rel_type of "related_to" and a weight of 1.0. The new edge's id comes back as a str.
Ref relate(PyQuorbinDB& self, const Args& args) {
  // A closed instance has no engine. require_open has then already set RuntimeError, and returning
  // the empty Ref hands that exception to Python.
  QuorbinDB* db = self.require_open();
  if (!db) return {};
  Result<std::string> edge_id =
      db->relate(args.get<std::string>("src"), args.get<std::string>("dst"),
                 args.get<std::string>("rel_type"), args.get<double>("weight"));
  // Each engine failure becomes a Python exception through map_err.
  if (!edge_id) return map_err(edge_id.error());
  return pyglue::to_py(*edge_id);
}

constexpr Param kGetEdgesParams[] = {{"entity", Kind::Str}};

// Each Edge becomes one dict through edge_to_dict, and the list keeps the order the engine
// returned.
Ref get_edges(PyQuorbinDB& self, const Args& args) {
  QuorbinDB* db = self.require_open();
  if (!db) return {};
  Result<std::vector<Edge>> edges = db->get_edges(args.get<std::string>("entity"));
  if (!edges) return map_err(edges.error());
  return py_types::list_to_py(*edges, py_types::edge_to_dict);
}

constexpr Param kSearchEntitiesParams[] = {
    {"pattern", Kind::OptStr, "None"},
    {"entity_type", Kind::OptStr, "None"},
    {"limit", Kind::Count, "20"},
};

// A None pattern or entity_type reaches the engine as nullopt; what an absent filter matches is
// the engine's decision.
Ref search_entities(PyQuorbinDB& self, const Args& args) {
  QuorbinDB* db = self.require_open();
  if (!db) return {};
  // A count beyond the signed range would wrap to a negative SQL limit and
  // lift the limit; the largest signed value means the same "all" honestly.
  const uint64_t limit = args.get<uint64_t>("limit");
  // For example, the default 20 passes through unchanged, while 2^63 is clamped to 2^63 - 1 before
  // the cast.
  const auto sql_limit = static_cast<int64_t>(
      std::min<uint64_t>(limit, static_cast<uint64_t>(std::numeric_limits<int64_t>::max())));
  Result<std::vector<Entity>> entities = db->search_entities(
      args.opt<std::string>("pattern"), args.opt<std::string>("entity_type"), sql_limit);
  if (!entities) return map_err(entities.error());
  return py_types::list_to_py(*entities, py_types::entity_to_dict);
}

constexpr Param kLinkMemoryEntityParams[] = {
    {"memory_rid", Kind::Str},
    {"entity_name", Kind::Str},
};

// Returns None on success; all of the engine's linking failures come back as a raised exception.
Ref link_memory_entity(PyQuorbinDB& self, const Args& args) {
  QuorbinDB* db = self.require_open();
  if (!db) return {};
  Status linked = db->link_memory_entity(args.get<std::string>("memory_rid"),
                                         args.get<std::string>("entity_name"));
  if (!linked) return map_err(linked.error());
  return pyglue::none();
}

// Takes no arguments and returns the engine's uint64 count as a Python int.
Ref backfill_memory_entities(PyQuorbinDB& self, const Args&) {
  QuorbinDB* db = self.require_open();
  if (!db) return {};
  Result<uint64_t> count = db->backfill_memory_entities();
  if (!count) return map_err(count.error());
  return pyglue::to_py(*count);
}

// An empty docstring leaves these five methods with no help text.
constexpr pyglue::MethodSpec<PyQuorbinDB> kRelate{"relate", kRelateParams, "", &relate};
constexpr pyglue::MethodSpec<PyQuorbinDB> kGetEdges{"get_edges", kGetEdgesParams, "", &get_edges};
constexpr pyglue::MethodSpec<PyQuorbinDB> kSearchEntities{"search_entities",
                                                          kSearchEntitiesParams, "",
                                                          &search_entities};
constexpr pyglue::MethodSpec<PyQuorbinDB> kLinkMemoryEntity{
    "link_memory_entity", kLinkMemoryEntityParams, "", &link_memory_entity};
constexpr pyglue::MethodSpec<PyQuorbinDB> kBackfillMemoryEntities{
    "backfill_memory_entities", {}, "", &backfill_memory_entities};

// These entries are handed to the PyQuorbinDB class in this order.
const pyglue::Entry kGraphEntries[] = {
    pyglue::method<kRelate>(),
    pyglue::method<kGetEdges>(),
    pyglue::method<kSearchEntities>(),
    pyglue::method<kLinkMemoryEntity>(),
    pyglue::method<kBackfillMemoryEntities>(),
};
pyglue::Block<PyQuorbinDB> graph_block(kGraphEntries);

}  // namespace

}  // namespace quorbindb::py_engine
