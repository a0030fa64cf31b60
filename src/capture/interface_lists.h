#pragma once
// The interface lists the system hands over (getifaddrs, libpcap's device list) read into the
// records the device code works with. Apart from the listing calls, so that they can be fed any list.
#include <pcap/pcap.h>

#include <string>
#include <vector>

#include "capture/pcap.h"

struct ifaddrs;

namespace qz::capture {

// One interface of the operating system, with its addresses as "address/prefix" texts.
struct OsInterface {
  std::string name;
  unsigned index = 0;
  unsigned flags = 0;  // IFF_*
  std::vector<std::string> addrs;
};

// The interfaces of a getifaddrs list, in index order, each with every address of its device
// (labelled ones included).
std::vector<OsInterface> OsInterfaces(const ifaddrs* list);

// The devices of a libpcap device list that have IPv4 or IPv6 addresses, in the list's order.
std::vector<Interface> PcapInterfaces(const pcap_if_t* devs);

}  // namespace qz::capture
