#include "capture/stat.h"

#include <fmt/format.h>

namespace qz::capture {

std::string Stat::String() const {
  uint64_t decodeErrors = 0;
  for (const auto& [name, count] : DecodeErr) decodeErrors += count;
  return fmt::format("Captured: {}\nDecodeErr: {}\nReceived: {}\nDropped: {}\nIfDropped: {}", Captured, decodeErrors,
                     Received, Dropped, IfDropped);
}

}  // namespace qz::capture
