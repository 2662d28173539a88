#include "sim/machine/memory_region.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/machine/free_runs.h"
#include "sim/machine/poison.h"
#include "sim/machine/sim_check.h"

namespace sim {
namespace {

constexpr std::uint8_t kFreedFill = 0xDE;
constexpr std::uint8_t kRedzoneFill = 0xFD;

std::uint64_t RoundUp(std::uint64_t v, std::uint64_t a) { return (v + a - 1) / a * a; }

// Mappings kept for reuse (ReuseMappings): (base, size), a few at most.
struct KeptMappings {
  bool On = false;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> Free;
};
KeptMappings& Kept() {
  static KeptMappings kept;
  return kept;
}

MemoryRegion::FaultObserver& Observer() {
  static MemoryRegion::FaultObserver observer;
  return observer;
}

std::vector<MemoryRegion*>& Registry() {
  static std::vector<MemoryRegion*> regions;
  return regions;
}

}  // namespace

MemoryRegion::MemoryRegion(std::string name, std::uint64_t size) : name_(std::move(name)) {
  size_ = RoundUp(size == 0 ? kPageSize : size, kPageSize);
  void* p = MAP_FAILED;
  auto& kept = Kept().Free;
  for (auto it = kept.begin(); it != kept.end(); ++it) {
    if (it->second == size_) {
      p = reinterpret_cast<void*>(it->first);
      kept.erase(it);
      break;
    }
  }
  if (p == MAP_FAILED)
    p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) {
    std::fprintf(stderr, "sim: cannot map %llu bytes for %s\n", static_cast<unsigned long long>(size_),
                 name_.c_str());
    std::abort();
  }
  base_ = reinterpret_cast<std::uint64_t>(p);
  // Free space is not filled: every block is filled when it is handed out,
  // and untouched pages of a fresh mapping cost nothing, which keeps a boot of
  // the machine cheap enough for runs of many thousand boots.
  Poison(base_, size_);
  freePages_.emplace(0, size_ / kPageSize);
  Registry().push_back(this);
}

