#pragma once
// The TCP socket tables of /proc (net/tcp, net/tcp6) as seen from a process's network namespace,
// and the listening endpoints a process holds open.
#include <string>
#include <string_view>
#include <vector>

#include "net/endpoint.h"
#include "runtime/result.h"

namespace qz::sys {

// One row of a socket table, split at white space: [1] local address, [3] state ("0A" listens),
// [9] socket inode.
using SocketRow = std::vector<std::string>;

enum class SocketLine { Row, Ignored, Malformed };
// Splits one table line (not the header) into `fields`: more than 9 fields make a row; fewer than
// 3 fields that are all "0" (blank lines included) are ignored; anything else is malformed.
SocketLine ClassifySocketLine(std::string_view line, std::vector<std::string>& fields);

// The rows of one table file; unreadable files and malformed lines are logged and skipped.
std::vector<SocketRow> getSocketsData(const std::string& path);
// The rows of /proc/<pid>/net/tcp, then those of /proc/<pid>/net/tcp6.
std::vector<SocketRow> GetProcessSocketData(int pid);

// A table address in hex: IPv4 as one little-endian word, IPv6 as four of them.
runtime::Result<net::IP> parseIPFromProc(std::string_view hex);
// "<hex address>:<hex port>" of a table row.
runtime::Result<net::TCPAddr> parseAddrFromProc(std::string_view field);

// The endpoints of the listening sockets that process `pid` holds open, in descriptor order.
std::vector<net::TCPAddr> getListenSockets(int pid);

}  // namespace qz::sys
