// The QuorbinDB class frame (construction, close and the closed state, stats,
// _log_op, the read-only properties), embedder attachment with the embedding
// dispatch, and the raw SQL pass-through (QuorbinDB._conn, ConnectionProxy,
// CursorProxy).
#include "python/py_engine/mod.h"

#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "python/module.h"
#include "python/py_types.h"
#include "python/pyglue/module.h"

namespace quorbindb::py_engine {

using pyglue::Args;
using pyglue::Kind;
using pyglue::Param;
using pyglue::Ref;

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

Ref PyQuorbinDB::wrap(std::shared_ptr<QuorbinDB> db, Ref embedder) {
  return pyglue::Class<PyQuorbinDB>::make(PyQuorbinDB{std::move(db), std::move(embedder)});
}

namespace {

// ---- construction -------------------------------------------------------------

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

constexpr pyglue::ConstructorSpec<PyQuorbinDB> kConstructor{kConstructorParams, &construct};

constexpr Param kWithDefaultParams[] = {{"db_path", Kind::Str}};

Ref with_default(const Args& args) {
  Result<std::shared_ptr<QuorbinDB>> opened =
      QuorbinDB::with_default(args.get<std::string>("db_path"));
  if (!opened) return map_err(opened.error());
  return PyQuorbinDB::wrap(std::move(*opened), Ref());
}

constexpr pyglue::StaticSpec kWithDefault{
    "with_default", kWithDefaultParams,
    "Open the database at the built-in embedder's dimension (64) with that embedder attached,\n"
    "so record(text=...), recall(query=...), record_text() and recall_text() work without an\n"
    "outside embedder and without a first-run download.",
    &with_default};

// ---- embedder attachment -------------------------------------------------------------

constexpr std::string_view kProbeText = "__quorbindb_probe__";

Ref has_embedder(PyQuorbinDB& self, const Args&) {
  QuorbinDB* db = self.require_open();
  if (!db) return {};
  return pyglue::boolean(db->has_embedder());
}

constexpr pyglue::MethodSpec<PyQuorbinDB> kHasEmbedder{
    "has_embedder", {},
    "Whether the engine has its own embedder configured (the built-in model or a\n"
    "downloaded one): True after with_default() and after any successful\n"
    "set_embedder_named(). A Python embedder given to the constructor or to\n"
    "set_embedder() does not count.",
    &has_embedder};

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

constexpr pyglue::MethodSpec<PyQuorbinDB> kSetEmbedder{
    "set_embedder", kSetEmbedderParams,
    "Attach a Python-callable embedder. Must implement\n"
    "    encode(text: str) -> list[float] | numpy.ndarray\n"
    "\n"
    "The embedder is probed once with a sentinel text when it is attached, so a\n"
    "wrong object (classically a str, whose encode() is a charset codec) is refused\n"
    "at once with a clear error instead of failing at the first record or recall.",
    &set_embedder, pyglue::Borrow::Exclusive};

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

constexpr pyglue::MethodSpec<PyQuorbinDB> kSetEmbedderNamed{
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

// ---- raw SQL pass-through ---------------------------------------------------------

struct ConnectionProxy {
  static constexpr const char* kName = "ConnectionProxy";
  static constexpr const char* kDoc =
      "Thin proxy exposing execute() and commit() on the underlying connection.\n"
      "Exists because callers use db._conn.execute(...) directly.\n"
      "Holds a shared reference to the engine and takes the connection lock on each call.";

  std::shared_ptr<QuorbinDB> db;
};

struct CursorProxy {
  static constexpr const char* kName = "CursorProxy";
  static constexpr const char* kDoc =
      "A cursor-like object returned by ConnectionProxy.execute().\n"
      "Holds the result rows so fetchall()/fetchone() can return them.";

  Ref rows;  // list of row dicts; the list itself never changes
  uint64_t rowcount = 0;

  int traverse(visitproc visit, void* arg) const {
    Py_VISIT(rows.get());
    return 0;
  }
  void clear() { rows.reset(); }
};

Ref conn_property(PyQuorbinDB& self) {
  if (!self.require_open()) return {};
  return pyglue::Class<ConnectionProxy>::make(ConnectionProxy{self.db});
}

constexpr pyglue::GetterSpec<PyQuorbinDB> kConn{
    "_conn", "The _conn property \u2014 returns a ConnectionProxy for test compatibility.",
    &conn_property};

// A bound parameter or a result value, in SQLite's storage classes.
struct Blob {
  std::vector<uint8_t> bytes;
};
using SqlValue = std::variant<std::monostate, int64_t, double, std::string, Blob>;

// Python parameter to SQL value: None, then integers (bool is one), then
// anything with a float conversion, then str; any other type is refused.
std::optional<SqlValue> py_to_sql_value(PyObject* value) {
  if (value == Py_None) return SqlValue{};
  if (PyIndex_Check(value)) {
    Ref index = Ref::steal(PyNumber_Index(value));
    if (index) {
      int overflow = 0;
      long long number = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
      if (overflow == 0 && !(number == -1 && PyErr_Occurred()))
        return SqlValue{static_cast<int64_t>(number)};
    }
    PyErr_Clear();
  }
  PyNumberMethods* number = Py_TYPE(value)->tp_as_number;
  if (PyFloat_Check(value) || (number && (number->nb_float || number->nb_index))) {
    double real = PyFloat_AsDouble(value);
    if (!(real == -1.0 && PyErr_Occurred())) return SqlValue{real};
    PyErr_Clear();
  }
  if (PyUnicode_Check(value)) {
    std::optional<std::string> text = pyglue::to_string(value);
    if (!text) return std::nullopt;
    return SqlValue{std::move(*text)};
  }
  pyglue::raise(PyExc_RuntimeError, "Unsupported SQL parameter type: " + pyglue::type_name(value));
  return std::nullopt;
}

// Whether the statement is a query: after leading white space, its first
// characters upper-cased read "SELECT". `sql` is valid UTF-8 (it came from a str).
bool is_select(std::string_view sql) {
  auto next = [&](size_t& at) -> Py_UCS4 {
    auto byte = [&](size_t i) { return static_cast<Py_UCS4>(static_cast<unsigned char>(sql[i])); };
    Py_UCS4 lead = byte(at);
    int extra = lead < 0x80 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
    Py_UCS4 cp = extra == 0 ? lead : lead & (0x3F >> extra);
    for (int k = 1; k <= extra && at + k < sql.size(); ++k) cp = (cp << 6) | (byte(at + k) & 0x3F);
    at += static_cast<size_t>(extra) + 1;
    return cp;
  };
  // (The Py_UNICODE_* macros evaluate their argument more than once.)
  size_t at = 0;
  for (;;) {
    if (at >= sql.size()) return false;
    size_t here = at;
    Py_UCS4 cp = next(at);
    if (!Py_UNICODE_ISSPACE(cp)) {
      at = here;
      break;
    }
  }
  for (char expected : std::string_view("SELECT")) {
    if (at >= sql.size()) return false;
    Py_UCS4 cp = next(at);
    if (Py_UNICODE_TOUPPER(cp) != static_cast<Py_UCS4>(expected)) return false;
  }
  return true;
}

struct SqlRows {
  std::vector<std::string> columns;
  std::vector<std::vector<SqlValue>> rows;
  uint64_t rowcount = 0;
};

// Failure texts of the pass-through, raised as RuntimeError.
struct SqlFailure {
  std::string message;
};

using StatementHandle = sqlite::StatementHandle;

// Prepares the one statement of `sql`. A text holding a second statement is
// refused; trailing white space, semicolons and comments are not statements.
std::variant<StatementHandle, SqlFailure> prepare_single(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  StatementHandle stmt(raw);
  if (rc != SQLITE_OK) return SqlFailure{sqlite::error_from(db, rc).message};
  const char* end = sql.data() + sql.size();
  while (tail && tail < end) {
    sqlite3_stmt* extra_raw = nullptr;
    const char* next = nullptr;
    int extra_rc =
        sqlite3_prepare_v2(db, tail, static_cast<int>(end - tail), &extra_raw, &next);
    StatementHandle extra(extra_raw);
    if (extra_rc != SQLITE_OK || extra) return SqlFailure{"Multiple statements provided"};
    if (!next || next <= tail) break;
    tail = next;
  }
  return stmt;
}

std::optional<SqlFailure> bind_values(sqlite3* db, sqlite3_stmt* stmt,
                                      const std::vector<SqlValue>& values) {
  const size_t expected = static_cast<size_t>(sqlite3_bind_parameter_count(stmt));
  for (size_t i = 0; i < values.size() && i < expected; ++i) {
    int index = static_cast<int>(i) + 1;
    const SqlValue& value = values[i];
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::monostate>(value)) {
      rc = sqlite3_bind_null(stmt, index);
    } else if (const auto* integer = std::get_if<int64_t>(&value)) {
      rc = sqlite3_bind_int64(stmt, index, *integer);
    } else if (const auto* real = std::get_if<double>(&value)) {
      rc = sqlite3_bind_double(stmt, index, *real);
    } else if (const auto* text = std::get_if<std::string>(&value)) {
      rc = sqlite3_bind_text64(stmt, index, text->data(), text->size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) return SqlFailure{sqlite::error_from(db, rc).message};
  }
  // Counted as the binding loop counts: it stops one past the last parameter.
  size_t got = values.size() > expected ? expected + 1 : values.size();
  if (got != expected)
    return SqlFailure{"Wrong number of parameters passed to query. Got " + std::to_string(got) +
                      ", needed " + std::to_string(expected)};
  return std::nullopt;
}

SqlValue read_column(sqlite3_stmt* stmt, int col) {
  switch (sqlite3_column_type(stmt, col)) {
    case SQLITE_INTEGER:
      return static_cast<int64_t>(sqlite3_column_int64(stmt, col));
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt, col);
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
      int size = sqlite3_column_bytes(stmt, col);
      return std::string(text ? text : "", text ? static_cast<size_t>(size) : 0);
    }
    case SQLITE_BLOB: {
      const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(stmt, col));
      int size = sqlite3_column_bytes(stmt, col);
      return Blob{data ? std::vector<uint8_t>(data, data + size) : std::vector<uint8_t>()};
    }
    default:
      return SqlValue{};
  }
}

