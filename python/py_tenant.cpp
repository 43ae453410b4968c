// The Python class TenantManager: one database file "<tenant_id>.db" per
// tenant in one base folder, each opened as an independent QuorbinDB with the
// tenant's registered key and dimension. Registrations live in memory only;
// the files are the manager's only lasting state.
//
// Tenant ids come from outside and become file names, so they are held to a
// strict pattern (ASCII letters, digits, "-", "_", ".", no leading ".", at
// most 128 characters): an id can never name a path outside the base folder,
// another tenant's file, or add parameters to the SQLite file name.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "python/module.h"
#include "python/py_engine/mod.h"
#include "python/pyglue/module.h"

namespace quorbindb::py_tenant {

namespace {

namespace fs = std::filesystem;

using py_engine::PyQuorbinDB;
using pyglue::Args;
using pyglue::Kind;
using pyglue::Param;
using pyglue::Ref;

constexpr std::string_view kTenantSuffix = ".db";
constexpr size_t kMaxTenantIdLength = 128;

bool is_safe_tenant_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxTenantIdLength || id.front() == '.') return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_' || c == '.';
  });
}

struct TenantConfig {
  std::optional<uint64_t> embedding_dim;  // none: the manager's default
  std::optional<Key32> encryption_key;    // none: opened without encryption
};

struct PyTenantManager {
  static constexpr const char* kName = "TenantManager";
  static constexpr const char* kDoc =
      "Creates isolated QuorbinDB instances per tenant: one SQLite file per tenant\n"
      "under the base folder, with optional per-tenant encryption keys.\n"
      "\n"
      "Example:\n"
      "    tenants = TenantManager(\"/var/lib/app/tenants\")\n"
      "    tenants.register_tenant(\"acme\", encryption_key=key)\n"
      "    db = tenants.get(\"acme\")";

  // The base_dir text unchanged: a relative folder is resolved against the
  // current folder at each use.
  fs::path base_dir;
  std::unordered_map<std::string, TenantConfig> tenants;
  uint64_t default_dim = 384;

  // The tenant's file, or nullopt with ValueError set for an unsafe id.
  std::optional<std::string> tenant_file(std::string_view tenant_id) const {
    if (!is_safe_tenant_id(tenant_id)) {
      pyglue::raise(PyExc_ValueError,
                    "invalid tenant_id: use 1 to 128 ASCII letters, digits, '-', '_' or '.', "
                    "not starting with '.'");
      return std::nullopt;
    }
    fs::path name = std::string(tenant_id) + std::string(kTenantSuffix);
    // The pattern already rules this out; the check keeps the file a direct
    // child of the base folder whatever the pattern becomes.
    if (name.has_parent_path() || !name.is_relative() || name.filename() != name) {
      pyglue::raise(PyExc_ValueError, "tenant_id must name a file inside the base folder");
      return std::nullopt;
    }
    return (base_dir / name).string();
  }
};

Ref raise_os_error(std::string_view context, const std::error_code& error) {
  return pyglue::raise(PyExc_OSError, std::string(context) + error.message());
}

// Creates the missing parents as usual and the base folder itself private:
// it will hold every tenant's database. An existing folder is left as it is.
std::error_code create_base_dir(const fs::path& base) {
  std::error_code error;
  if (fs::is_directory(base, error)) return {};
  // "a/b/" names the folder "a/b": its parent is "a".
  fs::path normal = base.lexically_normal();
  if (!normal.has_filename()) normal = normal.parent_path();
  fs::path parent = normal.parent_path();
  if (!parent.empty() && !fs::create_directories(parent, error) && error) return error;
  if (::mkdir(base.c_str(), 0700) != 0) {
    int saved = errno;
    // Another process may have made it meanwhile; a file of that name is an error.
    if (saved == EEXIST && fs::is_directory(base, error)) return {};
    return std::error_code(saved, std::generic_category());
  }
  return {};
}

// ---- constructor ------------------------------------------------------------------

constexpr Param kConstructorParams[] = {
    {"base_dir", Kind::Str},
    {"embedding_dim", Kind::Count, "384"},
};

std::optional<PyTenantManager> construct(const Args& args) {
  const std::string& base_text = args.get<std::string>("base_dir");
  if (pyglue::refuse_embedded_nul(base_text)) return std::nullopt;
  fs::path base = base_text;
  if (std::error_code error = create_base_dir(base)) {
    raise_os_error("failed to create tenant base dir: ", error);
    return std::nullopt;
  }
  return PyTenantManager{std::move(base), {}, args.get<uint64_t>("embedding_dim")};
}

