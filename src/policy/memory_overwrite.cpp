#include "policy/memory_overwrite.h"

#include <cstring>

#include "core/phases.h"
#include "core/smm_environment.h"
#include "core/ucs2.h"

namespace {

// The driver's static data lies in SMRAM with its image; the key is written
// here from the request and compared in place, never copied anywhere else.
struct MemoryOverwriteState {
  UINT8 MorReady = 0;             // the hook is active
  UINT8 MorLocked = 0;            // the lock variable was set, with or without a key
  UINT8 MorKey[MorKeySize] = {};  // all zero: no key held
  VOID* ReadyToLockRegistration = nullptr;
  MOR_VARIABLE_READER Reader = nullptr;  // handed in at start-up
  MOR_VARIABLE_WRITER Writer = nullptr;
};
MemoryOverwriteState gMor;

constexpr UINT32 kMorAttributes = 0x07;  // NON_VOLATILE | BOOTSERVICE_ACCESS | RUNTIME_ACCESS
constexpr CHAR16 kControlName[] = u"MemoryOverwriteRequestControl";
constexpr CHAR16 kLockName[] = u"MemoryOverwriteRequestControlLock";
// The control variable's valid values: bit 0, and bit 4 only together with it.
constexpr UINT8 kControlValues[] = {0x00, 0x01, 0x11};

bool KeyHeld() {
  UINT8 any = 0;
  for (UINT8 b : gMor.MorKey) any |= b;
  return any != 0;
}

// Compares all 8 bytes whatever the first difference, so the time taken
// tells nothing about the key.
bool KeyMatches(const UINT8* candidate) {
  UINT8 diff = 0;
  for (UINTN i = 0; i < MorKeySize; ++i) diff |= static_cast<UINT8>(candidate[i] ^ gMor.MorKey[i]);
  return diff == 0;
}

EFI_STATUS WriteMorVariable(const CHAR16* constName, const EFI_GUID& constGuid, UINT8 value) {
  CHAR16 name[sizeof kLockName / sizeof(CHAR16)];
  std::memcpy(name, constName, (Ucs2Length(constName) + 1) * sizeof(CHAR16));
  EFI_GUID guid = constGuid;
  // Through the copy-back layer: the boot-time half's images must show
  // every change of a store, these writes included.
  if (gMor.Writer == nullptr) return EFI_NOT_READY;
  return gMor.Writer(name, &guid, kMorAttributes, sizeof value, &value);
}

HookVerdict Done(EFI_STATUS status) { return HookVerdict::Done(status); }

HookVerdict LockVariableRequest(UINT32 attributes, UINTN dataSize, const UINT8* data) {
  if (dataSize != 0 && data == nullptr) return Done(EFI_INVALID_PARAMETER);
  if (attributes == 0 || dataSize == 0 || data == nullptr) return Done(EFI_WRITE_PROTECTED);
  if (attributes != kMorAttributes || (dataSize != 1 && dataSize != MorKeySize)) return Done(EFI_INVALID_PARAMETER);

  if (gMor.MorLocked != 0) {
    if (dataSize == 1 || !KeyHeld()) return Done(EFI_ACCESS_DENIED);
    // One try per key: right or wrong, the held key is gone afterwards.
    const bool matches = KeyMatches(data);
    std::memset(gMor.MorKey, 0, sizeof gMor.MorKey);
    if (!matches) return Done(EFI_ACCESS_DENIED);
    gMor.MorLocked = 0;
    return Done(WriteMorVariable(kLockName, MemoryOverwriteLockGuid, MorLockUnlocked));
  }

  if (dataSize == 1) {
    if (data[0] == MorLockUnlocked) return HookVerdict::PassOn();
    if (data[0] == MorLockWithoutKey) {
      gMor.MorLocked = 1;
      return HookVerdict::PassOn();
    }
    return Done(EFI_INVALID_PARAMETER);
  }
  std::memcpy(gMor.MorKey, data, MorKeySize);
  gMor.MorLocked = 1;
  return Done(WriteMorVariable(kLockName, MemoryOverwriteLockGuid, MorLockWithKey));
}

HookVerdict ControlVariableRequest(UINT32 attributes, UINTN dataSize, const UINT8* data) {
  if (attributes != kMorAttributes || dataSize != 1 || data == nullptr) return Done(EFI_INVALID_PARAMETER);
  bool valid = false;
  for (UINT8 v : kControlValues) valid = valid || data[0] == v;
  if (!valid) return Done(EFI_INVALID_PARAMETER);
  return gMor.MorLocked != 0 ? Done(EFI_ACCESS_DENIED) : HookVerdict::PassOn();
}

}  // namespace