// Runs one statement on the writer connection, which the caller has locked.
// Pure C++: no Python object is touched while the engine lock is held.
std::variant<SqlRows, SqlFailure> run_statement(sqlite::Connection& conn, std::string_view sql,
                                                bool query, const std::vector<SqlValue>& values) {
  sqlite3* db = conn.raw();
  auto prepared = prepare_single(db, sql);
  if (auto* failure = std::get_if<SqlFailure>(&prepared)) return std::move(*failure);
  StatementHandle stmt = std::move(std::get<StatementHandle>(prepared));
  SqlRows out;
  if (!stmt) {
    // Only white space or comments: nothing runs.
    out.rowcount = static_cast<uint64_t>(sqlite3_changes64(db));
    return out;
  }
  if (query) {
    int columns = sqlite3_column_count(stmt.get());
    for (int col = 0; col < columns; ++col) {
      const char* name = sqlite3_column_name(stmt.get(), col);
      out.columns.emplace_back(name ? name : "");
    }
  }
  if (auto failure = bind_values(db, stmt.get(), values)) return std::move(*failure);
  if (query) {
    for (;;) {
      int rc = sqlite3_step(stmt.get());
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return SqlFailure{sqlite::error_from(db, rc).message};
      std::vector<SqlValue> row;
      row.reserve(out.columns.size());
      for (int col = 0; col < static_cast<int>(out.columns.size()); ++col)
        row.push_back(read_column(stmt.get(), col));
      out.rows.push_back(std::move(row));
    }
    return out;
  }
  int rc = sqlite3_step(stmt.get());
  std::string error = (rc == SQLITE_ROW || rc == SQLITE_DONE)
                          ? std::string()
                          : sqlite::error_from(db, rc).message;
  sqlite3_reset(stmt.get());
  if (rc == SQLITE_ROW) return SqlFailure{"Execute returned results - did you mean to call query?"};
  if (rc != SQLITE_DONE) return SqlFailure{std::move(error)};
  out.rowcount = static_cast<uint64_t>(sqlite3_changes64(db));
  return out;
}

