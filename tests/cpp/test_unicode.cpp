// The shared Unicode layer: decoding (ill-formed input included), the
// character properties every word splitter relies on, full lowercase mapping
// and the generic splitters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/platform/unicode.h"

namespace quorbindb::unicode {
namespace {

// Copies each view into an owned string so splitter results compare with EXPECT_EQ against
// vector<string> literals.
std::vector<std::string> strings(const std::vector<std::string_view>& views) {
  return {views.begin(), views.end()};
}

// ---- Decoding ----

struct DecodeCase {
  // Raw input bytes, which may be ill-formed UTF-8.
  std::string bytes;
  // Code points decode must return, with U+FFFD for each replaced part.
  std::u32string expected;
};

class Utf8Decode : public ::testing::TestWithParam<DecodeCase> {};

// decode gives the code points. char_count must equal the decoded length, so each replacement
// counts as one character. is_valid_utf8 must be true exactly when the expected output holds no
// U+FFFD, which relies on no case encoding U+FFFD itself as valid input.
TEST_P(Utf8Decode, DecodesOrReplacesMaximalSubparts) {
  const DecodeCase& c = GetParam();
  EXPECT_EQ(decode(c.bytes), c.expected);
  EXPECT_EQ(char_count(c.bytes), c.expected.size());
  bool has_replacement = c.expected.find(kReplacementChar) != std::u32string::npos;
  EXPECT_EQ(is_valid_utf8(c.bytes), !has_replacement);
}

// The expected strings show the replacement policy. A valid prefix cut short, like the first two
// bytes of a three-byte sequence before 'a', collapses to one U+FFFD. Bytes that cannot continue a
// valid sequence at their position are replaced one by one. So a three-byte surrogate encoding
// yields three replacements and a four-byte value past U+10FFFF yields four.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Decode,
    ::testing::Values(
        DecodeCase{"", U""}, DecodeCase{"abc", U"abc"},
        DecodeCase{"\xC3\xA9t\xC3\xA9", U"\u00E9t\u00E9"},
        DecodeCase{"\xE2\x82\xAC", U"\u20AC"},
        DecodeCase{"\xF0\x9F\x98\x80", U"\U0001F600"},
        DecodeCase{"\xF4\x8F\xBF\xBF", U"\U0010FFFF"},
        // A truncated sequence is one replacement, and the next byte still decodes.
        DecodeCase{"\xE2\x82" "a", U"\uFFFDa"},
        // Overlong forms and lone continuation bytes: one replacement per byte.
        DecodeCase{"\xC0\xAF", U"\uFFFD\uFFFD"},
        DecodeCase{"\xE0\x80\x80", U"\uFFFD\uFFFD\uFFFD"},
        DecodeCase{"\x80" "b", U"\uFFFDb"},
        // Encoded surrogates and code points past U+10FFFF are refused.
        DecodeCase{"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},
        DecodeCase{"\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},
        DecodeCase{"\xFF", U"\uFFFD"}));

// Encoding five code points of growing UTF-8 length and decoding them back covers every sequence
// length. A surrogate, and a value one past U+10FFFF, each append the encoding of U+FFFD instead
// of failing, so bad ends up holding two of them.
TEST(Utf8Encode, RoundTripsEveryPlaneAndReplacesSurrogates) {
  std::string out;
  for (char32_t cp : {U'a', U'\u00E9', U'\u20AC', U'\U0001F600', U'\U0010FFFF'})
    append_utf8(out, cp);
  EXPECT_EQ(decode(out), U"a\u00E9\u20AC\U0001F600\U0010FFFF");
  std::string bad;
  append_utf8(bad, 0xD800);
  append_utf8(bad, 0x110000);
  EXPECT_EQ(bad, "\xEF\xBF\xBD\xEF\xBF\xBD");
}

// ---- Properties ----

struct PropertyCase {
  char32_t cp;
  // Expected answers of five predicates; is_alphanumeric has no column because the test derives it
  // as alphabetic or numeric.
  bool alphabetic, numeric, uppercase, lowercase, whitespace;
  // Label passed to SCOPED_TRACE so a failing row can be identified.
  const char* what;
};

class CharProperties : public ::testing::TestWithParam<PropertyCase> {};

TEST_P(CharProperties, MatchTheDerivedUnicodeProperties) {
  const PropertyCase& c = GetParam();
  SCOPED_TRACE(c.what);
  EXPECT_EQ(is_alphabetic(c.cp), c.alphabetic);
  EXPECT_EQ(is_numeric(c.cp), c.numeric);
  EXPECT_EQ(is_alphanumeric(c.cp), c.alphabetic || c.numeric);
  EXPECT_EQ(is_uppercase(c.cp), c.uppercase);
  EXPECT_EQ(is_lowercase(c.cp), c.lowercase);
  EXPECT_EQ(is_whitespace(c.cp), c.whitespace);
}

// The rows pin derived properties rather than general category alone. Nl Roman numerals are both
// alphabetic and numeric. A spacing vowel sign (Mc) is alphabetic while nonspacing marks are not.
// Circled letters (So) are alphabetic and cased. Titlecase (Lt) is alphabetic but neither upper
// nor lower. Zero width space is not whitespace. The apostrophes, underscore and hyphen are false
// for every predicate, and so is 0x110000.
INSTANTIATE_TEST_SUITE_P(
    Cases, CharProperties,
    ::testing::Values(
        //           cp        alpha  num    upper  lower  space
        PropertyCase{U'a',     true,  false, false, true,  false, "ascii lower"},
        PropertyCase{U'Z',     true,  false, true,  false, false, "ascii upper"},
        PropertyCase{U'7',     false, true,  false, false, false, "ascii digit"},
        PropertyCase{U'\'',    false, false, false, false, false, "apostrophe"},
        PropertyCase{U'_',     false, false, false, false, false, "underscore"},
        PropertyCase{U'-',     false, false, false, false, false, "hyphen"},
        PropertyCase{0x2019,   false, false, false, false, false, "typographic apostrophe"},
        PropertyCase{0x00E9,   true,  false, false, true,  false, "e acute"},
        PropertyCase{0x00C9,   true,  false, true,  false, false, "E acute"},
        PropertyCase{0x03A3,   true,  false, true,  false, false, "capital sigma"},
        PropertyCase{0x4E2D,   true,  false, false, false, false, "CJK ideograph: uncased"},
        PropertyCase{0x0663,   false, true,  false, false, false, "Arabic-Indic digit (Nd)"},
        PropertyCase{0x00BD,   false, true,  false, false, false, "vulgar fraction (No)"},
        PropertyCase{0x00B2,   false, true,  false, false, false, "superscript two (No)"},
        PropertyCase{0x216B,   true,  true,  true,  false, false, "Roman numeral twelve (Nl)"},
        PropertyCase{0x217B,   true,  true,  false, true,  false, "small Roman numeral (Nl)"},
        PropertyCase{0x093E,   true,  false, false, false, false, "Devanagari vowel sign (Mc)"},
        PropertyCase{0x094D,   false, false, false, false, false, "Devanagari virama (Mn)"},
        PropertyCase{0x0301,   false, false, false, false, false, "combining acute (Mn)"},
        PropertyCase{0x00AA,   true,  false, false, true,  false, "feminine ordinal"},
        PropertyCase{0x01C5,   true,  false, false, false, false, "titlecase Dz (Lt)"},
        PropertyCase{0x24B6,   true,  false, true,  false, false, "circled capital A (So)"},
        PropertyCase{0x24D0,   true,  false, false, true,  false, "circled small a (So)"},
        PropertyCase{0x1F600,  false, false, false, false, false, "emoji"},
        PropertyCase{U' ',     false, false, false, false, true,  "space"},
        PropertyCase{U'\t',    false, false, false, false, true,  "tab"},
        PropertyCase{0x0085,   false, false, false, false, true,  "next line"},
        PropertyCase{0x00A0,   false, false, false, false, true,  "no-break space"},
        PropertyCase{0x3000,   false, false, false, false, true,  "ideographic space"},
        PropertyCase{0x200B,   false, false, false, false, false, "zero width space is not white"},
        PropertyCase{0xFFFD,   false, false, false, false, false, "replacement char"},
        PropertyCase{0x110000, false, false, false, false, false, "beyond Unicode"}));

// These are the context tests the final-sigma cases below depend on. Cased covers titlecase and
// Other_Lowercase as well as upper and lower letters. Case-ignorable takes in both apostrophes,
// the full stop, nonspacing marks and modifier letters, but not the hyphen.
TEST(CaseContext, CasedAndCaseIgnorable) {
  EXPECT_TRUE(is_cased(U'a'));
  EXPECT_TRUE(is_cased(0x01C5));   // titlecase counts as cased
  EXPECT_TRUE(is_cased(0x00AA));   // Other_Lowercase
  EXPECT_FALSE(is_cased(0x4E2D));
  EXPECT_FALSE(is_cased(U'1'));
  EXPECT_TRUE(is_case_ignorable(U'\''));
  EXPECT_TRUE(is_case_ignorable(U'.'));
  EXPECT_TRUE(is_case_ignorable(0x2019));
  EXPECT_TRUE(is_case_ignorable(0x0301));  // Mn
  EXPECT_TRUE(is_case_ignorable(0x02B0));  // Lm
  EXPECT_FALSE(is_case_ignorable(U'-'));
  EXPECT_FALSE(is_case_ignorable(U'a'));
}

// ---- Lowercase ----

struct LowerCase {
  // Input may hold ill-formed bytes; out is the full lowercase mapping in UTF-8.
  std::string in;
  std::string out;
  const char* what;
};

class Lowercase : public ::testing::TestWithParam<LowerCase> {};

// to_lowercase takes a whole string rather than one code point, because a sigma's form depends on
// its neighbours and some mappings change the length.
TEST_P(Lowercase, FullMappingWithFinalSigma) {
  SCOPED_TRACE(GetParam().what);
  EXPECT_EQ(to_lowercase(GetParam().in), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Lowercase,
    ::testing::Values(
        LowerCase{"", "", "empty"},
        LowerCase{"Hello, World 42!", "hello, world 42!", "ascii"},
        LowerCase{"\xC3\x80\xC3\x89\xC3\x8E\xC3\x98", "\xC3\xA0\xC3\xA9\xC3\xAE\xC3\xB8",
                  "Latin-1"},
        LowerCase{"Stra\xC3\x9F" "E", "stra\xC3\x9F" "e", "sharp s stays"},
        LowerCase{"\xD0\x9C\xD0\x9E\xD0\xA1\xD0\x9A\xD0\x92\xD0\x90",
                  "\xD0\xBC\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0", "Cyrillic"},
        // U+0130 has a two-code-point full lowercase: i + combining dot above.
        LowerCase{"\xC4\xB0stanbul", "i\xCC\x87stanbul", "dotted capital I"},
        // ΟΔΟΣ -> οδος with the final form at the end of the word.
        LowerCase{"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82",
                  "final sigma"},
        // ΣΑ -> σα: a sigma starting a word is not final.
        LowerCase{"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1", "initial sigma"},
        // A lone Σ has no cased letter before it.
        LowerCase{"\xCE\xA3", "\xCF\x83", "lone sigma"},
        // ΑΣ ΟΔΟΣ: final at the end of each word.
        LowerCase{"\xCE\x91\xCE\xA3 \xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3",
                  "\xCE\xB1\xCF\x82 \xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82", "two words"},
        // ΑΣ'Α: the apostrophe is case-ignorable, so a letter follows: not final.
        LowerCase{"\xCE\x91\xCE\xA3'\xCE\x91", "\xCE\xB1\xCF\x83'\xCE\xB1",
                  "sigma before apostrophe"},
        // Α'Σ: looking back past the apostrophe finds a cased letter: final.
        LowerCase{"\xCE\x91'\xCE\xA3", "\xCE\xB1'\xCF\x82", "sigma after apostrophe"},
        // 1Σ: a digit is not cased.
        LowerCase{"1\xCE\xA3", "1\xCF\x83", "sigma after digit"},
        LowerCase{"\xE2\x85\xAB", "\xE2\x85\xBB", "Roman numeral maps to its small form"},
        LowerCase{"A\xFF" "B", "a\xEF\xBF\xBD" "b", "ill-formed byte becomes U+FFFD"}));

// ---- Letter shape helpers ----

TEST(LetterShape, LowercaseLetterMeansAlphabeticAndNotUppercase) {
  // As these cases show, any alphabetic code point that is not uppercase counts, so uncased
  // ideographs and titlecase do. Digits, hyphens and apostrophes never count, so all-caps words
  // containing them stay false.
  EXPECT_FALSE(has_lowercase_letter("NASA"));
  EXPECT_FALSE(has_lowercase_letter("GPT-4"));
  EXPECT_FALSE(has_lowercase_letter("2024"));
  EXPECT_FALSE(has_lowercase_letter("O'BRIEN"));
  EXPECT_FALSE(has_lowercase_letter(""));
  EXPECT_TRUE(has_lowercase_letter("NASa"));
  EXPECT_TRUE(has_lowercase_letter("\xE4\xB8\xAD"));  // an uncased ideograph counts
  EXPECT_TRUE(has_lowercase_letter("\xC7\x85"));      // titlecase Dz is not uppercase
  // Only the first code point is looked at, so a leading apostrophe gives false even before a
  // capital, and empty input gives false.
  EXPECT_TRUE(starts_with_uppercase("\xC3\x89mile"));
  EXPECT_FALSE(starts_with_uppercase("\xC3\xA9mile"));
  EXPECT_FALSE(starts_with_uppercase("'Tis"));
  EXPECT_FALSE(starts_with_uppercase(""));
  // Counts code points, not bytes: a, 1 and the two-byte letter give 3, while the hyphen, space
  // and ! are skipped.
  EXPECT_EQ(count_alphanumeric("a-1 \xC3\xA9!"), 3u);
}

// ---- Splitters ----

TEST(Splitters, RunsDropEmptyPiecesAndKeepBytesAsWritten) {
  auto alnum = [](char32_t cp) { return is_alphanumeric(cp); };
  // split_runs keeps maximal runs where the predicate holds. Leading, doubled and trailing
  // separators produce no empty pieces, and the pieces are views whose multi-byte letters keep the
  // input's exact bytes.
  EXPECT_EQ(strings(split_runs("  Hello,, w\xC3\xB6rld 42!", alnum)),
            (std::vector<std::string>{"Hello", "w\xC3\xB6rld", "42"}));
  EXPECT_TRUE(split_runs("", alnum).empty());
  EXPECT_TRUE(split_runs(" ,;-", alnum).empty());
  EXPECT_EQ(strings(split_runs("abc", alnum)), (std::vector<std::string>{"abc"}));
  // An ill-formed byte separates like punctuation.
  EXPECT_EQ(strings(split_runs("ab\x80" "cd", alnum)), (std::vector<std::string>{"ab", "cd"}));
}

TEST(Splitters, KeepEmptyGivesOnePieceMoreThanSeparators) {
  // Here the predicate marks separators, the opposite sense of the one given to split_runs.
  auto sep = [](char32_t cp) { return !is_alphanumeric(cp); };
  // Each separator ends a piece, so n separators always give n + 1 pieces. "don't--stop" has three
  // separators and gives four pieces, including an empty one. Empty input gives one empty piece
  // and "," gives two.
  EXPECT_EQ(strings(split_keep_empty("don't--stop", sep)),
            (std::vector<std::string>{"don", "t", "", "stop"}));
  EXPECT_EQ(strings(split_keep_empty("", sep)), (std::vector<std::string>{""}));
  EXPECT_EQ(strings(split_keep_empty(",", sep)), (std::vector<std::string>{"", ""}));
}

TEST(Splitters, TrimAndWhitespaceWords) {
  // Multi-byte whitespace at both ends is stripped as well as ASCII space, tab and newline.
  EXPECT_EQ(trim(" \t\xC2\xA0 redis \xE3\x80\x80\n"), "redis");
  EXPECT_EQ(trim(" \t "), "");
  EXPECT_EQ(trim_end("is it?  \n"), "is it?");
  EXPECT_EQ(trim_end("   "), "");
  // Only matching code points at the ends are removed, so the inner hyphen of e-mail survives and
  // an input made only of punctuation becomes empty.
  EXPECT_EQ(trim_if("(paris),", [](char32_t cp) { return !is_alphanumeric(cp); }), "paris");
  EXPECT_EQ(trim_if("e-mail", [](char32_t cp) { return !is_alphanumeric(cp); }), "e-mail");
  EXPECT_EQ(trim_if("--", [](char32_t cp) { return !is_alphanumeric(cp); }), "");
  // A multi-byte whitespace character between names separates them just as a tab does.
  EXPECT_EQ(strings(split_whitespace(" Alice\tMary\xC2\xA0Smith  ")),
            (std::vector<std::string>{"Alice", "Mary", "Smith"}));
}

TEST(Splitters, TrimmedWordsKeepInnerPunctuationAndDropPunctuationOnlyPieces) {
  // The expected pieces show that each whitespace-separated piece loses its non-alphanumeric ends
  // and is dropped if nothing remains. So "--" vanishes, "(Paris)," becomes Paris, and inner
  // apostrophes and hyphens stay.
  EXPECT_EQ(strings(split_trimmed_words("Meeting on Monday, at 10am! -- (Paris), don't e-mail")),
            (std::vector<std::string>{"Meeting", "on", "Monday", "at", "10am", "Paris", "don't",
                                      "e-mail"}));
  EXPECT_TRUE(split_trimmed_words(" -- ... ").empty());
  // Letters and numbers of any script count as word characters.
  EXPECT_EQ(strings(split_trimmed_words("\xC2\xBF\xC3\x89t\xC3\xA9? \xE2\x85\xA0.")),
            (std::vector<std::string>{"\xC3\x89t\xC3\xA9", "\xE2\x85\xA0"}));
}

}  // namespace
}  // namespace quorbindb::unicode
