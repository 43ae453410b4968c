/*
 * Converts between Python objects and the engine's JSON values, and turns engine records into
 * Python dicts. py_to_json picks a case by the object's kind and hands lists and dicts to helpers.
 * Those helpers call back into it for each element, so RecursionScope and the interpreter's
 * recursion counter bound how deep nesting can go. json_to_py walks a JSON value the other way,
 * recursing for arrays and objects under the same guard. Each record converter builds one dict
 * through pyglue::DictBuilder, sending JSON-typed fields through json_to_py and vectors of
 * sub-records through list_to_py; failures surface as nullopt or an empty Ref with a Python
 * exception set.
 */
#include "python/py_types.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "python/pyglue/errors.h"

namespace quorbindb::py_types {

using pyglue::Ref;

namespace {

// Nested lists and dicts recurse; the interpreter's recursion limit turns a
// self-containing value into RecursionError instead of a stack overflow.
class RecursionScope {
 public:
  // Py_EnterRecursiveCall returns 0 when the depth counter may grow. Past the limit it returns
  // nonzero with RecursionError already set, so callers only need to return failure.
  explicit RecursionScope(const char* where) : entered_(Py_EnterRecursiveCall(where) == 0) {}
  ~RecursionScope() {
    // Leaving is paired only with a successful enter, as the C API requires for these two calls.
    if (entered_) Py_LeaveRecursiveCall();
  }
  // Tested right after construction: false means the depth limit was hit and an exception is
  // pending.
  explicit operator bool() const { return entered_; }

 private:
  // Whether the constructor's enter succeeded; read by both the destructor and operator bool.
  bool entered_;
};

// The interpreter appends this text to the RecursionError message, hence the leading space.
// kToJson guards py_to_json's helpers and kFromJson guards json_to_py.
constexpr const char* kToJson = " while converting a Python value to JSON";
constexpr const char* kFromJson = " while converting JSON to a Python value";

// Decides whether PyFloat_AsDouble is worth trying. It is true for float and its subclasses, and
// for any type whose number slots define __float__ or __index__, the two hooks PyFloat_AsDouble
// falls back on.
bool has_float_conversion(PyObject* value) {
  PyNumberMethods* number = Py_TYPE(value)->tp_as_number;
  // tp_as_number is null for types with no numeric slots at all, so it is checked before its slots
  // are read.
  return PyFloat_Check(value) || (number && (number->nb_float || number->nb_index));
}

// Builds a JSON array from a list's items in index order, converting each one through py_to_json.
// The first item that fails aborts the whole array, with its exception still set.
std::optional<json::Value> list_to_json(PyObject* list) {
  RecursionScope scope(kToJson);
  if (!scope) return std::nullopt;
  // Start from an explicit array so an empty list yields [] rather than a null value.
  json::Value array = json::Value::array();
  // Re-read the size each step: converting an item may run code that changes the list.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    Ref item = Ref::borrow(PyList_GET_ITEM(list, i));
    std::optional<json::Value> converted = py_to_json(item.get());
    if (!converted) return std::nullopt;
    array.push_back(std::move(*converted));
  }
  return array;
}

// Builds a JSON object from a dict whose keys must all be str. Values go through py_to_json, and
// each member is stored under its key's UTF-8 text.
std::optional<json::Value> dict_to_json(PyObject* dict) {
  RecursionScope scope(kToJson);
  if (!scope) return std::nullopt;
  json::Value object = json::Value::object();
  // The size is captured once, and every step compares against it, so a value conversion that adds
  // or removes entries is caught.
  const Py_ssize_t size = PyDict_GET_SIZE(dict);
  Py_ssize_t position = 0;
  // Counts the entries returned so far, which catches a dict whose size stayed the same while its
  // entries were swapped.
  Py_ssize_t seen = 0;
  PyObject* raw_key = nullptr;
  PyObject* raw_value = nullptr;
  for (;;) {
    // Converting a value may run code that changes the dict; refuse as
    // iterating a dict in Python would.
    if (PyDict_GET_SIZE(dict) != size) {
      pyglue::raise(PyExc_RuntimeError, "dictionary changed size during iteration");
      return std::nullopt;
    }
    if (!PyDict_Next(dict, &position, &raw_key, &raw_value)) break;
    // Example: a two-entry dict whose first value's conversion deletes one key and inserts another
    // still has size 2, yet PyDict_Next can go on to return a third entry. seen then reaches 3 and
    // this raises, instead of converting a key set that never existed all at once.
    if (++seen > size) {
      pyglue::raise(PyExc_RuntimeError, "dictionary keys changed during iteration");
      return std::nullopt;
    }
    Ref key = Ref::borrow(raw_key);
    Ref value = Ref::borrow(raw_value);
    // Only str keys and str subclasses are accepted; an int or tuple key raises TypeError rather
    // than being turned into text.
    if (!PyUnicode_Check(key.get())) {
      pyglue::raise(PyExc_TypeError, pyglue::cannot_convert(key.get(), "str"));
      return std::nullopt;
    }
    // A key whose text cannot be produced makes to_string fail, and the exception it set is passed
    // on unchanged.
    std::optional<std::string> key_text = pyglue::to_string(key.get());
    if (!key_text) return std::nullopt;
    std::optional<json::Value> converted = py_to_json(value.get());
    if (!converted) return std::nullopt;
    // Members are keyed by text inside the JSON object, so their output order follows the object's
    // own ordering rather than the dict's insertion order.
    object[*key_text] = std::move(*converted);
  }
  return object;
}

}  // namespace

