#include "capture/pcap.h"
#include "capture/interface_lists.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "log/log.h"

namespace qz::capture {
namespace {

Error unsupportedLinkType(int dlt) {
  const char* name = pcap_datalink_val_to_name(dlt);
  return Error(name ? fmt::format("unsupported link type {} ({})", dlt, name)
                    : fmt::format("unsupported link type {}", dlt));
}

// The link type in the header of a classic capture file (either byte order, micro- or
// nanosecond stamps), or none for anything else.
std::optional<int> classicLinkType(const std::string& fileName) {
  if (fileName.empty()) return std::nullopt;
  FILE* f = std::fopen(fileName.c_str(), "rb");
  if (!f) return std::nullopt;
  unsigned char h[24];
  size_t n = std::fread(h, 1, sizeof h, f);
  std::fclose(f);
  if (n != sizeof h) return std::nullopt;
  auto le = [&](int at) {
    return uint32_t(h[at]) | uint32_t(h[at + 1]) << 8 | uint32_t(h[at + 2]) << 16 | uint32_t(h[at + 3]) << 24;
  };
  auto be = [&](int at) {
    return uint32_t(h[at]) << 24 | uint32_t(h[at + 1]) << 16 | uint32_t(h[at + 2]) << 8 | uint32_t(h[at + 3]);
  };
  uint32_t magic = le(0);
  if (magic == 0xA1B2C3D4 || magic == 0xA1B23C4D) return int(le(20) & 0x03FFFFFF);
  if (magic == 0xD4C3B2A1 || magic == 0x4D3CB2A1) return int(be(20) & 0x03FFFFFF);
  return std::nullopt;
}

Error statusText(int status) { return Error(fmt::format("(errnum={})", status)); }
Error closedHandle() { return Error("capture handle is closed"); }

base::Mutex& deviceListLock() {
  static base::Mutex m;
  return m;
}

}  // namespace

Result<std::unique_ptr<Pcap>> Pcap::Create(const std::string& device) {
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_t* h = pcap_create(device.c_str(), errbuf);
  if (!h) return Error(errbuf);
  std::unique_ptr<Pcap> p(new Pcap());
  p->Device = device;
  p->handle_ = h;
  return p;
}

OfflineReadBuffer UseOfflineReadBuffer(FILE* file) {
  constexpr size_t kCacheLine = 64;
  OfflineReadBuffer buffer(static_cast<char*>(std::aligned_alloc(kCacheLine, kOfflineReadBuffer)), &std::free);
  setvbuf(file, buffer.get(), _IOFBF, kOfflineReadBuffer);
  return buffer;
}

Result<std::unique_ptr<Pcap>> Pcap::OpenOffline(const std::string& fileName, int fd) {
  std::unique_ptr<Pcap> p(new Pcap());
  FILE* file = nullptr;
  if (!fileName.empty()) {
    p->FileName = fileName;
    file = std::fopen(fileName.c_str(), "rb");
    if (!file) return Error(fmt::format("{}: {}", fileName, std::strerror(errno)));
  } else {
    if (fd < 0) return Error(fmt::format("cannot read a capture stream from descriptor {}", fd));
    // The stream is read with blocking reads: libpcap treats a short read as the end.
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) return Error(std::strerror(errno));
    int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return Error(std::strerror(errno));
    file = fdopen(own, "rb");
    if (!file) {
      int err = errno;
      ::close(own);
      return Error(std::strerror(err));
    }
  }
  if (auto err = p->openStream(file)) {
    // libpcap refuses link types it has no name for in its own words ("unknown data link type
    // 12345 (min 104, max 289)"); name the number as for the other unsupported ones.
    if (auto dlt = classicLinkType(fileName); dlt && !Decodable(*dlt)) return unsupportedLinkType(*dlt);
    return err;
  }
  return p;
}

