// Cost of reading a command line as its length grows: the time per argument should stay flat
// (one pass), both for options that are all read and for a list that a slip such as
// "-dry-run true" leaves unread after its first word.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "config/config.h"

namespace {

void BM_ParseArguments(benchmark::State& state, bool slip) {
  const auto n = static_cast<size_t>(state.range(0));
  std::vector<std::string> args;
  if (slip) args = {"-dry-run", "true"};
  while (args.size() < n) {
    args.push_back("-max-conn");
    args.push_back(std::to_string(args.size()));
  }
  for (auto _ : state) {
    qz::config::Config cfg;
    cfg.EnvPrefix = "QZBENCH";
    cfg.Init();
    int64_t maxConn = 0;
    bool dryRun = false;
    cfg.Add(maxConn, "max-conn", "");
    cfg.Add(dryRun, "dry-run", "");
    auto err = cfg.Parse(args);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(cfg.IgnoredArguments());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK_CAPTURE(BM_ParseArguments, options, false)
    ->RangeMultiplier(4)
    ->Range(5000, 80000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ParseArguments, unread, true)
    ->RangeMultiplier(4)
    ->Range(5000, 80000)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
