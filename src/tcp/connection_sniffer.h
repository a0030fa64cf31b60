#pragma once
// TcpConnectionSniffer: follows the client connections of the watched server on one packet source
// (a capture device, a capture file or the capture helper's stream). It keys every packet to its
// client connection and direction (towards a server binding: a request; back: a response), keeps
// a bounded table of connections with least-recently-used eviction, reports opens and closes as
// ConnectionState codes, and hands each packet to the connection's processing, inline on the
// capture task (sync), on the pool worker the connection is pinned to (async), or inline until a
// connection keeps data waiting (auto).
//
// The connection table, the usage list and the byte counters belong to the capture task: the
// per-packet path takes no lock. Other tasks read the counters atomically; a worker whose handler
// panicked hands its connection back to the capture task for removal.
//
// Typical use (the driver):
//   SnifferResult r = TcpConnectionSniffer::Setup(std::move(source), device, binds, ..., factory);
//   if (r.err) ...;  // r.ErrorIPv6issue: retry without IPv6
//   r.sniffer->reportIncompletePayload = true;
//   r.sniffer->syncMode = CapSync;
//   r.sniffer->ConnectionEvent = events;  // capacity 64, drained by the statistics task
//   r.sniffer->Run(maxConn);              // until the source's loop ends
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/thread_safety.h"
#include "capture/pcap.h"
#include "capture/stat.h"
#include "net/endpoint.h"
#include "runtime/chan.h"
#include "runtime/result.h"
#include "tcp/connection_handler.h"
#include "tcp/connection_table.h"
#include "tcp/list.h"
#include "tcp/tcp_connection.h"
#include "tcp/worker_pool.h"

