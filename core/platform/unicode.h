// Unicode helpers shared by every text splitter of the engine: UTF-8 decoding,
// the character properties the splitters test, and full lowercase mapping.
// Character data comes from utf8proc; the derived properties it does not
// carry (the "Other_*" contributions, Case_Ignorable's word-break part and
// White_Space) are small range tables of the same Unicode release.
//
// Invalid UTF-8 never makes these functions fail: each maximal ill-formed
// subsequence decodes as U+FFFD, which is neither alphanumeric nor white
// space, so it separates words and never reaches a token.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorbindb::unicode {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// ---- UTF-8 ----

// Decodes the code point starting at byte `pos` and advances `pos` past it.
// Requires pos < text.size().
char32_t decode_next(std::string_view text, size_t& pos);
std::u32string decode(std::string_view text);
void append_utf8(std::string& out, char32_t cp);
bool is_valid_utf8(std::string_view text);
// Number of code points (ill-formed sequences count as one each).
size_t char_count(std::string_view text);

// ---- Character properties ----

// Alphabetic property: letters, letter numbers and Other_Alphabetic marks.
bool is_alphabetic(char32_t cp);
// General category N (Nd, Nl, No).
bool is_numeric(char32_t cp);
// Alphabetic or numeric: the "alphanumeric" of every word splitter here.
bool is_alphanumeric(char32_t cp);
// Uppercase and Lowercase properties (not just the Lu / Ll categories).
bool is_uppercase(char32_t cp);
bool is_lowercase(char32_t cp);
// White_Space property.
bool is_whitespace(char32_t cp);
// Simple (one-to-one) uppercase mapping; a character without one maps to itself.
char32_t to_uppercase_simple(char32_t cp);
// Cased and Case_Ignorable, as the final-sigma rule defines them.
bool is_cased(char32_t cp);
bool is_case_ignorable(char32_t cp);

// ---- Strings ----

// Full lowercase mapping of the whole string: U+0130 becomes "i" + U+0307 and
// a capital sigma at the end of a word becomes the final form.
std::string to_lowercase(std::string_view text);

// True when some character is alphabetic but not uppercase: a lowercase or
// uncased letter. Digits, punctuation and marks without case don't count.
bool has_lowercase_letter(std::string_view text);
bool starts_with_uppercase(std::string_view text);
size_t count_alphanumeric(std::string_view text);

// White-space trimming (White_Space property).
std::string_view trim(std::string_view text);
std::string_view trim_end(std::string_view text);

// The maximal runs of characters for which keep(cp) holds, in text order;
// separators never produce empty pieces.
template <typename Pred>
std::vector<std::string_view> split_runs(std::string_view text, Pred keep) {
  std::vector<std::string_view> pieces;
  size_t pos = 0;
  size_t start = std::string_view::npos;
  while (pos < text.size()) {
    size_t at = pos;
    bool in_run = keep(decode_next(text, pos));
    if (in_run && start == std::string_view::npos) start = at;
    if (!in_run && start != std::string_view::npos) {
      pieces.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    }
  }
  if (start != std::string_view::npos) pieces.push_back(text.substr(start));
  return pieces;
}

// Cuts at every character for which is_separator(cp) holds and returns every
// piece, the empty ones between adjacent separators included (n separators
// give n + 1 pieces).
template <typename Pred>
std::vector<std::string_view> split_keep_empty(std::string_view text, Pred is_separator) {
  std::vector<std::string_view> pieces;
  size_t pos = 0;
  size_t start = 0;
  while (pos < text.size()) {
    size_t at = pos;
    if (is_separator(decode_next(text, pos))) {
      pieces.push_back(text.substr(start, at - start));
      start = pos;
    }
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

// Removes from both ends every character for which strip(cp) holds.
template <typename Pred>
std::string_view trim_if(std::string_view text, Pred strip) {
  size_t pos = 0;
  size_t begin = text.size();
  size_t end = 0;
  while (pos < text.size()) {
    size_t at = pos;
    if (!strip(decode_next(text, pos))) {
      if (begin == text.size()) begin = at;
      end = pos;
    }
  }
  if (begin >= end) return text.substr(0, 0);
  return text.substr(begin, end - begin);
}

// Words separated by white space, empty ones dropped.
inline std::vector<std::string_view> split_whitespace(std::string_view text) {
  return split_runs(text, [](char32_t cp) { return !is_whitespace(cp); });
}

// Words separated by white space, each trimmed of the non-alphanumeric
// characters at its ends ("(paris)," gives "paris"; "don't" and "e-mail"
// stay whole); pieces left empty are dropped. Case is kept.
inline std::vector<std::string_view> split_trimmed_words(std::string_view text) {
  std::vector<std::string_view> words;
  for (std::string_view piece : split_whitespace(text)) {
    std::string_view word = trim_if(piece, [](char32_t cp) { return !is_alphanumeric(cp); });
    if (!word.empty()) words.push_back(word);
  }
  return words;
}

}  // namespace quorbindb::unicode
