#include "sim/machine/dirty_pages.h"

#include <signal.h>
#include <sys/mman.h>

#include "sim/machine/sim_check.h"

namespace sim {
namespace {

// The live trackers, read by the fault handler (fixed room: it must not allocate).
struct TrackedBlock {
  std::uint64_t Base = 0;
  std::uint64_t Size = 0;
  std::uint8_t* Writable = nullptr;
  std::vector<std::uint32_t>* Changed = nullptr;
};
constexpr std::size_t kMaxTracked = 8;
TrackedBlock gTracked[kMaxTracked];
struct sigaction gPreviousSegv;
bool gHandlerInstalled = false;

// A write to a protected page of a tracked block: the page is noted and made
// writable, and the write runs again. Any other fault goes to the handler
// that was there before (put back, the access faults again and reaches it).
void OnWriteFault(int, siginfo_t* info, void*) {
  const auto address = reinterpret_cast<std::uint64_t>(info->si_addr);
  for (TrackedBlock& t : gTracked) {
    if (t.Writable == nullptr || address < t.Base || address - t.Base >= t.Size) continue;
    const std::uint64_t page = (address - t.Base) / DirtyPages::kPageSize;
    if (t.Writable[page] != 0) break;
    mprotect(reinterpret_cast<void*>(t.Base + page * DirtyPages::kPageSize), DirtyPages::kPageSize,
             PROT_READ | PROT_WRITE);
    t.Writable[page] = 1;
    t.Changed->push_back(static_cast<std::uint32_t>(page));  // capacity reserved: no allocation
    return;
  }
  sigaction(SIGSEGV, &gPreviousSegv, nullptr);
}

void InstallWriteFaultHandler() {
  if (gHandlerInstalled) return;
  struct sigaction action {};
  action.sa_sigaction = OnWriteFault;
  action.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  SIM_CHECK(sigaction(SIGSEGV, &action, &gPreviousSegv) == 0, "the write-fault handler cannot be installed");
  gHandlerInstalled = true;
}

}  // namespace

DirtyPages::DirtyPages(std::uint64_t base, std::uint64_t size)
    : base_(base), size_(size), writable_(size / kPageSize, 0) {
  changed_.reserve(size / kPageSize);
  InstallWriteFaultHandler();
  bool tracked = false;
  for (TrackedBlock& t : gTracked) {
    if (t.Writable == nullptr) {
      t = TrackedBlock{base_, size_, writable_.data(), &changed_};
      tracked = true;
      break;
    }
  }
  SIM_CHECK(tracked, "too many regions with a snapshot");
  mprotect(reinterpret_cast<void*>(base_), size_, PROT_READ);
}

DirtyPages::~DirtyPages() {
  for (TrackedBlock& t : gTracked)
    if (t.Writable == writable_.data()) t = TrackedBlock{};
  mprotect(reinterpret_cast<void*>(base_), size_, PROT_READ | PROT_WRITE);
}

void DirtyPages::Note(std::uint64_t page) {
  if (writable_[page] != 0) return;
  mprotect(reinterpret_cast<void*>(base_ + page * kPageSize), kPageSize, PROT_READ | PROT_WRITE);
  writable_[page] = 1;
  changed_.push_back(static_cast<std::uint32_t>(page));
}

void DirtyPages::ProtectAgain() {
  for (std::uint32_t page : changed_) {
    mprotect(reinterpret_cast<void*>(base_ + std::uint64_t{page} * kPageSize), kPageSize, PROT_READ);
    writable_[page] = 0;
  }
  changed_.clear();
}

}  // namespace sim
