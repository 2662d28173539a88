#include "secureboot/secure_boot_hooks.h"

#include "auth/authenticated_write.h"
#include "auth/secure_boot_variables.h"
#include "auth/setup_authorization.h"
#include "core/phases.h"
#include "core/ucs2.h"
#include "secureboot/secure_boot_mode.h"
#include "services/firmware_set_variable.h"
#include "uefi/attributes.h"

namespace {

// Once per boot: an authorised setup user changed keys in User or Deployed mode.
EFI_STATUS ClearVendorKeys() {
  if (gSecureBoot.VendorKeysState == 0) return EFI_SUCCESS;
  gSecureBoot.VendorKeysState = 0;
  CHAR16 name[] = u"VendorKeysNv";
  EFI_GUID guid = VendorKeysNvGuid;
  UINT8 value = 0;
  const EFI_STATUS status =
      FirmwareSetVariable(FirmwareWrite::StateReport, name, &guid, VendorKeysNvAttributes, sizeof value, &value);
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

HookVerdict SecureBootSetupHook(const CheckedRequest& request, const RequestWriter&) {
  const HookVerdict protectedWrite = HookVerdict::Done(EFI_WRITE_PROTECTED);
  if (!GuidBytesEqual(request.Guid(), &SecureBootSetupGuid) || !Ucs2Equal(request.Name(), u"SecureBootSetup"))
    return HookVerdict::PassOn();
  if (!PreBootPhase()) return protectedWrite;
  if (!AnyPredicateHolds(gSetupAuth.AccessPredicates)) return protectedWrite;
  // Any other size would make the next boot's read of the settings fail.
  return request.DataSize() == SecureBootSetupSize ? HookVerdict::PassOn() : protectedWrite;
}

HookVerdict SecureBootKeyHook(const CheckedRequest& request, const RequestWriter& writer) {
  const SecureBootClass cls = SecureBootVariableClass(request.Name(), request.Guid());
  if (cls == SecureBootClass::Private) return HookVerdict::PassOn();

  // The key write itself, verified by the core; what follows is the state
  // it moves.
  const EFI_STATUS status = writer.Write(request);
  if (EFI_ERROR(status)) return HookVerdict::Done(status);

  if (IsSetupAuthorized() && gSecureBoot.Mode != SecureBootModeSetup && gSecureBoot.Mode != SecureBootModeAudit) {
    const EFI_STATUS cleared = ClearVendorKeys();
    if (EFI_ERROR(cleared)) return HookVerdict::Done(cleared);
  }
  if (cls != SecureBootClass::PlatformKey) return HookVerdict::Done(status);

  const UINT8 target = ModeAfterPlatformKeyChange(IsPlatformKeyEnrolled(), gSecureBoot.Mode);
  if (target == gSecureBoot.Mode) return HookVerdict::Done(EFI_SUCCESS);
  return HookVerdict::Done(ChangeSecureBootMode(target));
}

HookVerdict ReadOnlyVariableHook(const CheckedRequest& request, const RequestWriter&) {
  CHAR16* name = request.Name();
  EFI_GUID* guid = request.Guid();
  if (!IsSecureBootStateVariable(name, guid)) return HookVerdict::PassOn();
  // The platform's own code creates these before ready-to-lock; later,
  // whoever came first would choose the default keys or the mode.
  if (!PreBootPhase() || ReadyToLock()) return HookVerdict::Done(EFI_WRITE_PROTECTED);
  UINT8* stored = nullptr;
  UINTN size = 0;
  if (!EFI_ERROR(FindVariable(name, guid, nullptr, &stored, &size))) return HookVerdict::Done(EFI_WRITE_PROTECTED);
  return InTheFirmwaresShape(name, guid, request.Attributes(), request.DataSize(), request.Data())
             ? HookVerdict::PassOn()
             : HookVerdict::Done(EFI_INVALID_PARAMETER);
}
