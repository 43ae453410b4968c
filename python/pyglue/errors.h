// Raising Python exceptions from C++, and the catch that guards every entry
// point: a C++ exception or an internal fault becomes a Python exception of
// the call instead of ending the interpreter.
#pragma once

#include <exception>
#include <new>
#include <string>
#include <string_view>

#include "python/pyglue/ref.h"

namespace quorbindb::pyglue {

// Sets `type` with `message` as the current exception. Returns an empty Ref,
// so a function that returns Ref can write `return raise(...)`.
Ref raise(PyObject* type, std::string_view message);

// The type's tp_name as CPython quotes it in its own messages ("int", "numpy.ndarray").
std::string type_tp_name(PyObject* object);
// The type's __name__ ("bytes", "ndarray").
std::string type_name(PyObject* object);

// The text a conversion of this object to `target` fails with:
// "'int' object cannot be converted to 'str'".
std::string cannot_convert(PyObject* object, std::string_view target);

// ValueError "embedded null byte", as Python's own open raises, when `path`
// holds a NUL: the C side would read it only up to there and reach another
// file. True when it raised.
bool refuse_embedded_nul(std::string_view path);

// Wraps the pending exception as a conversion error of one argument: a
// TypeError becomes TypeError "argument '<name>': <message>" (chained to the
// original); any other exception (OverflowError, ...) is left as it is.
void name_argument_error(std::string_view name);
// Sets TypeError "argument '<name>': <reason>".
Ref raise_argument_error(std::string_view name, std::string_view reason);

// The pending exception, normalised; no exception is pending afterwards.
struct PendingError {
  Ref type;
  Ref value;
  Ref traceback;
};
PendingError take_pending_error();
// str() of an exception object, or "<exception str() failed>"; empty for null.
std::string exception_text(PyObject* value);
// The current exception's str(), or "<exception str() failed>".
std::string pending_error_text();

// Runs `body` (which returns a new reference or null with an exception set)
// and turns any escaping C++ exception into a Python exception.
template <typename Body>
PyObject* guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, (std::string("internal error: ") + e.what()).c_str());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "internal error");
  }
  return nullptr;
}

}  // namespace quorbindb::pyglue
