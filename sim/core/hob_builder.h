// Builds the hand-off block list the boot phase leaves for the DXE and SMM
// drivers: the phase hand-off HOB first, then GUID extension HOBs with any
// data (lengths padded to 8 bytes), then the end-of-list HOB.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/machine/memory_region.h"
#include "uefi/hob.h"

namespace sim {

// The NvStoreHob: where the non-volatile store areas lie in flash.
inline constexpr EFI_GUID kNvStoreHobGuid = MakeGuid("C0EC00FD-C2F8-4E47-90EF-9C8155285BEC");
inline constexpr std::size_t kNvStoreHobDataSize = 28;
inline constexpr UINT32 kHandoffHobVersion = 0x0009;

// The 28 data bytes of an NvStoreHob.
std::vector<std::uint8_t> NvStoreHobData(std::uint64_t mainAreaAddress, std::uint64_t backupAreaAddress,
                                         std::uint32_t areaSize, std::uint32_t configFlags);

class HobBuilder {
 public:
  // A GUID extension HOB: 24-byte header, then the data, padded with zeros to
  // a multiple of 8. Data of more than 0xFFE0 bytes does not fit a HOB (asserted).
  HobBuilder& AddGuidHob(const EFI_GUID& name, const std::vector<std::uint8_t>& data);
  // A HOB given whole, header included, copied as it is (for lists that are
  // malformed on purpose).
  HobBuilder& AddRawHob(const std::vector<std::uint8_t>& bytes);
  std::size_t Count() const { return hobs_.size(); }

  // The list's bytes as they would lie at address listBase; the hand-off HOB
  // describes [memoryBottom, memoryTop) as the boot phase's memory.
  std::vector<std::uint8_t> Compose(std::uint64_t listBase, std::uint64_t memoryBottom,
                                    std::uint64_t memoryTop) const;
  // Places the list in a platform block of the region and returns its start.
  void* Build(MemoryRegion& memory) const;

 private:
  std::vector<std::vector<std::uint8_t>> hobs_;
};

}  // namespace sim