// Takes ownership of `file`: closed here on failure, by pcap_close otherwise.
Error Pcap::openStream(FILE* file) {
  readBuffer_ = UseOfflineReadBuffer(file);
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  handle_ = pcap_fopen_offline(file, errbuf);
  if (!handle_) {
    std::fclose(file);
    return Error(errbuf);
  }
  Snaplen = pcap_snapshot(handle_);
  int dlt = pcap_datalink(handle_);
  if (dlt < 0) {
    Close();
    return Error(fmt::format("invalid DLT {}", dlt));
  }
  if (!Decodable(dlt)) {
    Close();
    return unsupportedLinkType(dlt);
  }
  decoder_.SetLinkType(dlt);
  return {};
}

Pcap::~Pcap() { Close(); }

Error Pcap::SetSnaplen(int snaplen) {
  if (!handle_) return closedHandle();
  if (int s = pcap_set_snaplen(handle_, snaplen); s != 0) return statusText(s);
  Snaplen = snaplen;
  return {};
}

Error Pcap::SetPromisc(bool promisc) {
  if (!handle_) return closedHandle();
  if (int s = pcap_set_promisc(handle_, promisc ? 1 : 0); s != 0) return statusText(s);
  Promisc = promisc ? 1 : 0;
  return {};
}

Error Pcap::SetTimeout(int milliseconds) {
  if (!handle_) return closedHandle();
  if (int s = pcap_set_timeout(handle_, milliseconds); s != 0) return statusText(s);
  Timeout = milliseconds;
  return {};
}

Error Pcap::SetBufferSize(int bytes) {
  if (bytes < 0) return Error("negative buffer size");
  if (!handle_) return closedHandle();
  if (int s = pcap_set_buffer_size(handle_, bytes); s < 0) return statusText(s);
  return {};
}

Error Pcap::Activate() {
  if (!handle_) return closedHandle();
  if (int s = pcap_activate(handle_); s != 0) return statusText(s);
  int dlt = pcap_datalink(handle_);
  if (dlt < 0) return Error(fmt::format("invalid DLT {}", dlt));
  decoder_.SetLinkType(dlt);
  return {};
}

