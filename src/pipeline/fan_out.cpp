#include "pipeline/fan_out.h"

#include <iterator>

#include "log/log.h"

namespace qz::pipeline {

namespace {
// How long the forwarder lets events gather before it takes them, unless the input fills up
// first: events then travel in runs, one wake-up of each consumer per run instead of per event.
// The samplers count in whole seconds, so a few milliseconds of delay change nothing they report.
constexpr auto kLinger = std::chrono::milliseconds(2);
}  // namespace

FanOutResult FanOut(std::shared_ptr<query::QueryEventChan> input, size_t capacity, size_t cntBlocking,
                    size_t cntNonBlocking) {
  FanOutResult out;
  for (size_t i = 0; i < cntBlocking + cntNonBlocking; ++i)
    out.Outputs.push_back(std::make_shared<query::QueryEventChan>(capacity));
  out.Forwarder = runtime::Task("FanOut", [input, outputs = out.Outputs, cntBlocking] {
    std::vector<query::QueryEventPtr> batch;
    while (input->recvBatch(batch, kLinger)) {
      for (size_t i = 0; i < outputs.size(); ++i) {
        // The last output takes the events themselves; the others share them.
        const bool last = i + 1 == outputs.size();
        auto first = std::make_move_iterator(batch.begin()), end = std::make_move_iterator(batch.end());
        if (i < cntBlocking) {
          last ? outputs[i]->sendBatch(first, end) : outputs[i]->sendBatch(batch.cbegin(), batch.cend());
          continue;
        }
        size_t taken =
            last ? outputs[i]->trySendBatch(first, end) : outputs[i]->trySendBatch(batch.cbegin(), batch.cend());
        for (size_t dropped = batch.size() - taken; dropped > 0; --dropped)
          log::Debugf("Fanout did not write to channel!");
      }
    }
    for (const auto& o : outputs) o->close();
  });
  return out;
}

}  // namespace qz::pipeline
