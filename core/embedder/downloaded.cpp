/*
 * Fetches a named static embedding model into the user's cache folder and loads it. fetch_from
 * looks the name up in the fixed registry and resolves the cache root from XDG_CACHE_HOME, HOME or
 * the password database. Only when the root lacks one of the four model files does it call
 * download_into. That function reads the gzip tar over HTTPS into memory under a size cap and
 * compares its SHA-256 with the expected digest. It then unpacks only plain files and folders into
 * a per-process folder beside the root and renames that folder into place. Last, the loaded
 * model's width must equal the registry's dimension.
 */
#include "core/embedder/downloaded.h"

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>

#include "core/platform/crypto.h"
#include "core/platform/log.h"

namespace quorbindb {

namespace downloaded {

namespace {

namespace fs = std::filesystem;

constexpr const char* kLogTarget = "quorbindb::embedder::downloaded";
constexpr const char* kRuntime = "static embedding runtime: ";

// The digests are fixed when an archive is published on the endpoint. Until
// then they are all zeros, which no body hashes to, so a download is refused
// rather than trusted.
constexpr ModelSpec kRegistry[] = {
    {"potion-base-8M", 256, "potion-base-8M.tar.gz", "v0.1.0",
     "0000000000000000000000000000000000000000000000000000000000000000"},
    {"potion-base-32M", 512, "potion-base-32M.tar.gz", "v0.1.0",
     "0000000000000000000000000000000000000000000000000000000000000000"},
};

// A folder counts as populated only when each of these four files exists with a nonzero size.
constexpr std::array<const char*, 4> kModelFiles = {"model.safetensors", "tokenizer.json",
                                                    "config.json", "modules.json"};

// Every failure in this file, network and disk errors included, is reported as invalid_input.
QuorbinDbError fail(std::string text) { return QuorbinDbError::invalid_input(std::move(text)); }

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// An unset, empty or relative value yields nullopt, so user_cache_dir falls through to its next
// source.
std::optional<fs::path> absolute_env(const char* var) {
  const char* v = std::getenv(var);
  if (!v || !*v) return std::nullopt;
  fs::path p(v);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

std::optional<fs::path> passwd_home() {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when no size limit is known, and 16384 bytes are used then.
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found ||
      !found->pw_dir || !*found->pw_dir)
    return std::nullopt;
  fs::path p(found->pw_dir);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

// ---- HTTPS ----

void curl_init_once() {
  static std::once_flag once;
  // std::call_once makes concurrent first downloads run the global init only once per process.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

struct BodySink {
  std::vector<uint8_t> bytes;
  std::string failure;  // why the write callback stopped the transfer
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t len = size * n;
  // The cap test is written as a subtraction so it cannot overflow, since bytes.size() never
  // exceeds the cap. With a cap of 100, 90 bytes held and a chunk of 20, the test sees 20 > 10 and
  // stops.
  if (len > kMaxArchiveBytes - sink->bytes.size()) {
    sink->failure = "body exceeds " + std::to_string(kMaxArchiveBytes) + " bytes";
    // Returning anything other than len makes libcurl abort the transfer; failure records why, for
    // https_get to report.
    return 0;
  }
  try {
    sink->bytes.insert(sink->bytes.end(), data, data + len);
  } catch (const std::bad_alloc&) {
    sink->failure = "out of memory";
    return 0;
  }
  return len;
}

Result<std::vector<uint8_t>> https_get(const std::string& url, const std::string& ca_file) {
  curl_init_once();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return fail("download " + url + ": could not start the HTTP client");

  BodySink sink;
  try {
    // Reserving 64 MiB up front avoids repeated reallocation for typical bodies; a failed reserve
    // is reported, not thrown.
    sink.bytes.reserve(std::size_t{64} << 20);
  } catch (const std::bad_alloc&) {
    return fail("read body: out of memory");
  }
  // libcurl writes its detailed message here, so the buffer must outlive curl_easy_perform.
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_USERAGENT, kUserAgent.data());  // a literal: NUL-terminated
  // HTTPS only, redirects included; release downloads are usually redirected.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // Both the peer certificate and the host name are verified.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // An empty ca_file leaves libcurl's default CA bundle in use.
  if (!ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str());
  // An HTTP status of 400 or higher becomes an error instead of an error page saved as the body.
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  // Without this, libcurl may use signals for its timeouts, which a multithreaded process must
  // avoid.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  // No overall deadline (a slow link may need long); a stalled one is dropped.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1024L);
  // A transfer that stays below 1024 bytes per second for 60 seconds is aborted.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  // A server that announces a larger length is refused before the body arrives; on_body still
  // enforces the cap when no length is announced.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxArchiveBytes));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);

  const CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) return std::move(sink.bytes);
  // This is checked first because an abort from on_body surfaces as a generic write error whose
  // text would hide the reason.
  if (!sink.failure.empty()) return fail("read body: " + sink.failure);
  if (rc == CURLE_FILESIZE_EXCEEDED)
    return fail("read body: body exceeds " + std::to_string(kMaxArchiveBytes) + " bytes");
  const std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  if (rc == CURLE_PARTIAL_FILE) return fail("read body: " + why);
  return fail("download " + url + ": " + why);
}

// ---- Unpacking ----

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string archive_error(archive* a) {
  const char* e = archive_error_string(a);
  return e ? e : "unknown archive error";
}

// The entry's path below the archive's top folder; empty for the top folder
// itself. Absolute paths and ".." are refused outright: a published archive
// never holds them, and either could place a file outside the model folder.
Result<fs::path> path_below_top(std::string_view raw) {
  if (!raw.empty() && raw.front() == '/')
    return fail("tar path: refusing " + quote(raw) + ": absolute path");
  std::vector<std::string_view> parts;
  size_t at = 0;
  while (at <= raw.size()) {
    size_t end = raw.find('/', at);
    if (end == std::string_view::npos) end = raw.size();
    const std::string_view part = raw.substr(at, end - at);
    // Take "./model/sub/x.json": its parts are ".", "model", "sub" and "x.json". The first part is
    // dropped, so rest is "sub/x.json".
    if (part == "..") return fail("tar path: refusing " + quote(raw) + ": climbs out of the folder");
    // A leading "." counts as the top folder; later ones name nothing.
    if (!part.empty() && (part != "." || parts.empty())) parts.push_back(part);
    at = end + 1;
  }
  fs::path rest;
  // A lone top-level entry such as "config.json" has a single part and gives an empty rest, so
  // unpack skips it.
  for (size_t i = 1; i < parts.size(); ++i) rest /= fs::path(parts[i]);
  return rest;
}

Status write_file(archive* a, const fs::path& target) {
  // O_NOFOLLOW: nothing in the fresh folder may redirect the write elsewhere.
  Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (out.fd < 0) return fail("tar unpack " + target.string() + ": " + errno_text(errno));
  std::vector<char> buf(std::size_t{1} << 16);
  for (;;) {
    const la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) return fail("tar unpack " + target.string() + ": " + archive_error(a));
    const char* p = buf.data();
    size_t left = static_cast<size_t>(n);
    while (left > 0) {
      const ssize_t w = ::write(out.fd, p, left);
      // A write interrupted by a signal is retried.
      if (w < 0 && errno == EINTR) continue;
      // A zero-byte write is treated as failure so the loop cannot spin forever.
      if (w <= 0)
        return fail("tar unpack " + target.string() + ": " +
                    (w < 0 ? errno_text(errno) : std::string("write accepted no bytes")));
      p += w;
      left -= static_cast<size_t>(w);
    }
  }
  return ok_status();
}

Status unpack_entry(archive* a, archive_entry* entry, const fs::path& target) {
  // Only plain files and folders: a link could point the next entry's write
  // outside the folder, and devices have no place in a model.
  if (archive_entry_hardlink(entry))
    return fail("tar unpack " + target.string() + ": link entries are refused");
  switch (archive_entry_filetype(entry)) {
    case AE_IFDIR: {
      std::error_code ec;
      fs::create_directories(target, ec);
      if (ec) return fail("tar unpack " + target.string() + ": " + ec.message());
      // symlink_status does not follow links, so a symbolic link at the target fails this check
      // even if it points to a folder.
      if (!fs::is_directory(fs::symlink_status(target, ec)))
        return fail("tar unpack " + target.string() + ": not a folder");
      return ok_status();
    }
    case AE_IFREG:
      return write_file(a, target);
    case AE_IFLNK:
      return fail("tar unpack " + target.string() + ": link entries are refused");
    default:
      return fail("tar unpack " + target.string() + ": device, fifo and socket entries are refused");
  }
}

Status unpack(std::span<const uint8_t> body, const fs::path& into) {
  std::unique_ptr<archive, ArchiveDeleter> a(archive_read_new());
  if (!a) return fail("tar open: out of memory");
  // Only gzip-compressed and plain tar input is enabled, and anything else fails at open or at the
  // first header.
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), body.data(), body.size()) != ARCHIVE_OK)
    return fail("tar open: " + archive_error(a.get()));
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // ARCHIVE_WARN is accepted and the entry is still unpacked.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return fail("tar entry: " + archive_error(a.get()));
    const char* raw = archive_entry_pathname(entry);
    if (!raw) return fail("tar path: the entry's path cannot be read");
    QDB_ASSIGN(const fs::path rest, path_below_top(raw));
    if (rest.empty()) continue;
    const fs::path target = into / rest;
    std::error_code ignored;
    // A file's folder may come later in the archive, or not at all, so its parent is created here.
    // An error is ignored because the open in write_file reports it.
    fs::create_directories(target.parent_path(), ignored);
    QDB_TRY(unpack_entry(a.get(), entry, target));
  }
  return ok_status();
}

// Removes the temporary folder however the fetch ends, so a failed download
// leaves no half-unpacked model behind.
class TempFolder {
 public:
  explicit TempFolder(fs::path p) : path_(std::move(p)) {}
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  // After a successful rename the path no longer exists, and remove_all does nothing.
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }

 private:
  fs::path path_;
};

Status download_into(const ModelSpec& spec, const ArchiveSource& source, const fs::path& root) {
  const std::string url = archive_url(source.base_url, spec);
  log::info(kLogTarget, "downloading model artifact",
            {{"name", std::string(spec.name)}, {"url", url}, {"sha256", source.sha256}});
  QDB_ASSIGN(std::vector<uint8_t> body, https_get(url, source.ca_file));

  // Nothing touches the disk before the bytes match the pinned digest.
  const std::string got = crypto::to_hex(crypto::sha256(body));
  if (got != source.sha256)
    return fail("model " + std::string(spec.name) + ": SHA-256 mismatch — expected " +
                source.sha256 + ", got " + got +
                ". Refusing to load (corrupted download or upstream tampering). Try again or fall "
                "back to set_embedder() with your own implementation.");

  const fs::path parent = root.parent_path();
  // A relative root with one component, such as "x", has no parent.
  if (parent.empty()) return fail("cache dir has no parent");
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail("mkdir " + parent.string() + ": " + ec.message());

  // Unpacked beside the cache root and renamed into place, so a reader never
  // sees a half-written model.
  const fs::path tmp = parent / (std::string(spec.name) + "-" + std::string(spec.tag) + ".tmp." +
                                 std::to_string(::getpid()));
  fs::remove_all(tmp, ec);
  ec.clear();
  fs::create_directories(tmp, ec);
  if (ec) return fail("mkdir tmp " + tmp.string() + ": " + ec.message());
  TempFolder cleanup(tmp);

  QDB_TRY(unpack(body, tmp));
  // The downloaded bytes are released before the rename.
  body = {};
  // An archive without the model files never becomes the cache root: a root
  // left incomplete would block every later download from renaming into it.
  if (!cache_is_populated(tmp))
    return fail("after extract, expected files missing in " + root.string());

  // Renaming onto a folder that is not empty fails on POSIX, so the rename is tried only when root
  // is not already complete.
  if (!cache_is_populated(root)) {
    fs::rename(tmp, root, ec);
    // Losing the race to another process that finished first is no failure.
    if (ec && !cache_is_populated(root))
      return fail("rename " + tmp.string() + " -> " + root.string() + ": " + ec.message());
  }
  // The final check covers both the renamed folder and one that another process put in place.
  if (!cache_is_populated(root))
    return fail("after extract, expected files missing in " + root.string());
  log::info(kLogTarget, "model ready",
            {{"name", std::string(spec.name)}, {"cache_dir", root.string()}});
  return ok_status();
}

}  // namespace

