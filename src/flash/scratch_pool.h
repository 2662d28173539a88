// Three equal scratch buffers in SMRAM that the flash layer, reclaim and the
// maintenance handlers borrow within one operation, and the SMRAM page
// allocator behind store images and the pool.
#pragma once

#include "uefi/status.h"

struct ScratchPoolState {
  UINT8* PoolBase = nullptr;
  UINT32 PoolSize = 0;  // total bytes; each buffer is PoolSize / 3
  UINT8 InUse = 0;      // bits 0..2: buffers taken
  // Fault injection: when set and answering true, a borrow fails as if every
  // buffer were taken (the allocation-failure tests use it).
  bool (*RefuseBorrow)() = nullptr;
};
extern ScratchPoolState gScratchPool;
void ResetScratchPool();

// ceil(size / 4096) SMRAM pages of EfiRuntimeServicesData; null on failure.
UINT8* AllocateSmramPages(UINTN size);
// Frees pages taken by AllocateSmramPages for the same size.
void FreeSmramPages(UINT8* address, UINTN size);

// Installs a pool of the given total size at base (the caller allocated it).
void SetScratchPool(UINT8* base, UINT32 size);

// The lowest free buffer; null without a pool, for a size larger than one
// buffer, or when all three are taken.
UINT8* AcquireScratch(UINTN size);
// Gives a buffer back; any address that is not a buffer start is ignored.
void ReleaseScratch(const UINT8* address);

// Releases a borrowed buffer when its scope ends, so every failure path gives
// it back.
class ScratchGuard {
 public:
  explicit ScratchGuard(UINTN size) : buffer_(AcquireScratch(size)) {}
  ~ScratchGuard() {
    if (buffer_ != nullptr) ReleaseScratch(buffer_);
  }
  ScratchGuard(const ScratchGuard&) = delete;
  ScratchGuard& operator=(const ScratchGuard&) = delete;
  UINT8* get() const { return buffer_; }
  // Gives the buffer back before the scope ends.
  void Release() {
    if (buffer_ != nullptr) ReleaseScratch(buffer_);
    buffer_ = nullptr;
  }
  explicit operator bool() const { return buffer_ != nullptr; }

 private:
  UINT8* buffer_;
};
