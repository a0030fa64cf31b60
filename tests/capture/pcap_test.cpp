#include "capture/pcap.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <thread>

#include "fixture_reader.h"
#include "runtime/panic.h"

namespace qz::capture {
namespace {

using testing::FixturePath;
using testing::LoadFixture;

std::unique_ptr<Pcap> OpenFixture(const std::string& name) {
  auto p = Pcap::OpenOffline(FixturePath(name + ".pcap"));
  if (!p) ADD_FAILURE() << p.error().text();
  return p ? std::move(*p) : nullptr;
}

// What the generator says about failures in NAME.expect: counts by name, and the ok count.
std::pair<std::map<std::string, uint32_t>, int> ExpectedCounts(const std::string& name) {
  std::map<std::string, uint32_t> failures;
  int ok = 0;
  for (const auto& line : LoadFixture(name).expect) {
    if (line.rfind("ok ", 0) == 0) {
      ok++;
    } else {
      failures[line]++;
    }
  }
  return {failures, ok};
}

// The loop hands only decoded frames to the callback and counts the others by kind.
TEST(PcapTest, LoopCountsFramesAndDecodeFailures) {
  for (const char* name : {"framing_ethernet", "framing_sll", "framing_null", "framing_raw", "tcp_edges"}) {
    auto p = OpenFixture(name);
    ASSERT_TRUE(p);
    auto [failures, ok] = ExpectedCounts(name);
    int calls = 0;
    p->LoopWithCallbackAllocless(-1, [&](TcpPacket& pkt) {
      calls++;
      EXPECT_EQ(&pkt, &p->Packet());
      return false;
    });
    EXPECT_EQ(calls, ok) << name;
    Stat s = p->DecodeStats();
    EXPECT_EQ(s.Captured, uint32_t(LoadFixture(name).frames.size())) << name;
    EXPECT_EQ(s.DecodeErr, failures) << name;
  }
}

TEST(PcapTest, FileHandleReportsItsLinkTypeAndSnaplen) {
  auto p = OpenFixture("truncated_ethernet");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Datalink(), kLinkEthernet);
  EXPECT_EQ(p->Snaplen, 96);
  EXPECT_EQ(p->FileName, FixturePath("truncated_ethernet.pcap"));
  EXPECT_EQ(OpenFixture("framing_sll")->Datalink(), kLinkLinuxSll);
  EXPECT_EQ(OpenFixture("framing_raw")->Datalink(), kLinkRaw);
}

TEST(PcapTest, StatisticsOfAFileAreAnErrorButDecodeCountersRemain) {
  auto p = OpenFixture("framing_null");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->DecodeStats().DecodeErr.empty());
  p->LoopWithCallbackAllocless(-1, [](TcpPacket&) { return false; });
  auto st = p->Getstats();
  ASSERT_FALSE(st);  // capture files carry no kernel statistics
  EXPECT_FALSE(st.error().text().empty());
  EXPECT_EQ(p->DecodeStats().DecodeErr, (std::map<std::string, uint32_t>{{"bsd", 1}}));
}

TEST(PcapTest, CallbackReturningTrueEndsTheLoop) {
  auto p = OpenFixture("tcp_edges");
  ASSERT_TRUE(p);
  int calls = 0;
  p->LoopWithCallbackAllocless(-1, [&](TcpPacket&) { return ++calls == 1; });
  EXPECT_EQ(calls, 1);
  // The break ended only that loop: the next one goes on with the following frame.
  p->LoopWithCallbackAllocless(1, [&](TcpPacket& pkt) {
    EXPECT_EQ(pkt.Flags, kFlagSYN | kFlagACK);
    return false;
  });
  EXPECT_EQ(p->DecodeStats().Captured, 2u);
}

