// Memory methods of the Python class QuorbinDB: recording (record, record_text,
// record_batch), the lifecycle (get, list_memories, decay, correct, forget,
// embed) and feedback (recall_feedback, learned_weights).
//
// Every method but embed runs in one order: argument conversion, the closed
// check, its own checks, embedding through the dispatch, one engine call,
// conversion of the result. All Python work sits before or after the engine
// call, so no Python code runs while an engine lock is held.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "python/py_engine/mod.h"
#include "python/py_types.h"
#include "python/pyglue/errors.h"

namespace quorbindb::py_engine {

namespace {

using pyglue::Args;
using pyglue::Kind;
using pyglue::Param;
using pyglue::Ref;

// ---- recording ------------------------------------------------------------------------

constexpr const char* kMemoryType = "episodic";
constexpr double kImportance = 0.5;
constexpr double kValence = 0.0;
constexpr double kHalfLife = 604800.0;
constexpr const char* kNamespace = "default";
constexpr double kCertainty = 0.8;
constexpr const char* kDomain = "general";
constexpr const char* kSource = "user";

constexpr Param kRecordParams[] = {
    {"text", Kind::Str},
    {"memory_type", Kind::Str, "\"episodic\""},
    {"importance", Kind::Float, "0.5"},
    {"valence", Kind::Float, "0.0"},
    {"half_life", Kind::Float, "604800.0"},
    {"metadata", Kind::OptDict, "None"},
    {"embedding", Kind::OptVector, "None"},
    {"namespace", Kind::Str, "\"default\""},
    {"certainty", Kind::Float, "0.8"},
    {"domain", Kind::Str, "\"general\""},
    {"source", Kind::Str, "\"user\""},
    {"emotional_state", Kind::OptStr, "None"},
};

constexpr Param kRecordTextParams[] = {
    {"text", Kind::Str},
    {"memory_type", Kind::Str, "\"episodic\""},
    {"importance", Kind::Float, "0.5"},
    {"valence", Kind::Float, "0.0"},
    {"half_life", Kind::Float, "604800.0"},
    {"metadata", Kind::OptDict, "None"},
    {"namespace", Kind::Str, "\"default\""},
    {"certainty", Kind::Float, "0.8"},
    {"domain", Kind::Str, "\"general\""},
    {"source", Kind::Str, "\"user\""},
    {"emotional_state", Kind::OptStr, "None"},
};

// The shared tail of record and record_text, once the vector is known.
Ref record_with(QuorbinDB& db, const Args& args, const std::vector<float>& vector) {
  json::Value metadata = json::Value::object();
  if (args.has("metadata")) {
    std::optional<json::Value> converted = py_types::py_to_json(args.object("metadata"));
    if (!converted) return {};
    metadata = std::move(*converted);
  }
  Result<std::string> rid = db.record(
      args.get<std::string>("text"), args.get<std::string>("memory_type"),
      args.get<double>("importance"), args.get<double>("valence"), args.get<double>("half_life"),
      metadata, vector, args.get<std::string>("namespace"), args.get<double>("certainty"),
      args.get<std::string>("domain"), args.get<std::string>("source"),
      args.opt<std::string>("emotional_state"));
  if (!rid) return map_err(rid.error());
  return pyglue::to_py(*rid);
}

Ref record(PyQuorbinDB& self, const Args& args) {
  QuorbinDB* db = self.require_open();
  if (!db) return {};
  // A given vector is used as it is; no embedder runs, whatever is attached.
  std::optional<std::vector<float>> vector = self.given_or_embedded(
      args.opt<std::vector<float>>("embedding"), args.get<std::string>("text"));
  if (!vector) return {};
  return record_with(*db, args, *vector);
}

Ref record_text(PyQuorbinDB& self, const Args& args) {
  QuorbinDB* db = self.require_open();
  if (!db) return {};
  std::optional<std::vector<float>> vector = self.embed_text(args.get<std::string>("text"));
  if (!vector) return {};
  return record_with(*db, args, *vector);
}

constexpr Param kRecordBatchParams[] = {{"inputs", Kind::DictList}};

// One dict of record_batch to one RecordInput, reading the keys in their fixed
// order; an absent "embedding" embeds the text at its place in that order.
std::optional<RecordInput> read_input(const PyQuorbinDB& self, PyObject* dict) {
  RecordInput input;
  input.memory_type = kMemoryType;
  input.importance = kImportance;
  input.valence = kValence;
  input.half_life = kHalfLife;
  input.namespace_ = kNamespace;
  input.certainty = kCertainty;
  input.domain = kDomain;
  input.source = kSource;

  Ref text;
  if (!pyglue::dict_lookup(dict, "text", text)) return std::nullopt;
  if (!text) {
    pyglue::raise(PyExc_ValueError, "Each input must have a 'text' key");
    return std::nullopt;
  }
  std::optional<std::string> text_value = pyglue::to_string(text.get());
  if (!text_value) return std::nullopt;
  input.text = std::move(*text_value);

  if (!pyglue::read_dict_key(dict, "memory_type", input.memory_type, pyglue::to_string) ||
      !pyglue::read_dict_key(dict, "importance", input.importance, pyglue::to_double) ||
      !pyglue::read_dict_key(dict, "valence", input.valence, pyglue::to_double) ||
      !pyglue::read_dict_key(dict, "half_life", input.half_life, pyglue::to_double) ||
      !pyglue::read_dict_key(dict, "metadata", input.metadata, py_types::py_to_json))
    return std::nullopt;

  // None does not ask for embedding: it is refused like any other non-vector.
  Ref embedding;
  if (!pyglue::dict_lookup(dict, "embedding", embedding)) return std::nullopt;
  if (embedding) {
    std::optional<std::vector<float>> vector = pyglue::to_vector(embedding.get());
    if (!vector) return std::nullopt;
    input.embedding = std::move(*vector);
  } else {
    std::optional<std::vector<float>> vector = self.embed_text(input.text);
    if (!vector) return std::nullopt;
    input.embedding = std::move(*vector);
  }

  if (!pyglue::read_dict_key(dict, "namespace", input.namespace_, pyglue::to_string) ||
      !pyglue::read_dict_key(dict, "certainty", input.certainty, pyglue::to_double) ||
      !pyglue::read_dict_key(dict, "domain", input.domain, pyglue::to_string) ||
      !pyglue::read_dict_key(dict, "source", input.source, pyglue::to_string))
    return std::nullopt;
  Ref emotional_state;
  if (!pyglue::dict_lookup(dict, "emotional_state", emotional_state)) return std::nullopt;
  if (emotional_state && !emotional_state.is_none()) {
    std::optional<std::string> state = pyglue::to_string(emotional_state.get());
    if (!state) return std::nullopt;
    input.emotional_state = std::move(*state);
  }
  return input;
}

Ref record_batch(PyQuorbinDB& self, const Args& args) {
  QuorbinDB* db = self.require_open();
  if (!db) return {};
  const auto& dicts = args.get<std::vector<Ref>>("inputs");
  // Every dict is read (and embedded) before the engine sees any of them, so
  // a bad item stores nothing.
  std::vector<RecordInput> inputs;
  inputs.reserve(dicts.size());
  for (const Ref& dict : dicts) {
    std::optional<RecordInput> input = read_input(self, dict.get());
    if (!input) return {};
    inputs.push_back(std::move(*input));
  }
  Result<std::vector<std::string>> rids = db->record_batch(inputs);
  if (!rids) return map_err(rids.error());
  return pyglue::to_py(*rids);
}

constexpr pyglue::MethodSpec<PyQuorbinDB> kRecord{"record", kRecordParams, "", &record};
constexpr pyglue::MethodSpec<PyQuorbinDB> kRecordText{
    "record_text", kRecordTextParams,
    "Record a memory whose text is embedded automatically by the configured embedder.\n"
    "\n"
    "Raises RuntimeError when no embedder is configured. Same as record() with no\n"
    "embedding.",
    &record_text};
constexpr pyglue::MethodSpec<PyQuorbinDB> kRecordBatch{"record_batch", kRecordBatchParams, "",
                                                       &record_batch};

// ---- lifecycle ---------------------------------------------------------------------------

constexpr Param kRidParams[] = {{"rid", Kind::Str}};

Ref get(PyQuorbinDB& self, const Args& args) {
  QuorbinDB* db = self.require_open();
  if (!db) return {};
  Result<std::optional<Memory>> memory = db->get(args.get<std::string>("rid"));
  if (!memory) return map_err(memory.error());
  if (!*memory) return pyglue::none();
  return py_types::memory_to_dict(**memory);
}

Ref forget(PyQuorbinDB& self, const Args& args) {
  QuorbinDB* db = self.require_open();
  if (!db) return {};
  Result<bool> forgotten = db->forget(args.get<std::string>("rid"));
  if (!forgotten) return map_err(forgotten.error());
  return pyglue::boolean(*forgotten);
}

constexpr Param kListMemoriesParams[] = {
    {"limit", Kind::Count, "50"},
    {"offset", Kind::Count, "0"},
    {"domain", Kind::OptStr, "None"},
    {"memory_type", Kind::OptStr, "None"},
    {"namespace", Kind::OptStr, "None"},
    {"sort_by", Kind::Str, "\"created_at\""},
};

Ref list_memories(PyQuorbinDB& self, const Args& args) {
  QuorbinDB* db = self.require_open();
  if (!db) return {};
  const uint64_t offset = args.get<uint64_t>("offset");
  Result<std::pair<std::vector<Memory>, int64_t>> page = db->list_memories(
      args.get<uint64_t>("limit"), offset, args.opt<std::string>("domain"),
      args.opt<std::string>("memory_type"), args.opt<std::string>("namespace"),
      args.get<std::string>("sort_by"));
  if (!page) return map_err(page.error());
  Ref memories = py_types::list_to_py(page->first, py_types::memory_to_dict);
  if (!memories) return {};
  return pyglue::DictBuilder()
      .set("memories", std::move(memories))
      .set("total", pyglue::to_py(page->second))
      .set("offset", pyglue::to_py(offset))
      .finish();
}

constexpr Param kDecayParams[] = {{"threshold", Kind::Float, "0.01"}};

// Lists only; nothing is written.
Ref decay(PyQuorbinDB& self, const Args& args) {
  QuorbinDB* db = self.require_open();
  if (!db) return {};
  Result<std::vector<DecayedMemory>> decayed = db->decay(args.get<double>("threshold"));
  if (!decayed) return map_err(decayed.error());
  return py_types::list_to_py(*decayed, py_types::decayed_to_dict);
}

constexpr Param kCorrectParams[] = {
    {"rid", Kind::Str},
    {"new_text", Kind::Str},
    {"new_importance", Kind::OptFloat, "None"},
    {"new_valence", Kind::OptFloat, "None"},
    {"embedding", Kind::OptVector, "None"},
    {"correction_note", Kind::OptStr, "None"},
};

Ref correct(PyQuorbinDB& self, const Args& args) {
  QuorbinDB* db = self.require_open();
  if (!db) return {};
  const std::string& new_text = args.get<std::string>("new_text");
  std::optional<std::vector<float>> vector =
      self.given_or_embedded(args.opt<std::vector<float>>("embedding"), new_text);
  if (!vector) return {};
  Result<CorrectionResult> corrected =
      db->correct(args.get<std::string>("rid"), new_text, args.opt<double>("new_importance"),
                  args.opt<double>("new_valence"), *vector,
                  args.opt<std::string>("correction_note"));
  if (!corrected) return map_err(corrected.error());
  return py_types::correction_to_dict(*corrected);
}

constexpr Param kEmbedParams[] = {{"text", Kind::Str}};

// No closed check of its own: after close a Python embedder still serves.
Ref embed(PyQuorbinDB& self, const Args& args) {
  std::optional<std::vector<float>> vector = self.embed_text(args.get<std::string>("text"));
  if (!vector) return {};
  return pyglue::to_py(*vector);
}

constexpr pyglue::MethodSpec<PyQuorbinDB> kGet{"get", kRidParams, "", &get};
constexpr pyglue::MethodSpec<PyQuorbinDB> kForget{"forget", kRidParams, "", &forget};
constexpr pyglue::MethodSpec<PyQuorbinDB> kListMemories{"list_memories", kListMemoriesParams, "",
                                                        &list_memories};
constexpr pyglue::MethodSpec<PyQuorbinDB> kDecay{"decay", kDecayParams, "", &decay};
constexpr pyglue::MethodSpec<PyQuorbinDB> kCorrect{"correct", kCorrectParams, "", &correct};
constexpr pyglue::MethodSpec<PyQuorbinDB> kEmbed{
    "embed", kEmbedParams,
    "Embed text using the configured embedder. Returns a list of floats.\n"
    "\n"
    "Example:\n"
    "    vector = db.embed(\"some text\")",
    &embed};

// ---- feedback ----------------------------------------------------------------------------

constexpr Param kRecallFeedbackParams[] = {
    {"rid", Kind::Str},
    {"feedback", Kind::Str},
    {"query_text", Kind::OptStr, "None"},
    {"query_embedding", Kind::OptVector, "None"},
    {"score_at_retrieval", Kind::OptFloat, "None"},
    {"rank_at_retrieval", Kind::OptInt32, "None"},
};

// Stores the judgement as given; a query text without a vector stays without one.
Ref recall_feedback(PyQuorbinDB& self, const Args& args) {
  QuorbinDB* db = self.require_open();
  if (!db) return {};
  Status stored = db->recall_feedback(
      args.opt<std::string>("query_text"), args.opt<std::vector<float>>("query_embedding"),
      args.get<std::string>("rid"), args.get<std::string>("feedback"),
      args.opt<double>("score_at_retrieval"), args.opt<int32_t>("rank_at_retrieval"));
  if (!stored) return map_err(stored.error());
  return pyglue::none();
}

Ref learned_weights(PyQuorbinDB& self, const Args&) {
  QuorbinDB* db = self.require_open();
  if (!db) return {};
  Result<LearnedWeights> weights = db->load_learned_weights();
  if (!weights) return map_err(weights.error());
  return py_types::learned_weights_to_dict(*weights);
}

constexpr pyglue::MethodSpec<PyQuorbinDB> kRecallFeedback{
    "recall_feedback", kRecallFeedbackParams,
    "Record feedback on a recall result for adaptive learning.", &recall_feedback};
constexpr pyglue::MethodSpec<PyQuorbinDB> kLearnedWeights{
    "learned_weights", {}, "Get the current learned scoring weights.", &learned_weights};

// ---- registration --------------------------------------------------------------------------

const pyglue::Entry kMemoryEntries[] = {
    pyglue::method<kRecord>(),
    pyglue::method<kRecordText>(),
    pyglue::method<kGet>(),
    pyglue::method<kForget>(),
    pyglue::method<kListMemories>(),
    pyglue::method<kDecay>(),
    pyglue::method<kCorrect>(),
    pyglue::method<kRecordBatch>(),
    pyglue::method<kRecallFeedback>(),
    pyglue::method<kLearnedWeights>(),
    pyglue::method<kEmbed>(),
};
pyglue::Block<PyQuorbinDB> memory_block(kMemoryEntries);

}  // namespace

}  // namespace quorbindb::py_engine
