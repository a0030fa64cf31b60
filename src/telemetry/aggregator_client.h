#pragma once
// Connections to the local aggregator agent: a Unix stream socket, UDP datagrams, or (for tests of
// the encodings) a process-wide byte buffer.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "runtime/result.h"

namespace qz::telemetry::aggregator {

// The bytes written and the error of one Write.
struct WriteResult {
  size_t n = 0;
  runtime::Error err;
};

class Client {
 public:
  virtual ~Client() = default;
  // The destination in printable form, for log lines.
  virtual std::string Addr() const = 0;
  virtual runtime::Error Close() = 0;
  // True when every Write goes out as one datagram.
  virtual bool IsPacketOriented() const = 0;
  // Forgets the current connection, so that the next Write connects anew.
  virtual void Reset() = 0;
  virtual WriteResult Write(std::span<const uint8_t> bytes) = 0;
};

// The address that selects the dummy client.
inline constexpr std::string_view kDummyAddress = "STA_test_dummy";

// A client for `address` over `network` ("auto", "udp", "udp4", "udp6", "unix"). "auto" takes an
// address beginning with "/" as a Unix socket path and anything else as UDP host:port. An unknown
// network is a Panic ("unsupported network type: <network>").
runtime::Result<std::unique_ptr<Client>> NewClient(std::string_view network, std::string_view address);

// Opens a datagram socket bound to an ephemeral local port and resolves host:port once.
runtime::Result<std::unique_ptr<Client>> UDPClient(std::string_view network, std::string_view address);

// A client of the Unix stream socket at `path`; it connects on its first Write.
std::unique_ptr<Client> UnixClient(std::string path);

// The process-wide buffer the dummy client writes into (tests only; unguarded).
std::string& DummyBuffer();

}  // namespace qz::telemetry::aggregator
