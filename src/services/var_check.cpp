/*
 * Keeps a table of variable properties and a chain of check handlers, and judges each SetVariable
 * request against both. Registration calls fill gVarCheck until EndCheckRegistration sets its
 * flag; from then on they are refused, and RunSetVariableChecks, which let everything through
 * before, begins to enforce. A write meets the property found for its name first and then the
 * handlers, so a property refusal means that no handler runs. Property lookups go through
 * FindVariableProperty, which prefers a registered name over a wildcard row.
 */
#include "services/var_check.h"

#include <cstring>

#include "core/smm_environment.h"
#include "core/ucs2.h"
#include "uefi/attributes.h"

VarCheckState gVarCheck;

VarCheckInterface VarCheckProtocol = {AddSetCheckHandler, SetVariableProperty, GetVariableProperty};

// Besides emptying both lists, this reopens registration and returns the wildcard rows to Revision
// 0, where they constrain nothing.
void ResetVarCheck() { gVarCheck = VarCheckState{}; }

namespace {

constexpr EFI_GUID kGlobalGuid = MakeGuid("8BE4DF61-93CA-11D2-AA0D-00E098032B8C");
constexpr EFI_GUID kHwErrGuid = MakeGuid("414E6BDD-E47B-47CC-B244-BB61020CF516");

struct WildcardRow {
  const EFI_GUID* Guid;
  const CHAR16* Pattern;
};
// Row i here owns gVarCheck.Wildcards[i], so the order and the count of six must stay in step with
// that array.
constexpr WildcardRow kWildcardRows[6] = {
    {&kGlobalGuid, u"Boot####"},    {&kGlobalGuid, u"Driver####"},           {&kGlobalGuid, u"SysPrep####"},
    {&kGlobalGuid, u"Key####"},     {&kGlobalGuid, u"PlatformRecovery####"}, {&kHwErrGuid, u"HwErrRec####"},
};

// A PropertyEntry: vendor GUID, the property, then the NUL-terminated name.
constexpr UINTN kEntryGuid = 0;
constexpr UINTN kEntryProperty = 16;
// The name follows the 24-byte property: 16 + 24 = 40.
constexpr UINTN kEntryName = 40;

VariableProperty* EntryProperty(VOID* entry) {
  return reinterpret_cast<VariableProperty*>(static_cast<UINT8*>(entry) + kEntryProperty);
}
const CHAR16* EntryName(VOID* entry) { return reinterpret_cast<const CHAR16*>(static_cast<UINT8*>(entry) + kEntryName); }

// Exact entries are searched first, so a property set for "Boot0001" overrides the one of
// "Boot####". The literal pattern name finds its row in both modes; only wildcard mode lets a
// numbered name match it. A row is returned even when never set, so readers must test Revision.
VariableProperty* FindVariableProperty(const CHAR16* name, const EFI_GUID* guid, bool wildcard) {
  for (UINTN i = 0; i < gVarCheck.PropertyCount; ++i) {
    VOID* entry = gVarCheck.Properties[i];
    if (GuidBytesEqual(static_cast<UINT8*>(entry) + kEntryGuid, guid) && Ucs2Equal(EntryName(entry), name))
      return EntryProperty(entry);
  }
  for (UINTN row = 0; row < 6; ++row) {
    if (!GuidBytesEqual(kWildcardRows[row].Guid, guid)) continue;
    if ((wildcard && MatchNumberedName(kWildcardRows[row].Pattern, name) == NumberedMatch::Match) || Ucs2Equal(kWildcardRows[row].Pattern, name))
      return &gVarCheck.Wildcards[row];
  }
  return nullptr;
}

// Grows a pointer array by 8 slots when it is full: a block of capacity x 8 +
// 64 bytes takes the old slots. An allocation failure leaves it as it was.
bool MakeRoom(VOID*** slots, UINTN count, UINTN* capacity) {
  // From capacity 0 the first growth allocates 64 bytes for 8 slots; from 8 it allocates 128 bytes
  // for 16.
  if (count < *capacity) return true;
  auto** grown = static_cast<VOID**>(AllocatePoolBlock(*capacity * sizeof(VOID*) + 8 * sizeof(VOID*)));
  if (grown == nullptr) return false;
  if (count != 0) std::memcpy(grown, *slots, count * sizeof(VOID*));
  if (*slots != nullptr) FreePoolBlock(*slots);
  *slots = grown;
  *capacity += 8;
  return true;
}

}  // namespace

