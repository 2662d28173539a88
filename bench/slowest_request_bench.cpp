// The slowest single request: the flash time of one SetVariable that compacts
// the store, as the NOR model times it (typical and datasheet maximum), on the
// stores where it is longest. Each iteration boots over the same image and
// sends the same request, so the figures are exact.
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "bench/current_machine.h"

namespace bench {
namespace {

using benchmark::Counter;

// A store image and the request that makes it compact.
struct Compacting {
  Bytes Image;
  VarSpec Trigger;
  std::string Note;
};

// The 256 KiB store full of the smallest variables (one-byte names and
// data), built by writes into a fresh part, and an update of one of them,
// which finds no room and compacts. On two areas the spare one has never
// been written; with next, the image is the one that compaction left (its
// spare area holds the generation before, no request in between).
Compacting FullStore(StoreShape shape, bool next) {
  Release();
  Machine m(shape);
  const std::vector<VarSpec> all = BrimSet(40000);
  std::size_t count = 0;
  while (count < all.size() && m.Set(all[count]) == EFI_SUCCESS) ++count;
  VarSpec update = all[0];
  update.Data = {0xA5};
  if (next) {
    m.MustSet(update);
    update.Data = {0x5A};
  }
  return {m.Flash().Snapshot(), update, std::to_string(count) + " variables"};
}

// 100 variables of lookup-100 and a 1000-byte variable updated until the
// write that compacts for the second time: the spare area then holds the
// generation the first compaction left, after some 200 requests.
Compacting MostlyDead() {
  Release();
  Machine m(StoreShape{});
  m.MustSet(LookupSet(100));
  VarSpec churn{u"ChurnedConfiguration", kBenchGuid, kNvBsRt, {}};
  int switches = 0, area = CurrentArea(m.Flash());
  for (std::uint32_t i = 0; i < 20000; ++i) {
    churn.Data = Filler(1000, i);
    Bytes before = m.Flash().Snapshot();
    m.MustSet(churn);
    const int now = CurrentArea(m.Flash());
    if (now != area && ++switches == 2) return {std::move(before), churn, "second compaction"};
    area = now;
  }
  Fail("the churned store did not compact twice");
}

const Compacting& Prepared(const std::string& name) {
  static std::map<std::string, Compacting> cache;
  auto it = cache.find(name);
  if (it != cache.end()) return it->second;
  Compacting c;
  if (name == "full-two-areas") c = FullStore(StoreShape{}, false);
  else if (name == "full-two-areas-next") c = FullStore(StoreShape{}, true);
  else if (name == "full-single-area") c = FullStore(StoreShape{sim::kDefaultAreaSize, true}, false);
  else c = MostlyDead();
  Release();
  return cache.emplace(name, std::move(c)).first->second;
}

void BM_CompactingRequest(benchmark::State& state, const std::string& name, StoreShape shape) {
  const Compacting& c = Prepared(name);
  Machine& m = Fresh(shape, c.Image);
  FlashDelta total;
  for (auto _ : state) {
    state.PauseTiming();
    if (m.Reboot(c.Image) != EFI_SUCCESS) state.SkipWithError("boot over the store");
    const FlashMark mark = Mark(m.Flash());
    state.ResumeTiming();
    if (m.Set(c.Trigger) != EFI_SUCCESS) state.SkipWithError("the compacting request failed");
    state.PauseTiming();
    total += Since(m.Flash(), mark);
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["flash_ms_typ"] = Counter(static_cast<double>(total.Time.TypicalUs) / 1000.0 / n);
  state.counters["flash_ms_max"] = Counter(static_cast<double>(total.Time.MaxUs) / 1000.0 / n);
  state.counters["erases"] = Counter(static_cast<double>(total.Erases) / n);
  state.counters["programs"] = Counter(static_cast<double>(total.Programs) / n);
  state.counters["bytes_programmed"] = Counter(static_cast<double>(total.BytesProgrammed) / n);
  state.SetLabel(c.Note);
  Release();
}

constexpr StoreShape kTwoAreas{};
constexpr StoreShape kSingleArea{sim::kDefaultAreaSize, true};

BENCHMARK_CAPTURE(BM_CompactingRequest, full, std::string("full-two-areas"), kTwoAreas)
    ->Name("SlowestRequest/256k-two-areas/full/spare-never-written")->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CompactingRequest, full_next, std::string("full-two-areas-next"), kTwoAreas)
    ->Name("SlowestRequest/256k-two-areas/full/next-compaction")->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CompactingRequest, dead, std::string("mostly-dead"), kTwoAreas)
    ->Name("SlowestRequest/256k-two-areas/mostly-dead/second-compaction")->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CompactingRequest, single, std::string("full-single-area"), kSingleArea)
    ->Name("SlowestRequest/256k-single-area/full")->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench
