/*
 * Holds the one live machine in a slot and makes the name lists for read benchmarks. Use boots a
 * cached image and returns the same machine while store and mode stay the same; Fresh and Release
 * clear the key, so Use cannot mistake another machine for its own.
 */
#include "bench/current_machine.h"

#include <cstdio>
#include <memory>

namespace bench {
namespace {
std::unique_ptr<Machine> gMachine;
std::string gKey;
}  // namespace

// A reused machine keeps whatever earlier callers did to it, so a benchmark that writes should
// take Fresh.
Machine& Use(const std::string& store, IndexMode mode) {
  const std::string key = store + (mode == IndexMode::On ? "/on" : "/off");
  if (gMachine && gKey == key) return *gMachine;
  // The old machine must go first: make_unique would otherwise construct the new one while it is
  // still live.
  gMachine.reset();
  const Bytes& image = StoreImage(store);
  gMachine = std::make_unique<Machine>(StoreShape{}, image);
  if (mode == IndexMode::Off) gMachine->EnterRuntime();
  gKey = key;
  return *gMachine;
}

Machine& Fresh(StoreShape shape, const Bytes& image) {
  gMachine.reset();
  gKey.clear();
  gMachine = image.empty() ? std::make_unique<Machine>(shape) : std::make_unique<Machine>(shape, image);
  return *gMachine;
}

void Release() {
  gMachine.reset();
  gKey.clear();
}

std::vector<VarSpec> HitOrder(const std::string& store) {
  const std::vector<VarSpec> all = StoreVariables(store);
  std::vector<VarSpec> order;
  order.reserve(all.size());
  // 7919 is prime, so this visits each once unless it divides the count.
  if (all.size() % 7919 == 0) Fail("a store of a multiple of 7919 variables");
  // With 100 variables the step is 7919 % 100 = 19: entries 0, 19, 38 and so on.
  for (std::size_t i = 0; i < all.size(); ++i) order.push_back(all[(i * 7919) % all.size()]);
  return order;
}

std::vector<VarSpec> Misses() {
  std::vector<VarSpec> m;
  for (unsigned i = 0; i < 64; ++i) {
    char b[64];
    switch (i % 4) {
      case 0:
        std::snprintf(b, sizeof b, "Boot%04X", 0xF000 + i);
        m.push_back({std::u16string(b, b + std::char_traits<char>::length(b)), kGlobalGuid, 0, {}});
        break;
      case 1:
        std::snprintf(b, sizeof b, "SetupCpuPage%04u", 9000 + i);
        m.push_back({std::u16string(b, b + std::char_traits<char>::length(b)), kSetupGuid, 0, {}});
        break;
      case 2:
        std::snprintf(b, sizeof b, "DeviceManagerNetworkInterfaceConfiguration%04u", 9000 + i);
        m.push_back({std::u16string(b, b + std::char_traits<char>::length(b)), kNetworkGuid, 0, {}});
        break;
      default:  // a name the store holds, under a GUID it does not
        // i / 4 runs from 0 to 15, names that LookupSet holds from 64 variables up.
        std::snprintf(b, sizeof b, "DriverHealth%04u", i / 4);
        m.push_back({std::u16string(b, b + std::char_traits<char>::length(b)), kBenchGuid, 0, {}});
        break;
    }
  }
  return m;
}

}  // namespace bench
