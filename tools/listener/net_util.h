#pragma once
// Address texts of qz-listen's sockets.
#include <sys/socket.h>

#include <string>

namespace qz::listen {

// Splits "host:port" ("[v6]:port") at its last colon; false without a port.
bool SplitHostPort(const std::string& address, std::string& host, std::string& port);

// "127.0.0.1:8034", "[::1]:8034".
std::string PrintableAddr(const sockaddr_storage& ss);

}  // namespace qz::listen
