// Device writes and block-preserving erases, with failure reports.
#include "core/phases.h"
#include "core/smm_environment.h"
#include "flash/flash_interface.h"
#include "flash/scratch_pool.h"
#include "uefi/unaligned.h"

void ReportFlashFailure() {
  if (!AtRuntime()) ReportStatus(STATUS_TYPE_MAJOR_ERROR, STATUS_CODE_FLASH_FAILURE);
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
  const UINT64 tail = (FLASH_BLOCK_SIZE - 1) - ((address + size - 1) % FLASH_BLOCK_SIZE);
  const UINT64 blockStart = address - head;
  const UINT64 end = address + size;

  UINT8* saved = nullptr;
  if (head + tail != 0) {
    saved = AcquireScratch(head + tail);
    if (saved == nullptr) return false;
    EFI_STATUS headRead = device->Read(blockStart, head, saved);
    EFI_STATUS tailRead = device->Read(end, tail, saved + head);
    if (EFI_ERROR(headRead) || EFI_ERROR(tailRead)) {
      ReleaseScratch(saved);
      // A failed read is a failed flash operation like any other.
      ReportStatus(STATUS_TYPE_MAJOR_ERROR, STATUS_CODE_FLASH_FAILURE);
      return false;
    }
  }

  gFlashStoreState.BlocksErased += (end - 1) / FLASH_BLOCK_SIZE - address / FLASH_BLOCK_SIZE + 1;
  bool ok = !EFI_ERROR(device->Erase(address, size));
  if (ok && head != 0) ok = WriteDevice(device, blockStart, head, saved);
  if (ok && tail != 0) ok = WriteDevice(device, end, tail, saved + head);
  if (saved != nullptr) ReleaseScratch(saved);
  if (!ok) ReportStatus(STATUS_TYPE_MAJOR_ERROR, STATUS_CODE_FLASH_FAILURE);
  return ok;
}

bool IsBlank(const UINT8* p, UINTN size) {
  UINTN i = 0;
  if (AddressOf(p) % 8 == 0) {
    for (; size - i >= 8; i += 8)
      if (ReadU64(p + i) != ~0ULL) return false;
  }
  for (; i < size; ++i)
    if (p[i] != 0xFF) return false;
  return true;
}

namespace {

// Finds, from at on, the first run of blocks of [at, end) that hold a
// programmed byte: [*runStart, *runEnd), empty when none is left. The blocks
// are read through a scratch buffer that is given back before the caller
// erases (a partly covered block needs one of its own there).
//   false  no scratch buffer to read into
bool FindProgrammedRun(FlashDevice* device, UINT64 at, UINT64 end, UINT64* runStart, UINT64* runEnd) {
  ScratchGuard block(FLASH_BLOCK_SIZE);
  if (!block) return false;
  *runStart = *runEnd = end;
  while (at < end) {
    UINT64 next = at - at % FLASH_BLOCK_SIZE + FLASH_BLOCK_SIZE;
    if (next > end) next = end;
    const UINTN length = static_cast<UINTN>(next - at);
    const bool blank = !EFI_ERROR(device->Read(at, length, block.get())) && IsBlank(block.get(), length);
    if (!blank && *runStart == end) *runStart = at;
    if (blank && *runStart != end) break;
    at = next;
  }
  *runEnd = at;
  return true;
}

}  // namespace

bool EraseProgrammedBlocks(FlashDevice* device, UINT64 address, UINTN size) {
  const UINT64 end = address + size;
  UINT64 at = address;
  while (at < end) {
    UINT64 runStart = 0, runEnd = 0;
    if (!FindProgrammedRun(device, at, end, &runStart, &runEnd))
      return EraseBlocks(device, at, static_cast<UINTN>(end - at));
    if (runStart == end) return true;
    if (!EraseBlocks(device, runStart, static_cast<UINTN>(runEnd - runStart))) return false;
    at = runEnd;
  }
  return true;
}
