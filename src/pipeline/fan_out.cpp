#include "pipeline/fan_out.h"

#include "log/log.h"

namespace qz::pipeline {

FanOutResult FanOut(std::shared_ptr<proto::QueryEventChan> input, size_t capacity, size_t cntBlocking,
                    size_t cntNonBlocking) {
  FanOutResult out;
  for (size_t i = 0; i < cntBlocking + cntNonBlocking; ++i)
    out.Outputs.push_back(std::make_shared<proto::QueryEventChan>(capacity));
  out.Forwarder = runtime::Task("FanOut", [input, outputs = out.Outputs, cntBlocking] {
    while (auto event = input->recv()) {
      for (size_t i = 0; i < outputs.size(); ++i) {
        if (i < cntBlocking) {
          outputs[i]->send(*event);
        } else if (!outputs[i]->trySend(*event)) {
          log::Debugf("Fanout did not write to channel!");
        }
      }
    }
    for (const auto& o : outputs) o->close();
  });
  return out;
}

}  // namespace qz::pipeline
