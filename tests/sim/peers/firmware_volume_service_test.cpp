// The firmware volumes of the machine: FV2 handles in the boot-services
// database and ReadSection in both its allocating and caller-buffer forms.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sim/platform.h"
#include "sim/machine/unexpected_call.h"

namespace sim {
namespace {

constexpr EFI_GUID kOtherFile = MakeGuid("0F0E0D0C-0B0A-4908-8706-050403020100");

// Neighbouring bytes differ by 7 modulo 256, and the values repeat only after 256 bytes, so
// shifted data does not match. Pattern(9, 2) begins 2, 9, 16.
std::vector<std::uint8_t> Pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + 7 * i);
  return out;
}

class FirmwareVolumeTest : public testing::Test {
 protected:
  // The volumes go into the configuration before BuildMachine, which installs them. The boot
  // services pointer is fetched again afterwards because it belongs to the machine just built.
  void Build(std::vector<FirmwareVolumeConfig> volumes) {
    platform_.Config().FirmwareVolumes = std::move(volumes);
    platform_.BuildMachine();
    bs_ = platform_.SystemTable()->BootServices;
  }
  // The handles carrying FV2, as a driver finds them.
  std::vector<EFI_HANDLE> Fv2Handles(EFI_STATUS* status) {
    // A local copy is passed because the service takes a non-const GUID pointer.
    EFI_GUID guid = kFirmwareVolume2ProtocolGuid;
    UINTN count = 0;
    EFI_HANDLE* handles = nullptr;
    *status = bs_->LocateHandleBuffer(ByProtocol, &guid, nullptr, &count, &handles);
    // When nothing is found, count is 0 and handles is null, which makes an empty vector.
    std::vector<EFI_HANDLE> out(handles, handles + count);
    // The handle buffer is the caller's to free; leaving it would upset the pool counts that the
    // tests compare.
    if (handles != nullptr) bs_->FreePool(handles);
    return out;
  }
  Fv2Protocol* Fv2On(EFI_HANDLE handle) {
    EFI_GUID guid = kFirmwareVolume2ProtocolGuid;
    VOID* p = nullptr;
    // Null means that the handle does not carry the protocol.
    return bs_->HandleProtocol(handle, &guid, &p) == EFI_SUCCESS ? static_cast<Fv2Protocol*>(p) : nullptr;
  }
  // Tests take this count before and after their calls, so a block left behind or freed wrongly
  // shows as a difference.
  std::size_t LivePool() const { return platform_.BootMemory().LiveCount(AllocationKind::Pool); }

  Platform platform_;
  EFI_BOOT_SERVICES* bs_ = nullptr;
};

TEST_F(FirmwareVolumeTest, NoVolumes_LocateHandleBufferFindsNone) {
  Build({});
  // Starts as success so that the expected EFI_NOT_FOUND must come from the call.
  EFI_STATUS status = EFI_SUCCESS;
  EXPECT_TRUE(Fv2Handles(&status).empty());
  EXPECT_EQ(status, EFI_NOT_FOUND);
}

