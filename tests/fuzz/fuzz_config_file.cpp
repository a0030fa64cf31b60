// Fuzzes the configuration-file reader: the input is the content of one file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qz::config;
  Config cfg;
  cfg.EnvPrefix = "QZFUZZ";
  cfg.Init();
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  std::chrono::nanoseconds d{};
  std::string s;
  StringSlice list;
  StringChoose choice({{"auto", 0}, {"false", 1}, {"true", 2}}, "auto");
  cfg.Add(b, "dry-run", "");
  cfg.Add(i, "max-conn", "");
  cfg.Add(u, "host-id", "");
  cfg.Add(f, "robust-rate", "");
  cfg.Add(d, "robust-timeout", "");
  cfg.Add(s, "log-dir", "");
  cfg.Add(list, "aggr-uri", "");
  cfg.Add(choice, "support-ipv6", "");
  (void)cfg.ApplyJson(std::string_view(reinterpret_cast<const char*>(data), size), "fuzz.conf");
  (void)cfg.CurrentConfig();
  return 0;
}
