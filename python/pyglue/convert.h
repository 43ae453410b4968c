// Conversions between Python objects and C++ values, one per parameter kind,
// and the builders of Python results. A conversion returns nullopt with a
// Python exception set; its TypeError texts carry no argument name (the
// parser adds "argument '<name>': " in front).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "python/pyglue/ref.h"

namespace quorbindb::pyglue {

// The reason given when a str arrives where a sequence is expected.
inline constexpr std::string_view kStrForSequence = "Can't extract `str` to `Vec`";

bool is_numpy_bool(PyObject* object);

std::optional<std::string> to_string(PyObject* object);
std::optional<double> to_double(PyObject* object);
std::optional<uint64_t> to_count(PyObject* object);
std::optional<int64_t> to_int64(PyObject* object);
std::optional<int32_t> to_int32(PyObject* object);
std::optional<bool> to_flag(PyObject* object);
// Any non-str sequence of numbers (lists, tuples, numpy arrays ...).
std::optional<std::vector<float>> to_vector(PyObject* object);
// Any non-str sequence of ints from 0 to 255 (bytes, bytearray, lists ...).
std::optional<std::vector<uint8_t>> to_bytes(PyObject* object);
std::optional<std::vector<std::string>> to_str_list(PyObject* object);
std::optional<std::vector<Ref>> to_dict_list(PyObject* object);
std::optional<std::pair<double, double>> to_time_window(PyObject* object);
// Any non-str sequence of 2-tuples (subclasses too) of a str and a number.
// A tuple of another length raises ValueError; every other mismatch TypeError.
std::optional<std::vector<std::pair<std::string, double>>> to_str_float_pairs(PyObject* object);

// ---- reading the keys of a dict argument -------------------------------------

// What a failing key lookup (a key's __eq__ can raise) means to the reader.
enum class LookupError : uint8_t { Raise, AsAbsent };

// The value under `key` in a dict (or subclass), held so that code run while
// converting it cannot free it. An absent key leaves `out` empty. False with
// the exception set when the lookup raised and `on_error` is Raise; with
// AsAbsent the exception is cleared and the key counts as absent.
bool dict_lookup(PyObject* dict, const char* key, Ref& out,
                 LookupError on_error = LookupError::Raise);

// Converts the value under `key` into `out`; an absent key leaves `out` as it
// is (its default). False with the exception set when the conversion (or,
// with Raise, the lookup) failed.
template <typename T, typename Convert>
bool read_dict_key(PyObject* dict, const char* key, T& out, Convert convert,
                   LookupError on_error = LookupError::Raise) {
  Ref value;
  if (!dict_lookup(dict, key, value, on_error)) return false;
  if (!value) return true;
  std::optional<T> converted = convert(value.get());
  if (!converted) return false;
  out = std::move(*converted);
  return true;
}

// Result builders; an empty Ref means the allocation failed (exception set).
Ref to_py(std::string_view text);
inline Ref to_py(const std::string& text) { return to_py(std::string_view(text)); }
inline Ref to_py(const char* text) { return to_py(std::string_view(text)); }
Ref to_py(double value);
Ref to_py(int64_t value);
Ref to_py(uint64_t value);
Ref to_py(bool value);
inline Ref to_py(int32_t value) { return to_py(static_cast<int64_t>(value)); }
inline Ref to_py(uint32_t value) { return to_py(static_cast<uint64_t>(value)); }
Ref to_py(const std::vector<uint8_t>& bytes);  // bytes
Ref to_py(const std::vector<std::string>& texts);  // list of str
Ref to_py(const std::vector<float>& values);  // list of float
template <typename T>
Ref to_py(const std::optional<T>& value) {
  if (!value) return none();
  return to_py(*value);
}

// The interned str of a key written in the source, made on first use and
// kept for the life of the process, as the interpreter keeps its own
// identifiers: result dicts then neither decode nor hash their keys again.
// Null with the exception set when the str cannot be made. Under the GIL.
PyObject* static_key(const char* literal);

// Builds a dict key by key, in insertion order; the first failure sticks and
// finish() then returns an empty Ref with the exception set.
class DictBuilder {
 public:
  DictBuilder();
  // `key` is a string literal (its address names it in static_key's table).
  template <size_t N>
  DictBuilder& set(const char (&key)[N], Ref value) {
    return set_item(static_key(key), std::move(value));
  }
  // A key made at run time.
  DictBuilder& set_text(std::string_view key, Ref value);
  Ref finish();

 private:
  DictBuilder& set_item(PyObject* key, Ref value);  // key borrowed, may be null

  Ref dict_;
  bool ok_ = true;
};

// Builds a list element by element; same failure rule as DictBuilder.
class ListBuilder {
 public:
  ListBuilder();
  ListBuilder& append(Ref value);
  Ref finish();

 private:
  Ref list_;
  bool ok_ = true;
};

}  // namespace quorbindb::pyglue