Ref sql_value_to_py(const SqlValue& value) {
  if (std::holds_alternative<std::monostate>(value)) return pyglue::none();
  if (const auto* integer = std::get_if<int64_t>(&value)) return pyglue::to_py(*integer);
  if (const auto* real = std::get_if<double>(&value)) return pyglue::to_py(*real);
  if (const auto* text = std::get_if<std::string>(&value)) return pyglue::to_py(*text);
  return pyglue::to_py(std::get<Blob>(value).bytes);
}

// Builds the row dicts once the engine lock is released.
Ref rows_to_py(const SqlRows& result) {
  std::vector<Ref> keys;
  keys.reserve(result.columns.size());
  for (const std::string& column : result.columns) {
    keys.push_back(pyglue::to_py(column));
    if (!keys.back()) return {};
  }
  pyglue::ListBuilder rows;
  for (const auto& row : result.rows) {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return {};
    for (size_t col = 0; col < row.size(); ++col) {
      Ref value = sql_value_to_py(row[col]);
      if (!value || PyDict_SetItem(dict.get(), keys[col].get(), value.get()) < 0) return {};
    }
    rows.append(std::move(dict));
  }
  return rows.finish();
}

constexpr Param kExecuteParams[] = {
    {"sql", Kind::Str},
    {"params", Kind::OptTuple, "None"},
};

