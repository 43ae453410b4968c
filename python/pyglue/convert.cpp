/*
 * Implements the Python-to-C++ conversions, the result builders and the dict key reader. Each
 * reader returns nullopt with a Python exception set. Sequence readers share one element loop that
 * stops at the first failure. The integer readers go through __index__, then check the value's
 * range. Built dicts and lists record their first failure, and finish() then returns an empty Ref.
 */
#include "python/pyglue/convert.h"

#include <cstring>
#include <limits>
#include <unordered_map>

#include "python/pyglue/errors.h"

namespace quorbindb::pyglue {

bool is_numpy_bool(PyObject* object) {
  // Matched by type name: the binding does not import numpy.
  const char* name = Py_TYPE(object)->tp_name;
  // numpy's boolean scalar reports either of these two type names, so both are accepted.
  return std::strcmp(name, "numpy.bool_") == 0 || std::strcmp(name, "numpy.bool") == 0;
}

std::optional<std::string> to_string(PyObject* object) {
  if (!PyUnicode_Check(object)) {
    raise(PyExc_TypeError, cannot_convert(object, "str"));
    return std::nullopt;
  }
  Py_ssize_t size = 0;
  // The returned size does not count the terminating NUL and lets embedded NUL characters survive
  // into the std::string.
  const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size);
  if (!utf8) return std::nullopt;  // lone surrogates: UnicodeEncodeError
  return std::string(utf8, static_cast<size_t>(size));
}

std::optional<double> to_double(PyObject* object) {
  // Exact floats skip the call. Other objects go through PyFloat_AsDouble, which also accepts ints
  // and objects with __float__.
  if (PyFloat_CheckExact(object)) return PyFloat_AS_DOUBLE(object);
  double value = PyFloat_AsDouble(object);
  // -1.0 is a valid result, so only a set exception marks failure.
  if (value == -1.0 && PyErr_Occurred()) return std::nullopt;
  return value;
}