MemoryRegion::MemoryRegion(std::string name, std::uint64_t size, std::uint64_t address) : name_(std::move(name)) {
  size_ = RoundUp(size == 0 ? kPageSize : size, kPageSize);
  void* p = mmap(reinterpret_cast<void*>(address), size_, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  if (p != reinterpret_cast<void*>(address)) {
    std::fprintf(stderr, "sim: cannot map %llu bytes for %s at 0x%llx\n", static_cast<unsigned long long>(size_),
                 name_.c_str(), static_cast<unsigned long long>(address));
    std::abort();
  }
  base_ = address;
  Poison(base_, size_);
  freePages_.emplace(0, size_ / kPageSize);
  Registry().push_back(this);
}

MemoryRegion::~MemoryRegion() {
  DropSnapshot();
  auto& regions = Registry();
  regions.erase(std::remove(regions.begin(), regions.end(), this), regions.end());
  // A kept mapping stays poisoned until the next region of its size takes it.
  if (Kept().On && Kept().Free.size() < 8) {
    Poison(base_, size_);
    Kept().Free.emplace_back(base_, size_);
    return;
  }
  // The shadow of unmapped memory is not cleared for us; a later mapping at
  // the same address must not inherit the poison.
  Unpoison(base_, size_);
  munmap(reinterpret_cast<void*>(base_), size_);
}

void MemoryRegion::ReuseMappings(bool on) {
  Kept().On = on;
  if (on) return;
  for (const auto& [base, size] : Kept().Free) {
    Unpoison(base, size);
    munmap(reinterpret_cast<void*>(base), size);
  }
  Kept().Free.clear();
}

bool MemoryRegion::ContainsRange(std::uint64_t address, std::uint64_t size) const {
  if (!Contains(address)) return false;
  return size <= size_ - (address - base_);
}

MemoryRegion::FaultObserver MemoryRegion::SetFaultObserver(FaultObserver observer) {
  FaultObserver previous = std::move(Observer());
  Observer() = std::move(observer);
  return previous;
}

void MemoryRegion::Record(MemoryFaultKind kind, std::uint64_t address, const char* detail) {
  NoteBookkeepingChanged();
  faults_.push_back({kind, address, detail});
  if (Observer()) Observer()(faults_.back());
}

const MemoryRegion* MemoryRegion::RegionOf(std::uint64_t address) {
  for (const MemoryRegion* r : Registry())
    if (r->Contains(address)) return r;
  return nullptr;
}

// --- Pages -------------------------------------------------------------------

bool MemoryRegion::FindPageRun(std::uint64_t count, std::uint64_t maxEndPage, std::uint64_t* first) const {
  for (const auto& [runFirst, runCount] : freePages_) {
    if (runCount >= count && runFirst + count <= maxEndPage) {
      *first = runFirst;
      return true;
    }
  }
  return false;
}

bool MemoryRegion::TakePageRun(std::uint64_t first, std::uint64_t count) { return RemoveRun(freePages_, first, count); }

void MemoryRegion::ReturnPageRun(std::uint64_t first, std::uint64_t count) { InsertRun(freePages_, first, count); }

EFI_STATUS MemoryRegion::AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, std::uint64_t pages,
                                       std::uint64_t* memory, AllocationOwner owner) {
  if (memory == nullptr || pages == 0) return EFI_INVALID_PARAMETER;
  const std::uint64_t totalPages = size_ / kPageSize;
  std::uint64_t first = 0;
  switch (type) {
    case AllocateAnyPages:
      if (pages > totalPages || !FindPageRun(pages, totalPages, &first)) return EFI_OUT_OF_RESOURCES;
      break;
    case AllocateMaxAddress: {
      if (*memory < base_) return EFI_NOT_FOUND;
      std::uint64_t limit = (*memory - base_ + 1) / kPageSize;  // pages that end at or below the bound
      limit = std::min(limit, totalPages);
      if (pages > limit || !FindPageRun(pages, limit, &first)) return EFI_NOT_FOUND;
      break;
    }
    case AllocateAddress:
      if (*memory % kPageSize != 0) return EFI_INVALID_PARAMETER;
      if (!Contains(*memory) || pages > totalPages - (*memory - base_) / kPageSize) return EFI_NOT_FOUND;
      first = (*memory - base_) / kPageSize;
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }
  if (!TakePageRun(first, pages)) return EFI_NOT_FOUND;
  const std::uint64_t address = base_ + first * kPageSize;
  Touch(address, pages * kPageSize);
  Unpoison(address, pages * kPageSize);
  std::memset(reinterpret_cast<void*>(address), owner == AllocationOwner::Platform ? 0 : kFreshFill,
              pages * kPageSize);
  pageBlocks_[address] = PageBlock{pages, owner, memoryType};
  *memory = address;
  return EFI_SUCCESS;
}

EFI_STATUS MemoryRegion::FreePages(std::uint64_t memory, std::uint64_t pages) {
  if (memory % kPageSize != 0) return EFI_INVALID_PARAMETER;
  auto it = pageBlocks_.find(memory);
  if (it == pageBlocks_.end()) {
    RecordBadFree(memory, "FreePages");
    return EFI_NOT_FOUND;
  }
  if (it->second.Pages != pages) {
    char detail[160];
    std::snprintf(detail, sizeof detail, "%s: FreePages(0x%llx, %llu) of a block of %llu pages", name_.c_str(),
                  static_cast<unsigned long long>(memory), static_cast<unsigned long long>(pages),
                  static_cast<unsigned long long>(it->second.Pages));
    Record(MemoryFaultKind::PageCountMismatch, memory, detail);
    return EFI_NOT_FOUND;
  }
  Touch(memory, pages * kPageSize);
  if (!keepFreed_) std::memset(reinterpret_cast<void*>(memory), kFreedFill, pages * kPageSize);
  Poison(memory, pages * kPageSize);
  pageBlocks_.erase(it);
  ReturnPageRun((memory - base_) / kPageSize, pages);
  return EFI_SUCCESS;
}