void ResetMemoryOverwriteState() { gMor = MemoryOverwriteState{}; }
ModuleStateRecord MemoryOverwriteStateRecord() { return StateRecordOf(gMor); }

void ClearMorKey() { std::memset(gMor.MorKey, 0, sizeof gMor.MorKey); }

void SetMorVariableAccess(MOR_VARIABLE_READER reader, MOR_VARIABLE_WRITER writer) {
  gMor.Reader = reader;
  gMor.Writer = writer;
}

EFI_STATUS EFIAPI OnSmmReadyToLock(const EFI_GUID*, VOID*, EFI_HANDLE) {
  EnterReadyToLock();
  return EFI_SUCCESS;
}

void ArmMemoryOverwriteRules() {
  // Armed once. A second call must not write the lock variable back to 0
  // while the rules hold it locked.
  if (gMor.MorReady != 0) return;
  WriteMorVariable(kLockName, MemoryOverwriteLockGuid, MorLockUnlocked);

  CHAR16 controlName[sizeof kControlName / sizeof(CHAR16)];
  std::memcpy(controlName, kControlName, sizeof kControlName);
  EFI_GUID controlGuid = MemoryOverwriteControlGuid;
  UINTN size = 0;
  if (gMor.Reader != nullptr && gMor.Reader(controlName, &controlGuid, nullptr, &size, nullptr) == EFI_NOT_FOUND)
    WriteMorVariable(kControlName, MemoryOverwriteControlGuid, 0);

  gMor.MorReady = 1;
}

EFI_STATUS RegisterSmmReadyToLockNotify() {
  if (gSmmEnv.Smst == nullptr) return EFI_NOT_READY;
  return gSmmEnv.Smst->SmmRegisterProtocolNotify(&SmmReadyToLockProtocolGuid, OnSmmReadyToLock,
                                                 &gMor.ReadyToLockRegistration);
}

void UnregisterSmmReadyToLockNotify() {
  if (gMor.ReadyToLockRegistration == nullptr || gSmmEnv.Smst == nullptr) return;
  // A notification without a function removes the registration it names.
  gSmmEnv.Smst->SmmRegisterProtocolNotify(&SmmReadyToLockProtocolGuid, nullptr, &gMor.ReadyToLockRegistration);
  gMor.ReadyToLockRegistration = nullptr;
}

HookVerdict MemoryOverwriteHook(const SetVariableRequest& request) {
  if (gMor.MorReady == 0) return HookVerdict::PassOn();
  // A request without name or GUID is the entry chain's to refuse.
  if (request.Name == nullptr || request.Guid == nullptr) return HookVerdict::PassOn();
  const UINT8* bytes = static_cast<const UINT8*>(request.Data);
  if (GuidBytesEqual(request.Guid, &MemoryOverwriteLockGuid) && Ucs2Equal(request.Name, kLockName))
    return LockVariableRequest(request.Attributes, request.DataSize, bytes);
  if (GuidBytesEqual(request.Guid, &MemoryOverwriteControlGuid) && Ucs2Equal(request.Name, kControlName))
    return ControlVariableRequest(request.Attributes, request.DataSize, bytes);
  return HookVerdict::PassOn();
}
