// The QuorbinDB class frame: the closed check, the mapping of engine errors
// to exceptions, close, stats, _log_op and the read-only properties. The one
// method block at the end lists the frame's members from every file of the
// frame (construction, embedder attachment, the _conn property) in the order
// the class publishes them.
#include "python/py_engine/mod.h"

#include "python/module.h"
#include "python/py_engine/mod_entries.h"
#include "python/py_types.h"
#include "python/pyglue/module.h"

namespace quorbindb::py_engine {

Ref map_err(const QuorbinDbError& error) {
  PyObject* type =
      error.kind() == QuorbinDbError::Kind::MissingQuery ? PyExc_ValueError : PyExc_RuntimeError;
  return pyglue::raise(type, error.display());
}

QuorbinDB* PyQuorbinDB::require_open() const {
  if (!db) {
    pyglue::raise(PyExc_RuntimeError, "QuorbinDB is closed");
    return nullptr;
  }
  return db.get();
}

Ref PyQuorbinDB::wrap(std::shared_ptr<QuorbinDB> db, Ref embedder) {
  return pyglue::Class<PyQuorbinDB>::make(PyQuorbinDB{std::move(db), std::move(embedder)});
}

namespace {

// ---- properties and frame methods ------------------------------------------------

Ref is_encrypted(PyQuorbinDB& self) {
  QuorbinDB* db = self.require_open();
  if (!db) return {};
  return pyglue::boolean(db->encryption() != nullptr);
}

Ref actor_id(PyQuorbinDB& self) {
  QuorbinDB* db = self.require_open();
  if (!db) return {};
  return pyglue::to_py(db->actor_id());
}

constexpr pyglue::GetterSpec<PyQuorbinDB> kIsEncrypted{
    "is_encrypted", "Whether this instance has encryption enabled.", &is_encrypted};
constexpr pyglue::GetterSpec<PyQuorbinDB> kActorId{
    "actor_id", "The actor_id of this QuorbinDB instance (read-only).", &actor_id};

constexpr Param kStatsParams[] = {{"namespace", Kind::OptStr, "None"}};

Ref stats(PyQuorbinDB& self, const Args& args) {
  QuorbinDB* db = self.require_open();
  if (!db) return {};
  Result<EngineStats> result = db->stats(args.opt<std::string>("namespace"));
  if (!result) return map_err(result.error());
  return py_types::stats_to_dict(*result);
}

constexpr pyglue::MethodSpec<PyQuorbinDB> kStats{"stats", kStatsParams, "", &stats};

constexpr Param kLogOpParams[] = {
    {"op_type", Kind::Str},
    {"target_rid", Kind::OptStr},
    {"payload", Kind::Dict},
};

Ref log_op(PyQuorbinDB& self, const Args& args) {
  QuorbinDB* db = self.require_open();
  if (!db) return {};
  std::optional<json::Value> payload = py_types::py_to_json(args.object("payload"));
  if (!payload) return {};
  Result<std::string> op_id = db->log_op(args.get<std::string>("op_type"),
                                         args.opt<std::string>("target_rid"), *payload,
                                         std::nullopt);
  if (!op_id) return map_err(op_id.error());
  return pyglue::to_py(*op_id);
}

constexpr pyglue::MethodSpec<PyQuorbinDB> kLogOp{
    "_log_op", kLogOpParams, "Exposed for Python consolidate.py compatibility.", &log_op};

Ref close(PyQuorbinDB& self, const Args&) {
  // Closed from here on, whatever happens next.
  std::shared_ptr<QuorbinDB> db = std::move(self.db);
  self.db.reset();
  if (!db) return pyglue::none();
  // With a live ConnectionProxy the engine stays open for it; it is released
  // (connections closed, errors unreported) when the last holder goes.
  if (db.use_count() == 1) {
    Status closed = db->close();
    if (!closed) return map_err(closed.error());
  }
  return pyglue::none();
}

constexpr pyglue::MethodSpec<PyQuorbinDB> kClose{"close", {}, "", &close,
                                                 pyglue::Borrow::Exclusive};

// ---- registration -------------------------------------------------------------------

const pyglue::Entry kQuorbinDBEntries[] = {
    pyglue::constructor<kConstructor>(),
    pyglue::static_method<PyQuorbinDB, kWithDefault>(),
    pyglue::getter<kIsEncrypted>(),
    pyglue::method<kHasEmbedder>(),
    pyglue::method<kSetEmbedder>(),
    pyglue::method<kSetEmbedderNamed>(),
    pyglue::getter<kConn>(),
    pyglue::getter<kActorId>(),
    pyglue::method<kStats>(),
    pyglue::method<kLogOp>(),
    pyglue::method<kClose>(),
};
pyglue::Block<PyQuorbinDB> quorbindb_block(kQuorbinDBEntries);

pyglue::ModuleClass<PyQuorbinDB> quorbindb_item(py::kPosQuorbinDB);

}  // namespace
}  // namespace quorbindb::py_engine
