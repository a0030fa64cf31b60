#pragma once
// Reads the capture fixtures of tests/fixtures frame by frame, with the expectations that their
// generator wrote beside them (NAME.expect, one line per frame).
#include <pcap/pcap.h>

#include <fstream>
#include <string>
#include <vector>

namespace qz::capture::testing {

inline std::string FixturePath(const std::string& name) {
  return std::string(QZ_SOURCE_DIR) + "/tests/fixtures/" + name;
}

struct Frame {
  pcap_pkthdr hdr;
  std::vector<uint8_t> bytes;
};

struct Fixture {
  int linkType = -1;
  std::vector<Frame> frames;
  std::vector<std::string> expect;  // one line per frame, when NAME.expect exists
};

// Loads NAME.pcap (and NAME.expect); an empty Fixture with linkType -1 if the file cannot be read.
inline Fixture LoadFixture(const std::string& name) {
  Fixture f;
  char errbuf[PCAP_ERRBUF_SIZE];
  pcap_t* p = pcap_open_offline(FixturePath(name + ".pcap").c_str(), errbuf);
  if (!p) return f;
  f.linkType = pcap_datalink(p);
  pcap_pkthdr* hdr;
  const u_char* data;
  while (pcap_next_ex(p, &hdr, &data) == 1) f.frames.push_back({*hdr, std::vector<uint8_t>(data, data + hdr->caplen)});
  pcap_close(p);
  std::ifstream in(FixturePath(name + ".expect"));
  for (std::string line; std::getline(in, line);) f.expect.push_back(line);
  return f;
}

}  // namespace qz::capture::testing
