#include "query/query_event.h"

namespace qz::query {

// Defined here, out of line, so that the type information the pipeline's dynamic_casts compare
// has one home.
QueryEvent::~QueryEvent() = default;
QueryEventInternal::~QueryEventInternal() = default;
QueryEventWithPlan::~QueryEventWithPlan() = default;

}  // namespace qz::query
