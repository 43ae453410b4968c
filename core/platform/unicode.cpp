/*
 * Decodes and encodes UTF-8 and answers Unicode character-property questions over it: alphabetic,
 * numeric, cased, case-ignorable and whitespace. Properties come from utf8proc's general category,
 * widened by the sorted range tables below for derived properties the category misses, with ASCII
 * code points answered directly. Text operations such as lowercasing, counting, trimming and
 * prefix tests walk the bytes through decode_one, which turns each ill-formed subpart into one
 * U+FFFD, so a bad byte neither stalls a loop nor swallows valid text after it. to_lowercase adds
 * the context-dependent final sigma and the two-code-point mapping of U+0130 on top of utf8proc's
 * simple mappings.
 */
#include "core/platform/unicode.h"

#include <utf8proc.h>

#include <algorithm>
#include <iterator>

namespace quorbindb::unicode {

namespace {

// A closed interval of code points; each table is sorted by first with no overlaps, which the
// binary search in in_table relies on.
struct Range {
  char32_t first;
  char32_t last;
};

// Derived properties that the general category alone does not give, for
// Unicode 15.0 (the release of utf8proc 2.8). Each table holds the code points
// of the property minus those the category rule below already covers:
//   Alphabetic     = L* + Nl + kOtherAlphabetic
//   Uppercase      = Lu + kOtherUppercase
//   Lowercase      = Ll + kOtherLowercase
//   Case_Ignorable = Mn + Me + Cf + Lm + Sk + kCaseIgnorableExtra
// so that a Devanagari vowel sign (Mc) stays inside a word while the virama
// (Mn) splits it, and circled or Roman-numeral capitals count as uppercase.

// Other_Alphabetic: mostly combining vowel signs of Brahmic and other scripts.
constexpr Range kOtherAlphabetic[] = {
    {0x0345, 0x0345}, {0x05B0, 0x05BD}, {0x05BF, 0x05BF}, {0x05C1, 0x05C2},
    {0x05C4, 0x05C5}, {0x05C7, 0x05C7}, {0x0610, 0x061A}, {0x064B, 0x0657},
    {0x0659, 0x065F}, {0x0670, 0x0670}, {0x06D6, 0x06DC}, {0x06E1, 0x06E4},
    {0x06E7, 0x06E8}, {0x06ED, 0x06ED}, {0x0711, 0x0711}, {0x0730, 0x073F},
    {0x07A6, 0x07B0}, {0x0816, 0x0817}, {0x081B, 0x0823}, {0x0825, 0x0827},
    {0x0829, 0x082C}, {0x08D4, 0x08DF}, {0x08E3, 0x08E9}, {0x08F0, 0x0903},
    {0x093A, 0x093B}, {0x093E, 0x094C}, {0x094E, 0x094F}, {0x0955, 0x0957},
    {0x0962, 0x0963}, {0x0981, 0x0983}, {0x09BE, 0x09C4}, {0x09C7, 0x09C8},
    {0x09CB, 0x09CC}, {0x09D7, 0x09D7}, {0x09E2, 0x09E3}, {0x0A01, 0x0A03},
    {0x0A3E, 0x0A42}, {0x0A47, 0x0A48}, {0x0A4B, 0x0A4C}, {0x0A51, 0x0A51},
    {0x0A70, 0x0A71}, {0x0A75, 0x0A75}, {0x0A81, 0x0A83}, {0x0ABE, 0x0AC5},
    {0x0AC7, 0x0AC9}, {0x0ACB, 0x0ACC}, {0x0AE2, 0x0AE3}, {0x0AFA, 0x0AFC},
    {0x0B01, 0x0B03}, {0x0B3E, 0x0B44}, {0x0B47, 0x0B48}, {0x0B4B, 0x0B4C},
    {0x0B56, 0x0B57}, {0x0B62, 0x0B63}, {0x0B82, 0x0B82}, {0x0BBE, 0x0BC2},
    {0x0BC6, 0x0BC8}, {0x0BCA, 0x0BCC}, {0x0BD7, 0x0BD7}, {0x0C00, 0x0C04},
    {0x0C3E, 0x0C44}, {0x0C46, 0x0C48}, {0x0C4A, 0x0C4C}, {0x0C55, 0x0C56},
    {0x0C62, 0x0C63}, {0x0C81, 0x0C83}, {0x0CBE, 0x0CC4}, {0x0CC6, 0x0CC8},
    {0x0CCA, 0x0CCC}, {0x0CD5, 0x0CD6}, {0x0CE2, 0x0CE3}, {0x0CF3, 0x0CF3},
    {0x0D00, 0x0D03}, {0x0D3E, 0x0D44}, {0x0D46, 0x0D48}, {0x0D4A, 0x0D4C},
    {0x0D57, 0x0D57}, {0x0D62, 0x0D63}, {0x0D81, 0x0D83}, {0x0DCF, 0x0DD4},
    {0x0DD6, 0x0DD6}, {0x0DD8, 0x0DDF}, {0x0DF2, 0x0DF3}, {0x0E31, 0x0E31},
    {0x0E34, 0x0E3A}, {0x0E4D, 0x0E4D}, {0x0EB1, 0x0EB1}, {0x0EB4, 0x0EB9},
    {0x0EBB, 0x0EBC}, {0x0ECD, 0x0ECD}, {0x0F71, 0x0F83}, {0x0F8D, 0x0F97},
    {0x0F99, 0x0FBC}, {0x102B, 0x1036}, {0x1038, 0x1038}, {0x103B, 0x103E},
    {0x1056, 0x1059}, {0x105E, 0x1060}, {0x1062, 0x1064}, {0x1067, 0x106D},
    {0x1071, 0x1074}, {0x1082, 0x108D}, {0x108F, 0x108F}, {0x109A, 0x109D},
    {0x1712, 0x1713}, {0x1732, 0x1733}, {0x1752, 0x1753}, {0x1772, 0x1773},
    {0x17B6, 0x17C8}, {0x1885, 0x1886}, {0x18A9, 0x18A9}, {0x1920, 0x192B},
    {0x1930, 0x1938}, {0x1A17, 0x1A1B}, {0x1A55, 0x1A5E}, {0x1A61, 0x1A74},
    {0x1ABF, 0x1AC0}, {0x1ACC, 0x1ACE}, {0x1B00, 0x1B04}, {0x1B35, 0x1B43},
    {0x1B80, 0x1B82}, {0x1BA1, 0x1BA9}, {0x1BAC, 0x1BAD}, {0x1BE7, 0x1BF1},
    {0x1C24, 0x1C36}, {0x1DE7, 0x1DF4}, {0x24B6, 0x24E9}, {0x2DE0, 0x2DFF},
    {0xA674, 0xA67B}, {0xA69E, 0xA69F}, {0xA802, 0xA802}, {0xA80B, 0xA80B},
    {0xA823, 0xA827}, {0xA880, 0xA881}, {0xA8B4, 0xA8C3}, {0xA8C5, 0xA8C5},
    {0xA8FF, 0xA8FF}, {0xA926, 0xA92A}, {0xA947, 0xA952}, {0xA980, 0xA983},
    {0xA9B4, 0xA9BF}, {0xA9E5, 0xA9E5}, {0xAA29, 0xAA36}, {0xAA43, 0xAA43},
    {0xAA4C, 0xAA4D}, {0xAA7B, 0xAA7D}, {0xAAB0, 0xAAB0}, {0xAAB2, 0xAAB4},
    {0xAAB7, 0xAAB8}, {0xAABE, 0xAABE}, {0xAAEB, 0xAAEF}, {0xAAF5, 0xAAF5},
    {0xABE3, 0xABEA}, {0xFB1E, 0xFB1E}, {0x10376, 0x1037A}, {0x10A01, 0x10A03},
    {0x10A05, 0x10A06}, {0x10A0C, 0x10A0F}, {0x10D24, 0x10D27}, {0x10EAB, 0x10EAC},
    {0x11000, 0x11002}, {0x11038, 0x11045}, {0x11073, 0x11074}, {0x11080, 0x11082},
    {0x110B0, 0x110B8}, {0x110C2, 0x110C2}, {0x11100, 0x11102}, {0x11127, 0x11132},
    {0x11145, 0x11146}, {0x11180, 0x11182}, {0x111B3, 0x111BF}, {0x111CE, 0x111CF},
    {0x1122C, 0x11234}, {0x11237, 0x11237}, {0x1123E, 0x1123E}, {0x11241, 0x11241},
    {0x112DF, 0x112E8}, {0x11300, 0x11303}, {0x1133E, 0x11344}, {0x11347, 0x11348},
    {0x1134B, 0x1134C}, {0x11357, 0x11357}, {0x11362, 0x11363}, {0x11435, 0x11441},
    {0x11443, 0x11445}, {0x114B0, 0x114C1}, {0x115AF, 0x115B5}, {0x115B8, 0x115BE},
    {0x115DC, 0x115DD}, {0x11630, 0x1163E}, {0x11640, 0x11640}, {0x116AB, 0x116B5},
    {0x1171D, 0x1172A}, {0x1182C, 0x11838}, {0x11930, 0x11935}, {0x11937, 0x11938},
    {0x1193B, 0x1193C}, {0x11940, 0x11940}, {0x11942, 0x11942}, {0x119D1, 0x119D7},
    {0x119DA, 0x119DF}, {0x119E4, 0x119E4}, {0x11A01, 0x11A0A}, {0x11A35, 0x11A39},
    {0x11A3B, 0x11A3E}, {0x11A51, 0x11A5B}, {0x11A8A, 0x11A97}, {0x11C2F, 0x11C36},
    {0x11C38, 0x11C3E}, {0x11C92, 0x11CA7}, {0x11CA9, 0x11CB6}, {0x11D31, 0x11D36},
    {0x11D3A, 0x11D3A}, {0x11D3C, 0x11D3D}, {0x11D3F, 0x11D41}, {0x11D43, 0x11D43},
    {0x11D47, 0x11D47}, {0x11D8A, 0x11D8E}, {0x11D90, 0x11D91}, {0x11D93, 0x11D96},
    {0x11EF3, 0x11EF6}, {0x11F00, 0x11F01}, {0x11F03, 0x11F03}, {0x11F34, 0x11F3A},
    {0x11F3E, 0x11F40}, {0x16F4F, 0x16F4F}, {0x16F51, 0x16F87}, {0x16F8F, 0x16F92},
    {0x16FF0, 0x16FF1}, {0x1BC9E, 0x1BC9E}, {0x1E000, 0x1E006}, {0x1E008, 0x1E018},
    {0x1E01B, 0x1E021}, {0x1E023, 0x1E024}, {0x1E026, 0x1E02A}, {0x1E08F, 0x1E08F},
    {0x1E947, 0x1E947}, {0x1F130, 0x1F149}, {0x1F150, 0x1F169}, {0x1F170, 0x1F189},
};

// Other_Uppercase: Roman numerals, circled and squared capitals.
constexpr Range kOtherUppercase[] = {
    {0x2160, 0x216F}, {0x24B6, 0x24CF}, {0x1F130, 0x1F149}, {0x1F150, 0x1F169},
    {0x1F170, 0x1F189},
};

// Other_Lowercase: ordinal indicators, modifier and subscript letters.
constexpr Range kOtherLowercase[] = {
    {0x00AA, 0x00AA}, {0x00BA, 0x00BA}, {0x02B0, 0x02B8}, {0x02C0, 0x02C1},
    {0x02E0, 0x02E4}, {0x0345, 0x0345}, {0x037A, 0x037A}, {0x10FC, 0x10FC},
    {0x1D2C, 0x1D6A}, {0x1D78, 0x1D78}, {0x1D9B, 0x1DBF}, {0x2071, 0x2071},
    {0x207F, 0x207F}, {0x2090, 0x209C}, {0x2170, 0x217F}, {0x24D0, 0x24E9},
    {0x2C7C, 0x2C7D}, {0xA69C, 0xA69D}, {0xA770, 0xA770}, {0xA7F2, 0xA7F4},
    {0xA7F8, 0xA7F9}, {0xAB5C, 0xAB5F}, {0xAB69, 0xAB69}, {0x10780, 0x10780},
    {0x10783, 0x10785}, {0x10787, 0x107B0}, {0x107B2, 0x107BA}, {0x1E030, 0x1E06D},
};

// Word_Break MidLetter, MidNumLet and Single_Quote (apostrophes, periods, colons).
constexpr Range kCaseIgnorableExtra[] = {
    {0x0027, 0x0027}, {0x002E, 0x002E}, {0x003A, 0x003A}, {0x00B7, 0x00B7},
    {0x0387, 0x0387}, {0x055F, 0x055F}, {0x05F4, 0x05F4}, {0x2018, 0x2019},
    {0x2024, 0x2024}, {0x2027, 0x2027}, {0xFE13, 0xFE13}, {0xFE52, 0xFE52},
    {0xFE55, 0xFE55}, {0xFF07, 0xFF07}, {0xFF0E, 0xFF0E}, {0xFF1A, 0xFF1A},
};

// White_Space.
constexpr Range kWhiteSpace[] = {
    {0x0009, 0x000D}, {0x0020, 0x0020}, {0x0085, 0x0085}, {0x00A0, 0x00A0},
    {0x1680, 0x1680}, {0x2000, 0x200A}, {0x2028, 0x2029}, {0x202F, 0x202F},
    {0x205F, 0x205F}, {0x3000, 0x3000},
};

// Finds the last range whose first is at most cp, then checks cp against its last. In kWhiteSpace,
// cp 0x000B lands after {0x0009, 0x000D} and falls inside it; cp 0x0001 sorts before every range,
// so it is begin and the answer is false.
template <size_t N>
bool in_table(const Range (&table)[N], char32_t cp) {
  auto it = std::upper_bound(std::begin(table), std::end(table), cp,
                             [](char32_t c, const Range& r) { return c < r.first; });
  return it != std::begin(table) && cp <= std::prev(it)->last;
}

// Values past U+10FFFF are reported as unassigned rather than passed to utf8proc.
utf8proc_category_t category(char32_t cp) {
  if (cp > 0x10FFFF) return UTF8PROC_CATEGORY_CN;
  return utf8proc_category(static_cast<utf8proc_int32_t>(cp));
}

// Setting bit 0x20 folds ASCII capitals onto lowercase: 'G' (0x47) becomes 0x67 and passes, while
// '@' becomes 0x60 and '[' becomes 0x7B, both outside a to z.
bool is_ascii_alpha(char32_t cp) { return (cp | 0x20) >= U'a' && (cp | 0x20) <= U'z'; }

// Decodes one code point. On an ill-formed sequence consumes its maximal
// subpart (the bytes that could still start a valid sequence) and reports it.
char32_t decode_one(std::string_view text, size_t& pos, bool& valid) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  // Requires pos < text.size(), which every caller's loop ensures.
  unsigned char b0 = byte(pos);
  valid = true;
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  char32_t cp;
  // C0 and C1 could only begin overlong two-byte forms, so valid two-byte leads start at C2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    // Any other lead byte (a stray continuation byte, C0, C1 or F5 to FF) can start nothing valid,
    // so that single byte is consumed as one replacement.
    ++pos;
    valid = false;
    return kReplacementChar;
  }
  size_t i = pos + 1;
  for (size_t k = 1; k < len; ++k, ++i) {
    unsigned char lo_k = k == 1 ? lo : 0x80;
    unsigned char hi_k = k == 1 ? hi : 0xBF;
    // A missing or out-of-range continuation ends the sequence without consuming that byte: for E2
    // 82 41, pos stops on 41, the first two bytes yield one U+FFFD and 'A' is decoded next. At the
    // end of the text, pos becomes text.size().
    if (i >= text.size() || byte(i) < lo_k || byte(i) > hi_k) {
      pos = i;
      valid = false;
      return kReplacementChar;
    }
    // Each continuation adds six bits: for E2 82 AC the value starts at 0x2, becomes 0x82, then
    // 0x20AC.
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  pos = i;
  return cp;
}

// Only A to Z change, by adding 32; bytes at or above 0x80 pass through as they are.
void append_lowercase_ascii(std::string& out, std::string_view text) {
  for (char c : text) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Final_Sigma: preceded by a cased letter and not followed by one, looking
// past case-ignorable characters on either side.
bool is_final_sigma(const std::u32string& cps, size_t i) {
  // Scans left past case-ignorable code points to the nearest other one, which must be cased, then
  // right likewise, where the end of the text or an uncased code point makes the sigma final. A
  // lone capital sigma has nothing cased before it, so it takes the non-final form.
  size_t j = i;
  while (j > 0 && is_case_ignorable(cps[j - 1])) --j;
  if (j == 0 || !is_cased(cps[j - 1])) return false;
  size_t k = i + 1;
  while (k < cps.size() && is_case_ignorable(cps[k])) ++k;
  return k == cps.size() || !is_cased(cps[k]);
}

}  // namespace

// Ill-formed input still advances pos and yields kReplacementChar; callers of this form just
// cannot tell it from a literal U+FFFD.
char32_t decode_next(std::string_view text, size_t& pos) {
  bool valid;
  return decode_one(text, pos, valid);
}

std::u32string decode(std::string_view text) {
  std::u32string out;
  // Each code point takes at least one byte, so the byte count bounds the result's length.
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) out.push_back(decode_next(text, pos));
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  // Surrogates and values above U+10FFFF have no UTF-8 form, so they are written as the
  // replacement character and the output stays well-formed.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacementChar;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // Three bytes cover 0x800 to 0xFFFF: 0x20AC gives E2, 82, AC.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_valid_utf8(std::string_view text) {
  size_t pos = 0;
  bool valid = true;
  while (pos < text.size() && valid) decode_one(text, pos, valid);
  return valid;
}

