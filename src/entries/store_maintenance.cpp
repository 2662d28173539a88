#include "entries/store_maintenance.h"

#include <cstring>

#include "entries/copy_back.h"
#include "flash/area_header.h"
#include "flash/defaults.h"
#include "flash/flash_device.h"
#include "flash/flash_interface.h"
#include "flash/reclaim.h"
#include "flash/scratch_pool.h"
#include "flash/flash_store.h"
#include "store/image_changes.h"
#include "store/name_index.h"
#include "store/store_descriptor.h"
#include "store/store_table.h"
#include "uefi/firmware_volume.h"
#include "uefi/unaligned.h"

StoreMaintenanceProtocol StoreMaintenance = {MergeIntoImage, MoveStore};

namespace {

// Room behind the file header for at least one record byte and one GUID slot.
constexpr UINTN kMinimumRecordRoom = 16;
// What is read of a new main area to test its headers: the bytes area
// selection reads and the file header that may end past them.
constexpr UINTN kMainProbeSize = AREA_PROBE_SIZE + AREA_FILE_HEADER_SIZE;

// The lowest GUID slot in use; records must end at or below it.
const UINT8* GuidTableBottom(const VariableStore& s) {
  return s.Begin + s.Size - static_cast<UINTN>(s.GuidCount) * sizeof(EFI_GUID);
}

// After the main store's image changed: enumeration restarts, every defaults
// image is opened again from the new image, the index is rebuilt.
void AfterMainImageChange() {
  gStores.EnumStoreIndex = 0;
  ReopenDefaultsStores();
  RebuildNameIndex();
}

bool Overflows(UINT64 address, UINT64 size) { return address + size < address; }

bool Overlap(const UINT8* a, UINT64 aSize, const UINT8* b, UINT64 bSize) {
  return b != nullptr && AddressOf(a) < AddressOf(b) + bSize && AddressOf(b) < AddressOf(a) + aSize;
}

// Whether [bytes, bytes + size) holds memory the store works in: a store
// image of the table (the main store's among them), the scratch buffers a
// merge borrows, the name index's nodes. A merge into any of them would read
// what it writes.
bool OverlapsStoreMemory(const UINT8* bytes, UINT64 size) {
  for (UINT32 i = 0; i < gStores.StoreCount && i < StoreTableCapacity; ++i)
    if (Overlap(bytes, size, gStores.StoreTable[i].Begin, gStores.StoreTable[i].Size)) return true;
  return Overlap(bytes, size, gScratchPool.PoolBase, gScratchPool.PoolSize) ||
         Overlap(bytes, size, gNameIndex.Index.NodePoolBase, gNameIndex.Index.NodePoolSize);
}

bool InsideWindow(UINT64 address, UINT64 size) {
  const FlashWindowState& window = FlashWindow();
  return address >= window.Base && address + size <= window.Base + window.Length;
}

// Every test of the new areas, made before anything of the running store
// changes. Reads go through the flash device in pieces of one scratch buffer,
// so no allocation happens before the areas are accepted.
EFI_STATUS CheckNewAreas(FlashDevice* device, UINT64 newMain, UINT64 newBackup, UINTN size) {
  const FlashWindowState& window = FlashWindow();
  if (window.Base == 0 || window.Length == 0) return EFI_SECURITY_VIOLATION;
  if (Overflows(newMain, size) || Overflows(window.Base, window.Length)) return EFI_SECURITY_VIOLATION;
  if (!InsideWindow(newMain, size)) return EFI_SECURITY_VIOLATION;
  // Areas are erased block by block: one that starts or ends inside a block
  // shares it with the other area or with whatever else the flash holds
  // there, and those bytes survive an erase only if power holds until they
  // are written back.
  if (newMain % FLASH_BLOCK_SIZE != 0 || newBackup % FLASH_BLOCK_SIZE != 0 || size % FLASH_BLOCK_SIZE != 0)
    return EFI_SECURITY_VIOLATION;
  // Area selection reads the first bytes of each area, twice that with a backup.
  if (size < (newBackup != 0 ? 2 : 1) * AREA_PROBE_SIZE) return EFI_SECURITY_VIOLATION;
  if (newBackup != 0) {
    if (Overflows(newBackup, size) || !InsideWindow(newBackup, size)) return EFI_SECURITY_VIOLATION;
    // The next compaction erases the backup area whole: it must not hold
    // a byte of the main one.
    if (newBackup < newMain + size && newMain < newBackup + size) return EFI_SECURITY_VIOLATION;

    const UINTN chunk = gScratchPool.PoolSize / 3;
    ScratchGuard buffer(chunk);
    if (!buffer) return EFI_SECURITY_VIOLATION;
    for (UINTN done = 0; done < size;) {
      const UINTN n = size - done < chunk ? size - done : chunk;
      if (EFI_ERROR(device->Read(newBackup + done, n, buffer.get()))) return EFI_SECURITY_VIOLATION;
      for (UINTN i = 0; i < n; ++i)
        if (buffer.get()[i] != 0xFF) return EFI_SECURITY_VIOLATION;
      done += n;
    }
  }

  UINT8 probe[kMainProbeSize];
  const UINTN probeSize = size < sizeof probe ? size : sizeof probe;
  std::memset(probe, 0xFF, sizeof probe);
  if (EFI_ERROR(device->Read(newMain, probeSize, probe))) return EFI_SECURITY_VIOLATION;
  const UINT32 d = AreaDataOffset(probe);
  if (d == 0 || d + AREA_FILE_HEADER_SIZE > size) return EFI_SECURITY_VIOLATION;
  const UINT8* file = probe + d;
  if (!GuidBytesEqual(file + offsetof(EFI_FFS_FILE_HEADER, Name), &STORE_FILE_GUID) ||
      file[offsetof(EFI_FFS_FILE_HEADER, Type)] != EFI_FV_FILETYPE_RAW ||
      ReadU24(file + offsetof(EFI_FFS_FILE_HEADER, Size)) != size - d)
    return EFI_SECURITY_VIOLATION;
  // What loading the area would refuse, or repair by erasing it, is refused
  // here instead.
  if (ReadU64(probe + AREA_FV_LENGTH_OFFSET) != size || !AreaStateUsable(AreaStateInImage(probe)))
    return EFI_SECURITY_VIOLATION;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS EFIAPI MergeIntoImage(StoreMaintenanceProtocol*, VOID* image, UINTN size, UINT8 commit) {
  if (image == nullptr || size == 0) return EFI_INVALID_PARAMETER;
  VariableStore* main = gStores.MainStore;
  if (main == nullptr) return EFI_NOT_READY;
  UINT8* bytes = static_cast<UINT8*>(image);
  if (Overflows(AddressOf(bytes), size) || OverlapsStoreMemory(bytes, size)) return EFI_INVALID_PARAMETER;
  if (commit != 0 && size != main->Size) return EFI_BAD_BUFFER_SIZE;
  // The header probe reads up to the end of the largest extension header.
  if (size < AREA_PROBE_SIZE) return EFI_VOLUME_CORRUPTED;
  const UINT32 d = AreaDataOffset(bytes);
  if (d == 0 || ReadU64(bytes + AREA_FV_LENGTH_OFFSET) != size) return EFI_VOLUME_CORRUPTED;
  const UINT32 headerSize = d + static_cast<UINT32>(AREA_FILE_HEADER_SIZE);
  if (headerSize + kMinimumRecordRoom > size) return EFI_VOLUME_CORRUPTED;
  // A commit writes the image's records at the main store's record offset.
  if (commit != 0 && headerSize != main->HeaderSize) return EFI_BAD_BUFFER_SIZE;

  VariableStore target{};
  target.Begin = bytes;
  target.Size = size;
  target.HeaderSize = headerSize;
  target.StoreFlags = main->StoreFlags;
  target.Interface = &MemoryInterface;
  InitStoreDescriptor(&target);
  ScanStoreEnd(&target);
  if (target.UsedEnd > GuidTableBottom(target)) return EFI_VOLUME_CORRUPTED;

  EFI_STATUS result = CopyVariables(main, &target, AnyHookAccepts, MergeKeepHooks, RunDefaultPostCopyHooks);
  if (EFI_ERROR(result) || commit == 0) return result;
  if (target.UsedEnd > GuidTableBottom(target)) return EFI_VOLUME_CORRUPTED;
  const ImageChangeMark before = MarkImageChanges();
  result = CommitCompactedImage(main, &target);
  // A commit that failed half-way has still rewritten the image.
  CopyBackAfterRequest(before, !EFI_ERROR(result), false);
  return result;
}

EFI_STATUS EFIAPI MoveStore(StoreMaintenanceProtocol*, UINT64 newMain, UINT64 newBackup, UINTN size) {
  VariableStore* main = gStores.MainStore;
  if (main == nullptr || main->Interface != &gFlashStore.Ops || gFlashStore.Device == nullptr) return EFI_UNSUPPORTED;
  if (size == 0) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = CheckNewAreas(gFlashStore.Device, newMain, newBackup, size);
  if (EFI_ERROR(status)) return status;

  // SMRAM for a larger image and pool, taken before the old ones are let go,
  // so a failure leaves both as they were.
  const UINT64 oldSize = main->Size;
  UINT8* const oldImage = main->Begin;
  UINT8* newImage = nullptr;
  if (size > oldSize) {
    newImage = AllocateSmramPages(size);
    if (newImage == nullptr) return EFI_UNSUPPORTED;
    const UINT64 poolSize = 3 * static_cast<UINT64>(size);
    if (poolSize > gScratchPool.PoolSize) {
      UINT8* pool = poolSize <= 0xFFFFFFFFu ? AllocateSmramPages(poolSize) : nullptr;
      if (pool == nullptr) {
        FreeSmramPages(newImage, size);
        return EFI_UNSUPPORTED;
      }
      FreeSmramPages(gScratchPool.PoolBase, gScratchPool.PoolSize);
      SetScratchPool(pool, static_cast<UINT32>(poolSize));
    }
  }

  VariableStore old;
  status = CreateTempStore(&old, oldSize, main->HeaderSize, main->StoreFlags);
  if (EFI_ERROR(status)) {
    if (newImage != nullptr) FreeSmramPages(newImage, size);
    return status;
  }
  std::memcpy(old.Begin, oldImage, oldSize);
  InitStoreDescriptor(&old);
  ScanStoreEnd(&old);

  const FlashStoreInterface before = gFlashStore;
  const UINT64 oldAreaSize = gFlashStoreState.AreaSize;
  const UINT32 oldHeaderSize = main->HeaderSize;
  gFlashStore.BackupArea = newBackup;
  gFlashStore.MainArea = newMain;
  gFlashStoreState.AreaSize = size;
  UINT8* image = newImage != nullptr ? newImage : oldImage;
  // Back to the old areas and the old content: the image the store keeps is
  // the old one, untouched when a larger one was read, else restored.
  auto rollBack = [&]() {
    gFlashStore = before;
    gFlashStoreState.AreaSize = oldAreaSize;
    if (newImage != nullptr) {
      FreeSmramPages(newImage, size);
    } else {
      std::memcpy(oldImage, old.Begin, oldSize);
      NoteImageChange(oldImage, oldSize);
    }
    main->Begin = oldImage;
    main->Size = oldSize;
    main->HeaderSize = oldHeaderSize;
    InitStoreDescriptor(main);
    ScanStoreEnd(main);
    ReleaseTempStore(&old);
    AfterMainImageChange();
  };
  UINT32 headerSize = 0;
  status = gFlashStore.Ops.LoadArea(&gFlashStore.Ops, image, size, 0, &headerSize);
  if (EFI_ERROR(status)) {
    rollBack();
    return status;
  }
  main->Begin = image;
  main->Size = size;
  main->HeaderSize = headerSize;
  InitStoreDescriptor(main);
  ScanStoreEnd(main);

  // The defaults images must be opened again before the copy: the selection
  // of boot options and defaults reads the table.
  AfterMainImageChange();
  const EFI_STATUS result = CopyVariables(&old, main, AnyHookAccepts, MergeKeepHooks, RunDefaultPostCopyHooks);
  if (EFI_ERROR(result)) {
    // The preserved variables not carried yet are still in the old areas and
    // the old image: the store goes back there rather than lose them.
    rollBack();
    CopyBackUnlessStopped(true, true);
    return result;
  }
  if (newImage != nullptr) FreeSmramPages(oldImage, oldSize);
  ReleaseTempStore(&old);
  AfterMainImageChange();
  CopyBackUnlessStopped(true, true);
  return result;
}
