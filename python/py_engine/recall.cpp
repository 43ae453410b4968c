// Recall methods of the Python class QuorbinDB: recall, recall_text,
// recall_with_response, recall_refine and query.
//
// Each runs in one order: argument conversion, the closed check, the check
// that there is something to search with, the query vector (the caller's, or
// the text embedded through the dispatch), one engine call, conversion of the
// result. What is found, and in which order, is the engine's alone.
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

// The caller's vector when given (no embedder runs), else the text embedded.
// nullopt with ValueError `missing` set when there is neither, or with the
// embedder's exception set.
std::optional<std::vector<float>> query_vector(const PyQuorbinDB& self, const Args& args,
                                               const char* vector_name, const char* text_name,
                                               const char* missing) {
  // A caller's vector wins even when text is also given; the text is then not embedded here,
  // though recall still passes it to the engine as query_text.
  if (args.has(vector_name)) return args.get<std::vector<float>>(vector_name);
  // Neither argument given: the caller's own message is raised, so each method names its own
  // parameters.
  if (!args.has(text_name)) {
    pyglue::raise(PyExc_ValueError, missing);
    return std::nullopt;
  }
  // Fails with the embedder's exception, or RuntimeError when no embedder is configured.
  return self.embed_text(args.get<std::string>(text_name));
}

// The arguments recall and recall_with_response share, as the engine takes them.
RecallOptions recall_options(const Args& args) {
  // Fields not set below keep the defaults of RecallOptions.
  RecallOptions options;
  options.top_k = static_cast<size_t>(args.get<uint64_t>("top_k"));
  // time_window is an optional (start, end) pair of doubles, passed as given.
  options.time_window = args.opt<std::pair<double, double>>("time_window");
  options.memory_type = args.opt<std::string>("memory_type");
  options.include_consolidated = args.get<bool>("include_consolidated");
  options.expand_entities = args.get<bool>("expand_entities");
  // The text goes to the engine whenever given, also beside a vector.
  options.query_text = args.opt<std::string>("query");
  options.skip_reinforce = args.get<bool>("skip_reinforce");
  options.namespace_ = args.opt<std::string>("namespace");
  options.domain = args.opt<std::string>("domain");
  options.source = args.opt<std::string>("source");
  return options;
}

// Shared by recall and recall_with_response, which take the same parameters.
constexpr const char* kMissingQuery = "Must provide either query or query_embedding";

// Also the parameter list of recall_with_response; note that expand_entities defaults to True here
// but to False in query.
constexpr Param kRecallParams[] = {
    {"query", Kind::OptStr, "None"},
    {"query_embedding", Kind::OptVector, "None"},
    {"top_k", Kind::Count, "10"},
    {"time_window", Kind::OptTimeWindow, "None"},
    {"memory_type", Kind::OptStr, "None"},
    {"include_consolidated", Kind::Flag, "False"},
    {"expand_entities", Kind::Flag, "True"},
    {"skip_reinforce", Kind::Flag, "False"},
    {"namespace", Kind::OptStr, "None"},
    {"domain", Kind::OptStr, "None"},
    {"source", Kind::OptStr, "None"},
};

// call_engine runs the closed check first, so a closed object raises "QuorbinDB is closed" even
// when neither query nor query_embedding was given.
Ref recall(PyQuorbinDB& self, const Args& args) {
  return call_engine(
      self,
      [&](QuorbinDB& db) -> std::optional<Result<std::vector<RecallResult>>> {
        std::optional<std::vector<float>> vector =
            query_vector(self, args, "query_embedding", "query", kMissingQuery);
        // A missing query or an embedder failure has already set its exception; returning nullopt
        // skips map_err.
        if (!vector) return std::nullopt;
        return db.recall(*vector, recall_options(args));
      },
      py_types::recall_results_to_py);
}

// Identical to recall except for the engine call and the conversion of the RecallResponse to a
// dict.
Ref recall_with_response(PyQuorbinDB& self, const Args& args) {
  return call_engine(
      self,
      [&](QuorbinDB& db) -> std::optional<Result<RecallResponse>> {
        std::optional<std::vector<float>> vector =
            query_vector(self, args, "query_embedding", "query", kMissingQuery);
        if (!vector) return std::nullopt;
        return db.recall_with_response(*vector, recall_options(args));
      },
      py_types::recall_response_to_dict);
}

