// Result<T>: a value or a QuorbinDbError. The engine reports every failure this
// way; nothing throws across the engine boundary.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/error/error.h"

namespace quorbindb {

// The variant holds the value at index 0 or the error at index 1, and ok() tests that index. The
// constructors are implicit, so a function can return either a T or an error directly.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(QuorbinDbError error) : state_(std::in_place_index<1>, std::move(error)) {}
  // Lower layers' errors convert as they propagate.
  Result(SqliteError error) : Result(QuorbinDbError(std::move(error))) {}
  Result(JsonError error) : Result(QuorbinDbError(std::move(error))) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // The asserts act only in debug builds; without them, std::get on the wrong alternative throws
  // std::bad_variant_access. The rvalue overload moves the value out and is what QDB_ASSIGN uses.
  T& value() & { assert(ok()); return std::get<0>(state_); }
  const T& value() const& { assert(ok()); return std::get<0>(state_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const QuorbinDbError& error() const& { assert(!ok()); return std::get<1>(state_); }
  // Moves the error out so that QDB_TRY and QDB_ASSIGN can return it, where it converts into the
  // enclosing function's own Result type.
  QuorbinDbError&& error() && { assert(!ok()); return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, QuorbinDbError> state_;
};

// Result<void>: success carries nothing.
template <>
class [[nodiscard]] Result<void> {
 public:
  // A default-constructed Status is success.
  Result() = default;
  Result(QuorbinDbError error) : error_(std::move(error)), failed_(true) {}
  Result(SqliteError error) : Result(QuorbinDbError(std::move(error))) {}
  Result(JsonError error) : Result(QuorbinDbError(std::move(error))) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const QuorbinDbError& error() const& { assert(failed_); return error_; }
  QuorbinDbError&& error() && { assert(failed_); return std::move(error_); }

 private:
  // QuorbinDbError has no public default constructor, so a placeholder error is held even on
  // success; failed_ alone decides what ok() reports.
  QuorbinDbError error_ = QuorbinDbError::invalid_input("");
  bool failed_ = false;
};

using Status = Result<void>;

inline Status ok_status() { return {}; }

}  // namespace quorbindb

// Propagate a failure to the caller: QDB_TRY(expr) for Status-like results,
// QDB_ASSIGN(var, expr) to bind the value of a Result<T>.
#define QDB_CONCAT_INNER(a, b) a##b
// The extra level makes __LINE__ expand before the names are pasted together.
#define QDB_CONCAT(a, b) QDB_CONCAT_INNER(a, b)

// auto&& keeps a returned temporary alive for the whole block. This works for any result with ok()
// and an rvalue error().
#define QDB_TRY(expr)                                   \
  do {                                                  \
    auto&& qdb_try_result_ = (expr);                    \
    if (!qdb_try_result_.ok())                          \
      return std::move(qdb_try_result_).error();        \
  } while (0)

// Expands to plain statements rather than a block, so the declared variable stays in scope
// afterwards. The temporary's name comes from the line number, which allows at most one use per
// source line.
#define QDB_ASSIGN_IMPL(tmp, decl, expr)                \
  auto tmp = (expr);                                    \
  if (!tmp.ok()) return std::move(tmp).error();         \
  decl = std::move(tmp).value()

#define QDB_ASSIGN(decl, expr) \
  QDB_ASSIGN_IMPL(QDB_CONCAT(qdb_assign_tmp_, __LINE__), decl, expr)
