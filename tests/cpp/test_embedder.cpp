// The static embedding runtime (tokenizer, safetensors reader, model) and the
// built-in embedder with its once-only model cell.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <random>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/embedder/default.h"
#include "core/embedder/model_assets.h"
#include "core/embedder/safetensors.h"
#include "core/embedder/static_model.h"
#include "core/embedder/tokenizer.h"
#include "tests/cpp/engine_fixture.h"

namespace quorbindb::embedder {
namespace {

// ---- Fixtures: a small tokenizer and hand-made weight files ----

const std::vector<std::string> kVocab = {
    "[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]", "hello", "world", ",", "!", "cafe", "naive",
    "un",    "##aff", "##able", "中",    "文",     "a",     "##a",   "x",  "##y", "the",  "cat",
    "##s",   ".",     "i"};

// Builds a tokenizer.json document around kVocab, in which each token's id is its index (hello=5,
// world=6, un=11), the first five tokens are special added tokens, and the pipeline is
// BertNormalizer, BertPreTokenizer and a WordPiece model with "##" continuations and a
// 100-character word limit. Keys in normalizer_overrides are merged over the normalizer's
// defaults, so a caller can change one flag and keep the rest.
nlohmann::json tokenizer_json(const nlohmann::json& normalizer_overrides = nlohmann::json::object()) {
  nlohmann::json vocab = nlohmann::json::object();
  // Ids follow the vector's order, so the ids are dense from 0 to 24 with none shared. The
  // bad-tokenizer cases below break exactly this.
  for (size_t i = 0; i < kVocab.size(); ++i) vocab[kVocab[i]] = i;
  nlohmann::json added = nlohmann::json::array();
  // Only the five bracketed tokens become added tokens. The tokenizer matches these against the
  // raw text before normalising (see SpecialTokenMatchedBeforeNormalising).
  for (int i = 0; i < 5; ++i)
    added.push_back({{"id", i}, {"content", kVocab[static_cast<size_t>(i)]}, {"single_word", false},
                     {"lstrip", false}, {"rstrip", false}, {"normalized", false}, {"special", true}});
  nlohmann::json normalizer = {{"type", "BertNormalizer"}, {"clean_text", true},
                               {"handle_chinese_chars", true}, {"strip_accents", nullptr},
                               {"lowercase", true}};
  // update replaces top-level keys only. For example, {"lowercase": false} turns lowercasing off
  // and leaves clean_text, handle_chinese_chars and strip_accents as set above.
  normalizer.update(normalizer_overrides);
  return {{"version", "1.0"},
          {"truncation", nullptr},
          {"padding", nullptr},
          {"added_tokens", added},
          {"normalizer", normalizer},
          {"pre_tokenizer", {{"type", "BertPreTokenizer"}}},
          {"post_processor", nullptr},
          {"decoder", {{"type", "WordPiece"}, {"prefix", "##"}}},
          {"model",
           {{"type", "WordPiece"},
            {"unk_token", "[UNK]"},
            {"continuing_subword_prefix", "##"},
            {"max_input_chars_per_word", 100},
            {"vocab", vocab}}}};
}

// Parses the dumped document through WordPieceTokenizer::from_json and returns the tokenizer. A
// load error is recorded as a non-fatal test failure together with the error's display text.
WordPieceTokenizer make_tokenizer(const nlohmann::json& j = tokenizer_json()) {
  auto t = WordPieceTokenizer::from_json(j.dump());
  EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error().display());
  return std::move(t).value();
}

// Maps each id that encode returns back to its vocabulary string, so expectations can be written
// as readable pieces instead of ids.
std::vector<std::string> pieces(const WordPieceTokenizer& t, std::string_view text) {
  std::vector<std::string> out;
  for (int32_t id : t.encode(text)) out.push_back(t.token(id));
  return out;
}

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Lays out a safetensors image in memory: an 8-byte little-endian header length, the header text,
// then data_bytes of zeroed data whose start is overwritten with the raw bytes of values. For
// header "{}" with no data the result is 02 00 00 00 00 00 00 00 followed by '{' and '}'.
std::vector<uint8_t> safetensors_file(const std::string& header, size_t data_bytes,
                                      const std::vector<float>& values = {}) {
  std::vector<uint8_t> out(8);
  const uint64_t n = header.size();
  // Byte i holds bits 8i to 8i+7 of the length, so the field is little-endian whatever the host's
  // byte order.
  for (int i = 0; i < 8; ++i) out[static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (8 * i));
  out.insert(out.end(), header.begin(), header.end());
  const size_t at = out.size();
  out.resize(at + data_bytes, 0);
  // The copy assumes values.size()*4 bytes fit within data_bytes. Every caller here sizes
  // data_bytes to match or exceed that.
  if (!values.empty()) std::memcpy(out.data() + at, values.data(), values.size() * sizeof(float));
  return out;
}

// Declares a single F32 tensor named embeddings of shape rows x dim, covering data bytes 0 to
// rows*dim*4. For the 25-token vocabulary with dim 4 that is bytes 0 to 400.
std::string embeddings_header(size_t rows, size_t dim) {
  return nlohmann::json{{"embeddings",
                         {{"dtype", "F32"},
                          {"shape", {rows, dim}},
                          {"data_offsets", {0, rows * dim * 4}}}}}
      .dump();
}

// ---- Tokenizer ----

struct TokenCase {
  // Becomes the gtest parameter suffix through the naming lambda given to
  // INSTANTIATE_TEST_SUITE_P.
  const char* name;
  std::string text;
  std::vector<std::string> pieces;
};

class WordPieceCases : public ::testing::TestWithParam<TokenCase> {};

TEST_P(WordPieceCases, SplitsAsTheBertPipeline) {
  // Static, so one tokenizer is built once and shared by every parameter instance.
  static const WordPieceTokenizer tok = make_tokenizer();
  EXPECT_EQ(pieces(tok, GetParam().text), GetParam().pieces);
}

// Worked cases: "unaffxble" matches "un" but no "##" piece covers "ffxble", so the whole word
// collapses to a single [UNK] rather than partial pieces. In "cat¿cats", ¿ is split off as
// punctuation and is unknown, and "cats" becomes cat + ##s. "[cls]" is not the added token [CLS]
// because case differs, so punctuation splitting gives "[", "cls", "]", each unknown.
INSTANTIATE_TEST_SUITE_P(
    WordPiece, WordPieceCases,
    ::testing::Values(
        TokenCase{"Lowercase", "HELLO World", {"hello", "world"}},
        TokenCase{"PunctuationIsolated", "hello,world!", {"hello", ",", "world", "!"}},
        TokenCase{"PrecomposedAccentsStripped", "Café NAÏVE", {"cafe", "naive"}},
        TokenCase{"DecomposedAccentsStripped", "cafe\u0301 nai\u0308ve", {"cafe", "naive"}},
        TokenCase{"CapitalIWithDotBecomesI", "\u0130", {"i"}},
        TokenCase{"ChineseCharsStandAlone", "hello中文world", {"hello", "中", "文", "world"}},
        TokenCase{"ContinuationPieces", "unaffable", {"un", "##aff", "##able"}},
        TokenCase{"WordWithUnmatchedTailIsOneUnknown", "unaffxble cat", {"[UNK]", "cat"}},
        TokenCase{"UnknownWord", "zebra", {"[UNK]"}},
        TokenCase{"UnknownCharSplitByPunctuation", "cat\u00bfcats", {"cat", "[UNK]", "cat", "##s"}},
        TokenCase{"ControlAndFormatCharsRemoved", "hel\u200blo\x07 wor\x01ld", {"hello", "world"}},
        TokenCase{"AllWhiteSpaceSeparates", "hello\u3000world\u00a0cat\tthe\ncat",
                  {"hello", "world", "cat", "the", "cat"}},
        TokenCase{"SpecialTokenMatchedBeforeNormalising", "x[CLS]hello", {"x", "[CLS]", "hello"}},
        TokenCase{"LowercaseSpecialIsPlainText", "[cls]", {"[UNK]", "[UNK]", "[UNK]"}},
        TokenCase{"InvalidUtf8Dropped", "hel\xff" "lo", {"hello"}},
        TokenCase{"Empty", "", {}},
        TokenCase{"OnlySpaces", "  \t\r\n ", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WordPiece, WordsOverOneHundredCharactersAreUnknown) {
  const WordPieceTokenizer tok = make_tokenizer();
  // A run of 100 'a' is one word at the limit and splits into "a" plus 99 "##a", giving 100 ids.
  // At 101 characters the whole word becomes one [UNK].
  EXPECT_EQ(tok.encode(std::string(100, 'a')).size(), 100u);
  EXPECT_EQ(pieces(tok, std::string(101, 'a')), std::vector<std::string>{"[UNK]"});
  // The limit counts characters, not bytes: 100 two-byte letters still pass.
  std::string accented;
  // With lowercasing on, each "á" loses its accent and becomes "a", so this 200-byte word again
  // yields "a" plus 99 "##a".
  for (int i = 0; i < 100; ++i) accented += "á";
  EXPECT_EQ(tok.encode(accented).size(), 100u);
}

TEST(WordPiece, DropUnknownAndIdLimit) {
  const WordPieceTokenizer tok = make_tokenizer();
  std::vector<int32_t> ids;
  // drop_unknown discards both "zebra" unknowns, and max_ids stops encoding after hello (5) and
  // world (6), so "cat" is never reached.
  tok.encode("zebra hello zebra world cat", ids, /*drop_unknown=*/true, /*max_ids=*/2);
  EXPECT_EQ(ids, (std::vector<int32_t>{5, 6}));
  ids = {99};  // appends after what is there, limit counted from there
  // "unaffable" alone would give 11, 12, 13 (un, ##aff, ##able). With max_ids 2 only 11 and 12
  // follow the existing 99.
  tok.encode("unaffable", ids, false, 2);
  EXPECT_EQ(ids, (std::vector<int32_t>{99, 11, 12}));
}

TEST(WordPiece, NormaliserFlagsAreHonoured) {
  const WordPieceTokenizer keep_case = make_tokenizer(tokenizer_json({{"lowercase", false}}));
  // With case kept, "Hello" has no vocabulary entry and becomes [UNK], while lowercase "hello"
  // still matches id 5.
  EXPECT_EQ(pieces(keep_case, "Hello hello"), (std::vector<std::string>{"[UNK]", "hello"}));
  // Without lowercasing, an unset strip_accents leaves accents alone.
  EXPECT_EQ(pieces(keep_case, "café"), std::vector<std::string>{"[UNK]"});
  // With CJK handling off, 中文 stays one word. The vocabulary has "文" but no "##文", so the word
  // cannot be split and becomes [UNK].
  const WordPieceTokenizer no_cjk = make_tokenizer(tokenizer_json({{"handle_chinese_chars", false}}));
  EXPECT_EQ(pieces(no_cjk, "中文"), std::vector<std::string>{"[UNK]"});
}

// For the 25 tokens, the sorted byte lengths are six 1s, one 2, seven 3s, one 4, eight 5s and two
// 6s. Index 12 falls among the 3s, so the median here is 3 (中 and 文 count as 3 bytes each in
// UTF-8).
TEST(WordPiece, MedianTokenLengthIsTheMiddleSortedByteLength) {
  const WordPieceTokenizer tok = make_tokenizer();
  std::vector<size_t> lengths;
  for (const auto& t : kVocab) lengths.push_back(t.size());
  std::sort(lengths.begin(), lengths.end());
  EXPECT_EQ(tok.median_token_bytes(), lengths[lengths.size() / 2]);
}

struct BadTokenizerCase {
  const char* name;
  // Edits a loadable document in place, so each case differs from a valid tokenizer.json by one
  // change.
  std::function<void(nlohmann::json&)> spoil;
};

class BadTokenizerJson : public ::testing::TestWithParam<BadTokenizerCase> {};

// Every spoiled document must be refused with the ModelLoad kind rather than loading partially.
TEST_P(BadTokenizerJson, IsALoadError) {
  nlohmann::json j = tokenizer_json();
  GetParam().spoil(j);
  auto t = WordPieceTokenizer::from_json(j.dump());
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().kind(), QuorbinDbError::Kind::ModelLoad);
}

// IdGap gives hello id 1000 among 25 entries and leaves id 5 unused. SharedId gives world the same
// id 5 as hello. UnknownTokenMissing names an unk_token absent from the vocabulary. The last case
// puts an added token's id at 2^30-1, far past the 25 entries.
INSTANTIATE_TEST_SUITE_P(
    WordPiece, BadTokenizerJson,
    ::testing::Values(
        BadTokenizerCase{"OtherNormalizer", [](auto& j) { j["normalizer"] = {{"type", "NFC"}}; }},
        BadTokenizerCase{"NoPreTokenizer", [](auto& j) { j["pre_tokenizer"] = nullptr; }},
        BadTokenizerCase{"OtherModel", [](auto& j) { j["model"]["type"] = "BPE"; }},
        BadTokenizerCase{"EmptyVocab", [](auto& j) { j["model"]["vocab"] = nlohmann::json::object(); }},
        BadTokenizerCase{"IdGap", [](auto& j) { j["model"]["vocab"]["hello"] = 1000; }},
        BadTokenizerCase{"NegativeId", [](auto& j) { j["model"]["vocab"]["hello"] = -5; }},
        BadTokenizerCase{"SharedId", [](auto& j) { j["model"]["vocab"]["world"] = 5; }},
        BadTokenizerCase{"UnknownTokenMissing", [](auto& j) { j["model"]["unk_token"] = "<unk>"; }},
        BadTokenizerCase{"FlagNotBoolean", [](auto& j) { j["normalizer"]["lowercase"] = "yes"; }},
        BadTokenizerCase{"AddedTokenWithoutContent",
                         [](auto& j) { j["added_tokens"][0].erase("content"); }},
        BadTokenizerCase{"AddedTokenIdFarPastTheVocabulary",
                         [](auto& j) { j["added_tokens"][0]["id"] = (1 << 30) - 1; }}),
    [](const auto& info) { return std::string(info.param.name); });

// An id is refused by the number of entries before it sizes any table.
TEST(WordPiece, IdPastTheEntriesIsOutOfRange) {
  // 1 << 30 is 1073741824, far beyond the 25 entries. The expected message quotes the value
  // exactly.
  nlohmann::json j = tokenizer_json();
  j["model"]["vocab"]["hello"] = 1 << 30;
  auto t = WordPieceTokenizer::from_json(j.dump());
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().text(), "tokenizer.json: token id out of range: 1073741824");
}

TEST(WordPiece, DeepNestingIsRefusedAsNotAnObject) {
  // A mebibyte of '[' nests arrays about a million levels deep. Whether it is the whole text or
  // the value of "model", the expected error is the same not-an-object message.
  const std::string deep = std::string(1 << 20, '[');
  for (const std::string& text : {deep, "{\"model\": " + deep}) {
    auto t = WordPieceTokenizer::from_json(text);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().text(), "tokenizer.json: not a JSON object");
  }
}

