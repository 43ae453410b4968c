// Native Python classes backed by a C++ value type T.
//
// A class is described by T itself (T::kName, the bare class name, and
// T::kDoc, the class docstring body) and by method blocks: each source file
// that adds members to a class declares a table of entries and registers it
// with a static Block<T> object. Registration only links the block into the
// class's registry (no allocation, cannot fail); the type object is built from
// every registered block the first time it is needed and kept for the life of
// the process.
//
// Types are fixed-layout heap types named "quorbindb._quorbindb_native.<Name>"
// (so __module__ is the native module and __name__ stays bare), without
// Py_TPFLAGS_BASETYPE (not subclassable), without __dict__ or a weak-reference
// slot, and with GC support when T holds Python objects (T then provides
// `int traverse(visitproc, void*) const` and `void clear()`).
//
// Every instance carries a borrow flag: a method takes the instance shared or
// exclusively for the whole call, so Python code that the object calls (an
// embedder's encode) cannot re-enter a method that replaces its fields.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "python/pyglue/errors.h"
#include "python/pyglue/params.h"

namespace quorbindb::pyglue {

inline constexpr const char* kModuleName = "quorbindb._quorbindb_native";

enum class Borrow : uint8_t { Shared, Exclusive };

// ---- instance layout --------------------------------------------------------

struct ObjectHeader {
  PyObject_HEAD
  int32_t borrow;  // 0 free, > 0 shared borrows, -1 exclusive
  bool alive;      // the C++ value is constructed
};

template <typename T>
struct Instance {
  ObjectHeader header;
  alignas(T) unsigned char storage[sizeof(T)];

  T& value() { return *std::launder(reinterpret_cast<T*>(storage)); }
};

// Holds one borrow of an instance for a scope. Check it before use: a refused
// borrow has set RuntimeError "Already borrowed" (exclusive refused) or
// "Already mutably borrowed" (shared refused).
class BorrowGuard {
 public:
  BorrowGuard(ObjectHeader& header, Borrow mode);
  BorrowGuard(const BorrowGuard&) = delete;
  BorrowGuard& operator=(const BorrowGuard&) = delete;
  ~BorrowGuard();
  explicit operator bool() const { return header_ != nullptr; }

 private:
  ObjectHeader* header_ = nullptr;
  Borrow mode_ = Borrow::Shared;
};

// ---- entries of method blocks ------------------------------------------------

template <typename T>
struct MethodSpec {
  const char* name;
  Params params;  // empty: the no-argument calling convention
  const char* doc;
  Ref (*fn)(T& self, const Args& args);
  Borrow borrow = Borrow::Shared;
};

template <typename T>
struct GetterSpec {
  const char* name;
  const char* doc;  // plain docstring, no signature
  Ref (*fn)(T& self);
};

// A static method (no instance).
struct StaticSpec {
  const char* name;
  Params params;
  const char* doc;
  Ref (*fn)(const Args& args);
};

// The constructor slot: builds the C++ value, or returns nullopt with an
// exception set.
template <typename T>
struct ConstructorSpec {
  Params params;
  std::optional<T> (*fn)(const Args& args);
};

struct Entry {
  enum class What : uint8_t { Method, Static, Getter, Constructor };
  What what;
  const void* class_tag;  // the registry of the class the entry was written for
  const char* name;       // Python name (empty for the constructor)
  Params params;
  const char* doc;
  int flags;              // METH_* for methods
  PyCFunction method;     // Method, Static
  getter get;             // Getter
  newfunc construct;      // Constructor
};

// One source file's block of entries for one class.
struct BlockLink {
  const Entry* entries;
  size_t count;
  BlockLink* next;
};

// The method tables and texts a built type points into; they live as long as
// the type, which is never freed.
struct BuiltType {
  std::string qualified_name;
  std::string doc;
  std::deque<std::string> texts;  // stable addresses for the docstrings
  std::vector<PyMethodDef> methods;
  std::vector<PyGetSetDef> getsets;
  std::vector<PyType_Slot> slots;
};

// Per-class registry of blocks and the built type.
class ClassRegistry {
 public:
  constexpr ClassRegistry(const char* name, const char* doc, size_t basicsize, bool gc,
                          destructor dealloc, traverseproc traverse, inquiry clear,
                          newfunc no_constructor)
      : name_(name), doc_(doc), basicsize_(basicsize), gc_(gc), dealloc_(dealloc),
        traverse_(traverse), clear_(clear), no_constructor_(no_constructor) {}