EFI_STATUS EFIAPI AddSetCheckHandler(SetCheckHandler handler) {
  if (handler == nullptr) return EFI_INVALID_PARAMETER;
  if (gVarCheck.RegistrationEnded != 0) return EFI_ACCESS_DENIED;
  VOID** slots = reinterpret_cast<VOID**>(gVarCheck.Handlers);
  if (!MakeRoom(&slots, gVarCheck.HandlerCount, &gVarCheck.HandlerCapacity)) return EFI_OUT_OF_RESOURCES;
  // Growth frees the old block, so the pointer must be stored back before the new slot is written.
  gVarCheck.Handlers = reinterpret_cast<SetCheckHandler*>(slots);
  gVarCheck.Handlers[gVarCheck.HandlerCount++] = handler;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetVariableProperty(CHAR16* name, EFI_GUID* guid, VariableProperty* property) {
  if (name == nullptr || CharAt(name, 0) == 0 || guid == nullptr || property == nullptr) return EFI_INVALID_PARAMETER;
  VariableProperty wanted;
  // The checks and the stored property both use this one copy, which also spares the caller's
  // pointer any alignment demand.
  std::memcpy(&wanted, property, sizeof wanted);
  if (wanted.Revision != VariablePropertyRevision) return EFI_INVALID_PARAMETER;
  if (gVarCheck.RegistrationEnded != 0) return EFI_ACCESS_DENIED;

  // Without wildcard matching, setting "Boot0001" creates an entry of its own instead of
  // overwriting the row shared by all boot options.
  if (VariableProperty* found = FindVariableProperty(name, guid, false)) {
    std::memcpy(found, &wanted, sizeof wanted);
    return EFI_SUCCESS;
  }
  const UINTN length = Ucs2Length(name);
  // A name of 4 characters takes 40 + 8 + 2 = 50 bytes; the zero fill below supplies the
  // terminator, as only the characters are copied.
  const UINTN entrySize = kEntryName + 2 * length + 2;
  auto* entry = static_cast<UINT8*>(AllocatePoolBlock(entrySize));
  if (entry == nullptr) return EFI_OUT_OF_RESOURCES;
  std::memset(entry, 0, entrySize);
  std::memcpy(entry + kEntryGuid, guid, sizeof(EFI_GUID));
  std::memcpy(entry + kEntryProperty, &wanted, sizeof wanted);
  std::memcpy(entry + kEntryName, name, 2 * length);
  // The entry is complete before it is listed, and a failed growth releases it, leaving the table
  // unchanged.
  if (!MakeRoom(&gVarCheck.Properties, gVarCheck.PropertyCount, &gVarCheck.PropertyCapacity)) {
    FreePoolBlock(entry);
    return EFI_OUT_OF_RESOURCES;
  }
  gVarCheck.Properties[gVarCheck.PropertyCount++] = entry;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetVariableProperty(CHAR16* name, EFI_GUID* guid, VariableProperty* property) {
  if (name == nullptr || CharAt(name, 0) == 0 || guid == nullptr || property == nullptr) return EFI_INVALID_PARAMETER;
  const VariableProperty* found = FindVariableProperty(name, guid, true);
  if (found == nullptr || found->Revision != VariablePropertyRevision) return EFI_NOT_FOUND;
  std::memcpy(property, found, sizeof *found);
  return EFI_SUCCESS;
}

EFI_STATUS RunSetVariableChecks(CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN dataSize, VOID* data,
                                UINTN mode) {
  if (gVarCheck.RegistrationEnded == 0) return EFI_SUCCESS;
  const VariableProperty* property = FindVariableProperty(name, guid, true);
  if (property != nullptr && property->Revision == VariablePropertyRevision) {
    if (mode != CheckModeRelaxed && (property->Property & PropertyReadOnly) != 0) return EFI_WRITE_PROTECTED;
    // An append of no data is not a deletion: its attributes are still compared, though the size
    // range is skipped for it.
    const bool deletion = (attributes & EFI_VARIABLE_APPEND_WRITE) == 0 && dataSize == 0;
    if (attributes != 0 && !deletion) {
      // Attributes of 0 in the property demand nothing. With 0x7 there, an append carrying 0x47
      // passes because the append bit is masked off first.
      if (property->Attributes != 0 && property->Attributes != (attributes & ~EFI_VARIABLE_APPEND_WRITE))
        return EFI_INVALID_PARAMETER;
      if (dataSize != 0 && (dataSize < property->MinSize || dataSize > property->MaxSize)) return EFI_INVALID_PARAMETER;
    }
  }
  // Handlers run in registration order, for deletions too. In relaxed mode a write-protected
  // answer is passed over, not accepted as final, so a later handler can still refuse.
  for (UINTN i = 0; i < gVarCheck.HandlerCount; ++i) {
    EFI_STATUS status = gVarCheck.Handlers[i](name, guid, attributes, dataSize, data);
    if (status == EFI_WRITE_PROTECTED && mode == CheckModeRelaxed) continue;
    if (EFI_ERROR(status)) return status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EndCheckRegistration() {
  gVarCheck.RegistrationEnded = 1;
  return EFI_SUCCESS;
}
