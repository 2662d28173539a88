#include "secureboot/secure_boot_hooks.h"

#include "auth/authenticated_write.h"
#include "auth/secure_boot_variables.h"
#include "auth/setup_authorization.h"
#include "core/phases.h"
#include "core/ucs2.h"
#include "secureboot/secure_boot_mode.h"
#include "services/set_variable_core.h"
#include "uefi/attributes.h"

namespace {

// Once per boot: an authorised setup user changed keys in User or Deployed mode.
EFI_STATUS ClearVendorKeys() {
  if (gSecureBoot.VendorKeysState == 0) return EFI_SUCCESS;
  gSecureBoot.VendorKeysState = 0;
  CHAR16 name[] = u"VendorKeysNv";
  EFI_GUID guid = VendorKeysNvGuid;
  UINT8 value = 0;
  const EFI_STATUS status = FirmwareSetVariable(name, &guid, VendorKeysNvAttributes, sizeof value, &value);
  if (EFI_ERROR(status)) return status;
  return SetVolatileByteVariable(u"VendorKeys", 0);
}

// Whether a creation of a Secure Boot state variable has the shape the
// firmware writes it in. The mode's non-volatile copies must: created
// time-based, volatile, without runtime access or with another size, the
// firmware could never write them again, and a value outside the modes (or
// the flag) would hold the mode where it is. The global names are held to
// their attributes by the request checks already.
bool InTheFirmwaresShape(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes, UINTN dataSize,
                         const VOID* data) {
  const bool writes = (dataSize != 0 || (attributes & EFI_VARIABLE_APPEND_WRITE) != 0) &&
                      (attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) != 0;
  if (!writes || GuidBytesEqual(guid, &EfiGlobalVariableGuid)) return true;
  const UINT8 value = dataSize == 1 ? *static_cast<const UINT8*>(data) : 0xFF;
  if (Ucs2Equal(name, u"DeploymentModeNv"))
    return attributes == DeploymentModeAttributes && value <= SecureBootModeDeployed;
  return attributes == VendorKeysNvAttributes && value <= 1;
}

}  // namespace

EFI_STATUS EFIAPI SecureBootSetupHook(CHAR16* name, EFI_GUID* guid, UINT32, UINTN dataSize, VOID*) {
  if (name == nullptr || guid == nullptr) return EFI_UNSUPPORTED;
  if (!GuidBytesEqual(guid, &SecureBootSetupGuid) || !Ucs2Equal(name, u"SecureBootSetup")) return EFI_UNSUPPORTED;
  if (!PreBootPhase()) return EFI_WRITE_PROTECTED;
  if (!AnyPredicateHolds(gSetupAuth.AccessPredicates)) return EFI_WRITE_PROTECTED;
  // Any other size would make the next boot's read of the settings fail.
  return dataSize == SecureBootSetupSize ? EFI_UNSUPPORTED : EFI_WRITE_PROTECTED;
}

EFI_STATUS EFIAPI SecureBootKeyHook(CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN dataSize, VOID* data) {
  if (name == nullptr || guid == nullptr) return EFI_UNSUPPORTED;
  const SecureBootClass cls = SecureBootVariableClass(name, guid);
  if (cls == SecureBootClass::Private) return EFI_UNSUPPORTED;

  const EFI_STATUS status = SetVariableCore(name, guid, attributes, dataSize, data);
  if (EFI_ERROR(status)) return FromCoreInHook(status);

  if (IsSetupAuthorized() && gSecureBoot.Mode != SecureBootModeSetup && gSecureBoot.Mode != SecureBootModeAudit) {
    const EFI_STATUS cleared = ClearVendorKeys();
    if (EFI_ERROR(cleared)) return FromCoreInHook(cleared);
  }
  if (cls != SecureBootClass::PlatformKey) return status;

  const UINT8 target = ModeAfterPlatformKeyChange(IsPlatformKeyEnrolled(), gSecureBoot.Mode);
  if (target == gSecureBoot.Mode) return EFI_SUCCESS;
  return FromCoreInHook(ChangeSecureBootMode(target));
}

EFI_STATUS EFIAPI ReadOnlyVariableHook(CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN dataSize,
                                      VOID* data) {
  if (name == nullptr || guid == nullptr || !IsSecureBootStateVariable(name, guid)) return EFI_UNSUPPORTED;
  // The platform's own code creates these before ready-to-lock; later,
  // whoever came first would choose the default keys or the mode.
  if (!PreBootPhase() || ReadyToLock()) return EFI_WRITE_PROTECTED;
  UINT8* stored = nullptr;
  UINTN size = 0;
  if (!EFI_ERROR(FindVariable(name, guid, nullptr, &stored, &size))) return EFI_WRITE_PROTECTED;
  return InTheFirmwaresShape(name, guid, attributes, dataSize, data) ? EFI_UNSUPPORTED : EFI_INVALID_PARAMETER;
}
