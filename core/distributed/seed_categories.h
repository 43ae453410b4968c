// The built-in substitution categories: sets of mutually exclusive technology
// and role words that conflict classification starts from. Every open seeds
// them; existing rows are never changed, missing ones come back.
#pragma once

#include <array>
#include <span>
#include <string_view>

#include "core/error/result.h"
#include "core/platform/sqlite.h"

namespace quorbindb::seed_categories {

struct SeedMember {
  std::string_view token_normalized;
  std::string_view token_display;
};

struct SeedHint {
  std::string_view token_normalized;
  std::string_view hint;  // JSON array text, stored as it stands
};

struct SeedCategory {
  std::string_view name;
  std::string_view conflict_mode;
  std::span<const SeedMember> members;
  std::span<const SeedHint> hints;
};

// Eight categories, 80 members, 16 context hints.
extern const std::array<SeedCategory, 8> SEED_CATEGORIES;

// Inserts whatever seed rows are missing. Category ids are "seed_<name>",
// member ids "seed_<name>_<token>". A category whose name is already stored
// under another id keeps that id, and the seed members join it.
Status populate_seed_categories(sqlite::Connection& conn);

// The same seeding for the one seed category called `name`; false, with
// nothing written, when no seed category has that name.
Result<bool> restore_seed_category(sqlite::Connection& conn, std::string_view name);

}  // namespace quorbindb::seed_categories
