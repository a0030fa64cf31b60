// Fuzzes the option grammar and the number readers: the input is an argument list separated by
// NUL bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "config/flag_set.h"
#include "config/values.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qz::config;
  std::string input(reinterpret_cast<const char*>(data), size);
  (void)ParseInt(input);
  (void)ParseUint(input, 32);
  (void)ParseFloat(input);
  (void)ParseDuration(input);

  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  int small = 0;
  double f = 0;
  std::chrono::nanoseconds d{};
  std::string s;
  BoolValue bv(b);
  Int64Value iv(i);
  Uint64Value uv(u);
  IntValue sv32(small);
  FloatValue fv(f);
  DurationValue dv(d);
  StringValue strv(s);
  StringSlice list;
  StringChoose choice({{"auto", 0}, {"true", 1}}, "auto");
  Bundle bundle({{"p", {"b", "i=3"}}});
  FlagSet fs("fuzz");
  fs.Var(bv, "b", "");
  fs.Var(iv, "i", "");
  fs.Var(uv, "u", "");
  fs.Var(sv32, "n", "");
  fs.Var(fv, "f", "");
  fs.Var(dv, "d", "");
  fs.Var(strv, "s", "");
  fs.Var(list, "l", "");
  fs.Var(choice, "c", "");
  fs.Var(bundle, "p", "");

  std::vector<std::string> args;
  size_t start = 0;
  while (start <= input.size()) {
    size_t end = input.find('\0', start);
    if (end == std::string::npos) end = input.size();
    args.push_back(input.substr(start, end - start));
    start = end + 1;
  }
  (void)fs.Parse(args);
  for (size_t k = 0; k + 1 < args.size(); k += 2) (void)fs.Set(args[k], args[k + 1]);
  fs.VisitAll([](const Flag& fl) { (void)fl.value->String(); });
  (void)bundle.Items();
  return 0;
}
