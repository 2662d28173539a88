#include "flash/flash_store.h"

#include <cstring>

#include "core/smm_environment.h"
#include "flash/flash_interface.h"
#include "flash/scratch_pool.h"
#include "store/store_descriptor.h"
#include "store/store_table.h"
#include "uefi/dxe_services.h"

namespace {

FlashWindowState gFlashWindow;

}  // namespace

void ResetFlashWindow() { gFlashWindow = FlashWindowState{}; }
ModuleStateRecord FlashWindowStateRecord() { return StateRecordOf(gFlashWindow); }
void RequestFlashWindow() { gFlashWindow.Requested = true; }
const FlashWindowState& FlashWindow() { return gFlashWindow; }

namespace {

EFI_GUID gFlashDeviceGuid = FLASH_DEVICE_PROTOCOL_GUID;

// Base and Length are cleared first, so each early return leaves Length at 0; Requested is not
// touched.
void RecordFlashWindow(const NvStoreDescriptor& d) {
  gFlashWindow.Base = 0;
  gFlashWindow.Length = 0;
  if (gSmmEnv.DxeServices == nullptr) return;
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR space{};
  if (EFI_ERROR(gSmmEnv.DxeServices->GetMemorySpaceDescriptor(d.MainAreaAddress, &space))) return;
  const UINT64 end = space.BaseAddress + space.Length;
  // The region was looked up by this address, so only the end needs a test: with a region of
  // 0x1000 to 0x4000, an area at 0x3000 of size 0x1000 just fits.
  if (d.MainAreaAddress + d.AreaSize > end) return;
  if (d.BackupAreaAddress != 0 && (d.BackupAreaAddress < space.BaseAddress || d.BackupAreaAddress + d.AreaSize > end))
    return;
  gFlashWindow.Base = space.BaseAddress;
  gFlashWindow.Length = space.Length;
}

FlashDevice* LocateFlashDevice() {
  if (gSmmEnv.Smst == nullptr) return nullptr;
  VOID* protocol = nullptr;
  if (EFI_ERROR(gSmmEnv.Smst->SmmLocateProtocol(&gFlashDeviceGuid, nullptr, &protocol)) || protocol == nullptr)
    return nullptr;
  FlashDevice* device = nullptr;
  if (EFI_ERROR(static_cast<FlashDeviceProtocol*>(protocol)->GetDevice(&device))) return nullptr;
  return device;
}

}  // namespace

EFI_STATUS OpenFlashStore(const NvStoreDescriptor* descriptor, VariableStore* main) {
  if (main == nullptr) return EFI_INVALID_PARAMETER;
  UINT8* image = nullptr;
  UINT64 size = 0;
  UINT32 headerSize = 0;
  EFI_STATUS result = EFI_SUCCESS;

  if (descriptor == nullptr) {
    gStores.StoreConfigFlags = ConfigMemoryOnly;
    size = MemoryOnlyStoreSize;
    image = AllocateSmramPages(size);
    if (image == nullptr) return EFI_OUT_OF_RESOURCES;
    std::memset(image, 0xFF, size);
  } else {
    gStores.StoreConfigFlags = descriptor->ConfigFlags;
    if (descriptor->MainAreaAddress == 0 || descriptor->AreaSize == 0) return EFI_INVALID_PARAMETER;
    if (gFlashWindow.Requested) RecordFlashWindow(*descriptor);
    size = descriptor->AreaSize;
    image = AllocateSmramPages(size);
    if (image == nullptr) return EFI_OUT_OF_RESOURCES;
    FlashDevice* device = LocateFlashDevice();
    if (device == nullptr) return EFI_NOT_FOUND;
    // Must come before the assignments below, as it puts the whole template back, with no areas
    // and no device.
    ResetFlashStoreInterface();
    gFlashStore.BackupArea = descriptor->BackupAreaAddress;
    gFlashStore.MainArea = descriptor->MainAreaAddress;
    gFlashStore.Device = device;
    gFlashStoreState.AreaSize = size;
    // A described store can be memory-only too: flags 0x0A & 0x08 give 1, so the area is still
    // read from flash, but without repairs, and MemoryInterface takes the later changes.
    const UINT8 noRepair = (gStores.StoreConfigFlags & ConfigMemoryOnly) != 0 ? 1 : 0;
    result = gFlashStore.Ops.LoadArea(&gFlashStore.Ops, image, size, noRepair, &headerSize);
    // Warning statuses are not errors: they pass here and reach the caller through the final
    // return, with *main filled in.
    if (EFI_ERROR(result)) return result;
  }

  *main = VariableStore{};
  main->Begin = image;
  main->Size = size;
  main->StoreFlags = StoreNonVolatile;
  main->HeaderSize = headerSize;
  main->Interface = (gStores.StoreConfigFlags & ConfigMemoryOnly) != 0 ? &MemoryInterface : &gFlashStore.Ops;
  InitStoreDescriptor(main);
  return result;
}
