// The benchmark driver. Besides Google Benchmark's own options:
//   --op=NAME --reps=N   runs one operation N times inside CallgrindRegion
//                        (for instruction counts, see callgrind.sh)
//   --list-ops           prints the operation names
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/current_machine.h"
#include "bench/operations.h"

// The region callgrind counts (--toggle-collect=CallgrindRegion).
extern "C" __attribute__((noinline)) std::uint64_t CallgrindRegion(const bench::OperationFn& op, std::uint64_t reps) {
  std::uint64_t calls = 0;
  for (std::uint64_t i = 0; i < reps; ++i) calls += op();
  return calls;
}

namespace {

void RunOperation(benchmark::State& state, const bench::Operation& op) {
  const bench::OperationFn fn = op.Prepare();
  std::uint64_t calls = 0;
  for (auto _ : state) calls += fn();
  // Seconds per service call (a walk makes many).
  state.counters["per_call"] =
      benchmark::Counter(static_cast<double>(calls), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["calls_per_iteration"] =
      benchmark::Counter(static_cast<double>(calls) / static_cast<double>(state.iterations()));
}

int RunCallgrind(const std::string& name, std::uint64_t reps) {
  for (const bench::Operation& op : bench::Operations()) {
    if (op.Name != name) continue;
    const bench::OperationFn fn = op.Prepare();
    fn();  // warm: first-touch effects stay outside the count
    const std::uint64_t calls = CallgrindRegion(fn, reps);
    std::printf("op=%s reps=%llu calls=%llu\n", name.c_str(), static_cast<unsigned long long>(reps),
                static_cast<unsigned long long>(calls));
    bench::Release();
    return 0;
  }
  std::fprintf(stderr, "unknown operation %s (see --list-ops)\n", name.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string op;
  std::uint64_t reps = 100;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--op=", 5) == 0) op = argv[i] + 5;
    if (std::strncmp(argv[i], "--reps=", 7) == 0) reps = std::strtoull(argv[i] + 7, nullptr, 10);
    if (std::strcmp(argv[i], "--list-ops") == 0) {
      for (const bench::Operation& o : bench::Operations()) std::printf("%s\n", o.Name.c_str());
      return 0;
    }
  }
  if (!op.empty()) return RunCallgrind(op, reps);

  for (const bench::Operation& o : bench::Operations())
    benchmark::RegisterBenchmark(o.Name.c_str(), RunOperation, o);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bench::Release();
  return 0;
}