namespace qz::tcp {

// How packets of a connection are processed: 0 sync, 1 async, 2 auto.
enum CapSyncMode : uint8_t { CapSync = 0, CapAsync = 1, CapAuto = 2 };
// "sync", "async", "auto".
std::string_view CapSyncModeName(CapSyncMode mode);

using ConnectionEventChan = runtime::Chan<ConnectionState>;
using SynResponseChan = runtime::Chan<std::chrono::nanoseconds>;
using SnifferExitedChan = runtime::Chan<runtime::Unit>;

// What the capture filter is composed from, besides the bindings.
struct FilterOptions {
  bool supportIPv6 = false;
  int vlanLevel = 0;
  int vlanId = 0;
  int subsampling = 0;  // capture one connection in 2^n
  bool captureResponses = true;
};

class TcpConnectionSniffer;

// A new sniffer, or why there is none. `ErrorIPv6issue` marks the error of a set-up whose capture
// filter covered IPv6: the driver then retries without IPv6.
struct SnifferResult {
  std::shared_ptr<TcpConnectionSniffer> sniffer;
  runtime::Error err;
  bool ErrorIPv6issue = false;
};

class TcpConnectionSniffer : public std::enable_shared_from_this<TcpConnectionSniffer>,
                             private AsyncProcessor {
 public:
  // A live sniffer on `device`: opens it with the capture settings and runs Setup. `flags`: low
  // byte 1 when responses are captured, high byte the subsampling exponent.
  static SnifferResult NewTcpConnectionSniffer(
      const std::string& device, const std::vector<net::TCPAddr>& bindings, bool isLoopback,
      const runtime::Error& deviceError, int bufferLength, int snapLength, int timeoutMs,
      bool supportIPv6, int vlanLevel, int vlanId, uint16_t flags,
      std::shared_ptr<SynResponseChan> synResponseChan, TcpConnectionHandlerFactory handlerFactory);

  // Composes the capture filter for `source` and installs it (retrying without "ip proto \tcp"
  // when libpcap knows no such protocol). On failure the source is closed.
  static SnifferResult Setup(std::unique_ptr<capture::TcpPacketGenerator> source,
                             const std::string& device, const std::vector<net::TCPAddr>& bindings,
                             bool isLoopback, const runtime::Error& deviceError,
                             const FilterOptions& filter,
                             std::shared_ptr<SynResponseChan> synResponseChan,
                             TcpConnectionHandlerFactory handlerFactory);

  // A sniffer on a source that is already filtered (the capture helper's stream) or needs no
  // filter (tests): nothing is installed.
  static std::shared_ptr<TcpConnectionSniffer> New(
      std::unique_ptr<capture::TcpPacketGenerator> source, const std::string& device,
      const std::vector<net::TCPAddr>& bindings, bool supportIPv6, bool captureResponses,
      std::shared_ptr<SynResponseChan> synResponseChan, TcpConnectionHandlerFactory handlerFactory,
      std::shared_ptr<SnifferExitedChan> exitedCh = nullptr);

  ~TcpConnectionSniffer();

  // Settings made before Run.
  bool reportIncompletePayload = true;
  CapSyncMode syncMode = CapSync;
  std::shared_ptr<ConnectionEventChan> ConnectionEvent;  // may be absent
  // Async processing of a kept message: the first wait for more of it, and the longest wait after
  // which a partial delivery is not forced.
  std::chrono::milliseconds firstWait{200};
  std::chrono::milliseconds longestUnforcedWait{5000};
  // Worker threads of async processing (0: WorkerPool::DefaultWorkers()).
  unsigned asyncWorkers = 0;

  // Tracks at most `maxConnections` connections until the packet source's loop ends (broken, a
  // failed source, the end of a capture file). Never throws: a panic ends Run with a warning and,
  // like any end of Run, stops every other sniffer.
  void Run(uint32_t maxConnections);

  // Why the source's loop ended early in the last Run (a capture file corrupt part-way), else
  // none.
  const runtime::Error& ReadError() const { return readError_; }

  // The source's statistics with ConnTracked filled in; "EOF" when the sniffer is not running.
  runtime::Result<capture::Stat> GetPacketStats();
  // Process-wide captured bytes (headers included): (requests, responses).
  static std::pair<uint64_t, uint64_t> GetGlobalStats();

  const std::string& device() const { return device_; }
  bool supportIPv6() const { return supportIPv6_; }
  bool captureResponses() const { return captureResponses_; }
  int32_t activeAsyncConns() const { return activeAsyncConns_.load(); }
  // Tracked connections (0 when not running).
  uint32_t TableSize() const;

 private:
  friend void nukeAllSniffers();
  friend std::pair<uint64_t, uint64_t> globalBytes();
  TcpConnectionSniffer() = default;

  void dispatch(TcpPacket& p);
  void disposeConnection(tcpConnectionKey key, bool evicted);
  void untrack(tcpConnection& c);
  void sweepFailed();
  void sendEvent(ConnectionState code);
  void giveUp(tcpConnection& c);
  void setAsyncMode(const std::shared_ptr<tcpConnection>& c);
  void updateHandshake(tcpConnection& c, const TcpPacket& p);
  void trace(tcpConnection& c, const TcpPacket& p, const char* label) {
    if (c.tracing()) dumpPkt(c, p, label);
  }
  void countBytes(bool request, uint64_t n);

  // Async processing, on the connection's worker.
  std::chrono::milliseconds onPacket(tcpConnection& c, TcpPacket& p) override;
  std::chrono::milliseconds onTimer(tcpConnection& c) override;
  void onEnd(tcpConnection& c) override;
  void recover(tcpConnection& c);
  void finish(tcpConnection& c);

  // The capture task's own while Run runs.
  std::unique_ptr<ConnectionTable> connections_;
  std::unique_ptr<List> idleConnByUsage_;
  TcpConnectionHandlerFactory handlerFactory_;
  std::unique_ptr<WorkerPool> pool_;  // made when the first connection goes async
  uint32_t maxConnections_ = 0;
  // Guarded by the process-wide sniffer lock.
  std::unique_ptr<capture::TcpPacketGenerator> handle_;
  runtime::Error readError_;

  // Read by other tasks.
  std::atomic<uint32_t> tracked_{0};  // connections in the table whose processing goes on
  std::atomic<uint64_t> requestBytes_{0}, responseBytes_{0};  // written by the capture task only
  std::atomic<int32_t> activeAsyncConns_{0};
  // Connections whose worker caught a panic, for the capture task to take out of the table.
  base::Mutex failedMu_;
  std::vector<std::shared_ptr<tcpConnection>> failed_ GUARDED_BY(failedMu_);
  std::atomic<bool> anyFailed_{false};

  std::vector<net::TCPAddr> bindings_;
  BindingSet bindingSet_;
  std::string device_;
  std::shared_ptr<SynResponseChan> synResponseChan_;
  std::shared_ptr<SnifferExitedChan> exitedCh_;
  bool supportIPv6_ = false;
  bool captureResponses_ = true;
};

// Breaks the packet loop of every running sniffer.
void nukeAllSniffers();

// The process-wide activity flags, set by every packet with payload: take-and-clear.
bool takeRequestActivity();
bool takeResponseActivity();

// The 48-bit key part of an IPv6 address given as the record's four address words.
uint64_t ipv6hash48(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3);

}  // namespace qz::tcp