// --- Pool --------------------------------------------------------------------

bool MemoryRegion::TakePoolSpace(std::uint64_t span, std::uint64_t* start) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    for (auto it = poolFree_.begin(); it != poolFree_.end(); ++it) {
      if (it->second >= span) {
        *start = it->first;
        RemoveRun(poolFree_, it->first, span);
        return true;
      }
    }
    // A new arena: pages that stay with the pool for the region's lifetime.
    const std::uint64_t arenaBytes = std::max(kArenaSize, RoundUp(span, kPageSize));
    const std::uint64_t arenaPages = arenaBytes / kPageSize;
    std::uint64_t first = 0;
    if (FindPageRun(arenaPages, size_ / kPageSize, &first) && TakePageRun(first, arenaPages)) {
      const std::uint64_t arena = base_ + first * kPageSize;
      InsertRun(poolFree_, arena, arenaBytes);
      *start = arena;
      RemoveRun(poolFree_, arena, span);
      return true;
    }
    // Out of room: the quarantine gives its space back before we give up.
    DrainQuarantine(0);
  }
  return false;
}

void MemoryRegion::ReturnPoolSpace(std::uint64_t start, std::uint64_t span) {
  quarantine_.emplace_back(start, span);
  quarantineBytes_ += span;
  DrainQuarantine(kQuarantineBytes);
}

void MemoryRegion::DrainQuarantine(std::uint64_t keepBytes) {
  while (quarantineBytes_ > keepBytes && !quarantine_.empty()) {
    auto [start, span] = quarantine_.front();
    quarantine_.pop_front();
    quarantineBytes_ -= span;
    InsertRun(poolFree_, start, span);
  }
}

void MemoryRegion::WriteRedzones(std::uint64_t userAddress, const PoolBlock& block) {
  std::uint8_t* start = reinterpret_cast<std::uint8_t*>(block.Start);
  std::uint8_t* user = reinterpret_cast<std::uint8_t*>(userAddress);
  std::memset(start, kRedzoneFill, userAddress - block.Start);
  std::memset(user + block.Size, kRedzoneFill, block.Start + block.Span - (userAddress + block.Size));
}

bool MemoryRegion::RedzonesIntact(std::uint64_t userAddress, const PoolBlock& block) const {
  const std::uint8_t* p = reinterpret_cast<const std::uint8_t*>(block.Start);
  const std::uint8_t* user = reinterpret_cast<const std::uint8_t*>(userAddress);
  const std::uint8_t* end = p + block.Span;
  Unpoison(block.Start, block.Span);
  bool intact = true;
  for (; p < user; ++p) intact = intact && *p == kRedzoneFill;
  for (p = user + block.Size; p < end; ++p) intact = intact && *p == kRedzoneFill;
  Poison(block.Start, block.Span);
  Unpoison(userAddress, block.Size);
  return intact;
}

EFI_STATUS MemoryRegion::AllocatePool(EFI_MEMORY_TYPE memoryType, std::uint64_t size, void** buffer,
                                      AllocationOwner owner) {
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (size > size_) return EFI_OUT_OF_RESOURCES;
  const std::uint64_t span = kRedzone + RoundUp(size, kPoolAlignment) + kRedzone;
  std::uint64_t start = 0;
  if (!TakePoolSpace(span, &start)) return EFI_OUT_OF_RESOURCES;
  PoolBlock block{start, span, size, owner, memoryType};
  const std::uint64_t user = start + kRedzone;
  Touch(start, span);
  Unpoison(start, span);
  WriteRedzones(user, block);
  std::memset(reinterpret_cast<void*>(user), owner == AllocationOwner::Platform ? 0 : kFreshFill, size);
  Poison(start, span);
  Unpoison(user, size);
  poolBlocks_[user] = block;
  *buffer = reinterpret_cast<void*>(user);
  return EFI_SUCCESS;
}

