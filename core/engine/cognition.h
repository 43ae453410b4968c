// Pieces of the think pass (QuorbinDB::think drives them), kept apart so
// they can be checked on their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/types.h"

namespace quorbindb::cognition {

// The most recently ended session, as the session-awareness step reads it.
struct EndedSession {
  std::string session_id;
  std::string client_id;
  double ended_at = 0.0;  // Unix seconds
  std::optional<std::string> summary;
  std::optional<double> avg_valence;
  int64_t memory_count = 0;
  std::string topics;  // the column's text: a JSON array of strings, or anything else
};

// The "session_awareness" trigger for a user returning at `now`: none unless
// more than 4 hours passed since the session ended. The urgency grows with
// the gap (0.3; 0.5 beyond a day; 0.7 beyond three days), and so does the
// reason: a short welcome naming up to three topics, or, beyond a day, one
// that recalls the session's summary.
std::optional<Trigger> session_awareness_trigger(const EndedSession& last, double now);

// Orders triggers by urgency, highest first, keeping the order of equal
// ones. A NaN urgency compares with nothing: no trigger moves across it.
void sort_by_urgency(std::vector<Trigger>& triggers);

}  // namespace quorbindb::cognition