// A panic in the callback stops the loop and reaches the caller, not libpcap's C frames.
TEST(PcapTest, ExceptionInCallbackIsRethrownAfterTheLoop) {
  auto p = OpenFixture("tcp_edges");
  ASSERT_TRUE(p);
  int calls = 0;
  EXPECT_THROW(p->LoopWithCallbackAllocless(-1,
                                            [&](TcpPacket&) -> bool {
                                              if (++calls == 3) throw runtime::Panic("handler broke");
                                              return false;
                                            }),
               runtime::Panic);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(p->DecodeStats().Captured, 3u);
  // The handle stays usable and the stored failure does not come back.
  EXPECT_NO_THROW(p->LoopWithCallbackAllocless(-1, [](TcpPacket&) { return false; }));
  EXPECT_EQ(p->DecodeStats().Captured, uint32_t(LoadFixture("tcp_edges").frames.size()));
}

// The capture helper's pipe: a capture stream read from a descriptor the caller keeps.
TEST(PcapTest, ReadsACaptureStreamFromADescriptor) {
  std::ifstream in(FixturePath("tcp_edges.pcap"), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(bytes.empty());
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);  // the stream switches it to blocking itself
  std::thread writer([&] {
    int wfd = fds[1];
    fcntl(wfd, F_SETFL, 0);
    for (size_t off = 0; off < bytes.size();) {
      ssize_t n = write(wfd, bytes.data() + off, std::min<size_t>(1000, bytes.size() - off));
      if (n <= 0) break;
      off += size_t(n);
    }
    close(wfd);
  });
  auto p = Pcap::OpenOffline("", fds[0]);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_TRUE((*p)->FileName.empty());
  int calls = 0;
  (*p)->LoopWithCallbackAllocless(-1, [&](TcpPacket&) { return ++calls < 0; });
  writer.join();
  EXPECT_EQ(calls, int(LoadFixture("tcp_edges").frames.size()));
  (*p)->Close();
  EXPECT_NE(fcntl(fds[0], F_GETFD), -1) << "the caller's descriptor must stay open";
  close(fds[0]);
}

TEST(PcapTest, OpenFailuresAreClear) {
  auto missing = Pcap::OpenOffline("/nonexistent/x.pcap");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "/nonexistent/x.pcap: No such file or directory");

  auto notCapture = Pcap::OpenOffline(FixturePath("make_synthetic.py"));
  ASSERT_FALSE(notCapture);
  EXPECT_NE(notCapture.error().text().find("unknown file format"), std::string::npos) << notCapture.error().text();

  auto noDescriptor = Pcap::OpenOffline("", -1);
  ASSERT_FALSE(noDescriptor);
  EXPECT_FALSE(noDescriptor.error().text().empty());
}

TEST(PcapTest, FiltersCompileInstallAndAreRecorded) {
  auto p = OpenFixture("tcp_edges");
  ASSERT_TRUE(p);
  auto bad = p->Setfilter("tcp port nonsense-port");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().text().empty());
  EXPECT_TRUE(p->Filters.empty());

  auto n = p->Setfilter("tcp port 50002");
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_GT(*n, 0u);
  EXPECT_EQ(p->Filters, std::vector<std::string>{"tcp port 50002"});
  int calls = 0;
  p->LoopWithCallbackAllocless(-1, [&](TcpPacket& pkt) {
    calls++;
    EXPECT_TRUE(pkt.Source == 50002 || pkt.Dest == 50002);
    return false;
  });
  EXPECT_EQ(calls, 12);  // connection B: handshake, request, four response segments, ACK, FIN exchange
  EXPECT_EQ(p->DecodeStats().Captured, 12u);  // filtered frames never reach the decoder
}

TEST(PcapTest, SettersCloseAndErrors) {
  auto p = Pcap::Create("lo");
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ((*p)->Device, "lo");
  EXPECT_EQ((*p)->Datalink(), -1);
  EXPECT_EQ((*p)->SetBufferSize(-1).text(), "negative buffer size");
  EXPECT_FALSE((*p)->SetSnaplen(65535));
  EXPECT_EQ((*p)->Snaplen, 65535);
  EXPECT_FALSE((*p)->SetPromisc(true));
  EXPECT_EQ((*p)->Promisc, 1);
  EXPECT_FALSE((*p)->SetTimeout(250));
  EXPECT_EQ((*p)->Timeout, 250);
  (*p)->Close();
  (*p)->Close();
  EXPECT_TRUE((*p)->SetSnaplen(100));  // closed handles refuse, they do not crash
  EXPECT_FALSE((*p)->Getstats());
  (*p)->LoopWithCallbackAllocless(-1, [](TcpPacket&) { return false; });
}

