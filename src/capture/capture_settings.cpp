#include "capture/capture_settings.h"

#include <fmt/format.h>

namespace qz::capture {

std::string Netdevice::String() const {
  std::string flags = std::string(Err ? "Error " : "") + (IsLoopback ? "IsLoopback " : "");
  std::string binds;
  for (const auto& b : Binds) binds += (binds.empty() ? "" : " | ") + b.String();
  return fmt::format("{}({}{})", Name, flags, binds);
}

}  // namespace qz::capture
