// qz-replay: replays a capture file through the agent's capture path (the capture handle and the
// agent's capture-file sniffer set-up: endpoints, the filter composed for the binding with the
// agent's IPv6 and VLAN settings, the connection sniffer with the Elasticsearch handler) and
// prints one JSON line of what it saw and what it cost in CPU. `--floor` runs libpcap's bare loop
// with the same filter over the same file, the baseline the agent's path is measured against.
#include <sys/resource.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "build_version.h"
#include "capture/network_devices.h"
#include "capture/pcap.h"
#include "log/log.h"
#include "proto/handlers.h"
#include "runtime/chan.h"
#include "runtime/text.h"
#include "sys/bindings.h"
#include "tcp/capture_file.h"
#include "tcp/connection_sniffer.h"

namespace qz::replay {
namespace {

using nlohmann::ordered_json;

constexpr const char* kUsage =
    "usage: qz-replay [--floor] [--mode sync|async|auto] [--max-conn N] [--support-ipv6 auto|true|false]\n"
    "                 [--vlan-level N] [--vlan-id ID] [--es-query-events] --binding ENDPOINTS FILE\n"
    "       qz-replay --version";

struct Options {
  bool floor = false;
  bool esQueryEvents = false;  // decode exchanges into query events (drained and counted)
  tcp::CapSyncMode mode = tcp::CapSync;
  uint32_t maxConn = 8000;
  std::string supportIPv6 = "auto";
  int vlanLevel = 0;
  int vlanId = 0;
  std::string binding;
  std::string file;
};

[[noreturn]] void fail(const std::string& message) {
  std::cerr << "qz-replay: " << message << "\n";
  std::exit(2);
}

Options parseArgs(int argc, char** argv) {
  Options o;
  std::vector<std::string> args(argv + 1, argv + argc);
  auto value = [&](size_t& i, const std::string& name) -> std::string {
    const std::string& a = args[i];
    if (a.size() > name.size() && a[name.size()] == '=') return a.substr(name.size() + 1);
    if (i + 1 >= args.size()) fail("option " + name + " needs a value\n" + kUsage);
    return args[++i];
  };
  auto is = [](const std::string& a, const std::string& name) { return a == name || a.rfind(name + "=", 0) == 0; };
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a == "--floor") {
      o.floor = true;
    } else if (a == "--es-query-events") {
      o.esQueryEvents = true;
    } else if (is(a, "--mode")) {
      std::string m = value(i, "--mode");
      if (m == "sync") o.mode = tcp::CapSync;
      else if (m == "async") o.mode = tcp::CapAsync;
      else if (m == "auto") o.mode = tcp::CapAuto;
      else fail("unknown mode " + runtime::Quote(m) + " (sync, async or auto)");
    } else if (is(a, "--max-conn")) {
      std::string n = value(i, "--max-conn");
      char* end = nullptr;
      unsigned long v = std::strtoul(n.c_str(), &end, 10);
      if (n.empty() || *end || n[0] == '-' || v == 0 || v > UINT32_MAX) fail("bad --max-conn " + runtime::Quote(n));
      o.maxConn = uint32_t(v);
    } else if (is(a, "--support-ipv6")) {
      o.supportIPv6 = value(i, "--support-ipv6");
      if (o.supportIPv6 != "auto" && o.supportIPv6 != "true" && o.supportIPv6 != "false")
        fail("unknown --support-ipv6 " + runtime::Quote(o.supportIPv6) + " (auto, true or false)");
    } else if (is(a, "--vlan-level") || is(a, "--vlan-id")) {
      const std::string name = is(a, "--vlan-level") ? "--vlan-level" : "--vlan-id";
      std::string n = value(i, name);
      char* end = nullptr;
      long v = std::strtol(n.c_str(), &end, 10);
      // A tag's id has 12 bits; more than a few tags on one frame is no real network.
      long most = name == "--vlan-id" ? 4095 : 8;
      if (n.empty() || *end || v < 0 || v > most) fail("bad " + name + " " + runtime::Quote(n));
      (name == "--vlan-id" ? o.vlanId : o.vlanLevel) = int(v);
    } else if (is(a, "--binding")) {
      o.binding = value(i, "--binding");
    } else if (a == "-h" || a == "--help") {
      std::cout << kUsage << "\n";
      std::exit(0);
    } else if (a == "--version") {
      std::cout << "qz-replay version " QZ_VERSION "\n" QZ_BUILD_VERSION "\n";
      std::exit(0);
    } else if (a.rfind("-", 0) == 0 && a != "-") {
      fail("unknown option " + a + "\n" + kUsage);
    } else if (o.file.empty()) {
      o.file = a;
    } else {
      fail(std::string("one capture file only\n") + kUsage);
    }
  }
  if (o.binding.empty()) fail(std::string("--binding is required\n") + kUsage);
  if (o.file.empty()) fail(std::string("no capture file given\n") + kUsage);
  return o;
}

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// The binding in its normal form, as the agent holds it after its start-up checks, and the
// capture settings the agent derives: IPv6 "auto" is on exactly when an endpoint is IPv6.
struct Capture {
  std::string bindings;
  capture::CaptureSettings settings;
};