bool IsRoot() { return geteuid() == 0; }

// A live loop on lo, blocked waiting for traffic, ends when another task breaks it.
TEST(PcapLiveTest, BreakLoopFromAnotherTask) {
  if (!IsRoot()) GTEST_SKIP() << "live capture on lo needs root";
  auto p = Pcap::Create("lo");
  ASSERT_TRUE(p) << p.error().text();
  Pcap& h = **p;
  ASSERT_FALSE(h.SetSnaplen(1500));
  ASSERT_FALSE(h.SetTimeout(100));
  ASSERT_FALSE(h.SetBufferSize(1 << 20));
  auto err = h.Activate();
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(h.Datalink(), kLinkEthernet);
  // A port nobody uses: the loop sees nothing and would run for ever.
  ASSERT_TRUE(h.Setfilter("tcp port 9 and tcp port 7"));
  std::atomic<bool> ended{false};
  std::thread loop([&] {
    h.LoopWithCallbackAllocless(-1, [](TcpPacket&) { return false; });
    ended = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(ended);
  h.BreakLoop();
  loop.join();  // a broken loop returns; a hang here fails the test by its time-out
  EXPECT_TRUE(ended);
  auto st = h.Getstats();
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->Captured, 0u);
}

TEST(FindAllDevsTest, ListsDevicesWithAddressesOnly) {
  auto devs = FindAllDevs();
  ASSERT_TRUE(devs) << devs.error().text();
  bool sawLo = false;
  for (const auto& d : *devs) {
    EXPECT_FALSE(d.Addresses.empty()) << d.Name;
    EXPECT_NE(d.Name, "any");
    EXPECT_NE(d.Flags & Interface::kFlagUp, 0u);
    if (d.Name == "lo") {
      sawLo = true;
      EXPECT_NE(d.Flags & Interface::kFlagLoopback, 0u);
      EXPECT_EQ(d.HardwareAddr, (std::array<uint8_t, 6>{0x02, 0x00, 0x4c, 0x4f, 0x4f, 0x50}));
      EXPECT_NE(std::find(d.Addresses.begin(), d.Addresses.end(), std::vector<uint8_t>{127, 0, 0, 1}),
                d.Addresses.end());
    }
  }
  EXPECT_TRUE(sawLo);
  auto lo = FindOneDev("lo");
  ASSERT_TRUE(lo);
  EXPECT_EQ(lo->Name, "lo");
  auto none = FindOneDev("no-such-device0");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "EOF");
}

TEST(InterfaceTest, AddAddrSkipsDuplicatesAndMalformed) {
  Interface i;
  i.AddAddr({10, 0, 0, 1});
  i.AddAddr({10, 0, 0, 1});
  i.AddAddr({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1});  // the same address, mapped
  i.AddAddr({1, 2, 3});
  i.AddAddr({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  EXPECT_EQ(i.Addresses.size(), 2u);
}

// The generator interface forwards to its handle.
TEST(LibpcapTcpPacketGeneratorTest, Forwards) {
  auto p = OpenFixture("framing_null");
  ASSERT_TRUE(p);
  LibpcapTcpPacketGenerator gen(std::move(p));
  TcpPacketGenerator& g = gen;
  EXPECT_EQ(g.Datalink(), kLinkNull);
  ASSERT_TRUE(g.Setfilter("tcp"));
  int calls = 0;
  g.LoopWithCallbackAllocless(-1, [&](TcpPacket&) { return ++calls < 0; });
  EXPECT_EQ(calls, 4);
  EXPECT_FALSE(g.GetStats());
  g.Close();
  g.Close();
}

}  // namespace
}  // namespace qz::capture