Result<uint32_t> Pcap::Setfilter(const std::string& expression) {
  if (!handle_) return closedHandle();
  struct bpf_program program {};
  if (pcap_compile(handle_, &program, expression.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) {
    return Error(pcap_geterr(handle_));
  }
  if (pcap_setfilter(handle_, &program) != 0) {
    pcap_freecode(&program);
    return Error(pcap_geterr(handle_));
  }
  Filters.push_back(expression);
  uint32_t instructions = program.bf_len;
  pcap_freecode(&program);
  return instructions;
}

void Pcap::onFrame(u_char* user, const struct pcap_pkthdr* hdr, const u_char* data) {
  auto* p = reinterpret_cast<Pcap*>(user);
  TcpPacket* packet = p->decoder_.Decode(*hdr, data);
  if (packet == nullptr) return;
  // An exception must not unwind through libpcap's C frames: keep it, stop the loop, and let
  // LoopWithCallbackAllocless rethrow it once pcap_loop has returned.
  try {
    if (p->loopCallback_(*packet)) p->BreakLoop();
  } catch (...) {
    p->loopException_ = std::current_exception();
    pcap_breakloop(p->handle_);
  }
}

void Pcap::LoopWithCallbackAllocless(int count, LoopCallback callback) {
  if (!handle_) return;
  loopCallback_ = std::move(callback);
  loopException_ = nullptr;
  loopError_ = {};
  int rc = pcap_loop(handle_, count, &Pcap::onFrame, reinterpret_cast<u_char*>(this));
  if (loopException_) std::rethrow_exception(std::exchange(loopException_, nullptr));
  if (rc == PCAP_ERROR) {
    loopError_ = Error(pcap_geterr(handle_));
    log::Warnln("pcap_loop failure:", loopError_.text());
  }
}

// pcap_breakloop only raises a flag (and, for live Linux handles, wakes the poll through an
// event descriptor), so it is safe from the callback and from any other task.
void Pcap::BreakLoop() {
  base::MutexLock lock(m_);
  if (handle_) pcap_breakloop(handle_);
}

Stat Pcap::DecodeStats() const { return decoder_.Counts(); }

Result<Stat> Pcap::Getstats() {
  base::MutexLock lock(m_);
  if (!handle_) return closedHandle();
  struct pcap_stat ps {};
  if (pcap_stats(handle_, &ps) != 0) return Error(pcap_geterr(handle_));
  Stat s = DecodeStats();
  s.Received = ps.ps_recv;
  s.Dropped = ps.ps_drop;
  s.IfDropped = ps.ps_ifdrop;
  return s;
}

void Pcap::Close() {
  base::MutexLock lock(m_);
  if (handle_) {
    pcap_close(handle_);
    handle_ = nullptr;
  }
}

int Pcap::Datalink() const { return decoder_.LinkType(); }

Error Pcap::GetErr() const {
  base::MutexLock lock(m_);
  if (!handle_) return closedHandle();
  return Error(pcap_geterr(handle_));
}

void Interface::AddAddr(const std::vector<uint8_t>& addr) {
  if (addr.size() != 4 && addr.size() != 16) return;
  // Equal addresses compare by their text, so an IPv4-mapped IPv6 address equals its IPv4 form.
  auto canonical = [](const std::vector<uint8_t>& a) {
    static const uint8_t mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (a.size() == 16 && std::memcmp(a.data(), mappedPrefix, 12) == 0) {
      return std::vector<uint8_t>(a.begin() + 12, a.end());
    }
    return a;
  };
  auto wanted = canonical(addr);
  for (const auto& have : Addresses) {
    if (canonical(have) == wanted) return;
  }
  Addresses.push_back(addr);
}

Result<std::vector<Interface>> FindAllDevs() {
  base::MutexLock lock(deviceListLock());
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_if_t* devs = nullptr;
  if (pcap_findalldevs(&devs, errbuf) != 0 || !devs) {
    if (devs) pcap_freealldevs(devs);
    return Error(errbuf[0] ? errbuf : "no capture devices found");
  }
  std::vector<Interface> result = PcapInterfaces(devs);
  pcap_freealldevs(devs);
  return result;
}

std::vector<Interface> PcapInterfaces(const pcap_if_t* devs) {
  std::vector<Interface> result;
  Interface aggregate;
  bool windowsLoopback = false;
  for (const pcap_if_t* d = devs; d && d->name; d = d->next) {
    Interface ifc;
    ifc.Name = d->name;
    if (d->description) ifc.Description = d->description;
    ifc.Flags = Interface::kFlagUp;
    bool loopback = d->flags & PCAP_IF_LOOPBACK;
    if (loopback) ifc.Flags |= Interface::kFlagLoopback;
    ifc.HardwareAddr = loopback ? std::array<uint8_t, 6>{0x02, 0x00, 0x4c, 0x4f, 0x4f, 0x50}
                                : std::array<uint8_t, 6>{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    for (const pcap_addr_t* a = d->addresses; a; a = a->next) {
      if (!a->addr) continue;
      if (a->addr->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->addr);
        const auto* b = reinterpret_cast<const uint8_t*>(&in->sin_addr);
        ifc.AddAddr(std::vector<uint8_t>(b, b + 4));
      } else if (a->addr->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->addr);
        const auto* b = reinterpret_cast<const uint8_t*>(&in6->sin6_addr);
        ifc.AddAddr(std::vector<uint8_t>(b, b + 16));
      }
    }
    if (!ifc.Addresses.empty()) {
      for (const auto& addr : ifc.Addresses) aggregate.AddAddr(addr);
      result.push_back(std::move(ifc));
    } else if (loopback && ifc.Name == "\\Device\\NPF_Loopback") {
      // A Windows capture driver's loopback adapter stands for all addresses of the host.
      windowsLoopback = true;
      aggregate.Name = ifc.Name;
      aggregate.Description = ifc.Description;
      aggregate.Flags = ifc.Flags;
      aggregate.HardwareAddr = ifc.HardwareAddr;
    }
  }
  if (windowsLoopback) {
    aggregate.AddAddr({127, 0, 0, 1});
    aggregate.AddAddr({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    result.push_back(std::move(aggregate));
  }
  return result;
}

Result<Interface> FindOneDev(const std::string& name) {
  auto devs = FindAllDevs();
  if (!devs) return Error("EOF");
  for (auto& d : *devs) {
    if (d.Name == name) return std::move(d);
  }
  return Error("EOF");
}

}  // namespace qz::capture