EFI_STATUS MemoryRegion::FreePool(void* buffer) {
  const std::uint64_t address = reinterpret_cast<std::uint64_t>(buffer);
  auto it = poolBlocks_.find(address);
  if (it == poolBlocks_.end()) {
    RecordBadFree(address, "FreePool");
    return EFI_INVALID_PARAMETER;
  }
  if (it->second.Owner == AllocationOwner::Platform) {
    char detail[160];
    std::snprintf(detail, sizeof detail, "%s: FreePool(0x%llx) of a block the platform owns", name_.c_str(),
                  static_cast<unsigned long long>(address));
    Record(MemoryFaultKind::FreeOfPlatformBlock, address, detail);
    return EFI_INVALID_PARAMETER;
  }
  const PoolBlock block = it->second;
  if (!RedzonesIntact(address, block)) {
    char detail[160];
    std::snprintf(detail, sizeof detail, "%s: pool block 0x%llx of %llu bytes was overrun", name_.c_str(),
                  static_cast<unsigned long long>(address), static_cast<unsigned long long>(block.Size));
    Record(MemoryFaultKind::PoolOverrun, address, detail);
  }
  Touch(block.Start, block.Span);
  Unpoison(block.Start, block.Span);
  if (!keepFreed_) std::memset(reinterpret_cast<void*>(block.Start), kFreedFill, block.Span);
  Poison(block.Start, block.Span);
  poolBlocks_.erase(it);
  ReturnPoolSpace(block.Start, block.Span);
  return EFI_SUCCESS;
}

void* MemoryRegion::AllocatePlatform(std::uint64_t size) {
  void* block = nullptr;
  EFI_STATUS status = AllocatePool(EfiBootServicesData, size, &block, AllocationOwner::Platform);
  if (EFI_ERROR(status)) {
    std::fprintf(stderr, "sim: %s exhausted by a platform block of %llu bytes\n", name_.c_str(),
                 static_cast<unsigned long long>(size));
    std::abort();
  }
  return block;
}

void MemoryRegion::FreePlatform(void* block) {
  auto it = poolBlocks_.find(reinterpret_cast<std::uint64_t>(block));
  SIM_CHECK(it != poolBlocks_.end() && it->second.Owner == AllocationOwner::Platform,
            "FreePlatform of a block that is not a live platform block");
  if (it == poolBlocks_.end()) return;
  it->second.Owner = AllocationOwner::Caller;
  FreePool(block);
}

void MemoryRegion::RecordBadFree(std::uint64_t address, const char* service) {
  char detail[200];
  const auto addr = static_cast<unsigned long long>(address);
  if (Contains(address)) {
    std::optional<Allocation> inside = FindAllocation(address);
    if (inside) {
      std::snprintf(detail, sizeof detail, "%s: %s(0x%llx) is inside the block at 0x%llx, not its start",
                    name_.c_str(), service, addr, static_cast<unsigned long long>(inside->Address));
    } else {
      std::snprintf(detail, sizeof detail, "%s: %s(0x%llx) of no live block (freed twice?)", name_.c_str(),
                    service, addr);
    }
    Record(MemoryFaultKind::FreeOfUnknownBlock, address, detail);
    return;
  }
  if (const MemoryRegion* other = RegionOf(address)) {
    std::snprintf(detail, sizeof detail, "%s: %s(0x%llx) of a block in %s", name_.c_str(), service, addr,
                  other->Name().c_str());
    Record(MemoryFaultKind::FreeOfForeignBlock, address, detail);
    return;
  }
  std::snprintf(detail, sizeof detail, "%s: %s(0x%llx) outside every region", name_.c_str(), service, addr);
  Record(MemoryFaultKind::FreeOutsideMachine, address, detail);
}

