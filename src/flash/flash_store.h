// Opening the non-volatile store at start: from the boot phase's description
// of the areas, the flash device, the area choice and the shadow image.
#pragma once

#include "core/module_state.h"
#include "store/variable_store.h"
#include "uefi/guid.h"
#include "uefi/status.h"

// The boot phase's description of the store areas (the NvStoreHob's data).
struct NvStoreDescriptor {
  UINT64 MainAreaAddress;
  UINT64 BackupAreaAddress;  // 0: a single area
  UINT32 AreaSize;
  UINT32 Reserved;
  UINT32 ConfigFlags;
};
static_assert(sizeof(NvStoreDescriptor) == 32);  // 28 bytes of data, padded
static_assert(offsetof(NvStoreDescriptor, BackupAreaAddress) == 8);
static_assert(offsetof(NvStoreDescriptor, AreaSize) == 16);
static_assert(offsetof(NvStoreDescriptor, ConfigFlags) == 24);
inline constexpr UINTN NvStoreHobDataSize = 28;
inline constexpr EFI_GUID NvStoreHobGuid = MakeGuid("C0EC00FD-C2F8-4E47-90EF-9C8155285BEC");

// StoreConfigFlags bit of a memory-only store: changes never reach flash.
inline constexpr UINT32 ConfigMemoryOnly = 0x08;
// Size of the memory-only store used when the boot phase describes none.
inline constexpr UINT64 MemoryOnlyStoreSize = 0x30000;

// The memory-space region that holds both areas, recorded at start when asked.
struct FlashWindowState {
  bool Requested = false;
  UINT64 Base = 0;
  UINT64 Length = 0;  // 0: no region was found
};
void ResetFlashWindow();
ModuleStateRecord FlashWindowStateRecord();
// Asks OpenMainStore to record the region (start-up, before the stores open).
void RequestFlashWindow();
// The region as recorded; Length 0 when none was.
const FlashWindowState& FlashWindow();

// Opens the main store into *main (its image, flash interface and working
// fields) and sets StoreConfigFlags. Without a descriptor the store is a
// memory-only image of 0x30000 erased bytes.
//   EFI_SUCCESS                 the store is open
//   STATUS_STORE_REINITIALISED  no usable area: an empty one was started
//   STATUS_AREA_ADOPTED         a complete area from outside was made current
//   EFI_INVALID_PARAMETER       no out descriptor, a main area address or size of 0,
//                               or an area whose FvLength is not the area size
//   EFI_OUT_OF_RESOURCES        the image could not be allocated
//   EFI_NOT_FOUND               no flash device
//   other                       the area could not be loaded (see FlashLoadArea)
EFI_STATUS OpenFlashStore(const NvStoreDescriptor* descriptor, VariableStore* main);
