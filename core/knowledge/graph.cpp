/*
 * Heuristic text analysis for the knowledge graph: it splits text into word pieces (alphanumerics
 * and apostrophes), lowercases them into tokens, and finds name token sequences inside token
 * lists. It also pulls capitalised runs out as candidate entity phrases, guesses entity types from
 * word tables and relation names, and counts cue words into TextFeatures. Name matching runs from
 * FirstWordIndex, which files each name under its first token, to TokenPlaces, which maps every
 * token to its positions and checks a name starting from its rarest token.
 * classify_with_relationship falls back to classify_entity_type when a relation name is not known.
 */
#include "core/knowledge/graph.h"

#include <algorithm>
#include <unordered_set>

#include "core/platform/unicode.h"

namespace quorbindb::graph {

namespace {

// These type strings are views of static storage, so classify_entity_type's result stays valid
// after the call returns.
constexpr std::string_view kTech = "tech";
constexpr std::string_view kPerson = "person";
constexpr std::string_view kUnknown = "unknown";

bool is_entity_stopword(std::string_view word) { return in_table(ENTITY_STOPWORDS, word); }

// A piece joins an entity run when it is capitalised, or when it is an
// all-capital word or a number of two bytes or more (a lone digit does not).
bool joins_entity_run(std::string_view piece) {
  // "Alice", "NASA" and "42" join a run; "7" does not, being one byte, and neither does a piece
  // that starts lowercase and contains a lowercase letter.
  return unicode::starts_with_uppercase(piece) ||
         (piece.size() >= 2 && !unicode::has_lowercase_letter(piece));
}

// Trims stopwords off a run and appends the remaining phrase when it holds at
// least two alphanumeric characters. A trailing one-letter stopword stays, so
// "Plan A" keeps its "A".
void close_run(std::vector<std::string_view>& run, std::vector<std::string>& out) {
  // The run holds views into the caller's text, so the phrase is copied out before the run is
  // cleared.
  auto first = run.begin();
  auto last = run.end();
  while (first != last && is_entity_stopword(*first)) ++first;
  while (first != last && is_entity_stopword(*(last - 1)) && (last - 1)->size() >= 2) --last;
  if (first != last) {
    std::string phrase;
    for (auto it = first; it != last; ++it) {
      if (it != first) phrase.push_back(' ');
      phrase.append(*it);
    }
    // A run left with a single character, such as "X", has one alphanumeric character and is
    // dropped.
    if (unicode::count_alphanumeric(phrase) >= 2) out.push_back(std::move(phrase));
  }
  // The run is cleared whether or not a phrase was kept, so calling this on an empty run is
  // harmless.
  run.clear();
}

}  // namespace

// The apostrophe counts as a word character, so "don't" stays one piece.
bool is_word_char(char32_t cp) { return cp == U'\'' || unicode::is_alphanumeric(cp); }

std::vector<std::string_view> word_pieces(std::string_view text) {
  return unicode::split_runs(text, is_word_char);
}

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> tokens;
  // Tokens are lowercased so that they compare equal to lowercased names and the lowercase cue
  // tables.
  for (std::string_view piece : word_pieces(text)) tokens.push_back(unicode::to_lowercase(piece));
  return tokens;
}

// The name must appear contiguously and in order: ["new","york"] matches ["in","new","york"] but
// not ["new","big","york"]. An empty name never matches.
bool name_tokens_match(std::span<const std::string> name_tokens,
                       std::span<const std::string> tokens) {
  if (name_tokens.empty() || tokens.size() < name_tokens.size()) return false;
  return std::search(tokens.begin(), tokens.end(), name_tokens.begin(), name_tokens.end()) !=
         tokens.end();
}

TokenPlaces::TokenPlaces(std::span<const std::string> tokens) : tokens_(tokens) {
  // Positions are pushed in increasing order, so each list in places_ is ascending.
  for (size_t at = 0; at < tokens.size(); ++at) places_[tokens[at]].push_back(at);
}

