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

// Same as kRecordParams without "embedding", because record_text always embeds the text.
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
std::optional<Result<std::string>> record_with(QuorbinDB& db, const Args& args,
                                               std::vector<float> vector) {
  // Metadata is converted before any other field is set. A dict that cannot become JSON returns
  // nullopt with the Python exception set, which is kept apart from an engine error carried inside
  // the Result.
  RecordInput input;
  if (args.has("metadata")) {
    std::optional<json::Value> converted = py_types::py_to_json(args.object("metadata"));
    if (!converted) return std::nullopt;
    input.metadata = std::move(*converted);
  }
  input.text = args.get<std::string>("text");
  input.memory_type = args.get<std::string>("memory_type");
  input.importance = args.get<double>("importance");
  input.valence = args.get<double>("valence");
  input.half_life = args.get<double>("half_life");
  input.embedding = std::move(vector);
  input.namespace_ = args.get<std::string>("namespace");
  input.certainty = args.get<double>("certainty");
  input.domain = args.get<std::string>("domain");
  input.source = args.get<std::string>("source");
  input.emotional_state = args.opt<std::string>("emotional_state");
  // An engine failure stays inside the returned Result. The outer nullopt is reserved for a
  // pending Python exception.
  return db.record(input);
}

// Embedding runs inside the callback given to call_engine, before record_with builds the input.
Ref record(PyQuorbinDB& self, const Args& args) {
  return call_engine(
      self,
      [&](QuorbinDB& db) -> std::optional<Result<std::string>> {
        // A given vector is used as it is; no embedder runs, whatever is attached.
        std::optional<std::vector<float>> vector = self.given_or_embedded(
            args.opt<std::vector<float>>("embedding"), args.get<std::string>("text"));
        // nullopt here carries the exception from the embedder, or the no-embedder RuntimeError
        // raised by embed_text.
        if (!vector) return std::nullopt;
        return record_with(db, args, std::move(*vector));
      },
      as_py);
}

// Never uses a caller vector and always calls embed_text. With neither an engine embedder nor a
// Python embedder attached, it raises RuntimeError.
Ref record_text(PyQuorbinDB& self, const Args& args) {
  return call_engine(
      self,
      [&](QuorbinDB& db) -> std::optional<Result<std::string>> {
        std::optional<std::vector<float>> vector = self.embed_text(args.get<std::string>("text"));
        if (!vector) return std::nullopt;
        return record_with(db, args, std::move(*vector));
      },
      as_py);
}

// "inputs" arrives as a list of references to dicts, one for each memory to record.
constexpr Param kRecordBatchParams[] = {{"inputs", Kind::DictList}};

// One dict of record_batch to one RecordInput, reading the keys in their fixed
// order; an absent "embedding" embeds the text at its place in that order.
std::optional<RecordInput> read_input(const PyQuorbinDB& self, PyObject* dict) {
  RecordInput input;  // its defaults stand for absent keys

  Ref text;
  // A false result means the lookup itself raised. A null text with a true result means the key is
  // absent, and the code reports that as ValueError.
  if (!pyglue::dict_lookup(dict, "text", text)) return std::nullopt;
  if (!text) {
    pyglue::raise(PyExc_ValueError, "Each input must have a 'text' key");
    return std::nullopt;
  }
  // A non-str text fails here with the conversion's exception set.
  std::optional<std::string> text_value = pyglue::to_string(text.get());
  if (!text_value) return std::nullopt;
  input.text = std::move(*text_value);

  // A key that is absent keeps the RecordInput default. The || chain stops at the first bad value,
  // so no later key is read.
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
    // Any value present, None included, must convert to a vector, and a failed conversion aborts
    // this dict.
    std::optional<std::vector<float>> vector = pyglue::to_vector(embedding.get());
    if (!vector) return std::nullopt;
    input.embedding = std::move(*vector);
  } else {
    // Embedding happens partway through the read. A bad "namespace", "certainty", "domain" or
    // "source" is therefore found only after the embedder has already run on this text.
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
  // Unlike "embedding", a None emotional_state counts as absent and leaves the field unset.
  if (emotional_state && !emotional_state.is_none()) {
    std::optional<std::string> state = pyglue::to_string(emotional_state.get());
    if (!state) return std::nullopt;
    input.emotional_state = std::move(*state);
  }
  return input;
}

