// Downloaded embedders: registry, per-user cache, HTTPS download checked by
// digest, safe unpacking, and attaching a downloaded model to the engine.
// Downloads go to an HTTPS server on 127.0.0.1 run by the test itself, with a
// certificate made per run, so nothing here needs the network.
#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/embedder/default.h"
#include "core/embedder/downloaded.h"
#include "core/platform/crypto.h"
#include "core/platform/log.h"
#include "tests/cpp/engine_fixture.h"

namespace quorbindb {
namespace {

namespace fs = std::filesystem;
using testing::must;
using testing::TempDir;
using testing::ScopedEnv;

// The fixed ending of the digest-mismatch error text; WrongDigestWritesNothing appends it after
// the expected and actual digests so the whole message is compared exactly.
constexpr const char* kMismatchTail =
    ". Refusing to load (corrupted download or upstream tampering). Try again or fall back to "
    "set_embedder() with your own implementation.";

// ---- A small model of any width ----

const std::vector<std::string> kVocab = {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]",
                                         "hello", "world", "cat"};

// Builds a minimal WordPiece tokenizer in the tokenizers JSON layout, where the vocab maps each
// kVocab word to its index, so "hello" gets id 5 and "cat" id 7; the normalizer lowercases, so
// input case does not change the ids.
std::string tokenizer_json() {
  nlohmann::json vocab = nlohmann::json::object();
  for (size_t i = 0; i < kVocab.size(); ++i) vocab[kVocab[i]] = i;
  nlohmann::json added = nlohmann::json::array();
  // The first five vocab words, [PAD] through [MASK], are also registered as special added tokens,
  // with ids 0 to 4 matching their vocab positions.
  for (int i = 0; i < 5; ++i)
    added.push_back({{"id", i}, {"content", kVocab[static_cast<size_t>(i)]}, {"single_word", false},
                     {"lstrip", false}, {"rstrip", false}, {"normalized", false}, {"special", true}});
  return nlohmann::json{
      {"version", "1.0"},
      {"truncation", nullptr},
      {"padding", nullptr},
      {"added_tokens", added},
      {"normalizer",
       {{"type", "BertNormalizer"}, {"clean_text", true}, {"handle_chinese_chars", true},
        {"strip_accents", nullptr}, {"lowercase", true}}},
      {"pre_tokenizer", {{"type", "BertPreTokenizer"}}},
      {"post_processor", nullptr},
      {"decoder", {{"type", "WordPiece"}, {"prefix", "##"}}},
      {"model",
       {{"type", "WordPiece"}, {"unk_token", "[UNK]"}, {"continuing_subword_prefix", "##"},
        {"max_input_chars_per_word", 100}, {"vocab", vocab}}}}
      .dump();
}

// Token i's row is the unit vector on axis i, so "hello" (id 5) embeds as e5.
std::string safetensors(size_t dim) {
  // The header describes one F32 tensor named embeddings of shape rows x dim, whose data_offsets
  // end at rows*dim*4 bytes; for example, 8 rows at dim 256 give 8192 bytes.
  const size_t rows = kVocab.size();
  const std::string header =
      nlohmann::json{{"embeddings",
                      {{"dtype", "F32"}, {"shape", {rows, dim}}, {"data_offsets", {0, rows * dim * 4}}}}}
          .dump();
  // The safetensors layout begins with the header length as an 8-byte little-endian integer; the
  // loop shifts out one byte per step, lowest byte first.
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[static_cast<size_t>(i)] = static_cast<char>(header.size() >> (8 * i));
  out += header;
  std::vector<float> table(rows * dim, 0.0f);
  // Only the first min(rows, dim) diagonal entries are set, so with dim 8 or more every vocab
  // token gets a one-hot row.
  for (size_t i = 0; i < rows && i < dim; ++i) table[i * dim + i] = 1.0f;
  // The floats are appended in host byte order right after the header; the byte count equals the
  // header's data_offsets only because a float is 4 bytes.
  out.append(reinterpret_cast<const char*>(table.data()), table.size() * sizeof(float));
  return out;
}

// The four files of a model folder, in the order the cache check reads them.
std::vector<std::pair<std::string, std::string>> model_files(size_t dim) {
  // hidden_dim in config.json is the width written into the table, which lets a test build a model
  // whose width differs from its registry entry.
  return {{"model.safetensors", safetensors(dim)},
          {"tokenizer.json", tokenizer_json()},
          {"config.json", nlohmann::json{{"hidden_dim", dim}, {"normalize", true}}.dump()},
          {"modules.json", R"([{"idx": 0, "type": "static"}, {"idx": 1, "type": "normalize"}])"}};
}

// Parent folders are created first so callers can write into a model root that does not exist yet;
// trunc lets a test overwrite one file with corrupt or empty bytes. On failure, ASSERT_TRUE
// returns only from this helper, not from the calling test.
void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

// Writes the four model files straight into dir, standing in for a finished download in a cache
// root.
void populate(const fs::path& dir, size_t dim) {
  for (const auto& [name, bytes] : model_files(dim)) write_file(dir / name, bytes);
}

// ---- Archives ----

struct TarEntry {
  // Kind picks the tar entry type that tar_gz writes; Symlink and Hardlink read data as the link
  // target, and only File writes data as a body.
  enum Kind { File, Dir, Symlink, Hardlink, Fifo };
  std::string path;
  Kind kind = File;
  std::string data;  // file contents, or the link's target
};

// Packs entries into a gzip-compressed pax tar held in memory: the write callback appends each
// chunk libarchive emits to out, so the returned vector holds the full .tar.gz once
// archive_write_close has flushed it.
std::vector<uint8_t> tar_gz(const std::vector<TarEntry>& entries) {
  std::vector<uint8_t> out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // The captureless lambda converts to the plain function pointer libarchive expects; user is the
  // &out passed to archive_write_open.
  auto on_write = [](archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
    auto* v = static_cast<std::vector<uint8_t>*>(user);
    const auto* p = static_cast<const uint8_t*>(buf);
    v->insert(v->end(), p, p + n);
    return static_cast<la_ssize_t>(n);
  };
  // No open or close callbacks are passed, because the vector needs no setup or teardown.
  EXPECT_EQ(archive_write_open(a, &out, nullptr, on_write, nullptr), ARCHIVE_OK);
  for (const TarEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    // Every entry gets mode 0644 first; directories raise it to 0755 below.
    archive_entry_set_perm(entry, 0644);
    switch (e.kind) {
      case TarEntry::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        break;
      case TarEntry::Dir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        archive_entry_set_perm(entry, 0755);
        break;
      case TarEntry::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.data.c_str());
        break;
      case TarEntry::Hardlink:
        // A hardlink entry is a regular-file header that carries a link target and no size, so an
        // extractor that honoured it would give the target file a second name.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.data.c_str());
        break;
      case TarEntry::Fifo:
        archive_entry_set_filetype(entry, AE_IFIFO);
        break;
    }
    // ARCHIVE_WARN is accepted as well as ARCHIVE_OK, so a header that libarchive only warns about
    // still goes into the archive.
    EXPECT_GE(archive_write_header(a, entry), ARCHIVE_WARN) << archive_error_string(a);
    // Only files carry a body; folders, links and fifos are headers only, and an empty file needs
    // no data call.
    if (e.kind == TarEntry::File && !e.data.empty())
      archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  // Closing flushes the gzip trailer through on_write, so out is complete only after this call.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// A well-formed release archive: everything under one top folder.
std::vector<TarEntry> model_entries(size_t dim, const std::string& top = "potion-base-8M") {
  // The top folder entry comes first, then each model file below it, for example
  // "potion-base-8M/model.safetensors"; the first download test expects this top folder to be
  // stripped when unpacking.
  std::vector<TarEntry> entries = {{top + "/", TarEntry::Dir, ""}};
  for (const auto& [name, bytes] : model_files(dim)) entries.push_back({top + "/" + name, TarEntry::File, bytes});
  return entries;
}

// Lowercase hex SHA-256 of the archive bytes, the form that fetch_served pins by default and that
// the mismatch error prints.
std::string sha256_hex(const std::vector<uint8_t>& bytes) {
  return crypto::to_hex(crypto::sha256(bytes));
}

// ---- A local HTTPS server ----

struct SeenRequest {
  // target is the request-target from the request line, for example
  // "/dl/releases/download/v0.1.0/potion-base-8M.tar.gz"; user_agent stays empty if the header is
  // absent.
  std::string target;
  std::string user_agent;
};

// Lets unique_ptr call the matching OpenSSL free function, so each key, certificate, context and
// connection is released when its owner goes out of scope.
template <typename T, void (*Free)(T*)>
struct OsslDeleter {
  void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, OsslDeleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, OsslDeleter<X509, X509_free>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, OsslDeleter<SSL_CTX, SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, OsslDeleter<SSL, SSL_free>>;

// Serves registered byte bodies over TLS on a loopback port picked by the kernel, one connection
// at a time on a background thread. It records each request, and the tests read those records to
// tell whether a fetch touched the network at all.
class LocalHttpsServer {
 public:
  explicit LocalHttpsServer(const fs::path& ca_file) : ca_file_(ca_file) {
    // Ignoring SIGPIPE for the whole process turns a write to a closed socket into an error
    // return, which handle() treats as the end of output.
    std::signal(SIGPIPE, SIG_IGN);  // a client hanging up must not end the test run
    // A fresh P-256 key and a self-signed certificate are made on each run, valid from one hour
    // before now to one day after.
    key_.reset(EVP_EC_gen("P-256"));
    cert_.reset(X509_new());
    X509* x = cert_.get();
    X509_set_version(x, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key_.get());
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
    // CA:TRUE lets this one certificate also serve as the trust anchor written to ca_file, so a
    // client can verify the server with that file alone.
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      EXPECT_NE(ext, nullptr);
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    }
    EXPECT_GT(X509_sign(x, key_.get(), EVP_sha256()), 0);
    // Writes the certificate as PEM to ca_file; tests pass this path as the trust file, or pass an
    // empty string to check that the connection is refused without it.
    BIO* bio = BIO_new_file(ca_file_.c_str(), "w");
    EXPECT_NE(bio, nullptr);
    PEM_write_bio_X509(bio, x);
    BIO_free(bio);

    ctx_.reset(SSL_CTX_new(TLS_server_method()));
    EXPECT_EQ(SSL_CTX_use_certificate(ctx_.get(), x), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx_.get(), key_.get()), 1);

    // Binding to port 0 on loopback lets the kernel choose a free port; getsockname then reads the
    // chosen port back for base_url.
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listen_fd_, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The thread starts last, after the socket and TLS context exist, because run() uses both.
    thread_ = std::thread([this] { run(); });
  }

  // run() checks stop_ at least every 50 ms, so the join returns soon after; the listening socket
  // is closed only once the thread no longer uses it.
  ~LocalHttpsServer() {
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
  }

  // Serves `body` at `path` (below base_url()).
  void serve(const std::string& path, std::vector<uint8_t> body) {
    std::lock_guard lock(mu_);
    // Routes are keyed by the full target including the "/dl" prefix that base_url adds, so
    // serve(kArchivePath) answers base_url() + kArchivePath. Serving the same path again replaces
    // the body.
    routes_["/dl" + path] = std::move(body);
  }
  // Runs before each response is written.
  void on_request(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    // The hook runs on the server thread after the request is recorded and before the response is
    // written, which lets a test change the cache while a fetch is in flight.
    hook_ = std::move(hook);
  }
  std::vector<SeenRequest> requests() const {
    std::lock_guard lock(mu_);
    // Returns a copy taken under the lock, so the caller can read it while the server thread keeps
    // appending.
    return seen_;
  }
  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/dl"; }
  std::string ca_file() const { return ca_file_.string(); }

 private:
  // poll with a 50 ms timeout instead of a blocking accept lets the loop see stop_; connections
  // are handled one after another on this thread.
  void run() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // A 5-second receive timeout keeps a client that never finishes its request from blocking
      // the loop, and with it the destructor's join, forever.
      timeval tv{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      handle(fd);
      ::close(fd);
    }
  }

