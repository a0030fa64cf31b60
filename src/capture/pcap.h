#pragma once
// The capture handle: the agent's only road to libpcap. It opens a live device (create, set,
// activate), a capture file, or a capture stream on an open descriptor (the capture helper's
// pipe); installs filters; runs libpcap's loop, handing every frame to its FrameDecoder; breaks
// the loop from any task; reports statistics; and lists the capture devices.
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/thread_safety.h"
#include "capture/frame_decoder.h"
#include "capture/packet_source.h"
#include "capture/stat.h"
#include "capture/tcp_packet.h"
#include "runtime/result.h"

namespace qz::capture {

using runtime::Error;
using runtime::Result;

// Offline captures are read through a stdio buffer of this size: libpcap's own open reads with
// the default 4 KiB buffer, which makes a bare loop over a file several times dearer in CPU.
inline constexpr size_t kOfflineReadBuffer = 1 << 20;

using OfflineReadBuffer = std::unique_ptr<char, decltype(&std::free)>;

// Gives `file` a stdio buffer of kOfflineReadBuffer bytes that starts on a cache line, and returns
// it (to be kept until the file is closed). The kernel copies every read into it, and on some
// processors (AMD's string copy) a copy to 16 bytes past a page boundary, where the allocator puts
// a block this large, runs three times slower than one to a cache line: a bare loop over a file
// then costs three times the CPU. Without memory for it, stdio makes a buffer of its own.
OfflineReadBuffer UseOfflineReadBuffer(FILE* file);

class Pcap {
 public:
  // Live device, stage one: a handle to configure with the setters, then Activate.
  static Result<std::unique_ptr<Pcap>> Create(const std::string& device);
  // A capture file by name, or (empty name) a capture stream on the open descriptor `fd`, e.g.
  // the read end of a pipe. A link type the decoder does not read is refused here, by number and
  // name ("unsupported link type 105 (IEEE802_11)"). The handle reads through its own duplicate of `fd`; the caller
  // keeps and closes the original.
  static Result<std::unique_ptr<Pcap>> OpenOffline(const std::string& fileName, int fd = -1);

  Pcap(const Pcap&) = delete;
  Pcap& operator=(const Pcap&) = delete;
  ~Pcap();  // closes

  // Settings of a created handle, before Activate.
  Error SetSnaplen(int snaplen);
  Error SetPromisc(bool promisc);
  Error SetTimeout(int milliseconds);
  Error SetBufferSize(int bytes);
  Error Activate();

  // Compiles (optimised, no netmask) and installs a filter; returns its instruction count.
  Result<uint32_t> Setfilter(const std::string& expression);

  // Runs libpcap's loop for `count` frames (negative: until broken or the file ends), calling
  // `callback` with each decoded packet. An exception thrown by the callback breaks the loop and
  // is rethrown here once libpcap has returned.
  void LoopWithCallbackAllocless(int count, LoopCallback callback);
  // Asks the running loop to stop; callable from the callback or from any other task.
  void BreakLoop();
  // libpcap's error when the last loop failed (a capture file corrupt part-way), else none.
  Error ReadError() const { return loopError_; }

  // libpcap's statistics (an error for capture files, which have none) with the decode counters.
  Result<Stat> Getstats();
  // The decode counters alone (Captured and DecodeErr): what a capture file can report.
  Stat DecodeStats() const;
  void Close();  // idempotent; break the loop first
  int Datalink() const;
  Error GetErr() const;
  // The record every frame is decoded into.
  TcpPacket& Packet() { return decoder_.Packet(); }

  std::string FileName;
  std::string Device;
  std::vector<std::string> Filters;
  int Snaplen = 0;
  int Promisc = 0;
  int Timeout = 0;

 private:
  Pcap() = default;
  Error openStream(FILE* file);
  static void onFrame(u_char* user, const struct pcap_pkthdr* hdr, const u_char* data);

  LoopCallback loopCallback_;
  // m_ keeps other tasks' BreakLoop, Getstats and GetErr off a handle that Close is closing; the
  // owning task opens, sets up and loops over the handle without it (so no GUARDED_BY here).
  pcap_t* handle_ = nullptr;
  mutable base::Mutex m_;
  FrameDecoder decoder_;
  std::exception_ptr loopException_;
  Error loopError_;
  OfflineReadBuffer readBuffer_{nullptr, &std::free};  // stdio buffer of an offline handle's FILE
};

// One capture device and its addresses.
struct Interface {
  static constexpr uint32_t kFlagUp = 1, kFlagLoopback = 4;

  std::string Name;
  std::string Description;
  std::array<uint8_t, 6> HardwareAddr{};
  std::vector<std::vector<uint8_t>> Addresses;  // IPv4: 4 bytes, IPv6: 16 bytes
  uint32_t Flags = 0;

  // Adds an address (4 or 16 bytes) unless an equal one is present or it is malformed.
  void AddAddr(const std::vector<uint8_t>& addr);
};

// The capture devices that have IPv4 or IPv6 addresses, in libpcap's order.
Result<std::vector<Interface>> FindAllDevs();
// The device of exactly that name; the error "EOF" when listing fails or there is none.
Result<Interface> FindOneDev(const std::string& name);

// A packet source over one libpcap handle.
class LibpcapTcpPacketGenerator : public TcpPacketGenerator {
 public:
  explicit LibpcapTcpPacketGenerator(std::unique_ptr<Pcap> pcap) : pcap_(std::move(pcap)) {}

  void BreakLoop() override { pcap_->BreakLoop(); }
  void Close() override { pcap_->Close(); }
  int Datalink() override { return pcap_->Datalink(); }
  Result<Stat> GetStats() override { return pcap_->Getstats(); }
  void LoopWithCallbackAllocless(int count, LoopCallback callback) override {
    pcap_->LoopWithCallbackAllocless(count, std::move(callback));
  }
  Result<uint32_t> Setfilter(const std::string& expression) override { return pcap_->Setfilter(expression); }
  Error ReadError() override { return pcap_->ReadError(); }

  Pcap& pcap() { return *pcap_; }

 private:
  std::unique_ptr<Pcap> pcap_;
};

}  // namespace qz::capture
