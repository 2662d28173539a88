// The board's SMM services around the variable driver on QEMU's q35 board:
// - the buffer-validation service: a buffer from outside SMM may be used when
//   it is not empty at address 0, does not wrap, and overlaps no SMRAM range;
// - the SMM status-code service: every report becomes a line on the debug
//   port, so a boot leaves a log of the driver's start-up;
// - the ready gate: the boot-time half of the variable service says over an
//   SMI channel that "NvramMailBox" is published, and only then is the
//   protocol installed that the variable driver's dependency expression waits
//   for, so the driver never starts before its mailbox exists;
// - the SMM runtime-services table: the driver fills its variable slots with
//   its own services, and SMM code that writes a variable through it (the
//   driver's NV lock writes its mailbox so) stays in SMRAM; without it such a
//   write would call the boot-time half's code, which SMM may not run once
//   it is locked;
// - the platform events: the SMM core publishes its end-of-DXE, ready-to-lock,
//   ready-to-boot and exit-boot-services protocols; the driver listens for
//   the last two itself (the end of the pre-boot phase and the setup-variable
//   lock trigger are those protocols on this board), and this driver logs
//   each one as it comes.
#include "board/qemu/board.h"
#include "smi/buffer_validation.h"
#include "uefi/smm_system_table.h"
#include "uefi/status_code.h"

namespace {

constexpr const char* kLog = "[smm board]";
constexpr UINTN MaxSmramRanges = 16;

struct State {
  EFI_SMM_SYSTEM_TABLE2* Smst = nullptr;
  EFI_SMRAM_DESCRIPTOR Ranges[MaxSmramRanges] = {};
  UINTN RangeCount = 0;
  bool ReadyInstalled = false;
};
State gState;

// --- Buffer validation ------------------------------------------------------

EFI_STATUS EFIAPI ValidateBuffer(const VOID* buffer, UINTN size) {
  const UINT64 start = reinterpret_cast<UINT64>(buffer);
  if (start == 0) return EFI_INVALID_PARAMETER;
  if (size == 0) return EFI_SUCCESS;
  if (start + size < start) return EFI_ACCESS_DENIED;
  for (UINTN i = 0; i < gState.RangeCount; ++i) {
    const EFI_SMRAM_DESCRIPTOR& r = gState.Ranges[i];
    if (start < r.CpuStart + r.PhysicalSize && r.CpuStart < start + size) return EFI_ACCESS_DENIED;
  }
  return EFI_SUCCESS;
}

SmmBufferValidationInterface gValidationService = {&ValidateBuffer};

// --- Status codes -------------------------------------------------------------

EFI_STATUS EFIAPI ReportStatusCode(const EFI_SMM_STATUS_CODE_PROTOCOL*, EFI_STATUS_CODE_TYPE type,
                                   EFI_STATUS_CODE_VALUE value, UINT32 instance, const EFI_GUID*,
                                   EFI_STATUS_CODE_DATA*) {
  board::Log(kLog, "status code %x %x instance %x", UINT64{type}, UINT64{value}, UINT64{instance});
  return EFI_SUCCESS;
}

EFI_SMM_STATUS_CODE_PROTOCOL gStatusCode = {&ReportStatusCode};

// --- The SMM runtime-services table -------------------------------------------------

EFI_STATUS EFIAPI NoRuntimeService() { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI NoGetTime(EFI_TIME*, VOID*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI NoConvertPointer(UINTN, VOID**) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI NoGetVariable(CHAR16*, EFI_GUID*, UINT32*, UINTN*, VOID*) { return EFI_NOT_READY; }
EFI_STATUS EFIAPI NoGetNextVariableName(UINTN*, CHAR16*, EFI_GUID*) { return EFI_NOT_READY; }
EFI_STATUS EFIAPI NoSetVariable(CHAR16*, EFI_GUID*, UINT32, UINTN, VOID*) { return EFI_NOT_READY; }
EFI_STATUS EFIAPI NoQueryVariableInfo(UINT32, UINT64*, UINT64*, UINT64*) { return EFI_NOT_READY; }

EFI_RUNTIME_SERVICES gSmmRuntime;

void FillSmmRuntime() {
  EFI_RUNTIME_SERVICES& rt = gSmmRuntime;
  rt.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
  rt.Hdr.Revision = 0x00020046;
  rt.Hdr.HeaderSize = sizeof rt;
  void* none = reinterpret_cast<void*>(&NoRuntimeService);
  rt.GetTime = &NoGetTime;
  rt.SetTime = rt.GetWakeupTime = rt.SetWakeupTime = rt.SetVirtualAddressMap = none;
  rt.ConvertPointer = &NoConvertPointer;
  rt.GetVariable = &NoGetVariable;
  rt.GetNextVariableName = &NoGetNextVariableName;
  rt.SetVariable = &NoSetVariable;
  rt.GetNextHighMonotonicCount = rt.ResetSystem = rt.UpdateCapsule = rt.QueryCapsuleCapabilities = none;
  rt.QueryVariableInfo = &NoQueryVariableInfo;
  rt.Hdr.CRC32 = board::Crc32(&rt, sizeof rt);
}

// --- The ready gate ------------------------------------------------------------

int gReadyProtocol;  // the protocol carries no data, only its presence

EFI_STATUS EFIAPI OnBootTimeHalfReady(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  if (gState.ReadyInstalled) return EFI_SUCCESS;
  EFI_HANDLE handle = nullptr;
  EFI_GUID guid = board::BootTimeHalfReadyProtocolGuid;
  const EFI_STATUS status = gState.Smst->SmmInstallProtocolInterface(&handle, &guid, EFI_NATIVE_INTERFACE,
                                                                    &gReadyProtocol);
  gState.ReadyInstalled = !EFI_ERROR(status);
  board::Log(kLog, "boot-time half ready: the variable driver may start (%x)", status);
  return EFI_SUCCESS;
}

// --- Platform events ---------------------------------------------------------------

struct NamedEvent {
  EFI_GUID Guid;
  const char* Name;
};
constexpr NamedEvent kEvents[] = {
    {MakeGuid("24E70042-D5C5-4260-8C39-0AD3AA32E93D"), "end of DXE"},
    {MakeGuid("47B7FA8C-F4BD-4AF6-8200-333086F0D2C8"), "SMM ready to lock"},
    {MakeGuid("6E057ECF-FA99-4F39-95BC-59F9921D17E4"), "ready to boot: end of the pre-boot phase"},
    {MakeGuid("296EB418-C4C8-4E05-AB59-39E8AF56F00A"), "exit boot services: setup variables locked"},
};

EFI_STATUS EFIAPI OnEvent(const EFI_GUID* protocol, VOID*, EFI_HANDLE) {
  for (const NamedEvent& e : kEvents) {
    if (board::SameGuid(protocol, &e.Guid)) board::Log(kLog, "event: %s", e.Name);
  }
  return EFI_SUCCESS;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI BoardEntry(EFI_HANDLE, EFI_SYSTEM_TABLE* systemTable) {
  EFI_BOOT_SERVICES* bs = systemTable->BootServices;
  EFI_GUID base2 = EFI_SMM_BASE2_PROTOCOL_GUID;
  EFI_SMM_BASE2_PROTOCOL* smmBase = nullptr;
  EFI_STATUS status = bs->LocateProtocol(&base2, nullptr, reinterpret_cast<VOID**>(&smmBase));
  if (!EFI_ERROR(status)) status = smmBase->GetSmstLocation(smmBase, &gState.Smst);
  if (EFI_ERROR(status) || gState.Smst == nullptr) {
    board::Log(kLog, "no SMM system table: %x", status);
    return EFI_ERROR(status) ? status : EFI_NOT_FOUND;
  }
  EFI_SMM_SYSTEM_TABLE2* smst = gState.Smst;

  // SMRAM as the platform reports it, kept in SMRAM for the checks.
  EFI_GUID access2 = EFI_SMM_ACCESS2_PROTOCOL_GUID;
  EFI_SMM_ACCESS2_PROTOCOL* access = nullptr;
  status = bs->LocateProtocol(&access2, nullptr, reinterpret_cast<VOID**>(&access));
  UINTN size = sizeof gState.Ranges;
  if (!EFI_ERROR(status)) status = access->GetCapabilities(access, &size, gState.Ranges);
  if (EFI_ERROR(status)) {
    board::Log(kLog, "no SMRAM ranges: %x", status);
    return status;
  }
  gState.RangeCount = size / sizeof(EFI_SMRAM_DESCRIPTOR);
  for (UINTN i = 0; i < gState.RangeCount; ++i)
    board::Log(kLog, "SMRAM %x + %x", gState.Ranges[i].CpuStart, gState.Ranges[i].PhysicalSize);

  EFI_HANDLE handle = nullptr;
  EFI_GUID statusCode = EFI_SMM_STATUS_CODE_PROTOCOL_GUID;
  status = smst->SmmInstallProtocolInterface(&handle, &statusCode, EFI_NATIVE_INTERFACE, &gStatusCode);
  if (EFI_ERROR(status)) return status;
  EFI_GUID validation = SmmBufferValidationGuid;
  status = smst->SmmInstallProtocolInterface(&handle, &validation, EFI_NATIVE_INTERFACE, &gValidationService);
  if (EFI_ERROR(status)) return status;

  FillSmmRuntime();
  EFI_GUID runtimeTable = SMM_RUNTIME_SERVICES_TABLE_GUID;
  status = smst->SmmInstallConfigurationTable(smst, &runtimeTable, &gSmmRuntime, sizeof gSmmRuntime);
  if (EFI_ERROR(status)) return status;

  for (const NamedEvent& e : kEvents) {
    VOID* registration = nullptr;
    smst->SmmRegisterProtocolNotify(&e.Guid, &OnEvent, &registration);
  }
  EFI_HANDLE dispatch = nullptr;
  const EFI_GUID ready = board::BootTimeHalfReadyHandlerGuid;
  status = smst->SmiHandlerRegister(&OnBootTimeHalfReady, &ready, &dispatch);
  board::Log(kLog, "status codes, buffer validation, SMM runtime services, events and the ready gate installed: %x", status);
  return status;
}