std::span<const ModelSpec> registry() { return kRegistry; }

const ModelSpec* find_model(std::string_view name) {
  // Names match exactly and case-sensitively.
  for (const ModelSpec& m : kRegistry)
    if (m.name == name) return &m;
  return nullptr;
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  char hex[16];
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          std::snprintf(hex, sizeof hex, "\\u{%x}", c);
          out += hex;
        } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
          // C1 control characters (U+0080 to U+009F).
          std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned char>(s[i + 1]));
          out += hex;
          ++i;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::optional<fs::path> user_cache_dir() {
  if (auto xdg = absolute_env("XDG_CACHE_HOME")) return *xdg;
  if (auto home = absolute_env("HOME")) return *home / ".cache";
  // With HOME set to /home/u, the result is /home/u/.cache.
  if (auto home = passwd_home()) return *home / ".cache";
  return std::nullopt;
}

fs::path cache_root(const fs::path& cache_dir, const ModelSpec& spec) {
  // The root ends in quorbindb/models/potion-base-8M-v0.1.0 for the first registry entry.
  return cache_dir / "quorbindb" / "models" /
         (std::string(spec.name) + "-" + std::string(spec.tag));
}

bool cache_is_populated(const fs::path& dir) {
  for (const char* file : kModelFiles) {
    std::error_code ec;
    const auto size = fs::file_size(dir / file, ec);
    if (ec || size == 0) return false;
  }
  return true;
}