// Tries the cases in a fixed order, and the first that fits wins: None, bool, numpy bool, 64-bit
// integer, float, str, list, dict, then the str() of the object. Order matters because bool is an
// int subclass with __index__, so testing integers first would turn True into 1.
std::optional<json::Value> py_to_json(PyObject* value) {
  if (value == Py_None) return json::Value(nullptr);
  if (PyBool_Check(value)) return json::Value(value == Py_True);
  // Checked before the numeric branches so that a numpy bool becomes a JSON boolean, not a number.
  // PyObject_IsTrue returns -1 with an exception set on error.
  if (pyglue::is_numpy_bool(value)) {
    int truth = PyObject_IsTrue(value);
    if (truth < 0) return std::nullopt;
    return json::Value(truth == 1);
  }
  // Anything with __index__, such as int, its subclasses and numpy integers, is first reduced to
  // an exact int through PyNumber_Index.
  if (PyIndex_Check(value)) {
    // A failed PyNumber_Index leaves index empty. That error is cleared below together with the
    // overflow case, so the value still reaches the float and text fallbacks.
    Ref index = Ref::steal(PyNumber_Index(value));
    if (index) {
      int overflow = 0;
      // When the int lies outside long long, overflow is set to +1 or -1 and -1 is returned. A
      // genuine -1 is told apart from an error by PyErr_Occurred.
      long long number = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
      if (overflow == 0 && !(number == -1 && PyErr_Occurred())) {
        // Negative values are stored signed and the rest unsigned: 5 becomes an unsigned JSON
        // number and -5 a signed one, and json_to_py maps both back to int.
        if (number < 0) return json::Value(static_cast<int64_t>(number));
        return json::Value(static_cast<uint64_t>(number));
      }
    }
    PyErr_Clear();  // not a 64-bit integer: try it as a float
  }
  // Example: 2**70 overflows long long above and converts here to the float 1.1805916207174113e21.
  // Floats, and other types that define __float__, arrive here directly.
  if (has_float_conversion(value)) {
    double number = PyFloat_AsDouble(value);
    // -1.0 is also a real result, so only -1.0 together with a pending error counts as failure.
    if (!(number == -1.0 && PyErr_Occurred())) {
      // JSON has no NaN or infinity, so float('inf') and float('nan') both become null.
      if (!std::isfinite(number)) return json::Value(nullptr);
      return json::Value(number);
    }
    PyErr_Clear();  // too large even for a float: kept as its text below
  }
  // str subclasses pass PyUnicode_Check and are stored as their UTF-8 text.
  if (PyUnicode_Check(value)) {
    std::optional<std::string> text = pyglue::to_string(value);
    if (!text) return std::nullopt;
    return json::Value(std::move(*text));
  }
  // List and dict subclasses are converted by their content. Tuples, sets and other containers
  // match neither check and fall through to str().
  if (PyList_Check(value)) return list_to_json(value);
  if (PyDict_Check(value)) return dict_to_json(value);
  // Everything else becomes its str() text, including ints too large even for a double such as
  // 10**400. A failing __str__ yields nullopt with its exception set.
  Ref text = Ref::steal(PyObject_Str(value));
  if (!text) return std::nullopt;
  std::optional<std::string> utf8 = pyglue::to_string(text.get());
  if (!utf8) return std::nullopt;
  return json::Value(std::move(*utf8));
}