// steps is added to, not reset, so a caller can total the work over many lookups; a null pointer
// skips the count.
bool TokenPlaces::contains(std::span<const std::string> name, size_t* steps) const {
  size_t work = 0;
  const bool found = find(name, work);
  if (steps) *steps += work;
  return found;
}

// Each name token costs one lookup, and any absent token fails at once. The candidate start
// positions come from the token with the fewest occurrences. For tokens [a,b,a,c] and name [a,c],
// c is rarest at index 1 with place 3, so the start is 2, and tokens 2..3 match. The work is 2
// lookups plus 2 comparisons, which gives 4.
bool TokenPlaces::find(std::span<const std::string> name, size_t& work) const {
  if (name.empty() || name.size() > tokens_.size()) return false;
  const std::vector<size_t>* rarest = nullptr;
  size_t rarest_at = 0;
  for (size_t k = 0; k < name.size(); ++k) {
    ++work;
    const auto it = places_.find(name[k]);
    if (it == places_.end()) return false;
    if (!rarest || it->second.size() < rarest->size()) {
      rarest = &it->second;
      rarest_at = k;
    }
  }
  for (const size_t place : *rarest) {
    // The first test keeps the unsigned subtraction from wrapping; the second rejects a name that
    // would run past the last token.
    if (place < rarest_at || place - rarest_at + name.size() > tokens_.size()) continue;
    const std::string* start = tokens_.data() + (place - rarest_at);
    size_t k = 0;
    while (k < name.size() && name[k] == start[k]) ++k;
    // The work counts the tokens compared, capped at the name's length.
    work += std::min(k + 1, name.size());
    if (k == name.size()) return true;
  }
  return false;
}

void FirstWordIndex::add(size_t k, std::span<const std::string> tokens_of_k) {
  // A name with no tokens is never filed, so matches() can never report it.
  if (!tokens_of_k.empty()) by_first_token_[tokens_of_k.front()].push_back(k);
}

