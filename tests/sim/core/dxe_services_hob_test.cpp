// The DXE memory-space lookup and the HOB list builder.
#include <gtest/gtest.h>

#include <cstring>

#include "sim/core/dxe_services.h"
#include "sim/core/hob_builder.h"
#include "uefi/unaligned.h"

namespace sim {
namespace {

constexpr std::uint64_t kFlashBase = 0xFF800000;
constexpr std::uint64_t kFlashSize = 0x100000;

TEST(DxeServices, GetMemorySpaceDescriptor_FlashWindowAndOutside) {
  MemoryRegion boot("boot-services memory", 1024 * 1024);
  DxeServices dxe(boot);
  dxe.AddRange({kFlashBase, kFlashSize, EfiGcdMemoryTypeMemoryMappedIo, kEfiMemoryUc | kEfiMemoryRuntime,
                kEfiMemoryUc | kEfiMemoryRuntime});
  dxe.AddRange({boot.Base(), boot.Size(), EfiGcdMemoryTypeSystemMemory, kEfiMemoryWb, kEfiMemoryWb});
  DXE_SERVICES* table = dxe.Table();
  ASSERT_EQ(table->Hdr.Signature, DXE_SERVICES_SIGNATURE);

  struct Case {
    std::uint64_t address;
    EFI_STATUS status;
    std::uint64_t base;
    std::uint64_t length;
    EFI_GCD_MEMORY_TYPE type;
  } cases[] = {
      {kFlashBase, EFI_SUCCESS, kFlashBase, kFlashSize, EfiGcdMemoryTypeMemoryMappedIo},
      {kFlashBase + 0x40000, EFI_SUCCESS, kFlashBase, kFlashSize, EfiGcdMemoryTypeMemoryMappedIo},
      {kFlashBase + kFlashSize - 1, EFI_SUCCESS, kFlashBase, kFlashSize, EfiGcdMemoryTypeMemoryMappedIo},
      {kFlashBase + kFlashSize, EFI_NOT_FOUND, 0, 0, EfiGcdMemoryTypeNonExistent},
      {kFlashBase - 1, EFI_NOT_FOUND, 0, 0, EfiGcdMemoryTypeNonExistent},
      {boot.Base() + 0x1234, EFI_SUCCESS, boot.Base(), boot.Size(), EfiGcdMemoryTypeSystemMemory},
  };
  for (const Case& c : cases) {
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR d{};
    EXPECT_EQ(table->GetMemorySpaceDescriptor(c.address, &d), c.status) << std::hex << c.address;
    if (c.status != EFI_SUCCESS) continue;
    EXPECT_EQ(d.BaseAddress, c.base) << std::hex << c.address;
    EXPECT_EQ(d.Length, c.length) << std::hex << c.address;
    EXPECT_EQ(d.GcdMemoryType, c.type) << std::hex << c.address;
  }
  EXPECT_EQ(table->GetMemorySpaceDescriptor(kFlashBase, nullptr), EFI_INVALID_PARAMETER);
}

TEST(HobBuilder, Compose_PhitFirstThenGuidHobsPaddedThenEnd) {
  constexpr EFI_GUID kFirst = MakeGuid("9F7D5E81-252A-40E3-9106-D345255008BC");
  constexpr EFI_GUID kSecond = MakeGuid("AAF32C78-947B-439A-A180-2E144EC37792");
  const std::vector<std::uint8_t> five{1, 2, 3, 4, 5};
  const std::vector<std::uint8_t> sixteen(16, 0xEE);
  HobBuilder builder;
  builder.AddGuidHob(kFirst, five).AddGuidHob(kSecond, sixteen);
  const std::uint64_t listBase = 0x100000;
  std::vector<std::uint8_t> list = builder.Compose(listBase, 0x80000, 0x900000);

  const std::uint8_t* p = list.data();
  EXPECT_EQ(ReadU16(p), EFI_HOB_TYPE_HANDOFF);
  ASSERT_EQ(ReadU16(p + 2), sizeof(EFI_HOB_HANDOFF_INFO_TABLE));
  EXPECT_EQ(ReadU32(p + offsetof(EFI_HOB_HANDOFF_INFO_TABLE, Version)), kHandoffHobVersion);
  EXPECT_EQ(ReadU64(p + offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiMemoryBottom)), 0x80000u);
  EXPECT_EQ(ReadU64(p + offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiMemoryTop)), 0x900000u);
  const std::uint64_t endOfList = ReadU64(p + offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList));
  p += sizeof(EFI_HOB_HANDOFF_INFO_TABLE);

  // 24 + 5 bytes round up to 32; the padding is zero.
  EXPECT_EQ(ReadU16(p), EFI_HOB_TYPE_GUID_EXTENSION);
  ASSERT_EQ(ReadU16(p + 2), 32u);
  EXPECT_TRUE(GuidBytesEqual(p + 8, &kFirst));
  EXPECT_EQ(std::memcmp(p + 24, five.data(), 5), 0);
  EXPECT_EQ(p[29] | p[30] | p[31], 0);
  p += 32;

  EXPECT_EQ(ReadU16(p), EFI_HOB_TYPE_GUID_EXTENSION);
  ASSERT_EQ(ReadU16(p + 2), 40u);
  EXPECT_TRUE(GuidBytesEqual(p + 8, &kSecond));
  EXPECT_EQ(std::memcmp(p + 24, sixteen.data(), 16), 0);
  p += 40;

  EXPECT_EQ(ReadU16(p), EFI_HOB_TYPE_END_OF_HOB_LIST);
  EXPECT_EQ(ReadU16(p + 2), sizeof(EFI_HOB_GENERIC_HEADER));
  EXPECT_EQ(listBase + static_cast<std::uint64_t>(p - list.data()), endOfList);
  EXPECT_EQ(static_cast<std::size_t>(p - list.data()) + 8, list.size());
}

