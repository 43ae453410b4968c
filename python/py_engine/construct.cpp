// Construction of QuorbinDB: the constructor (with the optional encryption
// key) and with_default, which attaches the built-in embedder.
#include <algorithm>
#include <string>
#include <string_view>

#include "python/py_engine/mod_entries.h"

namespace quorbindb::py_engine {

namespace {

// This build has no local-model loader; the refusal names the option that would add one.
constexpr std::string_view kModelDirRefusal =
    "model_dir needs the optional local-model feature; build with -DQUORBINDB_LOCAL_MODEL=1";

constexpr Param kConstructorParams[] = {
    {"db_path", Kind::Str, "\":memory:\""},
    {"embedding_dim", Kind::Count, "384"},
    {"embedder", Kind::Object, "None"},
    {"encryption_key", Kind::OptBytes, "None"},
    {"model_dir", Kind::OptStr, "None"},
};

std::optional<PyQuorbinDB> construct(const Args& args) {
  const std::string& path = args.get<std::string>("db_path");
  if (pyglue::refuse_embedded_nul(path)) return std::nullopt;
  size_t dim = args.get<uint64_t>("embedding_dim");
  std::optional<Key32> key;
  if (args.has("encryption_key")) {
    key = master_key(args.get<std::vector<uint8_t>>("encryption_key"));
    if (!key) return std::nullopt;
  }
  Result<std::shared_ptr<QuorbinDB>> opened =
      key ? QuorbinDB::new_encrypted(path, dim, *key) : QuorbinDB::open_new(path, dim);
  if (!opened) {
    map_err(opened.error());
    return std::nullopt;
  }
  if (args.has("model_dir")) {
    // The file was created and stamped by the open; the engine is dropped here,
    // which closes its connections.
    opened->reset();
    pyglue::raise(PyExc_RuntimeError, kModelDirRefusal);
    return std::nullopt;
  }
  PyObject* embedder = args.object("embedder");
  return PyQuorbinDB{std::move(*opened), embedder == Py_None ? Ref() : Ref::borrow(embedder)};
}

constexpr Param kWithDefaultParams[] = {{"db_path", Kind::Str}};

Ref with_default(const Args& args) {
  const std::string& path = args.get<std::string>("db_path");
  if (pyglue::refuse_embedded_nul(path)) return {};
  Result<std::shared_ptr<QuorbinDB>> opened = QuorbinDB::with_default(path);
  if (!opened) return map_err(opened.error());
  return PyQuorbinDB::wrap(std::move(*opened), Ref());
}

}  // namespace

extern constinit const pyglue::ConstructorSpec<PyQuorbinDB> kConstructor{kConstructorParams,
                                                                         &construct};

extern constinit const pyglue::StaticSpec kWithDefault{
    "with_default", kWithDefaultParams,
    "Open the database at the built-in embedder's dimension (64) with that embedder attached,\n"
    "so record(text=...), recall(query=...), record_text() and recall_text() work without an\n"
    "outside embedder and without a first-run download.",
    &with_default};

}  // namespace quorbindb::py_engine