std::vector<size_t> FirstWordIndex::matches(std::span<const std::string> tokens,
                                            std::span<const std::vector<std::string>> name_tokens,
                                            size_t* steps) const {
  std::vector<size_t> found;
  // This early return charges no steps.
  if (by_first_token_.empty() || tokens.empty()) return found;
  // One step per token pays for building the position map.
  if (steps) *steps += tokens.size();
  const TokenPlaces places(tokens);
  // Each name is filed under one word, and each distinct word of the text is
  // visited once: a name is checked once, however often its first word occurs.
  places.for_each_distinct([&](std::string_view word) {
    const auto it = by_first_token_.find(word);
    if (it == by_first_token_.end()) return;
    for (size_t k : it->second) {
      if (places.contains(name_tokens[k], steps)) found.push_back(k);
    }
  });
  // std::unique removes only adjacent duplicates, so the indices are sorted first; the result is
  // ascending.
  std::sort(found.begin(), found.end());
  // A name filed twice is reported once.
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

NameMatcher::NameMatcher(std::span<const std::vector<std::string>> name_tokens)
    : names_(name_tokens) {
  // The indices filed here are positions in names_, and they are what matches() returns.
  for (size_t k = 0; k < names_.size(); ++k) index_.add(k, names_[k]);
}

bool entity_matches_text(std::string_view name, std::span<const std::string> tokens) {
  // The name is tokenized the same way as the text, so case and punctuation do not matter:
  // "New-York" matches the tokens [new, york].
  return name_tokens_match(tokenize(name), tokens);
}

std::string_view classify_entity_type(std::string_view name) {
  std::string_view s = unicode::trim(name);
  // The checks run in order: empty gives unknown, a tech term gives tech, and a name of more than
  // one byte with no lowercase letter gives tech. A single word (no space) gives unknown. Exactly
  // two capitalised words give person, unless the first word is a listed non-person word (unknown)
  // or either word is a tech term (tech). Anything else is unknown.
  if (s.empty()) return kUnknown;
  if (in_table(TECH_TERMS, unicode::to_lowercase(s))) return kTech;
  // Acronyms, version tags and numbers: NASA, GPT-4, 2024, AT&T.
  if (s.size() > 1 && !unicode::has_lowercase_letter(s)) return kTech;
  if (s.find(' ') == std::string_view::npos) return kUnknown;
  std::vector<std::string_view> words = unicode::split_whitespace(s);
  // Three or more words, or two words where either starts lowercase, fall through to unknown.
  if (words.size() == 2 && unicode::starts_with_uppercase(words[0]) &&
      unicode::starts_with_uppercase(words[1])) {
    std::string first = unicode::to_lowercase(words[0]);
    if (in_table(NON_PERSON_FIRST_WORDS, first)) return kUnknown;
    if (in_table(TECH_TERMS, first) || in_table(TECH_TERMS, unicode::to_lowercase(words[1])))
      return kTech;
    return kPerson;
  }
  return kUnknown;
}

std::vector<std::string> extract_heuristic_entities(std::string_view text) {
  std::vector<std::string> phrases;
  std::vector<std::string_view> run;
  // Punctuation between pieces never ends a run: "Alice. Bob said" keeps
  // Alice and Bob together; only a piece that does not join closes it.
  for (std::string_view piece : word_pieces(text)) {
    if (joins_entity_run(piece)) {
      run.push_back(piece);
    } else {
      close_run(run, phrases);
    }
  }
  // Closes a run that reaches the end of the text.
  close_run(run, phrases);

  std::vector<std::string> unique;
  std::unordered_set<std::string> seen;
  // Duplicates are dropped by exact, case-sensitive text, and the order of first appearance is
  // kept.
  for (std::string& phrase : phrases) {
    if (seen.insert(phrase).second) unique.push_back(std::move(phrase));
  }
  return unique;
}

TextFeatures analyze_text_features(std::string_view text, std::span<const std::string> entities) {
  std::string lower = unicode::to_lowercase(text);
  std::vector<std::string> tokens = tokenize(text);

  TextFeatures f;
  f.char_length = unicode::char_count(text);
  // Every '.', '!' or '?' counts, so "Wait..." gives 3; text with none counts as one sentence.
  f.sentence_count = static_cast<size_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return c == '.' || c == '!' || c == '?'; }));
  if (f.sentence_count == 0) f.sentence_count = 1;
  for (const std::string& token : tokens) {
    if (in_table(NEGATION_CUES, token)) ++f.negation_cue_count;
    if (in_table(TEMPORAL_CUES, token)) ++f.temporal_cue_count;
    if (in_table(MODALITY_CUES, token)) ++f.modality_cue_count;
  }
  // The markers include their spaces and are searched in the lowercased text, so "but" counts only
  // between spaces.
  constexpr std::string_view kCompoundMarkers[] = {"; ",    ", then ",   ", subsequently ",
                                                   " but ", " however ", " although "};
  f.has_compound_markers =
      std::any_of(std::begin(kCompoundMarkers), std::end(kCompoundMarkers),
                  [&](std::string_view m) { return lower.find(m) != std::string::npos; });
  std::string_view trimmed = unicode::trim_end(text);
  // "Is it?" fails because it ends in '?', and "Paris." fails because it has one token; any
  // modality cue also rules out an assertion.
  f.likely_assertion = !(trimmed.size() > 0 && trimmed.back() == '?') && tokens.size() >= 2 &&
                       f.modality_cue_count == 0;
  // Only the count of the caller's entities is taken; nothing is extracted here.
  f.entity_count = entities.size();
  return f;
}

// ---- Relation-implied types ----

