// SetVariable and reclaim: time, and what each operation costs the flash
// part (bytes programmed, erases, simulated device time) against the least
// the record format can program for it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "bench/current_machine.h"

namespace bench {
namespace {

using benchmark::Counter;

// Least bytes the record format programs for a new variable: header, a GUID
// index byte (the GUID is already in the table), the name one byte per
// character with its terminator, and the data.
std::uint64_t NewRecordFloor(const VarSpec& v) { return 10 + 1 + (v.Name.size() + 1) + v.Data.size(); }
// An update adds one link: its header and data, and the 3 Next bytes of the
// previous last link.
std::uint64_t UpdateFloor(std::uint64_t data) { return 10 + data + 3; }

void Report(benchmark::State& state, const FlashDelta& d, std::uint64_t payload, std::uint64_t floor) {
  const double n = static_cast<double>(state.iterations());
  state.counters["bytes_programmed"] = Counter(static_cast<double>(d.BytesProgrammed) / n);
  state.counters["programs"] = Counter(static_cast<double>(d.Programs) / n);
  state.counters["erases"] = Counter(static_cast<double>(d.Erases) / n);
  state.counters["flash_ms_typ"] = Counter(static_cast<double>(d.Time.TypicalUs) / 1000.0 / n);
  state.counters["flash_ms_max"] = Counter(static_cast<double>(d.Time.MaxUs) / 1000.0 / n);
  state.counters["payload_bytes"] = Counter(static_cast<double>(payload));
  state.counters["floor_bytes"] = Counter(static_cast<double>(floor));
  if (payload != 0)
    state.counters["write_amplification"] =
        Counter(static_cast<double>(d.BytesProgrammed) / n / static_cast<double>(payload));
  if (floor != 0)
    state.counters["vs_floor"] = Counter(static_cast<double>(d.BytesProgrammed) / n / static_cast<double>(floor));
}

Machine& WriteMachine() {
  const Bytes& image = StoreImage("lookup-100");
  Machine& m = Fresh(StoreShape{}, image);
  // The benchmark GUID enters the GUID table here, so creates pay for none.
  m.MustSet({u"BenchmarkSeed", kBenchGuid, kNvBsRt, Filler(8, 1)});
  return m;
}

VarSpec Created(std::uint32_t i) {
  char b[32];
  std::snprintf(b, sizeof b, "CreatedVariable%05u", i);
  return {std::u16string(b, b + std::char_traits<char>::length(b)), kBenchGuid, kNvBsRt, Filler(48, i)};
}

void BM_SetCreate(benchmark::State& state) {
  Machine& m = WriteMachine();
  const FlashMark mark = Mark(m.Flash());
  std::uint32_t i = 0;
  for (auto _ : state) {
    if (m.Set(Created(i++)) != EFI_SUCCESS) state.SkipWithError("create failed");
  }
  Report(state, Since(m.Flash(), mark), 48, NewRecordFloor(Created(0)));
}

void BM_SetUpdateSame(benchmark::State& state) {
  Machine& m = WriteMachine();
  const VarSpec v{u"BenchmarkRecord", kBenchGuid, kNvBsRt, Filler(64, 5)};
  m.MustSet(v);
  const FlashMark mark = Mark(m.Flash());
  for (auto _ : state) {
    if (m.Set(v) != EFI_SUCCESS) state.SkipWithError("update failed");
  }
  Report(state, Since(m.Flash(), mark), 0, 0);
}

void BM_SetUpdateChanged(benchmark::State& state) {
  Machine& m = WriteMachine();
  VarSpec v{u"BenchmarkRecord", kBenchGuid, kNvBsRt, Filler(64, 5)};
  m.MustSet(v);
  std::vector<Bytes> data;
  for (std::uint32_t i = 0; i < 2; ++i) data.push_back(Filler(64, 100 + i));
  const FlashMark mark = Mark(m.Flash());
  std::uint32_t i = 0;
  for (auto _ : state) {
    v.Data = data[i++ & 1];
    if (m.Set(v) != EFI_SUCCESS) state.SkipWithError("update failed");
  }
  Report(state, Since(m.Flash(), mark), 64, UpdateFloor(64));
}

void BM_SetAppend(benchmark::State& state) {
  Machine& m = WriteMachine();
  m.MustSet({u"BenchmarkLog", kBenchGuid, kNvBsRt, Filler(16, 9)});
  const VarSpec more{u"BenchmarkLog", kBenchGuid, kNvBsRt | kAppend, Filler(16, 10)};
  const FlashMark mark = Mark(m.Flash());
  for (auto _ : state) {
    if (m.Set(more) != EFI_SUCCESS) state.SkipWithError("append failed");
  }
  Report(state, Since(m.Flash(), mark), 16, UpdateFloor(16));
}

void BM_SetDelete(benchmark::State& state) {
  Machine& m = WriteMachine();
  FlashDelta total;
  std::uint32_t i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    VarSpec v = Created(i++);
    m.MustSet(v);
    v.Data.clear();
    const FlashMark mark = Mark(m.Flash());
    state.ResumeTiming();
    if (m.Set(v) != EFI_SUCCESS) state.SkipWithError("delete failed");
    state.PauseTiming();
    total += Since(m.Flash(), mark);
    state.ResumeTiming();
  }
  // Deletion clears one bit of the head record: one byte programmed.
  Report(state, total, 0, 1);
}

// A store of `live` variables and one 1000-byte variable updated until
// the store is full: the image just before the write that reclaims, and
// that write.
struct FullStore {
  Bytes Image;
  VarSpec Trigger;
  std::uint64_t LiveBytes = 0;
};

const FullStore& Full(std::uint32_t areaSize, std::uint32_t live) {
  static std::map<std::pair<std::uint32_t, std::uint32_t>, FullStore> cache;
  auto it = cache.find({areaSize, live});
  if (it != cache.end()) return it->second;
  Machine& m = Fresh(StoreShape{areaSize}, {});
  m.MustSet(LookupSet(live));
  VarSpec churn{u"ChurnedConfiguration", kBenchGuid, kNvBsRt, {}};
  FullStore full;
  const int area = CurrentArea(m.Flash(), areaSize);
  for (std::uint32_t i = 0; i < 5000; ++i) {
    churn.Data = Filler(1000, i);
    Bytes before = m.Flash().Snapshot();
    m.MustSet(churn);
    // The compaction switches areas (it may erase nothing: a spare area
    // never written is blank).
    if (CurrentArea(m.Flash(), areaSize) != area) {
      full.Image = std::move(before);
      full.Trigger = churn;
      break;
    }
  }
  if (full.Image.empty()) Fail("the store never reclaimed");
  UINT64 maxStorage = 0, remaining = 0, maxVariable = 0;
  m.Client().QueryVariableInfo(kNvBsRt, &maxStorage, &remaining, &maxVariable);
  full.LiveBytes = maxStorage - remaining;
  Release();
  return cache.emplace(std::make_pair(areaSize, live), std::move(full)).first->second;
}

void BM_SetReclaim(benchmark::State& state) {
  const std::uint32_t areaSize = static_cast<std::uint32_t>(state.range(0)) * 1024;
  const std::uint32_t live = static_cast<std::uint32_t>(state.range(1));
  const FullStore& full = Full(areaSize, live);
  Machine& m = Fresh(StoreShape{areaSize}, full.Image);
  FlashDelta total;
  bool switched = true;
  for (auto _ : state) {
    state.PauseTiming();
    if (m.Reboot(full.Image) != EFI_SUCCESS) state.SkipWithError("boot over the full store");
    const int area = CurrentArea(m.Flash(), areaSize);
    const FlashMark mark = Mark(m.Flash());
    state.ResumeTiming();
    if (m.Set(full.Trigger) != EFI_SUCCESS) state.SkipWithError("the reclaiming write failed");
    state.PauseTiming();
    total += Since(m.Flash(), mark);
    switched = switched && CurrentArea(m.Flash(), areaSize) != area;
    state.ResumeTiming();
  }
  if (!switched) state.SkipWithError("the write did not reclaim after a boot over the full store");
  Report(state, total, full.Trigger.Data.size(), full.LiveBytes);
  state.counters["live_variables"] = Counter(static_cast<double>(live));
  state.counters["store_kib"] = Counter(static_cast<double>(areaSize) / 1024.0);
  state.counters["live_bytes_after"] = Counter(static_cast<double>(full.LiveBytes));
  Release();
}

// Fixed iteration counts: the flash counters per operation are then exact
// and the same on every machine, and no write runs into a reclaim.
BENCHMARK(BM_SetCreate)->Name("SetVariable/comm/create")->Iterations(400);
BENCHMARK(BM_SetUpdateSame)->Name("SetVariable/comm/update-same-data")->Iterations(2000);
BENCHMARK(BM_SetUpdateChanged)->Name("SetVariable/comm/update-changed-data")->Iterations(400);
BENCHMARK(BM_SetAppend)->Name("SetVariable/comm/append")->Iterations(200);
BENCHMARK(BM_SetDelete)->Name("SetVariable/comm/delete")->Iterations(400);
BENCHMARK(BM_SetReclaim)->Name("SetVariable/comm/reclaim-full-store")->Args({64, 100})->Args({256, 100})->Args({256, 1000})->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench
