#include "sys/readlink.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace qz::sys {

runtime::Result<std::string> Readlink(const std::string& path) {
  for (size_t size = 128;; size *= 2) {
    std::vector<char> buf(size);
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return runtime::Error(fmt::format("readlink {}: {}", path, std::strerror(errno)));
    if (size_t(n) < size) {
      std::string target(buf.data(), size_t(n));
      return target.substr(0, target.find('\0'));
    }
  }
}

}  // namespace qz::sys
