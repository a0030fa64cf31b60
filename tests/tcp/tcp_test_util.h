#pragma once
// Helpers of the tcp tests: packets built in memory, a handler that records what it is told, and
// an in-memory packet source.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "capture/pcap.h"
#include "capture/tcp_packet.h"
#include "tcp/connection_handler.h"
#include "tcp/tcp_reader.h"

namespace qz::tcp::testing {

using capture::kFlagACK;
using capture::kFlagFIN;
using capture::kFlagPSH;
using capture::kFlagRST;
using capture::kFlagSYN;
using capture::TcpPacket;

inline uint32_t V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return uint32_t(a) | uint32_t(b) << 8 | uint32_t(c) << 16 | uint32_t(d) << 24;
}

// A packet whose payload views `payload` (which must outlive the packet).
inline TcpPacket Pkt(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport, uint32_t seq, uint32_t ack,
                     uint16_t flags, std::string_view payload = {}, int64_t tsNs = 1) {
  TcpPacket p;
  p.SrcAddr0 = src;
  p.DstAddr0 = dst;
  p.Source = sport;
  p.Dest = dport;
  p.Seq = seq;
  p.AckSeq = ack;
  p.Flags = flags;
  p.HeaderLen = 40;
  p.IsIPv4 = true;
  p.Timestamp = capture::Timestamp(std::chrono::nanoseconds(tsNs));
  p.Payload = std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  return p;
}

// A request (client 10.0.0.9:51000 to server 10.0.0.5:9200) or a response, for processing tests
// that do not go through the sniffer's dispatch (which sets IsRequest).
inline TcpPacket Req(uint32_t seq, uint32_t ack, std::string_view payload, uint16_t flags = kFlagACK | kFlagPSH,
                     int64_t tsNs = 1) {
  TcpPacket p = Pkt(V4(10, 0, 0, 9), 51000, V4(10, 0, 0, 5), 9200, seq, ack, flags, payload, tsNs);
  p.IsRequest = true;
  return p;
}
inline TcpPacket Rsp(uint32_t seq, uint32_t ack, std::string_view payload, uint16_t flags = kFlagACK | kFlagPSH,
                     int64_t tsNs = 1) {
  TcpPacket p = Pkt(V4(10, 0, 0, 5), 9200, V4(10, 0, 0, 9), 51000, seq, ack, flags, payload, tsNs);
  p.IsRequest = false;
  return p;
}

// Records every call as a short text: "REQ+<readable bytes>:<bytes read>", "REQ-", "RSP+..",
// "RSP-", "RESET", "CLEAR". Answers come from `answer` (default: done).
class RecordingHandler : public TcpConnectionHandler {
 public:
  struct Log {
    std::mutex mu;
    std::vector<std::string> calls;
    std::vector<std::string> data;  // bytes read by offers with a reader
    std::vector<int64_t> times;     // timestamps of offers with a reader
    void add(std::string c) {
      std::lock_guard l(mu);
      calls.push_back(std::move(c));
    }
    std::vector<std::string> snapshot() {
      std::lock_guard l(mu);
      return calls;
    }
  };
  using Answer = std::function<DecoderResponse(bool request, TcpReader* reader)>;

  RecordingHandler(std::shared_ptr<Log> log, Answer answer = nullptr)
      : log_(std::move(log)), answer_(std::move(answer)) {}

  void OnClear() override { log_->add("CLEAR"); }
  void OnConninfo(const telemetry::MetricAgentData&) override {}
  DecoderResponse OnRequest(capture::Timestamp ts, TcpReader* r) override { return offer(true, ts, r); }
  void OnReset() override { log_->add("RESET"); }
  DecoderResponse OnResponse(capture::Timestamp ts, TcpReader* r) override { return offer(false, ts, r); }

 private:
  DecoderResponse offer(bool request, capture::Timestamp ts, TcpReader* r) {
    const char* dir = request ? "REQ" : "RSP";
    if (r == nullptr) {
      log_->add(fmt::format("{}-", dir));
    } else {
      uint32_t n = r->PayloadStats().readableBytes;
      std::string bytes(n, '\0');
      TcpReader copy = *r;
      copy.Read(std::span(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()));
      {
        std::lock_guard l(log_->mu);
        log_->data.push_back(bytes);
        log_->times.push_back(ts.time_since_epoch().count());
      }
      log_->add(fmt::format("{}+{}", dir, n));
    }
    return answer_ ? answer_(request, r) : DecoderDone;
  }

  std::shared_ptr<Log> log_;
  Answer answer_;
};

// An in-memory packet source: replays its packets through one reused record, as the capture loop
// does, then (when `holdOpen`) waits until the loop is broken.
class FakeSource : public capture::TcpPacketGenerator {
 public:
  std::vector<TcpPacket> packets;
  bool holdOpen = false;
  std::vector<std::string> filters;
  std::vector<std::string> filterErrors;  // answers to Setfilter, in order ("" = success)
  std::atomic<bool> closed{false};
  std::atomic<int> breaks{0};
  std::atomic<int> delivered{0};  // packets the callback has returned from
  int datalink = 1;

  void BreakLoop() override {
    std::lock_guard l(mu_);
    broken_ = true;
    ++breaks;
    cv_.notify_all();
  }
  void Close() override { closed = true; }
  int Datalink() override { return datalink; }
  runtime::Result<capture::Stat> GetStats() override {
    capture::Stat s;
    s.Captured = static_cast<uint32_t>(packets.size());
    return s;
  }
  void LoopWithCallbackAllocless(int, capture::LoopCallback callback) override {
    for (const auto& p : packets) {
      if (isBroken()) return;
      record_ = p;
      bool stop = callback(record_);
      ++delivered;
      if (stop) return;
    }
    if (holdOpen) {
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return broken_; });
    }
  }
  runtime::Result<uint32_t> Setfilter(const std::string& expression) override {
    filters.push_back(expression);
    size_t i = filters.size() - 1;
    if (i < filterErrors.size() && !filterErrors[i].empty()) return runtime::Error(filterErrors[i]);
    return 7u;
  }

 private:
  bool isBroken() {
    std::lock_guard l(mu_);
    return broken_;
  }
  TcpPacket record_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool broken_ = false;
};

// A packet source that forwards to a FakeSource the test keeps, so that what happened to it can
// be checked after the sniffer (or a failed set-up) dropped the source.
class ForwardingSource : public capture::TcpPacketGenerator {
 public:
  explicit ForwardingSource(FakeSource* to) : to_(to) {}
  void BreakLoop() override { to_->BreakLoop(); }
  void Close() override { to_->Close(); }
  int Datalink() override { return to_->Datalink(); }
  runtime::Result<capture::Stat> GetStats() override { return to_->GetStats(); }
  void LoopWithCallbackAllocless(int n, capture::LoopCallback cb) override {
    to_->LoopWithCallbackAllocless(n, std::move(cb));
  }
  runtime::Result<uint32_t> Setfilter(const std::string& e) override { return to_->Setfilter(e); }

 private:
  FakeSource* to_;
};

}  // namespace qz::tcp::testing
