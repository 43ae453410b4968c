/*
 * Matches Python call arguments to a parameter table, converts them to typed values, and derives
 * the published signature text from the same table. A call first goes through match_args or
 * match_args_tuple, which fill one slot per parameter and raise CPython-worded TypeErrors for too
 * many, duplicate, unexpected or missing arguments. Then convert_args fills omitted slots from
 * parsed default texts, turns None into an absent value for Opt kinds, and converts the rest by
 * kind. check_params validates a table with the same default parsing, so a bad default is reported
 * when the callable is built.
 */
#include "python/pyglue/params.h"

#include <charconv>
#include <cstring>

#include "python/pyglue/convert.h"
#include "python/pyglue/errors.h"

namespace quorbindb::pyglue {

bool is_optional_kind(Kind kind) {
  switch (kind) {
    case Kind::OptStr:
    case Kind::OptFloat:
    case Kind::OptCount:
    case Kind::OptInt64:
    case Kind::OptInt32:
    case Kind::OptFlag:
    case Kind::OptVector:
    case Kind::OptBytes:
    case Kind::OptDict:
    case Kind::OptTuple:
    case Kind::OptStrList:
    case Kind::OptDictList:
    case Kind::OptTimeWindow:
      return true;
    default:
      return false;
  }
}

// Owner "Db" and name "get" give "Db.get"; messages add the "()" themselves.
std::string Callee::qualname() const {
  if (owner.empty()) return std::string(name);
  return std::string(owner) + "." + std::string(name);
}

// Linear search by name. The thrown logic_error is turned into a RuntimeError by guarded.
const Value& Args::at(std::string_view name) const {
  for (size_t i = 0; i < params_.size(); ++i)
    if (name == params_[i].name) return values_[i];
  throw std::logic_error("no parameter named '" + std::string(name) + "'");
}

std::string text_signature(std::string_view name, Params params, std::string_view self_marker) {
  std::string out(name);
  out += '(';
  bool first = true;
  auto separate = [&] {
    if (!first) out += ", ";
    first = false;
  };
  if (!self_marker.empty()) {
    separate();
    out += self_marker;
  }
  // The bare '*' is written once, before the first keyword-only parameter. For a single
  // keyword-only x with no self marker, "g" yields "g(*, x)".
  bool star_written = false;
  for (const Param& param : params) {
    if (param.keyword_only && !star_written) {
      separate();
      out += '*';
      star_written = true;
    }
    separate();
    out += param.name;
    if (param.default_text) {
      out += '=';
      out += param.default_text;
    }
  }
  out += ')';
  return out;
}

std::string signature_doc(std::string_view name, Params params, std::string_view self_marker,
                          std::string_view body) {
  std::string doc = text_signature(name, params, self_marker);
  // The "\n--\n\n" separator after a leading "name(...)" line is how CPython splits
  // __text_signature__ from the rest of the docstring.
  doc += "\n--\n\n";
  doc += body;
  return doc;
}

namespace {

// Maps each Opt kind to its base kind and leaves the others unchanged, so default parsing and
// conversion handle both with one case each.
Kind base_kind(Kind kind) {
  switch (kind) {
    case Kind::OptStr: return Kind::Str;
    case Kind::OptFloat: return Kind::Float;
    case Kind::OptCount: return Kind::Count;
    case Kind::OptInt64: return Kind::Int64;
    case Kind::OptInt32: return Kind::Int32;
    case Kind::OptFlag: return Kind::Flag;
    case Kind::OptVector: return Kind::Vector;
    case Kind::OptBytes: return Kind::Bytes;
    case Kind::OptDict: return Kind::Dict;
    case Kind::OptTuple: return Kind::Tuple;
    case Kind::OptStrList: return Kind::StrList;
    case Kind::OptDictList: return Kind::DictList;
    case Kind::OptTimeWindow: return Kind::TimeWindow;
    default: return kind;
  }
}

// Succeeds only when the whole text parses and fits T. "10x" fails on the trailing character, "-1"
// fails for uint64_t, and values out of range fail with result_out_of_range.
template <typename T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A converted value as an argument value; nullopt passes through.
template <typename T>
std::optional<Value> as_value(std::optional<T> converted) {
  if (!converted) return std::nullopt;
  return Value{std::move(*converted)};
}

// `object` itself when check(object) holds, else TypeError naming `target`.
std::optional<Value> checked_object(PyObject* object, int (*check)(PyObject*),
                                    std::string_view target) {
  if (check(object)) return Value{Ref::borrow(object)};
  raise(PyExc_TypeError, cannot_convert(object, target));
  return std::nullopt;
}

// The value a published default stands for, or nullopt when the text does not
// fit the kind (a fault of the table, found when the type is built).
std::optional<Value> default_value(const Param& param) {
  std::string_view text = param.default_text;
  // "..." yields the monostate, so Args::has reports the argument as absent and the method
  // supplies its own value.
  if (text == "...") return Value{};
  // None fits only Object, where it becomes the None object itself, and the Opt kinds, where it
  // means absent.
  if (text == "None") {
    if (param.kind == Kind::Object) return Value{none()};
    if (is_optional_kind(param.kind)) return Value{};
    return std::nullopt;
  }
  switch (base_kind(param.kind)) {
    case Kind::Str:
      // A Str default must be double-quoted with no inner quote or backslash, since no escapes are
      // decoded. "\"default\"" yields default.
      if (text.size() >= 2 && text.front() == '"' && text.back() == '"' &&
          text.substr(1, text.size() - 2).find_first_of("\"\\") == std::string_view::npos)
        return Value{std::string(text.substr(1, text.size() - 2))};
      return std::nullopt;
    case Kind::Float:
      // Published floats are plain decimals ("0.5", "604800.0").
      if (text.find_first_not_of("0123456789.-") != std::string_view::npos) return std::nullopt;
      return as_value(parse_number<double>(text));
    case Kind::Count: return as_value(parse_number<uint64_t>(text));
    case Kind::Int64: return as_value(parse_number<int64_t>(text));
    case Kind::Int32: return as_value(parse_number<int32_t>(text));
    case Kind::Flag:
      if (text == "True") return Value{true};
      if (text == "False") return Value{false};
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// `object` itself when it is an instance of the parameter's class, else
// TypeError naming the class.
std::optional<Value> checked_instance(const Param& param, PyObject* object) {
  PyTypeObject* type = param.instance_type ? param.instance_type() : nullptr;
  // A null type with an exception already pending from the class lookup keeps that exception.
  // Otherwise a SystemError is set.
  if (!type) {
    if (!PyErr_Occurred()) raise(PyExc_SystemError, "instance parameter without a class");
    return std::nullopt;
  }
  if (PyObject_TypeCheck(object, type)) return Value{Ref::borrow(object)};
  std::string_view name = type->tp_name;
  // Strips the module path so the message names the bare class: "pkg.Name" becomes "Name".
  if (size_t dot = name.rfind('.'); dot != std::string_view::npos) name.remove_prefix(dot + 1);
  raise(PyExc_TypeError, cannot_convert(object, name));
  return std::nullopt;
}

std::optional<Value> convert_one(const Param& param, PyObject* object) {
  const Kind kind = param.kind;
  // None never reaches an Opt kind here, because convert_args handles it first. The switch uses
  // base kinds, so Opt kinds convert like their base.
  switch (base_kind(kind)) {
    case Kind::Instance: return checked_instance(param, object);
    case Kind::Object: return Value{Ref::borrow(object)};
    case Kind::Str: return as_value(to_string(object));
    case Kind::Float: return as_value(to_double(object));
    case Kind::Count: return as_value(to_count(object));
    case Kind::Int64: return as_value(to_int64(object));
    case Kind::Int32: return as_value(to_int32(object));
    case Kind::Flag: return as_value(to_flag(object));
    case Kind::Vector: return as_value(to_vector(object));
    case Kind::Bytes: return as_value(to_bytes(object));
    case Kind::Dict:
      // The check macros are wrapped in captureless lambdas so they convert to the function
      // pointer that checked_object takes.
      return checked_object(object, [](PyObject* o) -> int { return PyDict_Check(o); }, "dict");
    case Kind::Tuple:
      return checked_object(object, [](PyObject* o) -> int { return PyTuple_Check(o); }, "tuple");
    case Kind::StrList: return as_value(to_str_list(object));
    case Kind::DictList: return as_value(to_dict_list(object));
    case Kind::TimeWindow: return as_value(to_time_window(object));
    case Kind::StrFloatPairs: return as_value(to_str_float_pairs(object));
    default:
      raise(PyExc_SystemError, "unknown parameter kind");
      return std::nullopt;
  }
}

// 'a'; 'a' and 'b'; 'a', 'b', and 'c' (CPython's list of missing names).
std::string quoted_names(const std::vector<const char*>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    // With two names only " and " is used. With three, i = 1 adds ", " and i = 2 adds ", and ",
    // giving 'a', 'b', and 'c'.
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += '\'';
    out += names[i];
    out += '\'';
  }
  return out;
}

// Returns true when nothing required is missing, so match_args can return its result directly.
// Missing positional parameters are reported alone; keyword-only ones are reported only when no
// positional one is missing.
bool report_missing(const Callee& callee, Params params, const Matched& matched) {
  std::vector<const char*> positional;
  std::vector<const char*> keyword_only;
  for (size_t i = 0; i < params.size(); ++i) {
    if (matched.slots[i] || params[i].default_text) continue;
    (params[i].keyword_only ? keyword_only : positional).push_back(params[i].name);
  }
  const auto& names = positional.empty() ? keyword_only : positional;
  if (names.empty()) return true;
  std::string message = callee.qualname() + "() missing " + std::to_string(names.size()) +
                        " required " + (positional.empty() ? "keyword-only" : "positional") +
                        " argument" + (names.size() == 1 ? "" : "s") + ": " +
                        quoted_names(names);
  raise(PyExc_TypeError, message);
  return false;
}

// Counts only positional parameters. With a, b="1" and a keyword-only c, 3 arguments give "f()
// takes from 1 to 2 positional arguments but 3 were given". Always returns false.
bool report_too_many(const Callee& callee, Params params, size_t given) {
  size_t most = 0;
  size_t least = 0;
  for (const Param& param : params) {
    if (param.keyword_only) continue;
    ++most;
    if (!param.default_text) ++least;
  }
  std::string message = callee.qualname() + "() takes ";
  if (least == most) {
    message += std::to_string(most) + " positional argument" + (most == 1 ? "" : "s");
  } else {
    message += "from " + std::to_string(least) + " to " + std::to_string(most) +
               " positional arguments";
  }
  message += " but " + std::to_string(given) + (given == 1 ? " was" : " were") + " given";
  raise(PyExc_TypeError, message);
  return false;
}

bool place_keyword(const Callee& callee, Params params, PyObject* name, PyObject* value,
                   Matched& out) {
  for (size_t i = 0; i < params.size(); ++i) {
    // A name that is not a str matches no parameter and falls through to the unexpected-keyword
    // message. A slot already filled positionally or by an earlier keyword is reported as a
    // duplicate.
    if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, params[i].name) == 0) {
      if (out.slots[i]) {
        raise(PyExc_TypeError, callee.qualname() + "() got multiple values for argument '" +
                                   params[i].name + "'");
        return false;
      }
      out.slots[i] = value;
      return true;
    }
  }
  Ref text = Ref::steal(PyObject_Str(name));
  const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  // If str() or the UTF-8 conversion of the name fails, that exception is left pending and the
  // call still fails.
  if (!utf8) return false;
  raise(PyExc_TypeError,
        callee.qualname() + "() got an unexpected keyword argument '" + utf8 + "'");
  return false;
}

size_t positional_capacity(Params params) {
  size_t count = 0;
  for (const Param& param : params)
    if (!param.keyword_only) ++count;
  return count;
}

}  // namespace

