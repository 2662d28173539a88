#include "policy/variable_policy.h"

#include <cstring>

#include "core/smm_environment.h"
#include "core/ucs2.h"
#include "services/var_check.h"
#include "uefi/attributes.h"
#include "uefi/unaligned.h"

PolicyEngineState gPolicy;

PolicyInterface PolicyProtocol = {PolicyProtocolRevision, DisablePolicy,      IsPolicyEnabled,
                                  RegisterPolicy,         DumpPolicies,       LockPolicyInterface};

void ResetVariablePolicyState() { gPolicy = PolicyEngineState{}; }

namespace {

bool Initialised() { return gPolicy.GetVariable != nullptr; }

// Records sit back to back at any alignment; the fixed part is read as a copy.
VariablePolicy FixedPart(const UINT8* record) {
  VariablePolicy head;
  std::memcpy(&head, record, sizeof head);
  return head;
}

UINT16 RecordSize(const UINT8* record) { return ReadU16(record + offsetof(VariablePolicy, Size)); }
UINT16 RecordNameOffset(const UINT8* record) { return ReadU16(record + offsetof(VariablePolicy, NameOffset)); }

// Offset of the first NUL character at or after from, stepping by whole
// characters that lie wholly before end; end when there is none.
UINTN FindNul(const UINT8* record, UINTN from, UINTN end) {
  UINTN at = from;
  while (at + sizeof(CHAR16) <= end && ReadU16(record + at) != 0) at += sizeof(CHAR16);
  return at + sizeof(CHAR16) <= end ? at : end;
}

// Whether a registered record's name matches the name; *score counts the
// '#' characters that stood for hexadecimal digits, stopping at 255.
bool NameMatches(const UINT8* record, const CHAR16* name, UINT8* score) {
  const UINT16 size = RecordSize(record);
  const UINT16 nameOffset = RecordNameOffset(record);
  if (nameOffset == size) {
    *score = PolicyNamelessScore;
    return true;
  }
  // A registered name ends with its NUL inside the record, and the walk stops
  // at the first difference, so neither string is read past its terminator.
  UINTN wildcards = 0;
  for (UINTN i = 0;; ++i) {
    const CHAR16 wanted = ReadU16(record + nameOffset + i * sizeof(CHAR16));
    const CHAR16 given = CharAt(name, i);
    if (wanted == u'#') {
      if (!IsHexDigit(given)) return false;  // a '#' in the given name never matches
      if (wildcards < PolicyMaxWildcards) ++wildcards;
      continue;
    }
    if (wanted != given) return false;
    if (wanted == 0) break;
  }
  *score = static_cast<UINT8>(wildcards);
  return true;
}

}  // namespace

bool ValidatePolicy(const VOID* policy) {
  if (policy == nullptr) return false;
  const UINT8* p = BytePtr(policy);
  // Version and Size first: a shorter record must not be read any further.
  const UINT32 version = ReadU32(p + offsetof(VariablePolicy, Version));
  const UINT16 size = RecordSize(p);
  if (size < VariablePolicyFixedSize || version != VariablePolicyVersion) return false;
  const VariablePolicy head = FixedPart(p);
  if (head.MaxSize == 0) return false;
  if (head.LockKind > LockOnVarState) return false;
  if (head.LockKind == LockOnVarState) {
    if (size <= PolicyStateNameOffset) return false;
    const UINTN nul = FindNul(p, PolicyStateNameOffset, size);
    if (nul == size || nul + sizeof(CHAR16) != head.NameOffset) return false;
  } else if (head.NameOffset != VariablePolicyFixedSize) {
    return false;
  }
  if (head.NameOffset == size) return true;  // no name: the policy covers its whole namespace
  if (head.NameOffset > size) return false;

  // The name's NUL must be the record's last character.
  const UINTN nul = FindNul(p, head.NameOffset, size);
  if (nul == size || nul + sizeof(CHAR16) != size) return false;
  UINTN wildcards = 0;
  for (UINTN at = head.NameOffset; at < nul; at += sizeof(CHAR16))
    if (ReadU16(p + at) == u'#') ++wildcards;
  return wildcards <= PolicyMaxWildcards;
}

const UINT8* FindBestPolicy(const CHAR16* name, const EFI_GUID* guid, UINT8* score) {
  const UINT8* best = nullptr;
  UINT8 bestScore = 0;
  if (name != nullptr && guid != nullptr && gPolicy.PolicyTable != nullptr) {
    // Every stored record passed ValidatePolicy, so each Size is at least the
    // fixed part and the walk ends exactly at UsedSize.
    for (UINT32 at = 0; at < gPolicy.UsedSize; at += RecordSize(gPolicy.PolicyTable + at)) {
      const UINT8* record = gPolicy.PolicyTable + at;
      if (!GuidBytesEqual(record + offsetof(VariablePolicy, Namespace), guid)) continue;
      UINT8 matchScore = 0;
      if (!NameMatches(record, name, &matchScore)) continue;
      if (best == nullptr || matchScore < bestScore) {
        best = record;
        bestScore = matchScore;
        if (bestScore == 0) break;  // an exact name cannot be beaten
      }
    }
  }
  if (score != nullptr) *score = bestScore;
  return best;
}