TEST(WordPiece, NotJsonIsALoadError) {
  // The inputs are empty text, an unterminated object, an array, null, and an object whose model
  // is a number; each must fail with the ModelLoad kind.
  for (std::string_view text : {"", "{", "[]", "null", "{\"model\": 3}"}) {
    auto t = WordPieceTokenizer::from_json(text);
    ASSERT_FALSE(t.ok()) << text;
    EXPECT_EQ(t.error().kind(), QuorbinDbError::Kind::ModelLoad);
  }
}

// ---- Safetensors ----

struct BadSafetensorsCase {
  const char* name;
  std::vector<uint8_t> file;
};

// good is 25*4*4 = 400 bytes, exactly a 25x4 F32 table. The tensor helper wraps one tensor
// description as "embeddings" over 400 data bytes, so each case changes one field of an otherwise
// valid file.
std::vector<BadSafetensorsCase> bad_safetensors_cases() {
  const size_t rows = kVocab.size();
  const size_t good = rows * 4 * 4;
  auto tensor = [&](nlohmann::json t) {
    return safetensors_file(nlohmann::json{{"embeddings", t}}.dump(), good);
  };
  std::vector<uint8_t> huge_len(16, 0);
  // The file is only 16 bytes long, so a header of that declared length cannot fit.
  huge_len[7] = 0x80;  // header length 2^63
  // ShapeOverflows asks for 2^40 x 2^40 elements, past 64 bits. ElementBytesOverflow needs 2^62 x
  // 8 bytes. HalfPrecision is sized consistently (25x8x2 = 400 bytes) but is not F32.
  // RowsDisagreeWithVocabulary declares 26 rows for 25 tokens. NestedMetadata nests objects inside
  // __metadata__ values.
  return {
      {"Empty", {}},
      {"ShorterThanLengthField", {1, 0, 0, 0, 0, 0, 0}},
      {"HeaderLongerThanFile", huge_len},
      {"HeaderOneByteTooLong", [] {
         // Starting from the 10-byte file holding "{}", the length byte is raised from 2 to 3, so
         // the header claims an eleventh byte that the file lacks.
         auto f = safetensors_file("{}", 0);
         f[0] = 3;
         return f;
       }()},
      {"HeaderNotJson", safetensors_file("{\"embeddings\": ", good)},
      {"HeaderNotObject", safetensors_file("[1, 2, 3]", good)},
      {"TensorNotObject", safetensors_file("{\"embeddings\": 5}", good)},
      {"NoDtype", tensor({{"shape", {rows, 4}}, {"data_offsets", {0, good}}})},
      {"UnknownDtype", tensor({{"dtype", "F31"}, {"shape", {rows, 4}}, {"data_offsets", {0, good}}})},
      {"DtypeNotString", tensor({{"dtype", 4}, {"shape", {rows, 4}}, {"data_offsets", {0, good}}})},
      {"NoShape", tensor({{"dtype", "F32"}, {"data_offsets", {0, good}}})},
      {"NegativeDimension", tensor({{"dtype", "F32"}, {"shape", {-1, 4}}, {"data_offsets", {0, good}}})},
      {"FractionalDimension", tensor({{"dtype", "F32"}, {"shape", {2.5, 4}}, {"data_offsets", {0, good}}})},
      {"ShapeOverflows",
       tensor({{"dtype", "F32"}, {"shape", {1ull << 40, 1ull << 40}}, {"data_offsets", {0, good}}})},
      {"ElementBytesOverflow",
       tensor({{"dtype", "F64"}, {"shape", {1ull << 62}}, {"data_offsets", {0, good}}})},
      {"NoOffsets", tensor({{"dtype", "F32"}, {"shape", {rows, 4}}})},
      {"OneOffset", tensor({{"dtype", "F32"}, {"shape", {rows, 4}}, {"data_offsets", {0}}})},
      {"NegativeOffset", tensor({{"dtype", "F32"}, {"shape", {rows, 4}}, {"data_offsets", {-4, good}}})},
      {"OffsetsReversed", tensor({{"dtype", "F32"}, {"shape", {rows, 4}}, {"data_offsets", {good, 0}}})},
      {"EndPastFile", tensor({{"dtype", "F32"}, {"shape", {rows, 4}}, {"data_offsets", {0, good + 4}}})},
      {"HugeEnd",
       tensor({{"dtype", "F32"}, {"shape", {rows, 4}}, {"data_offsets", {0, UINT64_MAX}}})},
      {"SizeDisagreesWithShape",
       tensor({{"dtype", "F32"}, {"shape", {rows, 4}}, {"data_offsets", {0, good - 4}}})},
      // Well-formed files that do not fit the tokenizer or the runtime.
      {"NoEmbeddingsTensor",
       safetensors_file(nlohmann::json{{"table", {{"dtype", "F32"}, {"shape", {rows, 4}},
                                                  {"data_offsets", {0, good}}}}}.dump(), good)},
      {"HalfPrecision",
       tensor({{"dtype", "F16"}, {"shape", {rows, 8}}, {"data_offsets", {0, good}}})},
      {"RowsDisagreeWithVocabulary", safetensors_file(embeddings_header(rows + 1, 4), (rows + 1) * 16)},
      {"OneDimensional", tensor({{"dtype", "F32"}, {"shape", {rows * 4}}, {"data_offsets", {0, good}}})},
      {"ZeroWidth", tensor({{"dtype", "F32"}, {"shape", {rows, 0}}, {"data_offsets", {0, 0}}})},
      {"DeeplyNestedHeader", safetensors_file(std::string(1 << 20, '['), good)},
      {"NestedMetadata",
       safetensors_file("{\"__metadata__\": {\"a\": {\"b\": [1]}}}", good)},
      {"NaNInEmbeddings", [&] {
         // 100 floats fill the 25x4 table. Index 7 is row 1, column 3.
         std::vector<float> values(rows * 4, 0.5f);
         values[7] = std::nanf("");
         return safetensors_file(embeddings_header(rows, 4), good, values);
       }()},
      {"InfinityInEmbeddings", [&] {
         std::vector<float> values(rows * 4, 0.5f);
         // The last element of the last row, so the check must cover the whole table and not only
         // its start.
         values[rows * 4 - 1] = -INFINITY;
         return safetensors_file(embeddings_header(rows, 4), good, values);
       }()},
      {"NaNInWeights", [&] {
         // 125 floats: 100 for the table, then 25 weights from byte 400. Index 103 is the fourth
         // weight.
         std::vector<float> values(rows * 5, 1.0f);
         values[rows * 4 + 3] = std::nanf("");
         return safetensors_file(
             nlohmann::json{{"embeddings", {{"dtype", "F32"}, {"shape", {rows, 4}},
                                            {"data_offsets", {0, good}}}},
                            {"weights", {{"dtype", "F32"}, {"shape", {rows}},
                                         {"data_offsets", {good, good + rows * 4}}}}}
                 .dump(),
             good + rows * 4, values);
       }()},
      {"WeightsOfWrongLength",
       safetensors_file(nlohmann::json{{"embeddings", {{"dtype", "F32"}, {"shape", {rows, 4}},
                                                       {"data_offsets", {0, good}}}},
                                       {"weights", {{"dtype", "F32"}, {"shape", {rows - 1}},
                                                    {"data_offsets", {0, (rows - 1) * 4}}}}}
                            .dump(),
                        good)},
  };
}

class BadSafetensors : public ::testing::TestWithParam<BadSafetensorsCase> {};

// The tokenizer and config are valid, so the weights file is the only thing at fault. The error
// must have the ModelLoad kind and name model.safetensors.
TEST_P(BadSafetensors, LoadFailsWithoutCrashing) {
  const auto tok = bytes_of(tokenizer_json().dump());
  const auto config = bytes_of(R"({"normalize": true})");
  auto m = StaticModel::load(tok, GetParam().file, config);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().kind(), QuorbinDbError::Kind::ModelLoad);
  EXPECT_NE(m.error().text().find("model.safetensors"), std::string::npos) << m.error().text();
}

INSTANTIATE_TEST_SUITE_P(SafetensorsFile, BadSafetensors, ::testing::ValuesIn(bad_safetensors_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SafetensorsFile, ReadsTensorsAndSkipsMetadata) {
  // Tensor a holds 1 to 4 in bytes 0 to 16, and b holds 5 and 6 in bytes 16 to 24. __metadata__ is
  // not a tensor, so the parsed map has exactly two entries.
  const std::vector<float> values = {1, 2, 3, 4, 5, 6};
  const std::string header = nlohmann::json{
      {"__metadata__", {{"format", "pt"}}},
      {"a", {{"dtype", "F32"}, {"shape", {2, 2}}, {"data_offsets", {0, 16}}}},
      {"b", {{"dtype", "F32"}, {"shape", {2}}, {"data_offsets", {16, 24}}}}}.dump();
  const auto file = safetensors_file(header, 24, values);
  auto parsed = parse_safetensors(file);
  ASSERT_TRUE(parsed.ok()) << parsed.error().display();
  ASSERT_EQ(parsed->size(), 2u);
  const TensorView& b = parsed->at("b");
  EXPECT_EQ(b.shape, std::vector<uint64_t>{2});
  float got[2];
  // b.data is raw bytes; its 8 bytes are the two little-endian floats.
  std::memcpy(got, b.data.data(), 8);
  EXPECT_EQ(got[0], 5.0f);
  EXPECT_EQ(got[1], 6.0f);
}

TEST(SafetensorsFile, DamagedFilesNeverCrash) {
  // Truncations and byte flips in the length field and header of a valid
  // file: each load either succeeds or reports an error (CI runs this under
  // the sanitizers).
  const size_t rows = kVocab.size();
  const std::string header = nlohmann::json{
      {"embeddings", {{"dtype", "F32"}, {"shape", {rows, 4}}, {"data_offsets", {0, rows * 16}}}},
      {"weights", {{"dtype", "F32"}, {"shape", {rows}}, {"data_offsets", {rows * 16, rows * 20}}}}}
      .dump();
  // A 25x4 table followed by 25 weights makes 500 data bytes, all zero. This is enough for a valid
  // load.
  const auto original = safetensors_file(header, rows * 20);
  const auto tok = bytes_of(tokenizer_json().dump());
  const auto config = bytes_of("{}");
  ASSERT_TRUE(StaticModel::load(tok, original, config).ok());
  const size_t header_end = 8 + header.size();
  // Every prefix through the length field, the header and the first 8 data bytes is tried one byte
  // at a time, then every 64th byte after that. The file holds exactly its tensors, so any shorter
  // prefix must fail.
  for (size_t cut = 0; cut < original.size(); cut += (cut < header_end + 8 ? 1 : 64))
    EXPECT_FALSE(StaticModel::load(tok, std::span(original).first(cut), config).ok()) << cut;
  // Fixed seed 7, so the same corruptions repeat on every run.
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    std::vector<uint8_t> file = original;
    const int flips = 1 + static_cast<int>(rng() % 3);
    // One to three random positions within the length field and header get random bytes. A load
    // that still succeeds must then give vectors of the model's own dimension.
    for (int f = 0; f < flips; ++f) file[rng() % header_end] = static_cast<uint8_t>(rng());
    auto m = StaticModel::load(tok, file, config);
    if (m.ok()) {
      EXPECT_EQ((*m)->encode("hello world").size(), (*m)->dim());
    }
  }
}

