// Storage-tier, synchronisation and index-rebuild methods of the Python class
// QuorbinDB: archive, hydrate, evict, extract_ops_since, apply_ops,
// get_peer_watermark, set_peer_watermark, rebuild_vec_index and
// rebuild_graph_index. Each makes one engine or replication call.
#include <string>
#include <vector>

#include "core/distributed/replication.h"
#include "python/py_engine/mod.h"
#include "python/py_engine/op_dict.h"

namespace quorbindb::py_engine {

namespace {

using pyglue::Args;
using pyglue::Kind;
using pyglue::Param;
using pyglue::Ref;

// archive and hydrate share this table: one record id, named rid, as a str with no default.
constexpr Param kRidParams[] = {{"rid", Kind::Str}};

// Returns the engine's bool for the rid unchanged as a Python bool; any engine error goes through
// map_err instead.
Ref archive(PyQuorbinDB& self, const Args& args) {
  QuorbinDB* db = self.require_open();
  // As everywhere in this file, a null engine ends the call with an empty Ref before the engine is
  // touched.
  if (!db) return {};
  Result<bool> moved = db->archive(args.get<std::string>("rid"));
  if (!moved) return map_err(moved.error());
  return pyglue::to_py(*moved);
}

// Mirror of archive with the engine's hydrate call; the two differ only in that call.
Ref hydrate(PyQuorbinDB& self, const Args& args) {
  QuorbinDB* db = self.require_open();
  if (!db) return {};
  Result<bool> moved = db->hydrate(args.get<std::string>("rid"));
  if (!moved) return map_err(moved.error());
  return pyglue::to_py(*moved);
}

constexpr Param kEvictParams[] = {{"max_active", Kind::Count}};

// max_active has no default; the strings the engine returns are handed back as a Python list of
// str.
Ref evict(PyQuorbinDB& self, const Args& args) {
  QuorbinDB* db = self.require_open();
  if (!db) return {};
  Result<std::vector<std::string>> archived = db->evict(args.get<uint64_t>("max_active"));
  if (!archived) return map_err(archived.error());
  return pyglue::to_py(*archived);
}

// Every filter defaults to None and so reaches the query as an empty optional; limit defaults to
// 1000.
constexpr Param kExtractParams[] = {{"since_hlc", Kind::OptBytes, "None"},
                                    {"since_op_id", Kind::OptStr, "None"},
                                    {"exclude_actor", Kind::OptStr, "None"},
                                    {"limit", Kind::Count, "1000"}};

Ref extract_ops_since(PyQuorbinDB& self, const Args& args) {
  QuorbinDB* db = self.require_open();
  if (!db) return {};
  // The field order must match ExtractQuery's declaration: since_hlc bytes, since_op_id,
  // exclude_actor, then limit.
  const replication::ExtractQuery query{args.opt<std::vector<uint8_t>>("since_hlc"),
                                        args.opt<std::string>("since_op_id"),
                                        args.opt<std::string>("exclude_actor"),
                                        args.get<uint64_t>("limit")};
  // The immediately invoked lambda scopes the ConnectionGuard, so the connection is held only for
  // the extraction and released before the entries become Python dicts.
  Result<std::vector<OplogEntry>> ops = [&] {
    ConnectionGuard writer = db->conn();
    return replication::extract_ops_since(*db, writer.get(), query);
  }();
  if (!ops) return map_err(ops.error());
  pyglue::ListBuilder list;
  // op_to_dict converts each entry in the order the extraction returned them.
  for (const OplogEntry& op : *ops) list.append(op_to_dict(op));
  return list.finish();
}

constexpr Param kApplyParams[] = {{"ops", Kind::DictList}};

// Runs in three stages: convert every dict, validate the whole list, then apply; a failure at any
// stage stops before the next one.
Ref apply_ops(PyQuorbinDB& self, const Args& args) {
  QuorbinDB* db = self.require_open();
  if (!db) return {};
  const auto& dicts = args.get<std::vector<Ref>>("ops");
  std::vector<OplogEntry> ops;
  ops.reserve(dicts.size());
  for (size_t i = 0; i < dicts.size(); ++i) {
    // The position i is passed along with each dict; the first dict that fails to convert ends the
    // call with nothing validated or applied.
    std::optional<OplogEntry> op = op_from_dict(dicts[i].get(), i);
    if (!op) return {};
    ops.push_back(std::move(*op));
  }
  // A malformed record is the caller's value, refused before anything is applied.
  if (Status valid = replication::validate_ops(*db, ops); !valid) {
    // The validator's text becomes the ValueError message directly rather than passing through
    // map_err.
    return pyglue::raise(PyExc_ValueError, valid.error().text());
  }
  // Only errors from the apply step itself take the map_err path.
  Result<replication::ApplyResult> result = replication::apply_ops(*db, ops);
  if (!result) return map_err(result.error());
  // An ApplyResult with applied 4 and skipped 1 gives {"ops_applied": 4, "ops_skipped": 1}.
  return pyglue::DictBuilder()
      .set("ops_applied", pyglue::to_py(result->applied))
      .set("ops_skipped", pyglue::to_py(result->skipped))
      .finish();
}

constexpr Param kGetWatermarkParams[] = {{"peer_actor", Kind::Str}};

Ref get_peer_watermark(PyQuorbinDB& self, const Args& args) {
  QuorbinDB* db = self.require_open();
  if (!db) return {};
  // The engine error is carried out of the lambda so that map_err runs only after the guard has
  // been released.
  std::optional<QuorbinDbError> failure;
  Ref dict = [&]() -> Ref {
    ConnectionGuard writer = db->conn();
    Result<std::optional<replication::PeerWatermark>> mark =
        replication::get_peer_watermark(writer.get(), args.get<std::string>("peer_actor"));
    if (!mark) {
      failure = mark.error();
      return {};
    }
    // A peer with no stored watermark is not an error: the call returns None.
    if (!*mark) return pyglue::none();
    // Bytes and str only: no caller code runs under the writer mutex.
    return pyglue::DictBuilder()
        .set("hlc", pyglue::to_py((*mark)->hlc))
        .set("op_id", pyglue::to_py((*mark)->op_id))
        .finish();
  }();
  if (failure) return map_err(*failure);
  return dict;
}

constexpr Param kSetWatermarkParams[] = {
    {"peer_actor", Kind::Str}, {"hlc", Kind::Bytes}, {"op_id", Kind::Str}};

// All three arguments are required; the store runs under the connection guard, and success returns
// None.
Ref set_peer_watermark(PyQuorbinDB& self, const Args& args) {
  QuorbinDB* db = self.require_open();
  if (!db) return {};
  Status stored = [&] {
    ConnectionGuard writer = db->conn();
    return replication::set_peer_watermark(writer.get(), args.get<std::string>("peer_actor"),
                                           args.get<std::vector<uint8_t>>("hlc"),
                                           args.get<std::string>("op_id"));
  }();
  if (!stored) return map_err(stored.error());
  return pyglue::none();
}

// Takes no arguments and returns the count the engine reports for the rebuild as a Python int.
Ref rebuild_vec_index(PyQuorbinDB& self, const Args&) {
  QuorbinDB* db = self.require_open();
  if (!db) return {};
  Result<uint64_t> count = db->rebuild_vec_index();
  if (!count) return map_err(count.error());
  return pyglue::to_py(*count);
}

// Same shape as rebuild_vec_index, but for the graph index.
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
constexpr pyglue::MethodSpec<PyQuorbinDB> kExtractOpsSince{"extract_ops_since", kExtractParams,
                                                           "", &extract_ops_since};
constexpr pyglue::MethodSpec<PyQuorbinDB> kApplyOps{"apply_ops", kApplyParams, "", &apply_ops};
constexpr pyglue::MethodSpec<PyQuorbinDB> kGetPeerWatermark{"get_peer_watermark",
                                                            kGetWatermarkParams, "",
                                                            &get_peer_watermark};
constexpr pyglue::MethodSpec<PyQuorbinDB> kSetPeerWatermark{"set_peer_watermark",
                                                            kSetWatermarkParams, "",
                                                            &set_peer_watermark};
// The empty {} parameter table gives these two methods no arguments.
constexpr pyglue::MethodSpec<PyQuorbinDB> kRebuildVecIndex{"rebuild_vec_index", {}, "",
                                                           &rebuild_vec_index};
constexpr pyglue::MethodSpec<PyQuorbinDB> kRebuildGraphIndex{"rebuild_graph_index", {}, "",
                                                             &rebuild_graph_index};

const pyglue::Entry kSyncEntries[] = {
    pyglue::method<kArchive>(),
    pyglue::method<kHydrate>(),
    pyglue::method<kEvict>(),
    pyglue::method<kExtractOpsSince>(),
    pyglue::method<kApplyOps>(),
    pyglue::method<kGetPeerWatermark>(),
    pyglue::method<kSetPeerWatermark>(),
    pyglue::method<kRebuildVecIndex>(),
    pyglue::method<kRebuildGraphIndex>(),
};
// sync_block is built from the nine entries in kSyncEntries; a new method needs both a spec and an
// entry there.
pyglue::Block<PyQuorbinDB> sync_block(kSyncEntries);

}  // namespace

}  // namespace quorbindb::py_engine
