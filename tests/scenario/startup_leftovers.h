// What a start-up that failed may leave in the platform: nothing that leads
// into the driver, since the platform unloads an image whose entry point
// fails. Each leftover is described for the failure message.
#pragma once

#include <string>
#include <vector>

#include "board/setup_password.h"
#include "policy/setup_var_lock.h"
#include "sim/platform.h"
#include "sim/core/smm_core.h"

namespace startup_leftovers {

inline constexpr EFI_GUID kSmmVariableGuid = MakeGuid("ED32D533-99E6-4209-9CC0-2D72CDD998A7");
// The same value is the namespace of the NvramMailBox variable in startup_test.cpp; here it is
// looked up as a protocol.
inline constexpr EFI_GUID kPrivateVariableGuid = MakeGuid("45AC8863-E3FA-4A38-A23C-00BCD10CBD50");
inline constexpr EFI_GUID kVarCheckGuid = MakeGuid("B0D8F3C1-B7DE-4C11-BC89-2FB562C8C411");
inline constexpr EFI_GUID kPolicyProtocolGuid = MakeGuid("5640E7E6-C937-4952-BA87-956B514231ED");
inline constexpr EFI_GUID kMaintenanceGuid = MakeGuid("F3224A5E-17A3-47C2-A38B-481456863C74");
inline constexpr EFI_GUID kEnforceTableGuid = MakeGuid("F7CA7568-5A09-4D2C-8A9B-758468592AE2");

// Gathers one string per finding and never stops early, so a failing test names everything left at
// once. The result must be empty after a failed Boot() and is expected not to be after a
// successful one.
inline std::vector<std::string> Leftovers(sim::Platform& p) {
  std::vector<std::string> found;
  // Handlers are not filtered by owner: a single one of either kind counts.
  for (const auto& h : p.Smm().SmiHandlers()) found.push_back(h.Root ? "a root SMI handler" : "an SMI handler");
  // One entry per GUID, however many notifications are registered on it.
  for (const EFI_GUID& g : {sim::kSmmReadyToLockProtocolGuid, sim::kSetupLockProtocolGuid})
    if (p.Smm().Protocols().RegistrationCount(g) != 0) found.push_back("an SMM protocol notification");
  const struct {
    EFI_GUID Guid;
    const char* What;
  } protocols[] = {{kSmmVariableGuid, "the SMM variable protocol"},
                   {kPrivateVariableGuid, "the private variable protocol"},
                   {kVarCheckGuid, "the check protocol"},
                   {kMaintenanceGuid, "the store-maintenance protocol"},
                   {kPolicyProtocolGuid, "the policy protocol"}};
  for (const auto& pr : protocols)
    if (p.Smm().Protocols().Find(pr.Guid) != nullptr) found.push_back(pr.What);
  if (p.Smm().FindConfigTable(kEnforceTableGuid) != nullptr) found.push_back("the configuration-table entry");
  // Without a runtime-services table there are no slots to check. Each of the four is tested by
  // itself, so a half-undone patch shows, and the same text can appear up to four times.
  if (EFI_RUNTIME_SERVICES* rt = p.Smm().RuntimeServicesTable()) {
    for (const void* slot : {reinterpret_cast<const void*>(rt->GetVariable),
                             reinterpret_cast<const void*>(rt->GetNextVariableName),
                             reinterpret_cast<const void*>(rt->SetVariable),
                             reinterpret_cast<const void*>(rt->QueryVariableInfo)})
      if (!sim::SmmCore::IsUnpatchedVariableSlot(slot)) found.push_back("a patched runtime-services slot");
  }
  constexpr EFI_EVENT_NOTIFY kArmEvent = ArmSetupVarLock;
  // Events are recognised by the address of their notify function; those with other callbacks are
  // passed over.
  for (const auto& e : p.Uefi().Events()) {
    if (e.Notify == kArmEvent) found.push_back("the setup-lock event");
    if (e.Notify == OnNvLockOnProtocol || e.Notify == OnNvLockCheckProtocol || e.Notify == OnNvLockOffProtocol)
      found.push_back("an NV lock event");
  }
  for (const EFI_GUID& g : {NvLockControlTableGuid, ProtectionSwitchTableGuid})
    if (p.Smm().FindConfigTable(g) != nullptr) found.push_back("an NV lock table entry");
  return found;
}

inline std::string Describe(const std::vector<std::string>& leftovers) {
  std::string text;
  // The separator goes before each entry but the first: two entries give "an SMI handler, the
  // policy protocol", none gives an empty string.
  for (const std::string& l : leftovers) text += (text.empty() ? "" : ", ") + l;
  return text;
}

}  // namespace startup_leftovers
