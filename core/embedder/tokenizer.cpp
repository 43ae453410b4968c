/*
 * Parses a tokenizer.json description into normaliser flags, vocabulary tables and added-token
 * lists, then encodes text through a fixed pipeline: UTF-8 decoding into per-thread buffers,
 * matching of raw added tokens, BERT-style normalisation, matching of normalised added tokens,
 * splitting on white space and punctuation, and greedy longest-prefix WordPiece lookup. Each stage
 * appends to the caller's id vector and returns whether the id limit is still unreached, so the
 * outer stages stop as soon as an inner one reaches it. Unicode categories come from utf8proc,
 * inverted for code points listed in the included flip tables.
 */
#include "core/embedder/tokenizer.h"

#include <utf8proc.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/platform/json.h"
#include "core/platform/unicode.h"

namespace quorbindb::embedder {

using nlohmann::json;

// Reusable buffers shared by every stage of one encode call; each stage clears what it writes. The
// lowercase pass in normalize reuses nfd as well.
struct WordPieceTokenizer::Scratch {
  std::u32string text;  // the decoded input
  std::u32string norm;  // one normalised piece
  std::u32string nfd;   // decomposition before marks are dropped
  std::string word;     // one pre-token, UTF-8
};

namespace {

// Inclusive range of code points. listed() binary-searches the included tables on last, so it
// gives correct answers only when their ranges are sorted and do not overlap.
struct CodeRange {
  char32_t first;
  char32_t last;
};
#include "core/embedder/tokenizer_unicode_table.inc"

// Finds the first range whose last is at least c; c is listed only if that range also starts at or
// below c. Example: ranges {0x10,0x1F} and {0x30,0x3F} with c = 0x25 stop at the second range,
// whose first 0x30 exceeds 0x25, so the answer is false.
template <size_t N>
bool listed(const CodeRange (&table)[N], char32_t c) {
  size_t lo = 0, hi = N;
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (table[mid].last < c) lo = mid + 1;
    else hi = mid;
  }
  return lo < N && table[lo].first <= c;
}

// Every parse failure goes through here, so each from_json error is a ModelLoad error naming the
// file.
QuorbinDbError load_error(const std::string& what) {
  return QuorbinDbError::model_load("tokenizer.json: " + what);
}

bool is_white_space(char32_t c) {
  // ASCII white space is the space plus 0x09 to 0x0D (tab, line feed, vertical tab, form feed,
  // carriage return).
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return unicode::is_whitespace(c);
}

// Decodes text into out; ill-formed bytes become U+FFFD, which the
// normaliser's clean-up removes.
void decode_into(std::string_view text, std::u32string& out) {
  size_t pos = 0;
  while (pos < text.size()) {
    const auto b = static_cast<unsigned char>(text[pos]);
    // An ASCII byte is its own code point, so it skips the multibyte decoder.
    if (b < 0x80) {
      out.push_back(b);
      ++pos;
    } else {
      out.push_back(unicode::decode_next(text, pos));
    }
  }
}

utf8proc_category_t category(char32_t c) {
  return static_cast<utf8proc_category_t>(utf8proc_category(static_cast<utf8proc_int32_t>(c)));
}

// Control in the normaliser's sense: control, format, private-use and surrogate
// characters (unassigned ones stay and become unknown words); tab, line feed
// and carriage return count as white space instead.
bool is_control(char32_t c) {
  // These three are category Cc but count as white space, so they are excluded before the category
  // test.
  if (c == '\t' || c == '\n' || c == '\r') return false;
  // ASCII control means 0x00 to 0x1F and DEL.
  if (c < 0x80) return c < 0x20 || c == 0x7F;
  bool control;
  switch (category(c)) {
    case UTF8PROC_CATEGORY_CC: case UTF8PROC_CATEGORY_CF: case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CS:
      control = true;
      break;
    default:
      control = false;
  }
  // The != acts as exclusive or: for a code point in kControlFlip the category verdict is
  // inverted, so a listed Cf character counts as not control.
  return control != listed(kControlFlip, c);
}

bool is_punctuation(char32_t c) {
  // All printable ASCII that is neither a letter nor a digit counts, so symbols such as $, + and <
  // are punctuation here even though their categories are not P.
  if (c < 0x80) {
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
           (c >= 0x7B && c <= 0x7E);
  }
  bool punct;
  switch (category(c)) {
    case UTF8PROC_CATEGORY_PC: case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE: case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
      punct = true;
      break;
    default:
      punct = false;
  }
  // Same inversion as in is_control, using kPunctuationFlip.
  return punct != listed(kPunctuationFlip, c);
}

bool is_non_spacing_mark(char32_t c) {
  // The category lookup is skipped below U+0300, where this code treats nothing as a non-spacing
  // mark.
  if (c < 0x300) return false;
  return (category(c) == UTF8PROC_CATEGORY_MN) != listed(kNonSpacingMarkFlip, c);
}

// CJK ideographs get spaces around them, so each becomes a word of its own.
bool is_chinese_char(char32_t c) {
  // Kana and Hangul lie outside these ranges and are not spaced apart.
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2B73F) ||
         (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

// Decides the single_word boundary test in find_added: letters, digits and other numbers and the
// underscore count; marks and punctuation do not.
bool is_word_char(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  switch (category(c)) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

uint8_t combining_class(char32_t c) {
  // Below U+0300 the class is taken as 0 without a utf8proc lookup.
  if (c < 0x300) return 0;
  return static_cast<uint8_t>(
      utf8proc_get_property(static_cast<utf8proc_int32_t>(c))->combining_class);
}

// Canonical decomposition of c appended to out.
void decompose(char32_t c, std::u32string& out) {
  // Below U+00C0 the character is copied unchanged instead of being decomposed.
  if (c < 0xC0) {
    out.push_back(c);
    return;
  }
  utf8proc_int32_t buf[32];
  int boundclass = UTF8PROC_BOUNDCLASS_START;
  // Only canonical decomposition is asked for, since UTF8PROC_COMPAT is not passed. A negative
  // result (error) or one above 32 (buffer too small) keeps the character unchanged.
  const utf8proc_ssize_t n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(c), buf, 32,
                                                     UTF8PROC_DECOMPOSE, &boundclass);
  if (n <= 0 || n > 32) {
    out.push_back(c);
    return;
  }
  for (utf8proc_ssize_t i = 0; i < n; ++i) out.push_back(static_cast<char32_t>(buf[i]));
}

// Stable sort of every run of non-starters by combining class (canonical order).
void canonical_order(std::u32string& s) {
  // Insertion sort: each non-starter moves left past neighbours of a strictly higher class, and
  // stops at a starter (class 0) or an equal class, which keeps the sort stable. Example: a,
  // U+0301 (class 230), U+0323 (class 220) becomes a, U+0323, U+0301.
  for (size_t i = 1; i < s.size(); ++i) {
    const uint8_t cc = combining_class(s[i]);
    if (cc == 0) continue;
    for (size_t j = i; j > 0 && combining_class(s[j - 1]) > cc; --j) std::swap(s[j - 1], s[j]);
  }
}

// A missing or null key takes the fallback and succeeds; a present non-boolean fails with err set
// and out unchanged.
bool get_bool(const json& obj, const char* key, bool fallback, bool& out, std::string& err) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    out = fallback;
    return true;
  }
  if (!it->is_boolean()) {
    err = std::string(key) + " is not a boolean";
    return false;
  }
  out = it->get<bool>();
  return true;
}

