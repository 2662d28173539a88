// Free space kept as coalesced runs: first unit -> length, for the page
// allocator (runs of pages) and the pool arenas (runs of bytes).
#pragma once

#include <cstdint>
#include <map>

namespace sim {

using FreeRuns = std::map<std::uint64_t, std::uint64_t>;

// Inserts [first, first + count), merging it with the runs it touches.
void InsertRun(FreeRuns& runs, std::uint64_t first, std::uint64_t count);
// Removes [first, first + count) from the one run that holds all of it;
// false (nothing changed) when no run does.
bool RemoveRun(FreeRuns& runs, std::uint64_t first, std::uint64_t count);

}  // namespace sim
