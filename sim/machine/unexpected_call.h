// Table slots of the simulated firmware that the driver has no business
// calling. Each points to a stub that logs the slot's name and answers
// EFI_UNSUPPORTED, so a test can assert that nothing unexpected was reached.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "uefi/status.h"

namespace sim {

// Every unexpected call since the log was last cleared, by slot name
// ("BootServices.ExitBootServices"), in call order.
const std::vector<std::string>& UnexpectedCalls();
void ClearUnexpectedCalls();
// Puts back a log kept earlier (a machine snapshot).
void SetUnexpectedCalls(const std::vector<std::string>& calls);
void RecordUnexpectedCall(const char* slot);

// A compile-time string usable as a template argument.
template <std::size_t N>
struct SlotName {
  char text[N];
  constexpr SlotName(const char (&s)[N]) { std::copy_n(s, N, text); }
};

// One stub per slot name. Called with whatever arguments the slot's real
// signature has: with the firmware calling convention the caller owns the
// argument area, so ignoring them is safe.
template <SlotName Name>
EFIAPI EFI_STATUS UnexpectedSlot() {
  RecordUnexpectedCall(Name.text);
  return EFI_UNSUPPORTED;
}

template <SlotName Name>
void* UnexpectedSlotPointer() {
  return reinterpret_cast<void*>(&UnexpectedSlot<Name>);
}

}  // namespace sim