namespace {

enum class SourceRule {
  kFixed,                // the group's own source type
  kClassified,           // classify_entity_type of the source name
  kClassifiedOrProject,  // the same, with "unknown" read as "project"
};

struct RelationGroup {
  SourceRule rule;
  std::string_view src_type;  // for kFixed
  std::string_view dst_type;
  std::span<const std::string_view> names;
};

constexpr std::string_view kPersonToPerson[] = {
    "met",       "knows",      "son_of",     "dating",      "called",      "texted",
    "mentors",   "manages",    "child_of",   "roommate",    "neighbor",    "messaged",
    "mother_of", "father_of",  "sister_of",  "parent_of",   "colleagues",  "date_night",
    "married_to", "brother_of", "sibling_of", "engaged_to", "reports_to",  "daughter_of",
    "mentored_by", "friends_with"};
constexpr std::string_view kPersonToProject[] = {"owns",     "built",     "leads",
                                                 "created",  "designed",  "works_on",
                                                 "maintains", "architected", "contributes_to"};
constexpr std::string_view kProjectToProject[] = {"forks",        "extends",
                                                  "replaces",     "supersedes",
                                                  "derived_from", "depends_on_project"};
constexpr std::string_view kPersonToPlace[] = {"from",     "born_in",    "visited",
                                               "lives_in", "based_in",   "moved_to",
                                               "grew_up_in", "located_in", "traveled_to"};
constexpr std::string_view kPersonToOrganization[] = {
    "founded",    "attended",    "works_at",    "works_for",   "member_of",     "studied_at",
    "belongs_to", "employed_at", "employed_by", "enrolled_in", "graduated_from"};
constexpr std::string_view kToTech[] = {"uses",       "runs_on",     "requires",   "coded_in",
                                        "built_with", "depends_on",  "integrates", "written_in",
                                        "powered_by", "compiled_with", "implemented_with"};
constexpr std::string_view kToInfrastructure[] = {"hosted_on", "hosted_at",   "served_by",
                                                  "deployed_on", "deployed_to", "runs_on_infra"};
constexpr std::string_view kToEvent[] = {"spoke_at", "presented_at", "scheduled_for",
                                         "attended_event", "participated_in"};
constexpr std::string_view kPersonToConcept[] = {"studies",    "teaches",       "learning",
                                                 "expert_in",  "researches",    "interested_in",
                                                 "specializes_in"};

// Groups are scanned in this order and the first group holding the name decides the types; the
// listed names are lowercase, to match the lowercased rel_type.
constexpr RelationGroup kRelationGroups[] = {
    {SourceRule::kFixed, "person", "person", kPersonToPerson},
    {SourceRule::kFixed, "person", "project", kPersonToProject},
    {SourceRule::kFixed, "project", "project", kProjectToProject},
    {SourceRule::kFixed, "person", "place", kPersonToPlace},
    {SourceRule::kFixed, "person", "organization", kPersonToOrganization},
    {SourceRule::kClassifiedOrProject, {}, "tech", kToTech},
    {SourceRule::kClassifiedOrProject, {}, "infrastructure", kToInfrastructure},
    {SourceRule::kClassified, {}, "event", kToEvent},
    {SourceRule::kFixed, "person", "concept", kPersonToConcept},
};

constexpr size_t relation_name_count() {
  size_t n = 0;
  for (const RelationGroup& group : kRelationGroups) n += group.names.size();
  return n;
}
// Adding or removing a relation name must also change this total, or compilation fails.
static_assert(relation_name_count() == 90);

}  // namespace

std::pair<std::string_view, std::string_view> classify_with_relationship(
    std::string_view src, std::string_view dst, std::string_view rel_type) {
  // "Works_On" lowercases to "works_on" and gives person to project whatever the two names are.
  std::string r = unicode::to_lowercase(rel_type);
  for (const RelationGroup& group : kRelationGroups) {
    if (std::find(group.names.begin(), group.names.end(), r) == group.names.end()) continue;
    switch (group.rule) {
      case SourceRule::kFixed:
        return {group.src_type, group.dst_type};
      case SourceRule::kClassified:
        return {classify_entity_type(src), group.dst_type};
      case SourceRule::kClassifiedOrProject: {
        std::string_view type = classify_entity_type(src);
        // With rel "uses" and source "Ada", the single word classifies as unknown, so the pair
        // becomes project to tech.
        return {type == kUnknown ? std::string_view("project") : type, group.dst_type};
      }
    }
  }
  // An unknown relation classifies both ends on their names alone.
  return {classify_entity_type(src), classify_entity_type(dst)};
}

}  // namespace quorbindb::graph
