// Dispatch of received operations to their effects.
#include "core/distributed/materialize.h"

#include "core/engine/write_scope.h"

namespace quorbindb {

Status materialize_op(QuorbinDB&, WriteScope&, const OplogEntry&) {
  // No operation type has an effect on the receiver yet: received records
  // are stored and kept for relaying.
  return ok_status();
}

}  // namespace quorbindb
