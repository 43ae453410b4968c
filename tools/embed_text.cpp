// embed_text: reads a JSON list of texts on stdin and prints, as JSON, the
// vector of each text under the built-in model (or the model in --model DIR).
//   --ids      also print the ids each vector averages
//   --raw-ids  also print the tokenizer's ids for the whole text (no cut, no drops)
// Used to check the runtime against other encoders on the same files.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/embedder/default.h"
#include "core/embedder/static_model.h"

using quorbindb::embedder::StaticModel;

int main(int argc, char** argv) {
  std::string model_dir;
  bool ids = false, raw_ids = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--model" && i + 1 < argc) {
      model_dir = argv[++i];
    } else if (a == "--ids") {
      ids = true;
    } else if (a == "--raw-ids") {
      raw_ids = true;
    } else {
      std::fprintf(stderr, "usage: embed_text [--model DIR] [--ids] [--raw-ids] < texts.json\n");
      return 2;
    }
  }

  std::shared_ptr<const StaticModel> model;
  if (model_dir.empty()) {
    quorbindb::ModelOutcome o = quorbindb::load_builtin_model();
    if (!o.model) {
      std::fprintf(stderr, "%s\n", o.failure.c_str());
      return 1;
    }
    model = o.model;
  } else {
    auto loaded = StaticModel::load_dir(model_dir);
    if (!loaded.ok()) {
      std::fprintf(stderr, "%s\n", loaded.error().display().c_str());
      return 1;
    }
    model = loaded.value();
  }

  const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  const auto texts_json = nlohmann::json::parse(input, nullptr, false);
  if (texts_json.is_discarded() || !texts_json.is_array()) {
    std::fprintf(stderr, "stdin must hold a JSON list of strings\n");
    return 2;
  }
  std::vector<std::string> texts;
  for (const auto& t : texts_json) {
    if (!t.is_string()) {
      std::fprintf(stderr, "stdin must hold a JSON list of strings\n");
      return 2;
    }
    texts.push_back(t.get<std::string>());
  }

  nlohmann::json out = nlohmann::json::object();
  out["dim"] = model->dim();
  out["vectors"] = model->encode_batch(texts);
  if (ids) {
    auto& list = out["ids"] = nlohmann::json::array();
    for (const auto& t : texts) list.push_back(model->token_ids(t));
  }
  if (raw_ids) {
    auto& list = out["raw_ids"] = nlohmann::json::array();
    for (const auto& t : texts) list.push_back(model->tokenizer().encode(t));
  }
  std::cout << out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  return 0;
}
