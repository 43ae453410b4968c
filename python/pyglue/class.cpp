/*
 * Implements the per-instance borrow flag and the one-time building of a Python heap type from
 * every method block linked into a class's registry. ClassRegistry::type() walks the blocks and
 * checks each entry: it must belong to this class, its name must not repeat, there may be at most
 * one constructor, and its parameters must pass check_params. It then turns the entries into
 * method and getset tables held in a BuiltType and creates the type with PyType_FromSpec. The
 * result is cached, so only the first successful call builds anything.
 */
#include "python/pyglue/class.h"

#include <set>

namespace quorbindb::pyglue {

// Shared borrows count upward and an exclusive one needs the flag at 0 and sets it to -1. With two
// shared guards alive the flag is 2, so an exclusive request is refused until both end.
BorrowGuard::BorrowGuard(ObjectHeader& header, Borrow mode) : mode_(mode) {
  if (mode == Borrow::Shared) {
    if (header.borrow < 0) {
      raise(PyExc_RuntimeError, "Already mutably borrowed");
      return;
    }
    ++header.borrow;
  } else {
    if (header.borrow != 0) {
      raise(PyExc_RuntimeError, "Already borrowed");
      return;
    }
    header.borrow = -1;
  }
  // Set only on success, so a refused guard tests false and its destructor leaves the flag alone.
  header_ = &header;
}

BorrowGuard::~BorrowGuard() {
  if (!header_) return;
  if (mode_ == Borrow::Shared)
    --header_->borrow;
  else
    header_->borrow = 0;
}

PyTypeObject* ClassRegistry::type() {
  // A failed build caches nothing, so the next call walks the blocks again and raises the same
  // error again.
  if (type_) return type_;
  auto built = std::make_unique<BuiltType>();
  built->qualified_name = std::string(kModuleName) + "." + name_;

  const Entry* constructor = nullptr;
  std::set<std::string_view> names;
  for (BlockLink* block = blocks_; block; block = block->next) {
    for (size_t i = 0; i < block->count; ++i) {
      const Entry& entry = block->entries[i];
      std::string owner = std::string(name_) + "." + entry.name;
      // class_tag is the address of the registry an entry builder was instantiated for; a block
      // linked into the wrong class is rejected here.
      if (entry.class_tag != this) {
        raise(PyExc_SystemError, owner + ": entry registered for another class");
        return nullptr;
      }
      if (entry.what == Entry::What::Constructor) {
        if (constructor) {
          raise(PyExc_SystemError, std::string(name_) + ": two constructors registered");
          return nullptr;
        }
        constructor = &entry;
      } else if (!names.insert(entry.name).second) {
        raise(PyExc_SystemError, owner + ": defined by two method blocks");
        return nullptr;
      }
      if (std::string problem = check_params(owner, entry.params); !problem.empty()) {
        raise(PyExc_SystemError, problem);
        return nullptr;
      }
      switch (entry.what) {
        case Entry::What::Method:
          // texts is a deque because push_back there never moves earlier strings, so the c_str()
          // pointers already stored in methods stay valid.
          built->texts.push_back(signature_doc(entry.name, entry.params, "$self", entry.doc));
          built->methods.push_back(
              PyMethodDef{entry.name, entry.method, entry.flags, built->texts.back().c_str()});
          break;
        case Entry::What::Static:
          built->texts.push_back(signature_doc(entry.name, entry.params, "", entry.doc));
          built->methods.push_back(
              PyMethodDef{entry.name, entry.method, entry.flags, built->texts.back().c_str()});
          break;
        case Entry::What::Getter:
          built->getsets.push_back(PyGetSetDef{entry.name, entry.get, nullptr,
                                               *entry.doc ? entry.doc : nullptr, nullptr});
          break;
        case Entry::What::Constructor:
          break;
      }
    }
  }
  // CPython reads these tables up to an all-null sentinel entry, so each table must end with one.
  built->methods.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
  built->getsets.push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});

  // A constructible class publishes its constructor's signature in the class
  // docstring, where inspect.signature looks for it.
  built->doc = constructor ? signature_doc(name_, constructor->params, "", doc_) : doc_;

  auto slot = [&](int id, auto function) {
    built->slots.push_back(PyType_Slot{id, reinterpret_cast<void*>(function)});
  };
  auto data_slot = [&](int id, const void* data) {
    built->slots.push_back(PyType_Slot{id, const_cast<void*>(data)});
  };
  data_slot(Py_tp_doc, built->doc.c_str());
  data_slot(Py_tp_methods, built->methods.data());
  data_slot(Py_tp_getset, built->getsets.data());
  // Without a constructor entry, tp_new is no_constructor_, which raises TypeError on any call to
  // the class.
  slot(Py_tp_new, constructor ? constructor->construct : no_constructor_);
  slot(Py_tp_dealloc, dealloc_);
  if (gc_) {
    slot(Py_tp_traverse, traverse_);
    slot(Py_tp_clear, clear_);
  }
  // The slot list also ends with a zero-id sentinel.
  built->slots.push_back(PyType_Slot{0, nullptr});

  unsigned int flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
  if (gc_) flags |= Py_TPFLAGS_HAVE_GC;
  PyType_Spec spec{built->qualified_name.c_str(), static_cast<int>(basicsize_), 0, flags,
                   built->slots.data()};
  PyObject* type = PyType_FromSpec(&spec);
  if (!type) return nullptr;
  // This reference is never given up: the type lives as long as the process.
  type_ = reinterpret_cast<PyTypeObject*>(type);
  // built_ keeps the names, docstrings and tables alive, because the type object points into them.
  built_ = std::move(built);
  return type_;
}

}  // namespace quorbindb::pyglue
