// The raw SQL pass-through as Python sees it: the property QuorbinDB._conn,
// ConnectionProxy (execute, executescript, commit) and CursorProxy (fetchall,
// fetchone, rowcount). The SQLite work is the engine's (core/engine/
// pass_through.h); this file converts parameters before the engine lock is
// taken and builds the row dicts after it is released.
#include <string>
#include <vector>

#include "core/engine/pass_through.h"
#include "python/py_engine/mod_entries.h"

namespace quorbindb::py_engine {

namespace {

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

// Every failure of the pass-through shows the engine's text alone, without the
// "database error: " prefix of other engine errors.
Ref raise_sql_failure(const QuorbinDbError& error) {
  return pyglue::raise(PyExc_RuntimeError, error.kind() == QuorbinDbError::Kind::Database
                                               ? error.sqlite().message
                                               : error.display());
}

using SqlValue = pass_through::Value;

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

Ref sql_value_to_py(const SqlValue& value) {
  if (std::holds_alternative<std::monostate>(value)) return pyglue::none();
  if (const auto* integer = std::get_if<int64_t>(&value)) return pyglue::to_py(*integer);
  if (const auto* real = std::get_if<double>(&value)) return pyglue::to_py(*real);
  if (const auto* text = std::get_if<std::string>(&value)) return pyglue::to_py(*text);
  return pyglue::to_py(std::get<pass_through::Blob>(value).bytes);
}

// One dict per row, column names as keys; a later column replaces an earlier
// one of the same name.
Ref rows_to_py(const pass_through::Rows& result) {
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
  Result<pass_through::Rows> result =
      pass_through::execute(*self.db, args.get<std::string>("sql"), values);
  if (!result) return raise_sql_failure(result.error());
  Ref rows = rows_to_py(*result);
  if (!rows) return {};
  return pyglue::Class<CursorProxy>::make(CursorProxy{std::move(rows), result->rowcount});
}

constexpr Param kExecuteScriptParams[] = {{"sql", Kind::Str}};

Ref executescript(ConnectionProxy& self, const Args& args) {
  Status ran = pass_through::execute_script(*self.db, args.get<std::string>("sql"));
  if (!ran) return raise_sql_failure(ran.error());
  return pyglue::none();
}

Ref commit(ConnectionProxy& self, const Args&) {
  Status committed = pass_through::commit(*self.db);
  if (!committed) return raise_sql_failure(committed.error());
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

const pyglue::Entry kCursorEntries[] = {
    pyglue::method<kFetchAll>(),
    pyglue::method<kFetchOne>(),
    pyglue::getter<kRowCount>(),
};
pyglue::Block<CursorProxy> cursor_block(kCursorEntries);

const pyglue::Entry kConnectionEntries[] = {
    pyglue::method<kExecute>(),
    pyglue::method<kExecuteScript>(),
    pyglue::method<kCommit>(),
};
pyglue::Block<ConnectionProxy> connection_block(kConnectionEntries);

}  // namespace

extern constinit const pyglue::GetterSpec<PyQuorbinDB> kConn{
    "_conn", "The _conn property \u2014 returns a ConnectionProxy for test compatibility.",
    &conn_property};

}  // namespace quorbindb::py_engine