  // Runs the TLS handshake, reads up to the end of the headers, records the request, runs the
  // hook, then writes a complete response with Connection: close, so each connection carries one
  // request.
  void handle(int fd) {
    SslPtr ssl(SSL_new(ctx_.get()));
    SSL_set_fd(ssl.get(), fd);
    // A failed handshake, such as a client rejecting the certificate, returns before anything is
    // recorded; this is why the untrusted fetch leaves the request count unchanged.
    if (SSL_accept(ssl.get()) <= 0) {
      ERR_clear_error();
      return;
    }
    std::string request;
    char buf[4096];
    // Reads until the blank line that ends the headers, or until 64 KiB; any request body is
    // ignored.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      const int n = SSL_read(ssl.get(), buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    SeenRequest seen;
    // The target lies between the first two spaces, so "GET /dl/x HTTP/1.1" gives "/dl/x"; without
    // two spaces it stays empty, matches no route and gets a 404.
    const size_t sp1 = request.find(' ');
    const size_t sp2 = request.find(' ', sp1 + 1);
    if (sp1 != std::string::npos && sp2 != std::string::npos)
      seen.target = request.substr(sp1 + 1, sp2 - sp1 - 1);
    // Header names are case-insensitive, so the search runs on a lowercased copy, and the value is
    // cut from the original at the same offsets to keep its case. 14 is the length of
    // "\r\nuser-agent: ".
    std::string lower = request;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (const size_t ua = lower.find("\r\nuser-agent: "); ua != std::string::npos) {
      const size_t from = ua + 14;
      seen.user_agent = request.substr(from, request.find("\r\n", from) - from);
    }
    // The body and hook are copied under the lock and the hook is called after it is released, so
    // the hook may itself call serve or on_request.
    std::optional<std::vector<uint8_t>> body;
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      seen_.push_back(seen);
      if (auto it = routes_.find(seen.target); it != routes_.end()) body = it->second;
      hook = hook_;
    }
    if (hook) hook();
    // A known route answers 200 with its exact Content-Length; anything else gets an empty 404,
    // which the fetch reports as a download error.
    std::string head = body ? "HTTP/1.1 200 OK\r\nContent-Type: application/gzip\r\nContent-Length: " +
                                  std::to_string(body->size()) + "\r\nConnection: close\r\n\r\n"
                            : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    std::string out = head;
    if (body) out.append(body->begin(), body->end());
    // SSL_write may send fewer bytes than asked, so the loop resumes from the offset until
    // everything is sent or a write fails.
    size_t at = 0;
    while (at < out.size()) {
      const int n = SSL_write(ssl.get(), out.data() + at, static_cast<int>(out.size() - at));
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    // Sends close_notify without waiting for the peer's reply; the error queue is cleared so
    // errors from a peer that already left do not appear in a later OpenSSL call on this thread.
    SSL_shutdown(ssl.get());
    ERR_clear_error();
  }

  fs::path ca_file_;
  PkeyPtr key_;
  X509Ptr cert_;
  SslCtxPtr ctx_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  // Atomic because the test thread sets it while the server thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // mu_ guards routes_, seen_ and hook_, which the test thread and the server thread share; it is
  // mutable so the const requests() can lock it.
  mutable std::mutex mu_;
  std::map<std::string, std::vector<uint8_t>> routes_;
  std::vector<SeenRequest> seen_;
  std::function<void()> hook_;
};

// The path the fetch is expected to append to its base URL for potion-base-8M; the registry test
// checks the same suffix against the published base URL.
const std::string kArchivePath = "/releases/download/v0.1.0/potion-base-8M.tar.gz";

// Each test gets its own cache folder, named through XDG_CACHE_HOME.
class Downloaded : public ::testing::Test {
 protected:
  // Points XDG_CACHE_HOME at a fresh per-test folder for the fixture's lifetime, so every fetch
  // caches under cache_/quorbindb/models. dir_ is declared first, so it exists before cache_, xdg_
  // and server_, which all build on it.
  Downloaded() : cache_(dir_.file("cache")), xdg_("XDG_CACHE_HOME", cache_.string()) {
    fs::create_directories(cache_);
  }

  // models() is the cache's model folder; root8() is the cache root that potion-base-8M v0.1.0
  // unpacks into.
  fs::path models() const { return cache_ / "quorbindb" / "models"; }
  fs::path root8() const { return models() / "potion-base-8M-v0.1.0"; }

