#pragma once
// What a capture is: the device and the server endpoints seen on it, and the settings that decide
// what the capture keeps and how it reads. One record for every kind of packet source: a live
// device reads all of it, a capture file or stream only the parts that shape the filter.
#include <string>
#include <vector>

#include "net/endpoint.h"
#include "runtime/result.h"

namespace qz::capture {

// A capture device with the server endpoints to capture on it.
struct Netdevice {
  std::string Name{};
  std::vector<net::TCPAddr> Binds{};  // sorted by text, no duplicates
  bool IsLoopback = false;
  runtime::Error Err{};  // why the device cannot be used

  // "any(10.0.0.5:9200 | 127.0.0.1:9200)", with "Error " and "IsLoopback " flags after "(".
  std::string String() const;
};

struct CaptureSettings {
  // The device (for a file or a stream: the name it goes by in log lines) and its endpoints.
  Netdevice device{};
  // Reading a live device.
  int bufferLength = 0;  // bytes of the kernel's capture buffer
  int snapLength = 0;    // bytes kept of each frame
  int timeoutMs = 0;     // read time-out (at least 10 ms is used)
  // The capture filter.
  bool supportIPv6 = false;
  int vlanLevel = 0;         // VLAN tags a frame may carry (Ethernet only)
  int vlanId = 0;            // the id the outer tag must carry, 0 for any
  unsigned subsampling = 0;  // capture one client connection in 2^n
  bool captureResponses = true;
};

}  // namespace qz::capture
