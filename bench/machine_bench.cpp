// Start-up time, the SMRAM the driver holds after start-up, and how densely
// the store keeps a realistic variable set.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>

#include "bench/current_machine.h"
#include "core/smm_environment.h"
#include "flash/scratch_pool.h"
#include "policy/variable_policy.h"
#include "store/name_index.h"
#include "store/store_table.h"

namespace bench {
namespace {

using benchmark::Counter;

void BM_Startup(benchmark::State& state, const char* store) {
  const Bytes& image = std::string(store) == "empty" ? Bytes{} : StoreImage(store);
  Machine& m = Fresh(StoreShape{}, image);
  const auto readBefore = m.Flash().Counters().BytesRead;
  for (auto _ : state) {
    if (m.Reboot() != EFI_SUCCESS) state.SkipWithError("boot failed");
  }
  state.counters["flash_bytes_read"] = Counter(
      static_cast<double>(m.Flash().Counters().BytesRead - readBefore) / static_cast<double>(state.iterations()));
  Release();
}

// What building the simulated machine alone costs, to subtract from the
// start-up figures.
void BM_MachineOnly(benchmark::State& state) {
  Machine& m = Fresh(StoreShape{}, {});
  for (auto _ : state) m.Platform().BuildMachine();
  Release();
}

// SMRAM held after start-up, by purpose, found from the driver's own state.
void BM_SmramFootprint(benchmark::State& state, const char* store) {
  const Bytes& image = std::string(store) == "empty" ? Bytes{} : StoreImage(store);
  Machine& m = Fresh(StoreShape{}, image);
  for (auto _ : state) benchmark::DoNotOptimize(m.Platform().Smram().LiveAllocations().size());
  struct Purpose {
    const char* Name;
    const void* Pointer;
  };
  std::vector<Purpose> purposes;
  for (UINT32 i = 0; i < gStores.StoreCount; ++i) purposes.push_back({"store_images", gStores.StoreTable[i].Begin});
  purposes.push_back({"scratch_pool", gScratchPool.PoolBase});
  purposes.push_back({"name_index_nodes", gNameIndex.Index.NodePoolBase});
  purposes.push_back({"policy_table", gPolicy.PolicyTable});
  purposes.push_back({"policy_request_copy", gPolicy.PolicyCommCopy});
  purposes.push_back({"smram_range_list", gSmmEnv.SmramRanges});
  std::map<std::string, double> pages, pool;
  double totalPages = 0, totalPool = 0, blocks = 0;
  for (const sim::Allocation& a : m.Platform().Smram().LiveAllocations()) {
    std::string purpose = a.Owner == sim::AllocationOwner::Platform ? "platform" : "other_driver";
    for (const Purpose& p : purposes) {
      const auto at = reinterpret_cast<std::uint64_t>(p.Pointer);
      if (p.Pointer != nullptr && at >= a.Address && at < a.Address + a.Size) purpose = p.Name;
    }
    if (purpose == "platform") continue;
    ++blocks;
    if (a.Kind == sim::AllocationKind::Pages) {
      pages[purpose] += static_cast<double>(a.Size / 4096);
      totalPages += static_cast<double>(a.Size / 4096);
    } else {
      pool[purpose] += static_cast<double>(a.Size);
      totalPool += static_cast<double>(a.Size);
    }
  }
  for (const auto& [k, v] : pages) state.counters["pages_" + k] = Counter(v);
  for (const auto& [k, v] : pool) state.counters["pool_bytes_" + k] = Counter(v);
  state.counters["pages_total"] = Counter(totalPages);
  // Nodes the index has and those its rebuild used: every live record has one
  // while used < nodes.
  state.counters["index_nodes"] = Counter(static_cast<double>(gNameIndex.Index.NodePoolSize / sizeof(IndexNode)));
  state.counters["index_nodes_used"] = Counter(static_cast<double>(gNameIndex.Index.NodePoolUsed / sizeof(IndexNode)));
  state.counters["variables"] = Counter(static_cast<double>(std::string(store) == "empty" ? 0 : StoreVariables(store).size()));
  state.counters["pool_bytes_total"] = Counter(totalPool);
  state.counters["blocks"] = Counter(blocks);
  state.counters["kib_total"] = Counter((totalPages * 4096 + totalPool) / 1024.0);
  Release();
}

// The record format's floor for one variable: header, GUID index byte, the
// name one byte per character with its terminator, the data, and the
// authenticated trailer (flags, time stamp, key hash, size).
std::uint64_t FormatFloor(const VarSpec& v) {
  return 10 + 1 + (v.Name.size() + 1) + v.Data.size() + ((v.Attributes & kTimeAuth) ? 43 : 0);
}
// The common open-source layout: a 60-byte header for authenticated and a
// 32-byte header for plain variables (the GUID inside it), the name in
// UCS-2 with its terminator, the data, each variable 4-byte aligned.
std::uint64_t OtherLayout(const VarSpec& v) {
  const std::uint64_t raw = ((v.Attributes & kTimeAuth) ? 60 : 32) + 2 * (v.Name.size() + 1) + v.Data.size();
  return (raw + 3) & ~std::uint64_t{3};
}

void BM_Density(benchmark::State& state) {
  Machine& m = Fresh(StoreShape{}, {});
  UINT64 maxStorage = 0, before = 0, after = 0, maxVariable = 0;
  m.Client().QueryVariableInfo(kNvBsRt, &maxStorage, &before, &maxVariable);
  const std::vector<VarSpec> set = DensitySet();
  std::set<std::string> guids;
  std::uint64_t payload = 0, floor = 0, other = 0, authenticated = 0;
  for (VarSpec v : set) {
    payload += v.Data.size();
    floor += FormatFloor(v);
    other += OtherLayout(v);
    if (v.Attributes & kTimeAuth) {
      // Stored plain (no signature service on the machine), under a GUID of
      // its own so that no Secure Boot rule applies; the trailer the real
      // record carries is added below.
      ++authenticated;
      v.Attributes &= ~kTimeAuth;
      v.Guid = kBenchGuid;
    }
    guids.insert(std::string(reinterpret_cast<const char*>(&v.Guid), sizeof v.Guid));
    m.MustSet(v);
  }
  for (auto _ : state) benchmark::DoNotOptimize(set.size());
  m.Client().QueryVariableInfo(kNvBsRt, &maxStorage, &after, &maxVariable);
  // The floor also holds one GUID-table entry per GUID.
  // (the global GUID is already there: start-up writes "HwErrRecSupport").
  guids.erase(std::string(reinterpret_cast<const char*>(&kGlobalGuid), sizeof kGlobalGuid));
  floor += 16 * guids.size();
  const double measured = static_cast<double>(before - after) + 43.0 * static_cast<double>(authenticated);
  const double n = static_cast<double>(set.size());
  state.counters["variables"] = Counter(n);
  state.counters["payload_bytes"] = Counter(static_cast<double>(payload));
  state.counters["store_bytes"] = Counter(measured);
  state.counters["floor_bytes"] = Counter(static_cast<double>(floor));
  state.counters["other_layout_bytes"] = Counter(static_cast<double>(other));
  state.counters["store_bytes_per_var"] = Counter(measured / n);
  state.counters["floor_bytes_per_var"] = Counter(static_cast<double>(floor) / n);
  state.counters["other_layout_bytes_per_var"] = Counter(static_cast<double>(other) / n);
  state.counters["overhead_per_var"] = Counter((measured - static_cast<double>(payload)) / n);
  state.counters["other_overhead_per_var"] = Counter((static_cast<double>(other) - static_cast<double>(payload)) / n);
  state.counters["vs_floor"] = Counter(measured / static_cast<double>(floor));
  state.counters["vs_other_layout"] = Counter(measured / static_cast<double>(other));
  Release();
}

BENCHMARK_CAPTURE(BM_Startup, empty, "empty")->Name("Startup/empty")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Startup, full, "lookup-2000")->Name("Startup/lookup-2000")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Startup, churned, "churned")->Name("Startup/churned")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MachineOnly)->Name("Startup/machine-build-only")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SmramFootprint, empty, "empty")->Name("SmramFootprint/empty")->Iterations(1);
BENCHMARK_CAPTURE(BM_SmramFootprint, full, "lookup-2000")->Name("SmramFootprint/lookup-2000")->Iterations(1);
BENCHMARK_CAPTURE(BM_SmramFootprint, brim, "brim")->Name("SmramFootprint/brim")->Iterations(1);
BENCHMARK(BM_Density)->Name("Density/board-set")->Iterations(1);

}  // namespace
}  // namespace bench