  // Serves `archive` for potion-base-8M and fetches it pinned to `digest`
  // (the archive's own digest when empty).
  Result<DownloadedEmbedder> fetch_served(const std::vector<uint8_t>& archive,
                                          std::string digest = "") {
    // The archive is registered before the fetch so the first request finds it; an empty digest
    // becomes the archive's own, so by default the pin matches.
    server_.serve(kArchivePath, archive);
    if (digest.empty()) digest = sha256_hex(archive);
    // fetch_from takes the base URL, digest and trust file explicitly, which lets the test aim it
    // at the local server.
    return DownloadedEmbedder::fetch_from("potion-base-8M",
                                          {server_.base_url(), digest, server_.ca_file()});
  }

  // Everything under the models folder, as paths relative to the cache folder.
  std::vector<std::string> cache_listing() const {
    std::vector<std::string> out;
    // Lists cache_ recursively and sorts the result, so the expected vectors are in lexical order;
    // an empty listing means the fetch did not even create the quorbindb folder.
    for (const auto& e : fs::recursive_directory_iterator(cache_))
      out.push_back(fs::relative(e.path(), cache_).string());
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir dir_;
  fs::path cache_;
  ScopedEnv xdg_;
  // server_ is declared last, so it is destroyed first: its thread stops before the temporary
  // folder is removed.
  LocalHttpsServer server_{dir_.file("ca.pem")};
};

// ---- Download ----

TEST_F(Downloaded, GoodArchiveLandsInTheCacheRootWithItsTopFolderStripped) {
  // Captures log events for the whole test so the download's messages can be checked at the end.
  log::CapturingSink sink;
  auto entries = model_entries(256);
  // A nested file beyond the four model files shows that the rest of the archive is kept, not
  // filtered out.
  entries.push_back({"potion-base-8M/extra/README.md", TarEntry::File, "notes"});
  const auto archive = tar_gz(entries);

  auto fetched = fetch_served(archive);
  ASSERT_TRUE(fetched.ok()) << fetched.error().display();
  EXPECT_EQ(fetched->dim(), 256u);
  const auto v = must(fetched->embed("hello"));
  ASSERT_EQ(v.size(), 256u);
  // With one-hot rows, "hello" (id 5) gives 1.0 at index 5 and "cat" (id 7) at index 7; "zebra" is
  // not in the vocabulary and is expected to embed as all zeros.
  EXPECT_FLOAT_EQ(v[5], 1.0f);
  const auto batch = must(fetched->embed_batch(std::vector<std::string>{"cat", "zebra"}));
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_FLOAT_EQ(batch[0][7], 1.0f);
  EXPECT_EQ(batch[1], std::vector<float>(256, 0.0f));

  // The files sit directly in the cache root; no temporary folder is left.
  EXPECT_EQ(cache_listing(),
            (std::vector<std::string>{"quorbindb", "quorbindb/models",
                                      "quorbindb/models/potion-base-8M-v0.1.0",
                                      "quorbindb/models/potion-base-8M-v0.1.0/config.json",
                                      "quorbindb/models/potion-base-8M-v0.1.0/extra",
                                      "quorbindb/models/potion-base-8M-v0.1.0/extra/README.md",
                                      "quorbindb/models/potion-base-8M-v0.1.0/model.safetensors",
                                      "quorbindb/models/potion-base-8M-v0.1.0/modules.json",
                                      "quorbindb/models/potion-base-8M-v0.1.0/tokenizer.json"}));

  // Exactly one request, whose target is the "/dl" base plus kArchivePath, carrying the client's
  // user agent.
  const auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/dl" + kArchivePath);
  EXPECT_EQ(seen[0].user_agent, "quorbindb/0.7.7");

  // Only events from the downloaded-embedder target count, and exactly two are expected: one
  // before the download and one after success.
  std::vector<std::string> messages;
  for (const auto& e : sink.events())
    if (e.target == "quorbindb::embedder::downloaded") messages.push_back(e.message);
  EXPECT_EQ(messages, (std::vector<std::string>{"downloading model artifact", "model ready"}));

  // Later fetches use the cache.
  ASSERT_TRUE(fetch_served(archive).ok());
  // The second fetch is answered from the cache, so the request count stays at 1.
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(Downloaded, WrongDigestWritesNothing) {
  const auto archive = tar_gz(model_entries(256));
  // A 64-character pin shaped like a real digest that cannot match the archive; the error must
  // quote both digests, and nothing may be written.
  const std::string pinned(64, 'a');
  auto fetched = fetch_served(archive, pinned);
  ASSERT_FALSE(fetched.ok());
  EXPECT_EQ(fetched.error().kind(), QuorbinDbError::Kind::InvalidInput);
  EXPECT_EQ(fetched.error().display(), "invalid input: model potion-base-8M: SHA-256 mismatch — expected " +
                                           pinned + ", got " + sha256_hex(archive) + kMismatchTail);
  EXPECT_TRUE(cache_listing().empty());
}

TEST_F(Downloaded, PopulatedCacheIsUsedWithoutARequest) {
  populate(root8(), 256);
  // An empty body pinned to a digest it does not have: success here shows that the populated cache
  // was used and no request was made.
  auto pinned_nowhere = fetch_served({}, std::string(64, '0'));
  ASSERT_TRUE(pinned_nowhere.ok()) << pinned_nowhere.error().display();
  EXPECT_TRUE(server_.requests().empty());

  // The published entry point too: its endpoint is never contacted.
  auto fixed = DownloadedEmbedder::fetch("potion-base-8M");
  // fetch uses the built-in endpoint, and this passes offline only because the cache hit means no
  // request is made.
  ASSERT_TRUE(fixed.ok()) << fixed.error().display();
  EXPECT_EQ(must(fixed->embed("world")).size(), 256u);
}

TEST_F(Downloaded, LargerModelHasItsRegistryDimension) {
  // A 512-wide model under the potion-base-32M root; the fetch must report the registry width of
  // 512 for that name.
  populate(models() / "potion-base-32M-v0.1.0", 512);
  auto fetched = DownloadedEmbedder::fetch("potion-base-32M");
  ASSERT_TRUE(fetched.ok()) << fetched.error().display();
  EXPECT_EQ(fetched->dim(), 512u);
  EXPECT_EQ(must(fetched->embed("hello world")).size(), 512u);
}

TEST_F(Downloaded, CorruptCachedModelFailsToLoadWithoutARequest) {
  populate(root8(), 256);
  // The files stay non-empty, so the cache still counts as populated; loading then fails, and no
  // fresh download is attempted.
  write_file(root8() / "model.safetensors", "not a weight table");
  auto fetched = fetch_served(tar_gz(model_entries(256)));
  ASSERT_FALSE(fetched.ok());
  EXPECT_EQ(fetched.error().kind(), QuorbinDbError::Kind::InvalidInput);
  // rfind(prefix, 0) == 0 is a starts-with check; whatever follows the final ": " is the loader's
  // own reason.
  EXPECT_EQ(fetched.error().text().rfind("static embedding runtime: load from " + root8().string() + ": ", 0), 0u)
      << fetched.error().text();
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(Downloaded, CachedModelOfAnotherWidthIsRefused) {
  // A 64-wide model where the registry says 256; the error must name both widths.
  populate(root8(), 64);
  auto fetched = DownloadedEmbedder::fetch("potion-base-8M");
  ASSERT_FALSE(fetched.ok());
  EXPECT_EQ(fetched.error().text(), "static embedding runtime: load from " + root8().string() +
                                        ": model has dimension 64, expected 256");
}

// The hook completes the cache root, plus a "winner" marker, after the request arrives and before
// the body is sent. The fetch must keep that root and remove its own temporary folder.
TEST_F(Downloaded, ModelFinishedByAnotherProcessMeanwhileIsKept) {
  // Another fetch populates the cache root while this one downloads.
  server_.on_request([this] {
    populate(root8(), 256);
    write_file(root8() / "winner", "1");
  });
  auto fetched = fetch_served(tar_gz(model_entries(256)));
  ASSERT_TRUE(fetched.ok()) << fetched.error().display();
  EXPECT_TRUE(fs::exists(root8() / "winner"));
  // The loser's temporary folder is gone.
  std::vector<std::string> names;
  // Only the cache root remains in models(), with no temporary sibling left beside it.
  for (const auto& e : fs::directory_iterator(models())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"potion-base-8M-v0.1.0"});
}

// A base URL under an unserved prefix yields a 404; the error starts with "download " and the full
// URL tried.
TEST_F(Downloaded, TransportFailuresAreDownloadErrors) {
  // Not served: an error status.
  auto missing = DownloadedEmbedder::fetch_from("potion-base-8M",
                                                {server_.base_url() + "/elsewhere", std::string(64, '0'),
                                                 server_.ca_file()});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text().rfind("download " + server_.base_url() + "/elsewhere" + kArchivePath + ": ", 0), 0u)
      << missing.error().text();

  // The server's certificate is checked: without its trust anchor the
  // connection is refused before any request is sent.
  server_.serve(kArchivePath, tar_gz(model_entries(256)));
  // With an empty trust file the handshake fails and the server records nothing, so the count
  // stays at the 1 left by the 404 request.
  auto untrusted = DownloadedEmbedder::fetch_from("potion-base-8M",
                                                  {server_.base_url(), std::string(64, '0'), ""});
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(untrusted.error().text().rfind("download ", 0), 0u) << untrusted.error().text();
  EXPECT_EQ(server_.requests().size(), 1u);

  // Plain HTTP is never used.
  auto plain = DownloadedEmbedder::fetch_from(
      "potion-base-8M", {"http://127.0.0.1:1/dl", std::string(64, '0'), server_.ca_file()});
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().text().rfind("download http://127.0.0.1:1/dl", 0), 0u) << plain.error().text();
  EXPECT_TRUE(cache_listing().empty());
}