// ---- Model ----

TEST(StaticModel, MeanOfWeightedRowsThenNormalised) {
  // A 25x2 table with hello at row 5 = (1,0) and world at row 6 = (0,1). All weights are 1 except
  // world's, which is 3.
  const size_t rows = kVocab.size();
  std::vector<float> table(rows * 2, 0.0f);
  table[5 * 2 + 0] = 1.0f;  // hello -> (1, 0)
  table[6 * 2 + 1] = 1.0f;  // world -> (0, 1)
  std::vector<float> weights(rows, 1.0f);
  weights[6] = 3.0f;
  std::vector<float> data = table;
  data.insert(data.end(), weights.begin(), weights.end());
  const std::string header = nlohmann::json{
      {"embeddings", {{"dtype", "F32"}, {"shape", {rows, 2}}, {"data_offsets", {0, rows * 8}}}},
      {"weights", {{"dtype", "F32"}, {"shape", {rows}}, {"data_offsets", {rows * 8, rows * 12}}}}}
      .dump();
  const auto weights_file = safetensors_file(header, rows * 12, data);
  const auto tok = bytes_of(tokenizer_json().dump());

  auto normalised = StaticModel::load(tok, weights_file, bytes_of(R"({"normalize": true})"));
  ASSERT_TRUE(normalised.ok()) << normalised.error().display();
  // zebra is unknown and adds nothing. The weighted rows sum to 1*(1,0) + 3*(0,1) = (1,3), which
  // normalises to (1,3)/sqrt(10).
  auto v = (*normalised)->encode("hello world zebra");
  EXPECT_NEAR(v[0], 1.0 / std::sqrt(10.0), 1e-6);
  EXPECT_NEAR(v[1], 3.0 / std::sqrt(10.0), 1e-6);

  // Without "normalize" the mean is returned as it is.
  auto plain = StaticModel::load(tok, weights_file, bytes_of("{}"));
  ASSERT_TRUE(plain.ok());
  // Without normalising, the weighted sum (1,3) is divided by the token count 2, giving (0.5,1.5).
  // So the mean divides by the number of tokens, not by the sum of the weights.
  v = (*plain)->encode("hello world");
  EXPECT_FLOAT_EQ(v[0], 0.5f);
  EXPECT_FLOAT_EQ(v[1], 1.5f);
}

