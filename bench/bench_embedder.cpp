// Texts per second of the built-in static embedding model, one thread.
//   bench_embedder [--texts FILE.json] [--seconds S] [--json]
// Without --texts it times three generated sets (short, medium and long texts);
// with it, the JSON list of strings in FILE, so other encoders can be timed
// on exactly the same texts. --json prints one JSON object per line instead.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "core/embedder/default.h"

using quorbindb::embedder::StaticModel;

namespace {

// Builds count texts of exactly `words` words each from a fixed vocabulary that includes accented
// and CJK words, so multibyte UTF-8 is exercised; the seed makes each set identical across runs.
std::vector<std::string> generated(size_t count, size_t words, uint32_t seed) {
  static const char* kWords[] = {
      "the",     "memory", "agent",   "recalled", "meeting", "with",   "Alice",   "about",
      "project", "budget", "résumé",  "café",     "Tuesday", "deploy", "server",  "failed",
      "because", "of",     "a",       "timeout",  "and",     "we",     "decided", "to",
      "retry",   "later",  "北京",    "東京",     "naïve",   "42",     "2024-05-01", "!",
      "user",    "prefers", "dark",   "mode",     "coffee",  "tea",    "Python",  "Rust"};
  std::mt19937 rng(seed);
  std::uniform_int_distribution<size_t> pick(0, std::size(kWords) - 1);
  std::vector<std::string> out;
  for (size_t i = 0; i < count; ++i) {
    std::string t;
    for (size_t w = 0; w < words; ++w) {
      // No separator precedes the first word; after that, roughly one gap in eleven is ", " and
      // the rest are single spaces, and every text ends with a period.
      if (w) t += (rng() % 11 == 0) ? ", " : " ";
      t += kWords[pick(rng)];
    }
    out.push_back(t + ".");
  }
  return out;
}

// Encodes the whole set again and again until at least `seconds` have passed; the do-while runs at
// least once even when seconds is zero or negative, and the rate is texts encoded divided by the
// measured time.
void run(const StaticModel& m, const char* label, const std::vector<std::string>& texts,
         double seconds, bool json) {
  size_t bytes = 0;
  for (const auto& t : texts) bytes += t.size();
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  size_t done = 0;
  float sink = 0;
  do {
    // Summing the first component of every vector keeps the encoding results in use; comparing the
    // sum with 12345 turns it into a 0 or 1 that is printed instead of the float itself.
    for (const auto& v : m.encode_batch(texts)) sink += v[0];
    done += texts.size();
  } while (std::chrono::duration<double>(clock::now() - start).count() < seconds);
  const double elapsed = std::chrono::duration<double>(clock::now() - start).count();
  // The JSON line carries the same figures as the text line; avg_bytes counts UTF-8 bytes, not
  // characters.
  if (json) {
    std::printf("%s\n", nlohmann::json{{"set", label},
                                        {"texts", texts.size()},
                                        {"avg_bytes", static_cast<double>(bytes) / texts.size()},
                                        {"texts_per_s", done / elapsed},
                                        {"us_per_text", 1e6 * elapsed / done},
                                        {"sink", sink == 12345.0f ? 1 : 0}}
                             .dump()
                             .c_str());
    return;
  }
  std::printf("%-8s %6zu texts, %7.0f bytes avg: %10.0f texts/s  %8.2f us/text  (%g)\n", label,
              texts.size(), static_cast<double>(bytes) / texts.size(), done / elapsed,
              1e6 * elapsed / done, sink == 12345.0f ? 1.0 : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  std::string texts_file;
  double seconds = 2.0;
  bool json = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--texts" && i + 1 < argc) texts_file = argv[++i];
    else if (a == "--seconds" && i + 1 < argc) seconds = std::stod(argv[++i]);
    else if (a == "--json") json = true;
    else {
      std::fprintf(stderr, "usage: bench_embedder [--texts FILE.json] [--seconds S] [--json]\n");
      return 2;
    }
  }

  // Model loading is timed on its own and reported before any throughput.
  const auto t0 = std::chrono::steady_clock::now();
  const quorbindb::ModelOutcome o = quorbindb::load_builtin_model();
  if (!o.model) {
    std::fprintf(stderr, "%s\n", o.failure.c_str());
    return 1;
  }
  const double load_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  if (json) std::printf("%s\n", nlohmann::json{{"model_load_ms", load_ms}}.dump().c_str());
  else std::printf("model load: %.1f ms\n", load_ms);

  if (!texts_file.empty()) {
    std::ifstream in(texts_file);
    // An unreadable file gives an empty body, which fails to parse and is reported as not a JSON
    // list.
    const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Passing false disables exceptions, so bad JSON comes back as a discarded value instead of
    // throwing.
    const auto j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_array()) {
      std::fprintf(stderr, "%s: not a JSON list of strings\n", texts_file.c_str());
      return 2;
    }
    std::vector<std::string> texts;
    // Non-string elements of the list are skipped without notice.
    for (const auto& t : j)
      if (t.is_string()) texts.push_back(t.get<std::string>());
    run(*o.model, "file", texts, seconds, json);
    return 0;
  }
  // 10,000 × 12, 2,000 × 60 and 200 × 600 words are all 120,000 words per set, so the three sets
  // differ in text length rather than in total text.
  run(*o.model, "short", generated(10000, 12, 1), seconds, json);
  run(*o.model, "medium", generated(2000, 60, 2), seconds, json);
  run(*o.model, "long", generated(200, 600, 3), seconds, json);
  return 0;
}
