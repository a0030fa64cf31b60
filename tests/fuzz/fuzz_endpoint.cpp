// Endpoint texts: the address, bind-string and host:port forms. Name resolution is left out (it
// would query the resolver for every input).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "net/endpoint.h"

using namespace qz::net;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);

  std::string ip = GetIPStr(text);
  if (!ip.empty()) {
    // The canonical text is stable and names the same address.
    if (GetIPStr(ip) != ip || !(*GetIP(ip) == *GetIP(text))) abort();
  }

  std::string bind = GetBindStr(text);
  if (!bind.empty()) {
    if (GetBindStr(bind) != bind) abort();
    auto hp = SplitHostAndPort(bind);
    if (!hp || GetIPStr(hp->host).empty()) abort();
    if (GetOrResolveBindStr(bind) != std::vector<std::string>{bind}) abort();
  }

  if (auto hp = SplitHostAndPort(text)) {
    if (hp->host.empty() || hp->host.find_first_of("[] ,@!") != std::string::npos) abort();
  }
  return 0;
}
