#include "sim/core/smm_access.h"

#include <cstring>

#include "sim/machine/sim_check.h"

namespace sim {

SmmAccess* SmmAccess::active_ = nullptr;

namespace {

SmmAccess& Access() {
  SmmAccess* a = SmmAccess::Active();
  SIM_CHECK(a != nullptr, "an SMM Base2/Access2 service was called without a live SmmAccess");
  return *a;
}

EFIAPI EFI_STATUS Base2InSmm(const EFI_SMM_BASE2_PROTOCOL* self, BOOLEAN* inSmram) {
  return Access().InSmm(self, inSmram);
}
EFIAPI EFI_STATUS Base2GetSmstLocation(const EFI_SMM_BASE2_PROTOCOL* self, EFI_SMM_SYSTEM_TABLE2** smst) {
  return Access().GetSmstLocation(self, smst);
}
EFIAPI EFI_STATUS Access2Open(EFI_SMM_ACCESS2_PROTOCOL* self) {
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  if (self->LockState) return EFI_ACCESS_DENIED;
  self->OpenState = TRUE;
  return EFI_SUCCESS;
}
EFIAPI EFI_STATUS Access2Close(EFI_SMM_ACCESS2_PROTOCOL* self) {
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  self->OpenState = FALSE;
  return EFI_SUCCESS;
}
EFIAPI EFI_STATUS Access2Lock(EFI_SMM_ACCESS2_PROTOCOL* self) {
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  self->LockState = TRUE;
  return EFI_SUCCESS;
}
EFIAPI EFI_STATUS Access2GetCapabilities(const EFI_SMM_ACCESS2_PROTOCOL* self, UINTN* mapSize,
                                         EFI_SMRAM_DESCRIPTOR* map) {
  return Access().GetCapabilities(self, mapSize, map);
}

}  // namespace

SmmAccess::SmmAccess(BootServices& boot, SmmCore& smm, const SmmAccessConfig& config)
    : boot_(boot), smm_(smm), config_(config) {
  SIM_CHECK(active_ == nullptr, "only one SmmAccess may be live");
  SIM_CHECK(config_.SmramDescriptors == 1 || config_.SmramDescriptors == 2, "SMRAM is reported as 1 or 2 descriptors");
  active_ = this;
  base2_ = static_cast<EFI_SMM_BASE2_PROTOCOL*>(boot_.Memory().AllocatePlatform(sizeof(EFI_SMM_BASE2_PROTOCOL)));
  base2_->InSmm = &Base2InSmm;
  base2_->GetSmstLocation = &Base2GetSmstLocation;
  access2_ =
      static_cast<EFI_SMM_ACCESS2_PROTOCOL*>(boot_.Memory().AllocatePlatform(sizeof(EFI_SMM_ACCESS2_PROTOCOL)));
  access2_->Open = &Access2Open;
  access2_->Close = &Access2Close;
  access2_->Lock = &Access2Lock;
  access2_->GetCapabilities = &Access2GetCapabilities;
  access2_->LockState = FALSE;
  access2_->OpenState = FALSE;
  if (config_.InstallBase2) boot_.InstallProtocol(EFI_SMM_BASE2_PROTOCOL_GUID, base2_);
  if (config_.InstallAccess2) boot_.InstallProtocol(EFI_SMM_ACCESS2_PROTOCOL_GUID, access2_);
}

SmmAccess::~SmmAccess() {
  boot_.Memory().FreePlatform(access2_);
  boot_.Memory().FreePlatform(base2_);
  active_ = nullptr;
}

EFI_STATUS SmmAccess::InSmm(const EFI_SMM_BASE2_PROTOCOL* self, BOOLEAN* inSmram) {
  ++inSmmCalls_;
  if (self == nullptr || inSmram == nullptr) return EFI_INVALID_PARAMETER;
  switch (config_.InSmm) {
    case InSmmAnswer::True:
      *inSmram = TRUE;
      return EFI_SUCCESS;
    case InSmmAnswer::False:
      *inSmram = FALSE;
      return EFI_SUCCESS;
    case InSmmAnswer::Fail:
      break;
  }
  return config_.InSmmFailure;
}

EFI_STATUS SmmAccess::GetSmstLocation(const EFI_SMM_BASE2_PROTOCOL* self, EFI_SMM_SYSTEM_TABLE2** smst) {
  if (self == nullptr || smst == nullptr) return EFI_INVALID_PARAMETER;
  if (config_.SmstLocationFails) return config_.SmstLocationFailure;
  *smst = smm_.Smst();
  return EFI_SUCCESS;
}

std::vector<EFI_SMRAM_DESCRIPTOR> SmmAccess::SmramMap() const {
  const MemoryRegion& smram = smm_.Smram();
  const UINT64 state = EFI_SMRAM_CLOSED | EFI_CACHEABLE;
  if (config_.SmramDescriptors == 1) return {{smram.Base(), smram.Base(), smram.Size(), state}};
  const UINT64 first = smram.Size() / 2 / MemoryRegion::kPageSize * MemoryRegion::kPageSize;
  return {{smram.Base(), smram.Base(), first, state},
          {smram.Base() + first, smram.Base() + first, smram.Size() - first, state}};
}

EFI_STATUS SmmAccess::GetCapabilities(const EFI_SMM_ACCESS2_PROTOCOL* self, UINTN* mapSize,
                                      EFI_SMRAM_DESCRIPTOR* map) {
  ++capabilitiesCalls_;
  if (self == nullptr || mapSize == nullptr) return EFI_INVALID_PARAMETER;
  if (config_.CapabilitiesFailure != EFI_SUCCESS) return config_.CapabilitiesFailure;
  const std::vector<EFI_SMRAM_DESCRIPTOR> ranges = SmramMap();
  const UINTN needed = ranges.size() * sizeof(EFI_SMRAM_DESCRIPTOR);
  if (*mapSize < needed) {
    *mapSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (map == nullptr) return EFI_INVALID_PARAMETER;
  std::memcpy(map, ranges.data(), needed);
  *mapSize = needed;
  return EFI_SUCCESS;
}

}  // namespace sim
