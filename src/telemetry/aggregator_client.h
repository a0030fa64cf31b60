#pragma once
// Connections to the local aggregator agent: a Unix stream socket, UDP datagrams, or (for tests of
// the encodings) a process-wide byte buffer.
#include <chrono>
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
  // The destination had no room within the write deadline: nothing was written and the
  // connection is still good (no need to Reset it).
  bool timedOut = false;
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

// Opens a datagram socket bound to an ephemeral local port, resolves host:port once and connects
// the socket to it: a destination where nothing listens makes later writes fail with "connection
// refused" (as far as the network reports it). Writes never wait for room in the socket.
runtime::Result<std::unique_ptr<Client>> UDPClient(std::string_view network, std::string_view address);

// How long a write to the aggregator's stream socket may wait for room in it.
inline constexpr std::chrono::milliseconds kWriteDeadline{1000};

// A client of the Unix stream socket at `path`; it connects on its first Write. Connecting never
// waits (the error names the reason: "UnixClient.Write: cannot connect: <reason>"). A write waits
// at most `writeDeadline` for room in the socket: when none came it fails with "i/o timeout" and
// `timedOut` (nothing written, the connection kept); when part of it went out, the rest goes out
// before anything else, and until it has, writes fail at once with "i/o timeout". A write is
// thus taken whole or not at all.
std::unique_ptr<Client> UnixClient(std::string path, std::chrono::milliseconds writeDeadline = kWriteDeadline);

// The process-wide buffer the dummy client writes into (tests only; unguarded).
std::string& DummyBuffer();

}  // namespace qz::telemetry::aggregator
