#include "sim/machine/free_runs.h"

#include <iterator>

namespace sim {

void InsertRun(FreeRuns& runs, std::uint64_t first, std::uint64_t count) {
  auto next = runs.lower_bound(first);
  if (next != runs.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second == first) {
      prev->second += count;
      if (next != runs.end() && prev->first + prev->second == next->first) {
        prev->second += next->second;
        runs.erase(next);
      }
      return;
    }
  }
  if (next != runs.end() && first + count == next->first) {
    std::uint64_t merged = count + next->second;
    runs.erase(next);
    runs.emplace(first, merged);
    return;
  }
  runs.emplace(first, count);
}

bool RemoveRun(FreeRuns& runs, std::uint64_t first, std::uint64_t count) {
  auto it = runs.upper_bound(first);
  if (it == runs.begin()) return false;
  --it;
  std::uint64_t runFirst = it->first;
  std::uint64_t runCount = it->second;
  if (first + count > runFirst + runCount) return false;
  runs.erase(it);
  if (first > runFirst) runs.emplace(runFirst, first - runFirst);
  if (first + count < runFirst + runCount) runs.emplace(first + count, runFirst + runCount - (first + count));
  return true;
}

}  // namespace sim