EFI_STATUS EFIAPI DisablePolicy() { return Initialised() ? EFI_WRITE_PROTECTED : EFI_NOT_READY; }

EFI_STATUS EFIAPI IsPolicyEnabled(BOOLEAN* state) {
  if (state == nullptr) return EFI_INVALID_PARAMETER;
  *state = Initialised() ? TRUE : FALSE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RegisterPolicy(const VariablePolicy* policy) {
  if (policy == nullptr) return EFI_INVALID_PARAMETER;
  if (!Initialised()) return EFI_NOT_READY;
  if (gPolicy.InterfaceLocked != 0) return EFI_WRITE_PROTECTED;
  if (!ValidatePolicy(policy)) return EFI_INVALID_PARAMETER;

  const UINT8* p = BytePtr(policy);
  const UINT16 size = RecordSize(p);
  const UINT16 nameOffset = RecordNameOffset(p);
  EFI_GUID nameSpace;
  std::memcpy(&nameSpace, p + offsetof(VariablePolicy, Namespace), sizeof nameSpace);
  static constexpr CHAR16 kEmptyName[1] = {0};
  const CHAR16* name = nameOffset == size ? kEmptyName : reinterpret_cast<const CHAR16*>(p + nameOffset);
  UINT8 score = 0;
  if (FindBestPolicy(name, &nameSpace, &score) != nullptr && score == 0) return EFI_ALREADY_STARTED;

  const UINT64 used = static_cast<UINT64>(gPolicy.UsedSize) + size;
  if (used > 0xFFFFFFFFULL) return EFI_ABORTED;
  if (used > gPolicy.AllocatedSize) {
    // used is below 2^32, so the rounding cannot wrap in 64 bits.
    const UINT64 allocated = (used + PolicyTableGranule - 1) & ~static_cast<UINT64>(PolicyTableGranule - 1);
    if (allocated > 0xFFFFFFFFULL) return EFI_ABORTED;
    auto* table = static_cast<UINT8*>(AllocatePoolBlock(allocated));
    if (table == nullptr) return EFI_OUT_OF_RESOURCES;
    if (gPolicy.UsedSize != 0) std::memcpy(table, gPolicy.PolicyTable, gPolicy.UsedSize);
    // The record is taken before the old block goes, whatever it points into.
    std::memcpy(table + gPolicy.UsedSize, p, size);
    FreePoolBlock(gPolicy.PolicyTable);
    gPolicy.PolicyTable = table;
    gPolicy.AllocatedSize = static_cast<UINT32>(allocated);
  } else {
    std::memcpy(gPolicy.PolicyTable + gPolicy.UsedSize, p, size);
  }
  ++gPolicy.RecordCount;
  gPolicy.UsedSize = static_cast<UINT32>(used);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DumpPolicies(UINT8* buffer, UINT32* size) {
  if (!Initialised()) return EFI_NOT_READY;
  if (size == nullptr) return EFI_INVALID_PARAMETER;
  const UINT32 offered = ReadU32(size);
  if (offered != 0 && buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (offered < gPolicy.UsedSize) {
    WriteU32(size, gPolicy.UsedSize);
    return EFI_BUFFER_TOO_SMALL;
  }
  if (gPolicy.UsedSize != 0) std::memcpy(buffer, gPolicy.PolicyTable, gPolicy.UsedSize);
  WriteU32(size, gPolicy.UsedSize);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LockPolicyInterface() {
  if (!Initialised()) return EFI_NOT_READY;
  if (gPolicy.InterfaceLocked != 0) return EFI_WRITE_PROTECTED;
  gPolicy.InterfaceLocked = 1;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CheckPolicyOnSet(CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN dataSize, VOID* /*data*/) {
  if (!Initialised()) return EFI_NOT_READY;
  if (name == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  const UINT8* record = FindBestPolicy(name, guid, nullptr);
  if (record == nullptr) return EFI_SUCCESS;
  const VariablePolicy policy = FixedPart(record);

  const bool deletion = dataSize == 0 && (attributes & EFI_VARIABLE_APPEND_WRITE) == 0;
  if (!deletion) {
    if (policy.MinSize != 0 && dataSize < policy.MinSize) return EFI_INVALID_PARAMETER;
    if (policy.MaxSize != 0 && dataSize > policy.MaxSize) return EFI_INVALID_PARAMETER;
    if ((attributes & policy.AttributesRequired) != policy.AttributesRequired) return EFI_INVALID_PARAMETER;
    if ((attributes & policy.AttributesForbidden) != 0) return EFI_INVALID_PARAMETER;
  }

  switch (policy.LockKind) {
    case LockNow:
      return EFI_WRITE_PROTECTED;
    case LockOnCreate: {
      EFI_GUID vendor;
      std::memcpy(&vendor, guid, sizeof vendor);
      UINTN size = 0;
      const EFI_STATUS status = gPolicy.GetVariable(name, &vendor, nullptr, &size, nullptr);
      // Too small for no buffer at all: the variable exists; an empty one
      // exists too and answers with its size of 0.
      return status == EFI_BUFFER_TOO_SMALL || status == EFI_SUCCESS ? EFI_WRITE_PROTECTED : EFI_SUCCESS;
    }
    case LockOnVarState: {
      EFI_GUID stateGuid;
      std::memcpy(&stateGuid, record + PolicyStateNamespaceOffset, sizeof stateGuid);
      const UINT8 lockingValue = record[PolicyStateValueOffset];
      // The reader only reads the name; it is not changed through this pointer.
      auto* stateName = reinterpret_cast<CHAR16*>(const_cast<UINT8*>(record + PolicyStateNameOffset));
      UINTN size = 1;
      UINT8 value = 0;
      const EFI_STATUS status = gPolicy.GetVariable(stateName, &stateGuid, nullptr, &size, &value);
      // A one-byte state variable locks when it holds the value. One of any
      // other size (wider, or empty) cannot be read as the state the policy
      // names: it keeps the lock rather than open it. Only an absent state
      // variable leaves the variable unlocked.
      if (status == EFI_SUCCESS && size == 1) return value == lockingValue ? EFI_WRITE_PROTECTED : EFI_SUCCESS;
      if (status == EFI_SUCCESS || status == EFI_BUFFER_TOO_SMALL) return EFI_WRITE_PROTECTED;
      if (status == EFI_NOT_FOUND) return EFI_SUCCESS;
      return EFI_ABORTED;
    }
    default:
      return EFI_SUCCESS;
  }
}

EFI_STATUS RequestVariableLock(CHAR16* name, EFI_GUID* guid) {
  if (name == nullptr || CharAt(name, 0) == 0 || guid == nullptr) return EFI_INVALID_PARAMETER;
  // Counting stops at 65535 characters: any name that long is refused below.
  const UINTN length = Ucs2LengthBounded(name, 0xFFFF);
  const UINTN size = VariablePolicyFixedSize + sizeof(CHAR16) * (length + 1);
  if (size > 0xFFFF) return EFI_BUFFER_TOO_SMALL;
  auto* record = static_cast<UINT8*>(AllocatePoolBlock(size));
  if (record == nullptr) return EFI_OUT_OF_RESOURCES;

  VariablePolicy head{};
  head.Version = VariablePolicyVersion;
  head.Size = static_cast<UINT16>(size);
  head.NameOffset = VariablePolicyFixedSize;
  std::memcpy(&head.Namespace, guid, sizeof head.Namespace);
  head.MinSize = 0;
  head.MaxSize = 0xFFFFFFFF;
  head.LockKind = LockNow;
  std::memcpy(record, &head, sizeof head);
  std::memcpy(record + VariablePolicyFixedSize, name, sizeof(CHAR16) * length);
  WriteU16(record + size - sizeof(CHAR16), 0);

  EFI_STATUS status = RegisterPolicy(reinterpret_cast<const VariablePolicy*>(record));
  if (status == EFI_ALREADY_STARTED) {
    // An exact policy exists: the request is met only when it already locks
    // the variable, which a deletion shows.
    EFI_GUID vendor = head.Namespace;
    status = CheckPolicyOnSet(name, &vendor, 0, 0, nullptr) == EFI_WRITE_PROTECTED ? EFI_SUCCESS : EFI_ACCESS_DENIED;
  }
  FreePoolBlock(record);
  return status;
}

EFI_STATUS InitPolicyEngine(EFI_SMM_HANDLER_ENTRY_POINT2 smiHandler, POLICY_VARIABLE_READER reader) {
  if (Initialised()) return EFI_ALREADY_STARTED;
  if (gSmmEnv.Smst == nullptr || reader == nullptr) return EFI_NOT_READY;
  gPolicy.GetVariable = reader;
  gPolicy.InterfaceLocked = 0;
  gPolicy.PolicyTable = nullptr;
  gPolicy.UsedSize = 0;
  gPolicy.AllocatedSize = 0;
  gPolicy.RecordCount = 0;

  EFI_STATUS result = AddSetCheckHandler(CheckPolicyOnSet);
  if (gPolicy.PolicyCommCopy == nullptr)
    gPolicy.PolicyCommCopy = static_cast<UINT8*>(AllocatePoolBlock(PolicyCommCopySize));
  if (gPolicy.PolicyCommCopy == nullptr) return EFI_ERROR(result) ? result : EFI_OUT_OF_RESOURCES;
  if (smiHandler == nullptr) return EFI_ERROR(result) ? result : EFI_INVALID_PARAMETER;
  EFI_GUID handlerGuid = PolicySmiGuid;
  const EFI_STATUS status = gSmmEnv.Smst->SmiHandlerRegister(smiHandler, &handlerGuid, &gPolicy.DispatchHandle);
  return EFI_ERROR(result) ? result : status;
}

void UnregisterPolicySmiHandler() {
  if (gPolicy.DispatchHandle == nullptr || gSmmEnv.Smst == nullptr) return;
  gSmmEnv.Smst->SmiHandlerUnRegister(gPolicy.DispatchHandle);
  gPolicy.DispatchHandle = nullptr;
}