Ref record_batch(PyQuorbinDB& self, const Args& args) {
  return call_engine(
      self,
      [&](QuorbinDB& db) -> std::optional<Result<std::vector<std::string>>> {
        const auto& dicts = args.get<std::vector<Ref>>("inputs");
        // Every dict is read (and embedded) before the engine sees any of
        // them, so a bad item stores nothing.
        std::vector<RecordInput> inputs;
        // The vector needs at most one slot per dict, so it never reallocates while filling.
        inputs.reserve(dicts.size());
        for (const Ref& dict : dicts) {
          std::optional<RecordInput> input = read_input(self, dict.get());
          // Stops at the first failing dict, so dicts after it are neither read nor embedded.
          if (!input) return std::nullopt;
          inputs.push_back(std::move(*input));
        }
        // All inputs go to the engine in one call, in list order, and its list of id strings is
        // returned.
        return db.record_batch(inputs);
      },
      as_py);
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

// An unknown rid is not an error. The engine's empty optional becomes None.
Ref get(PyQuorbinDB& self, const Args& args) {
  return call_engine(
      self, [&](QuorbinDB& db) { return db.get(args.get<std::string>("rid")); },
      [](const std::optional<Memory>& memory) {
        return memory ? py_types::memory_to_dict(*memory) : pyglue::none();
      });
}

// The engine's bool, telling whether a memory was forgotten, comes back as a Python bool.
Ref forget(PyQuorbinDB& self, const Args& args) {
  return call_engine(
      self, [&](QuorbinDB& db) { return db.forget(args.get<std::string>("rid")); },
      [](bool forgotten) { return pyglue::boolean(forgotten); });
}

constexpr Param kListMemoriesParams[] = {
    {"limit", Kind::Count, "50"},
    {"offset", Kind::Count, "0"},
    {"domain", Kind::OptStr, "None"},
    {"memory_type", Kind::OptStr, "None"},
    {"namespace", Kind::OptStr, "None"},
    {"sort_by", Kind::Str, "\"created_at\""},
};

// The options are filled before the engine call because they need no engine. The result callback
// captures them by reference so that it can echo "offset".
Ref list_memories(PyQuorbinDB& self, const Args& args) {
  ListOptions options;
  options.limit = args.get<uint64_t>("limit");
  options.offset = args.get<uint64_t>("offset");
  options.domain = args.opt<std::string>("domain");
  options.memory_type = args.opt<std::string>("memory_type");
  options.namespace_ = args.opt<std::string>("namespace");
  options.sort_by = args.get<std::string>("sort_by");
  return call_engine(
      self, [&](QuorbinDB& db) { return db.list_memories(options); },
      [&](const std::pair<std::vector<Memory>, int64_t>& page) -> Ref {
        Ref memories = py_types::list_to_py(page.first, py_types::memory_to_dict);
        // If converting any memory fails, the whole call fails without building the dict.
        if (!memories) return {};
        return pyglue::DictBuilder()
            .set("memories", std::move(memories))
            .set("total", pyglue::to_py(page.second))
            .set("offset", pyglue::to_py(options.offset))
            .finish();
      });
}

constexpr Param kDecayParams[] = {{"threshold", Kind::Float, "0.01"}};

// Lists only; nothing is written.
Ref decay(PyQuorbinDB& self, const Args& args) {
  // The threshold defaults to 0.01. Each DecayedMemory becomes a dict through decayed_to_dict.
  return call_engine(
      self, [&](QuorbinDB& db) { return db.decay(args.get<double>("threshold")); },
      [](const std::vector<DecayedMemory>& decayed) {
        return py_types::list_to_py(decayed, py_types::decayed_to_dict);
      });
}

constexpr Param kCorrectParams[] = {
    {"rid", Kind::Str},
    {"new_text", Kind::Str},
    {"new_importance", Kind::OptFloat, "None"},
    {"new_valence", Kind::OptFloat, "None"},
    {"embedding", Kind::OptVector, "None"},
    {"correction_note", Kind::OptStr, "None"},
};

// A given embedding is used as it is. Otherwise new_text is embedded, never the stored text.
Ref correct(PyQuorbinDB& self, const Args& args) {
  return call_engine(
      self,
      [&](QuorbinDB& db) -> std::optional<Result<CorrectionResult>> {
        CorrectInput input;
        input.rid = args.get<std::string>("rid");
        input.new_text = args.get<std::string>("new_text");
        std::optional<std::vector<float>> vector =
            self.given_or_embedded(args.opt<std::vector<float>>("embedding"), input.new_text);
        // An embedding failure returns before db.correct, so the memory is left unchanged.
        if (!vector) return std::nullopt;
        input.embedding = std::move(*vector);
        // A None importance, valence or note reaches the engine as nullopt.
        input.new_importance = args.opt<double>("new_importance");
        input.new_valence = args.opt<double>("new_valence");
        input.correction_note = args.opt<std::string>("correction_note");
        return db.correct(input);
      },
      py_types::correction_to_dict);
}

constexpr Param kEmbedParams[] = {{"text", Kind::Str}};

// No closed check of its own: after close a Python embedder still serves.
Ref embed(PyQuorbinDB& self, const Args& args) {
  // Goes straight to embed_text and converts the vector to a Python list of floats. On failure,
  // embed_text's exception is left set.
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
  // All fields are converted before call_engine, so no Python conversion runs during the engine
  // call. as_none returns None on success.
  FeedbackInput input;
  input.query_text = args.opt<std::string>("query_text");
  input.query_embedding = args.opt<std::vector<float>>("query_embedding");
  input.rid = args.get<std::string>("rid");
  input.feedback = args.get<std::string>("feedback");
  input.score_at_retrieval = args.opt<double>("score_at_retrieval");
  input.rank_at_retrieval = args.opt<int32_t>("rank_at_retrieval");
  return call_engine(self, [&](QuorbinDB& db) { return db.recall_feedback(input); }, as_none);
}

// Reads the weights through load_learned_weights and converts them to a dict with
// learned_weights_to_dict.
Ref learned_weights(PyQuorbinDB& self, const Args&) {
  return call_engine(
      self, [](QuorbinDB& db) { return db.load_learned_weights(); },
      py_types::learned_weights_to_dict);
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
// These eleven entries are handed to the PyQuorbinDB class in the order listed.
pyglue::Block<PyQuorbinDB> memory_block(kMemoryEntries);

}  // namespace

}  // namespace quorbindb::py_engine
