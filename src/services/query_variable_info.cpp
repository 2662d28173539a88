#include "services/query_variable_info.h"

#include "flash/reclaim.h"
#include "store/store_table.h"
#include "uefi/attributes.h"
#include "uefi/guid.h"
#include "uefi/unaligned.h"

namespace {

bool ValidQueryAttributes(UINT32 attributes) {
  if (attributes == 0 || (attributes & ~EFI_VARIABLE_ATTRIBUTES_MASK) != 0) return false;
  // A non-volatile variable that nobody may read does not exist.
  if (attributes == EFI_VARIABLE_NON_VOLATILE) return false;
  if ((attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0 && (attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0)
    return false;
  return true;
}

// Free bytes between the last record and the GUID table of an image, less
// the slot a new GUID would take.
UINT64 RemainingSpace(const VariableStore* image) {
  const UINTN end = AddressOf(image->Begin) + image->Size;
  const UINTN used = AddressOf(image->UsedEnd);
  const UINTN reserved = sizeof(EFI_GUID) * (static_cast<UINTN>(image->GuidCount) + 1);
  if (used > end || end - used < reserved) return 0;
  return end - used - reserved;
}

// The data size a new variable with a one-character name can take under any
// GUID, whether the GUID needs a new table slot or (with a full table) goes
// inline, once the store is compacted to the given remaining space.
UINT64 LargestNewVariable(UINT64 remaining, UINT32 attributes) {
  const UINT64 trailer =
      (attributes & (EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS)) != 0
          ? AuthenticatedTrailerSize
          : 0;
  const UINT64 byRoom = NewVariableTailReserve + NewVariableIndexedOverhead + trailer;
  const UINT64 byRecord = NewVariableInlineOverhead + trailer;
  if (remaining <= byRoom) return 0;
  const UINT64 fitsRoom = remaining - byRoom;
  const UINT64 fitsRecord = LargestRecordSize - byRecord;
  return fitsRoom < fitsRecord ? fitsRoom : fitsRecord;
}

}  // namespace

EFI_STATUS EFIAPI QueryVariableInfoService(UINT32 attributes, UINT64* maximumStorage, UINT64* remainingStorage,
                                           UINT64* maximumVariableSize) {
  if (!ValidQueryAttributes(attributes) || maximumStorage == nullptr || remainingStorage == nullptr ||
      maximumVariableSize == nullptr)
    return EFI_INVALID_PARAMETER;
  VariableStore* store =
      (attributes & EFI_VARIABLE_NON_VOLATILE) != 0 ? gStores.MainStore : gStores.VolatileStore;
  if (store == nullptr) return EFI_UNSUPPORTED;

  VariableStore compacted{};
  const EFI_STATUS status = BuildCompactedImage(store, nullptr, nullptr, &compacted, nullptr);
  if (EFI_ERROR(status)) return status;  // the copy's buffer is already given back
  const UINT64 remaining = RemainingSpace(&compacted);
  ReleaseTempStore(&compacted);

  *maximumStorage = store->Size;
  *remainingStorage = remaining;
  *maximumVariableSize = LargestNewVariable(remaining, attributes);
  return EFI_SUCCESS;
}
