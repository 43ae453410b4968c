// Storage-tier and index-rebuild methods of the Python class QuorbinDB:
// archive, hydrate, evict, rebuild_vec_index and rebuild_graph_index. Each
// makes one engine call; the synchronisation methods belong in this block too,
// between evict and rebuild_vec_index.
#include <string>
#include <vector>

#include "python/py_engine/mod.h"

namespace quorbindb::py_engine {

namespace {

using pyglue::Args;
using pyglue::Kind;
using pyglue::Param;
using pyglue::Ref;

constexpr Param kRidParams[] = {{"rid", Kind::Str}};

Ref archive(PyQuorbinDB& self, const Args& args) {
  QuorbinDB* db = self.require_open();
  if (!db) return {};
  Result<bool> moved = db->archive(args.get<std::string>("rid"));
  if (!moved) return map_err(moved.error());
  return pyglue::to_py(*moved);
}

Ref hydrate(PyQuorbinDB& self, const Args& args) {
  QuorbinDB* db = self.require_open();
  if (!db) return {};
  Result<bool> moved = db->hydrate(args.get<std::string>("rid"));
  if (!moved) return map_err(moved.error());
  return pyglue::to_py(*moved);
}

constexpr Param kEvictParams[] = {{"max_active", Kind::Count}};

Ref evict(PyQuorbinDB& self, const Args& args) {
  QuorbinDB* db = self.require_open();
  if (!db) return {};
  Result<std::vector<std::string>> archived = db->evict(args.get<uint64_t>("max_active"));
  if (!archived) return map_err(archived.error());
  return pyglue::to_py(*archived);
}

Ref rebuild_vec_index(PyQuorbinDB& self, const Args&) {
  QuorbinDB* db = self.require_open();
  if (!db) return {};
  Result<uint64_t> count = db->rebuild_vec_index();
  if (!count) return map_err(count.error());
  return pyglue::to_py(*count);
}

Ref rebuild_graph_index(PyQuorbinDB& self, const Args&) {
  QuorbinDB* db = self.require_open();
  if (!db) return {};
  Result<uint64_t> count = db->rebuild_graph_index();
  if (!count) return map_err(count.error());
  return pyglue::to_py(*count);
}

constexpr pyglue::MethodSpec<PyQuorbinDB> kArchive{"archive", kRidParams, "", &archive};
constexpr pyglue::MethodSpec<PyQuorbinDB> kHydrate{"hydrate", kRidParams, "", &hydrate};
constexpr pyglue::MethodSpec<PyQuorbinDB> kEvict{"evict", kEvictParams, "", &evict};
constexpr pyglue::MethodSpec<PyQuorbinDB> kRebuildVecIndex{"rebuild_vec_index", {}, "",
                                                           &rebuild_vec_index};
constexpr pyglue::MethodSpec<PyQuorbinDB> kRebuildGraphIndex{"rebuild_graph_index", {}, "",
                                                             &rebuild_graph_index};

const pyglue::Entry kSyncEntries[] = {
    pyglue::method<kArchive>(),
    pyglue::method<kHydrate>(),
    pyglue::method<kEvict>(),
    pyglue::method<kRebuildVecIndex>(),
    pyglue::method<kRebuildGraphIndex>(),
};
pyglue::Block<PyQuorbinDB> sync_block(kSyncEntries);

}  // namespace

}  // namespace quorbindb::py_engine
