// Text rules of the knowledge graph: the shared word tokenizer, entity-name
// matching, heuristic entity extraction and typing, and the entity types that
// a relation name implies. Pure functions over fixed English word tables; none
// touches the database or the engine.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/string_hash.h"

namespace quorbindb::graph {

// ---- Word tables (compared as whole strings, byte for byte) ----

// Compared against a lowercased name or word.
inline constexpr std::array<std::string_view, 45> TECH_TERMS = {
    "faiss", "onnx",    "scann",     "redis",  "kafka",  "docker", "kubernetes", "react",
    "python", "rust",   "java",      "swift",  "flutter", "pytorch", "tensorflow", "numpy",
    "pandas", "spark",  "hadoop",    "nginx",  "postgres", "mysql", "sqlite",     "graphql",
    "grpc",  "oauth",   "jwt",       "html",   "css",    "api",    "sdk",        "ml",
    "ai",    "gpu",     "cpu",       "ram",    "ssd",    "aws",    "gcp",        "claude",
    "openai", "anthropic", "gemini", "llama",  "ollama"};

// Compared against the lowercased first of two capitalised words: such a pair
// names a thing ("Team Alpha"), not a person.
inline constexpr std::array<std::string_view, 27> NON_PERSON_FIRST_WORDS = {
    "org",    "the",     "app",     "api",     "team",    "task",    "plan",
    "tool",   "code",    "group",   "agent",   "model",   "build",   "system",
    "server", "client",  "deploy",  "config",  "project", "company", "service",
    "version", "release", "database", "db",    "operation", "department"};

// Compared case-sensitively against a word as written.
inline constexpr std::array<std::string_view, 62> ENTITY_STOPWORDS = {
    "The",  "A",    "An",   "I",     "We",    "You",   "He",   "She",  "It",    "They", "This",
    "That", "These", "Those", "My",  "Your",  "His",   "Her",  "Its",  "Our",   "Their", "But",
    "And",  "Or",   "So",   "If",    "When",  "Where", "What", "Who",  "Why",   "How",  "Is",
    "Are",  "Was",  "Were", "Be",    "Been",  "Being", "Have", "Has",  "Had",   "Do",   "Does",
    "Did",  "Of",   "In",   "On",    "At",    "To",    "For",  "With", "From",  "By",   "As",
    "Than", "Then", "Also", "Just",  "Only",  "Very",  "Much"};

// Compared against lowercase tokens.
inline constexpr std::array<std::string_view, 13> NEGATION_CUES = {
    "no",     "not",     "never",   "isn't",   "denied",  "denies",  "wasn't",
    "aren't", "didn't",  "refuted", "weren't", "doesn't", "disputes"};

inline constexpr std::array<std::string_view, 19> TEMPORAL_CUES = {
    "was",    "now",     "ago",     "were",     "then",      "until",    "after",
    "since",  "later",   "before",  "during",   "former",    "current",  "earlier",
    "recently", "tomorrow", "currently", "yesterday", "previously"};

inline constexpr std::array<std::string_view, 11> MODALITY_CUES = {
    "may",    "said",    "might",     "rumor",     "claims",    "stated",
    "rumored", "allegedly", "according", "announced", "reportedly"};

template <size_t N>
constexpr bool all_filled(const std::array<std::string_view, N>& table) {
  for (std::string_view entry : table)
    if (entry.empty()) return false;
  return true;
}
// A short initialiser would leave empty entries that match the empty word.
static_assert(all_filled(TECH_TERMS) && all_filled(NON_PERSON_FIRST_WORDS) &&
              all_filled(ENTITY_STOPWORDS) && all_filled(NEGATION_CUES) &&
              all_filled(TEMPORAL_CUES) && all_filled(MODALITY_CUES));

template <size_t N>
constexpr bool in_table(const std::array<std::string_view, N>& table, std::string_view word) {
  for (std::string_view entry : table)
    if (entry == word) return true;
  return false;
}

// ---- Words ----

// A word character is alphanumeric in the Unicode sense or the ASCII
// apostrophe; everything else (U+2019, hyphens, underscores...) separates.
bool is_word_char(char32_t cp);

// The maximal runs of word characters of `text`, as written (views into it).
std::vector<std::string_view> word_pieces(std::string_view text);

// The shared word tokenizer: word_pieces, each lowercased with the full
// Unicode mapping of the whole piece. "Don't" gives "don't", "co-op" gives
// "co" and "op".
std::vector<std::string> tokenize(std::string_view text);

// True when the tokens of `name` occur contiguously, in order, in `tokens`
// (which come from tokenize). A name without word characters never matches.
bool entity_matches_text(std::string_view name, std::span<const std::string> tokens);
// The same test with the name already tokenised.
bool name_tokens_match(std::span<const std::string> name_tokens,
                       std::span<const std::string> tokens);

// Where each distinct token of a text stands, built once per text so that a
// name is looked for only where its rarest token stands: the text is walked
// once for all names, and a name costs the occurrences of that token rather
// than a pass over the text. Holds views of the tokens, which must outlive it.
class TokenPlaces {
 public:
  explicit TokenPlaces(std::span<const std::string> tokens);
  // name_tokens_match(name, tokens). Adds to `*steps`, when given, one per
  // name token looked up or compared.
  bool contains(std::span<const std::string> name, size_t* steps = nullptr) const;
  // Calls f(token) once per distinct token, in no defined order.
  template <typename F>
  void for_each_distinct(F&& f) const {
    for (const auto& entry : places_) f(entry.first);
  }

