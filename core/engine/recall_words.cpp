// Word tables, query words, FTS5 terms and hit lists of recall's full-text
// sources, and the data steps of graph expansion.
#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "core/engine/recall.h"
#include "core/base/scoring.h"
#include "core/platform/unicode.h"

namespace quorbindb::recall {

// The stop words of keyword search, compared against each word's lowercase form. The first 59
// entries, through "them", are shared with cold queries; the 14 after the marked comment apply to
// keyword search only.
const std::array<std::string_view, 73> KEYWORD_STOP_WORDS = {
    "a",     "an",    "the",   "is",    "are",   "am",    "was",   "were", "be",    "been",
    "what",  "who",   "how",   "when",  "where", "which", "why",   "do",   "did",   "does",
    "have",  "has",   "had",   "i",     "me",    "my",    "mine",  "we",   "our",   "you",
    "your",  "to",    "of",    "in",    "on",    "at",    "by",    "for",  "with",  "from",
    "about", "tell",  "and",   "or",    "but",   "not",   "no",    "it",   "its",   "that",
    "this",  "there", "s",     "she",   "her",   "he",    "his",   "they", "them",
    // Keyword search only:
    "most",  "each",  "any",   "all",   "every", "being", "up",    "out",  "so",    "if",
    "than",  "very",  "just",  "also"};

// Only the shared head of the table is used, so words like "most", "all" or "very" stay in a cold
// query's words but are dropped from keyword search.
std::span<const std::string_view> cold_query_stop_words() {
  return std::span<const std::string_view>(KEYWORD_STOP_WORDS).first(59);
}

const std::array<std::string_view, 9> GROUP_WORDS = {
    "team", "group", "colleagues", "coworkers", "friends", "family", "staff", "members", "people"};

// Each row maps one lowercase word to its other forms, and both base and past forms appear as
// keys, so a lookup works from either. For example, "went" yields go, gone and going. Unused slots
// of a row's forms are empty strings, which irregular_forms skips.
const std::array<IrregularVerb, 65> IRREGULAR_VERB_FORMS = {{
    {"grow", {"grew", "grown", "growing"}},     {"grew", {"grow", "grown", "growing"}},
    {"go", {"went", "gone", "going"}},          {"went", {"go", "gone", "going"}},
    {"come", {"came", "coming"}},               {"came", {"come", "coming"}},
    {"run", {"ran", "running"}},                {"ran", {"run", "running"}},
    {"eat", {"ate", "eaten", "eating"}},        {"ate", {"eat", "eaten", "eating"}},
    {"drink", {"drank", "drunk", "drinking"}},  {"drank", {"drink", "drunk", "drinking"}},
    {"write", {"wrote", "written", "writing"}}, {"wrote", {"write", "written", "writing"}},
    {"read", {"reading"}},                      {"speak", {"spoke", "spoken", "speaking"}},
    {"spoke", {"speak", "spoken", "speaking"}}, {"think", {"thought", "thinking"}},
    {"thought", {"think", "thinking"}},         {"buy", {"bought", "buying"}},
    {"bought", {"buy", "buying"}},              {"teach", {"taught", "teaching"}},
    {"taught", {"teach", "teaching"}},          {"feel", {"felt", "feeling"}},
    {"felt", {"feel", "feeling"}},              {"keep", {"kept", "keeping"}},
    {"kept", {"keep", "keeping"}},              {"leave", {"left", "leaving"}},
    {"left", {"leave", "leaving"}},             {"meet", {"met", "meeting"}},
    {"met", {"meet", "meeting"}},               {"take", {"took", "taken", "taking"}},
    {"took", {"take", "taken", "taking"}},      {"give", {"gave", "given", "giving"}},
    {"gave", {"give", "given", "giving"}},      {"know", {"knew", "known", "knowing"}},
    {"knew", {"know", "known", "knowing"}},     {"see", {"saw", "seen", "seeing"}},
    {"saw", {"see", "seen", "seeing"}},         {"begin", {"began", "begun", "beginning"}},
    {"began", {"begin", "begun", "beginning"}}, {"break", {"broke", "broken", "breaking"}},
    {"broke", {"break", "broken", "breaking"}}, {"drive", {"drove", "driven", "driving"}},
    {"drove", {"drive", "driven", "driving"}},  {"sing", {"sang", "sung", "singing"}},
    {"sang", {"sing", "sung", "singing"}},      {"swim", {"swam", "swum", "swimming"}},
    {"swam", {"swim", "swum", "swimming"}},     {"choose", {"chose", "chosen", "choosing"}},
    {"chose", {"choose", "chosen", "choosing"}}, {"lose", {"lost", "losing"}},
    {"lost", {"lose", "losing"}},               {"win", {"won", "winning"}},
    {"won", {"win", "winning"}},                {"sleep", {"slept", "sleeping"}},
    {"slept", {"sleep", "sleeping"}},           {"build", {"built", "building"}},
    {"built", {"build", "building"}},           {"send", {"sent", "sending"}},
    {"sent", {"send", "sending"}},              {"spend", {"spent", "spending"}},
    {"spent", {"spend", "spending"}},           {"fall", {"fell", "fallen", "falling"}},
    {"fell", {"fall", "fallen", "falling"}},
}};

namespace {

template <typename Table>
bool in_table(const Table& table, std::string_view word) {
  // This is a linear scan, which is fine for tables of a few dozen entries.
  return std::find(table.begin(), table.end(), word) != table.end();
}

std::vector<std::string> words_without(std::string_view text,
                                       std::span<const std::string_view> stop_words) {
  std::vector<std::string> words;
  // Each piece is a run of alphanumeric characters, so "don't" gives "don" and "t".
  for (std::string_view piece : unicode::split_runs(text, unicode::is_alphanumeric)) {
    // The size is counted in bytes, so one-letter ASCII pieces such as "t" are dropped, but a
    // single non-ASCII letter of two or more bytes is kept.
    if (piece.size() < 2) continue;
    // Only the comparison uses the lowercase form; the word is kept with its original case. For
    // example, "The Garden" yields "Garden".
    if (in_table(stop_words, unicode::to_lowercase(piece))) continue;
    words.emplace_back(piece);
  }
  return words;
}

// `text` with its double quotes and NUL bytes removed, between double
// quotes: an FTS5 string, inside which every other character is literal.
// FTS5 reads the expression up to its first NUL, so one left inside would cut
// the string open.
std::string fts_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // For example, say "hi" becomes "say hi" inside the outer quotes.
    if (c != '"' && c != '\0') out += c;
  }
  out += '"';
  return out;
}

}  // namespace

