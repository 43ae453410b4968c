// The registries of the reasoning framework: the known move types and the
// kinds of evidence a move can be inferred from. Every open seeds them;
// nothing else in the engine reads them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error/result.h"
#include "core/platform/sqlite.h"

namespace quorbindb::moves {

struct MoveTypeSeed {
  std::string_view move_type;
  std::string_view description;
  std::optional<int64_t> default_expected_evaluation_horizon_ms;
};

struct InferenceBasisSeed {
  std::string_view basis_type;
  std::string_view description;
};

extern const std::array<MoveTypeSeed, 13> MOVE_TYPE_SEEDS;
extern const std::array<InferenceBasisSeed, 5> INFERENCE_BASIS_SEEDS;

// Inserts whatever registry rows are missing; existing rows stay as they are.
Status seed_registries_inner(sqlite::Connection& conn);

}  // namespace quorbindb::moves
