// One block of the simulated machine's memory (SMRAM, or boot-services
// memory) with the page and pool allocators that firmware runs on it
// (memory_region.cpp), and its snapshots (memory_region_snapshot.cpp, over
// dirty_pages.h). Poisoning is poison.h's; free space is kept as free_runs.h.
//
// The block is real process memory at a real address, so the driver reads
// and writes it through plain pointers. Allocator bookkeeping lives outside
// the block: an overrun by the driver cannot corrupt it, and a free of a block
// this region never handed out is recognised and recorded as a fault (never a
// crash). Under AddressSanitizer every byte that is not part of a live
// allocation is poisoned, pool blocks included their redzones, so an overrun
// or a use after free is reported at the faulting access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "sim/machine/saved_state.h"
#include "uefi/base.h"
#include "uefi/status.h"

namespace sim {

enum class AllocationKind { Pool, Pages };

// Who is responsible for releasing a block: the firmware's own structures
// (tables, handles, images of the boot-time half) belong to the platform;
// everything handed out through the allocation services belongs to the caller
// and is what leak checks count.
enum class AllocationOwner { Caller, Platform };

enum class MemoryFaultKind {
  FreeOfUnknownBlock,   // address inside this region, but not the start of a live block
  FreeOfForeignBlock,   // address inside another live region (freed into the wrong one)
  FreeOutsideMachine,   // address in no region at all
  FreeOfPlatformBlock,  // a caller freed one of the platform's own structures
  PageCountMismatch,    // FreePages of a live page block with another page count
  PoolOverrun,          // a pool block's redzone was overwritten
};

struct MemoryFault {
  MemoryFaultKind Kind;
  std::uint64_t Address;
  std::string Detail;  // readable explanation for test failure messages
  bool operator==(const MemoryFault&) const = default;
};

struct Allocation {
  std::uint64_t Address;  // what the caller got
  std::uint64_t Size;     // bytes requested (pages: pages * 4096)
  AllocationKind Kind;
  AllocationOwner Owner;
  EFI_MEMORY_TYPE MemoryType;
};

class MemoryRegion {
 public:
  static constexpr std::uint64_t kPageSize = 4096;
  static constexpr std::uint64_t kPoolAlignment = 16;
  static constexpr std::uint64_t kRedzone = 16;
  // Pool blocks are carved from arenas of at least this size.
  static constexpr std::uint64_t kArenaSize = 64 * 1024;
  // Freshly handed-out memory holds this byte, so code that assumes zeroed
  // memory fails in tests as it would on a board.
  static constexpr std::uint8_t kFreshFill = 0xA5;
  // Freed pool blocks wait this many bytes of later frees before their space
  // is reused, so a late use or a second free still meets a dead block.
  static constexpr std::uint64_t kQuarantineBytes = 256 * 1024;

  // size is rounded up to whole pages. The name appears in fault details.
  MemoryRegion(std::string name, std::uint64_t size);
  // The same at a fixed page-aligned address, which must be free in the host
  // (a machine whose memory blocks lie back to back). Asserts when it is not.
  MemoryRegion(std::string name, std::uint64_t size, std::uint64_t address);
  ~MemoryRegion();
  MemoryRegion(const MemoryRegion&) = delete;
  MemoryRegion& operator=(const MemoryRegion&) = delete;

  const std::string& Name() const { return name_; }
  std::uint64_t Base() const { return base_; }
  std::uint64_t Size() const { return size_; }
  std::uint8_t* Bytes() const { return reinterpret_cast<std::uint8_t*>(base_); }
  bool Contains(std::uint64_t address) const { return address >= base_ && address - base_ < size_; }
  bool Contains(const void* p) const { return Contains(reinterpret_cast<std::uint64_t>(p)); }
  // True when the whole of [address, address + size) lies inside.
  bool ContainsRange(std::uint64_t address, std::uint64_t size) const;
  // Every byte of the region as it is now, free and poisoned memory included:
  // for scans of what the memory still holds.
  std::vector<std::uint8_t> Snapshot() const;
  // While set, freed pages and pool blocks keep the bytes their owner left in
  // them (normally they are filled, so that a use after free reads garbage);
  // a test then sees whether the owner wiped them.
  void KeepFreedContents(bool keep);

