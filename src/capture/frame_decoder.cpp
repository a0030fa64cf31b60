#include "capture/frame_decoder.h"

#include <string>

namespace qz::capture {

Stat FrameDecoder::Counts() const {
  Stat s;
  s.Captured = captured_.load(std::memory_order_relaxed);
  for (size_t i = 1; i < kDecodeResults; i++) {
    if (uint32_t n = failed_[i].load(std::memory_order_relaxed)) s.DecodeErr[std::string(kDecodeResultNames[i])] = n;
  }
  return s;
}

}  // namespace qz::capture
