/*
 * Collects module items that register themselves before import and adds them to the module in
 * ascending position order. register_module_item pushes each item onto the head of an intrusive
 * singly linked list, so list order is the reverse of registration order. add_module_items copies
 * the list, sorts it and rejects duplicate positions, then sets each attribute and appends its
 * name to __all__.
 */
#include "python/pyglue/module.h"

#include <algorithm>
#include <vector>

namespace quorbindb::pyglue {

namespace {

// Filled by static constructors before any Python code runs; read once, at import.
constinit ModuleItem* registered_items = nullptr;

// Appends `name` to the module's __all__, creating the list on first use.
bool append_to_all(PyObject* module, PyObject* name) {
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    // Only a missing attribute means __all__ does not exist yet. Any other failure propagates with
    // its exception.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = Ref::steal(PyList_New(0));
    if (!all || PyModule_AddObjectRef(module, "__all__", all.get()) < 0) return false;
  }
  return PyList_Append(all.get(), name) == 0;
}

}  // namespace

void register_module_item(ModuleItem& item) {
  item.next = registered_items;
  registered_items = &item;
}

bool add_module_items(PyObject* module) {
  std::vector<const ModuleItem*> items;
  for (const ModuleItem* item = registered_items; item; item = item->next) items.push_back(item);
  std::sort(items.begin(), items.end(),
            [](const ModuleItem* a, const ModuleItem* b) { return a->position < b->position; });
  // Sorting puts equal positions side by side, so comparing neighbours finds every duplicate.
  // Positions 1, 2, 2 fail at i = 2, before any item is made.
  for (size_t i = 1; i < items.size(); ++i) {
    if (items[i]->position == items[i - 1]->position) {
      raise(PyExc_SystemError, "two module names registered at position " +
                                   std::to_string(items[i]->position));
      return false;
    }
  }
  for (const ModuleItem* item : items) {
    Ref object = item->make(module);
    if (!object) return false;
    Ref name = item->name ? Ref::steal(PyUnicode_FromString(item->name))
                          : Ref::steal(PyObject_GetAttrString(object.get(), "__name__"));
    if (!name) return false;
    if (PyObject_SetAttr(module, name.get(), object.get()) < 0) return false;
    if (!append_to_all(module, name.get())) return false;
  }
  return true;
}

}  // namespace quorbindb::pyglue