  // --- Pages -----------------------------------------------------------------
  // AllocateAnyPages: the lowest free run. AllocateMaxAddress: the lowest free
  // run that ends at or below *memory + 1. AllocateAddress: exactly *memory.
  //   EFI_SUCCESS            *memory is the first byte of the pages
  //   EFI_INVALID_PARAMETER  no out pointer, 0 pages, an unknown type, or an
  //                          AllocateAddress that is not page aligned
  //   EFI_NOT_FOUND          AllocateAddress/AllocateMaxAddress: the pages are
  //                          not free or not in this region
  //   EFI_OUT_OF_RESOURCES   AllocateAnyPages: no free run is long enough
  EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, std::uint64_t pages,
                           std::uint64_t* memory, AllocationOwner owner = AllocationOwner::Caller);
  // Frees a live page block, which must be given with its full page count.
  //   EFI_SUCCESS            released
  //   EFI_INVALID_PARAMETER  the address is not page aligned
  //   EFI_NOT_FOUND          not the start of a live page block of this count (a fault is recorded)
  EFI_STATUS FreePages(std::uint64_t memory, std::uint64_t pages);

  // --- Pool --------------------------------------------------------------------
  // 16-byte aligned blocks with redzones on both sides. Size 0 gives a
  // distinct block of no usable bytes.
  //   EFI_SUCCESS            *buffer is the block
  //   EFI_INVALID_PARAMETER  no out pointer
  //   EFI_OUT_OF_RESOURCES   the region is exhausted
  EFI_STATUS AllocatePool(EFI_MEMORY_TYPE memoryType, std::uint64_t size, void** buffer,
                          AllocationOwner owner = AllocationOwner::Caller);
  //   EFI_SUCCESS            released
  //   EFI_INVALID_PARAMETER  not a live pool block of this region (a fault is recorded)
  EFI_STATUS FreePool(void* buffer);

  // Platform helpers: a zero-filled block that belongs to the platform; asserts on exhaustion.
  void* AllocatePlatform(std::uint64_t size);
  void FreePlatform(void* block);

  // --- Bookkeeping -----------------------------------------------------------
  std::size_t LiveCount(AllocationKind kind, AllocationOwner owner = AllocationOwner::Caller) const;
  std::uint64_t LiveBytes(AllocationKind kind, AllocationOwner owner = AllocationOwner::Caller) const;
  std::vector<Allocation> LiveAllocations() const;
  // The live allocation that holds the address, if any.
  std::optional<Allocation> FindAllocation(std::uint64_t address) const;
  std::uint64_t FreePageCount() const;

  const std::vector<MemoryFault>& Faults() const { return faults_; }
  void ClearFaults();
  // Called with every fault any region records, as it is recorded (a test
  // fixture can turn faults into test failures at the faulting call). Returns
  // the observer it replaces; an empty function removes it.
  using FaultObserver = std::function<void(const MemoryFault&)>;
  static FaultObserver SetFaultObserver(FaultObserver observer);
  // Checks the redzones of every live pool block; each damaged one is recorded
  // as a PoolOverrun fault. Returns the number found.
  std::size_t CheckPoolRedzones();

  // The live region that holds the address, or none (used to classify bad frees).
  static const MemoryRegion* RegionOf(std::uint64_t address);

  // With reuse on, a region's mapping is kept when it is destroyed and handed
  // to the next region of the same size, instead of being unmapped and mapped
  // afresh: a machine booted thousands of times (a fuzz target) then touches
  // pages that are already there. The contents are whatever the last region
  // left, as free space of a fresh region never is relied on. Off by default.
  static void ReuseMappings(bool on);