namespace {

// The int an argument stands for: an int, or an object with __index__.
// A float and other non-integers fail with CPython's TypeError.
Ref as_index(PyObject* object) { return Ref::steal(PyNumber_Index(object)); }

// The int an argument stands for, within [min, max]; outside it OverflowError
// "<what> is greater than maximum" or "<what> is less than minimum".
std::optional<long long> to_bounded(PyObject* object, long long min, long long max,
                                    std::string_view what) {
  Ref index = as_index(object);
  if (!index) return std::nullopt;
  int overflow = 0;
  // Beyond the long long range the call returns -1 and sets overflow without an exception. The
  // sign of overflow then picks the message.
  long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (value == -1 && PyErr_Occurred()) return std::nullopt;
  // Example for to_int32: 2**40 gives 1099511627776 > 2147483647, so the result is "signed integer
  // is greater than maximum".
  if (overflow > 0 || value > max) {
    raise(PyExc_OverflowError, std::string(what) + " is greater than maximum");
    return std::nullopt;
  }
  if (overflow < 0 || value < min) {
    raise(PyExc_OverflowError, std::string(what) + " is less than minimum");
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<uint64_t> to_count(PyObject* object) {
  Ref index = as_index(object);
  if (!index) return std::nullopt;
  // A negative int raises OverflowError here, so a count is never negative.
  unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  // The all-ones value is also a legitimate result, hence the PyErr_Occurred check.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
  return static_cast<uint64_t>(value);
}

std::optional<int64_t> to_int64(PyObject* object) {
  Ref index = as_index(object);
  if (!index) return std::nullopt;
  long long value = PyLong_AsLongLong(index.get());
  if (value == -1 && PyErr_Occurred()) return std::nullopt;
  return static_cast<int64_t>(value);
}

std::optional<int32_t> to_int32(PyObject* object) {
  std::optional<long long> value = to_bounded(object, std::numeric_limits<int32_t>::min(),
                                              std::numeric_limits<int32_t>::max(),
                                              "signed integer");
  if (!value) return std::nullopt;
  return static_cast<int32_t>(*value);
}

std::optional<bool> to_flag(PyObject* object) {
  // Only True, False and numpy booleans pass; the int 1 gets TypeError.
  if (PyBool_Check(object)) return object == Py_True;
  if (is_numpy_bool(object)) {
    int truth = PyObject_IsTrue(object);
    if (truth < 0) return std::nullopt;
    return truth == 1;
  }
  raise(PyExc_TypeError, cannot_convert(object, "bool"));
  return std::nullopt;
}

namespace {

// The items of a non-str sequence, as a list or tuple (PySequence_Fast).
Ref sequence_items(PyObject* object) {
  // A str is itself a sequence of str, so it is refused before the generic check.
  if (PyUnicode_Check(object)) return raise(PyExc_TypeError, kStrForSequence);
  if (!PySequence_Check(object)) return raise(PyExc_TypeError, cannot_convert(object, "Sequence"));
  // PySequence_Fast hands back a list or tuple whose items can be read by index without further
  // calls.
  return Ref::steal(PySequence_Fast(object, "expected a sequence"));
}

// convert(item) for each item of a non-str sequence, in order; the first
// failure ends it (nullopt, exception set).
template <typename T, typename Convert>
std::optional<std::vector<T>> convert_items(PyObject* object, Convert convert) {
  Ref items = sequence_items(object);
  if (!items) return std::nullopt;
  Py_ssize_t size = PySequence_Fast_GET_SIZE(items.get());
  PyObject** item = PySequence_Fast_ITEMS(items.get());
  std::vector<T> out;
  // Failure can return early, so this reserved space may simply be discarded with the vector.
  out.reserve(static_cast<size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    std::optional<T> value = convert(item[i]);
    if (!value) return std::nullopt;
    out.push_back(std::move(*value));
  }
  return out;
}

// A one-dimensional contiguous float buffer (a numpy float array) is copied
// without a Python call per element. Anything else takes the generic path.
bool vector_from_buffer(PyObject* object, std::vector<float>& out) {
  // Only exporters of the buffer protocol are tried; bytes and bytearray are sent to the
  // element-by-element path.
  if (!PyObject_CheckBuffer(object) || PyBytes_Check(object) || PyByteArray_Check(object))
    return false;
  Py_buffer view;
  // A failed request is not an error for the caller, so its exception is cleared before the
  // fallback runs.
  if (PyObject_GetBuffer(object, &view, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) != 0) {
    PyErr_Clear();
    return false;
  }
  bool done = false;
  // A null format means unsigned bytes under the buffer protocol.
  std::string_view format = view.format ? view.format : "B";
  // The native, standard and little-endian prefixes are dropped, so "<f" and "f" compare equal.
  if (!format.empty() && (format[0] == '@' || format[0] == '=' || format[0] == '<'))
    format.remove_prefix(1);
  if (view.ndim == 1 && (format == "f" || format == "d")) {
    // With no shape the count comes from the byte length, e.g. 32 bytes of 4-byte items gives 8.
    Py_ssize_t count = view.shape ? view.shape[0] : view.len / view.itemsize;
    out.resize(static_cast<size_t>(count));
    if (format == "f") {
      // An empty array may carry a null buffer, which memcpy must not see.
      if (count > 0) std::memcpy(out.data(), view.buf, static_cast<size_t>(count) * sizeof(float));
    } else {
      const auto* values = static_cast<const double*>(view.buf);
      // Doubles are narrowed one by one, since memcpy cannot change the element width.
      for (Py_ssize_t i = 0; i < count; ++i) out[static_cast<size_t>(i)] = static_cast<float>(values[i]);
    }
    done = true;
  }
  // The view is released on every path that obtained it, including formats that were not taken.
  PyBuffer_Release(&view);
  return done;
}

}  // namespace

std::optional<std::vector<float>> to_vector(PyObject* object) {
  std::vector<float> out;
  // A 2-D array, an int array or a list fails the buffer check here and goes through to_double for
  // each item.
  if (vector_from_buffer(object, out)) return out;
  return convert_items<float>(object, [](PyObject* item) -> std::optional<float> {
    std::optional<double> value = to_double(item);
    if (!value) return std::nullopt;
    return static_cast<float>(*value);
  });
}

std::optional<std::vector<uint8_t>> to_bytes(PyObject* object) {
  if (PyBytes_Check(object)) {
    const auto* data = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(object));
    return std::vector<uint8_t>(data, data + PyBytes_GET_SIZE(object));
  }
  if (PyByteArray_Check(object)) {
    const auto* data = reinterpret_cast<const uint8_t*>(PyByteArray_AS_STRING(object));
    return std::vector<uint8_t>(data, data + PyByteArray_GET_SIZE(object));
  }
  return convert_items<uint8_t>(object, [](PyObject* item) -> std::optional<uint8_t> {
    // Example: 256 raises "unsigned byte integer is greater than maximum" and -1 raises "unsigned
    // byte integer is less than minimum".
    std::optional<long long> value = to_bounded(item, 0, 255, "unsigned byte integer");
    if (!value) return std::nullopt;
    return static_cast<uint8_t>(*value);
  });
}

std::optional<std::vector<std::string>> to_str_list(PyObject* object) {
  return convert_items<std::string>(object, to_string);
}

std::optional<std::vector<Ref>> to_dict_list(PyObject* object) {
  return convert_items<Ref>(object, [](PyObject* item) -> std::optional<Ref> {
    if (!PyDict_Check(item)) {
      raise(PyExc_TypeError, cannot_convert(item, "dict"));
      return std::nullopt;
    }
    return Ref::borrow(item);
  });
}

std::optional<std::pair<double, double>> to_time_window(PyObject* object) {
  if (!PyTuple_Check(object)) {
    raise(PyExc_TypeError, cannot_convert(object, "tuple"));
    return std::nullopt;
  }
  Py_ssize_t size = PyTuple_GET_SIZE(object);
  // A wrong length here is a TypeError, unlike to_str_float_pairs, which raises ValueError.
  if (size != 2) {
    raise(PyExc_TypeError,
          "expected tuple of length 2, but got tuple of length " + std::to_string(size));
    return std::nullopt;
  }
  std::optional<double> start = to_double(PyTuple_GET_ITEM(object, 0));
  if (!start) return std::nullopt;
  std::optional<double> end = to_double(PyTuple_GET_ITEM(object, 1));
  if (!end) return std::nullopt;
  return std::pair<double, double>(*start, *end);
}

bool dict_lookup(PyObject* dict, const char* key, Ref& out, LookupError on_error) {
  // Cleared first, so an absent key or an AsAbsent error both leave out empty.
  out.reset();
  Ref name = Ref::steal(PyUnicode_FromString(key));
  if (!name) return false;
  // A null result with no exception means the key is absent; with an exception, the key's
  // comparison failed.
  out = Ref::borrow(PyDict_GetItemWithError(dict, name.get()));
  if (out || !PyErr_Occurred()) return true;
  if (on_error == LookupError::Raise) return false;
  PyErr_Clear();
  return true;
}

std::optional<std::vector<std::pair<std::string, double>>> to_str_float_pairs(PyObject* object) {
  Ref items = sequence_items(object);
  if (!items) return std::nullopt;
  Py_ssize_t size = PySequence_Fast_GET_SIZE(items.get());
  PyObject** item = PySequence_Fast_ITEMS(items.get());
  std::vector<std::pair<std::string, double>> out;
  out.reserve(static_cast<size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    if (!PyTuple_Check(item[i])) {
      raise(PyExc_TypeError, cannot_convert(item[i], "tuple"));
      return std::nullopt;
    }
    Py_ssize_t length = PyTuple_GET_SIZE(item[i]);
    // Subclasses of tuple pass the check above and are read the same way.
    if (length != 2) {
      raise(PyExc_ValueError,
            "expected tuple of length 2, but got tuple of length " + std::to_string(length));
      return std::nullopt;
    }
    std::optional<std::string> text = to_string(PyTuple_GET_ITEM(item[i], 0));
    if (!text) return std::nullopt;
    std::optional<double> number = to_double(PyTuple_GET_ITEM(item[i], 1));
    if (!number) return std::nullopt;
    out.emplace_back(std::move(*text), *number);
  }
  return out;
}

Ref to_py(std::string_view text) {
  // Strict decoding: invalid UTF-8 raises UnicodeDecodeError and yields an empty Ref.
  return Ref::steal(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
}
Ref to_py(double value) { return Ref::steal(PyFloat_FromDouble(value)); }
Ref to_py(int64_t value) { return Ref::steal(PyLong_FromLongLong(value)); }
Ref to_py(uint64_t value) { return Ref::steal(PyLong_FromUnsignedLongLong(value)); }
Ref to_py(bool value) { return boolean(value); }

Ref to_py(const std::vector<uint8_t>& bytes) {
  return Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<Py_ssize_t>(bytes.size())));
}

Ref to_py(const std::vector<std::string>& texts) {
  ListBuilder list;
  for (const std::string& text : texts) list.append(to_py(text));
  return list.finish();
}

Ref to_py(const std::vector<float>& values) {
  ListBuilder list;
  for (float value : values) list.append(to_py(static_cast<double>(value)));
  return list.finish();
}

DictBuilder::DictBuilder() : dict_(Ref::steal(PyDict_New())) { ok_ = static_cast<bool>(dict_); }

PyObject* static_key(const char* literal) {
  // The table is keyed by the literal's address, and its entries are never released. Equal text at
  // two addresses takes two entries that hold the same interned str.
  static std::unordered_map<const char*, PyObject*> keys;
  auto it = keys.find(literal);
  if (it != keys.end()) return it->second;
  PyObject* key = PyUnicode_InternFromString(literal);
  // A failed creation is not stored, so a later call tries again.
  if (key) keys.emplace(literal, key);
  return key;
}

DictBuilder& DictBuilder::set_item(PyObject* key, Ref value) {
  if (!ok_) return *this;
  // A null key or value means an earlier step failed with its exception already set. The builder
  // only records the failure and ignores every later call.
  if (!key || !value || PyDict_SetItem(dict_.get(), key, value.get()) < 0) ok_ = false;
  return *this;
}

DictBuilder& DictBuilder::set_text(std::string_view key, Ref value) {
  if (!ok_) return *this;
  // A failed decode leaves text empty, and set_item then marks the builder as failed.
  Ref text = to_py(key);
  return set_item(text.get(), std::move(value));
}

Ref DictBuilder::finish() {
  if (!ok_) return {};
  // The dict is moved out, so the builder holds nothing after finish().
  return std::move(dict_);
}

ListBuilder::ListBuilder() : list_(Ref::steal(PyList_New(0))) { ok_ = static_cast<bool>(list_); }

ListBuilder& ListBuilder::append(Ref value) {
  if (!ok_) return *this;
  // A null value from a failed to_py call marks the list as failed, just as in DictBuilder.
  if (!value || PyList_Append(list_.get(), value.get()) < 0) ok_ = false;
  return *this;
}

Ref ListBuilder::finish() {
  if (!ok_) return {};
  return std::move(list_);
}

}  // namespace quorbindb::pyglue
