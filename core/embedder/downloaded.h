// DownloadedEmbedder: a larger static embedding model that the library does not
// carry. The first fetch of a name downloads its release archive over HTTPS,
// checks it against a pinned SHA-256 digest, unpacks it into the per-user cache
// folder and loads it; later fetches load straight from the cache.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/embedder/embedder.h"
#include "core/embedder/static_model.h"

namespace quorbindb {

namespace downloaded {

// One model the library knows by name.
struct ModelSpec {
  std::string_view name;     // matched exactly, letter case included
  std::size_t dim;           // length of every vector it produces
  std::string_view archive;  // file name of the release archive
  std::string_view tag;      // release tag
  std::string_view sha256;   // pinned digest of the archive, 64 lowercase hex
};

// Host and path in front of "/releases/download/<tag>/<archive>".
inline constexpr std::string_view kBaseUrl = "https://models.quorbindb.dev";
inline constexpr std::string_view kUserAgent = "quorbindb/0.7.7";
// Largest body accepted; well above the larger archive.
inline constexpr std::size_t kMaxArchiveBytes = std::size_t{512} << 20;

std::span<const ModelSpec> registry();
const ModelSpec* find_model(std::string_view name);

// `s` in double quotes, with quotes, backslashes and control characters escaped.
std::string quote(std::string_view s);

// $XDG_CACHE_HOME, else ~/.cache; none when neither can be named.
std::optional<std::filesystem::path> user_cache_dir();
// <cache dir>/quorbindb/models/<name>-<tag>
std::filesystem::path cache_root(const std::filesystem::path& cache_dir, const ModelSpec& spec);
// The four model files exist in `dir`, each with a size above zero.
bool cache_is_populated(const std::filesystem::path& dir);
// <base_url>/releases/download/<tag>/<archive>
std::string archive_url(std::string_view base_url, const ModelSpec& spec);

// Where a model's archive comes from. fetch() uses kBaseUrl and the registry's
// digest; tests point it at a local server instead.
struct ArchiveSource {
  std::string base_url;
  std::string sha256;
  std::string ca_file;  // extra trust anchors (PEM file); empty: the system's store
};

}  // namespace downloaded

class DownloadedEmbedder final : public Embedder {
 public:
  // Every failure is QuorbinDbError::InvalidInput.
  static Result<DownloadedEmbedder> fetch(std::string_view name);
  // fetch() with the archive taken from `source` instead of the fixed endpoint.
  // Not reachable from Python.
  static Result<DownloadedEmbedder> fetch_from(std::string_view name,
                                               const downloaded::ArchiveSource& source);

  DownloadedEmbedder(std::shared_ptr<const embedder::StaticModel> model, std::size_t dim)
      : model_(std::move(model)), dim_(dim) {}

  Result<std::vector<float>> embed(std::string_view text) const override;
  Result<std::vector<std::vector<float>>> embed_batch(
      std::span<const std::string> texts) const override;
  std::size_t dim() const override { return dim_; }

 private:
  std::shared_ptr<const embedder::StaticModel> model_;
  std::size_t dim_;
};

}  // namespace quorbindb
