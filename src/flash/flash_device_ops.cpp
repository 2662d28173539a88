// Device writes and block-preserving erases, with failure reports.
#include "core/module_flags.h"
#include "core/smm_environment.h"
#include "flash/flash_interface.h"
#include "flash/scratch_pool.h"

void ReportFlashFailure() {
  if (gFlags.AtRuntime == 0) ReportStatus(STATUS_TYPE_MAJOR_ERROR, STATUS_CODE_FLASH_FAILURE);
}

bool WriteDevice(FlashDevice* device, UINT64 address, UINTN size, const VOID* source) {
  if (size == 0) return true;
  // Nothing is erased here, so the target must already be erased or need only 1 bits turned to 0.
  EFI_STATUS status = device->Write(address, size, source);
  if (EFI_ERROR(status)) {
    ReportFlashFailure();
    return false;
  }
  return true;
}

bool EraseBlocks(FlashDevice* device, UINT64 address, UINTN size) {
  if (size == 0) return true;
  const UINT64 head = address % FLASH_BLOCK_SIZE;
  // Measured from the last byte, so an aligned end gives 0. For address 0x1100 and size 0x1000,
  // head is 0x100, the last byte is 0x20FF and tail is 0xF00; the erase then covers 0x1000 to
  // 0x2FFF.
  const UINT64 tail = (FLASH_BLOCK_SIZE - 1) - ((address + size - 1) % FLASH_BLOCK_SIZE);
  const UINT64 blockStart = address - head;
  const UINT64 end = address + size;

  UINT8* saved = nullptr;
  if (head + tail != 0) {
    // One buffer holds both pieces, the head bytes first and the tail bytes right behind them.
    saved = AcquireScratch(head + tail);
    if (saved == nullptr) return false;
    EFI_STATUS headRead = device->Read(blockStart, head, saved);
    EFI_STATUS tailRead = device->Read(end, tail, saved + head);
    // Both reads must succeed before the erase, which destroys these bytes on the device; a
    // failure here leaves the flash untouched.
    if (EFI_ERROR(headRead) || EFI_ERROR(tailRead)) {
      ReleaseScratch(saved);
      // A failed read is a failed flash operation like any other.
      ReportStatus(STATUS_TYPE_MAJOR_ERROR, STATUS_CODE_FLASH_FAILURE);
      return false;
    }
  }

  bool ok = !EFI_ERROR(device->Erase(address, size));
  if (ok && head != 0) ok = WriteDevice(device, blockStart, head, saved);
  if (ok && tail != 0) ok = WriteDevice(device, end, tail, saved + head);
  if (saved != nullptr) ReleaseScratch(saved);
  if (!ok) ReportStatus(STATUS_TYPE_MAJOR_ERROR, STATUS_CODE_FLASH_FAILURE);
  return ok;
}
