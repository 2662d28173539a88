// Which pages of a block of memory have been written since a point in time.
// While a tracker lives, the block's pages are write-protected; the first
// write to a page faults, the fault handler notes the page and makes it
// writable, and the write runs again. Code that writes the block knowingly
// (the allocators) notes its pages itself first and costs no fault.
//
// The fault handler reads the trackers from a fixed table, so a few may live
// at once and none may move (they cannot be copied or moved).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

class DirtyPages {
 public:
  static constexpr std::uint64_t kPageSize = 4096;

  // Write-protects the whole pages of [base, base + size). Asserts when the
  // table of trackers is full or the fault handler cannot be installed.
  DirtyPages(std::uint64_t base, std::uint64_t size);
  // Stops tracking; every page is writable again.
  ~DirtyPages();
  DirtyPages(const DirtyPages&) = delete;
  DirtyPages& operator=(const DirtyPages&) = delete;

  // Notes the page (an index into the block) as written and lets it be written.
  void Note(std::uint64_t page);
  // The pages written since the tracker was made or last protected again,
  // in the order noted.
  const std::vector<std::uint32_t>& Changed() const { return changed_; }
  // Protects the noted pages again and forgets them.
  void ProtectAgain();

 private:
  std::uint64_t base_;
  std::uint64_t size_;
  std::vector<std::uint8_t> writable_;  // per page
  // Room for every page is reserved: the fault handler must not allocate.
  std::vector<std::uint32_t> changed_;
};

}  // namespace sim
