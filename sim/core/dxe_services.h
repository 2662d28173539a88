// The DXE services table of the simulated machine. Only
// GetMemorySpaceDescriptor is served, over a memory-space map of ranges with
// their GCD types (the flash window as memory-mapped I/O, the machine's
// memory regions as system memory); the other slots are unexpected.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/machine/saved_state.h"
#include "sim/machine/memory_region.h"
#include "uefi/dxe_services.h"

namespace sim {

// Memory attribute bits of the UEFI memory map used in the descriptors.
inline constexpr UINT64 kEfiMemoryUc = 0x0000000000000001ULL;
inline constexpr UINT64 kEfiMemoryWb = 0x0000000000000008ULL;
inline constexpr UINT64 kEfiMemoryRuntime = 0x8000000000000000ULL;

struct MemorySpaceRange {
  std::uint64_t Base;
  std::uint64_t Length;
  EFI_GCD_MEMORY_TYPE Type;
  std::uint64_t Capabilities;
  std::uint64_t Attributes;
};

class DxeServices {
 public:
  // The table lives in boot-services memory, which must outlive it.
  explicit DxeServices(MemoryRegion& memory);
  ~DxeServices();
  DxeServices(const DxeServices&) = delete;
  DxeServices& operator=(const DxeServices&) = delete;

  // For machine snapshots: every member that can change after construction
  // (all but the references and the static route; a new member joins the list).
  SIM_SAVED_STATE(s.table_, s.map_, s.lookups_)

  static DxeServices* Active() { return active_; }
  DXE_SERVICES* Table() const { return table_; }

  // Ranges must not overlap (asserted); the map needs no order.
  void AddRange(const MemorySpaceRange& range);
  const std::vector<MemorySpaceRange>& Map() const { return map_; }
  std::size_t LookupCount() const { return lookups_; }

  //   EFI_SUCCESS            the descriptor of the range that holds the address
  //   EFI_INVALID_PARAMETER  no descriptor pointer
  //   EFI_NOT_FOUND          no range holds the address
  EFI_STATUS GetMemorySpaceDescriptor(EFI_PHYSICAL_ADDRESS base, EFI_GCD_MEMORY_SPACE_DESCRIPTOR* descriptor);

 private:
  static DxeServices* active_;
  MemoryRegion& memory_;
  DXE_SERVICES* table_ = nullptr;
  std::vector<MemorySpaceRange> map_;
  std::size_t lookups_ = 0;
};

}  // namespace sim
