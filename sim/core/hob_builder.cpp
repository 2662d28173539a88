#include "sim/core/hob_builder.h"

#include <cstring>

#include "sim/machine/sim_check.h"
#include "uefi/unaligned.h"

namespace sim {

std::vector<std::uint8_t> NvStoreHobData(std::uint64_t mainAreaAddress, std::uint64_t backupAreaAddress,
                                         std::uint32_t areaSize, std::uint32_t configFlags) {
  std::vector<std::uint8_t> data(kNvStoreHobDataSize, 0);
  WriteU64(&data[0], mainAreaAddress);
  WriteU64(&data[8], backupAreaAddress);
  WriteU32(&data[16], areaSize);
  WriteU32(&data[20], 0);
  WriteU32(&data[24], configFlags);
  return data;
}

HobBuilder& HobBuilder::AddGuidHob(const EFI_GUID& name, const std::vector<std::uint8_t>& data) {
  const std::size_t length = (sizeof(EFI_HOB_GUID_TYPE) + data.size() + 7) / 8 * 8;
  SIM_CHECK(length <= 0xFFF8, "GUID HOB data too large for a HOB");
  std::vector<std::uint8_t> hob(length, 0);
  WriteU16(&hob[0], EFI_HOB_TYPE_GUID_EXTENSION);
  WriteU16(&hob[2], static_cast<UINT16>(length));
  std::memcpy(&hob[offsetof(EFI_HOB_GUID_TYPE, Name)], &name, sizeof name);
  if (!data.empty()) std::memcpy(&hob[sizeof(EFI_HOB_GUID_TYPE)], data.data(), data.size());
  hobs_.push_back(std::move(hob));
  return *this;
}

HobBuilder& HobBuilder::AddRawHob(const std::vector<std::uint8_t>& bytes) {
  hobs_.push_back(bytes);
  return *this;
}

std::vector<std::uint8_t> HobBuilder::Compose(std::uint64_t listBase, std::uint64_t memoryBottom,
                                              std::uint64_t memoryTop) const {
  std::size_t total = sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + sizeof(EFI_HOB_GENERIC_HEADER);
  for (const auto& h : hobs_) total += h.size();
  std::vector<std::uint8_t> list(total, 0);

  const std::uint64_t endHob = listBase + total - sizeof(EFI_HOB_GENERIC_HEADER);
  std::uint8_t* phit = list.data();
  WriteU16(phit + offsetof(EFI_HOB_GENERIC_HEADER, HobType), EFI_HOB_TYPE_HANDOFF);
  WriteU16(phit + offsetof(EFI_HOB_GENERIC_HEADER, HobLength), sizeof(EFI_HOB_HANDOFF_INFO_TABLE));
  WriteU32(phit + offsetof(EFI_HOB_HANDOFF_INFO_TABLE, Version), kHandoffHobVersion);
  WriteU32(phit + offsetof(EFI_HOB_HANDOFF_INFO_TABLE, BootMode), 0);  // full configuration
  WriteU64(phit + offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiMemoryTop), memoryTop);
  WriteU64(phit + offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiMemoryBottom), memoryBottom);
  WriteU64(phit + offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiFreeMemoryTop), memoryTop);
  WriteU64(phit + offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiFreeMemoryBottom), listBase + total);
  WriteU64(phit + offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList), endHob);

  std::size_t at = sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  for (const auto& h : hobs_) {
    if (!h.empty()) std::memcpy(&list[at], h.data(), h.size());
    at += h.size();
  }
  WriteU16(&list[at] + offsetof(EFI_HOB_GENERIC_HEADER, HobType), EFI_HOB_TYPE_END_OF_HOB_LIST);
  WriteU16(&list[at] + offsetof(EFI_HOB_GENERIC_HEADER, HobLength), sizeof(EFI_HOB_GENERIC_HEADER));
  return list;
}

void* HobBuilder::Build(MemoryRegion& memory) const {
  std::size_t total = sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + sizeof(EFI_HOB_GENERIC_HEADER);
  for (const auto& h : hobs_) total += h.size();
  void* block = memory.AllocatePlatform(total);
  std::vector<std::uint8_t> bytes =
      Compose(reinterpret_cast<std::uint64_t>(block), memory.Base(), memory.Base() + memory.Size());
  std::memcpy(block, bytes.data(), bytes.size());
  return block;
}

}  // namespace sim
