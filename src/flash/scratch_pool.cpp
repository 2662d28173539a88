/*
 * Hands out thirds of one installed memory block, tracking loans as bits in a shared state that
 * SetScratchPool must fill before AcquireScratch can succeed.
 */
#include "flash/scratch_pool.h"

#include "core/smm_environment.h"

ScratchPoolState gScratchPool;

void ResetScratchPool() { gScratchPool = ScratchPoolState{}; }

UINT8* AllocateSmramPages(UINTN size) {
  if (gSmmEnv.Smst == nullptr) return nullptr;
  EFI_PHYSICAL_ADDRESS address = 0;
  EFI_STATUS status =
      gSmmEnv.Smst->SmmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, EfiSizeToPages(size), &address);
  if (EFI_ERROR(status)) return nullptr;
  return reinterpret_cast<UINT8*>(address);
}

void FreeSmramPages(UINT8* address, UINTN size) {
  if (address == nullptr || gSmmEnv.Smst == nullptr) return;
  // The page count is recomputed from size, so a different size could free too few or too many
  // pages.
  gSmmEnv.Smst->SmmFreePages(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(address), EfiSizeToPages(size));
}

void SetScratchPool(UINT8* base, UINT32 size) {
  gScratchPool.PoolBase = base;
  gScratchPool.PoolSize = base != nullptr ? size : 0;
  // Outstanding loans are forgotten here, while RefuseBorrow stays installed.
  gScratchPool.InUse = 0;
}

UINT8* AcquireScratch(UINTN size) {
  if (gScratchPool.PoolBase == nullptr) return nullptr;
  // Division rounds down: 10000 bytes give three buffers of 3333, and the last byte stays unused.
  UINT32 each = gScratchPool.PoolSize / 3;
  if (size > each) return nullptr;
  if (gScratchPool.RefuseBorrow != nullptr && gScratchPool.RefuseBorrow()) return nullptr;
  for (UINT32 i = 0; i < 3; ++i) {
    UINT8 bit = static_cast<UINT8>(1u << i);
    // With InUse at 0b101, bit 1 is the first clear one, so the result is PoolBase + each.
    if ((gScratchPool.InUse & bit) == 0) {
      gScratchPool.InUse |= bit;
      return gScratchPool.PoolBase + static_cast<UINTN>(i) * each;
    }
  }
  return nullptr;
}

void ReleaseScratch(const UINT8* address) {
  if (gScratchPool.PoolBase == nullptr || address == nullptr) return;
  UINT32 each = gScratchPool.PoolSize / 3;
  for (UINT32 i = 0; i < 3; ++i) {
    if (address == gScratchPool.PoolBase + static_cast<UINTN>(i) * each) {
      // Clearing leaves the other loans intact, and repeating it changes nothing.
      gScratchPool.InUse &= static_cast<UINT8>(~(1u << i));
      return;
    }
  }
}
