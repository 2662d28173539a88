// The two protocols through which a driver outside the SMM core finds SMM:
// SMM Base2 (am I in SMM, where is the SMM system table) and SMM Access2 (the
// SMRAM ranges). Both are installed in the boot-services database, their
// blocks in boot-services memory. Tests choose their answers.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/machine/saved_state.h"
#include "sim/core/boot_services.h"
#include "sim/core/smm_core.h"
#include "uefi/smm_system_table.h"

namespace sim {

enum class InSmmAnswer { True, False, Fail };

struct SmmAccessConfig {
  bool InstallBase2 = true;
  InSmmAnswer InSmm = InSmmAnswer::True;
  EFI_STATUS InSmmFailure = EFI_DEVICE_ERROR;  // what InSmm answers with InSmmAnswer::Fail
  bool SmstLocationFails = false;
  EFI_STATUS SmstLocationFailure = EFI_UNSUPPORTED;
  bool InstallAccess2 = true;
  // SMRAM is reported as this many descriptors (1 or 2), split at a page boundary.
  unsigned SmramDescriptors = 1;
  // GetCapabilities answers this instead of the map when set (a failing chipset).
  EFI_STATUS CapabilitiesFailure = EFI_SUCCESS;
  bool operator==(const SmmAccessConfig&) const = default;
};

class SmmAccess {
 public:
  SmmAccess(BootServices& boot, SmmCore& smm, const SmmAccessConfig& config);
  ~SmmAccess();
  SmmAccess(const SmmAccess&) = delete;
  SmmAccess& operator=(const SmmAccess&) = delete;

  // For machine snapshots: every member that can change after construction
  // (all but the references and the static route; a new member joins the list).
  SIM_SAVED_STATE(s.config_, s.base2_, s.access2_, s.inSmmCalls_, s.capabilitiesCalls_)

  static SmmAccess* Active() { return active_; }

  SmmAccessConfig& Config() { return config_; }
  EFI_SMM_BASE2_PROTOCOL* Base2() const { return base2_; }
  EFI_SMM_ACCESS2_PROTOCOL* Access2() const { return access2_; }
  // The descriptors GetCapabilities reports.
  std::vector<EFI_SMRAM_DESCRIPTOR> SmramMap() const;
  std::size_t InSmmCalls() const { return inSmmCalls_; }
  std::size_t CapabilitiesCalls() const { return capabilitiesCalls_; }

  EFI_STATUS InSmm(const EFI_SMM_BASE2_PROTOCOL* self, BOOLEAN* inSmram);
  EFI_STATUS GetSmstLocation(const EFI_SMM_BASE2_PROTOCOL* self, EFI_SMM_SYSTEM_TABLE2** smst);
  EFI_STATUS GetCapabilities(const EFI_SMM_ACCESS2_PROTOCOL* self, UINTN* mapSize, EFI_SMRAM_DESCRIPTOR* map);

 private:
  static SmmAccess* active_;
  BootServices& boot_;
  SmmCore& smm_;
  SmmAccessConfig config_;
  EFI_SMM_BASE2_PROTOCOL* base2_ = nullptr;
  EFI_SMM_ACCESS2_PROTOCOL* access2_ = nullptr;
  std::size_t inSmmCalls_ = 0;
  std::size_t capabilitiesCalls_ = 0;
};

}  // namespace sim
