#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include "capture/bpf_filter.h"
#include "capture/network_devices.h"
#include "log/log.h"
#include "support/output_capture.h"

namespace qz::capture {
namespace {

std::vector<net::TCPAddr> endpoints(std::initializer_list<const char*> texts) {
  std::vector<net::TCPAddr> out;
  for (const char* t : texts) {
    auto hp = net::SplitHostAndPort(t);
    out.push_back({*net::IP::Parse(hp->host), hp->port});
  }
  return out;
}

// libpcap accepts the text for the link type.
std::string compileError(const std::string& filter, int linkType) {
  pcap_t* dead = pcap_open_dead(linkType, 65535);
  bpf_program prog{};
  std::string err;
  if (pcap_compile(dead, &prog, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) err = pcap_geterr(dead);
  else pcap_freecode(&prog);
  pcap_close(dead);
  return err;
}

struct BpfCase {
  const char* name;
  std::vector<net::TCPAddr> binds;
  unsigned subsampling;
  int vlanLevel, vlanId, linkType;
  std::string want;
  bool ipv6;
};

const std::string kSharedPortF =
    "ip proto \\tcp and ((dst port 9200 and (dst host 10.0.0.5 or dst host 127.0.0.1)) or "
    "(src port 9200 and (src host 10.0.0.5 or src host 127.0.0.1)))";
const std::string kOneF =
    "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 9200) or (src host 10.0.0.5 and src port 9200))";

TEST(ComposeBPFTest, FilterTexts) {
  const BpfCase cases[] = {
      {"shared port", endpoints({"10.0.0.5:9200", "127.0.0.1:9200"}), 0, 0, 0, kDltLinuxSll, kSharedPortF, false},
      {"one endpoint", endpoints({"10.0.0.5:9200"}), 0, 0, 0, kDltLinuxSll, kOneF, false},
      {"subsampling 3", endpoints({"10.0.0.5:9200"}), 3, 0, 0, kDltLinuxSll,
       "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 9200 and tcp[1]&7=0) or "
       "(src host 10.0.0.5 and src port 9200 and tcp[3]&7=0))",
       false},
      {"subsampling 8: empty mask", endpoints({"10.0.0.5:9200"}), 8, 0, 0, kDltLinuxSll,
       "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 9200 and tcp[1]=0) or "
       "(src host 10.0.0.5 and src port 9200 and tcp[3]=0))",
       false},
      {"subsampling capped at 8", endpoints({"10.0.0.5:9200"}), 12, 0, 0, kDltLinuxSll,
       "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 9200 and tcp[1]=0) or "
       "(src host 10.0.0.5 and src port 9200 and tcp[3]=0))",
       false},
      {"subsampling leaves the shared-port form", endpoints({"10.0.0.5:9200", "127.0.0.1:9200"}), 1, 0, 0, kDltLinuxSll,
       "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 9200 and tcp[1]&1=0) or "
       "(src host 10.0.0.5 and src port 9200 and tcp[3]&1=0) or "
       "(dst host 127.0.0.1 and dst port 9200 and tcp[1]&1=0) or "
       "(src host 127.0.0.1 and src port 9200 and tcp[3]&1=0))",
       false},
      {"different ports", endpoints({"10.0.0.5:9200", "10.0.0.5:9300"}), 0, 0, 0, kDltLinuxSll,
       "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 9200) or (src host 10.0.0.5 and src port 9200) or "
       "(dst host 10.0.0.5 and dst port 9300) or (src host 10.0.0.5 and src port 9300))",
       false},
      {"IPv6", endpoints({"[::1]:9200"}), 0, 0, 0, kDltLinuxSll,
       "tcp and ((dst host ::1 and dst port 9200) or (src host ::1 and src port 9200))", true},
      {"mixed shared port", endpoints({"127.0.0.1:9200", "[::1]:9200"}), 0, 0, 0, kDltLinuxSll,
       "tcp and ((dst port 9200 and (dst host 127.0.0.1 or dst host ::1)) or "
       "(src port 9200 and (src host 127.0.0.1 or src host ::1)))",
       true},
      {"IPv6 is never subsampled", endpoints({"127.0.0.1:9200", "[::1]:9200"}), 1, 0, 0, kDltLinuxSll,
       "tcp and ((dst host 127.0.0.1 and dst port 9200 and tcp[1]&1=0) or "
       "(src host 127.0.0.1 and src port 9200 and tcp[3]&1=0) or "
       "(dst host ::1 and dst port 9200) or (src host ::1 and src port 9200))",
       true},
      {"vlan 2 with id", endpoints({"10.0.0.5:9200"}), 0, 2, 100, kDltEthernet,
       "(" + kOneF + ") or ((vlan 100) and (" + kOneF + ")) or (vlan and (" + kOneF + "))", false},
      {"vlan 1 without id", endpoints({"10.0.0.5:9200"}), 0, 1, 0, kDltEthernet,
       "(" + kOneF + ") or (vlan and (" + kOneF + "))", false},
      {"vlan off Ethernet", endpoints({"10.0.0.5:9200"}), 0, 1, 0, kDltLinuxSll, kOneF, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = composeBPF(false, c.vlanLevel, c.vlanId, c.subsampling, true, c.linkType, "any", c.binds, false, {});
    ASSERT_TRUE(f.has_value()) << f.error().text();
    EXPECT_EQ(f->filter, c.want);
    EXPECT_EQ(f->coversIPv6, c.ipv6);
    EXPECT_EQ(compileError(f->filter, c.linkType), "");
    // IPv6 support and response capture do not change the text.
    auto g = composeBPF(true, c.vlanLevel, c.vlanId, c.subsampling, false, c.linkType, "any", c.binds, false, {});
    EXPECT_EQ(g->filter, f->filter);
  }
}

TEST(ComposeBPFTest, ErrorsAndVlanNotice) {
  auto none = composeBPF(false, 0, 0, 0, true, kDltLinuxSll, "any", {}, false, {});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "composeBPF error: any()");
  auto broken = composeBPF(false, 0, 0, 0, true, kDltEthernet, "eth0", endpoints({"1.2.3.4:5", "[::1]:6"}), true,
                           runtime::Error("boom"));
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().text(), "composeBPF error: eth0(Error IsLoopback 1.2.3.4:5 | [::1]:6)");

  qz::testing::OutputCapture stderrCapture;
  composeBPF(false, 1, 0, 0, true, kDltLinuxSll, "any", endpoints({"10.0.0.5:9200"}), false, {});
  std::string logged = stderrCapture.Take();
  EXPECT_NE(logged.find("Cannot support VLAN in any due to DLT: 113 != DLT_EN10MB"), std::string::npos) << logged;
}

struct DenormCase {
  const char* bindings;
  bool ipv6;
  std::string want;  // Netdevice text
  std::vector<std::string> lines;
};

TEST(DenormalizeBindingsTest, TestDevice) {
  const DenormCase cases[] = {
      {"0.0.0.0:9200",
       false,
       "QZtestDEV(127.0.0.1:9200)",
       {"bindingscsv 0.0.0.0:9200 iface QZtestDEV", "testing device addr: [127.0.0.1 ::1]",
        "ResolveTCPAddr 0.0.0.0:9200 => 0.0.0.0:9200 (IPv4)", "Bind: 127.0.0.1:9200 (IPv4)"}},
      {"[::]:9200",
       false,
       "QZtestDEV(127.0.0.1:9200)",
       {"ResolveTCPAddr [::]:9200 => [::]:9200 (IPv6) => 0.0.0.0:9200 (IPv4)"}},
      {"[::]:9200",
       true,
       "QZtestDEV(127.0.0.1:9200 | [::1]:9200)",
       {"ResolveTCPAddr [::]:9200 => [::]:9200 (IPv6)", "Bind: [::1]:9200 (IPv6)"}},
      {"[2001:db8::5]:9200",
       false,
       "QZtestDEV()",
       {"ResolveTCPAddr [2001:db8::5]:9200 => [2001:db8::5]:9200 (IPv6) -- skipping (specific IPv6)"}},
      {"[2001:db8::5]:9200", true, "QZtestDEV([2001:db8::5]:9200)", {}},
      {"10.1.1.1:80,10.1.1.1:80,1.2.3.4:80", false, "QZtestDEV(1.2.3.4:80 | 10.1.1.1:80)", {}},
      {"junk,1.2.3.4:5", false, "QZtestDEV(1.2.3.4:5)", {"Unable to resolve TCP address junk: "}},
      {"localhost:9300", false, "QZtestDEV(127.0.0.1:9300)", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bindings);
    qz::testing::OutputCapture stderrCapture;
    auto dev = DenormalizeBindings(c.bindings, c.ipv6, false, kTestDevice);
    std::string logged = stderrCapture.Take();
    EXPECT_EQ(dev.String(), c.want);
    EXPECT_FALSE(dev.Err);
    EXPECT_FALSE(dev.IsLoopback);
    for (const auto& line : c.lines) EXPECT_NE(logged.find(line), std::string::npos) << line << "\n" << logged;

    qz::testing::OutputCapture stderrCapture2;
    auto quiet = DenormalizeBindings(c.bindings, c.ipv6, true, kTestDevice);
    EXPECT_EQ(stderrCapture2.Take(), "");
    EXPECT_EQ(quiet.String(), c.want);
  }
}

// Runs before anything else in this executable lists the interfaces (they are logged once).
TEST(DenormalizeBindingsTest, InterfaceListsAreLoggedOnce) {
  qz::testing::OutputCapture stderrCapture;
  logInterfacesInfo();
  logInterfacesInfo();
  std::string logged = stderrCapture.Take();
  auto count = [&](const std::string& s) {
    size_t n = 0;
    for (size_t at = logged.find(s); at != std::string::npos; at = logged.find(s, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("IFlist/pcap:"), 1u) << logged;
  EXPECT_EQ(count("IFlist/net:"), 1u) << logged;
  EXPECT_NE(logged.find(" <Iface: lo Flags: up|loopback Addrs: [127.0.0.1"), std::string::npos) << logged;
  EXPECT_NE(logged.find(" <Iface: lo Flags: up|loopback|running Addrs: [127.0.0.1/8"), std::string::npos) << logged;
}

TEST(DenormalizeBindingsTest, HostDevices) {
  qz::testing::OutputCapture stderrCapture;
  auto missing = DenormalizeBindings("0.0.0.0:9200", false, false, "qznosuch0");
  std::string logged = stderrCapture.Take();
  EXPECT_EQ(missing.String(), "qznosuch0()");
  EXPECT_FALSE(missing.Err);
  EXPECT_NE(logged.find("[WARN] pid[" + std::to_string(::getpid()) + "] no iface matches qznosuch0"), std::string::npos)
      << logged;

  // An address no interface carries is kept (it may come later), with a warning.
  qz::testing::OutputCapture stderrCapture2;
  auto uncarried = DenormalizeBindings("192.0.2.77:9200,127.0.0.1:9200", false, false, "any");
  logged = stderrCapture2.Take();
  EXPECT_EQ(uncarried.String(), "any(127.0.0.1:9200 | 192.0.2.77:9200)");
  EXPECT_NE(logged.find("[WARN] pid[" + std::to_string(::getpid()) +
                        "] binding 192.0.2.77:9200: iface any does not carry the address 192.0.2.77; nothing to "
                        "capture there until it does"),
            std::string::npos)
      << logged;
  EXPECT_EQ(logged.find("binding 127.0.0.1:9200: iface"), std::string::npos) << logged;

  auto lo = DenormalizeBindings("0.0.0.0:9200", false, true, "lo");
  EXPECT_TRUE(lo.IsLoopback);
  EXPECT_EQ(lo.String(), "lo(IsLoopback 127.0.0.1:9200)");

  auto devices = GetCaptureDevices("", "127.0.0.1:9200", false, true);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].String(), "any(127.0.0.1:9200)");
  EXPECT_EQ(computeCurrentBindings({}, "127.0.0.1:9200,junk", false), "");
  EXPECT_EQ(computeCurrentBindings({kTestDevice, "lo"}, "0.0.0.0:9200", false),
            "QZtestDEV-127.0.0.1:9200-lo-127.0.0.1:9200-");
  EXPECT_EQ(computeCurrentBindings({}, "127.0.0.1:9200", false), "any-127.0.0.1:9200-");
}

TEST(ParseIfaceBindingTest, InvalidItemsWarn) {
  struct Case {
    std::string text, line;
  };
  const Case cases[] = {
      {"eth0:0, :9200", "parseIfaceBinding: invalid interface/port in \"eth0:0, :9200\"; result=[]"},
      {"lo:65535", "parseIfaceBinding: invalid interface/port in \"lo:65535\"; result=[]"},
      {"lo:", "parseIfaceBinding: invalid interface/port in \"lo:\"; result=[]"},
      {" :80", "parseIfaceBinding: invalid interface/port in \" :80\"; result=[]"},
      {"lo:x", "parseIfaceBinding: invalid interface/port in \"lo:x\"; result=[]"},
      {"lo: 9200 ", "parseIfaceBinding: \"lo: 9200 \" -> []"},  // loopback is never global unicast
      {"(:80", "parseIfaceBinding: \"(:80\" -> []"},            // a broken pattern matches nothing
  };
  for (const auto& c : cases) {
    qz::testing::OutputCapture stderrCapture;
    EXPECT_TRUE(parseIfaceBinding(c.text, true).empty()) << c.text;
    std::string logged = stderrCapture.Take();
    EXPECT_NE(logged.find(c.line), std::string::npos) << logged;
  }
}

TEST(CustomPcapOpenLiveTest, FailuresAreLoggedAndReturned) {
  qz::testing::OutputCapture stderrCapture;
  auto p = CustomPcapOpenLive("qznosuch0", 1 << 20, 65552, false, 0);
  std::string logged = stderrCapture.Take();
  ASSERT_FALSE(p.has_value());
  EXPECT_NE(logged.find("Activate failed: " + p.error().text()), std::string::npos) << logged;

  qz::testing::OutputCapture stderrCapture2;
  auto negative = CustomPcapOpenLive("lo", -1, 65552, false, 0);
  logged = stderrCapture2.Take();
  ASSERT_FALSE(negative.has_value());
  EXPECT_EQ(negative.error().text(), "negative buffer size");
  EXPECT_NE(logged.find("SetBufferSize failed: negative buffer size"), std::string::npos) << logged;
}

}  // namespace
}  // namespace qz::capture
