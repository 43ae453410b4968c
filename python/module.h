// Positions of the public names of quorbindb._quorbindb_native. Each class and
// function registers itself at its position from the file that defines it
// (pyglue::ModuleClass / pyglue::ModuleFunction); the module adds them, and
// lists them in __all__, in this order.
#pragma once

namespace quorbindb::py {

enum ModulePosition : int {
  kPosQuorbinDB = 1,
  kPosTenantManager = 2,
  kPosTrigger = 3,
  kPosCheckDecayTriggers = 4,
  kPosCheckConsolidationTriggers = 5,
  kPosCheckAllTriggers = 6,
  kPosConsolidate = 7,
  kPosFindConsolidationCandidates = 8,
  kPosCosineSimilarity = 9,
  kPosExtractiveSummary = 10,
  kPosFindClusters = 11,
};

}  // namespace quorbindb::py