 private:
  bool find(std::span<const std::string> name, size_t& work) const;

  std::span<const std::string> tokens_;
  std::unordered_map<std::string_view, std::vector<size_t>> places_;
};

// Names filed under their first token, so that finding the names a text
// mentions costs a look-up per distinct token of the text instead of a pass
// over every name; each name filed under a word of the text is then checked
// once through TokenPlaces, however often that word occurs. It holds name
// indexes only: the tokens of name k are the owner's and are passed to
// matches(). Names can be added at any time.
class FirstWordIndex {
 public:
  // Files name `k`; a name without tokens can never match and is left out.
  void add(size_t k, std::span<const std::string> tokens_of_k);
  // The filed names whose tokens occur contiguously in `tokens` (from
  // tokenize), ascending; `name_tokens[k]` are the tokens of name k. Adds to
  // `*steps`, when given, the work done: one per token of the text, plus
  // those of TokenPlaces::contains; tests compare it across name sets.
  std::vector<size_t> matches(std::span<const std::string> tokens,
                              std::span<const std::vector<std::string>> name_tokens,
                              size_t* steps = nullptr) const;
  bool empty() const { return by_first_token_.empty(); }

 private:
  std::unordered_map<std::string, std::vector<size_t>, TransparentStringHash, std::equal_to<>>
      by_first_token_;
};

// name_tokens_match against a fixed list of tokenised names at once, through
// a FirstWordIndex. The names must outlive the matcher.
class NameMatcher {
 public:
  explicit NameMatcher(std::span<const std::vector<std::string>> name_tokens);
  // The indexes of the names that occur in `tokens`, ascending.
  std::vector<size_t> matches(std::span<const std::string> tokens) const {
    return index_.matches(tokens, names_);
  }

 private:
  std::span<const std::vector<std::string>> names_;
  FirstWordIndex index_;
};

// ---- Entity heuristics ----

// "tech", "person" or "unknown", from the shape of the name alone.
std::string_view classify_entity_type(std::string_view name);

// Candidate entity phrases of free text: runs of capitalised or all-capital
// words, stopwords trimmed, in order of first occurrence, without repeats.
std::vector<std::string> extract_heuristic_entities(std::string_view text);

struct TextFeatures {
  size_t char_length = 0;
  size_t sentence_count = 0;
  size_t entity_count = 0;
  size_t negation_cue_count = 0;
  size_t temporal_cue_count = 0;
  size_t modality_cue_count = 0;
  bool has_compound_markers = false;
  bool likely_assertion = false;
};

// Measures a text for the extraction audit; only the number of `entities`
// is used.
TextFeatures analyze_text_features(std::string_view text, std::span<const std::string> entities);

// ---- Relation-implied types ----

// (source type, target type) implied by the relation name (lowercased);
// names outside the fixed table fall back to classify_entity_type of each end.
std::pair<std::string_view, std::string_view> classify_with_relationship(
    std::string_view src, std::string_view dst, std::string_view rel_type);

}  // namespace quorbindb::graph
