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

}  // namespace quorbindb::py_engine