TEST(HobBuilder, Build_ListInBootMemoryWithItsOwnAddresses) {
  MemoryRegion boot("boot-services memory", 1024 * 1024);
  HobBuilder builder;
  builder.AddGuidHob(kNvStoreHobGuid, NvStoreHobData(0xFF800000, 0xFF840000, 0x40000, 0x5));
  auto* list = static_cast<std::uint8_t*>(builder.Build(boot));
  ASSERT_TRUE(boot.Contains(list));
  const std::uint64_t end = ReadU64(list + offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList));
  EXPECT_EQ(end, reinterpret_cast<std::uint64_t>(list) + 56 + 56);
  const std::uint8_t* data = list + 56 + 24;
  EXPECT_EQ(ReadU64(data + 0), 0xFF800000u);
  EXPECT_EQ(ReadU64(data + 8), 0xFF840000u);
  EXPECT_EQ(ReadU32(data + 16), 0x40000u);
  EXPECT_EQ(ReadU32(data + 24), 0x5u);
  EXPECT_EQ(ReadU16(list + 56 + 2), 56u);  // 24 + 28 rounds up to 56
}

TEST(HobBuilder, AddRawHob_CopiedVerbatim) {
  const std::vector<std::uint8_t> raw{0x04, 0x00, 0x05, 0x00, 0, 0, 0, 0};  // a length too short on purpose
  HobBuilder builder;
  builder.AddRawHob(raw);
  std::vector<std::uint8_t> list = builder.Compose(0, 0, 0);
  ASSERT_EQ(list.size(), 56u + 8 + 8);
  EXPECT_TRUE(std::equal(raw.begin(), raw.end(), list.begin() + 56));
  EXPECT_EQ(ReadU16(&list[64]), EFI_HOB_TYPE_END_OF_HOB_LIST);
}

}  // namespace
}  // namespace sim