Ref execute(ConnectionProxy& self, const Args& args) {
  const std::string& sql = args.get<std::string>("sql");
  // Parameters are converted before the engine lock is taken: converting runs
  // Python code (__index__, __float__), which must never wait on that lock.
  std::vector<SqlValue> values;
  if (args.has("params")) {
    PyObject* params = args.object("params");
    Py_ssize_t count = PyTuple_GET_SIZE(params);
    values.reserve(static_cast<size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
      std::optional<SqlValue> value = py_to_sql_value(PyTuple_GET_ITEM(params, i));
      if (!value) return {};
      values.push_back(std::move(*value));
    }
  }
  bool query = is_select(sql);
  std::variant<SqlRows, SqlFailure> outcome = [&] {
    ConnectionGuard conn = self.db->conn();
    return run_statement(*conn, sql, query, values);
  }();
  if (auto* failure = std::get_if<SqlFailure>(&outcome))
    return pyglue::raise(PyExc_RuntimeError, failure->message);
  const SqlRows& result = std::get<SqlRows>(outcome);
  Ref rows = rows_to_py(result);
  if (!rows) return {};
  return pyglue::Class<CursorProxy>::make(CursorProxy{std::move(rows), result.rowcount});
}

constexpr Param kExecuteScriptParams[] = {{"sql", Kind::Str}};

// Runs each statement of the script once, in order; stops at the first failure.
std::optional<SqlFailure> run_script(sqlite3* db, std::string_view sql) {
  const char* cursor = sql.data();
  const char* end = sql.data() + sql.size();
  while (cursor < end) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db, cursor, static_cast<int>(end - cursor), &raw, &tail);
    StatementHandle stmt(raw);
    if (rc != SQLITE_OK) return SqlFailure{sqlite::error_from(db, rc).message};
    if (!tail || tail <= cursor) break;
    cursor = tail;
    if (!stmt) continue;  // white space or a comment
    rc = sqlite3_step(stmt.get());
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return SqlFailure{sqlite::error_from(db, rc).message};
  }
  return std::nullopt;
}

Ref executescript(ConnectionProxy& self, const Args& args) {
  const std::string& sql = args.get<std::string>("sql");
  std::optional<SqlFailure> failure = [&] {
    ConnectionGuard conn = self.db->conn();
    return run_script(conn->raw(), sql);
  }();
  if (failure) return pyglue::raise(PyExc_RuntimeError, failure->message);
  return pyglue::none();
}

// Statements run in autocommit, so normally there is nothing to commit. A
// transaction the caller opened with BEGIN is committed here; left open, it
// would also swallow every engine write made meanwhile until close.
Ref commit(ConnectionProxy& self, const Args&) {
  std::optional<SqlFailure> failure = [&]() -> std::optional<SqlFailure> {
    ConnectionGuard conn = self.db->conn();
    if (conn->is_autocommit()) return std::nullopt;
    Status status = conn->execute_batch("COMMIT");
    if (!status) return SqlFailure{status.error().sqlite().message};
    return std::nullopt;
  }();
  if (failure) return pyglue::raise(PyExc_RuntimeError, failure->message);
  return pyglue::none();
}

constexpr pyglue::MethodSpec<ConnectionProxy> kExecute{"execute", kExecuteParams, "", &execute};
constexpr pyglue::MethodSpec<ConnectionProxy> kExecuteScript{"executescript",
                                                             kExecuteScriptParams, "",
                                                             &executescript};
constexpr pyglue::MethodSpec<ConnectionProxy> kCommit{"commit", {}, "", &commit};

// The rows are gone only after the collector cleared a cursor in a cycle; a
// finalizer that still reaches it then sees no rows.
Ref fetchall(CursorProxy& self, const Args&) {
  if (!self.rows) return Ref::steal(PyList_New(0));
  return Ref::steal(PyList_GetSlice(self.rows.get(), 0, PyList_GET_SIZE(self.rows.get())));
}

Ref fetchone(CursorProxy& self, const Args&) {
  if (!self.rows || PyList_GET_SIZE(self.rows.get()) == 0) return pyglue::none();
  return Ref::borrow(PyList_GET_ITEM(self.rows.get(), 0));
}

Ref rowcount(CursorProxy& self) { return pyglue::to_py(self.rowcount); }

constexpr pyglue::MethodSpec<CursorProxy> kFetchAll{"fetchall", {}, "", &fetchall};
constexpr pyglue::MethodSpec<CursorProxy> kFetchOne{"fetchone", {}, "", &fetchone};
constexpr pyglue::GetterSpec<CursorProxy> kRowCount{"rowcount", "", &rowcount};

// ---- registration -------------------------------------------------------------------

const pyglue::Entry kCursorEntries[] = {
    pyglue::method<kFetchAll>(),
    pyglue::method<kFetchOne>(),
    pyglue::getter<kRowCount>(),
};
pyglue::Block<CursorProxy> cursor_block(kCursorEntries);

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

const pyglue::Entry kConnectionEntries[] = {
    pyglue::method<kExecute>(),
    pyglue::method<kExecuteScript>(),
    pyglue::method<kCommit>(),
};
pyglue::Block<ConnectionProxy> connection_block(kConnectionEntries);

pyglue::ModuleClass<PyQuorbinDB> quorbindb_item(py::kPosQuorbinDB);

}  // namespace
}  // namespace quorbindb::py_engine