TEST_F(FirmwareVolumeTest, ReadSectionAllocating_FileOnSecondHandle_FoundOnlyThereInBootPool) {
  const std::vector<std::uint8_t> image = Pattern(300, 1);
  // The first volume has no files, so a search has to go past a failing handle to reach the
  // second.
  Build({FirmwareVolumeConfig{}, DefaultsVolume(image)});
  EFI_STATUS status = EFI_NOT_STARTED;
  std::vector<EFI_HANDLE> handles = Fv2Handles(&status);
  ASSERT_EQ(status, EFI_SUCCESS);
  ASSERT_EQ(handles.size(), 2u);
  EXPECT_EQ(handles[1], platform_.Volumes().Handle(1));

  // Taken after Fv2Handles has freed its buffer, so the one extra block counted later is the
  // section.
  const std::size_t before = LivePool();
  std::vector<EFI_STATUS> results;
  VOID* found = nullptr;
  UINTN foundSize = 0;
  for (EFI_HANDLE h : handles) {
    Fv2Protocol* fv = Fv2On(h);
    ASSERT_NE(fv, nullptr);
    // A null buffer asks ReadSection to allocate. It is reset for each handle, so the check after
    // a failure sees what that call did.
    VOID* buffer = nullptr;
    UINTN size = 0;
    // Starts with all bits set, so the zero expected on success must have been written by the
    // service.
    UINT32 auth = 0xFFFFFFFF;
    results.push_back(fv->ReadSection(fv, &kDefaultsFileGuid, EFI_SECTION_RAW, 0, &buffer, &size, &auth));
    if (results.back() == EFI_SUCCESS) {
      found = buffer;
      foundSize = size;
      EXPECT_EQ(auth, 0u);
    } else {
      EXPECT_EQ(buffer, nullptr) << "a failed read leaves *Buffer alone";
    }
  }
  EXPECT_EQ(results, (std::vector<EFI_STATUS>{EFI_NOT_FOUND, EFI_SUCCESS}));
  ASSERT_NE(found, nullptr);
  ASSERT_EQ(foundSize, image.size());
  EXPECT_EQ(std::memcmp(found, image.data(), image.size()), 0);
  // The block must start at the returned address and be owned by the caller as boot-services data,
  // which is why FreePool on it succeeds below.
  auto block = platform_.BootMemory().FindAllocation(reinterpret_cast<std::uint64_t>(found));
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(block->Owner, AllocationOwner::Caller);
  EXPECT_EQ(block->MemoryType, EfiBootServicesData);
  EXPECT_EQ(LivePool(), before + 1);
  EXPECT_EQ(bs_->FreePool(found), EFI_SUCCESS);
  EXPECT_EQ(LivePool(), before);

  const auto& calls = platform_.Volumes().ReadSectionCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].Volume, 1u);
  EXPECT_TRUE(calls[1].Allocating);
  EXPECT_EQ(calls[1].SectionType, EFI_SECTION_RAW);
}

TEST_F(FirmwareVolumeTest, ReadSection_SectionSelection_TypeAndInstance) {
  FirmwareVolumeConfig volume;
  // The sections are 8, 9 and 10 bytes long, so the size alone tells which one was returned.
  volume.Files.push_back({kOtherFile, {{0x10, Pattern(8, 1)}, {EFI_SECTION_RAW, Pattern(9, 2)},
                                       {EFI_SECTION_RAW, Pattern(10, 3)}}});
  Build({volume});
  Fv2Protocol* fv = platform_.Volumes().Protocol(0);
  // Instances count from 0 among the sections of the requested type. Raw instance 1 is therefore
  // the 10-byte section, while instance 1 of any type is the second section of the file, with 9
  // bytes.
  struct Case {
    const char* what;
    EFI_GUID file;
    UINT8 type;
    UINTN instance;
    EFI_STATUS status;
    std::size_t size;
  } cases[] = {
      {"first raw section", kOtherFile, EFI_SECTION_RAW, 0, EFI_SUCCESS, 9},
      {"second raw section", kOtherFile, EFI_SECTION_RAW, 1, EFI_SUCCESS, 10},
      {"no third raw section", kOtherFile, EFI_SECTION_RAW, 2, EFI_NOT_FOUND, 0},
      {"any type counts every section", kOtherFile, kEfiSectionAll, 1, EFI_SUCCESS, 9},
      {"a type the file lacks", kOtherFile, 0x15, 0, EFI_NOT_FOUND, 0},
      {"unknown file", kDefaultsFileGuid, EFI_SECTION_RAW, 0, EFI_NOT_FOUND, 0},
  };
  const std::size_t before = LivePool();
  for (const Case& c : cases) {
    VOID* buffer = nullptr;
    UINTN size = 0;
    UINT32 auth = 0;
    EXPECT_EQ(fv->ReadSection(fv, &c.file, c.type, c.instance, &buffer, &size, &auth), c.status) << c.what;
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(size, c.size) << c.what;
      // Each successful case allocates a buffer. Freeing it here lets the final count show that
      // the failing cases allocated nothing.
      bs_->FreePool(buffer);
    }
  }
  EXPECT_EQ(LivePool(), before);
}