std::string check_params(std::string_view owner, Params params) {
  bool keyword_only_seen = false;
  bool default_seen = false;
  for (const Param& param : params) {
    std::string where = std::string(owner) + " parameter '" + param.name + "'";
    // Keyword-only parameters must come last, because text_signature writes a single '*'.
    if (keyword_only_seen && !param.keyword_only) return where + ": positional after keyword-only";
    keyword_only_seen = keyword_only_seen || param.keyword_only;
    // Only positional parameters need defaults at the end; a required keyword-only parameter may
    // follow a defaulted one.
    if (!param.keyword_only) {
      if (default_seen && !param.default_text) return where + ": required after a default";
      default_seen = default_seen || param.default_text;
    }
    if (param.default_text && !default_value(param))
      return where + ": default '" + param.default_text + "' does not fit its kind";
    // Compares every pair of names, so a table with n parameters makes n² comparisons.
    for (const Param& other : params)
      if (&other != &param && std::strcmp(other.name, param.name) == 0)
        return where + ": duplicate name";
  }
  return {};
}

bool match_args(const Callee& callee, Params params, PyObject* const* args, size_t nargs,
                PyObject* kwnames, Matched& out) {
  // Resets every slot to null, so a reused Matched carries nothing over from an earlier call.
  out.slots.assign(params.size(), nullptr);
  // Too many positional arguments are rejected before copying, so args[i] always has a slot.
  if (nargs > positional_capacity(params)) return report_too_many(callee, params, nargs);
  for (size_t i = 0; i < nargs; ++i) out.slots[i] = args[i];
  if (kwnames) {
    Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < count; ++k)
      if (!place_keyword(callee, params, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out))
        return false;
  }
  return report_missing(callee, params, out);
}