// Returns an empty string for a non-object or a missing or non-string type. The normaliser and
// pre-tokeniser checks reject that, while the model check accepts it as WordPiece.
std::string type_of(const json& obj) {
  if (!obj.is_object()) return {};
  auto it = obj.find("type");
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::u32string decode_all(const std::string& s) {
  std::u32string out;
  decode_into(s, out);
  return out;
}

}  // namespace

Result<WordPieceTokenizer> WordPieceTokenizer::from_json(std::string_view text) {
  // Tokenizer descriptions nest a few levels; deeper text is refused before
  // the parser spends memory on every open level.
  constexpr size_t kMaxNesting = 32;
  // The depth check runs on the raw text before parsing, and its failure is reported the same way
  // as unparsable text.
  if (!quorbindb::json::nesting_within(text, kMaxNesting)) return load_error("not a JSON object");
  // Without exceptions, malformed JSON yields a discarded value, which the next line rejects.
  json j = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return load_error("not a JSON object");
  // Fields whose keys are absent keep the defaults declared in the header.
  WordPieceTokenizer t;
  std::string err;

  // Normaliser.
  const auto norm = j.find("normalizer");
  if (norm == j.end() || type_of(*norm) != "BertNormalizer")
    return load_error("unsupported normalizer (expected BertNormalizer)");
  bool strip = false;
  // Missing or null flags default to true; the first failing getter stops the chain, so err names
  // that key.
  if (!get_bool(*norm, "clean_text", true, t.clean_text_, err) ||
      !get_bool(*norm, "handle_chinese_chars", true, t.handle_chinese_chars_, err) ||
      !get_bool(*norm, "lowercase", true, t.lowercase_, err))
    return load_error("normalizer " + err);
  // An unset strip_accents follows lowercase.
  if (!get_bool(*norm, "strip_accents", t.lowercase_, strip, err)) return load_error("normalizer " + err);
  t.strip_accents_ = strip;

  const auto pre = j.find("pre_tokenizer");
  if (pre == j.end() || type_of(*pre) != "BertPreTokenizer")
    return load_error("unsupported pre_tokenizer (expected BertPreTokenizer)");

  // WordPiece model.
  const auto model = j.find("model");
  if (model == j.end() || !model->is_object()) return load_error("missing model");
  const std::string model_type = type_of(*model);
  // A missing or non-string model type is accepted as WordPiece.
  if (!model_type.empty() && model_type != "WordPiece")
    return load_error("unsupported model " + model_type + " (expected WordPiece)");
  const auto vocab = model->find("vocab");
  if (vocab == model->end() || !vocab->is_object() || vocab->empty())
    return load_error("model has no vocabulary");
  if (auto p = model->find("continuing_subword_prefix"); p != model->end() && !p->is_null()) {
    if (!p->is_string()) return load_error("continuing_subword_prefix is not a string");
    t.prefix_ = p->get<std::string>();
  }
  if (auto m = model->find("max_input_chars_per_word"); m != model->end() && !m->is_null()) {
    if (!m->is_number_unsigned()) return load_error("max_input_chars_per_word is not a count");
    // Only a non-negative integer is accepted, since is_number_unsigned rejects negative and
    // fractional numbers.
    t.max_input_chars_per_word_ = m->get<size_t>();
  }

  // Ids must name tokens 0..n-1 without gaps, so a weight table can be indexed
  // by id. Every entry names one id, so no id reaches the number of entries:
  // a larger one is refused before it sizes the table.
  const auto added_list = j.find("added_tokens");
  // Upper bound on valid ids. Example: 30000 vocabulary entries and 5 added tokens give 30005, so
  // any id from 30005 upward is refused before it can resize the table.
  const size_t entries =
      vocab->size() + (added_list != j.end() && added_list->is_array() ? added_list->size() : 0);
  std::vector<std::string> tokens;
  std::vector<bool> named;
  // Records id -> token, growing both vectors on demand and capping ids at 2^30. Naming the same
  // id twice is allowed only with the same string, so an added token may repeat a vocabulary
  // entry.
  auto name_id = [&](int64_t id, const std::string& tok) -> bool {
    if (id < 0 || static_cast<uint64_t>(id) >= entries || id > (1 << 30)) {
      err = "token id out of range: " + std::to_string(id);
      return false;
    }
    const auto i = static_cast<size_t>(id);
    if (i >= tokens.size()) {
      tokens.resize(i + 1);
      named.resize(i + 1, false);
    }
    if (named[i] && tokens[i] != tok) {
      err = "two tokens share id " + std::to_string(id);
      return false;
    }
    tokens[i] = tok;
    named[i] = true;
    return true;
  };
  for (auto it = vocab->begin(); it != vocab->end(); ++it) {
    if (!it.value().is_number_integer()) return load_error("vocabulary id of " + it.key() + " is not an integer");
    const int64_t id = it.value().get<int64_t>();
    if (!name_id(id, it.key())) return load_error(err);
    const auto i32 = static_cast<int32_t>(id);
    t.words_.insert(it.key(), i32);
    // With prefix "##", the key "##ing" is also stored in continuation_ as "ing". A key equal to
    // the bare prefix is not. With an empty prefix continuation_ stays empty, and word_piece then
    // uses words_.
    if (!t.prefix_.empty() && it.key().size() > t.prefix_.size() &&
        it.key().compare(0, t.prefix_.size(), t.prefix_) == 0)
      t.continuation_.insert(std::string_view(it.key()).substr(t.prefix_.size()), i32);
  }

  std::string unk = "[UNK]";
  if (auto u = model->find("unk_token"); u != model->end()) {
    if (!u->is_string()) return load_error("unk_token is not a string");
    unk = u->get<std::string>();
  }
  // The unknown token is looked up in the vocabulary only; an added token of that name does not
  // satisfy it.
  t.unk_id_ = t.words_.find(unk);
  if (t.unk_id_ < 0) return load_error("unk_token " + unk + " is not in the vocabulary");

  // Added tokens: matched in the text before the model sees it.
  if (auto added = j.find("added_tokens"); added != j.end() && !added->is_null()) {
    if (!added->is_array()) return load_error("added_tokens is not a list");
    for (const json& a : *added) {
      if (!a.is_object()) return load_error("added token is not an object");
      auto id = a.find("id");
      auto content = a.find("content");
      if (id == a.end() || !id->is_number_integer() || content == a.end() || !content->is_string())
        return load_error("added token without id or content");
      AddedToken tok;
      // The id is narrowed before name_id checks it, but a value that passes name_id is at most
      // 2^30 and fits.
      tok.id = static_cast<int32_t>(id->get<int64_t>());
      const std::string c = content->get<std::string>();
      // Refused because find_added reads content[0] without a length check.
      if (c.empty()) return load_error("added token with empty content");
      if (!name_id(id->get<int64_t>(), c)) return load_error(err);
      // Stored as code points, because matching runs over decoded text.
      tok.content = decode_all(c);
      if (!get_bool(a, "single_word", false, tok.single_word, err) ||
          !get_bool(a, "lstrip", false, tok.lstrip, err) ||
          !get_bool(a, "rstrip", false, tok.rstrip, err) ||
          !get_bool(a, "normalized", false, tok.normalized, err))
        return load_error("added token " + err);
      t.added_.push_back(std::move(tok));
    }
  }
  // Raw tokens are matched in the original text, normalised ones in each normalised segment; the
  // indices keep the order of added_.
  for (size_t i = 0; i < t.added_.size(); ++i)
    (t.added_[i].normalized ? t.added_norm_ : t.added_raw_).push_back(i);

  // Runs after both lists are read, since an added token may fill a gap in the vocabulary ids.
  for (size_t i = 0; i < named.size(); ++i)
    if (!named[i]) return load_error("no token has id " + std::to_string(i));
  t.tokens_ = std::move(tokens);

  std::vector<size_t> lengths;
  lengths.reserve(t.tokens_.size());
  for (const auto& tok : t.tokens_) lengths.push_back(tok.size());
  // nth_element puts the element at index n / 2 of the sorted order there. Example: lengths {1, 3,
  // 5, 7} give index 2, which is 5. The vocabulary check guarantees lengths is not empty.
  std::nth_element(lengths.begin(), lengths.begin() + static_cast<std::ptrdiff_t>(lengths.size() / 2),
                   lengths.end());
  t.median_token_bytes_ = lengths[lengths.size() / 2];
  return t;
}

