// Embedder attachment (has_embedder, set_embedder, set_embedder_named) and the
// embedding dispatch every method that embeds goes through: the engine's own
// embedder first, else the Python embedder's encode(text).
#include <string>
#include <string_view>

#include "python/py_engine/mod_entries.h"

namespace quorbindb::py_engine {

namespace {

// The vector an encode() result stands for: a non-str sequence of numbers as
// it is (a float32 or float64 numpy array is read straight from its buffer),
// else what its tolist() gives. nullopt with the exception set.
std::optional<std::vector<float>> vector_from_encoded(PyObject* result) {
  if (!PyUnicode_Check(result)) {
    if (std::optional<std::vector<float>> vector = pyglue::to_vector(result)) return vector;
    PyErr_Clear();
  }
  Ref listed = Ref::steal(PyObject_CallMethod(result, "tolist", nullptr));
  if (!listed) return std::nullopt;
  if (PyUnicode_Check(listed.get())) {
    pyglue::raise(PyExc_TypeError, pyglue::kStrForSequence);
    return std::nullopt;
  }
  return pyglue::to_vector(listed.get());
}

// embedder.encode(text); the attribute lookup and the call raise as Python would.
Ref call_encode(PyObject* embedder, std::string_view text) {
  Ref encode = Ref::steal(PyObject_GetAttrString(embedder, "encode"));
  if (!encode) return {};
  Ref argument = pyglue::to_py(text);
  if (!argument) return {};
  return Ref::steal(PyObject_CallOneArg(encode.get(), argument.get()));
}

}  // namespace

std::optional<std::vector<float>> PyQuorbinDB::given_or_embedded(
    std::optional<std::vector<float>> given, std::string_view text) const {
  if (given) return given;
  return embed_text(text);
}

std::optional<std::vector<float>> PyQuorbinDB::embed_text(std::string_view text) const {
  if (db && db->has_embedder()) {
    Result<std::vector<float>> vector = db->embed(text);
    if (!vector) {
      map_err(vector.error());
      return std::nullopt;
    }
    return std::move(*vector);
  }
  if (!embedder) {
    pyglue::raise(PyExc_RuntimeError, QuorbinDbError::no_embedder().display());
    return std::nullopt;
  }
  // Our own reference: nothing encode() does can free the embedder under us.
  Ref held = embedder;
  Ref result = call_encode(held.get(), text);
  if (!result) return std::nullopt;
  return vector_from_encoded(result.get());
}

namespace {

constexpr std::string_view kProbeText = "__quorbindb_probe__";

Ref has_embedder(PyQuorbinDB& self, const Args&) {
  QuorbinDB* db = self.require_open();
  if (!db) return {};
  return pyglue::boolean(db->has_embedder());
}

// "<qualified type name>: <str()>" of the pending exception, which is cleared.
std::string describe_pending_error() {
  auto [type, value, tb] = pyglue::take_pending_error();
  std::string name = "Exception";
  if (type && PyType_Check(type.get())) {
    Ref qualname = Ref::steal(PyType_GetQualName(reinterpret_cast<PyTypeObject*>(type.get())));
    std::optional<std::string> text = qualname ? pyglue::to_string(qualname.get()) : std::nullopt;
    if (text) name = std::move(*text);
    PyErr_Clear();
  }
  return name + ": " + (value ? pyglue::exception_text(value.get()) : "<exception str() failed>");
}

constexpr Param kSetEmbedderParams[] = {{"embedder", Kind::Object}};

// Probes the object once, so that a wrong one (classically a str, whose encode
// is a charset codec) is refused here rather than at the first recording.
Ref set_embedder(PyQuorbinDB& self, const Args& args) {
  PyObject* candidate = args.object("embedder");
  Ref probe = call_encode(candidate, kProbeText);
  if (!probe) {
    return pyglue::raise(
        PyExc_TypeError,
        "embedder must implement encode(text: str) -> list[float] (calling .encode('" +
            std::string(kProbeText) + "') raised: " + describe_pending_error() +
            "). Hint: pass a sentence-transformers SentenceTransformer or any object with a "
            "compatible encode() method, OR use QuorbinDB.with_default(path) for the bundled "
            "embedder");
  }
  if (!vector_from_encoded(probe.get())) {
    PyErr_Clear();
    return pyglue::raise(
        PyExc_TypeError,
        "embedder.encode(text) must return list[float] or numpy.ndarray; got non-numeric. "
        "Common cause: passing a str (str.encode is a charset codec, not an embedder).");
  }
  // The probe vector is only a test of the form: its length is not checked.
  self.embedder = Ref::borrow(candidate);
  return pyglue::none();
}

constexpr Param kSetEmbedderNamedParams[] = {{"name", Kind::Str}};

Ref set_embedder_named(PyQuorbinDB& self, const Args& args) {
  QuorbinDB* db = self.require_open();
  if (!db) return {};
  // The engine's embedder is swapped in place; a ConnectionProxy sharing the
  // engine could be embedding with it at that moment.
  if (self.db.use_count() != 1)
    return pyglue::raise(PyExc_RuntimeError,
                         "set_embedder_named requires exclusive access to the engine; drop any "
                         "ConnectionProxy / cloned QuorbinDB references before calling");
  Status attached = db->set_embedder_named(args.get<std::string>("name"));
  if (!attached) return map_err(attached.error());
  return pyglue::none();
}

}  // namespace

extern constinit const pyglue::MethodSpec<PyQuorbinDB> kHasEmbedder{
    "has_embedder", {},
    "Whether the engine has its own embedder configured (the built-in model or a\n"
    "downloaded one): True after with_default() and after any successful\n"
    "set_embedder_named(). A Python embedder given to the constructor or to\n"
    "set_embedder() does not count.",
    &has_embedder};

extern constinit const pyglue::MethodSpec<PyQuorbinDB> kSetEmbedder{
    "set_embedder", kSetEmbedderParams,
    "Attach a Python-callable embedder. Must implement\n"
    "    encode(text: str) -> list[float] | numpy.ndarray\n"
    "\n"
    "The embedder is probed once with a sentinel text when it is attached, so a\n"
    "wrong object (classically a str, whose encode() is a charset codec) is refused\n"
    "at once with a clear error instead of failing at the first record or recall.",
    &set_embedder, pyglue::Borrow::Exclusive};

extern constinit const pyglue::MethodSpec<PyQuorbinDB> kSetEmbedderNamed{
    "set_embedder_named", kSetEmbedderNamedParams,
    "Replace the engine's embedder with a downloaded static model.\n"
    "\n"
    "Known models: \"potion-base-8M\" (256 dimensions) and \"potion-base-32M\"\n"
    "(512 dimensions). The first call fetches the model, verifies it by SHA-256 and\n"
    "unpacks it into the per-user cache folder; later calls use the cache.\n"
    "\n"
    "The engine's embedding_dim must equal the model's dimension: open the database\n"
    "with the matching dimension first, e.g. QuorbinDB(path, embedding_dim=256).\n"
    "\n"
    "Raises RuntimeError when exclusive access to the engine is not available (for\n"
    "example while a _conn proxy is alive).",
    &set_embedder_named, pyglue::Borrow::Exclusive};

}  // namespace quorbindb::py_engine