  void link(BlockLink& block) {
    block.next = blocks_;
    blocks_ = &block;
  }
  // The type object (borrowed; alive for the process), built on first use.
  PyTypeObject* type();
  const char* name() const { return name_; }

 private:
  const char* name_;
  const char* doc_;
  size_t basicsize_;
  bool gc_;
  destructor dealloc_;
  traverseproc traverse_;
  inquiry clear_;
  newfunc no_constructor_;
  BlockLink* blocks_ = nullptr;
  std::unique_ptr<BuiltType> built_;
  PyTypeObject* type_ = nullptr;
};

template <typename T>
concept HoldsPythonObjects = requires(const T& c, T& m, visitproc visit, void* arg) {
  { c.traverse(visit, arg) } -> std::same_as<int>;
  { m.clear() } -> std::same_as<void>;
};

template <typename T>
class Class {
 public:
  static ClassRegistry& registry() { return registry_; }
  static PyTypeObject* type() { return registry_.type(); }

  static Instance<T>* instance(PyObject* object) { return reinterpret_cast<Instance<T>*>(object); }
  // The value behind `object` when it is exactly this class (no subclasses exist).
  static T* downcast(PyObject* object) {
    PyTypeObject* tp = type();
    if (!tp || Py_TYPE(object) != tp) {
      PyErr_Clear();
      return nullptr;
    }
    Instance<T>* inst = instance(object);
    return inst->header.alive ? &inst->value() : nullptr;
  }
  static ObjectHeader& header(PyObject* object) { return instance(object)->header; }

  // A parameter that takes an instance of this class (Kind::Instance).
  static constexpr Param param(const char* name) {
    return Param{name, Kind::Instance, nullptr, false, &Class<T>::type};
  }
  // The value behind an argument of such a parameter; null while the
  // instance is not (or no longer) constructed.
  static T* argument(PyObject* object) {
    Instance<T>* inst = instance(object);
    return inst->header.alive ? &inst->value() : nullptr;
  }

  // A new instance holding `value`; empty Ref with an exception on failure.
  static Ref make(T value) {
    PyTypeObject* tp = type();
    if (!tp) return {};
    Ref object = Ref::steal(tp->tp_alloc(tp, 0));
    if (!object) return {};
    Instance<T>* inst = instance(object.get());
    new (inst->storage) T(std::move(value));
    inst->header.alive = true;
    return object;
  }

 private:
  static void dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    if constexpr (HoldsPythonObjects<T>) PyObject_GC_UnTrack(self);
    Instance<T>* inst = instance(self);
    if (inst->header.alive) {
      inst->header.alive = false;
      std::destroy_at(&inst->value());
    }
    tp->tp_free(self);
    Py_DECREF(tp);
  }
  static int traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if constexpr (HoldsPythonObjects<T>) {
      Instance<T>* inst = instance(self);
      if (inst->header.alive) return inst->value().traverse(visit, arg);
    }
    return 0;
  }
  static int clear(PyObject* self) {
    if constexpr (HoldsPythonObjects<T>) {
      Instance<T>* inst = instance(self);
      if (inst->header.alive) inst->value().clear();
    }
    return 0;
  }
  static PyObject* no_constructor(PyTypeObject*, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_TypeError, (std::string("No constructor defined for ") + T::kName).c_str());
    return nullptr;
  }

  static inline constinit ClassRegistry registry_{
      T::kName, T::kDoc, sizeof(Instance<T>), HoldsPythonObjects<T>, &dealloc,
      HoldsPythonObjects<T> ? &traverse : nullptr, HoldsPythonObjects<T> ? &clear : nullptr,
      &no_constructor};
};

// Registers a block of entries for class T; declare one at namespace scope in
// the source file that owns the entries:
//   const pyglue::Entry kEntries[] = {...};
//   pyglue::Block<PyQuorbinDB> block(kEntries);
template <typename T>
class Block {
 public:
  template <size_t N>
  explicit Block(const Entry (&entries)[N]) : link_{entries, N, nullptr} {
    Class<T>::registry().link(link_);
  }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

 private:
  BlockLink link_;
};

// ---- trampolines --------------------------------------------------------------