// Each ill-formed subpart counts as one code point, matching what decode would produce.
size_t char_count(std::string_view text) {
  size_t n = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    decode_next(text, pos);
    ++n;
  }
  return n;
}

bool is_alphabetic(char32_t cp) {
  // The category cases add letters and letter numbers; kOtherAlphabetic adds the rest, such as
  // spacing vowel signs.
  if (cp < 0x80) return is_ascii_alpha(cp);
  switch (category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_NL:
      return true;
    default:
      return in_table(kOtherAlphabetic, cp);
  }
}

bool is_numeric(char32_t cp) {
  if (cp < 0x80) return cp >= U'0' && cp <= U'9';
  auto c = category(cp);
  // Decimal digits, letter numbers and other numbers all count, so outside ASCII a Roman numeral
  // or a superscript digit is numeric.
  return c == UTF8PROC_CATEGORY_ND || c == UTF8PROC_CATEGORY_NL || c == UTF8PROC_CATEGORY_NO;
}

bool is_alphanumeric(char32_t cp) { return is_alphabetic(cp) || is_numeric(cp); }

bool is_uppercase(char32_t cp) {
  if (cp < 0x80) return cp >= U'A' && cp <= U'Z';
  // Titlecase letters (Lt) are neither upper nor lower here, which is why is_cased tests Lt
  // separately.
  return category(cp) == UTF8PROC_CATEGORY_LU || in_table(kOtherUppercase, cp);
}

bool is_lowercase(char32_t cp) {
  if (cp < 0x80) return cp >= U'a' && cp <= U'z';
  return category(cp) == UTF8PROC_CATEGORY_LL || in_table(kOtherLowercase, cp);
}

bool is_whitespace(char32_t cp) { return in_table(kWhiteSpace, cp); }

// Maps one code point to exactly one; no multi-code-point expansion is produced.
char32_t to_uppercase_simple(char32_t cp) {
  if (cp < 0x80) return cp >= U'a' && cp <= U'z' ? cp - (U'a' - U'A') : cp;
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(cp)));
}

bool is_cased(char32_t cp) {
  return is_uppercase(cp) || is_lowercase(cp) || category(cp) == UTF8PROC_CATEGORY_LT;
}

bool is_case_ignorable(char32_t cp) {
  switch (category(cp)) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_SK:
      return true;
    default:
      // Apostrophes, periods and colons count here, so a sigma before such a mark is judged by the
      // letter beyond it.
      return in_table(kCaseIgnorableExtra, cp);
  }
}

std::string to_lowercase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Pure ASCII skips decoding, so the result has the same byte length as the input.
  if (is_ascii(text)) {
    append_lowercase_ascii(out, text);
    return out;
  }
  // Ill-formed subparts decode to U+FFFD and are written out as that character, so the result is
  // always valid UTF-8, possibly longer or shorter than the input.
  std::u32string cps = decode(text);
  for (size_t i = 0; i < cps.size(); ++i) {
    char32_t cp = cps[i];
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp >= U'A' && cp <= U'Z' ? cp + 32 : cp));
    } else if (cp == 0x03A3) {
      // Capital sigma lowercases to final sigma U+03C2 at the end of a word and to U+03C3
      // elsewhere; this needs neighbouring code points, which is why the whole string is decoded
      // first.
      append_utf8(out, is_final_sigma(cps, i) ? 0x03C2 : 0x03C3);
    } else if (cp == 0x0130) {
      // The one unconditional lowercase mapping that is longer than one
      // code point; utf8proc_tolower gives only its simple form "i".
      out.push_back('i');
      append_utf8(out, 0x0307);
    } else {
      // All other code points take utf8proc's simple one-to-one lowercase mapping.
      append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
    }
  }
  return out;
}

bool has_lowercase_letter(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = decode_next(text, pos);
    // Any alphabetic code point that is not uppercase counts, so titlecase letters and letters of
    // caseless scripts return true as well as lowercase ones.
    if (is_alphabetic(cp) && !is_uppercase(cp)) return true;
  }
  return false;
}

bool starts_with_uppercase(std::string_view text) {
  // Only the first code point is tested; an ill-formed first byte decodes to U+FFFD, which is not
  // uppercase.
  if (text.empty()) return false;
  size_t pos = 0;
  return is_uppercase(decode_next(text, pos));
}

size_t count_alphanumeric(std::string_view text) {
  size_t n = 0;
  size_t pos = 0;
  while (pos < text.size()) n += is_alphanumeric(decode_next(text, pos)) ? 1 : 0;
  return n;
}

// Whitespace means the code points listed in kWhiteSpace, not only ASCII blanks.
std::string_view trim(std::string_view text) { return trim_if(text, is_whitespace); }

std::string_view trim_end(std::string_view text) {
  size_t pos = 0;
  size_t end = 0;
  while (pos < text.size()) {
    // end is the byte offset just past the last non-whitespace code point, so a trailing
    // ill-formed sequence is kept, and empty or all-whitespace text gives an empty view.
    if (!is_whitespace(decode_next(text, pos))) end = pos;
  }
  return text.substr(0, end);
}

}  // namespace quorbindb::unicode