// Creates a new Python object for a JSON value, recursing for arrays and objects. An empty Ref
// means failure, with an exception set.
Ref json_to_py(const json::Value& value) {
  switch (value.type()) {
    case json::Value::value_t::null:
    // A discarded value is treated like null and becomes None.
    case json::Value::value_t::discarded:
      return pyglue::none();
    case json::Value::value_t::boolean:
      return pyglue::boolean(value.get<bool>());
    case json::Value::value_t::number_unsigned: {
      uint64_t number = value.get<uint64_t>();
      // Unsigned values up to INT64_MAX stay exact ints. Larger ones become floats and lose
      // precision: 18446744073709551615 turns into 1.8446744073709552e+19.
      if (number <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return pyglue::to_py(number);
      return pyglue::to_py(static_cast<double>(number));
    }
    case json::Value::value_t::number_integer:
      return pyglue::to_py(value.get<int64_t>());
    case json::Value::value_t::number_float:
      return pyglue::to_py(value.get<double>());
    case json::Value::value_t::string:
      // get_ref reads the stored string without copying it before to_py builds the Python str.
      return pyglue::to_py(value.get_ref<const std::string&>());
    case json::Value::value_t::binary: {
      const auto& bytes = value.get_binary();
      // The binary payload is copied into a byte vector, and that vector is passed to to_py.
      return pyglue::to_py(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    }
    case json::Value::value_t::array: {
      RecursionScope scope(kFromJson);
      // The depth limit was hit: return an empty Ref, with RecursionError set by the scope.
      if (!scope) return {};
      pyglue::ListBuilder list;
      // Items are converted recursively and appended in array order.
      for (const json::Value& item : value) list.append(json_to_py(item));
      return list.finish();
    }
    case json::Value::value_t::object: {
      RecursionScope scope(kFromJson);
      if (!scope) return {};
      // steal takes over the new reference from PyDict_New, so the dict is released if any later
      // step returns early.
      Ref dict = Ref::steal(PyDict_New());
      if (!dict) return {};
      // Entries are inserted in the order items() yields them, and that fixes the key order of the
      // resulting dict.
      for (const auto& [key, item] : value.items()) {
        Ref key_object = pyglue::to_py(key);
        Ref converted = json_to_py(item);
        // A failed key, value or insertion drops the partly built dict and returns an empty Ref,
        // with the exception left set.
        if (!key_object || !converted ||
            PyDict_SetItem(dict.get(), key_object.get(), converted.get()) < 0)
          return {};
      }
      return dict;
    }
  }
  // Reached only for a type value that the switch does not list, which yields None as well.
  return pyglue::none();
}

// Each field becomes one key of the same name. The order of the set calls is the order callers see
// when they iterate the dict.
Ref stats_to_dict(const EngineStats& stats) {
  return pyglue::DictBuilder()
      .set("active_memories", pyglue::to_py(stats.active_memories))
      .set("consolidated_memories", pyglue::to_py(stats.consolidated_memories))
      .set("tombstoned_memories", pyglue::to_py(stats.tombstoned_memories))
      .set("archived_memories", pyglue::to_py(stats.archived_memories))
      .set("edges", pyglue::to_py(stats.edges))
      .set("entities", pyglue::to_py(stats.entities))
      .set("operations", pyglue::to_py(stats.operations))
      .set("open_conflicts", pyglue::to_py(stats.open_conflicts))
      .set("resolved_conflicts", pyglue::to_py(stats.resolved_conflicts))
      .set("pending_triggers", pyglue::to_py(stats.pending_triggers))
      .set("active_patterns", pyglue::to_py(stats.active_patterns))
      .set("scoring_cache_entries", pyglue::to_py(stats.scoring_cache_entries))
      .set("vec_index_entries", pyglue::to_py(stats.vec_index_entries))
      .set("graph_index_entities", pyglue::to_py(stats.graph_index_entities))
      .set("graph_index_edges", pyglue::to_py(stats.graph_index_edges))
      .finish();
}

namespace {

// Turns a five-part score record into a dict. recall_result_to_dict uses it twice: once for the
// raw inputs and once for the weighted contributions.
Ref scores_to_dict(const RecallScores& scores) {
  return pyglue::DictBuilder()
      .set("similarity", pyglue::to_py(scores.similarity))
      .set("decay", pyglue::to_py(scores.decay))
      .set("recency", pyglue::to_py(scores.recency))
      .set("importance", pyglue::to_py(scores.importance))
      .set("graph_proximity", pyglue::to_py(scores.graph_proximity))
      .finish();
}

}  // namespace

// Maps each Memory field to one key in set order. memory_type appears as "type" and namespace_ as
// "namespace", and metadata goes through json_to_py, so nested JSON objects become dicts.
Ref memory_to_dict(const Memory& memory) {
  return pyglue::DictBuilder()
      .set("rid", pyglue::to_py(memory.rid))
      .set("type", pyglue::to_py(memory.memory_type))
      .set("text", pyglue::to_py(memory.text))
      .set("created_at", pyglue::to_py(memory.created_at))
      .set("importance", pyglue::to_py(memory.importance))
      .set("valence", pyglue::to_py(memory.valence))
      .set("half_life", pyglue::to_py(memory.half_life))
      .set("last_access", pyglue::to_py(memory.last_access))
      .set("access_count", pyglue::to_py(memory.access_count))
      .set("consolidation_status", pyglue::to_py(memory.consolidation_status))
      .set("storage_tier", pyglue::to_py(memory.storage_tier))
      .set("consolidated_into", pyglue::to_py(memory.consolidated_into))
      .set("metadata", json_to_py(memory.metadata))
      .set("namespace", pyglue::to_py(memory.namespace_))
      .set("certainty", pyglue::to_py(memory.certainty))
      .set("domain", pyglue::to_py(memory.domain))
      .set("source", pyglue::to_py(memory.source))
      .set("emotional_state", pyglue::to_py(memory.emotional_state))
      .finish();
}

// Builds the nested scores dict first, so a failure there returns before the outer dict is
// started.
Ref recall_result_to_dict(const RecallResult& result) {
  Ref scores = scores_to_dict(result.scores);
  if (!scores) return {};
  Ref contributions = scores_to_dict(result.contributions);
  if (!contributions) return {};
  // The inputs, then the mood factor, then the weighted terms.
  Ref multiplier = pyglue::to_py(result.valence_multiplier);
  // static_key supplies the key object for a constant name, and a null result is treated as a
  // failure along with the other checks.
  PyObject* multiplier_key = pyglue::static_key("valence_multiplier");
  PyObject* contributions_key = pyglue::static_key("contributions");
  // The conditions run left to right and stop at the first failure, so the second PyDict_SetItem
  // runs only if the first succeeded. valence_multiplier therefore lands after the five input
  // keys, and contributions comes last.
  if (!multiplier || !multiplier_key || !contributions_key ||
      PyDict_SetItem(scores.get(), multiplier_key, multiplier.get()) < 0 ||
      PyDict_SetItem(scores.get(), contributions_key, contributions.get()) < 0)
    return {};
  // scores is moved in, so the outer dict takes over the nested dict that now holds the inputs,
  // the multiplier and the contributions.
  return pyglue::DictBuilder()
      .set("rid", pyglue::to_py(result.rid))
      .set("type", pyglue::to_py(result.memory_type))
      .set("text", pyglue::to_py(result.text))
      .set("created_at", pyglue::to_py(result.created_at))
      .set("importance", pyglue::to_py(result.importance))
      .set("valence", pyglue::to_py(result.valence))
      .set("score", pyglue::to_py(result.score))
      .set("scores", std::move(scores))
      .set("why_retrieved", pyglue::to_py(result.why_retrieved))
      .set("metadata", json_to_py(result.metadata))
      .set("namespace", pyglue::to_py(result.namespace_))
      .set("certainty", pyglue::to_py(result.certainty))
      .set("domain", pyglue::to_py(result.domain))
      .set("source", pyglue::to_py(result.source))
      .set("emotional_state", pyglue::to_py(result.emotional_state))
      .finish();
}

namespace {

// Flattens the retrieval summary into four keys; it is used only for the retrieval_summary field
// of a recall response.
Ref retrieval_summary_to_dict(const RetrievalSummary& summary) {
  return pyglue::DictBuilder()
      .set("top_similarity", pyglue::to_py(summary.top_similarity))
      .set("score_spread", pyglue::to_py(summary.score_spread))
      .set("sources_used", pyglue::to_py(summary.sources_used))
      .set("candidate_count", pyglue::to_py(summary.candidate_count))
      .finish();
}

// Turns one refinement hint into a dict, with its related entities handed to to_py as a whole.
Ref refinement_hint_to_dict(const RefinementHint& hint) {
  return pyglue::DictBuilder()
      .set("hint_type", pyglue::to_py(hint.hint_type))
      .set("suggestion", pyglue::to_py(hint.suggestion))
      .set("related_entities", pyglue::to_py(hint.related_entities))
      .finish();
}

}  // namespace

// Nests the recall results and the hints as lists of dicts through list_to_py, and the summary as
// a single nested dict.
Ref recall_response_to_dict(const RecallResponse& response) {
  return pyglue::DictBuilder()
      .set("results", list_to_py(response.results, recall_result_to_dict))
      .set("confidence", pyglue::to_py(response.confidence))
      .set("certainty_reasons", pyglue::to_py(response.certainty_reasons))
      .set("retrieval_summary", retrieval_summary_to_dict(response.retrieval_summary))
      .set("hints", list_to_py(response.hints, refinement_hint_to_dict))
      .finish();
}

// Each Edge field maps to a key of the same name, converted by the to_py overload for its type.
Ref edge_to_dict(const Edge& edge) {
  return pyglue::DictBuilder()
      .set("edge_id", pyglue::to_py(edge.edge_id))
      .set("src", pyglue::to_py(edge.src))
      .set("dst", pyglue::to_py(edge.dst))
      .set("rel_type", pyglue::to_py(edge.rel_type))
      .set("weight", pyglue::to_py(edge.weight))
      .finish();
}

Ref entity_to_dict(const Entity& entity) {
  return pyglue::DictBuilder()
      .set("name", pyglue::to_py(entity.name))
      .set("entity_type", pyglue::to_py(entity.entity_type))
      .set("first_seen", pyglue::to_py(entity.first_seen))
      .set("last_seen", pyglue::to_py(entity.last_seen))
      .set("mention_count", pyglue::to_py(entity.mention_count))
      .finish();
}

// namespace_ is exposed under the key "namespace", and metadata goes through json_to_py, so a JSON
// object in it becomes a nested dict.
Ref session_to_dict(const Session& session) {
  return pyglue::DictBuilder()
      .set("session_id", pyglue::to_py(session.session_id))
      .set("namespace", pyglue::to_py(session.namespace_))
      .set("client_id", pyglue::to_py(session.client_id))
      .set("status", pyglue::to_py(session.status))
      .set("started_at", pyglue::to_py(session.started_at))
      .set("ended_at", pyglue::to_py(session.ended_at))
      .set("summary", pyglue::to_py(session.summary))
      .set("avg_valence", pyglue::to_py(session.avg_valence))
      .set("memory_count", pyglue::to_py(session.memory_count))
      .set("topics", pyglue::to_py(session.topics))
      .set("metadata", json_to_py(session.metadata))
      .finish();
}

Ref session_summary_to_dict(const SessionSummary& summary) {
  return pyglue::DictBuilder()
      .set("session_id", pyglue::to_py(summary.session_id))
      .set("duration_secs", pyglue::to_py(summary.duration_secs))
      .set("memory_count", pyglue::to_py(summary.memory_count))
      .set("avg_valence", pyglue::to_py(summary.avg_valence))
      .set("topics", pyglue::to_py(summary.topics))
      .finish();
}

// memory_type is exposed as "type", and every other key keeps its field name.
Ref decayed_to_dict(const DecayedMemory& memory) {
  return pyglue::DictBuilder()
      .set("rid", pyglue::to_py(memory.rid))
      .set("text", pyglue::to_py(memory.text))
      .set("type", pyglue::to_py(memory.memory_type))
      .set("original_importance", pyglue::to_py(memory.original_importance))
      .set("current_score", pyglue::to_py(memory.current_score))
      .set("days_since_access", pyglue::to_py(memory.days_since_access))
      .finish();
}

namespace {

// Turns a domain and its count into a dict; these dicts make up the domains list of an entity
// profile.
Ref domain_count_to_dict(const DomainCount& domain) {
  return pyglue::DictBuilder()
      .set("domain", pyglue::to_py(domain.domain))
      .set("count", pyglue::to_py(domain.count))
      .finish();
}

}  // namespace

Ref entity_profile_to_dict(const EntityProfile& profile) {
  // The domains list is built and checked before the DictBuilder chain, so a failure there returns
  // before any other key is converted.
  Ref domains = list_to_py(profile.domains, domain_count_to_dict);
  if (!domains) return {};
  return pyglue::DictBuilder()
      .set("entity", pyglue::to_py(profile.entity))
      .set("entity_type", pyglue::to_py(profile.entity_type))
      .set("mention_count", pyglue::to_py(profile.mention_count))
      .set("session_count", pyglue::to_py(profile.session_count))
      .set("domains", std::move(domains))
      .set("avg_valence", pyglue::to_py(profile.avg_valence))
      .set("valence_trend", pyglue::to_py(profile.valence_trend))
      .set("dominant_emotion", pyglue::to_py(profile.dominant_emotion))
      .set("interaction_frequency", pyglue::to_py(profile.interaction_frequency))
      .set("last_mentioned_at", pyglue::to_py(profile.last_mentioned_at))
      .set("first_seen", pyglue::to_py(profile.first_seen))
      .set("window_days", pyglue::to_py(profile.window_days))
      .finish();
}

Ref relationship_depth_to_dict(const RelationshipDepth& depth) {
  return pyglue::DictBuilder()
      .set("entity", pyglue::to_py(depth.entity))
      .set("entity_type", pyglue::to_py(depth.entity_type))
      .set("sessions_together", pyglue::to_py(depth.sessions_together))
      .set("memories_mentioning", pyglue::to_py(depth.memories_mentioning))
      .set("avg_valence", pyglue::to_py(depth.avg_valence))
      .set("domains_spanning", pyglue::to_py(depth.domains_spanning))
      .set("relationship_types", pyglue::to_py(depth.relationship_types))
      .set("connection_count", pyglue::to_py(depth.connection_count))
      .set("depth_score", pyglue::to_py(depth.depth_score))
      .set("first_seen", pyglue::to_py(depth.first_seen))
      .set("last_seen", pyglue::to_py(depth.last_seen))
      .set("interaction_frequency", pyglue::to_py(depth.interaction_frequency))
      .finish();
}

// The tombstoned flag goes through pyglue::boolean, so it arrives as a Python bool rather than an
// int.
Ref correction_to_dict(const CorrectionResult& result) {
  return pyglue::DictBuilder()
      .set("original_rid", pyglue::to_py(result.original_rid))
      .set("corrected_rid", pyglue::to_py(result.corrected_rid))
      .set("original_tombstoned", pyglue::boolean(result.original_tombstoned))
      .finish();
}

// The six weight values are set first, with generation set last.
Ref learned_weights_to_dict(const LearnedWeights& weights) {
  return pyglue::DictBuilder()
      .set("w_sim", pyglue::to_py(weights.w_sim))
      .set("w_decay", pyglue::to_py(weights.w_decay))
      .set("w_recency", pyglue::to_py(weights.w_recency))
      .set("gate_tau", pyglue::to_py(weights.gate_tau))
      .set("alpha_imp", pyglue::to_py(weights.alpha_imp))
      .set("keyword_boost", pyglue::to_py(weights.keyword_boost))
      .set("generation", pyglue::to_py(weights.generation))
      .finish();
}

// Every Conflict field maps one to one onto a key, the resolution fields included.
Ref conflict_to_dict(const Conflict& conflict) {
  return pyglue::DictBuilder()
      .set("conflict_id", pyglue::to_py(conflict.conflict_id))
      .set("conflict_type", pyglue::to_py(conflict.conflict_type))
      .set("priority", pyglue::to_py(conflict.priority))
      .set("status", pyglue::to_py(conflict.status))
      .set("memory_a", pyglue::to_py(conflict.memory_a))
      .set("memory_b", pyglue::to_py(conflict.memory_b))
      .set("entity", pyglue::to_py(conflict.entity))
      .set("rel_type", pyglue::to_py(conflict.rel_type))
      .set("detected_at", pyglue::to_py(conflict.detected_at))
      .set("detected_by", pyglue::to_py(conflict.detected_by))
      .set("detection_reason", pyglue::to_py(conflict.detection_reason))
      .set("resolved_at", pyglue::to_py(conflict.resolved_at))
      .set("resolved_by", pyglue::to_py(conflict.resolved_by))
      .set("strategy", pyglue::to_py(conflict.strategy))
      .set("winner_rid", pyglue::to_py(conflict.winner_rid))
      .set("resolution_note", pyglue::to_py(conflict.resolution_note))
      .finish();
}

namespace {

// A trigger inside a think result: a plain dict, its context keys sorted.
Ref think_trigger_to_dict(const Trigger& trigger) {
  return pyglue::DictBuilder()
      .set("trigger_type", pyglue::to_py(trigger.trigger_type))
      .set("reason", pyglue::to_py(trigger.reason))
      .set("urgency", pyglue::to_py(trigger.urgency))
      .set("source_rids", pyglue::to_py(trigger.source_rids))
      .set("suggested_action", pyglue::to_py(trigger.suggested_action))
      .set("context", json_to_py(trigger.context))
      .finish();
}

}  // namespace

// Triggers become a list of plain dicts built by the local think_trigger_to_dict.
// personality_updated goes through pyglue::boolean and the counters through to_py.
Ref think_result_to_dict(const ThinkResult& result) {
  return pyglue::DictBuilder()
      .set("triggers", list_to_py(result.triggers, think_trigger_to_dict))
      .set("consolidation_count", pyglue::to_py(result.consolidation_count))
      .set("conflicts_found", pyglue::to_py(result.conflicts_found))
      .set("patterns_new", pyglue::to_py(result.patterns_new))
      .set("patterns_updated", pyglue::to_py(result.patterns_updated))
      .set("expired_triggers", pyglue::to_py(result.expired_triggers))
      .set("personality_updated", pyglue::boolean(result.personality_updated))
      .set("duration_ms", pyglue::to_py(result.duration_ms))
      .finish();
}

// Covers a stored trigger's timestamps from created_at to expires_at. Its context is converted
// through json_to_py.
Ref persisted_trigger_to_dict(const PersistedTrigger& trigger) {
  return pyglue::DictBuilder()
      .set("trigger_id", pyglue::to_py(trigger.trigger_id))
      .set("trigger_type", pyglue::to_py(trigger.trigger_type))
      .set("urgency", pyglue::to_py(trigger.urgency))
      .set("status", pyglue::to_py(trigger.status))
      .set("reason", pyglue::to_py(trigger.reason))
      .set("suggested_action", pyglue::to_py(trigger.suggested_action))
      .set("source_rids", pyglue::to_py(trigger.source_rids))
      .set("context", json_to_py(trigger.context))
      .set("created_at", pyglue::to_py(trigger.created_at))
      .set("delivered_at", pyglue::to_py(trigger.delivered_at))
      .set("acknowledged_at", pyglue::to_py(trigger.acknowledged_at))
      .set("acted_at", pyglue::to_py(trigger.acted_at))
      .set("expires_at", pyglue::to_py(trigger.expires_at))
      .finish();
}

// evidence_rids and entity_names are vectors handed straight to to_py. context is JSON and becomes
// nested Python values.
Ref pattern_to_dict(const Pattern& pattern) {
  return pyglue::DictBuilder()
      .set("pattern_id", pyglue::to_py(pattern.pattern_id))
      .set("pattern_type", pyglue::to_py(pattern.pattern_type))
      .set("status", pyglue::to_py(pattern.status))
      .set("confidence", pyglue::to_py(pattern.confidence))
      .set("description", pyglue::to_py(pattern.description))
      .set("evidence_rids", pyglue::to_py(pattern.evidence_rids))
      .set("entity_names", pyglue::to_py(pattern.entity_names))
      .set("context", json_to_py(pattern.context))
      .set("first_seen", pyglue::to_py(pattern.first_seen))
      .set("last_confirmed", pyglue::to_py(pattern.last_confirmed))
      .set("occurrence_count", pyglue::to_py(pattern.occurrence_count))
      .finish();
}

Ref personality_trait_to_dict(const PersonalityTrait& trait) {
  return pyglue::DictBuilder()
      .set("trait_name", pyglue::to_py(trait.trait_name))
      .set("score", pyglue::to_py(trait.score))
      .set("confidence", pyglue::to_py(trait.confidence))
      .set("sample_count", pyglue::to_py(trait.sample_count))
      .set("updated_at", pyglue::to_py(trait.updated_at))
      .finish();
}

// traits go through list_to_py, so the first trait that fails to convert ends the whole list.
Ref personality_profile_to_dict(const PersonalityProfile& profile) {
  return pyglue::DictBuilder()
      .set("traits", list_to_py(profile.traits, personality_trait_to_dict))
      .set("updated_at", pyglue::to_py(profile.updated_at))
      .finish();
}

namespace {

// Turns one learned member into a dict; is_new goes through pyglue::boolean so it arrives as a
// Python bool.
Ref learned_member_to_dict(const LearnedMember& member) {
  return pyglue::DictBuilder()
      .set("token", pyglue::to_py(member.token))
      .set("category_name", pyglue::to_py(member.category_name))
      .set("is_new", pyglue::boolean(member.is_new))
      .finish();
}

}  // namespace

// learned_members is a list that list_to_py builds with learned_member_to_dict, and it keeps the
// order of the result's vector.
Ref reclassify_result_to_dict(const ReclassifyResult& result) {
  return pyglue::DictBuilder()
      .set("conflict_id", pyglue::to_py(result.conflict_id))
      .set("old_type", pyglue::to_py(result.old_type))
      .set("new_type", pyglue::to_py(result.new_type))
      .set("learned_members", list_to_py(result.learned_members, learned_member_to_dict))
      .set("category_created", pyglue::to_py(result.category_created))
      .finish();
}

// Each member field maps to a key of the same name, with the record's id exposed as "id".
Ref substitution_member_to_dict(const SubstitutionMember& member) {
  return pyglue::DictBuilder()
      .set("id", pyglue::to_py(member.id))
      .set("category_name", pyglue::to_py(member.category_name))
      .set("token_normalized", pyglue::to_py(member.token_normalized))
      .set("token_display", pyglue::to_py(member.token_display))
      .set("confidence", pyglue::to_py(member.confidence))
      .set("source", pyglue::to_py(member.source))
      .set("status", pyglue::to_py(member.status))
      .finish();
}

// Each category field maps to a key of the same name, and member_count is passed through to_py as
// a number.
Ref substitution_category_to_dict(const SubstitutionCategory& category) {
  return pyglue::DictBuilder()
      .set("id", pyglue::to_py(category.id))
      .set("name", pyglue::to_py(category.name))
      .set("conflict_mode", pyglue::to_py(category.conflict_mode))
      .set("status", pyglue::to_py(category.status))
      .set("member_count", pyglue::to_py(category.member_count))
      .finish();
}

}  // namespace quorbindb::py_types