// The trailing true marks namespace, domain and source keyword-only.
constexpr Param kRecallTextParams[] = {
    {"query", Kind::Str},
    {"top_k", Kind::Count, "10"},
    {"namespace", Kind::OptStr, "None", true},
    {"domain", Kind::OptStr, "None", true},
    {"source", Kind::OptStr, "None", true},
};

// An unfiltered full recall apart from the three filters: no window, no
// type filter, entity expansion on, reinforcement on.
Ref recall_text(PyQuorbinDB& self, const Args& args) {
  // Fields not set here (time window, memory type, include_consolidated, skip_reinforce) keep
  // RecallOptions' defaults.
  RecallOptions options;
  options.top_k = static_cast<size_t>(args.get<uint64_t>("top_k"));
  options.expand_entities = true;
  // query is required, so query_text is always set when the lambda dereferences it.
  options.query_text = args.get<std::string>("query");
  options.namespace_ = args.opt<std::string>("namespace");
  options.domain = args.opt<std::string>("domain");
  options.source = args.opt<std::string>("source");
  return call_engine(
      self,
      [&](QuorbinDB& db) -> std::optional<Result<std::vector<RecallResult>>> {
        // The text is always embedded; recall_text accepts no caller vector.
        std::optional<std::vector<float>> vector = self.embed_text(*options.query_text);
        if (!vector) return std::nullopt;
        return db.recall(*vector, options);
      },
      py_types::recall_results_to_py);
}

// original_query_embedding is required; one of refinement_text or refinement_embedding must be
// given.
constexpr Param kRecallRefineParams[] = {
    {"original_query_embedding", Kind::Vector},
    {"refinement_text", Kind::OptStr, "None"},
    {"refinement_embedding", Kind::OptVector, "None"},
    {"original_rids", Kind::StrList, "..."},
    {"top_k", Kind::Count, "10"},
    {"namespace", Kind::OptStr, "None"},
    {"domain", Kind::OptStr, "None"},
    {"source", Kind::OptStr, "None"},
};

// The refinement text only ever becomes a vector; the engine never sees it.
Ref recall_refine(PyQuorbinDB& self, const Args& args) {
  // RefineOptions carries only top_k and the three filters.
  RefineOptions options;
  options.top_k = static_cast<size_t>(args.get<uint64_t>("top_k"));
  options.namespace_ = args.opt<std::string>("namespace");
  options.domain = args.opt<std::string>("domain");
  options.source = args.opt<std::string>("source");
  return call_engine(
      self,
      [&](QuorbinDB& db) -> std::optional<Result<RecallResponse>> {
        // Same precedence as recall: a given refinement_embedding means refinement_text is not
        // embedded.
        std::optional<std::vector<float>> refinement =
            query_vector(self, args, "refinement_embedding", "refinement_text",
                         "Must provide either refinement_text or refinement_embedding");
        if (!refinement) return std::nullopt;
        // no_rids lives until the lambda returns, so the reference original_rids stays valid
        // through the engine call.
        const std::vector<std::string> no_rids;
        // When original_rids was not given, has() is false and an empty list is passed.
        const std::vector<std::string>& original_rids =
            args.has("original_rids") ? args.get<std::vector<std::string>>("original_rids")
                                      : no_rids;
        return db.recall_refine(args.get<std::vector<float>>("original_query_embedding"),
                                *refinement, original_rids, options);
      },
      py_types::recall_response_to_dict);
}

// Unlike recall, the vector parameter is named embedding and expand_entities defaults to False.
constexpr Param kQueryParams[] = {
    {"query", Kind::OptStr, "None"},
    {"embedding", Kind::OptVector, "None"},
    {"top_k", Kind::Count, "10"},
    {"memory_type", Kind::OptStr, "None"},
    {"namespace", Kind::OptStr, "None"},
    {"time_window", Kind::OptTimeWindow, "None"},
    {"expand_entities", Kind::Flag, "False"},
    {"include_consolidated", Kind::Flag, "False"},
    {"skip_reinforce", Kind::Flag, "False"},
    {"domain", Kind::OptStr, "None"},
    {"source", Kind::OptStr, "None"},
};

