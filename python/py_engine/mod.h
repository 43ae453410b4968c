// The Python class QuorbinDB (binding type PyQuorbinDB): the engine handle
// shared with every ConnectionProxy taken from it, the optional Python
// embedder, the closed check and the mapping of engine errors to Python
// exceptions. Other source files add their methods to the class with a
// method block:
//
//   constexpr pyglue::Param kGetParams[] = {{"rid", pyglue::Kind::Str}};
//   pyglue::Ref get(PyQuorbinDB& self, const pyglue::Args& args) {
//     QuorbinDB* db = self.require_open();
//     if (!db) return {};
//     ...
//   }
//   constexpr pyglue::MethodSpec<PyQuorbinDB> kGet{"get", kGetParams, "", &get};
//   const pyglue::Entry kEntries[] = {pyglue::method<kGet>()};
//   pyglue::Block<PyQuorbinDB> block(kEntries);
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/engine/quorbindb.h"
#include "python/pyglue/class.h"
#include "python/pyglue/convert.h"

namespace quorbindb::py_engine {

// The binding vocabulary of every file that adds members to the class.
using pyglue::Args;
using pyglue::Kind;
using pyglue::Param;
using pyglue::Ref;

// Raises the Python exception for an engine error: ValueError for
// MissingQuery, RuntimeError for every other kind, with the display text.
// Returns an empty Ref, so a method can `return map_err(result.error());`.
pyglue::Ref map_err(const QuorbinDbError& error);

// A caller's master key: exactly 32 bytes, or nullopt with ValueError set.
// Every Python entry point that takes an encryption_key checks it here, so
// they refuse with one text.
inline std::optional<Key32> master_key(const std::vector<uint8_t>& bytes) {
  Key32 key;
  if (bytes.size() != key.size()) {
    pyglue::raise(PyExc_ValueError, "encryption_key must be exactly 32 bytes");
    return std::nullopt;
  }
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

struct PyQuorbinDB {
  static constexpr const char* kName = "QuorbinDB";
  static constexpr const char* kDoc = "Python wrapper for the QuorbinDB engine.";

  // Present from construction until close().
  std::shared_ptr<QuorbinDB> db;
  // The Python embedder (anything with encode(text)); empty when none.
  pyglue::Ref embedder;

  // The engine, or null with RuntimeError "QuorbinDB is closed" set. Valid for
  // the rest of a method call: close() cannot run while a method holds the
  // instance.
  QuorbinDB* require_open() const;

  // The vector of `text` for every method that embeds: the engine's own
  // embedder when the object is open and the engine has one (a Python
  // embedder is then never called), else the Python embedder's encode(text),
  // else RuntimeError "No embedder configured. ...". Exceptions of encode
  // pass through unchanged. No closed check and no length check: after
  // close a Python embedder still serves, and lengths are the engine's to
  // check. nullopt with the exception set on failure.
  std::optional<std::vector<float>> embed_text(std::string_view text) const;
  // The caller's vector when one was given (no embedder runs then), else
  // embed_text(text).
  std::optional<std::vector<float>> given_or_embedded(std::optional<std::vector<float>> given,
                                                      std::string_view text) const;

  // A new Python QuorbinDB around an open engine, without probing the embedder.
  static pyglue::Ref wrap(std::shared_ptr<QuorbinDB> db, pyglue::Ref embedder);

  int traverse(visitproc visit, void* arg) const {
    Py_VISIT(embedder.get());
    return 0;
  }
  void clear() { embedder.reset(); }
};

namespace detail {
template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

template <typename T, typename Convert>
pyglue::Ref finish(Result<T>& result, Convert& convert) {
  if (!result) return map_err(result.error());
  if constexpr (std::is_void_v<T>) {
    return convert();
  } else {
    return convert(*result);
  }
}
}  // namespace detail

// The skeleton of every method that makes one engine call: the closed check,
// the call, the mapping of an engine error and the conversion of the value.
// `call(db)` converts its arguments and calls the engine; it returns the
// engine's Result, or (when it may raise a Python exception of its own, say
// from an embedder) an optional Result that is empty with the exception set.
// `convert` turns the value into a new reference (no argument for Status).
// The conversion of plain values (texts, numbers, lists of texts).
inline constexpr auto as_py = [](const auto& value) { return pyglue::to_py(value); };
// Status: None.
inline constexpr auto as_none = [] { return pyglue::none(); };

template <typename Call, typename Convert>
pyglue::Ref call_engine(const PyQuorbinDB& self, Call&& call, Convert&& convert) {
  QuorbinDB* db = self.require_open();
  if (!db) return {};
  auto result = std::forward<Call>(call)(*db);
  if constexpr (detail::is_optional<decltype(result)>::value) {
    if (!result) return {};
    return detail::finish(*result, convert);
  } else {
    return detail::finish(result, convert);
  }
}

}  // namespace quorbindb::py_engine
