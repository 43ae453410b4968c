// The personality profile: four traits (warmth, depth, energy,
// attentiveness), each a score in [0, 1] with a confidence, summarising what
// the stored memories say about the agent's recent life. Local bookkeeping:
// nothing here logs an operation or takes a clock stamp.
//
// A derivation reads seven aggregates (each under the writer mutex alone),
// then moves every trait 15 % of the way towards its new target (the first
// derivation takes the target outright) and raises its confidence by 0.05,
// writing the four traits in one write scope: all four change or none.
#pragma once

#include <string>

#include "core/base/types.h"
#include "core/error/result.h"

namespace quorbindb {

class QuorbinDB;

namespace personality {

// The stored traits by name, with the latest trait time (0.0 when none).
Result<PersonalityProfile> get_personality(QuorbinDB& db);
// Derives and stores the four traits; returns them in the order warmth,
// depth, energy, attentiveness.
Result<PersonalityProfile> derive_personality(QuorbinDB& db);
// Sets one trait's score (clamped to [0, 1]) and time, keeping its
// confidence and sample count. False, with nothing written, for a name no
// trait row has; a score that is not a number is refused and writes nothing.
Result<bool> set_personality_trait(QuorbinDB& db, const std::string& name, double score);

}  // namespace personality
}  // namespace quorbindb