bool match_args_tuple(const Callee& callee, Params params, PyObject* args, PyObject* kwargs,
                      Matched& out) {
  out.slots.assign(params.size(), nullptr);
  // A null args tuple counts as no positional arguments.
  size_t nargs = args ? static_cast<size_t>(PyTuple_GET_SIZE(args)) : 0;
  if (nargs > positional_capacity(params)) return report_too_many(callee, params, nargs);
  for (size_t i = 0; i < nargs; ++i) out.slots[i] = PyTuple_GET_ITEM(args, i);
  if (kwargs) {
    Py_ssize_t pos = 0;
    PyObject* name = nullptr;
    PyObject* value = nullptr;
    // PyDict_Next yields borrowed references, matching the borrowed slots of Matched.
    while (PyDict_Next(kwargs, &pos, &name, &value))
      if (!place_keyword(callee, params, name, value, out)) return false;
  }
  return report_missing(callee, params, out);
}

std::optional<Args> convert_args(Params params, const Matched& matched) {
  std::vector<Value> values;
  values.reserve(params.size());
  for (size_t i = 0; i < params.size(); ++i) {
    const Param& param = params[i];
    PyObject* given = matched.slots[i];
    // Must follow a successful match, which has already rejected omitted required parameters, so
    // each empty slot here has a default text.
    if (!given) {
      std::optional<Value> value = default_value(param);
      if (!value) {
        // check_params rejects such a table when the callable is built, so reaching this point
        // means the table was never checked.
        raise(PyExc_SystemError, std::string("bad default for parameter '") + param.name + "'");
        return std::nullopt;
      }
      values.push_back(std::move(*value));
      continue;
    }
    // None given to an Opt kind is stored as the monostate, the same as an omitted "..." default.
    if (given == Py_None && is_optional_kind(param.kind)) {
      values.emplace_back();
      continue;
    }
    std::optional<Value> value = convert_one(param, given);
    if (!value) {
      // A TypeError becomes "argument '<name>': ..." chained to the original exception; other
      // exceptions are kept unchanged.
      name_argument_error(param.name);
      return std::nullopt;
    }
    values.push_back(std::move(*value));
  }
  // Args keeps the span rather than a copy of the table, so the table must outlive it.
  return Args(params, std::move(values));
}

}  // namespace quorbindb::pyglue
