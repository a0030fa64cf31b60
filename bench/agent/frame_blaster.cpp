// frame_blaster: replays the frames of a capture file onto a network interface, at a given rate
// or as fast as the machine allows, and reports the rate it reached. It loads the frames into
// memory first and hands them to an AF_PACKET socket in batches with sendmmsg, one system call per
// batch, so that the sender is not what limits a live capture benchmark (tcpreplay spends a system
// call and a time check on every frame).
//
// The frames go through the interface's normal transmit path (no qdisc bypass), so that the packet
// sockets capturing on the same interface see them as outgoing packets, as they see tcpreplay's.
//
// usage: frame_blaster --iface NAME [--pps N] [--count N | --seconds S] [--batch N] FILE
//   --pps 0 (the default) sends as fast as it can; --count defaults to the frames of FILE, which
//   are sent again from the start as often as needed. Prints one JSON line: frames sent, seconds,
//   the rate reached (packets and megabits per second) and send errors.
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <pcap/pcap.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Options {
  std::string iface;
  std::string file;
  uint64_t pps = 0;
  uint64_t count = 0;
  double seconds = 0;
  unsigned batch = 64;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "frame_blaster: %s\nusage: frame_blaster --iface NAME [--pps N] [--count N | --seconds S] "
               "[--batch N] FILE\n",
               why);
  std::exit(2);
}

uint64_t number(const char* s, const char* name) {
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(s, &end, 10);
  if (!*s || *end || errno || s[0] == '-') usage((std::string("bad ") + name).c_str());
  return v;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) usage((a + " needs a value").c_str());
      return argv[++i];
    };
    if (a == "--iface") o.iface = value();
    else if (a == "--pps") o.pps = number(value(), "--pps");
    else if (a == "--count") o.count = number(value(), "--count");
    else if (a == "--seconds") o.seconds = std::strtod(value(), nullptr);
    else if (a == "--batch") o.batch = unsigned(std::clamp<uint64_t>(number(value(), "--batch"), 1, 1024));
    else if (a.starts_with("-")) usage(("unknown option " + a).c_str());
    else if (o.file.empty()) o.file = a;
    else usage("one capture file only");
  }
  if (o.iface.empty() || o.file.empty()) usage("--iface and FILE are required");
  return o;
}

// Every frame of the file, back to back, with their offsets.
struct Frames {
  std::vector<uint8_t> bytes;
  std::vector<std::pair<size_t, uint32_t>> at;  // offset, length
};

Frames load(const std::string& file) {
  char err[PCAP_ERRBUF_SIZE] = {};
  pcap_t* p = pcap_open_offline(file.c_str(), err);
  if (!p) usage(err);
  if (pcap_datalink(p) != DLT_EN10MB) usage("the capture must hold Ethernet frames");
  Frames f;
  pcap_pkthdr* h;
  const u_char* data;
  while (pcap_next_ex(p, &h, &data) == 1) {
    f.at.emplace_back(f.bytes.size(), h->caplen);
    f.bytes.insert(f.bytes.end(), data, data + h->caplen);
  }
  pcap_close(p);
  if (f.at.empty()) usage("no frames in the capture");
  return f;
}

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  Frames frames = load(o.file);

  int fd = socket(AF_PACKET, SOCK_RAW, 0);  // protocol 0: sends only, receives nothing
  if (fd < 0) {
    std::perror("frame_blaster: socket");
    return 1;
  }
  const unsigned ifindex = if_nametoindex(o.iface.c_str());
  if (ifindex == 0) usage(("no interface " + o.iface).c_str());
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_ifindex = int(ifindex);
  if (bind(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    std::perror("frame_blaster: bind");
    return 1;
  }
  int sndbuf = 16 << 20;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &sndbuf, sizeof sndbuf);

  const uint64_t total = o.count ? o.count : o.seconds > 0 ? UINT64_MAX : frames.at.size();
  std::vector<mmsghdr> msgs(o.batch);
  std::vector<iovec> iov(o.batch);
  uint64_t sent = 0, bytes = 0, errors = 0;
  size_t next = 0;
  const double start = now();
  const double stopAt = o.seconds > 0 ? start + o.seconds : 1e300;
  while (sent < total) {
    const double t = now();
    if (t >= stopAt) break;
    unsigned n = unsigned(std::min<uint64_t>(o.batch, total - sent));
    if (o.pps) {
      // Paced: send what is due by now, at most a batch; sleep while nothing is due.
      const double due = (t - start) * double(o.pps) - double(sent);
      if (due < 1) {
        const double wait = (1 - due) / double(o.pps);
        timespec ts{time_t(wait), long((wait - double(time_t(wait))) * 1e9)};
        nanosleep(&ts, nullptr);
        continue;
      }
      n = unsigned(std::min<double>(n, due));
    }
    for (unsigned i = 0; i < n; ++i) {
      auto [off, len] = frames.at[next];
      next = next + 1 == frames.at.size() ? 0 : next + 1;
      iov[i] = {frames.bytes.data() + off, len};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int r = sendmmsg(fd, msgs.data(), n, 0);
    if (r < 0) {
      if (errno != ENOBUFS && errno != EAGAIN && errno != EINTR) {
        std::perror("frame_blaster: sendmmsg");
        return 1;
      }
      ++errors;
      r = 0;
    }
    // Frames the kernel did not take are sent again in the next batch.
    next = (next + frames.at.size() - (n - unsigned(r))) % frames.at.size();
    for (int i = 0; i < r; ++i) bytes += msgs[i].msg_len;
    sent += unsigned(r);
  }
  const double secs = now() - start;
  close(fd);
  std::printf("{\"sent\":%llu,\"seconds\":%.3f,\"pps\":%.0f,\"mbps\":%.1f,\"target_pps\":%llu,\"send_errors\":%llu}\n",
              (unsigned long long)sent, secs, secs > 0 ? double(sent) / secs : 0.0,
              secs > 0 ? double(bytes) * 8 / secs / 1e6 : 0.0, (unsigned long long)o.pps, (unsigned long long)errors);
  return 0;
}
