#pragma once
// The packet source of a connection sniffer, and the one place where sources are opened. A source
// runs a loop that hands decoded packets to a callback; which backend reads the frames (a live
// device, a capture file, a capture stream on a descriptor) is decided when it is opened and is
// invisible to its user. A new backend implements TcpPacketGenerator, decodes and counts its
// frames with a FrameDecoder, and gets an Open function here; a source that adds to another
// (closing a helper's stream, counting at the loop's end) is a ForwardingPacketSource.
#include <functional>
#include <memory>
#include <string>

#include "capture/capture_settings.h"
#include "capture/stat.h"
#include "capture/tcp_packet.h"
#include "runtime/result.h"

namespace qz::capture {

// Consumer of decoded packets during the loop; returning true asks the loop to stop.
using LoopCallback = std::function<bool(TcpPacket&)>;

class TcpPacketGenerator {
 public:
  virtual ~TcpPacketGenerator() = default;
  // Asks the running loop to stop; callable from the callback or from any other task.
  virtual void BreakLoop() = 0;
  virtual void Close() = 0;  // idempotent; break the loop first
  virtual int Datalink() = 0;
  // Frame counts with the backend's own statistics; an error where there are none (files).
  virtual runtime::Result<Stat> GetStats() = 0;
  // Runs the loop for `count` packets (negative: until broken or the data ends).
  virtual void LoopWithCallbackAllocless(int count, LoopCallback callback) = 0;
  // Installs a filter expression (libpcap's syntax); returns its instruction count.
  virtual runtime::Result<uint32_t> Setfilter(const std::string& expression) = 0;
  // Why the last loop ended early: a capture file that turned out corrupt part-way. None for a
  // loop that ended at the end of the data or by a break.
  virtual runtime::Error ReadError() { return {}; }
};

// A packet source that wraps another and forwards every call to it, so that a wrapper overrides
// only what it changes. The loop is forwarded once per run: the packets go straight from the
// wrapped source's loop to the callback.
class ForwardingPacketSource : public TcpPacketGenerator {
 public:
  explicit ForwardingPacketSource(std::unique_ptr<TcpPacketGenerator> inner) : inner_(std::move(inner)) {}
  void BreakLoop() override { inner_->BreakLoop(); }
  void Close() override { inner_->Close(); }
  int Datalink() override { return inner_->Datalink(); }
  runtime::Result<Stat> GetStats() override { return inner_->GetStats(); }
  void LoopWithCallbackAllocless(int count, LoopCallback callback) override {
    inner_->LoopWithCallbackAllocless(count, std::move(callback));
  }
  runtime::Result<uint32_t> Setfilter(const std::string& expression) override { return inner_->Setfilter(expression); }
  runtime::Error ReadError() override { return inner_->ReadError(); }

 private:
  std::unique_ptr<TcpPacketGenerator> inner_;
};

// The live device `settings.device.Name`, opened in the agent's network namespace with the
// settings' buffer length, snapshot length and time-out. The error is the failing step's.
runtime::Result<std::unique_ptr<TcpPacketGenerator>> OpenLive(const CaptureSettings& settings);
// A capture file.
runtime::Result<std::unique_ptr<TcpPacketGenerator>> OpenFile(const std::string& path);
// A capture stream read from a duplicate of the open descriptor `fd` (e.g. a pipe's read end);
// the caller keeps and closes `fd`.
runtime::Result<std::unique_ptr<TcpPacketGenerator>> OpenStream(int fd);

}  // namespace qz::capture