// The match is exact, so the caller must pass the word already lowercased. The views point into
// the static table. An unknown word gives an empty list.
std::vector<std::string_view> irregular_forms(std::string_view lower) {
  std::vector<std::string_view> forms;
  for (const IrregularVerb& row : IRREGULAR_VERB_FORMS) {
    if (row.word != lower) continue;
    for (std::string_view form : row.forms) {
      if (!form.empty()) forms.push_back(form);
    }
    // Only the first row with this key is used.
    break;
  }
  return forms;
}

std::vector<std::string> query_words(std::string_view text) {
  return words_without(text, KEYWORD_STOP_WORDS);
}

std::vector<std::string> cold_query_words(std::string_view text) {
  return words_without(text, cold_query_stop_words());
}

// Order of first appearance is kept, and the comparison is case-sensitive, so "Rome" and "rome"
// both count. The set holds views into `words`, which outlive the loop. A limit of 0 gives an
// empty result.
std::vector<std::string> first_distinct_words(const std::vector<std::string>& words,
                                              size_t limit) {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  for (const std::string& w : words) {
    if (out.size() >= limit) break;
    if (seen.insert(w).second) out.push_back(w);
  }
  return out;
}

// Drops query words that equal a matched person's full name or any whitespace-separated part of
// it, ignoring case. With a person "Ana Silva", ["Ana", "garden"] becomes ["garden"]. If nothing
// would remain, the words come back unchanged, as in ["Ana"], so the query keeps at least one
// term.
std::vector<std::string> prune_person_names(const std::vector<std::string>& words,
                                            std::span<const GraphIndex::EntityMatch> matches) {
  std::unordered_set<std::string> name_words;
  for (const GraphIndex::EntityMatch& m : matches) {
    if (m.entity_type != "person") continue;
    name_words.insert(unicode::to_lowercase(m.name));
    for (std::string_view part : unicode::split_whitespace(m.name)) {
      name_words.insert(unicode::to_lowercase(part));
    }
  }
  if (name_words.empty()) return words;
  std::vector<std::string> kept;
  for (const std::string& w : words) {
    if (!name_words.contains(unicode::to_lowercase(w))) kept.push_back(w);
  }
  return kept.empty() ? words : kept;
}

// Returns the exact word as a phrase, then the stem of its lowercase form as a prefix query, then
// any irregular forms. Each variant is a quoted FTS5 string.
std::vector<std::string> keyword_variants(std::string_view word) {
  std::vector<std::string> variants;
  // A word with nothing FTS5 would index gives an empty phrase, which would
  // make an AND of all terms match nothing.
  if (unicode::count_alphanumeric(word) == 0) return variants;
  const std::string lower = unicode::to_lowercase(word);
  variants.push_back(fts_string(word));
  if (std::optional<std::string> stem = simple_stem(lower);
      stem && unicode::count_alphanumeric(*stem) > 0) {
    variants.push_back(fts_string(*stem) + "*");
  }
  for (std::string_view form : irregular_forms(lower)) variants.push_back(fts_string(form));
  return variants;
}