namespace detail {

template <typename Spec>
struct SelfOf;
template <typename T>
struct SelfOf<MethodSpec<T>> {
  using type = T;
};
template <typename T>
struct SelfOf<GetterSpec<T>> {
  using type = T;
};
template <typename T>
struct SelfOf<ConstructorSpec<T>> {
  using type = T;
};

template <const auto& S>
PyObject* fast_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) noexcept {
  using T = typename SelfOf<std::remove_cvref_t<decltype(S)>>::type;
  return guarded([&]() -> PyObject* {
    Matched matched;
    if (!match_args(Callee{T::kName, S.name}, S.params, args, PyVectorcall_NARGS(nargs), kwnames,
                    matched))
      return nullptr;
    BorrowGuard borrow(Class<T>::header(self), S.borrow);
    if (!borrow) return nullptr;
    std::optional<Args> converted = convert_args(S.params, matched);
    if (!converted) return nullptr;
    return S.fn(Class<T>::instance(self)->value(), *converted).release();
  });
}

template <const auto& S>
PyObject* noargs_method(PyObject* self, PyObject*) noexcept {
  using T = typename SelfOf<std::remove_cvref_t<decltype(S)>>::type;
  return guarded([&]() -> PyObject* {
    BorrowGuard borrow(Class<T>::header(self), S.borrow);
    if (!borrow) return nullptr;
    return S.fn(Class<T>::instance(self)->value(), Args()).release();
  });
}

template <const auto& S>
PyObject* getter_fn(PyObject* self, void*) noexcept {
  using T = typename SelfOf<std::remove_cvref_t<decltype(S)>>::type;
  return guarded([&]() -> PyObject* {
    BorrowGuard borrow(Class<T>::header(self), Borrow::Shared);
    if (!borrow) return nullptr;
    return S.fn(Class<T>::instance(self)->value()).release();
  });
}

template <typename T, const StaticSpec& S>
PyObject* static_method(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) noexcept {
  return guarded([&]() -> PyObject* {
    Matched matched;
    if (!match_args(Callee{T::kName, S.name}, S.params, args,
                    PyVectorcall_NARGS(nargs), kwnames, matched))
      return nullptr;
    std::optional<Args> converted = convert_args(S.params, matched);
    if (!converted) return nullptr;
    return S.fn(*converted).release();
  });
}

template <const auto& S>
PyObject* construct(PyTypeObject*, PyObject* args, PyObject* kwargs) noexcept {
  using T = typename SelfOf<std::remove_cvref_t<decltype(S)>>::type;
  return guarded([&]() -> PyObject* {
    Matched matched;
    if (!match_args_tuple(Callee{{}, T::kName}, S.params, args, kwargs, matched)) return nullptr;
    std::optional<Args> converted = convert_args(S.params, matched);
    if (!converted) return nullptr;
    std::optional<T> value = S.fn(*converted);
    if (!value) return nullptr;
    return Class<T>::make(std::move(*value)).release();
  });
}

}  // namespace detail

// Entry builders; S is a constexpr spec object with static storage. The
// function pointers are stored in PyMethodDef's generic type, as CPython
// expects, so these run at load time rather than at compile time.
template <const auto& S>
Entry method() {
  using T = typename detail::SelfOf<std::remove_cvref_t<decltype(S)>>::type;
  if (S.params.empty())
    return Entry{Entry::What::Method, &Class<T>::registry(), S.name, S.params, S.doc, METH_NOARGS,
                 reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&detail::noargs_method<S>)),
                 nullptr, nullptr};
  return Entry{Entry::What::Method, &Class<T>::registry(), S.name, S.params, S.doc,
               METH_FASTCALL | METH_KEYWORDS,
               reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&detail::fast_method<S>)),
               nullptr, nullptr};
}

template <typename T, const StaticSpec& S>
Entry static_method() {
  return Entry{Entry::What::Static, &Class<T>::registry(), S.name, S.params, S.doc,
               METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
               reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&detail::static_method<T, S>)),
               nullptr, nullptr};
}

template <const auto& S>
Entry getter() {
  using T = typename detail::SelfOf<std::remove_cvref_t<decltype(S)>>::type;
  return Entry{Entry::What::Getter, &Class<T>::registry(), S.name, {}, S.doc, 0, nullptr,
               &detail::getter_fn<S>, nullptr};
}

template <const auto& S>
Entry constructor() {
  using T = typename detail::SelfOf<std::remove_cvref_t<decltype(S)>>::type;
  return Entry{Entry::What::Constructor, &Class<T>::registry(), "", S.params, "", 0, nullptr,
               nullptr, &detail::construct<S>};
}

}  // namespace quorbindb::pyglue
