// The module entry: PyInit__quorbindb_native, the only symbol the library
// exports. Single-phase initialisation; the module object is created once per
// process and handed out again on every later import. The definition claims
// no state of size -1: with -1 the interpreter would hand a later interpreter
// a copy of the module's dict without calling the entry, so the check below
// would never run; with 0 every import calls the entry.
#include "python/module.h"

#include "python/pyglue/module.h"

namespace {

using quorbindb::pyglue::Ref;

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_quorbindb_native",
    "",
    0,  // no per-module state, and every import reaches import_module
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Import state kept for the life of the process: the interpreter that first
// imported the module (the engine handles and types cannot cross
// interpreters) and the module object, whose one reference here is never
// given up.
int64_t first_interpreter = -1;
PyObject* module_object = nullptr;

PyObject* import_module() {
  int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (interpreter < 0) return nullptr;
  if (first_interpreter < 0) first_interpreter = interpreter;
  if (interpreter != first_interpreter) {
    PyErr_SetString(PyExc_ImportError,
                    "quorbindb._quorbindb_native can be imported by one interpreter per process "
                    "only");
    return nullptr;
  }
  if (module_object) return Py_NewRef(module_object);
  Ref module = Ref::steal(PyModule_Create(&module_def));
  if (!module) return nullptr;
  if (!quorbindb::pyglue::add_module_items(module.get())) return nullptr;
  module_object = module.release();
  return Py_NewRef(module_object);
}

}  // namespace

PyMODINIT_FUNC PyInit__quorbindb_native() {
  return quorbindb::pyglue::guarded([] { return import_module(); });
}
