#include "tcp/connection_sniffer.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <thread>

#include "capture/bpf_filter.h"
#include "capture/network_devices.h"
#include "log/log.h"
#include "runtime/panic.h"
#include "runtime/task.h"
#include "runtime/text.h"
#include "sys/net_namespace.h"

namespace qz::tcp {

using namespace std::chrono_literals;
using capture::kFlagACK;
using capture::kFlagFIN;
using capture::kFlagRST;
using capture::kFlagSYN;

namespace {

std::atomic<bool> invalidLatencyLogged{false};

int64_t nanos(capture::Timestamp ts) { return ts.time_since_epoch().count(); }

void setFlag(std::atomic<uint32_t>& flag) {
  if (flag.load(std::memory_order_relaxed) == 0) flag.exchange(1);
}

bool takeFlag(std::atomic<uint32_t>& flag) {
  uint32_t one = 1;
  return flag.compare_exchange_strong(one, 0);
}

// Address value of a binding: the IPv4 address as a little-endian word (also for IPv4-mapped
// IPv6 addresses), else the 48-bit hash of the IPv6 address.
uint64_t bindingValue(const net::TCPAddr& a) {
  uint64_t addr;
  if (a.ip.Is4()) {
    auto b = a.ip.To4();
    addr = uint64_t(b[0]) | uint64_t(b[1]) << 8 | uint64_t(b[2]) << 16 | uint64_t(b[3]) << 24;
  } else {
    auto b = a.ip.To16();
    uint32_t w[4];
    std::memcpy(w, b.data(), 16);
    addr = ipv6hash48(w[0], w[1], w[2], w[3]);
  }
  return addr << 16 | a.port;
}

}  // namespace

uint64_t ipv6hash48(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3) {
  uint8_t a[16];
  const uint32_t w[4] = {w0, w1, w2, w3};
  std::memcpy(a, w, 16);  // memory order of the words gives back the wire order of the bytes
  auto byte = [](uint8_t v) { return uint64_t(v); };
  return byte(a[0] ^ a[6] ^ a[10]) << 40 | byte(a[1] ^ a[7] ^ a[11]) << 32 | byte(a[2] ^ a[8] ^ a[12]) << 24 |
         byte(a[3] ^ a[9] ^ a[13]) << 16 | byte(a[4] ^ uint8_t(a[6] + a[7]) ^ a[14]) << 8 |
         byte(a[5] ^ uint8_t(a[8] + a[9]) ^ a[15]);
}

std::string_view CapSyncModeName(CapSyncMode mode) {
  switch (mode) {
    case CapSync: return "sync";
    case CapAsync: return "async";
    case CapAuto: return "auto";
  }
  return "unknown";
}

bool SnifferSet::TakeRequestActivity() { return takeFlag(requestActivity_); }
bool SnifferSet::TakeResponseActivity() { return takeFlag(responseActivity_); }

std::pair<uint64_t, uint64_t> SnifferSet::CapturedBytes() const {
  base::MutexLock lock(mu_);
  std::pair<uint64_t, uint64_t> sum{endedRequestBytes_, endedResponseBytes_};
  for (const TcpConnectionSniffer* sniffer : running_) {
    sum.first += sniffer->requestBytes_.load(std::memory_order_relaxed);
    sum.second += sniffer->responseBytes_.load(std::memory_order_relaxed);
  }
  return sum;
}

void SnifferSet::StopAll() {
  base::MutexLock lock(mu_);
  for (TcpConnectionSniffer* sniffer : running_) {
    try {
      if (sniffer->handle_) sniffer->handle_->BreakLoop();
    } catch (...) {
      // One sniffer failing to stop must not keep the others running.
    }
  }
}

std::shared_ptr<TcpConnectionSniffer> TcpConnectionSniffer::New(std::unique_ptr<capture::TcpPacketGenerator> source,
                                                                const capture::CaptureSettings& settings,
                                                                TcpConnectionHandlerFactory handlerFactory,
                                                                std::shared_ptr<SnifferSet> set) {
  std::shared_ptr<TcpConnectionSniffer> s(new TcpConnectionSniffer());
  s->set_ = set ? std::move(set) : std::make_shared<SnifferSet>();
  s->handle_ = std::move(source);
  s->device_ = settings.device.Name;
  s->bindings_ = settings.device.Binds;
  s->supportIPv6_ = settings.supportIPv6;
  s->captureResponses_ = settings.captureResponses;
  s->handlerFactory_ = std::move(handlerFactory);
  return s;
}

TcpConnectionSniffer::~TcpConnectionSniffer() = default;

SnifferResult TcpConnectionSniffer::Setup(std::unique_ptr<capture::TcpPacketGenerator> source,
                                          const capture::CaptureSettings& settings,
                                          TcpConnectionHandlerFactory handlerFactory, std::shared_ptr<SnifferSet> set) {
  const capture::Netdevice& device = settings.device;
  auto composed = capture::composeBPF(settings.supportIPv6, settings.vlanLevel, settings.vlanId, settings.subsampling,
                                      settings.captureResponses, source->Datalink(), device.Name, device.Binds,
                                      device.IsLoopback, device.Err);
  if (!composed) {
    source->Close();
    return {nullptr, composed.error(), false};
  }
  std::string expression = composed->filter;
  auto applied = source->Setfilter(expression);
  static constexpr std::string_view kIpProtoTcp = "ip proto \\tcp";
  if (!applied && applied.error().text().find("unknown ip proto") != std::string::npos) {
    if (auto at = expression.find(kIpProtoTcp); at != std::string::npos) {
      expression.replace(at, kIpProtoTcp.size(), "tcp");
      applied = source->Setfilter(expression);
    }
  }
  if (!applied) {
    source->Close();
    return {nullptr,
            runtime::Error(fmt::format("Error: setting filter [{}] on {} failed: {}", expression, device.Name,
                                       applied.error().text())),
            composed->coversIPv6};
  }
  log::Printf("[{}] Applying filter [{}]: {}", device.Name, *applied, expression);
  return {New(std::move(source), settings, std::move(handlerFactory), std::move(set)), {}, false};
}

SnifferResult TcpConnectionSniffer::NewTcpConnectionSniffer(const capture::CaptureSettings& settings,
                                                            TcpConnectionHandlerFactory handlerFactory,
                                                            std::shared_ptr<SnifferSet> set) {
  auto source = capture::OpenLive(settings);
  if (!source) {
    return {nullptr,
            runtime::Error(fmt::format("Openlive({}) failed: {}", settings.device.Name, source.error().text())), false};
  }
  return Setup(std::move(*source), settings, std::move(handlerFactory), std::move(set));
}

uint32_t TcpConnectionSniffer::TableSize() const { return tracked_.load(std::memory_order_relaxed); }

runtime::Result<capture::Stat> TcpConnectionSniffer::GetPacketStats() {
  base::MutexLock lock(set_->mu_);
  if (std::ranges::find(set_->running_, this) == set_->running_.end() || !handle_) return runtime::Error("EOF");
  auto stats = handle_->GetStats();
  if (stats) stats->ConnTracked = tracked_.load(std::memory_order_relaxed);
  return stats;
}

void TcpConnectionSniffer::countBytes(bool request, uint64_t n) {
  // One writer (the capture task): a plain add, published for the readers.
  std::atomic<uint64_t>& counter = request ? requestBytes_ : responseBytes_;
  counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

void TcpConnectionSniffer::Run(uint32_t maxConnections) {
  try {
    if (!handle_) throw runtime::Panic("sniffer has no packet source (Run called twice?)");
    idleConnByUsage_ = std::make_unique<List>(maxConnections);
    for (const auto& b : bindings_) bindingSet_.add(bindingValue(b));
    connections_ = std::make_unique<ConnectionTable>(maxConnections);
    maxConnections_ = maxConnections;
    {
      base::MutexLock lock(set_->mu_);
      set_->running_.push_back(this);
    }
    auto release = sys::SetDefaultNetNamespace();
    try {
      handle_->LoopWithCallbackAllocless(-1, [this](TcpPacket& p) {
        dispatch(p);
        return false;
      });
      readError_ = handle_->ReadError();
    } catch (...) {
      auto e = std::current_exception();
      log::Warnln("TCP sniffer exiting with panic:", device_, runtime::DescribeException(e),
                  runtime::StackOfException(e));
    }
    if (release) release();

    // Close every connection, so that the workers finish the work of async ones.
    handlerFactory_ = nullptr;
    std::vector<std::shared_ptr<tcpConnection>> open;
    open.reserve(connections_->size());
    connections_->forEach([&](uint64_t, const std::shared_ptr<tcpConnection>& c) { open.push_back(c); });
    for (auto& c : open) {
      untrack(*c);
      close(*c, reportIncompletePayload);
    }
    open.clear();
    {
      base::MutexLock lock(failedMu_);
      failed_.clear();
    }

    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (activeAsyncConns_.load() > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    const int32_t active = activeAsyncConns_.load();
    if (active > 0) {
      log::Warnf("[{}] TCP sniffer: exiting with {} async conns still active", device_, active);
    } else {
      log::Debugf("[{}] TCP sniffer: exiting", device_);
    }
    if (pool_) {
      pool_->stop();
      if (active > 0) pool_->abandon();  // a worker stuck in a handler: it ends on its own
      pool_.reset();
    }
    connections_.reset();
    idleConnByUsage_.reset();
  } catch (...) {
    auto e = std::current_exception();
    log::Warnln("TCP sniffer exiting with panic:", device_, runtime::DescribeException(e),
                runtime::StackOfException(e));
  }
  {
    base::MutexLock lock(set_->mu_);
    if (auto it = std::ranges::find(set_->running_, this); it != set_->running_.end()) {
      set_->running_.erase(it);
      set_->endedRequestBytes_ += requestBytes_.load(std::memory_order_relaxed);
      set_->endedResponseBytes_ += responseBytes_.load(std::memory_order_relaxed);
    }
    if (handle_) {
      handle_->Close();
      handle_.reset();
    }
  }
  try {
    set_->StopAll();
  } catch (...) {
  }
}

void TcpConnectionSniffer::sendEvent(ConnectionState code) {
  if (ConnectionEvent) ConnectionEvent->send(code);
}

void TcpConnectionSniffer::dispatch(TcpPacket& p) {
  if (anyFailed_.load(std::memory_order_relaxed)) sweepFailed();
  // 1. Direction and key: the client end of the connection.
  const uint64_t dstAddr = p.IsIPv4 ? p.DstAddr0 : ipv6hash48(p.DstAddr0, p.DstAddr1, p.DstAddr2, p.DstAddr3);
  const uint64_t dst = dstAddr << 16 | p.Dest;
  tcpConnectionKey key;
  if (bindingSet_.contains(dst)) {
    p.IsRequest = true;
    const uint64_t srcAddr = p.IsIPv4 ? p.SrcAddr0 : ipv6hash48(p.SrcAddr0, p.SrcAddr1, p.SrcAddr2, p.SrcAddr3);
    key = srcAddr << 16 | p.Source;
  } else {
    p.IsRequest = false;
    key = dst;
  }
  const uint16_t flags = p.Flags;
  const bool hasPayload = !p.Payload.empty();

  countBytes(p.IsRequest, p.Payload.size() + p.HeaderLen);
  const std::shared_ptr<tcpConnection>* slot = connections_->find(key);

  if (flags & (kFlagFIN | kFlagRST)) {
    if (slot == nullptr) return;
    trace(**slot, p, "FINP");
    std::shared_ptr<tcpConnection> c = connections_->take(key);
    idleConnByUsage_->Remove(c->usageListNode);
    untrack(*c);
    close(*c, reportIncompletePayload);
    sendEvent((flags & kFlagFIN) ? ConnCloseFin : ConnCloseRst);
    return;
  }

  tcpConnection* conn;
  if (slot != nullptr) {
    tcpConnection& c = **slot;
    if (!hasPayload && !(flags & kFlagSYN)) {
      // A bare ACK or keep-alive: it only tells the connection is in use.
      if (!c.seenAck && p.IsRequest && c.ackTs == 0 && (flags & kFlagACK)) c.ackTs = nanos(p.Timestamp);
      if (c.lastOpWasARequest) {
        idleConnByUsage_->MoveToBack(c.usageListNode);
        trace(c, p, "KPAVH");
      } else {
        trace(c, p, "KPAVI");
      }
      return;
    }
    idleConnByUsage_->MoveToBack(c.usageListNode);
    conn = &c;
    trace(c, p, "CNT");
    if (!c.seenAck) updateHandshake(c, p);
  } else {
    if (!(flags & kFlagSYN) && (!hasPayload || !p.IsRequest)) return;
    if (idleConnByUsage_->IsFull()) {
      const uint64_t evicted = idleConnByUsage_->Remove(idleConnByUsage_->First());
      disposeConnection(evicted, true);
    }
    auto made = NewConnection();
    conn = made.get();
    conn->key = key;
    conn->handler = handlerFactory_();
    conn->usageListNode = idleConnByUsage_->PushBack(key);
    connections_->insert(key, made);
    tracked_.fetch_add(1, std::memory_order_relaxed);
    if (syncMode == CapAsync) setAsyncMode(made);
    if ((flags & kFlagSYN) && !(flags & kFlagACK) && p.IsRequest && !hasPayload) {
      sendEvent(ConnOpenSyn);
      conn->synTs = nanos(p.Timestamp);
    } else {
      conn->seenAck = true;
      sendEvent(ConnOpenNoSyn);
    }
  }

  if (hasPayload) {
    conn->lastOpWasARequest = p.IsRequest;
    setFlag(p.IsRequest ? set_->requestActivity_ : set_->responseActivity_);
  }

  const uint32_t status = conn->syncStatus.load(std::memory_order_relaxed);
  if (status == kStatusSync) {
    PushResult r = pushPacket(*conn, p, reportIncompletePayload, captureResponses_, streamLengthLimit);
    if (r.gaveUp) {
      giveUp(*conn);
    } else if (r.kept && syncMode == CapAuto) {
      setAsyncMode(*connections_->find(key));
    }
  } else if (status == kStatusAsync) {
    if (!p.IsRequest && !captureResponses_) p.Payload = {};
    // False when the connection's processing has ended after a panic: the packet is dropped.
    pool_->send(*conn, p);
  }
  if (int8_t n = conn->pktTraceCount.load(std::memory_order_relaxed); n > 0) {
    conn->pktTraceCount.store(n - 1, std::memory_order_relaxed);
  }
}

void TcpConnectionSniffer::updateHandshake(tcpConnection& c, const TcpPacket& p) {
  const uint16_t flags = p.Flags;
  const bool hasPayload = !p.Payload.empty();
  if (!p.IsRequest) {
    if (c.synTs == 0) {
      c.seenAck = true;
    } else if (hasPayload) {
      // The first server payload answers the handshake: the SYN-response time.
      const int64_t ts = nanos(p.Timestamp);
      if (synResponseChan && c.synTs < ts && c.syncStatus.load() == kStatusSync && p.AckSeq == c.nextSequenceNumber) {
        const std::chrono::nanoseconds latency(ts - c.synTs);
        if (latency < 10s) {
          synResponseChan->send(latency);
        } else if (latency > 600s && !invalidLatencyLogged.exchange(true)) {
          const auto now = std::chrono::system_clock::now().time_since_epoch();
          log::Printf(
              "invalid latency {} == packet.ts={} - conn.synTs={} ; conn.ackTs={} now-ackTs={} "
              "packet.IsIPv4={} conn.lastOpWasARequest={}  packet.AckSeq={}  len(packet.Payload)={} "
              "packet.Flags={}",
              runtime::FormatDuration(latency), ts, c.synTs, c.ackTs,
              runtime::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(now) -
                                      std::chrono::nanoseconds(c.ackTs)),
              runtime::FormatBool(p.IsIPv4), runtime::FormatBool(c.lastOpWasARequest), p.AckSeq, p.Payload.size(),
              flags);
        }
      }
      c.seenAck = true;
    }
    return;
  }
  const bool syn = flags & kFlagSYN;
  if (c.synTs == 0 || !syn || (flags & kFlagACK) || hasPayload) c.seenAck = true;
}

void TcpConnectionSniffer::disposeConnection(tcpConnectionKey key, bool evicted) {
  std::shared_ptr<tcpConnection> c = connections_->take(key);
  if (!c) {
    log::Println("disposeConnection failed for key", key);
    return;
  }
  // A connection whose processing failed has already left the count: it goes without a report.
  const bool reported = !c->untracked.load();
  untrack(*c);
  close(*c, reportIncompletePayload);
  if (reported) sendEvent(evicted ? ConnCloseLru : ConnCloseDecoder);
}

void TcpConnectionSniffer::untrack(tcpConnection& c) {
  if (!c.untracked.exchange(true)) tracked_.fetch_sub(1, std::memory_order_relaxed);
}

void TcpConnectionSniffer::giveUp(tcpConnection& c) {
  uint32_t expected = kStatusSync;
  bool changed = c.syncStatus.compare_exchange_strong(expected, kStatusSyncGaveUp);
  if (!changed && expected == kStatusAsync) {
    changed = c.syncStatus.compare_exchange_strong(expected, kStatusAsyncGaveUp);
  }
  if (!changed) return;
  c.request.clear();
  c.response.clear();
  sendEvent(ConnEncrypted);
}

void TcpConnectionSniffer::sweepFailed() {
  std::vector<std::shared_ptr<tcpConnection>> failed;
  {
    base::MutexLock lock(failedMu_);
    failed.swap(failed_);
    anyFailed_.store(false, std::memory_order_relaxed);
  }
  for (auto& c : failed) {
    const std::shared_ptr<tcpConnection>* slot = connections_->find(c->key);
    if (slot == nullptr || *slot != c) continue;  // gone, or the key now names a new connection
    connections_->take(c->key);
    idleConnByUsage_->Remove(c->usageListNode);
    close(*c, reportIncompletePayload);  // the end marker lets the worker release it
  }
}

void TcpConnectionSniffer::setAsyncMode(const std::shared_ptr<tcpConnection>& c) {
  if (!pool_) {
    pool_ = std::make_unique<WorkerPool>(static_cast<AsyncProcessor&>(*this), asyncWorkers, maxConnections_,
                                         shared_from_this());
  }
  pool_->add(*c);
  c->async.self = c;
  activeAsyncConns_.fetch_add(1);
  c->syncStatus.store(kStatusAsync);
}

std::chrono::milliseconds TcpConnectionSniffer::onPacket(tcpConnection& c, TcpPacket& p) {
  AsyncLink& a = c.async;
  if (a.finished || a.gaveUp) return 0ms;  // ended, or given up: the packet is ignored
  try {
    PushResult r = pushPacket(c, p, reportIncompletePayload, captureResponses_, streamLengthLimit);
    if (r.gaveUp) {
      a.gaveUp = true;
      giveUp(c);
      a.wait = 0ms;
    } else if (!reportIncompletePayload) {
      a.wait = 0ms;
    } else if (a.wait.count() == 0) {
      // Nothing was waiting: a kept message starts its wait.
      if (r.kept) {
        a.wait = firstWait;
        a.pendingRequest = p.IsRequest;
        a.moreArrived = false;
      }
    } else if (r.kept) {
      if (p.IsRequest == a.pendingRequest) {
        a.moreArrived = true;
      } else {
        a.wait = firstWait;
        a.pendingRequest = p.IsRequest;
        a.moreArrived = false;
      }
    } else {
      a.wait = 0ms;
      a.moreArrived = false;
    }
    return a.wait;
  } catch (...) {
    recover(c);
    return 0ms;
  }
}

// A message kept waiting is offered partially when it stops growing: after waits of 200 ms
// doubling up to 6.4 s without news it is forced out; while it keeps growing behind a gap it is
// offered every 200 ms once enough packets are blocked.
std::chrono::milliseconds TcpConnectionSniffer::onTimer(tcpConnection& c) {
  AsyncLink& a = c.async;
  if (a.finished) return 0ms;
  try {
    if (!a.moreArrived && a.wait <= longestUnforcedWait) {
      a.wait *= 2;
      return a.wait;
    }
    const int r = sendPartialPayload(c, a.pendingRequest, a.wait > longestUnforcedWait, true);
    a.wait = r == 0 ? a.wait * 2 : r == 1 ? firstWait : 0ms;
    a.moreArrived = false;
    return a.wait;
  } catch (...) {
    recover(c);
    return 0ms;
  }
}

void TcpConnectionSniffer::onEnd(tcpConnection& c) {
  if (!c.async.finished) finish(c);
  c.syncStatus.store(kStatusClosed);
  std::shared_ptr<tcpConnection> last = std::move(c.async.self);  // c may be released here
}

void TcpConnectionSniffer::recover(tcpConnection& c) {
  auto e = std::current_exception();
  log::Warnln("Recovered from panic:", device_, runtime::DescribeException(e), runtime::StackOfException(e));
  // The connection leaves the count now and the table at the capture task's next packet.
  untrack(c);
  {
    base::MutexLock lock(failedMu_);
    failed_.push_back(c.async.self);
    anyFailed_.store(true, std::memory_order_relaxed);
  }
  finish(c);
}

// The end of a connection's processing, however it ends: the exchange is ended (unless the
// handler gave up), the handler cleared and dropped, the streams emptied; packets that still
// come are dropped.
void TcpConnectionSniffer::finish(tcpConnection& c) {
  try {
    if (!c.async.gaveUp) pushFIN(c, reportIncompletePayload, true, false);
    c.handler->OnClear();
    c.processingResponse = false;
  } catch (...) {
    // The connection ends either way.
  }
  c.async.finished = true;
  c.async.wait = 0ms;
  c.async.ended.store(true);
  c.handler.reset();
  c.request.clear();
  c.response.clear();
  activeAsyncConns_.fetch_sub(1);
}

}  // namespace qz::tcp