TEST_F(Downloaded, BodyThatIsNoGzipTarIsRefused) {
  const std::string junk = "this is not an archive";
  // The digest defaults to the junk's own, so it passes the check and fails while unpacking;
  // models() exists but stays empty.
  auto fetched = fetch_served({junk.begin(), junk.end()});
  ASSERT_FALSE(fetched.ok());
  EXPECT_EQ(fetched.error().text().rfind("tar ", 0), 0u) << fetched.error().text();
  EXPECT_FALSE(fs::exists(root8()));
  EXPECT_TRUE(fs::is_empty(models()));
}

TEST_F(Downloaded, ArchiveWithoutTheModelFilesNeverBecomesTheCacheRoot) {
  // An archive holding only config.json passes the digest check and unpacking but lacks the other
  // three files, so nothing becomes the cache root.
  auto fetched = fetch_served(tar_gz({{"potion-base-8M/config.json", TarEntry::File, "{}"}}));
  ASSERT_FALSE(fetched.ok());
  EXPECT_EQ(fetched.error().text(), "after extract, expected files missing in " + root8().string());
  EXPECT_TRUE(fs::is_empty(models()));
}

// ---- Hostile archives ----

struct HostileCase {
  // name labels the case, entries builds the hostile entries given a folder outside the cache, and
  // reason is the substring expected in the error.
  const char* name;
  std::function<std::vector<TarEntry>(const fs::path& outside)> entries;
  const char* reason;  // part of the error text
};

class HostileArchive : public Downloaded, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileArchive, IsRefusedAndLeavesNothing) {
  // A folder outside the cache holding one known file; after the refused fetch it must still hold
  // only that file with its contents unchanged.
  const fs::path outside = dir_.file("outside");
  fs::create_directories(outside);
  write_file(outside / "secret", "keep");
  // Good model files first, so only the hostile entry can cause the failure.
  auto entries = model_entries(256);
  // Hostile entries follow the complete model files, so the refusal can only come from them.
  for (auto& e : GetParam().entries(outside)) entries.push_back(std::move(e));

  auto fetched = fetch_served(tar_gz(entries));
  ASSERT_FALSE(fetched.ok());
  EXPECT_EQ(fetched.error().kind(), QuorbinDbError::Kind::InvalidInput);
  EXPECT_EQ(fetched.error().text().rfind("tar ", 0), 0u) << fetched.error().text();
  EXPECT_NE(fetched.error().text().find(GetParam().reason), std::string::npos) << fetched.error().text();
  // No cache root and no temporary folder.
  EXPECT_EQ(cache_listing(), (std::vector<std::string>{"quorbindb", "quorbindb/models"}));
  std::vector<std::string> outside_files;
  for (const auto& e : fs::directory_iterator(outside)) outside_files.push_back(e.path().filename().string());
  EXPECT_EQ(outside_files, std::vector<std::string>{"secret"});
  std::ifstream secret(outside / "secret");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(secret), {}), "keep");
}