std::string archive_url(std::string_view base_url, const ModelSpec& spec) {
  // No slash is trimmed, so a base_url ending in "/" gives "//releases". The result has the form
  // <base>/releases/download/v0.1.0/potion-base-8M.tar.gz.
  std::string url(base_url);
  url += "/releases/download/";
  url += spec.tag;
  url += '/';
  url += spec.archive;
  return url;
}

}  // namespace downloaded

Result<DownloadedEmbedder> DownloadedEmbedder::fetch(std::string_view name) {
  const downloaded::ModelSpec* spec = downloaded::find_model(name);
  // An unknown name passes an empty digest, but fetch_from rejects that name before the digest is
  // used. An empty ca_file keeps the default bundle.
  return fetch_from(name, {std::string(downloaded::kBaseUrl),
                           spec ? std::string(spec->sha256) : std::string(), std::string()});
}

Result<DownloadedEmbedder> DownloadedEmbedder::fetch_from(std::string_view name,
                                                          const downloaded::ArchiveSource& source) {
  using namespace downloaded;
  const ModelSpec* spec = find_model(name);
  if (!spec)
    return fail("unknown embedder name " + quote(name) + "; known: potion-base-8M, potion-base-32M");
  const auto cache_dir = user_cache_dir();
  if (!cache_dir) return fail("could not resolve user cache dir; set XDG_CACHE_HOME or HOME");

  const std::filesystem::path root = cache_root(*cache_dir, *spec);
  // A root that is already populated is loaded as it stands; no digest is computed for it.
  if (!cache_is_populated(root)) QDB_TRY(download_into(*spec, source, root));

  auto loaded = embedder::StaticModel::load_dir(root);
  const std::string prefix = std::string(kRuntime) + "load from " + root.string() + ": ";
  if (!loaded.ok()) {
    const QuorbinDbError& e = loaded.error();
    // ModelLoad errors keep their own text, and other kinds use display().
    return fail(prefix + (e.kind() == QuorbinDbError::Kind::ModelLoad ? e.text() : e.display()));
  }
  // The registry's dimension is what the engine checks; a model of another
  // width would hand it vectors of the wrong length.
  if ((*loaded)->dim() != spec->dim)
    return fail(prefix + "model has dimension " + std::to_string((*loaded)->dim()) + ", expected " +
                std::to_string(spec->dim));
  return DownloadedEmbedder(std::move(loaded).value(), spec->dim);
}

Result<std::vector<float>> DownloadedEmbedder::embed(std::string_view text) const {
  // The model was loaded by fetch_from, so embedding hands the text straight to it.
  return model_->encode(text);
}

Result<std::vector<std::vector<float>>> DownloadedEmbedder::embed_batch(
    std::span<const std::string> texts) const {
  return model_->encode_batch(texts);
}

}  // namespace quorbindb
