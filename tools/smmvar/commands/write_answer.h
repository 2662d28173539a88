// What set and delete answer beside their own lines: a refused write with
// the rule that refused it, and for --dry-run what the write did to the
// flash.
#pragma once

#include <cstdint>

#include "tools/smmvar/answer.h"
#include "tools/smmvar/machine.h"

namespace smmvar {

// A refused write: the status, and the reason the driver's answers give.
Outcome RefusedWrite(Machine& machine, bool runtime, const Request& request, EFI_STATUS status);

// The flash's counters before a write, for --dry-run's figures, and the
// mark that tells whether the write compacted.
struct FlashCounters {
  std::uint64_t Operations = 0;
  std::uint64_t BytesProgrammed = 0;
  std::uint64_t Erases = 0;
  Machine::CompactionMark Compaction{};
  static FlashCounters Of(const Machine& machine);
};

// With --dry-run: what the write did to the flash since before, and the
// text's line as "would ...". Nothing otherwise.
void AddDryRun(const Request& request, const Machine& machine, const FlashCounters& before, Outcome* outcome);

}  // namespace smmvar
