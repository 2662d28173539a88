// `reclaim`: compacting the store now, from outside SMM. There is no request
// for it in the communication buffer, so the tool makes the driver meet the
// condition under which it compacts on its own, a write that finds no room:
//
//  1. The carrier: a live variable of the store that the requests may write.
//     Appending zero bytes to it rewrites it with the data it already holds;
//     done once while the store still has room, it shows that the checks let
//     the write through (refusals change nothing, and the next candidate is
//     tried).
//  2. Filler variables in the tool's own namespace take the free space, until
//     less is left than the carrier's append needs; then they are deleted.
//  3. The carrier's append again: it does not fit, so the driver reclaims the
//     store, leaving out every deleted and superseded record (the fillers and
//     the first append included), and writes the carrier with its same data.
//
// The store then holds exactly what it held before, compacted. The carrier is
// preferably the variable that is last in the store already, so not even the
// order of the variables changes. Without a carrier (a store holding only its
// defaults images, or only variables the checks refuse to write), a one-byte
// variable of the tool's own namespace serves, and its deleted record (about
// 20 bytes) is the only trace left; the result says so.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tools/smmvar/machine.h"

namespace smmvar {

struct ReclaimResult {
  EFI_STATUS Status = EFI_SUCCESS;
  bool Answered = true;
  std::string Error;
  bool Skipped = false;  // nothing to compact (no dead records and not forced)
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

ReclaimResult RunReclaim(Machine& machine, bool force, bool atRuntime);

}  // namespace smmvar
