#include "policy/setup_var_lock.h"

#include "core/smm_environment.h"
#include "core/ucs2.h"
#include "services/var_check.h"

namespace {

struct SetupVarLockState {
  UINT8 SetupLockArmed = 0;  // set once, never cleared
  // How the trigger was arranged: an SMM protocol notification, or a
  // boot-services event in the exit-boot-services group.
  VOID* ArmRegistration = nullptr;
  EFI_EVENT ArmEvent = nullptr;
};
SetupVarLockState gSetupVarLock;

}  // namespace

void ResetSetupVarLockState() { gSetupVarLock = SetupVarLockState{}; }
ModuleStateRecord SetupVarLockStateRecord() { return StateRecordOf(gSetupVarLock); }

namespace {

constexpr EFI_GUID kSetupGuid = MakeGuid("EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9");
constexpr EFI_GUID kBoardInfoGuid = MakeGuid("1E785E1A-8EC4-49E4-8275-FBBDEDED18E7");
constexpr EFI_GUID kCpuSetupGuid = MakeGuid("B08F97FF-E6E8-4193-A997-5E9E9B0ADB32");
constexpr EFI_GUID kSecureBootEnableGuid = MakeGuid("F0A30BC7-AF08-4556-99C4-001009C93A44");

struct SetupVarLockRow {
  const EFI_GUID* Guid;
  const CHAR16* Name;
};
constexpr SetupVarLockRow SetupVarLockTable[6] = {
    {&kSetupGuid, u"SetupVolatileData"},        {&kSetupGuid, u"InitSetupVariable"},
    {&kSetupGuid, u"SetupCpuFeatures"},         {&kBoardInfoGuid, u"BoardInfoSetup"},
    {&kCpuSetupGuid, u"CpuSetupVolatileData"},  {&kSecureBootEnableGuid, u"SecureBootEnable"},
};

}  // namespace

EFI_STATUS EFIAPI SetupVarLockHandler(CHAR16* name, EFI_GUID* guid, UINT32, UINTN, VOID*) {
  if (gSetupVarLock.SetupLockArmed == 0) return EFI_SUCCESS;
  // The request checks refuse a missing name or GUID before the chain runs;
  // nothing to compare here then.
  if (name == nullptr || guid == nullptr) return EFI_SUCCESS;
  // GUID and name must match in the same row: "SecureBootEnable" under kSetupGuid matches none and
  // passes.
  for (const SetupVarLockRow& row : SetupVarLockTable)
    if (GuidBytesEqual(row.Guid, guid) && Ucs2Equal(row.Name, name)) return EFI_WRITE_PROTECTED;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ArmSetupVarLock(const EFI_GUID*, VOID*, EFI_HANDLE) {
  gSetupVarLock.SetupLockArmed = 1;
  return EFI_SUCCESS;
}

VOID EFIAPI ArmSetupVarLock(EFI_EVENT, VOID*) { gSetupVarLock.SetupLockArmed = 1; }

void ArmSetupVarLockNow() { gSetupVarLock.SetupLockArmed = 1; }

EFI_STATUS RegisterSetupVarLockHandler() { return AddSetCheckHandler(SetupVarLockHandler); }

EFI_STATUS ArmSetupVarLockTrigger() {
  EFI_BOOT_SERVICES* bs = gSmmEnv.BootServices;
  // The SMM route needs boot services too, since LocateProtocol is what finds SMM Base2.
  if (bs == nullptr) return EFI_NOT_READY;

  EFI_GUID base2Guid = EFI_SMM_BASE2_PROTOCOL_GUID;
  // Starting from null lets the checks below catch a call that reports success without storing a
  // pointer.
  EFI_SMM_BASE2_PROTOCOL* base2 = nullptr;
  EFI_SMM_SYSTEM_TABLE2* smst = nullptr;
  BOOLEAN inSmm = FALSE;
  if (bs->LocateProtocol != nullptr &&
      !EFI_ERROR(bs->LocateProtocol(&base2Guid, nullptr, reinterpret_cast<VOID**>(&base2))) && base2 != nullptr &&
      !EFI_ERROR(base2->InSmm(base2, &inSmm)) && inSmm != FALSE &&
      !EFI_ERROR(base2->GetSmstLocation(base2, &smst)) && smst != nullptr) {
    // In SMM the lock arms only through the SMM notification; the
    // registration's answer is not used.
    EFI_SMM_NOTIFY_FN notify = ArmSetupVarLock;
    smst->SmmRegisterProtocolNotify(&SetupLockProtocolGuid, notify, &gSetupVarLock.ArmRegistration);
    return EFI_SUCCESS;
  }

  // The pointer's type selects the event overload of ArmSetupVarLock.
  EFI_EVENT_NOTIFY notify = ArmSetupVarLock;
  return bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, notify, nullptr, &ExitBootServicesEventGroupGuid,
                           &gSetupVarLock.ArmEvent);
}

// Leaves SetupLockArmed alone, so a lock already armed stays in force. Clearing each handle after
// its release makes a repeated call harmless.
void DisarmSetupVarLockTrigger() {
  if (gSetupVarLock.ArmRegistration != nullptr && gSmmEnv.Smst != nullptr) {
    // A null function with the stored registration cancels the notification instead of adding one.
    gSmmEnv.Smst->SmmRegisterProtocolNotify(&SetupLockProtocolGuid, nullptr, &gSetupVarLock.ArmRegistration);
    gSetupVarLock.ArmRegistration = nullptr;
  }
  if (gSetupVarLock.ArmEvent != nullptr && gSmmEnv.BootServices != nullptr) {
    gSmmEnv.BootServices->CloseEvent(gSetupVarLock.ArmEvent);
    gSetupVarLock.ArmEvent = nullptr;
  }
}
