#pragma once
// The fan-out: copies every query event from the one query-event queue onto several output
// queues. Blocking outputs get every event (the family metrics must not lose any); non-blocking
// ones get an event only when they have room at that moment (sampling may lose events rather
// than hold up the handlers).
#include <memory>
#include <vector>

#include "query/query_event.h"
#include "runtime/task.h"

namespace qz::pipeline {

struct FanOutResult {
  std::vector<std::shared_ptr<query::QueryEventChan>> Outputs;  // blocking ones first
  runtime::Task Forwarder;  // ends, closing every output in order, once the input is closed and drained
};

FanOutResult FanOut(std::shared_ptr<query::QueryEventChan> input, size_t capacity, size_t cntBlocking,
                    size_t cntNonBlocking);

}  // namespace qz::pipeline