  // --- Snapshots (a machine snapshot's part) -----------------------------------
  // Keeps every byte of the region and its bookkeeping (blocks, free runs,
  // quarantine, faults) as they are now. From then on the region's pages are
  // write-protected and each page that changes is noted at its first write
  // (the allocators note theirs themselves), so that RestoreSnapshot copies
  // back only the pages changed since; under AddressSanitizer their poison is
  // laid again from the restored blocks. A page once changed stays writable
  // and is copied back at every restore, until more than kHotPageLimit such
  // pages have piled up and all are protected again: the pages that every
  // request touches then cost no fault. A later TakeSnapshot replaces the
  // kept one; destroying the region ends it.
  static constexpr std::size_t kHotPageLimit = 512;
  void TakeSnapshot();
  // The region exactly as at TakeSnapshot. Asserts that one was taken.
  void RestoreSnapshot();
  void DropSnapshot();
  bool HasSnapshot() const { return snapshot_ != nullptr; }
  // Pages noted as changed (copied back at the next restore).
  std::size_t ChangedPages() const;

 private:
  struct PoolBlock {
    std::uint64_t Start;   // first byte of the left redzone
    std::uint64_t Span;    // whole footprint: redzones, data and padding
    std::uint64_t Size;    // bytes requested
    AllocationOwner Owner;
    EFI_MEMORY_TYPE MemoryType;
    bool operator==(const PoolBlock&) const = default;
  };
  struct PageBlock {
    std::uint64_t Pages;
    AllocationOwner Owner;
    EFI_MEMORY_TYPE MemoryType;
    bool operator==(const PageBlock&) const = default;
  };

  bool TakePageRun(std::uint64_t first, std::uint64_t count);
  void ReturnPageRun(std::uint64_t first, std::uint64_t count);
  bool FindPageRun(std::uint64_t count, std::uint64_t maxEndPage, std::uint64_t* first) const;
  bool TakePoolSpace(std::uint64_t span, std::uint64_t* start);
  void ReturnPoolSpace(std::uint64_t start, std::uint64_t span);
  void DrainQuarantine(std::uint64_t keepBytes);
  void RecordBadFree(std::uint64_t address, const char* service);
  void Record(MemoryFaultKind kind, std::uint64_t address, const char* detail);
  bool RedzonesIntact(std::uint64_t userAddress, const PoolBlock& block) const;
  void WriteRedzones(std::uint64_t userAddress, const PoolBlock& block);

  // Notes the pages of [address, address + size) as changed for the
  // snapshot and lets them be written.
  void Touch(std::uint64_t address, std::uint64_t size);
  // Notes that the bookkeeping changed since the snapshot (or its last
  // restore), so that a restore puts it back.
  void NoteBookkeepingChanged();
  // Lays the poison of [address, address + size) (whole pages) as the live
  // blocks have it.
  void RepoisonPages(std::uint64_t address, std::uint64_t size) const;
  template <typename Self>
  static auto StateOf(Self& s) {
    return std::tie(s.keepFreed_, s.freePages_, s.pageBlocks_, s.poolFree_, s.poolBlocks_, s.quarantine_,
                    s.quarantineBytes_, s.faults_);
  }
  struct SavedPages;
  // Defined beside SavedPages (memory_region_snapshot.cpp), so that the
  // allocator's half never needs its layout.
  struct SavedPagesDeleter {
    void operator()(SavedPages* saved) const;
  };

  bool keepFreed_ = false;
  std::string name_;
  std::uint64_t base_ = 0;
  std::uint64_t size_ = 0;
  // Free runs of pages: first page index -> page count (coalesced).
  std::map<std::uint64_t, std::uint64_t> freePages_;
  // Live page blocks by address.
  std::map<std::uint64_t, PageBlock> pageBlocks_;
  // Free pool space inside arenas: address -> bytes (coalesced).
  std::map<std::uint64_t, std::uint64_t> poolFree_;
  // Live pool blocks by the address the caller got.
  std::map<std::uint64_t, PoolBlock> poolBlocks_;
  // Freed pool blocks not yet reusable: (start, span), oldest first.
  std::deque<std::pair<std::uint64_t, std::uint64_t>> quarantine_;
  std::uint64_t quarantineBytes_ = 0;
  std::vector<MemoryFault> faults_;
  // The bytes are not among the members above: the snapshot keeps them apart.
  std::unique_ptr<SavedPages, SavedPagesDeleter> snapshot_;
};

}  // namespace sim
