// Binding texts and what the process discovery reads from /proc. Input: one byte choosing the
// parser, then its text: 0 a binding ("binding" option), 1 a socket-table line, 2 a cgroup file,
// 3 an environment block, 4 interface patterns ("binding-add-interfaces").
#include <cstdint>
#include <cstdlib>
#include <string>

#include "capture/network_devices.h"
#include "log/log.h"
#include "net/endpoint.h"
#include "sys/bindings.h"
#include "sys/container.h"
#include "sys/proc_sockets.h"

using namespace qz;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log::SetLevel(log::DISABLED);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 5) {
    case 0: {
      auto b = sys::ParseBindings(text, false);
      if (!b) break;
      // The text form parses back to the same bindings; every endpoint is in normal form.
      auto again = sys::ParseBindings(b->String(), false);
      if (!again || !again->Equal(*b) || !sys::Contains(b, again)) abort();
      for (const auto& e : b->bind)
        if (net::GetBindStr(e) != e) abort();
      break;
    }
    case 1: {
      std::vector<std::string> fields;
      if (sys::ClassifySocketLine(text, fields) != sys::SocketLine::Row) break;
      if (fields.size() <= 9) abort();
      auto addr = sys::parseAddrFromProc(fields[1]);
      if (addr && net::GetBindStr(addr->String()) != addr->String()) abort();
      break;
    }
    case 2: {
      std::vector<std::string> reasons;
      auto name = sys::containerNameFromCgroup(text, reasons);
      if (name.empty() && reasons.empty()) abort();
      if (!name.empty() && name.rfind("HN=", 0) != 0 && name.rfind("LX=", 0) != 0) abort();
      if (name.rfind("HN=", 0) == 0 && name.size() != 15) abort();
      break;
    }
    case 3: {
      std::vector<std::string> reasons;
      auto name = sys::containerNameFromEnviron(text, reasons);
      if (name.empty() ? reasons.size() != 1 : name.size() != 15) abort();
      break;
    }
    default: {
      for (const auto& bind : capture::parseIfaceBinding(text, data[0] & 0x80))
        if (net::GetBindStr(bind) != bind) abort();
      break;
    }
  }
  return 0;
}