// The query text reaches the engine only with entity expansion: without it,
// query(query="...") searches by the embedded vector alone.
Ref query(PyQuorbinDB& self, const Args& args) {
  return call_engine(
      self,
      [&](QuorbinDB& db) -> std::optional<Result<std::vector<RecallResult>>> {
        std::optional<std::vector<float>> vector = query_vector(
            self, args, "embedding", "query", "Must provide either query or embedding");
        if (!vector) return std::nullopt;
        // Each builder call takes q as an rvalue and its result is assigned back to q; options not
        // given are left at RecallQuery's defaults.
        RecallQuery q(std::move(*vector), static_cast<size_t>(args.get<uint64_t>("top_k")));
        if (args.has("memory_type")) {
          q = std::move(q).memory_type(args.get<std::string>("memory_type"));
        }
        if (args.has("namespace")) q = std::move(q).namespace_(args.get<std::string>("namespace"));
        // time_window and the two flags are plain fields, set directly without a builder call.
        q.time_window = args.opt<std::pair<double, double>>("time_window");
        if (args.get<bool>("expand_entities")) {
          // With expansion on but only an embedding given, an empty string is passed as the
          // expansion text.
          q = std::move(q).expand_entities(args.opt<std::string>("query").value_or(""));
        }
        q.include_consolidated = args.get<bool>("include_consolidated");
        q.skip_reinforce = args.get<bool>("skip_reinforce");
        if (args.has("domain")) q = std::move(q).domain(args.get<std::string>("domain"));
        if (args.has("source")) q = std::move(q).source(args.get<std::string>("source"));
        // q is moved into the engine and not used again.
        return db.query(std::move(q));
      },
      py_types::recall_results_to_py);
}

constexpr pyglue::MethodSpec<PyQuorbinDB> kRecall{"recall", kRecallParams, "", &recall};
constexpr pyglue::MethodSpec<PyQuorbinDB> kRecallText{
    "recall_text", kRecallTextParams,
    "Recall memories by a text query, embedded automatically by the configured embedder.\n"
    "\n"
    "Uses the defaults of an unfiltered full recall: no time window, no memory-type\n"
    "filter, entity expansion on, reinforcement on.\n"
    "\n"
    "namespace, domain and source are keyword-only, so a positional top_k keeps its\n"
    "meaning: recall_text(query, 5). They isolate retrieval to a subspace, for example\n"
    "skills kept as records in the namespace \"skill_substrate\" whose metadata has\n"
    "\"record_type\": \"skill\":\n"
    "\n"
    "    db.recall_text(\"deploy the service\", 5, namespace=\"skill_substrate\")\n"
    "\n"
    "Use recall() for richer filtering.",
    &recall_text};
// Reuses kRecallParams, so its signature matches recall's exactly.
constexpr pyglue::MethodSpec<PyQuorbinDB> kRecallWithResponse{
    "recall_with_response", kRecallParams,
    "Recall with response including confidence scoring and refinement hints.",
    &recall_with_response};
constexpr pyglue::MethodSpec<PyQuorbinDB> kRecallRefine{
    "recall_refine", kRecallRefineParams, "Refine a previous recall using a follow-up query.",
    &recall_refine};
constexpr pyglue::MethodSpec<PyQuorbinDB> kQuery{
    "query", kQueryParams,
    "Query builder API: composable recall with keyword arguments.\n"
    "\n"
    "Example:\n"
    "    results = db.query(embedding=vec, top_k=10, memory_type=\"episodic\",\n"
    "                       namespace=\"work\")",
    &query};

// The five methods are added to the class in this order.
const pyglue::Entry kRecallEntries[] = {
    pyglue::method<kRecall>(),
    pyglue::method<kRecallText>(),
    pyglue::method<kRecallWithResponse>(),
    pyglue::method<kRecallRefine>(),
    pyglue::method<kQuery>(),
};
// Constructing this block adds the five recall methods to the QuorbinDB class.
pyglue::Block<PyQuorbinDB> recall_block(kRecallEntries);

}  // namespace

}  // namespace quorbindb::py_engine
