// The machine shared by the read benchmarks: booted once per store and mode
// and reused until a benchmark asks for another one.
#pragma once

#include <string>

#include "bench/bench_machine.h"

namespace bench {

enum class IndexMode { On, Off };

// The store booted (from its cached image), in boot phase (index on) or
// after the exit-boot-services notice (index off).
Machine& Use(const std::string& store, IndexMode mode);
// A machine of the caller's own in the same slot (never reused by Use):
// booted over the image, or over a blank part when it is empty.
Machine& Fresh(StoreShape shape, const Bytes& image);
// Drops the machine in the slot.
void Release();

// Names of the store's variables in a fixed scattered order, and names of the
// same families that the store does not hold.
std::vector<VarSpec> HitOrder(const std::string& store);
std::vector<VarSpec> Misses();

}  // namespace bench