void WordPieceTokenizer::encode(std::string_view text, std::vector<int32_t>& ids,
                                bool drop_unknown, size_t max_ids) const {
  // Buffers live per thread: encoding allocates only while they grow.
  thread_local Scratch s;
  s.text.clear();
  decode_into(text, s.text);
  // limit is an absolute size of ids, saturating at SIZE_MAX. Example: 3 ids already present and
  // max_ids 10 give 13.
  const size_t limit = max_ids > SIZE_MAX - ids.size() ? SIZE_MAX : ids.size() + max_ids;
  // Reached when max_ids is 0: nothing is appended.
  if (limit == ids.size()) return;
  encode_raw(s.text.data(), s.text.data() + s.text.size(), s, ids, drop_unknown, limit);
  // One word can append several pieces before the stages check the limit, so the surplus is
  // trimmed here.
  if (ids.size() > limit) ids.resize(limit);
}

namespace {

// Leftmost-longest match of one of the tokens in [pos, end); returns the index
// in `set` or -1, and the match's bounds after the token's own strip rules.
struct Match {
  // The index into added_ taken from set, or -1 when nothing matched.
  long token = -1;
  const char32_t* begin = nullptr;
  const char32_t* end = nullptr;
};

Match find_added(const char32_t* begin, const char32_t* from, const char32_t* end,
                 const std::vector<WordPieceTokenizer::AddedToken>& added,
                 const std::vector<size_t>& set) {
  // Start positions are tried left to right; at each one the longest content wins, and among equal
  // lengths the first in set is kept.
  for (const char32_t* p = from; p < end; ++p) {
    long best = -1;
    size_t best_len = 0;
    for (size_t k : set) {
      const std::u32string& c = added[k].content;
      // c[0] is safe because from_json refuses empty content.
      if (c[0] != *p || c.size() <= best_len || static_cast<size_t>(end - p) < c.size()) continue;
      if (std::equal(c.begin(), c.end(), p)) {
        best = static_cast<long>(k);
        best_len = c.size();
      }
    }
    if (best < 0) continue;
    const auto& tok = added[static_cast<size_t>(best)];
    const char32_t* mb = p;
    const char32_t* me = p + best_len;
    // A single_word token next to a word character is skipped at this position (shorter tokens
    // there are not tried), and the scan moves on. The neighbour test may look before from, back
    // to begin.
    if (tok.single_word && ((mb > begin && is_word_char(mb[-1])) || (me < end && is_word_char(*me))))
      continue;
    // lstrip never moves before from, so it only takes white space not yet emitted. Example: in "a
    // <m> b" with both strips, the match covers " <m> ", and neither neighbouring segment keeps
    // those spaces.
    if (tok.lstrip)
      while (mb > from && is_white_space(mb[-1])) --mb;
    if (tok.rstrip)
      while (me < end && is_white_space(*me)) ++me;
    return {best, mb, me};
  }
  return {};
}

}  // namespace

bool WordPieceTokenizer::encode_raw(const char32_t* begin, const char32_t* end, Scratch& s,
                                    std::vector<int32_t>& ids, bool drop_unknown,
                                    size_t limit) const {
  const char32_t* from = begin;
  while (from < end) {
    const Match m = added_raw_.empty() ? Match{} : find_added(begin, from, end, added_, added_raw_);
    // stop marks the end of the plain text before the next added token, or the end of the input.
    const char32_t* stop = m.token >= 0 ? m.begin : end;
    if (stop > from) {
      // normalize overwrites s.norm on each pass, and encode_normalized reads from pointers into
      // it. The later stages use only s.word, which keeps those pointers valid.
      normalize(from, stop, s);
      if (!encode_normalized(s.norm.data(), s.norm.data() + s.norm.size(), s, ids, drop_unknown, limit))
        return false;
    }
    if (m.token < 0) break;
    const int32_t id = added_[static_cast<size_t>(m.token)].id;
    // Added tokens are emitted by id without normalisation; one whose id is the unknown id is
    // dropped under drop_unknown.
    if (!(drop_unknown && id == unk_id_)) ids.push_back(id);
    // Stops at the limit and leaves the rest of the text unread.
    if (ids.size() >= limit) return false;
    // Resumes after the match, including any white space the strips consumed.
    from = m.end;
  }
  return true;
}

