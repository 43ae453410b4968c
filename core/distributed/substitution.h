// Why two texts about the same thing contradict each other: the words only
// one of them holds are compared as time words, day numbers, members of one
// substitution category, or entities of one type. Reclassification and the
// redundancy trigger split texts with the same word sets, so all of them see
// the same words in a text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/base/string_hash.h"
#include "core/base/types.h"
#include "core/platform/sqlite.h"

namespace quorbindb::conflict {

// The distinct lowercase words of one text, in the order they first occur
// (so reasons and word pairs come out the same on every run).
class WordSet {
 public:
  // False when the word was already there.
  bool insert(std::string word);
  bool contains(std::string_view word) const { return index_.find(word) != index_.end(); }
  const std::vector<std::string>& words() const { return words_; }
  size_t size() const { return words_.size(); }
  bool empty() const { return words_.empty(); }

 private:
  std::vector<std::string> words_;
  std::unordered_set<std::string, TransparentStringHash, std::equal_to<>> index_;
};

// Words split at white space, trimmed of non-alphanumeric characters at both
// ends, then lowercased with the full Unicode mapping.
WordSet word_set(std::string_view text);

// The words of `a` that `b` lacks, in a's order; they point into `a`.
std::vector<std::string_view> words_not_in(const WordSet& a, const WordSet& b);

// A day of the month: a number from 1 to 31, bare ("5", "05", "+5") or with
// a lowercase ordinal suffix that need not fit ("1st", "3rd", "1th").
bool is_date_like(std::string_view word);

struct SubstitutionFinding {
  ConflictType type = ConflictType::Minor;
  std::optional<std::string> reason;  // none when no rule fired
};

// Classifies the contradiction between text_a and text_b (plaintext) by the
// words unique to each: a swapped time word or day number (Temporal), a
// swapped member of one active category (IdentityFact for cloud providers,
// else Preference), or a swapped entity of one type. Reads the category and
// entity tables through `conn`, whose mutex the caller holds; writes nothing
// and never fails: a lookup that fails counts as finding nothing.
SubstitutionFinding classify_entity_substitution(sqlite::Connection& conn,
                                                 std::string_view text_a,
                                                 std::string_view text_b);

}  // namespace quorbindb::conflict