Capture captureSettings(const Options& o) {
  auto parsed = sys::ParseBindings(o.binding, true);
  if (!parsed) fail("bad binding " + runtime::Quote(o.binding));
  Capture c;
  bool anyIPv6 = false;
  for (const auto& b : parsed->bind) {
    c.bindings += (c.bindings.empty() ? "" : ",") + b;
    anyIPv6 = anyIPv6 || b.starts_with("[");
  }
  c.settings.supportIPv6 = o.supportIPv6 == "true" || (o.supportIPv6 == "auto" && anyIPv6);
  c.settings.vlanLevel = o.vlanLevel;
  c.settings.vlanId = o.vlanId;
  // Said here in the tool's words; the sniffer set-up would only name the empty device.
  auto dev = capture::DenormalizeBindings(c.bindings, c.settings.supportIPv6, true, capture::kTestDevice);
  if (dev.Binds.empty()) fail("binding " + runtime::Quote(o.binding) + " gives no server endpoint");
  return c;
}

std::unique_ptr<capture::Pcap> open(const std::string& file) {
  auto p = capture::Pcap::OpenOffline(file);
  if (!p) {
    // libpcap's texts name the file for some failures only.
    const std::string& why = p.error().text();
    fail(why.rfind(file + ":", 0) == 0 ? why : file + ": " + why);
  }
  int dlt = (*p)->Datalink();
  if (!capture::Decodable(dlt)) {
    const char* name = pcap_datalink_val_to_name(dlt);
    fail(file + ": unsupported link type " + std::to_string(dlt) + (name ? std::string(" (") + name + ")" : ""));
  }
  return std::move(*p);
}

ordered_json result(const char* mode, const std::string& filter, uint64_t frames, double cpu) {
  ordered_json out;
  out["mode"] = mode;
  out["filter"] = filter;
  out["frames"] = frames;
  out["cpu_seconds"] = cpu;
  out["frames_per_cpu_second"] = cpu > 0 ? double(frames) / cpu : 0.0;
  return out;
}

// The sniffer's packet source, which also takes the counts the report needs at the moment the
// loop ends: the sniffer empties its table and drops its source right after.
class ReplaySource : public capture::ForwardingPacketSource {
 public:
  explicit ReplaySource(std::unique_ptr<capture::Pcap> pcap) : ReplaySource(*pcap, std::move(pcap)) {}

  void LoopWithCallbackAllocless(int count, capture::LoopCallback callback) override {
    ForwardingPacketSource::LoopWithCallbackAllocless(count, std::move(callback));
    if (onLoopEnd) onLoopEnd(pcap_.DecodeStats());
  }

  const capture::Pcap& pcap() const { return pcap_; }
  std::function<void(const capture::Stat&)> onLoopEnd;

 private:
  // `pcap` is the handle `owned` holds, named before it moves into the wrapped source.
  ReplaySource(capture::Pcap& pcap, std::unique_ptr<capture::Pcap>&& owned)
      : ForwardingPacketSource(std::make_unique<capture::LibpcapTcpPacketGenerator>(std::move(owned))), pcap_(pcap) {}

  capture::Pcap& pcap_;
};

// The agent's sniffer for the file: its set-up composes and installs the filter.
std::shared_ptr<tcp::TcpConnectionSniffer> sniffer(const Options& o, const Capture& c, ReplaySource*& src,
                                                   std::shared_ptr<query::QueryEventChan> queryEvents) {
  auto source = std::make_unique<ReplaySource>(open(o.file));
  src = source.get();
  const proto::HandlerSettings handlers{.events = std::move(queryEvents), .queryEvents = o.esQueryEvents};
  auto made = tcp::NewCaptureFileSniffer(std::move(source), o.file, c.bindings, c.settings,
                                         proto::NewHandlerFactory(proto::kElasticsearchHandler, handlers));
  if (made.err) fail(made.err.text());
  return made.sniffer;
}