bool WordPieceTokenizer::encode_normalized(const char32_t* begin, const char32_t* end, Scratch& s,
                                           std::vector<int32_t>& ids, bool drop_unknown,
                                           size_t limit) const {
  const char32_t* from = begin;
  while (from < end) {
    // begin is the start of the normalised segment, so single_word checks here cannot see
    // characters beyond the raw segment's edges.
    const Match m = added_norm_.empty() ? Match{} : find_added(begin, from, end, added_, added_norm_);
    const char32_t* stop = m.token >= 0 ? m.begin : end;
    if (stop > from && !pre_tokenize(from, stop, s, ids, drop_unknown, limit)) return false;
    if (m.token < 0) break;
    const int32_t id = added_[static_cast<size_t>(m.token)].id;
    if (!(drop_unknown && id == unk_id_)) ids.push_back(id);
    if (ids.size() >= limit) return false;
    from = m.end;
  }
  return true;
}

void WordPieceTokenizer::normalize(const char32_t* begin, const char32_t* end, Scratch& s) const {
  std::u32string& out = s.norm;
  out.clear();
  bool ascii = true;
  for (const char32_t* p = begin; p < end; ++p) {
    char32_t c = *p;
    if (clean_text_) {
      // NUL, the U+FFFD left by decoding and control characters are removed; any other white space
      // becomes a plain space.
      if (c == 0 || c == 0xFFFD || is_control(c)) continue;
      if (is_white_space(c)) c = ' ';
    }
    // Surrounding each ideograph with spaces makes pre_tokenize treat it as a word of its own.
    if (handle_chinese_chars_ && is_chinese_char(c)) {
      out.push_back(' ');
      out.push_back(c);
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
    // Tested on the character after mapping; an all-ASCII result can skip decomposition, because
    // ASCII has no accents and lowercasing only affects A to Z.
    ascii = ascii && c < 0x80;
  }
  if (ascii) {
    if (lowercase_)
      for (char32_t& c : out)
        if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    return;
  }
  // Example: U+00C9 decomposes to E and U+0301, the mark is dropped leaving E, and the lowercase
  // pass then gives e.
  if (strip_accents_) {
    // Decompose, put marks in canonical order, then drop the non-spacing marks.
    s.nfd.clear();
    for (char32_t c : out) decompose(c, s.nfd);
    canonical_order(s.nfd);
    out.clear();
    for (char32_t c : s.nfd)
      if (!is_non_spacing_mark(c)) out.push_back(c);
  }
  if (lowercase_) {
    s.nfd.clear();
    for (char32_t c : out) {
      if (c == 0x130) {  // the one full lowercase mapping longer than one character
        s.nfd.push_back('i');
        s.nfd.push_back(0x307);
      } else {
        // utf8proc_tolower gives the one-character mapping; U+0130 above is the case handled
        // separately.
        s.nfd.push_back(static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
      }
    }
    // The swap hands the old buffer to s.nfd for reuse instead of copying.
    out.swap(s.nfd);
  }
}

bool WordPieceTokenizer::pre_tokenize(const char32_t* begin, const char32_t* end, Scratch& s,
                                      std::vector<int32_t>& ids, bool drop_unknown,
                                      size_t limit) const {
  std::string& word = s.word;
  word.clear();
  size_t chars = 0;
  // flush word-pieces the pending word, if any, and reports whether ids is still below the limit;
  // an empty flush still performs that check.
  auto flush = [&]() {
    if (chars > 0) word_piece(word, chars, ids, drop_unknown);
    word.clear();
    chars = 0;
    return ids.size() < limit;
  };
  for (const char32_t* p = begin; p < end; ++p) {
    const char32_t c = *p;
    // Example: "don't!" yields the words don, ', t and !, since each punctuation character is
    // flushed as a one-character word.
    if (c == ' ' || is_white_space(c)) {
      if (!flush()) return false;
    } else if (is_punctuation(c)) {
      if (!flush()) return false;
      unicode::append_utf8(word, c);
      chars = 1;
      if (!flush()) return false;
    } else {
      unicode::append_utf8(word, c);
      ++chars;
    }
  }
  // The last word has no following separator, so it is flushed here.
  return flush();
}

void WordPieceTokenizer::word_piece(std::string_view word, size_t chars, std::vector<int32_t>& ids,
                                    bool drop_unknown) const {
  auto unknown = [&]() {
    if (!drop_unknown) ids.push_back(unk_id_);
  };
  // chars counts code points, so the limit is in characters, not bytes. An overlong word becomes
  // one unknown id, or nothing under drop_unknown.
  if (chars > max_input_chars_per_word_) return unknown();
  // Rollback point: if any piece fails, the pieces already appended for this word are removed.
  const size_t mark = ids.size();
  // With a prefix, pieces after the first are looked up in continuation_, which is keyed without
  // it; with an empty prefix every piece comes from words_.
  const VocabTable& rest = prefix_.empty() ? words_ : continuation_;
  // A UTF-8 continuation byte has the form 10xxxxxx; end is moved back past such bytes so each cut
  // falls on a character boundary.
  const auto is_tail = [&](size_t i) { return (static_cast<unsigned char>(word[i]) & 0xC0) == 0x80; };
  size_t start = 0;
  while (start < word.size()) {
    const VocabTable& table = start == 0 ? words_ : rest;
    size_t end = word.size();
    // No key is longer than max_key_bytes, so longer candidates are cut down before the first
    // lookup.
    if (end - start > table.max_key_bytes()) {
      end = start + table.max_key_bytes();
      while (end > start && is_tail(end)) --end;
    }
    int32_t id = -1;
    // Longest match first. Example: "playing" tries "playing", "playin" and so on until "play";
    // from byte 4, "ing" is found in continuation_, giving play and ##ing.
    while (end > start) {
      id = table.find(word.substr(start, end - start));
      if (id >= 0) break;
      --end;
      while (end > start && is_tail(end)) --end;
    }
    // No piece starts at this position, so the whole word becomes unknown.
    if (id < 0) {
      ids.resize(mark);
      return unknown();
    }
    // A piece that is itself the unknown token is dropped under drop_unknown.
    if (!(drop_unknown && id == unk_id_)) ids.push_back(id);
    start = end;
  }
}

}  // namespace quorbindb::embedder
