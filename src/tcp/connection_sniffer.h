#pragma once
// TcpConnectionSniffer: follows the client connections of the watched server on one packet source
// (a capture device, a capture file or the capture helper's stream). It keys every packet to its
// client connection and direction (towards a server binding: a request; back: a response), keeps
// a bounded table of connections with least-recently-used eviction, reports opens and closes as
// ConnectionState codes, and hands each packet to the connection's processing, inline on the
// capture task (sync), on the pool worker the connection is pinned to (async), or inline until a
// connection keeps data waiting (auto).
//
// Every sniffer belongs to a SnifferSet: the sniffers of one run. The end of one sniffer's Run
// stops the others of its set, and the set counts the bytes and the traffic of all of them. Sets
// are independent of each other, also on the same device.
//
// The connection table, the usage list and the byte counters belong to the capture task: the
// per-packet path takes no lock. Other tasks read the counters atomically; a worker whose handler
// panicked hands its connection back to the capture task for removal.
//
// Typical use (the driver):
//   auto sniffers = std::make_shared<SnifferSet>();
//   SnifferResult r = TcpConnectionSniffer::NewTcpConnectionSniffer(settings, factory, sniffers);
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
#include "capture/capture_settings.h"
#include "capture/packet_source.h"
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

class TcpConnectionSniffer;

// The sniffers of one run. The driver makes one and hands it to every sniffer it creates; a
// sniffer made without one gets a set of its own.
class SnifferSet {
 public:
  // Breaks the packet loop of every running sniffer of the set.
  void StopAll();
  // Captured bytes (headers included) of every sniffer of the set, running or ended:
  // (requests, responses).
  std::pair<uint64_t, uint64_t> CapturedBytes() const;
  // The traffic flags, set by every packet with payload: take-and-clear.
  bool TakeRequestActivity();
  bool TakeResponseActivity();

 private:
  friend class TcpConnectionSniffer;

  // The sniffer lock of the set: guards the running sniffers, the bytes of those that have
  // ended, and each sniffer's packet source. It is never held while a handler runs or while
  // waiting on a queue.
  mutable base::Mutex mu_;
  std::vector<TcpConnectionSniffer*> running_ GUARDED_BY(mu_);
  uint64_t endedRequestBytes_ GUARDED_BY(mu_) = 0;
  uint64_t endedResponseBytes_ GUARDED_BY(mu_) = 0;
  std::atomic<uint32_t> requestActivity_{0}, responseActivity_{0};
};

// A new sniffer, or why there is none. `ErrorIPv6issue` marks the error of a set-up whose capture
// filter covered IPv6: the driver then retries without IPv6.
struct SnifferResult {
  std::shared_ptr<TcpConnectionSniffer> sniffer;
  runtime::Error err;
  bool ErrorIPv6issue = false;
};

class TcpConnectionSniffer : public std::enable_shared_from_this<TcpConnectionSniffer>, private AsyncProcessor {
 public:
  // A sniffer of `set` on the live device of `settings`: opens it with the capture settings and
  // runs Setup.
  static SnifferResult NewTcpConnectionSniffer(const capture::CaptureSettings& settings,
                                               TcpConnectionHandlerFactory handlerFactory,
                                               std::shared_ptr<SnifferSet> set = nullptr);

  // Composes the capture filter of `settings` for `source` and installs it (retrying without
  // "ip proto \tcp" when libpcap knows no such protocol), then makes the sniffer. On failure
  // the source is closed.
  static SnifferResult Setup(std::unique_ptr<capture::TcpPacketGenerator> source,
                             const capture::CaptureSettings& settings, TcpConnectionHandlerFactory handlerFactory,
                             std::shared_ptr<SnifferSet> set = nullptr);

  // A sniffer on a source that is already filtered (the capture helper's stream) or needs no
  // filter (tests): nothing is installed. It goes by `settings.device.Name` and follows its
  // endpoints.
  static std::shared_ptr<TcpConnectionSniffer> New(std::unique_ptr<capture::TcpPacketGenerator> source,
                                                   const capture::CaptureSettings& settings,
                                                   TcpConnectionHandlerFactory handlerFactory,
                                                   std::shared_ptr<SnifferSet> set = nullptr);

  ~TcpConnectionSniffer();

  // Settings made before Run.
  bool reportIncompletePayload = true;
  int streamLengthLimit = kDefaultStreamLengthLimit;
  CapSyncMode syncMode = CapSync;
  std::shared_ptr<ConnectionEventChan> ConnectionEvent;  // may be absent
  std::shared_ptr<SynResponseChan> synResponseChan;      // SYN-to-first-response times; may be absent
  // Async processing of a kept message: the first wait for more of it, and the longest wait after
  // which a partial delivery is not forced.
  std::chrono::milliseconds firstWait{200};
  std::chrono::milliseconds longestUnforcedWait{5000};
  // Worker threads of async processing (0: WorkerPool::DefaultWorkers()).
  unsigned asyncWorkers = 0;

  // Tracks at most `maxConnections` connections until the packet source's loop ends (broken, a
  // failed source, the end of a capture file). Never throws: a panic ends Run with a warning and,
  // like any end of Run, stops every other sniffer of the set.
  void Run(uint32_t maxConnections);

  // Why the source's loop ended early in the last Run (a capture file corrupt part-way), else
  // none.
  const runtime::Error& ReadError() const { return readError_; }

  // The source's statistics with ConnTracked filled in; "EOF" when the sniffer is not running.
  runtime::Result<capture::Stat> GetPacketStats();
  // The set's captured bytes (headers included): (requests, responses).
  std::pair<uint64_t, uint64_t> GetGlobalStats() const { return set_->CapturedBytes(); }

  const std::string& device() const { return device_; }
  bool supportIPv6() const { return supportIPv6_; }
  bool captureResponses() const { return captureResponses_; }
  int32_t activeAsyncConns() const { return activeAsyncConns_.load(); }
  // Tracked connections (0 when not running).
  uint32_t TableSize() const;

 private:
  friend class SnifferSet;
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
  std::shared_ptr<SnifferSet> set_;
  // Guarded by the set's lock.
  std::unique_ptr<capture::TcpPacketGenerator> handle_;
  runtime::Error readError_;

  // Read by other tasks.
  std::atomic<uint32_t> tracked_{0};                          // connections in the table whose processing goes on
  std::atomic<uint64_t> requestBytes_{0}, responseBytes_{0};  // written by the capture task only
  std::atomic<int32_t> activeAsyncConns_{0};
  // Connections whose worker caught a panic, for the capture task to take out of the table.
  base::Mutex failedMu_;
  std::vector<std::shared_ptr<tcpConnection>> failed_ GUARDED_BY(failedMu_);
  std::atomic<bool> anyFailed_{false};

  std::vector<net::TCPAddr> bindings_;
  BindingSet bindingSet_;
  std::string device_;
  bool supportIPv6_ = false;
  bool captureResponses_ = true;
};

// The 48-bit key part of an IPv6 address given as the record's four address words.
uint64_t ipv6hash48(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3);

}  // namespace qz::tcp
