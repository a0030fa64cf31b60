#include "sys/proc_sockets.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "log/log.h"
#include "runtime/text.h"
#include "sys/readlink.h"

namespace qz::sys {

namespace {

constexpr size_t kReadBuffer = 262144;

std::vector<std::string> splitFields(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) out.emplace_back(line.substr(start, i - start));
  }
  return out;
}

int hexNibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The whole file, read in large chunks (/proc files have no size).
runtime::Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return runtime::Error(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::string data;
  std::vector<char> buf(kReadBuffer);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return runtime::Error(fmt::format("read {}: {}", path, std::strerror(err)));
    }
    if (n == 0) break;
    data.append(buf.data(), size_t(n));
  }
  ::close(fd);
  return data;
}

}  // namespace

SocketLine ClassifySocketLine(std::string_view line, std::vector<std::string>& fields) {
  fields = splitFields(line);
  if (fields.size() > 9) return SocketLine::Row;
  if (fields.size() < 3 && std::all_of(fields.begin(), fields.end(), [](const std::string& f) { return f == "0"; }))
    return SocketLine::Ignored;
  return SocketLine::Malformed;
}

std::vector<SocketRow> getSocketsData(const std::string& path) {
  std::vector<SocketRow> rows;
  auto data = readFile(path);
  if (!data) {
    log::Debugln("Warning: unable to open", path, ":", data.error().text());
    return rows;
  }
  std::string_view rest(*data), header;
  for (int lineNo = 1; !rest.empty(); ++lineNo) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (lineNo == 1) {
      header = line;
      continue;
    }
    std::vector<std::string> fields;
    switch (ClassifySocketLine(line, fields)) {
      case SocketLine::Row: rows.push_back(std::move(fields)); break;
      case SocketLine::Ignored: break;
      case SocketLine::Malformed:
        log::Warnf("Error parsing {} line {} [{}]->{} with header [{}]: {}", path, lineNo, runtime::Quote(line),
                   runtime::FormatList(fields), runtime::Quote(header), "<nil>");
        break;
    }
  }
  return rows;
}

std::vector<SocketRow> GetProcessSocketData(int pid) {
  std::string dir = "/proc/" + std::to_string(pid) + "/net/";
  auto rows = getSocketsData(dir + "tcp");
  auto rows6 = getSocketsData(dir + "tcp6");
  rows.insert(rows.end(), std::make_move_iterator(rows6.begin()), std::make_move_iterator(rows6.end()));
  return rows;
}

runtime::Result<net::IP> parseIPFromProc(std::string_view hex) {
  if (hex.size() != 8 && hex.size() != 32)
    return runtime::Error(fmt::format("invalid address length {}: {}", hex.size() / 2, runtime::Quote(hex)));
  std::array<uint8_t, 16> b{};
  size_t n = hex.size() / 2;
  for (size_t i = 0; i < n; ++i) {
    int hi = hexNibble(hex[2 * i]), lo = hexNibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return runtime::Error(fmt::format("invalid hex address: {}", runtime::Quote(hex)));
    b[i] = uint8_t(hi << 4 | lo);
  }
  // Every 32-bit word is written as a little-endian number.
  for (size_t w = 0; w < n; w += 4) std::reverse(b.begin() + long(w), b.begin() + long(w) + 4);
  if (n == 4) return net::IP::V4(b[0], b[1], b[2], b[3]);
  return net::IP::V6(b);
}

runtime::Result<net::TCPAddr> parseAddrFromProc(std::string_view field) {
  size_t colon = field.find(':');
  if (colon == std::string_view::npos || field.find(':', colon + 1) != std::string_view::npos)
    return runtime::Error(fmt::format("invalid address:port {}", runtime::Quote(field)));
  auto ip = parseIPFromProc(field.substr(0, colon));
  if (!ip) return ip.error();
  std::string_view port = field.substr(colon + 1);
  if (port.empty() || port.size() > 4 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return hexNibble(c) >= 0; }))
    return runtime::Error(fmt::format("invalid port {}", runtime::Quote(port)));
  uint16_t p = 0;
  for (char c : port) p = uint16_t(p << 4 | hexNibble(c));
  return net::TCPAddr{*ip, p};
}

std::vector<net::TCPAddr> getListenSockets(int pid) {
  std::vector<SocketRow> listening;
  for (auto& row : GetProcessSocketData(pid))
    if (row[3] == "0A") listening.push_back(std::move(row));

  std::vector<net::TCPAddr> out;
  std::string fdDir = "/proc/" + std::to_string(pid) + "/fd/";
  DIR* dir = ::opendir(fdDir.c_str());
  if (!dir) {
    log::Warnln("Error opening ", fdDir, std::strerror(errno));
    return out;
  }
  std::vector<std::string> targets;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    if (auto target = Readlink(fdDir + e->d_name)) targets.push_back(std::move(*target));
  }
  ::closedir(dir);

  constexpr std::string_view kSocket = "socket:[";
  for (const auto& target : targets) {
    std::string_view t(target);
    if (t.substr(0, kSocket.size()) != kSocket) continue;
    t.remove_prefix(kSocket.size());
    size_t digits = t.find_first_not_of("0123456789");
    if (digits == 0 || digits == std::string_view::npos || t[digits] != ']') continue;
    std::string inode(t.substr(0, digits));
    const SocketRow* match = nullptr;
    int count = 0;
    for (const auto& row : listening)
      if (row[9] == inode) ++count, match = &row;
    log::Debugf("GLS pid {} has {} sockets matching inode {}", pid, count, inode);
    if (count != 1) continue;
    auto addr = parseAddrFromProc((*match)[1]);
    if (!addr) {
      log::Debugf("GLS error parsing TCP address: {}", addr.error().text());
      continue;
    }
    log::Debugf("GLS pid {} socket binding for inode {}: '{}'", pid, inode, addr->String());
    out.push_back(*addr);
  }
  return out;
}

}  // namespace qz::sys