// libpcap's own loop with an empty callback over the same file, read through the same 1 MiB
// stdio buffer as the capture handle reads it.
ordered_json runFloor(const Options& o, std::string& readError) {
  std::string filter;
  {
    ReplaySource* src = nullptr;
    auto s = sniffer(o, captureSettings(o), src, std::make_shared<query::QueryEventChan>(1));
    filter = src->pcap().Filters.empty() ? "" : src->pcap().Filters.back();
  }
  double cpu0 = cpuSeconds();
  FILE* f = std::fopen(o.file.c_str(), "rb");
  if (!f) fail(o.file + ": " + std::strerror(errno));
  const capture::OfflineReadBuffer buffer = capture::UseOfflineReadBuffer(f);
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_t* p = pcap_fopen_offline(f, errbuf);
  if (!p) fail(o.file + ": " + errbuf);
  bpf_program prog{};
  if (pcap_compile(p, &prog, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0 || pcap_setfilter(p, &prog) != 0) {
    fail("filter " + runtime::Quote(filter) + ": " + pcap_geterr(p));
  }
  pcap_freecode(&prog);
  uint64_t frames = 0;
  int rc = pcap_loop(
      p, -1, [](u_char* user, const pcap_pkthdr*, const u_char*) { ++*reinterpret_cast<uint64_t*>(user); },
      reinterpret_cast<u_char*>(&frames));
  if (rc == PCAP_ERROR) readError = pcap_geterr(p);
  pcap_close(p);
  return result("floor", filter, frames, cpuSeconds() - cpu0);
}

ordered_json runSniffer(const Options& o, std::string& readError) {
  const Capture c = captureSettings(o);
  // The plain Elasticsearch handler produces no query events; the decoding one does, and a reader
  // drains and counts them in batches, as a busy pipeline takes them: the figures measure the
  // packet path rather than a thread wake-up per event.
  auto queryEvents = std::make_shared<query::QueryEventChan>(query::kQueryEventQueueCapacity);
  uint64_t queryEventCount = 0;
  std::thread drain([&] {
    std::vector<query::QueryEventPtr> batch;
    while (queryEvents->recvBatch(batch, std::chrono::milliseconds(5))) queryEventCount += batch.size();
  });
  double cpu0 = cpuSeconds();
  ReplaySource* src = nullptr;
  auto sniffer = replay::sniffer(o, c, src, queryEvents);
  std::string filter = src->pcap().Filters.empty() ? "" : src->pcap().Filters.back();
  sniffer->syncMode = o.mode;
  sniffer->ConnectionEvent = std::make_shared<tcp::ConnectionEventChan>(64);

  std::array<uint64_t, 256> events{};
  std::thread counter([&events, ch = sniffer->ConnectionEvent] {
    // In batches, as the agent's statistics task takes them: one wake-up per batch.
    std::vector<tcp::ConnectionState> batch;
    while (ch->recvBatch(batch, std::chrono::milliseconds(5))) {
      for (auto code : batch) events[code]++;
    }
  });
  capture::Stat decoded;
  uint32_t tracked = 0;
  src->onLoopEnd = [&](const capture::Stat& s) {
    decoded = s;
    tracked = sniffer->TableSize();
    if (auto err = src->ReadError()) readError = err.text();
  };
  sniffer->Run(o.maxConn);
  sniffer->ConnectionEvent->close();
  counter.join();
  queryEvents->close();
  drain.join();
  double cpu = cpuSeconds() - cpu0;

  ordered_json out = result(std::string(tcp::CapSyncModeName(o.mode)).c_str(), filter, decoded.Captured, cpu);
  ordered_json errors = ordered_json::object();
  for (const auto& [name, n] : decoded.DecodeErr) errors[name] = n;
  ordered_json codes = ordered_json::object();
  for (size_t c = 0; c < events.size(); c++) {
    if (events[c]) codes[std::to_string(c)] = events[c];
  }
  // Keys in the order of the report: counts first, cost last.
  ordered_json ordered;
  for (const char* k : {"mode", "filter", "frames"}) ordered[k] = out[k];
  ordered["decode_errors"] = errors;
  ordered["events"] = codes;
  ordered["tracked"] = tracked;
  if (o.esQueryEvents) ordered["query_events"] = queryEventCount;
  ordered["cpu_seconds"] = out["cpu_seconds"];
  ordered["frames_per_cpu_second"] = out["frames_per_cpu_second"];
  return ordered;
}

}  // namespace
}  // namespace qz::replay

int main(int argc, char** argv) {
  auto o = qz::replay::parseArgs(argc, argv);
  // A file corrupt part-way: what was read is reported, then the error, and the status says so.
  std::string readError;
  auto out = o.floor ? qz::replay::runFloor(o, readError) : qz::replay::runSniffer(o, readError);
  std::cout << out.dump() << std::endl;
  if (!readError.empty()) {
    std::cerr << "qz-replay: " << o.file << ": " << readError << "\n";
    return 1;
  }
  return 0;
}
