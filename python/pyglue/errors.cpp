/*
 * Builds the text of Python exceptions, and sets, reads or rewraps the pending one. raise and
 * raise_argument_error set a new exception. take_pending_error clears the current exception and
 * normalises it, so exception_text, pending_error_text and name_argument_error can read or rewrap
 * it.
 */
#include "python/pyglue/errors.h"

namespace quorbindb::pyglue {

Ref raise(PyObject* type, std::string_view message) {
  Ref text = Ref::steal(
      PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
  // If building the str fails, that failure stays pending instead. Either way the empty Ref tells
  // the caller that an exception is set.
  if (text) PyErr_SetObject(type, text.get());
  return {};
}

std::string type_tp_name(PyObject* object) { return Py_TYPE(object)->tp_name; }

std::string type_name(PyObject* object) {
  Ref name = Ref::steal(PyType_GetName(Py_TYPE(object)));
  if (name) {
    Py_ssize_t size = 0;
    if (const char* text = PyUnicode_AsUTF8AndSize(name.get(), &size))
      return std::string(text, static_cast<size_t>(size));
  }
  // Clears anything that PyType_GetName or the UTF-8 conversion left pending before falling back
  // to tp_name.
  PyErr_Clear();
  return type_tp_name(object);
}

std::string cannot_convert(PyObject* object, std::string_view target) {
  return "'" + type_tp_name(object) + "' object cannot be converted to '" + std::string(target) +
         "'";
}

bool refuse_embedded_nul(std::string_view path) {
  if (path.find('\0') == std::string_view::npos) return false;
  raise(PyExc_ValueError, "embedded null byte");
  return true;
}

std::string exception_text(PyObject* object) {
  if (!object) return {};
  Ref text = Ref::steal(PyObject_Str(object));
  if (!text) {
    PyErr_Clear();
    return "<exception str() failed>";
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (!utf8) {
    PyErr_Clear();
    return "<exception str() failed>";
  }
  return std::string(utf8, static_cast<size_t>(size));
}

PendingError take_pending_error() {
  PyObject* raw_type = nullptr;
  PyObject* raw_value = nullptr;
  PyObject* raw_tb = nullptr;
  PyErr_Fetch(&raw_type, &raw_value, &raw_tb);
  // Normalising turns a lazily stored value into an exception instance, so str() and
  // PyException_SetCause get a real exception object.
  PyErr_NormalizeException(&raw_type, &raw_value, &raw_tb);
  return {Ref::steal(raw_type), Ref::steal(raw_value), Ref::steal(raw_tb)};
}

void name_argument_error(std::string_view name) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  auto [type, value, tb] = take_pending_error();
  // The traceback taken from the error state is put back on the exception object so that it
  // survives as the cause.
  if (value && tb) PyException_SetTraceback(value.get(), tb.get());
  std::string message = "argument '" + std::string(name) + "': " + exception_text(value.get());
  Ref wrapped = Ref::steal(PyObject_CallFunction(PyExc_TypeError, "s#", message.data(),
                                                 static_cast<Py_ssize_t>(message.size())));
  if (!wrapped) return;  // the failure to build it is the pending exception
  // release hands over the reference because PyException_SetCause steals it.
  if (value) PyException_SetCause(wrapped.get(), value.release());  // steals
  PyErr_SetObject(PyExc_TypeError, wrapped.get());
}

Ref raise_argument_error(std::string_view name, std::string_view reason) {
  return raise(PyExc_TypeError, "argument '" + std::string(name) + "': " + std::string(reason));
}

std::string pending_error_text() { return exception_text(take_pending_error().value.get()); }

}  // namespace quorbindb::pyglue
