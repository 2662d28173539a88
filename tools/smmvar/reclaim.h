// `reclaim`: compacting the store now, from outside SMM. There is no request
// for it in the communication buffer, so the tool makes the driver meet the
// condition under which it compacts on its own, a write that finds no room:
//
//  1. The carrier: a one-byte variable of the tool's own namespace, created
//     while the store still has room.
//  2. Filler variables in the tool's own namespace take the free space, until
//     less is left than the carrier's update needs; then they are deleted.
//  3. The carrier is written with another value: it does not fit, so the
//     driver reclaims the store, leaving out every deleted and superseded
//     record (the fillers included), and writes the carrier last.
//  4. The carrier is deleted.
//
// The store then holds exactly what it held before, compacted, in the same
// order; the carrier's deleted record (26 bytes, 41 where the GUID is written
// out) is the only trace left. No request rewrites a variable with the data
// it holds (such a write, and an append of no data, change nothing), and a
// deletion needs no room, so the write that makes the driver compact always
// leaves a live record, and deleting it leaves a dead one. A compaction that
// the carrier's write could not fit even afterwards would leave nothing, but
// the driver then retries with a selective copy that drops variables: not
// worth one record.
//
// A run that a power cut interrupted leaves at most the carrier and one
// filler; the next run deletes them before it decides whether to compact.
#pragma once

#include <cstdint>
#include <optional>
#include <functional>
#include <string>
#include <vector>

#include "tools/smmvar/machine.h"

namespace smmvar {

struct ReclaimResult {
  EFI_STATUS Status = EFI_SUCCESS;
  bool Answered = true;
  std::string Error;
  bool Skipped = false;  // nothing to compact (not forced): SkipReason says why
  std::string SkipReason;
  // Variables of the tool's own an interrupted run left, deleted first.
  std::vector<std::u16string> LeftoversDeleted;
  // The deleted record the tool's carrier leaves behind every compaction it
  // makes: what "compact" means for this tool.
  std::uint64_t CarrierLeftover = 0;
  bool Reclaimed = false;
  std::u16string CarrierName;
  EFI_GUID CarrierGuid{};
  bool ToolCarrier = false;  // the fallback carrier; its deleted record remains
  std::size_t Fillers = 0;
  // The area in use and its space, before and after.
  std::uint64_t AreaBefore = 0, AreaAfter = 0;
  std::uint64_t UsedBefore = 0, UsedAfter = 0;
  std::uint64_t DeadBefore = 0, DeadAfter = 0;
  std::uint64_t FlashOperations = 0;
};

// beforeCompacting runs once it is decided that the store is compacted,
// before its first write.
ReclaimResult RunReclaim(Machine& machine, bool force, bool atRuntime, const std::function<void()>& beforeCompacting);

}  // namespace smmvar