constexpr pyglue::ConstructorSpec<PyTenantManager> kConstructor{kConstructorParams, &construct};

// ---- methods ------------------------------------------------------------------------

constexpr Param kRegisterParams[] = {
    {"tenant_id", Kind::Str},
    {"encryption_key", Kind::OptBytes, "None"},
    {"embedding_dim", Kind::OptCount, "None"},
};

Ref register_tenant(PyTenantManager& self, const Args& args) {
  const std::string& tenant_id = args.get<std::string>("tenant_id");
  if (!self.tenant_file(tenant_id)) return {};
  TenantConfig config{args.opt<uint64_t>("embedding_dim"), std::nullopt};
  if (args.has("encryption_key")) {
    config.encryption_key = py_engine::master_key(args.get<std::vector<uint8_t>>("encryption_key"));
    if (!config.encryption_key) return {};
  }
  // A new registration replaces the whole earlier one, key and dimension alike.
  self.tenants.insert_or_assign(tenant_id, std::move(config));
  return pyglue::none();
}

constexpr pyglue::MethodSpec<PyTenantManager> kRegister{
    "register_tenant", kRegisterParams,
    "Register a tenant with optional encryption key and embedding dimension.", &register_tenant,
    pyglue::Borrow::Exclusive};

constexpr Param kGetParams[] = {
    {"tenant_id", Kind::Str},
    {"embedder", Kind::Object, "None"},
};

Ref get(PyTenantManager& self, const Args& args) {
  const std::string& tenant_id = args.get<std::string>("tenant_id");
  std::optional<std::string> path = self.tenant_file(tenant_id);
  if (!path) return {};
  uint64_t dim = self.default_dim;
  std::optional<Key32> key;
  if (auto found = self.tenants.find(tenant_id); found != self.tenants.end()) {
    dim = found->second.embedding_dim.value_or(dim);
    key = found->second.encryption_key;
  }
  Result<std::shared_ptr<QuorbinDB>> opened =
      key ? QuorbinDB::new_encrypted(*path, dim, *key) : QuorbinDB::open_new(*path, dim);
  if (!opened) return py_engine::map_err(opened.error());
  PyObject* embedder = args.object("embedder");
  return PyQuorbinDB::wrap(std::move(*opened),
                           embedder == Py_None ? Ref() : Ref::borrow(embedder));
}

constexpr pyglue::MethodSpec<PyTenantManager> kGet{
    "get", kGetParams,
    "Open the tenant's database. Each call creates a new connection to the tenant's\n"
    "database file, opened encrypted when the tenant has a registered key.",
    &get};

Ref discovered_tenants(PyTenantManager& self, const Args&) {
  std::error_code error;
  fs::directory_iterator entries(self.base_dir, error);
  if (error) return raise_os_error("failed to read tenant dir: ", error);
  std::vector<std::string> ids;
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    if (error) break;
    std::string name = entries->path().filename().string();
    if (name.size() < kTenantSuffix.size() || !name.ends_with(kTenantSuffix)) continue;
    name.resize(name.size() - kTenantSuffix.size());
    // Only what get() would open again: "c.db.db" is tenant "c.db", ".db" is no tenant.
    if (is_safe_tenant_id(name)) ids.push_back(std::move(name));
  }
  if (error) return raise_os_error("failed to read dir entry: ", error);
  std::sort(ids.begin(), ids.end());
  return pyglue::to_py(ids);
}

constexpr pyglue::MethodSpec<PyTenantManager> kDiscovered{
    "discovered_tenants", {}, "List all tenant DB files discovered in the base directory.",
    &discovered_tenants};

// ---- registration -------------------------------------------------------------------

const pyglue::Entry kTenantEntries[] = {
    pyglue::constructor<kConstructor>(),
    pyglue::method<kRegister>(),
    pyglue::method<kGet>(),
    pyglue::method<kDiscovered>(),
};
pyglue::Block<PyTenantManager> tenant_block(kTenantEntries);

pyglue::ModuleClass<PyTenantManager> tenant_item(py::kPosTenantManager);

}  // namespace
}  // namespace quorbindb::py_tenant
