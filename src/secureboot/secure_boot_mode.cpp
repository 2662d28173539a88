#include "secureboot/secure_boot_mode.h"

#include "auth/authenticated_write.h"
#include "auth/setup_authorization.h"
#include "core/phases.h"
#include "core/smm_environment.h"
#include "services/firmware_set_variable.h"
#include "store/image_changes.h"
#include "uefi/attributes.h"

SecureBootState gSecureBoot;

void ResetSecureBootState() { gSecureBoot = SecureBootState{}; }

namespace {

constexpr UINT32 VolatileAttributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

UINT8 SetupModeOf(UINT8 mode) { return mode == SecureBootModeSetup || mode == SecureBootModeAudit ? 1 : 0; }

bool MayMove(UINT8 from, UINT8 to) {
  if (to > SecureBootModeDeployed) return false;
  switch (from) {
    case SecureBootModeUser:
    case SecureBootModeSetup: return true;
    case SecureBootModeAudit: return to == SecureBootModeDeployed;
    case SecureBootModeDeployed: return to == SecureBootModeSetup;
    default: return false;
  }
}

// The first data byte of a stored variable, when it has one.
bool ReadByteVariable(const CHAR16* name, const EFI_GUID* guid, UINT8* value) {
  UINT8* data = nullptr;
  UINTN size = 0;
  if (EFI_ERROR(FindVariable(name, guid, nullptr, &data, &size)) || data == nullptr || size == 0) return false;
  *value = data[0];
  return true;
}

}  // namespace

UINT8 ModeAfterPlatformKeyChange(bool enrolled, UINT8 mode) {
  if (enrolled) {
    if (mode == SecureBootModeSetup) return SecureBootModeUser;
    // A PK enrolled in Audit mode deploys the configuration it audited.
    if (mode == SecureBootModeAudit) return SecureBootModeDeployed;
    return mode;
  }
  if (mode == SecureBootModeUser) return SecureBootModeSetup;
  // Without its PK a deployed system has nothing left to enforce.
  if (mode == SecureBootModeDeployed) return SecureBootModeSetup;
  return mode;
}

EFI_STATUS InitSecureBootState() {
  static constexpr CHAR16 DeploymentName[] = u"DeploymentModeNv";
  static constexpr CHAR16 VendorKeysName[] = u"VendorKeysNv";
  // A store that never recorded a mode is in Setup mode until a PK exists.
  const bool enrolled = IsPlatformKeyEnrolled();
  if (!ReadByteVariable(DeploymentName, &DeploymentModeGuid, &gSecureBoot.Mode)) {
    gSecureBoot.Mode = enrolled ? SecureBootModeUser : SecureBootModeSetup;
  } else {
    // The PK is written before its mode: a cut between the two left a PK
    // under Setup mode (Secure Boot off over enrolled keys, for good) or no
    // PK under User or Deployed mode (any key taken while the mode says
    // otherwise). Finish the change. Should the write fail, the mode still
    // follows the PK for this boot.
    const UINT8 target = ModeAfterPlatformKeyChange(enrolled, gSecureBoot.Mode);
    if (target != gSecureBoot.Mode && EFI_ERROR(StoreDeploymentMode(target))) gSecureBoot.Mode = target;
  }
  gSecureBoot.VendorKeysState = 1;
  ReadByteVariable(VendorKeysName, &VendorKeysNvGuid, &gSecureBoot.VendorKeysState);
  return RefreshSecureBootSetupCache();
}

EFI_STATUS StartSecureBoot(CopyBackChangesFn copyBack) {
  gSecureBoot.CopyBack = copyBack;
  const EFI_STATUS located = LocateSignatureService();
  EFI_GUID endOfPreBoot = EndOfPreBootProtocolGuid;
  const EFI_STATUS registered =
      gSmmEnv.Smst->SmmRegisterProtocolNotify(&endOfPreBoot, EndPreBootPhase, &gSecureBoot.EndOfPreBootRegistration);
  return EFI_ERROR(located) ? located : registered;
}

EFI_STATUS EFIAPI EndPreBootPhase(const EFI_GUID*, VOID*, EFI_HANDLE) {
  // Ended once: a late signal after the end of boot services finds it over.
  LeavePreBootPhase();
  return EFI_SUCCESS;
}

void RecordPreBootPhaseEnd() {
  CHAR16 name[] = u"AuthVarPreBootPhase";
  EFI_GUID guid = SecureBootSetupGuid;
  UINT8 value = 0;
  const ImageChangeMark before = MarkImageChanges();
  FirmwareSetVariable(FirmwareWrite::StateReport, name, &guid, VolatileAttributes, sizeof value, &value);
  // Outside any request: nobody else would copy the change back.
  if (gSecureBoot.CopyBack != nullptr) gSecureBoot.CopyBack(before);
}

EFI_STATUS SetVolatileByteVariable(const CHAR16* name, UINT8 value) {
  // Through the write path, never edited where it lies: a record handed over
  // by the boot-time half may carry a checksum that one changed byte would
  // break (and the variable with it), and only what the writer writes is
  // known to have changed.
  CHAR16 buffer[32];
  UINTN i = 0;
  for (; i + 1 < sizeof buffer / sizeof buffer[0] && name[i] != 0; ++i) buffer[i] = name[i];
  buffer[i] = 0;
  EFI_GUID guid = EfiGlobalVariableGuid;
  return FirmwareSetVariable(FirmwareWrite::StateReport, buffer, &guid, VolatileAttributes, sizeof value, &value);
}

EFI_STATUS StoreDeploymentMode(UINT8 mode) {
  CHAR16 name[] = u"DeploymentModeNv";
  EFI_GUID guid = DeploymentModeGuid;
  const EFI_STATUS status =
      FirmwareSetVariable(FirmwareWrite::StateReport, name, &guid, DeploymentModeAttributes, sizeof mode, &mode);
  if (!EFI_ERROR(status)) gSecureBoot.Mode = mode;
  return status;
}

EFI_STATUS ChangeSecureBootMode(UINT8 target) {
  const UINT8 from = gSecureBoot.Mode;
  if (!MayMove(from, target)) return EFI_INVALID_PARAMETER;
  const EFI_STATUS stored = StoreDeploymentMode(target);
  if (EFI_ERROR(stored)) return stored;
  if (SetupModeOf(target) == SetupModeOf(from)) return stored;
  static constexpr CHAR16 SetupMode[] = u"SetupMode";
  return SetVolatileByteVariable(SetupMode, SetupModeOf(target));
}
