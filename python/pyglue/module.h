// Public names of a native module. Each class or function registers itself,
// from the source file that defines it, with its position in the module's
// public names; module initialisation adds them in position order and keeps
// `__all__` in that order. Registration only links a static object into a
// list: it allocates nothing and cannot fail.
#pragma once

#include <string>

#include "python/pyglue/class.h"

namespace quorbindb::pyglue {

struct ModuleItem {
  int position;
  const char* name;           // the class name; functions report theirs through __name__
  Ref (*make)(PyObject* module);
  ModuleItem* next = nullptr;
};

void register_module_item(ModuleItem& item);

// Adds every registered item to `module` in position order: sets the
// attribute and appends the name to `__all__` (created by the first addition).
// Stops at the first failure, with the exception set.
bool add_module_items(PyObject* module);

// A module-level function: fast call with positional and keyword arguments.
struct FunctionSpec {
  const char* name;
  Params params;
  const char* doc;
  Ref (*fn)(const Args& args);
};

namespace detail {

template <const FunctionSpec& S>
PyObject* module_function(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) noexcept {
  return guarded([&]() -> PyObject* {
    Matched matched;
    if (!match_args(Callee{{}, S.name}, S.params, args, PyVectorcall_NARGS(nargs), kwnames, matched))
      return nullptr;
    std::optional<Args> converted = convert_args(S.params, matched);
    if (!converted) return nullptr;
    return S.fn(*converted).release();
  });
}

// The definition CPython keeps a pointer to; it lives as long as the process.
template <const FunctionSpec& S>
struct FunctionDef {
  static inline std::string doc;
  static inline PyMethodDef def{};

  static Ref make(PyObject* module) {
    if (std::string problem = check_params(S.name, S.params); !problem.empty())
      return raise(PyExc_SystemError, problem);
    doc = signature_doc(S.name, S.params, "", S.doc);
    def = PyMethodDef{S.name,
                      reinterpret_cast<PyCFunction>(
                          reinterpret_cast<void (*)()>(&module_function<S>)),
                      METH_FASTCALL | METH_KEYWORDS, doc.c_str()};
    Ref module_name = Ref::steal(PyModule_GetNameObject(module));
    if (!module_name) return {};
    return Ref::steal(PyCFunction_NewEx(&def, module, module_name.get()));
  }
};

}  // namespace detail

// Registers class T as a public name of the module:
//   pyglue::ModuleClass<PyQuorbinDB> item(position);
template <typename T>
class ModuleClass {
 public:
  explicit ModuleClass(int position) : item_{position, T::kName, &make} {
    register_module_item(item_);
  }

 private:
  static Ref make(PyObject*) {
    return Ref::borrow(reinterpret_cast<PyObject*>(Class<T>::type()));
  }
  ModuleItem item_;
};

// Registers a module function:
//   constexpr pyglue::FunctionSpec kSpec{...};
//   pyglue::ModuleFunction<kSpec> item(position);
template <const FunctionSpec& S>
class ModuleFunction {
 public:
  explicit ModuleFunction(int position)
      : item_{position, nullptr, &detail::FunctionDef<S>::make} {
    register_module_item(item_);
  }

 private:
  ModuleItem item_;
};

}  // namespace quorbindb::pyglue