TEST_F(FirmwareVolumeTest, ReadSectionCallerBuffer_TooSmall_TruncatesAndWarns) {
  const std::vector<std::uint8_t> image = Pattern(64, 9);
  Build({DefaultsVolume(image)});
  Fv2Protocol* fv = platform_.Volumes().Protocol(0);
  // The filler 0xEE shows overruns: the image byte at offset 16 is 9 + 7 * 16 = 121, or 0x79, so
  // one byte copied too many would be noticed.
  std::vector<std::uint8_t> area(80, 0xEE);
  // A non-null buffer selects the caller-buffer form, in which size is the room on entry and the
  // section's full length on return.
  VOID* buffer = area.data();
  UINTN size = 16;
  UINT32 auth = 0;
  EXPECT_EQ(fv->ReadSection(fv, &kDefaultsFileGuid, EFI_SECTION_RAW, 0, &buffer, &size, &auth),
            kEfiWarnBufferTooSmall);
  EXPECT_EQ(buffer, area.data());
  EXPECT_EQ(size, image.size()) << "the section's size comes back";
  EXPECT_TRUE(std::equal(image.begin(), image.begin() + 16, area.begin()));
  EXPECT_EQ(area[16], 0xEE) << "nothing beyond the caller's size is written";

  // The size has to be set again, since the call before replaced it with 64. At 80 the room
  // exceeds the section, and the result must shrink back to 64.
  size = area.size();
  EXPECT_EQ(fv->ReadSection(fv, &kDefaultsFileGuid, EFI_SECTION_RAW, 0, &buffer, &size, &auth), EFI_SUCCESS);
  EXPECT_EQ(size, image.size());
  EXPECT_TRUE(std::equal(image.begin(), image.end(), area.begin()));
  EXPECT_EQ(area[64], 0xEE);
}

TEST_F(FirmwareVolumeTest, ReadSection_ConfiguredFailureOrMissingArgument_NothingAllocated) {
  FirmwareVolumeConfig failing = DefaultsVolume(Pattern(32, 4));
  failing.ReadSectionFailure = EFI_DEVICE_ERROR;
  Build({failing});
  Fv2Protocol* fv = platform_.Volumes().Protocol(0);
  const std::size_t before = LivePool();
  VOID* buffer = nullptr;
  UINTN size = 0;
  UINT32 auth = 0;
  EXPECT_EQ(fv->ReadSection(fv, &kDefaultsFileGuid, EFI_SECTION_RAW, 0, &buffer, &size, &auth), EFI_DEVICE_ERROR);
  EXPECT_EQ(buffer, nullptr);
  // The failure is lifted on the live volume without a rebuild. Otherwise the device error could
  // hide the argument checks that follow.
  platform_.Volumes().Volume(0).ReadSectionFailure = EFI_SUCCESS;
  EXPECT_EQ(fv->ReadSection(fv, nullptr, EFI_SECTION_RAW, 0, &buffer, &size, &auth), EFI_INVALID_PARAMETER);
  EXPECT_EQ(fv->ReadSection(fv, &kDefaultsFileGuid, EFI_SECTION_RAW, 0, &buffer, nullptr, &auth),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(fv->ReadSection(fv, &kDefaultsFileGuid, EFI_SECTION_RAW, 0, &buffer, &size, nullptr),
            EFI_INVALID_PARAMETER);
  // The copy has the same function pointers and contents but another address, and the service
  // refuses it, so a volume is recognised by where its table lies.
  Fv2Protocol copy = *fv;  // a table that is not one of the machine's volumes
  EXPECT_EQ(fv->ReadSection(&copy, &kDefaultsFileGuid, EFI_SECTION_RAW, 0, &buffer, &size, &auth),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(LivePool(), before);
}

TEST_F(FirmwareVolumeTest, Rebuild_InstallsTheConfiguredVolumesAgain_OtherSlotsUnexpected) {
  Build({DefaultsVolume(Pattern(4, 0))});
  platform_.Config().FirmwareVolumes.push_back(FirmwareVolumeConfig{});
  // BuildMachine is called directly because Build would replace the volume list instead of
  // extending it. That is also why bs_ is refreshed by hand.
  platform_.BuildMachine();
  bs_ = platform_.SystemTable()->BootServices;
  EFI_STATUS status = EFI_NOT_STARTED;
  EXPECT_EQ(Fv2Handles(&status).size(), 2u);
  Fv2Protocol* fv = platform_.Volumes().Protocol(0);
  EXPECT_TRUE(platform_.BootMemory().Contains(fv));
  // The log is shared outside the fixture, so earlier entries are dropped before exactly one is
  // expected.
  ClearUnexpectedCalls();
  UINT64 attributes = 0;
  // A slot the simulation does not serve returns EFI_UNSUPPORTED and logs its name.
  EXPECT_EQ(fv->GetVolumeAttributes(fv, &attributes), EFI_UNSUPPORTED);
  ASSERT_EQ(UnexpectedCalls().size(), 1u);
  EXPECT_EQ(UnexpectedCalls()[0], "Fv2.GetVolumeAttributes");
}

}  // namespace
}  // namespace sim
