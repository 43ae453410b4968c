// Conversions between Python values and the engine's values: JSON values in
// both directions, and the dicts (fixed key order) of engine records.
#pragma once

#include <optional>

#include "core/engine/quorbindb.h"
#include "core/platform/json.h"
#include "python/pyglue/convert.h"

namespace quorbindb::py_types {

// Any Python object to a JSON value: None, bool (numpy bools too), integers
// (signed 64-bit; larger ones through float), floats (NaN and infinities give
// null), str, lists and dicts (str keys only) recursively, and the str() text
// of anything else. nullopt with a Python exception set on failure; a
// self-containing list or dict raises RecursionError.
std::optional<json::Value> py_to_json(PyObject* value);

// A JSON value to a new Python object; objects become dicts in key order.
pyglue::Ref json_to_py(const json::Value& value);

// The stats dict: fifteen ints in the order of EngineStats.
pyglue::Ref stats_to_dict(const EngineStats& stats);

}  // namespace quorbindb::py_types