// Each case's name becomes its gtest parameter suffix.
INSTANTIATE_TEST_SUITE_P(
    Downloaded, HostileArchive,
    ::testing::Values(
        HostileCase{"ParentAtTheTop",
                    [](const fs::path&) { return std::vector<TarEntry>{{"../x", TarEntry::File, "x"}}; },
                    "tar path: refusing \"../x\": climbs out of the folder"},
        HostileCase{"ParentInside",
                    [](const fs::path&) {
                      // The path starts under the top folder and climbs out through "..", so the
                      // check must look at the whole path, not just its first part.
                      return std::vector<TarEntry>{
                          {"potion-base-8M/../../../../outside/x", TarEntry::File, "x"}};
                    },
                    "climbs out of the folder"},
        HostileCase{"AbsolutePath",
                    [](const fs::path& outside) {
                      // An absolute path that points straight into the outside folder.
                      return std::vector<TarEntry>{{(outside / "x").string(), TarEntry::File, "x"}};
                    },
                    ": absolute path"},
        HostileCase{"SymlinkThenWriteThroughIt",
                    [](const fs::path& outside) {
                      // The symlink comes before the file meant to be written through it; the
                      // expected reason names the link, so the refusal happens at the link entry.
                      return std::vector<TarEntry>{
                          {"potion-base-8M/link", TarEntry::Symlink, outside.string()},
                          {"potion-base-8M/link/x", TarEntry::File, "x"}};
                    },
                    "/link: link entries are refused"},
        HostileCase{"HardlinkToAFileOutside",
                    [](const fs::path& outside) {
                      // The hardlink target is the outside secret file; its unchanged contents are
                      // checked after the refusal.
                      return std::vector<TarEntry>{
                          {"potion-base-8M/hard", TarEntry::Hardlink, (outside / "secret").string()}};
                    },
                    "/hard: link entries are refused"},
        HostileCase{"Fifo",
                    [](const fs::path&) {
                      // A fifo entry, expected to be refused along with devices and sockets.
                      return std::vector<TarEntry>{{"potion-base-8M/pipe", TarEntry::Fifo, ""}};
                    },
                    "/pipe: device, fifo and socket entries are refused"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Names ----

struct NameCase {
  const char* label;
  // name is passed to fetch; quoted is the exact form it must take in the error message.
  std::string name;
  std::string quoted;
};

class UnknownName : public Downloaded, public ::testing::WithParamInterface<NameCase> {};

// Unknown names fail before the cache is touched: the listing stays empty and the error lists the
// two known names.
TEST_P(UnknownName, IsRefusedWithTheNameQuoted) {
  auto fetched = DownloadedEmbedder::fetch(GetParam().name);
  ASSERT_FALSE(fetched.ok());
  EXPECT_EQ(fetched.error().display(), "invalid input: unknown embedder name " + GetParam().quoted +
                                           "; known: potion-base-8M, potion-base-32M");
  EXPECT_TRUE(cache_listing().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Downloaded, UnknownName,
    ::testing::Values(NameCase{"LetterCaseMatters", "Potion-Base-8M", "\"Potion-Base-8M\""},
                      NameCase{"Empty", "", "\"\""},
                      NameCase{"QuotesBackslashesControls", std::string("a\"b\\c\nd\te\x01\x7f") + "\xc2\x85" + "é",
                               "\"a\\\"b\\\\c\\nd\\te\\u{1}\\u{7f}\\u{85}é\""},
                      NameCase{"NulInside", std::string("x\0y", 3), "\"x\\0y\""}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- Cache folder ----

TEST(DownloadedCacheDir, XdgCacheHomeWinsThenHome) {
  {
    // An absolute XDG_CACHE_HOME wins over HOME.
    ScopedEnv xdg("XDG_CACHE_HOME", "/xdg/cache");
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(downloaded::user_cache_dir(), fs::path("/xdg/cache"));
  }
  // Unset, empty or relative XDG_CACHE_HOME all fall back to HOME/.cache.
  for (std::optional<std::string> xdg_value : {std::optional<std::string>{}, std::optional<std::string>{""},
                                               std::optional<std::string>{"relative/cache"}}) {
    ScopedEnv xdg("XDG_CACHE_HOME", xdg_value);
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(downloaded::user_cache_dir(), fs::path("/home/u/.cache"));
  }
  // cache_root joins the cache folder, "quorbindb/models" and the model's name-version folder.
  const fs::path root = downloaded::cache_root("/c", *downloaded::find_model("potion-base-32M"));
  EXPECT_EQ(root, fs::path("/c/quorbindb/models/potion-base-32M-v0.1.0"));
}

// Emptying or deleting any one of the four files makes the cache unpopulated; each file is
// restored before the next, so each is tested alone.
TEST(DownloadedCacheDir, PopulatedNeedsAllFourFilesNonEmpty) {
  TempDir dir;
  const fs::path root = dir.file("m");
  populate(root, 256);
  EXPECT_TRUE(downloaded::cache_is_populated(root));
  for (const auto& [name, bytes] : model_files(256)) {
    write_file(root / name, "");
    EXPECT_FALSE(downloaded::cache_is_populated(root)) << name;
    write_file(root / name, bytes);
    fs::remove(root / name);
    EXPECT_FALSE(downloaded::cache_is_populated(root)) << name;
    write_file(root / name, bytes);
  }
  EXPECT_TRUE(downloaded::cache_is_populated(root));
}

TEST(DownloadedRegistry, FixedEndpointAndPinnedDigests) {
  // Two models are registered, the first being potion-base-8M, whose archive URL is the HTTPS base
  // plus the release path; each pinned digest must be 64 lowercase hex characters.
  const auto reg = downloaded::registry();
  ASSERT_EQ(reg.size(), 2u);
  EXPECT_EQ(downloaded::archive_url(downloaded::kBaseUrl, reg[0]),
            std::string(downloaded::kBaseUrl) + "/releases/download/v0.1.0/potion-base-8M.tar.gz");
  EXPECT_EQ(downloaded::kBaseUrl.rfind("https://", 0), 0u);
  for (const auto& m : reg) {
    EXPECT_EQ(m.sha256.size(), 64u) << m.name;
    EXPECT_EQ(m.sha256.find_first_not_of("0123456789abcdef"), std::string_view::npos) << m.name;
  }
}

// ---- Attaching to the engine ----

TEST_F(Downloaded, EngineRefusesAModelOfAnotherDimension) {
  populate(root8(), 256);
  // An engine opened at dim 64 starts with a BundledEmbedder; attaching the 256-wide model must
  // fail, leave that same embedder pointer in place and keep the cache.
  auto db = must(QuorbinDB::open_new(dir_.file("e.db"), 64));
  const auto before = db->embedder();
  ASSERT_NE(dynamic_cast<const BundledEmbedder*>(before.get()), nullptr);

  const Status s = db->set_embedder_named("potion-base-8M");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), QuorbinDbError::Kind::InvalidInput);
  EXPECT_EQ(s.error().display(),
            "invalid input: embedder \"potion-base-8M\" dim=256 but engine was opened with dim=64; "
            "either reopen with `QuorbinDB::new(path, 256)` or pick a differently-dimensioned named "
            "embedder");
  EXPECT_EQ(db->embedder(), before);
  EXPECT_TRUE(downloaded::cache_is_populated(root8()));
}

TEST_F(Downloaded, EngineAttachesAModelOfItsDimension) {
  populate(root8(), 256);
  // A 256-wide engine starts with no embedder; after attaching, its embed gives the model's
  // one-hot row for "hello".
  auto db = must(QuorbinDB::open_new(dir_.file("e.db"), 256));
  EXPECT_FALSE(db->has_embedder());
  must(db->set_embedder_named("potion-base-8M"));
  ASSERT_TRUE(db->has_embedder());
  EXPECT_EQ(db->embedder()->dim(), 256u);
  const auto v = must(db->embed("hello"));
  ASSERT_EQ(v.size(), 256u);
  EXPECT_FLOAT_EQ(v[5], 1.0f);
}

TEST_F(Downloaded, EngineKeepsItsEmbedderWhenTheFetchFails) {
  auto db = must(QuorbinDB::open_new(dir_.file("e.db"), 64));
  const auto before = db->embedder();
  // An unknown name fails inside the fetch, before any width check; the engine reports the fetch's
  // own error and keeps the same embedder pointer.
  const Status s = db->set_embedder_named("potion-base-2M");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().display(),
            "invalid input: unknown embedder name \"potion-base-2M\"; known: potion-base-8M, "
            "potion-base-32M");
  EXPECT_EQ(db->embedder(), before);
}

}  // namespace
}  // namespace quorbindb
