// The Python class Trigger and the module functions that run the stored-data
// trigger detectors without a think pass: check_decay_triggers,
// check_consolidation_triggers and check_all_triggers. They store nothing and
// consult no cooldown; only the redundancy detector that check_all_triggers
// runs records conflicts.
//
// A Trigger is immutable and comes only from these functions: Python cannot
// construct one, and its attributes are getters without setters.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/cognition/detectors.h"
#include "python/module.h"
#include "python/py_engine/mod.h"
#include "python/py_types.h"
#include "python/pyglue/module.h"

namespace quorbindb::py_triggers {

namespace {

using py_engine::PyQuorbinDB;
using pyglue::Args;
using pyglue::Kind;
using pyglue::Param;
using pyglue::Ref;

struct PyTrigger {
  static constexpr const char* kName = "Trigger";
  static constexpr const char* kDoc = "Python-visible Trigger class.";

  Trigger trigger;
};

// ---- attributes ---------------------------------------------------------------------

Ref trigger_type(PyTrigger& self) { return pyglue::to_py(self.trigger.trigger_type); }
Ref source_rids(PyTrigger& self) { return pyglue::to_py(self.trigger.source_rids); }
Ref urgency(PyTrigger& self) { return pyglue::to_py(self.trigger.urgency); }
Ref reason(PyTrigger& self) { return pyglue::to_py(self.trigger.reason); }
Ref suggested_action(PyTrigger& self) { return pyglue::to_py(self.trigger.suggested_action); }

// A new dict at every access, so a caller's changes never reach the trigger.
Ref context(PyTrigger& self) {
  pyglue::DictBuilder dict;
  for (const auto& [key, value] : self.trigger.context.items()) {
    dict.set_text(key, py_types::json_to_py(value));
  }
  return dict.finish();
}

constexpr pyglue::GetterSpec<PyTrigger> kTriggerType{"trigger_type", "", &trigger_type};
constexpr pyglue::GetterSpec<PyTrigger> kSourceRids{"source_rids", "", &source_rids};
constexpr pyglue::GetterSpec<PyTrigger> kUrgency{"urgency", "", &urgency};
constexpr pyglue::GetterSpec<PyTrigger> kReason{"reason", "", &reason};
constexpr pyglue::GetterSpec<PyTrigger> kSuggestedAction{"suggested_action", "",
                                                         &suggested_action};
constexpr pyglue::GetterSpec<PyTrigger> kContext{"context", "", &context};

const pyglue::Entry kTriggerEntries[] = {
    pyglue::getter<kTriggerType>(), pyglue::getter<kSourceRids>(),
    pyglue::getter<kUrgency>(),     pyglue::getter<kReason>(),
    pyglue::getter<kSuggestedAction>(), pyglue::getter<kContext>(),
};
pyglue::Block<PyTrigger> trigger_block(kTriggerEntries);

pyglue::ModuleClass<PyTrigger> trigger_item(py::kPosTrigger);

// ---- module functions ---------------------------------------------------------------

// The detectors' triggers as Trigger objects, in their order; a detector's
// error as RuntimeError with its display text.
Ref triggers_to_py(Result<std::vector<Trigger>> found) {
  if (!found) return pyglue::raise(PyExc_RuntimeError, found.error().display());
  pyglue::ListBuilder list;
  for (Trigger& t : *found) list.append(pyglue::Class<PyTrigger>::make(PyTrigger{std::move(t)}));
  return list.finish();
}

// Runs `detect` on the engine of the `db` argument, borrowed for the call.
template <typename Detect>
Ref with_engine(const Args& args, Detect detect) {
  PyObject* object = args.object("db");
  pyglue::BorrowGuard borrow(pyglue::Class<PyQuorbinDB>::header(object), pyglue::Borrow::Shared);
  if (!borrow) return {};
  PyQuorbinDB* db = pyglue::Class<PyQuorbinDB>::argument(object);
  if (!db) return pyglue::raise(PyExc_RuntimeError, "QuorbinDB is closed");
  QuorbinDB* engine = db->require_open();
  if (!engine) return {};
  return triggers_to_py(detect(*engine));
}

// check_decay_triggers and check_all_triggers take the same arguments.
constexpr Param kThresholdParams[] = {
    pyglue::Class<PyQuorbinDB>::param("db"),
    {"importance_threshold", Kind::Float, "0.5"},
    {"decay_threshold", Kind::Float, "0.1"},
    {"max_triggers", Kind::Count, "5"},
};

Ref check_decay_triggers(const Args& args) {
  return with_engine(args, [&args](QuorbinDB& engine) {
    return triggers::check_decay_triggers(engine, args.get<double>("importance_threshold"),
                                          args.get<double>("decay_threshold"),
                                          args.get<uint64_t>("max_triggers"));
  });
}

constexpr pyglue::FunctionSpec kCheckDecay{"check_decay_triggers", kThresholdParams, "",
                                           &check_decay_triggers};
pyglue::ModuleFunction<kCheckDecay> check_decay_item(py::kPosCheckDecayTriggers);

constexpr Param kConsolidationParams[] = {
    pyglue::Class<PyQuorbinDB>::param("db"),
    {"min_active_memories", Kind::Int64, "10"},
};

Ref check_consolidation_triggers(const Args& args) {
  return with_engine(args, [&args](QuorbinDB& engine) {
    return triggers::check_consolidation_triggers(engine,
                                                  args.get<int64_t>("min_active_memories"));
  });
}

constexpr pyglue::FunctionSpec kCheckConsolidation{
    "check_consolidation_triggers", kConsolidationParams, "", &check_consolidation_triggers};
pyglue::ModuleFunction<kCheckConsolidation> check_consolidation_item(
    py::kPosCheckConsolidationTriggers);

Ref check_all_triggers(const Args& args) {
  return with_engine(args, [&args](QuorbinDB& engine) {
    return triggers::check_all_triggers(engine, args.get<double>("importance_threshold"),
                                        args.get<double>("decay_threshold"),
                                        args.get<uint64_t>("max_triggers"));
  });
}

constexpr pyglue::FunctionSpec kCheckAll{"check_all_triggers", kThresholdParams, "",
                                         &check_all_triggers};
pyglue::ModuleFunction<kCheckAll> check_all_item(py::kPosCheckAllTriggers);

}  // namespace
}  // namespace quorbindb::py_triggers
