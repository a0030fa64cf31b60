// Cost of handing values from one thread to another through a Chan: the hand-over (capacity 0),
// where every send waits for its receiver, against buffered capacities, and a receiver that
// waits in a Select instead of recv.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <thread>

#include "runtime/chan.h"
#include "runtime/select.h"

using qz::runtime::Chan;
using qz::runtime::Select;

namespace {

void BM_ChanHandOff(benchmark::State& state) {
  Chan<int64_t> ch(static_cast<size_t>(state.range(0)));
  std::thread consumer([&] {
    int64_t sum = 0;
    while (auto v = ch.recv()) sum += *v;
    benchmark::DoNotOptimize(sum);
  });
  int64_t i = 0;
  for (auto _ : state) ch.send(i++);
  ch.close();
  consumer.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChanHandOff)->Arg(0)->Arg(64)->UseRealTime();

void BM_SelectReceive(benchmark::State& state) {
  Chan<int64_t> ch(static_cast<size_t>(state.range(0)));
  Chan<int64_t> idle(0);
  std::thread consumer([&] {
    int64_t sum = 0;
    for (bool open = true; open;)
      Select()
          .recv(ch, [&](std::optional<int64_t> v) { v ? void(sum += *v) : void(open = false); })
          .recv(idle, [](std::optional<int64_t>) {})
          .wait();
    benchmark::DoNotOptimize(sum);
  });
  int64_t i = 0;
  for (auto _ : state) ch.send(i++);
  ch.close();
  consumer.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SelectReceive)->Arg(0)->Arg(64)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