TEST(StaticModel, BadConfigIsALoadError) {
  const size_t rows = kVocab.size();
  const auto tok = bytes_of(tokenizer_json().dump());
  const auto weights = safetensors_file(embeddings_header(rows, 4), rows * 16);
  // Empty text, an array, a non-boolean normalize, and a hidden_dim of 8 beside a table 4 wide
  // must each fail with the ModelLoad kind.
  for (std::string_view config : {"", "[]", R"({"normalize": "yes"})", R"({"hidden_dim": 8})"}) {
    auto m = StaticModel::load(tok, weights, bytes_of(config));
    ASSERT_FALSE(m.ok()) << config;
    EXPECT_EQ(m.error().kind(), QuorbinDbError::Kind::ModelLoad);
  }
}

// Model files are read only as far as their header allows: a length field,
// offsets or a tail beyond what the tensors need cost no reading.
class ModelDir : public ::testing::Test {
 protected:
  // Each ModelDir test starts with a valid tokenizer.json and config.json, so only
  // model.safetensors varies between tests.
  void SetUp() override {
    write("tokenizer.json", bytes_of(tokenizer_json().dump()));
    write("config.json", bytes_of(R"({"normalize": true})"));
  }
  // std::ofstream without append truncates, so each call replaces the named file in the temporary
  // directory.
  void write(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::ofstream out(dir_.file(name), std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // Grows a file with a hole: gigabytes that take no disk and no time to make.
  void grow(const std::string& name, uintmax_t size) { std::filesystem::resize_file(dir_.file(name), size); }
  // The path of the weights file that load_dir's errors name and that read_safetensors is given
  // directly.
  std::string weights() const { return dir_.file("model.safetensors"); }

  quorbindb::testing::TempDir dir_;
};

TEST_F(ModelDir, LengthFieldBeyondTheLimitIsRefusedBeforeTheHeaderIsRead) {
  std::vector<uint8_t> first8(8, 0);
  // The file is grown to 3 GiB, still far short of 2^40, so the refusal quotes 1099511627776
  // without the header being read.
  first8[5] = 1;  // 2^40
  write("model.safetensors", first8);
  grow("model.safetensors", uintmax_t{3} << 30);
  auto m = StaticModel::load_dir(dir_.file(""));
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().text(), "model.safetensors: header length 1099511627776 exceeds the file");
}

// A file of zeros has a length field of 0, so the header is empty text, which is not a JSON
// object.
TEST_F(ModelDir, SparseFileOfZerosIsRefusedAtItsHeader) {
  write("model.safetensors", {});
  grow("model.safetensors", uintmax_t{3} << 30);
  auto m = StaticModel::load_dir(dir_.file(""));
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().text(), "model.safetensors: header is not a JSON object");
}

TEST_F(ModelDir, OffsetsPastTheFileAreRefusedBeforeTheDataIsRead) {
  const size_t rows = kVocab.size();
  // A header that asks for 2^20 columns of a file that holds far fewer bytes.
  write("model.safetensors", safetensors_file(embeddings_header(rows, 1 << 20), 64));
  auto m = StaticModel::load_dir(dir_.file(""));
  ASSERT_FALSE(m.ok());
  EXPECT_NE(m.error().text().find("outside the 64-byte data"), std::string::npos)
      << m.error().text();
}