// With one variant, the bare phrase is returned. With several, they are ORed inside parentheses,
// for example ("went" OR "go" OR "gone" OR "going") when no stem is added. A word without
// alphanumerics gives an empty string, which a caller must leave out of the expression.
std::string keyword_term(std::string_view word) {
  const std::vector<std::string> variants = keyword_variants(word);
  if (variants.empty()) return {};
  if (variants.size() == 1) return variants[0];
  std::string term = "(";
  for (size_t i = 0; i < variants.size(); ++i) {
    if (i > 0) term += " OR ";
    term += variants[i];
  }
  term += ")";
  return term;
}

// Reads column 0 of each row until a step fails or the rows run out. A failed step ends the list
// quietly with the rids read so far. Rows whose first column is not text, or is not valid UTF-8,
// are skipped.
std::vector<std::string> read_rids(sqlite::Statement& stmt) {
  std::vector<std::string> rids;
  for (;;) {
    auto row = stmt.step();
    if (!row.ok() || !*row) break;
    if (stmt.column_type(0) != SQLITE_TEXT) continue;
    std::string rid = stmt.column_text(0);
    if (!unicode::is_valid_utf8(rid)) continue;
    rids.push_back(std::move(rid));
  }
  return rids;
}

// The hits of `first` keep their order and rank ahead of the others. Each rid of `second` that is
// absent from `first` follows in the order of `second`.
std::vector<std::string> merge_hits(std::vector<std::string> first,
                                    const std::vector<std::string>& second) {
  const RidSet seen(first.begin(), first.end());
  for (const std::string& rid : second) {
    if (!seen.contains(rid)) first.push_back(rid);
  }
  return first;
}

// Keeps the order of `hits`, leaving out every rid already in `known`.
std::vector<std::string> without_known(const std::vector<std::string>& hits, const RidSet& known) {
  std::vector<std::string> out;
  for (const std::string& rid : hits) {
    if (!known.contains(rid)) out.push_back(rid);
  }
  return out;
}

// An entity's weight falls with its mention count: 1 / (1 + ln(max(count, 1))). A count of 0 or 1
// gives 1.0, and 10 gives about 0.30. Keys are lowercase, and a later match with the same
// lowercase name replaces an earlier one.
EntityWeights query_entity_weights(std::span<const GraphIndex::EntityMatch> matches) {
  EntityWeights weights;
  for (const GraphIndex::EntityMatch& m : matches) {
    const double mentions = std::max(static_cast<double>(m.mention_count), 1.0);
    weights.insert_or_assign(unicode::to_lowercase(m.name), 1.0 / (1.0 + std::log(mentions)));
  }
  return weights;
}

GraphIndex::ExpansionMap expansion_map(std::span<const GraphIndex::BfsHit> hits) {
  GraphIndex::ExpansionMap map;
  // When a name appears twice, its last hit's depth and score win.
  for (const GraphIndex::BfsHit& h : hits) map.insert_or_assign(h.name, std::make_pair(h.depth, h.score));
  return map;
}

// Marks every memory posted under a reached entity in a byte map sized by the graph's memory ids,
// so posting ids must stay below memory_id_count. Names the graph no longer finds are skipped. The
// count of distinct memories lets the scan below stop after the last marked id.
std::vector<GraphIndex::MemoryId> linked_memory_ids(const GraphIndex& graph,
                                                    std::span<const GraphIndex::BfsHit> hits) {
  std::vector<uint8_t> seen(graph.memory_id_count(), 0);
  size_t count = 0;
  for (const GraphIndex::BfsHit& h : hits) {
    const std::optional<GraphIndex::EntityId> id = graph.find(h.name);
    if (!id) continue;
    for (GraphIndex::MemoryId m : graph.entity_postings(*id)) {
      // The count grows only the first time a memory is marked.
      count += seen[m] == 0;
      seen[m] = 1;
    }
  }
  // In id order: a reader walking the memories' records (and the rows of
  // the same memories elsewhere, which mostly follow the same order) reads
  // them front to back instead of in the order the postings list them.
  std::vector<GraphIndex::MemoryId> out;
  out.reserve(count);
  for (size_t m = 0; m < seen.size() && out.size() < count; ++m) {
    if (seen[m]) out.push_back(static_cast<GraphIndex::MemoryId>(m));
  }
  return out;
}

