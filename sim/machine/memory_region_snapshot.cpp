// The snapshot part of a memory region: the bytes and bookkeeping kept, the
// pages written since (DirtyPages), and the way back.

#include <algorithm>
#include <cstring>
#include <optional>

#include "sim/machine/dirty_pages.h"
#include "sim/machine/memory_region.h"
#include "sim/machine/poison.h"
#include "sim/machine/sim_check.h"

namespace sim {

static_assert(DirtyPages::kPageSize == MemoryRegion::kPageSize);

// What a snapshot keeps: the bytes apart from the bookkeeping, and the pages
// that may differ from them (writable since the snapshot or its last restore).
struct MemoryRegion::SavedPages {
  std::vector<std::uint8_t> Bytes;
  decltype(SavedCopy(StateOf(std::declval<const MemoryRegion&>()))) State;
  // Made last: from then on the region's pages are write-protected.
  std::optional<DirtyPages> Written;
  // Per page: an allocator changed its poison since the last restore.
  std::vector<std::uint8_t> Repoison;
  // An allocator, a fault or a setting changed the bookkeeping since then.
  bool BookkeepingChanged = false;
};

void MemoryRegion::SavedPagesDeleter::operator()(SavedPages* saved) const { delete saved; }

void MemoryRegion::NoteBookkeepingChanged() {
  if (snapshot_ != nullptr) snapshot_->BookkeepingChanged = true;
}

void MemoryRegion::Touch(std::uint64_t address, std::uint64_t size) {
  if (snapshot_ == nullptr || size == 0) return;
  SavedPages& saved = *snapshot_;
  saved.BookkeepingChanged = true;
  const std::uint64_t first = (address - base_) / kPageSize;
  const std::uint64_t last = (address - base_ + size - 1) / kPageSize;
  for (std::uint64_t page = first; page <= last; ++page) {
    saved.Repoison[page] = 1;
    saved.Written->Note(page);
  }
}

void MemoryRegion::RepoisonPages(std::uint64_t address, std::uint64_t size) const {
#ifdef SIM_ASAN
  const std::uint64_t end = address + size;
  Poison(address, size);
  // The live blocks that reach into the range, from the last one that starts
  // before its end downwards: blocks do not overlap, so the walk stops at the
  // first that ends before the range.
  for (auto it = poolBlocks_.lower_bound(end); it != poolBlocks_.begin();) {
    --it;
    const PoolBlock& b = it->second;
    if (b.Start + b.Span <= address) break;
    const std::uint64_t from = std::max(it->first, address);
    const std::uint64_t to = std::min(it->first + b.Size, end);
    if (from < to) Unpoison(from, to - from);
  }
  for (auto it = pageBlocks_.lower_bound(end); it != pageBlocks_.begin();) {
    --it;
    if (it->first + it->second.Pages * kPageSize <= address) break;
    const std::uint64_t from = std::max(it->first, address);
    const std::uint64_t to = std::min(it->first + it->second.Pages * kPageSize, end);
    Unpoison(from, to - from);
  }
#else
  (void)address;
  (void)size;
#endif
}

void MemoryRegion::TakeSnapshot() {
  DropSnapshot();
  std::unique_ptr<SavedPages, SavedPagesDeleter> saved(new SavedPages);
  saved->Bytes.resize(size_);
  Unpoison(base_, size_);
  std::memcpy(saved->Bytes.data(), Bytes(), size_);
  RepoisonPages(base_, size_);
  saved->State = SavedCopy(StateOf(*this));
  saved->Repoison.assign(size_ / kPageSize, 0);
  saved->Written.emplace(base_, size_);
  snapshot_ = std::move(saved);
}

void MemoryRegion::RestoreSnapshot() {
  SIM_CHECK(snapshot_ != nullptr, "RestoreSnapshot without a snapshot");
  if (snapshot_ == nullptr) return;
  SavedPages& saved = *snapshot_;
  if (saved.BookkeepingChanged) RestoreMembers(StateOf(*this), saved.State);
  saved.BookkeepingChanged = false;
  for (std::uint32_t page : saved.Written->Changed()) {
    const std::uint64_t offset = std::uint64_t{page} * kPageSize;
    CopyPageRaw(Bytes() + offset, saved.Bytes.data() + offset, kPageSize);
    if (saved.Repoison[page] != 0 || !kRawCopyKeepsPoison) RepoisonPages(base_ + offset, kPageSize);
    saved.Repoison[page] = 0;
  }
  if (saved.Written->Changed().size() > kHotPageLimit) saved.Written->ProtectAgain();
}

void MemoryRegion::DropSnapshot() { snapshot_.reset(); }

std::size_t MemoryRegion::ChangedPages() const {
  return snapshot_ == nullptr ? 0 : snapshot_->Written->Changed().size();
}

}  // namespace sim