// Bytes this process has read from files so far (Linux: rchar of /proc/self/io).
uint64_t bytes_read_so_far() {
  // Reads "key: value" pairs until rchar appears. Returns 0 when the file or the key is not found.
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

// Tensors the header declares in a shape the vocabulary does not fit (too
// many rows, a second dtype) are refused before their data is read, however
// much of it the file holds.
TEST_F(ModelDir, TensorsNotOfTheVocabularyAreRefusedBeforeTheDataIsRead) {
  const size_t rows = kVocab.size();
  // 2^18 floats at 4 bytes each make each row 1 MiB, so reading even one row would exceed the 1
  // MiB bound checked below.
  const size_t dim = size_t{1} << 18;  // 1 MiB a row
  const std::vector<std::pair<std::string, std::string>> cases = {
      {embeddings_header(rows + 1, dim), "embeddings must have shape"},
      {nlohmann::json{{"embeddings",
                       {{"dtype", "F64"}, {"shape", {rows, dim}}, {"data_offsets", {0, rows * dim * 8}}}}}
           .dump(),
       "embeddings has dtype F64"},
  };
  for (const auto& [header, refusal] : cases) {
    write("model.safetensors", safetensors_file(header, 0));
    // The file is grown to hold 26 rows of F64 (26 MiB), more than either header asks for. The
    // refusal must therefore come from shape or dtype, not from the file being short.
    grow("model.safetensors", 8 + header.size() + (rows + 1) * dim * 8);
    const uint64_t before = bytes_read_so_far();
    auto m = StaticModel::load_dir(dir_.file(""));
    const uint64_t read = bytes_read_so_far() - before;
    ASSERT_FALSE(m.ok());
    EXPECT_NE(m.error().text().find(refusal), std::string::npos) << m.error().text();
    // Under 1 MiB read is less than one row of data, which shows the refusal came from the header
    // alone.
    EXPECT_LT(read, uint64_t{1} << 20) << refusal;
  }
}

// A valid model file may hold tensors the model has no use for. Wherever a
// large one lies among the tensors the model reads, its bytes (a hole here)
// are not read, and the model embeds as the same file without it does.
struct UnusedTensorCase {
  const char* name;
  std::vector<std::string> order;  // the tensors by their place in the data
};

class UnusedTensor : public ModelDir, public ::testing::WithParamInterface<UnusedTensorCase> {
 protected:
  // 512 MiB of declared F32 data that no model tensor uses.
  static constexpr uint64_t kUnusedBytes = uint64_t{512} << 20;
  static constexpr size_t kDim = 4;

  void SetUp() override {
    ModelDir::SetUp();
    // Fixed seed 11. Table values lie in [-1,1), and row weights are 0.75 + value/4, which lies in
    // [0.5,1.0).
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    table_.resize(rows_ * kDim);
    for (float& v : table_) v = value(rng);
    row_weights_.resize(rows_);
    for (float& v : row_weights_) v = 0.75f + value(rng) / 4;
  }

  // A header of the tensors laid out in `order`, and where each begins.
  struct Layout {
    std::string header;
    std::map<std::string, uint64_t> at;
    uint64_t data_bytes = 0;
  };
  // Places the named tensors back to back as F32. For the order embeddings, weights, unused this
  // gives embeddings at bytes 0 to 400, weights at 400 to 500, and unused at 500 onward for 512
  // MiB.
  Layout layout(const std::vector<std::string>& order) const {
    const std::map<std::string, std::pair<nlohmann::json, uint64_t>> declared = {
        {"embeddings", {nlohmann::json::array({rows_, kDim}), table_.size() * 4}},
        {"weights", {nlohmann::json::array({rows_}), rows_ * 4}},
        {"unused", {nlohmann::json::array({kUnusedBytes / 4}), kUnusedBytes}}};
    nlohmann::json header = nlohmann::json::object();
    Layout out;
    for (const std::string& name : order) {
      const auto& [shape, size] = declared.at(name);
      const uint64_t begin = out.data_bytes;
      header[name] = {{"dtype", "F32"}, {"shape", shape}, {"data_offsets", {begin, begin + size}}};
      out.at[name] = begin;
      out.data_bytes += size;
    }
    out.header = header.dump();
    return out;
  }

  // model.safetensors with the unused tensor's range left a hole.
  void write_with_unused(const std::vector<std::string>& order) {
    // Writes the header, then seeks to each used tensor's offset past the header. The unused range
    // is never written, so it stays a hole.
    const Layout l = layout(order);
    const auto head = safetensors_file(l.header, 0);
    {
      std::ofstream out(weights(), std::ios::binary);
      const auto put = [&](uint64_t offset, const void* bytes, size_t size) {
        out.seekp(static_cast<std::streamoff>(offset));
        out.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(size));
      };
      put(0, head.data(), head.size());
      put(head.size() + l.at.at("embeddings"), table_.data(), table_.size() * 4);
      put(head.size() + l.at.at("weights"), row_weights_.data(), rows_ * 4);
    }
    // When unused lies last, the writes stop before it. Resizing to header plus all data gives the
    // file the full length the header declares.
    grow("model.safetensors", head.size() + l.data_bytes);
  }

  // The same model in a file of its two tensors alone.
  std::vector<uint8_t> without_unused() const {
    // The same table and weights, concatenated in the embeddings-then-weights layout with no third
    // tensor.
    std::vector<float> values = table_;
    values.insert(values.end(), row_weights_.begin(), row_weights_.end());
    const Layout l = layout({"embeddings", "weights"});
    return safetensors_file(l.header, l.data_bytes, values);
  }

  const size_t rows_ = kVocab.size();
  std::vector<float> table_, row_weights_;
};

TEST_P(UnusedTensor, IsNotReadAndTheModelEmbedsAsWithoutIt) {
  write_with_unused(GetParam().order);
  const uint64_t before = bytes_read_so_far();
  auto m = StaticModel::load_dir(dir_.file(""));
  const uint64_t read = bytes_read_so_far() - before;
  ASSERT_TRUE(m.ok()) << m.error().display();
  // Less than 1 MiB was read from a file that declares over 512 MiB, so the unused range was
  // skipped.
  EXPECT_LT(read, uint64_t{1} << 20);

  auto plain = StaticModel::load(bytes_of(tokenizer_json().dump()), without_unused(),
                                 bytes_of(R"({"normalize": true})"));
  ASSERT_TRUE(plain.ok()) << plain.error().display();
  // The vectors must match exactly, float for float, with the plain two-tensor file.
  for (std::string_view text : {"hello world", "the cats!", "unaffable cafe", "naive i"})
    EXPECT_EQ((*m)->encode(text), (*plain)->encode(text)) << text;
}