// The rids come in memory-id order, the same order linked_memory_ids gives.
std::vector<std::string_view> linked_memories(const GraphIndex& graph,
                                              std::span<const GraphIndex::BfsHit> hits) {
  std::vector<std::string_view> rids;
  for (GraphIndex::MemoryId m : linked_memory_ids(graph, hits)) rids.emplace_back(graph.memory_rid(m));
  return rids;
}

// Indexes each reached entity by id, with its proximity value and its query weight; the weight
// defaults to 1.0 when the query named no such entity. The first expansion entry that resolves to
// an id wins. The maxima and the NaN flag feed bonus_cap.
ReachedEntities::ReachedEntities(const GraphIndex& graph,
                                 const GraphIndex::ExpansionMap& expansion,
                                 const EntityWeights& weights)
    : by_id_(graph.entity_count()) {
  for (const auto& [name, depth_score] : expansion) {
    const std::optional<EntityId> id = graph.find(name);
    if (!id || by_id_[*id]) continue;
    auto w = weights.find(unicode::to_lowercase(name));
    const Reach r{GraphIndex::proximity_value(depth_score.first, depth_score.second),
                  w == weights.end() ? 1.0 : w->second};
    by_id_[*id] = r;
    any_nan_ = any_nan_ || std::isnan(r.value) || std::isnan(r.weight);
    max_value_ = std::max(max_value_, r.value);
    max_weight_ = std::max(max_weight_, r.weight);
  }
}

double ReachedEntities::bonus_cap(double g, double cap) const {
  // Each product only grows with its factors (all >= 0) under rounding, and
  // a proximity is the largest reach value of a memory's entities (or 0).
  const double most = max_value_ * g * max_weight_;
  if (any_nan_ || std::isnan(most)) return std::numeric_limits<double>::infinity();
  return std::min(most, cap);
}

// Linked ids must be below the graph's entity count. Unreached ids and NaN values never pass the
// comparison, so a memory with no reached entity gets 0.
double ReachedEntities::proximity(std::span<const EntityId> linked) const {
  double best = 0.0;
  for (EntityId id : linked) {
    const std::optional<Reach>& r = by_id_[id];
    if (r && r->value > best) best = r->value;
  }
  return best;
}

// Picks the reached entity with the highest weight; on a tie, the earlier one in `linked` stays.
// Returns nullopt when none of them is reached.
std::optional<std::pair<GraphIndex::EntityId, double>> ReachedEntities::strongest(
    std::span<const EntityId> linked) const {
  std::optional<std::pair<EntityId, double>> best;
  for (EntityId id : linked) {
    const std::optional<Reach>& r = by_id_[id];
    if (!r) continue;
    if (!best || r->weight > best->second) best = std::make_pair(id, r->weight);
  }
  return best;
}

// Memories without a scoring slot, or refused by the slot filter, are left out. Proximity lifts
// the prior from 30% to 100% of importance: a proximity of 0.5 with importance 0.8 gives 0.65 ×
// 0.8 = 0.52.
std::vector<GraphPrior> graph_candidate_priors(std::span<const LinkedMemory> memories,
                                               const ScoringCache& cache,
                                               const RecallOptions& options) {
  std::vector<GraphPrior> priors;
  const SlotFilter filter(cache, options);
  for (const LinkedMemory& m : memories) {
    if (!m.slot) continue;
    if (!filter.status_admits(*m.slot, options.include_consolidated)) continue;
    if (!filter.admits(*m.slot)) continue;
    priors.push_back(GraphPrior{m.rid, (0.7 * m.proximity + 0.3) * cache.importance()[*m.slot]});
  }
  return priors;
}

// Keeps the `limit` largest priors in descending order, with ties broken by ascending rid. NaN
// priors sort after every number, which keeps the ordering strict and weak for partial_sort. A
// limit above the count keeps them all.
std::vector<GraphPrior> best_graph_priors(std::vector<GraphPrior> priors, size_t limit) {
  auto before = [](const GraphPrior& a, const GraphPrior& b) {
    const bool a_nan = std::isnan(a.prior);
    const bool b_nan = std::isnan(b.prior);
    // Exactly one side is NaN here: true when b is the NaN, so a number always sorts ahead of a
    // NaN.
    if (a_nan != b_nan) return b_nan;
    if (!a_nan && a.prior != b.prior) return a.prior > b.prior;
    return a.rid < b.rid;
  };
  limit = std::min(limit, priors.size());
  std::partial_sort(priors.begin(), priors.begin() + static_cast<std::ptrdiff_t>(limit),
                    priors.end(), before);
  priors.resize(limit);
  return priors;
}

}  // namespace quorbindb::recall
