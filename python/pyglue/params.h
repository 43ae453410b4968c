// Declarative parameter tables. One table per published method or function
// drives both its text signature (what inspect.signature reads) and its
// argument parser, so the two cannot disagree: names, order, keyword-only
// markers and defaults all come from the table. A default is written once,
// as the published text, and parsed into the default value by the kind.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "python/pyglue/ref.h"

namespace quorbindb::pyglue {

// How an argument is converted. The Opt kinds also accept None, which is
// then an absent value; elsewhere None is refused like any wrong type.
enum class Kind : uint8_t {
  Object,         // any object, kept as given (None included)
  Str,            // str (subclasses too) -> std::string
  OptStr,
  Float,          // anything CPython converts to a float -> double
  OptFloat,
  Count,          // non-negative int (or __index__) -> uint64_t
  OptCount,
  Int64,          // int (or __index__) in the signed 64-bit range -> int64_t
  OptInt64,
  Int32,          // int in the signed 32-bit range -> int32_t
  OptInt32,
  Flag,           // bool or numpy bool only -> bool
  OptFlag,
  Vector,         // non-str sequence of numbers -> std::vector<float>
  OptVector,
  Bytes,          // non-str sequence of ints 0..255 -> std::vector<uint8_t>
  OptBytes,
  Dict,           // dict or subclass -> Ref
  OptDict,
  Tuple,          // tuple or subclass -> Ref
  OptTuple,
  StrList,        // non-str sequence of str -> std::vector<std::string>
  OptStrList,
  DictList,       // non-str sequence of dicts -> std::vector<Ref>
  OptDictList,
  TimeWindow,     // tuple of exactly two numbers -> std::pair<double, double>
  OptTimeWindow,
  StrFloatPairs,  // non-str sequence of (str, number) tuples -> std::vector<std::pair<std::string, double>>
  Instance,       // an instance of Param::instance_of's class (subclasses too) -> Ref
};

bool is_optional_kind(Kind kind);

struct Param {
  const char* name;
  Kind kind;
  // The default exactly as published ("None", "10", "0.5", "\"default\"",
  // "True"); nullptr for a required parameter. "..." publishes a default
  // whose value the method supplies itself: omitted, the value is absent.
  const char* default_text = nullptr;
  bool keyword_only = false;
  // Instance kind only: the class the argument must be an instance of (its
  // type object, or null with an exception set). Class<T>::param builds one.
  PyTypeObject* (*instance_of)() = nullptr;
};

using Params = std::span<const Param>;

using Value = std::variant<std::monostate, Ref, std::string, double, uint64_t, int64_t, int32_t,
                           bool, std::vector<float>, std::vector<uint8_t>,
                           std::vector<std::string>, std::vector<Ref>, std::pair<double, double>,
                           std::vector<std::pair<std::string, double>>>;

// The converted arguments of one call, looked up by parameter name. Reading a
// name the table does not have, or with the wrong type, is a fault of the
// method and throws std::logic_error (which the entry guard reports).
class Args {
 public:
  Args() = default;
  Args(Params params, std::vector<Value> values) : params_(params), values_(std::move(values)) {}

  // False for an omitted "..." default and for None given to an Opt kind.
  bool has(std::string_view name) const {
    return !std::holds_alternative<std::monostate>(at(name));
  }
  template <typename T>
  const T& get(std::string_view name) const {
    const Value& value = at(name);
    if (const T* typed = std::get_if<T>(&value)) return *typed;
    throw std::logic_error("argument '" + std::string(name) + "' read with the wrong type");
  }
  template <typename T>
  std::optional<T> opt(std::string_view name) const {
    if (!has(name)) return std::nullopt;
    return get<T>(name);
  }
  // Object, Dict, Tuple and Instance kinds: the object (borrowed); None when absent.
  PyObject* object(std::string_view name) const {
    if (!has(name)) return Py_None;
    return get<Ref>(name).get();
  }

 private:
  const Value& at(std::string_view name) const;
  Params params_;
  std::vector<Value> values_;
};

// "name($self, a, b=1, *, c=None)". `self_marker` is "$self" for instance
// methods and empty for static methods, module functions and constructors.
std::string text_signature(std::string_view name, Params params, std::string_view self_marker);
// The published docstring: the signature line, "--", an empty line, the body.
std::string signature_doc(std::string_view name, Params params, std::string_view self_marker,
                          std::string_view body);

// Checks that every default text parses for its kind and that keyword-only
// parameters come last; returns the problem, or an empty string.
std::string check_params(std::string_view owner, Params params);

// Arguments matched to parameters, before conversion: one borrowed object per
// parameter, null when omitted.
struct Matched {
  std::vector<PyObject*> slots;
};

// Who is being called, for messages: owner "QuorbinDB" and name "stats" read
// "QuorbinDB.stats()"; an empty owner leaves the bare name.
struct Callee {
  std::string_view owner;
  std::string_view name;
  std::string qualname() const;
};

// Matches a vectorcall-style argument list (positional values, then the
// values of the names in `kwnames`) to the parameters. On failure sets
// TypeError in CPython's wording, naming the callee.
bool match_args(const Callee& callee, Params params, PyObject* const* args, size_t nargs,
                PyObject* kwnames, Matched& out);
// The same for a tuple and a dict of keywords (type slots such as tp_new).
bool match_args_tuple(const Callee& callee, Params params, PyObject* args, PyObject* kwargs,
                      Matched& out);
// Converts matched arguments in parameter order; the first failure is raised.
std::optional<Args> convert_args(Params params, const Matched& matched);

}  // namespace quorbindb::pyglue