INSTANTIATE_TEST_SUITE_P(
    ModelDir, UnusedTensor,
    ::testing::Values(
        UnusedTensorCase{"AfterTheModelsTensors", {"embeddings", "weights", "unused"}},
        UnusedTensorCase{"BeforeTheModelsTensors", {"unused", "embeddings", "weights"}},
        UnusedTensorCase{"BetweenTheModelsTensors", {"embeddings", "unused", "weights"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Tensors the model does not read are checked as the others are: a header
// that lies about any of them is refused.
TEST_F(ModelDir, UnusedTensorPastTheFileIsRefused) {
  const size_t rows = kVocab.size();
  // used is 400 bytes. The unused tensor claims 4 MiB past the end of a data section that holds
  // only those 400 bytes.
  const size_t used = rows * 16;
  const std::string header = nlohmann::json{
      {"embeddings", {{"dtype", "F32"}, {"shape", {rows, 4}}, {"data_offsets", {0, used}}}},
      {"unused",
       {{"dtype", "F32"}, {"shape", {1 << 20}}, {"data_offsets", {used, used + (4 << 20)}}}}}
      .dump();
  write("model.safetensors", safetensors_file(header, used));
  auto m = StaticModel::load_dir(dir_.file(""));
  ASSERT_FALSE(m.ok());
  EXPECT_NE(m.error().text().find("tensor unused data_offsets"), std::string::npos)
      << m.error().text();
}

TEST_F(ModelDir, BytesPastTheLastTensorAreNotRead) {
  const size_t rows = kVocab.size();
  std::vector<float> values(rows * 4, 0.25f);
  const auto file = safetensors_file(embeddings_header(rows, 4), rows * 16, values);
  write("model.safetensors", file);
  grow("model.safetensors", uintmax_t{3} << 30);
  // Only the requested names are read, and a name that is absent from the file is left out of the
  // result rather than reported as an error.
  constexpr std::array<std::string_view, 2> names = {"embeddings", "weights"};
  auto read = read_safetensors(weights(), names);
  ASSERT_TRUE(read.ok()) << read.error().display();
  ASSERT_EQ(read->size(), 1u);  // the file has no weights
  const Tensor& embeddings = read->at("embeddings");
  EXPECT_EQ(embeddings.dtype, "F32");
  EXPECT_EQ(embeddings.shape, (std::vector<uint64_t>{rows, 4}));
  // The data must equal the 400 table bytes written after the header, not anything from the
  // zero-filled tail added by grow.
  EXPECT_EQ(embeddings.data, std::vector<uint8_t>(file.end() - rows * 16, file.end()));
  auto m = StaticModel::load_dir(dir_.file(""));
  ASSERT_TRUE(m.ok()) << m.error().display();
  // Encoding one known word gives a vector as wide as the table, 4.
  EXPECT_EQ((*m)->encode("hello").size(), 4u);
}

TEST(StaticModel, LoadDirReportsMissingFiles) {
  auto m = StaticModel::load_dir("/nonexistent/quorbindb-model");
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().kind(), QuorbinDbError::Kind::ModelLoad);
}

// ---- The built-in model ----

const StaticModel& builtin() {
  // Static, so the built-in model is loaded once and shared by all BuiltinModel tests. A load
  // failure is reported with its failure text.
  static const ModelOutcome outcome = load_builtin_model();
  EXPECT_TRUE(outcome.model) << outcome.failure;
  return *outcome.model;
}

// Accumulates in double, so float rounding does not blur the unit-length and zero checks.
double norm(const std::vector<float>& v) {
  double s = 0;
  for (float x : v) s += static_cast<double>(x) * x;
  return std::sqrt(s);
}

// The cosine is the dot product over the product of the norms. It assumes a and b have the same
// size and non-zero norms.
double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  double dot = 0;
  for (size_t i = 0; i < a.size(); ++i) dot += static_cast<double>(a[i]) * b[i];
  return dot / (norm(a) * norm(b));
}

TEST(BuiltinModel, FilesAreLinkedInTheirOrder) {
  // The built-in files come in a fixed order, and builtin_model_file of an unlisted name returns
  // empty bytes.
  const auto files = builtin_model_files();
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[0].name, "model.safetensors");
  EXPECT_EQ(files[1].name, "tokenizer.json");
  EXPECT_EQ(files[2].name, "config.json");
  EXPECT_EQ(files[3].name, "modules.json");
  EXPECT_EQ(files[0].bytes.size(), 7559256u);
  EXPECT_EQ(files[0].bytes[0], 80);  // header length, little-endian
  for (const auto& f : files) EXPECT_FALSE(f.bytes.empty()) << f.name;
  EXPECT_TRUE(builtin_model_file("vocab.txt").empty());
}

TEST(BuiltinModel, VocabularyAndShape) {
  const StaticModel& m = builtin();
  EXPECT_EQ(m.dim(), 64u);
  EXPECT_TRUE(m.normalize());
  const auto& tok = m.tokenizer();
  // 29528 tokens, with the five specials at ids 0 to 4 and [UNK] at id 1.
  ASSERT_EQ(tok.vocab_size(), 29528u);
  const char* specials[] = {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(tok.token(i), specials[i]);
  EXPECT_EQ(tok.unk_id(), 1);
  EXPECT_EQ(m.max_chars(), 3072u);
}

TEST(BuiltinModel, VectorsAreUnitLengthOrZero) {
  const StaticModel& m = builtin();
  for (std::string_view text : {"hello", "The cat sat on the mat.", "中文", "naïve café"}) {
    const auto v = m.encode(text);
    ASSERT_EQ(v.size(), 64u);
    EXPECT_NEAR(norm(v), 1.0, 1e-5) << text;
  }
  // Empty text, whitespace, emoji outside the vocabulary, and a literal "[UNK]" (matched as the
  // special unknown token) leave no known tokens, so the result is all zeros and not normalised.
  for (std::string_view text : {"", "   ", "\U0001F600\U0001F600", "[UNK]"}) {
    const auto v = m.encode(text);
    ASSERT_EQ(v.size(), 64u);
    EXPECT_EQ(norm(v), 0.0) << text;
  }
}

TEST(BuiltinModel, SimilarSentencesAreCloserThanUnrelatedOnes) {
  const StaticModel& m = builtin();
  const auto cat = m.encode("The cat sits on the mat.");
  const auto kitten = m.encode("A kitten is resting on a rug.");
  const auto stocks = m.encode("Stock markets fell sharply today.");
  const auto shares = m.encode("Investors sold shares as the market dropped.");
  // Related sentences must beat unrelated ones by at least 0.2 of cosine, not just win narrowly.
  EXPECT_GT(cosine(cat, kitten), cosine(cat, stocks) + 0.2);
  EXPECT_GT(cosine(cat, kitten), cosine(cat, shares) + 0.2);
  EXPECT_GT(cosine(stocks, shares), cosine(stocks, kitten) + 0.2);
}

TEST(BuiltinModel, OnlyTheFirst3072CharactersAndFirst512TokensCount) {
  const StaticModel& m = builtin();
  // Words over 100 characters are unknown and dropped, so they fill the cut
  // without using up the 512 tokens.
  std::string filler;
  // Each filler word is 101 'z' plus a space, 102 characters, so 30 of them make 3060.
  for (int i = 0; i < 30; ++i) filler += std::string(101, 'z') + " ";  // 3,060 characters
  const std::string head = filler + "hello world ";                       // 3,072
  // Anything after character 3072 is ignored, so the appended ending changes nothing.
  EXPECT_EQ(m.encode(head + "completely different ending about finance"), m.encode(head));
  // Swapping "hello world " for words inside the cut does change the vector, which shows the
  // head's words are counted.
  EXPECT_NE(m.encode(filler + "kitten puppy"), m.encode(head));
  // The cut counts characters, not bytes: words after byte 3,072 but before
  // character 3,072 still count.
  std::string accented;
  for (int i = 0; i < 21; ++i) {
    // Each 120-character word is over the limit, so it is unknown and dropped. With its space,
    // each word is 121 characters and 241 bytes; 21 of them give 2541 characters and 5061 bytes.
    for (int k = 0; k < 120; ++k) accented += "é";
    accented += " ";
  }  // 2,541 characters, 5,061 bytes
  EXPECT_NE(m.encode(accented + "finance money stock bank"),
            m.encode(accented + "kitten puppy cat dog"));
  // More than 512 known tokens within the cut: only the first 512 are averaged.
  std::string many;
  // 512 single-letter words, each a known token, fill the token cap exactly.
  for (int i = 0; i < 512; ++i) many += "a ";
  const auto first = m.token_ids(many + "finance bank money stock");
  EXPECT_EQ(first.size(), 512u);
  EXPECT_EQ(m.encode(many + "finance bank money stock"), m.encode(many));
  // Unknown tokens are dropped before the 512 are counted.
  std::string unknown_first;
  // 100 emoji plus spaces are 200 characters, inside the cut. Being unknown, they are dropped
  // before counting, so the 512 "a" tokens still all fit.
  for (int i = 0; i < 100; ++i) unknown_first += "\U0001F600 ";
  EXPECT_EQ(m.token_ids(unknown_first + many), m.token_ids(many));
}

TEST(BuiltinModel, BatchEqualsSingleEncodings) {
  const StaticModel& m = builtin();
  const std::vector<std::string> texts = {"first text", "", "second, different text", "中文"};
  // The batch must give one vector per text, equal to encoding each text alone; an empty batch
  // gives an empty result.
  const auto batch = m.encode_batch(texts);
  ASSERT_EQ(batch.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(batch[i], m.encode(texts[i]));
  EXPECT_TRUE(m.encode_batch({}).empty());
}

}  // namespace
}  // namespace quorbindb::embedder

// ---- BundledEmbedder and its cell ----

namespace quorbindb {
namespace {

// The dimension is known without loading, so asking for it leaves the cell not done.
TEST(BundledEmbedder, DimDoesNotLoad) {
  BundledEmbedder e;
  EXPECT_EQ(e.dim(), 64u);
  EXPECT_FALSE(e.cell()->done());
}

TEST(BundledEmbedder, EmbedsWithTheBuiltInModel) {
  BundledEmbedder e;
  // The first embed call runs the loader, after which the cell reports done.
  auto v = e.embed("hello world");
  ASSERT_TRUE(v.ok()) << v.error().display();
  EXPECT_EQ(v->size(), 64u);
  EXPECT_TRUE(e.cell()->done());
  auto batch = e.embed_batch(std::vector<std::string>{"hello world", ""});
  ASSERT_TRUE(batch.ok());
  ASSERT_EQ(batch->size(), 2u);
  EXPECT_EQ((*batch)[0], *v);
  // Empty text gives 64 zeros, matching the model's output for text with no known tokens.
  EXPECT_EQ((*batch)[1], std::vector<float>(64, 0.0f));
  auto empty = e.embed_batch({});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST(LazyModelCell, FailureIsKeptAndReturnedToEveryCall) {
  std::atomic<int> runs{0};
  // The initialiser returns no model plus a message. The embedder reports it with the Inference
  // kind and the message unchanged.
  auto cell = std::make_shared<LazyModelCell>([&] {
    ++runs;
    return ModelOutcome{nullptr, "static embedding runtime: broken"};
  });
  BundledEmbedder e(cell);
  for (int i = 0; i < 3; ++i) {
    auto v = e.embed("x");
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().kind(), QuorbinDbError::Kind::Inference);
    EXPECT_EQ(v.error().text(), "static embedding runtime: broken");
    auto b = e.embed_batch(std::vector<std::string>{"x"});
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error().text(), "static embedding runtime: broken");
  }
  // Three rounds of embed and embed_batch, six calls in all, ran the initialiser only once; the
  // failure is kept, not retried.
  EXPECT_EQ(runs.load(), 1);
}

TEST(LazyModelCell, ConcurrentFirstCallsRunTheInitialiserOnce) {
  std::atomic<int> runs{0};
  auto cell = std::make_shared<LazyModelCell>([&] {
    ++runs;
    // The 20 ms pause keeps the first load running while the other threads arrive, so they must
    // wait on it rather than start their own.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return load_builtin_model();
  });
  const BundledEmbedder e(cell);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (e.embed("concurrent text").ok()) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs.load(), 1);
  // All eight threads get a working model from the single load.
  EXPECT_EQ(ok.load(), 8);
}

TEST(LazyModelCell, EachEmbedderGetsItsOwnCell) {
  // Default-constructed embedders each own a separate cell, so loading through a leaves b's cell
  // not done.
  BundledEmbedder a, b;
  ASSERT_TRUE(a.embed("x").ok());
  EXPECT_FALSE(b.cell()->done());
  EXPECT_NE(a.cell(), b.cell());
}

}  // namespace
}  // namespace quorbindb
