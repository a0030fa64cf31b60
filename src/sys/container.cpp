#include "sys/container.h"

#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <optional>

#include "runtime/strings.h"

namespace qz::sys {

namespace {

bool isHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

std::optional<std::string> readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The rest of the cgroup line that holds `marker`, after checking that the line starts with a
// positive hierarchy id and ends with a line feed. Empty with a reason added on failure.
std::optional<std::string_view> cgroupLineRest(std::string_view cgroup, std::string_view marker, std::string_view kind,
                                               std::vector<std::string>& reasons) {
  size_t at = cgroup.find(marker);
  if (at == std::string_view::npos) {
    reasons.push_back(fmt::format("/{}/ not found", kind));
    return std::nullopt;
  }
  size_t lineStart = cgroup.rfind('\n', at);
  lineStart = lineStart == std::string_view::npos ? 0 : lineStart + 1;
  std::string_view id = cgroup.substr(lineStart, at - lineStart);
  bool positive = !id.empty() && id.size() <= 9 && id.find_first_not_of("0123456789") == std::string_view::npos &&
                  id.find_first_not_of('0') != std::string_view::npos;
  if (!positive) {
    reasons.push_back(fmt::format("{} parse LN", kind));
    return std::nullopt;
  }
  size_t restStart = at + marker.size();
  size_t eol = cgroup.find('\n', restStart);
  if (eol == std::string_view::npos) {
    reasons.push_back(fmt::format("{} parse EOL", kind));
    return std::nullopt;
  }
  return cgroup.substr(restStart, eol - restStart);
}

std::vector<std::string> localHostNames() {
  std::vector<std::string> names = {"",
                                    "localhost",
                                    "localhost.localdomain",
                                    "127.0.0.1",
                                    "localhost6",
                                    "localhost6.localdomain6",
                                    "ip6-localhost",
                                    "ip6-loopback",
                                    "ip6-localnet",
                                    "ip6-mcastprefix",
                                    "ip6-allnodes",
                                    "ip6-allrouters"};
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0) names.push_back(runtime::ToLower(runtime::TrimSpace(host)));
  return names;
}

}  // namespace

bool IsLocalHostName(std::string_view name) {
  static const std::vector<std::string> names = localHostNames();
  return std::find(names.begin(), names.end(), runtime::ToLower(name)) != names.end();
}

std::string containerNameFromEnviron(std::string_view environ, std::vector<std::string>& reasons) {
  constexpr std::string_view kHostname = "HOSTNAME=";
  for (size_t start = 0; start <= environ.size();) {
    size_t end = environ.find('\0', start);
    if (end == std::string_view::npos) end = environ.size();
    std::string_view entry = environ.substr(start, end - start);
    start = end + 1;
    if (entry.substr(0, kHostname.size()) != kHostname) continue;
    std::string_view value = runtime::TrimSpace(entry.substr(kHostname.size()));
    if (value.size() == 12 && isHex(value)) return "HN=" + runtime::ToLower(value);
    reasons.push_back("invalid environ.HOSTNAME " + std::string(value));
    return {};
  }
  reasons.push_back("environ.HOSTNAME not found ");
  return {};
}

std::string containerNameFromCgroup(std::string_view cgroup, std::vector<std::string>& reasons) {
  if (auto id = cgroupLineRest(cgroup, ":devices:/docker/", "docker", reasons)) {
    if (id->size() != 64) reasons.push_back("docker id expected len 64: " + std::string(*id));
    else if (!isHex(*id)) reasons.push_back("docker id invalid hex: " + std::string(*id));
    else return "HN=" + runtime::ToLower(id->substr(0, 12));
  }
  auto rest = cgroupLineRest(cgroup, ":devices:/lxc/", "lxc", reasons);
  if (!rest) return {};
  size_t slash = rest->find('/');
  if (slash == std::string_view::npos) {
    reasons.push_back("lxc parse no '/' suffix: " + std::string(*rest));
    return {};
  }
  std::string_view suffix = rest->substr(slash);
  if (suffix.substr(0, 14) != "/system.slice/") {
    reasons.push_back("lxc invalid suffix: " + std::string(suffix));
    return {};
  }
  std::string_view name = runtime::TrimSpace(rest->substr(0, slash));
  if (name.find_first_of("@=:,") != std::string_view::npos || IsLocalHostName(name)) {
    reasons.push_back(fmt::format("lxc invalid id: {} suffix: {}", name, suffix));
    return {};
  }
  return "LX=" + std::string(name);
}

runtime::Result<std::string> getContainerName(int pid, bool nsSupport) {
  if (!nsSupport) return runtime::Error("no NS support");
  std::vector<std::string> reasons;
  std::string proc = "/proc/" + std::to_string(pid) + "/";
  if (auto environ = readWhole(proc + "environ")) {
    if (auto name = containerNameFromEnviron(*environ, reasons); !name.empty()) return name;
  } else {
    reasons.push_back("environ not found");
  }
  if (auto cgroup = readWhole(proc + "cgroup")) {
    if (auto name = containerNameFromCgroup(*cgroup, reasons); !name.empty()) return name;
  } else {
    reasons.push_back("cgroup not found");
  }
  std::string text;
  for (const auto& r : reasons) text += (text.empty() ? "" : "; ") + r;
  return runtime::Error(text);
}

}  // namespace qz::sys
