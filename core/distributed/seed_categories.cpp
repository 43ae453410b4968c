/*
 * Defines the built-in substitution categories and writes them into substitution_categories and
 * substitution_members. Each category is an exclusive group of normalized tokens with display
 * forms, and some tokens also carry context hints held as JSON array text.
 * populate_seed_categories prepares three statements once and seeds every category with them.
 * restore_seed_category reseeds a single category by its name. Every insert is INSERT OR IGNORE
 * with an id derived from the category name and token, so a rerun adds only missing rows and never
 * overwrites stored ones.
 */
#include "core/distributed/seed_categories.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/time.h"

namespace quorbindb::seed_categories {

namespace {

// The first string is the normalized token, which is the lookup key for hints and part of the
// member id. The second is the form shown to users.
constexpr SeedMember kDatabases[] = {
    {"postgresql", "PostgreSQL"}, {"mysql", "MySQL"},
    {"mariadb", "MariaDB"},       {"sqlite", "SQLite"},
    {"mongodb", "MongoDB"},       {"redis", "Redis"},
    {"clickhouse", "ClickHouse"}, {"cassandra", "Cassandra"},
    {"dynamodb", "DynamoDB"},     {"cockroachdb", "CockroachDB"},
    {"neo4j", "Neo4j"},           {"elasticsearch", "Elasticsearch"},
    {"firestore", "Firestore"},   {"supabase", "Supabase"},
    {"planetscale", "PlanetScale"},
};

constexpr SeedMember kCloudProviders[] = {
    {"aws", "AWS"},       {"gcp", "GCP"},         {"azure", "Azure"},
    {"digitalocean", "DigitalOcean"},             {"vercel", "Vercel"},
    {"netlify", "Netlify"}, {"cloudflare", "Cloudflare"}, {"hetzner", "Hetzner"},
};

constexpr SeedMember kProgrammingLanguages[] = {
    {"python", "Python"}, {"javascript", "JavaScript"}, {"typescript", "TypeScript"},
    {"rust", "Rust"},     {"go", "Go"},                 {"java", "Java"},
    {"kotlin", "Kotlin"}, {"swift", "Swift"},           {"ruby", "Ruby"},
    {"php", "PHP"},       {"c++", "C++"},               {"c#", "C#"},
    {"scala", "Scala"},   {"elixir", "Elixir"},         {"zig", "Zig"},
};
// Hints cover only some tokens. When a token has no entry, hint_for returns none for it.
constexpr SeedHint kProgrammingLanguageHints[] = {
    {"rust", R"(["language","backend","compile","systems"])"},
    {"go", R"(["language","backend","compile","golang"])"},
    {"swift", R"(["language","ios","apple","mobile"])"},
    {"ruby", R"(["language","rails","backend","scripting"])"},
};

constexpr SeedMember kFrameworks[] = {
    {"react", "React"},     {"vue", "Vue"},         {"angular", "Angular"},
    {"svelte", "Svelte"},   {"django", "Django"},   {"flask", "Flask"},
    {"fastapi", "FastAPI"}, {"spring", "Spring"},   {"express", "Express"},
    {"nextjs", "Next.js"},  {"rails", "Rails"},     {"laravel", "Laravel"},
};
constexpr SeedHint kFrameworkHints[] = {
    {"spring", R"(["java","boot","framework","dependency"])"},
    {"express", R"(["nodejs","javascript","backend","api"])"},
    {"flask", R"(["python","web","backend","api"])"},
};

constexpr SeedMember kRoles[] = {
    {"backend", "backend"}, {"frontend", "frontend"}, {"fullstack", "fullstack"},
    {"devops", "devops"},   {"sre", "SRE"},           {"ml", "ML"},
    {"data", "data"},       {"platform", "platform"}, {"mobile", "mobile"},
    {"qa", "QA"},
};
// Several roles share the same hint text; each entry is matched only by its own token.
constexpr SeedHint kRoleHints[] = {
    {"backend", R"(["engineer","developer","role","team"])"},
    {"frontend", R"(["engineer","developer","role","team"])"},
    {"data", R"(["engineer","scientist","analyst","role"])"},
    {"platform", R"(["engineer","team","infrastructure","role"])"},
    {"mobile", R"(["engineer","developer","ios","android","role"])"},
};

constexpr SeedMember kInfrastructure[] = {
    {"kubernetes", "Kubernetes"}, {"docker", "Docker"}, {"terraform", "Terraform"},
    {"ansible", "Ansible"},       {"nginx", "nginx"},   {"apache", "Apache"},
    {"caddy", "Caddy"},           {"traefik", "Traefik"},
};
constexpr SeedHint kInfrastructureHints[] = {
    {"apache", R"(["webserver","httpd","proxy","server"])"},
};

constexpr SeedMember kEditorsTools[] = {
    {"vscode", "VS Code"},    {"neovim", "Neovim"}, {"vim", "Vim"},
    {"intellij", "IntelliJ"}, {"cursor", "Cursor"}, {"windsurf", "Windsurf"},
};
constexpr SeedHint kEditorsToolsHints[] = {
    {"cursor", R"(["editor","ide","ai","coding"])"},
};

constexpr SeedMember kLlmProviders[] = {
    {"openai", "OpenAI"},   {"anthropic", "Anthropic"}, {"google", "Google"},
    {"mistral", "Mistral"}, {"meta", "Meta"},           {"deepseek", "DeepSeek"},
};
constexpr SeedHint kLlmProviderHints[] = {
    {"google", R"(["ai","llm","gemini","model"])"},
    {"meta", R"(["ai","llm","llama","model"])"},
};

// The created_at and updated_at columns both take ?4, so a seeded category starts unmodified. The
// status 'active' and the origin 'seed' are fixed.
constexpr std::string_view kInsertCategory =
    "INSERT OR IGNORE INTO substitution_categories "
    "(id, name, conflict_mode, status, created_at, updated_at, hlc, origin_actor) "
    "VALUES (?1, ?2, ?3, 'active', ?4, ?4, ?5, 'seed')";

constexpr std::string_view kFindCategoryByName =
    "SELECT id FROM substitution_categories WHERE name = ?1";

// Seeded members all get confidence 0.95 and source 'seed'. Their timestamps and clock stamp come
// from ?6 and ?7.
constexpr std::string_view kInsertMember =
    "INSERT OR IGNORE INTO substitution_members "
    "(id, category_id, token_normalized, token_display, confidence, source, status, "
    "context_hint, created_at, updated_at, hlc, origin_actor) "
    "VALUES (?1, ?2, ?3, ?4, 0.95, 'seed', 'active', ?5, ?6, ?6, ?7, 'seed')";

// This is a linear scan that returns the first hint whose token matches exactly.
std::optional<std::string_view> hint_for(const SeedCategory& category,
                                         std::string_view token) {
  for (const SeedHint& hint : category.hints) {
    if (hint.token_normalized == token) return hint.hint;
  }
  return std::nullopt;
}

}  // namespace

// The categories are seeded in this array order. An empty {} hint list means no member of that
// category gets a hint.
const std::array<SeedCategory, 8> SEED_CATEGORIES = {{
    {"databases", "exclusive", kDatabases, {}},
    {"cloud_providers", "exclusive", kCloudProviders, {}},
    {"programming_languages", "exclusive", kProgrammingLanguages, kProgrammingLanguageHints},
    {"frameworks", "exclusive", kFrameworks, kFrameworkHints},
    {"roles", "exclusive", kRoles, kRoleHints},
    {"infrastructure", "exclusive", kInfrastructure, kInfrastructureHints},
    {"editors_tools", "exclusive", kEditorsTools, kEditorsToolsHints},
    {"llm_providers", "exclusive", kLlmProviders, kLlmProviderHints},
}};

namespace {

// These statements are prepared once per populate or restore call. They are reset and rebound for
// each row.
struct SeedStatements {
  sqlite::Statement insert_category;
  sqlite::Statement find_category;
  sqlite::Statement insert_member;
};

// A prepare failure returns before any row is written.
Result<SeedStatements> prepare_seed_statements(sqlite::Connection& conn) {
  SeedStatements statements;
  QDB_ASSIGN(statements.insert_category, conn.prepare(kInsertCategory));
  QDB_ASSIGN(statements.find_category, conn.prepare(kFindCategoryByName));
  QDB_ASSIGN(statements.insert_member, conn.prepare(kInsertMember));
  return statements;
}

Status seed_category(SeedStatements& statements, const SeedCategory& category, double now) {
  // Seed rows sort before every real clock stamp.
  static constexpr std::array<uint8_t, 16> kZeroHlc{};
  const std::span<const uint8_t> zero_hlc(kZeroHlc);
  // The ids are fixed, for example "seed_roles" for the category and "seed_roles_backend" for its
  // member. This lets a rerun hit the same rows and be ignored.
  const std::string seed_id = "seed_" + std::string(category.name);
  sqlite::Statement& insert_category = statements.insert_category;
  // The statement is reset before rebinding because it is reused for every category.
  insert_category.reset();
  QDB_TRY(insert_category.bind_all(seed_id, category.name, category.conflict_mode, now, zero_hlc));
  QDB_TRY(insert_category.execute());

  // The name is unique: a category of this name stored under another id
  // (created by hand or by a peer) is the one the members belong to.
  std::string category_id = seed_id;
  sqlite::Statement& find_category = statements.find_category;
  find_category.reset();
  QDB_TRY(find_category.bind(1, category.name));
  QDB_ASSIGN(bool found, find_category.step());
  // When the name is found, its stored id replaces seed_id as the parent of the members. The
  // member ids are still built from seed_id.
  if (found) category_id = find_category.column_text(0);
  // A statement left mid-result would hold every later insert in one
  // transaction; each seed row commits by itself.
  find_category.reset();

  sqlite::Statement& insert_member = statements.insert_member;
  for (const SeedMember& member : category.members) {
    // The member id comes from the seed id, not the found category id, so it stays the same
    // whichever category row the members attach to.
    const std::string member_id = seed_id + "_" + std::string(member.token_normalized);
    insert_member.reset();
    QDB_TRY(insert_member.bind_all(member_id, category_id, member.token_normalized,
                                   member.token_display,
                                   hint_for(category, member.token_normalized), now, zero_hlc));
    // An existing member with this id is left as it is, even when it is no longer active.
    QDB_TRY(insert_member.execute());
  }
  return ok_status();
}

}  // namespace

// One timestamp is taken for all rows in the run. Seeding stops at the first failure and returns
// it.
Status populate_seed_categories(sqlite::Connection& conn) {
  const double now = time::now_secs();
  QDB_ASSIGN(SeedStatements statements, prepare_seed_statements(conn));
  for (const SeedCategory& category : SEED_CATEGORIES) {
    QDB_TRY(seed_category(statements, category, now));
  }
  return ok_status();
}

// Returns false without preparing anything when the name is not one of the seed categories.
// Otherwise it reseeds that category and returns true. Only missing rows come back; rows still
// stored keep their current values.
Result<bool> restore_seed_category(sqlite::Connection& conn, std::string_view name) {
  auto seed = std::find_if(SEED_CATEGORIES.begin(), SEED_CATEGORIES.end(),
                           [&](const SeedCategory& category) { return category.name == name; });
  if (seed == SEED_CATEGORIES.end()) return false;
  QDB_ASSIGN(SeedStatements statements, prepare_seed_statements(conn));
  QDB_TRY(seed_category(statements, *seed, time::now_secs()));
  return true;
}

}  // namespace quorbindb::seed_categories