// --- Bookkeeping -----------------------------------------------------------

std::size_t MemoryRegion::LiveCount(AllocationKind kind, AllocationOwner owner) const {
  std::size_t n = 0;
  if (kind == AllocationKind::Pool) {
    for (const auto& [addr, b] : poolBlocks_) n += b.Owner == owner ? 1 : 0;
  } else {
    for (const auto& [addr, b] : pageBlocks_) n += b.Owner == owner ? 1 : 0;
  }
  return n;
}

std::uint64_t MemoryRegion::LiveBytes(AllocationKind kind, AllocationOwner owner) const {
  std::uint64_t n = 0;
  if (kind == AllocationKind::Pool) {
    for (const auto& [addr, b] : poolBlocks_) n += b.Owner == owner ? b.Size : 0;
  } else {
    for (const auto& [addr, b] : pageBlocks_) n += b.Owner == owner ? b.Pages * kPageSize : 0;
  }
  return n;
}

std::vector<Allocation> MemoryRegion::LiveAllocations() const {
  std::vector<Allocation> all;
  for (const auto& [addr, b] : poolBlocks_)
    all.push_back({addr, b.Size, AllocationKind::Pool, b.Owner, b.MemoryType});
  for (const auto& [addr, b] : pageBlocks_)
    all.push_back({addr, b.Pages * kPageSize, AllocationKind::Pages, b.Owner, b.MemoryType});
  std::sort(all.begin(), all.end(), [](const Allocation& a, const Allocation& b) { return a.Address < b.Address; });
  return all;
}

std::optional<Allocation> MemoryRegion::FindAllocation(std::uint64_t address) const {
  auto pool = poolBlocks_.upper_bound(address);
  if (pool != poolBlocks_.begin()) {
    --pool;
    const PoolBlock& b = pool->second;
    if (address >= pool->first && address - pool->first < std::max<std::uint64_t>(b.Size, 1)) {
      return Allocation{pool->first, b.Size, AllocationKind::Pool, b.Owner, b.MemoryType};
    }
  }
  auto pages = pageBlocks_.upper_bound(address);
  if (pages != pageBlocks_.begin()) {
    --pages;
    const PageBlock& b = pages->second;
    if (address - pages->first < b.Pages * kPageSize) {
      return Allocation{pages->first, b.Pages * kPageSize, AllocationKind::Pages, b.Owner, b.MemoryType};
    }
  }
  return std::nullopt;
}

std::uint64_t MemoryRegion::FreePageCount() const {
  std::uint64_t n = 0;
  for (const auto& [first, count] : freePages_) n += count;
  return n;
}

std::size_t MemoryRegion::CheckPoolRedzones() {
  std::size_t damaged = 0;
  for (const auto& [addr, b] : poolBlocks_) {
    if (!RedzonesIntact(addr, b)) {
      char detail[160];
      std::snprintf(detail, sizeof detail, "%s: pool block 0x%llx of %llu bytes was overrun", name_.c_str(),
                    static_cast<unsigned long long>(addr), static_cast<unsigned long long>(b.Size));
      Record(MemoryFaultKind::PoolOverrun, addr, detail);
      ++damaged;
    }
  }
  return damaged;
}

std::vector<std::uint8_t> MemoryRegion::Snapshot() const {
  std::vector<std::uint8_t> bytes(size_);
  CopyUnpoisoned(Bytes(), bytes.size(), bytes.data());
  return bytes;
}

void MemoryRegion::ClearFaults() {
  faults_.clear();
  NoteBookkeepingChanged();
}

void MemoryRegion::KeepFreedContents(bool keep) {
  keepFreed_ = keep;
  NoteBookkeepingChanged();
}

}  // namespace sim
