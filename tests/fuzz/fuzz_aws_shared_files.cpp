// The AWS shared config and credentials files: any content reads as sections of trimmed keys
// and values, and reading is stable (a file written back from the result reads the same).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/aws_chain.h"

using namespace qz::config;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  IniFile ini = ParseIniText(std::string_view(reinterpret_cast<const char*>(data), size));
  std::string back;
  bool writable = true;
  for (const auto& [section, keys] : ini) {
    if (section.find_first_of("]\n\r") != std::string::npos || section.empty()) writable = false;
    back += "[" + section + "]\n";
    for (const auto& [key, value] : keys) {
      if (key.empty() || key.find_first_of("=\n\r") != std::string::npos || key[0] == '#' || key[0] == ';' ||
          key[0] == '[' || value.find_first_of("\n\r") != std::string::npos)
        writable = false;
      back += key + " = " + value + "\n";
    }
  }
  if (writable && ParseIniText(back) != ini) abort();
  return 0;
}
