// The firmware image itself on the simulated board: loaded and relocated by
// this folder's loader, its entry point called with the platform's tables,
// and then spoken to through the communication buffer. Every call between
// the board and the image crosses the firmware calling convention, so a
// table slot or entry without it would show here, and the image writes the
// same store format the host build reads.
#include <gtest/gtest.h>

#include "startup/driver_entry.h"
#include "startup/driver_state.h"
#include "firmware/firmware_files.h"
#include "sim/boot_time/comm_client.h"
#include "sim/platform.h"
#include "uefi/attributes.h"

namespace {

constexpr EFI_GUID kVendorGuid = MakeGuid("6B1F3C2E-8D4A-4F75-9C0B-2E7A5D913C48");
constexpr UINT32 kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

void ReloadFirmware() { firmware_files::LoadedFirmware()->Reload(); }

class FirmwareBoot : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(firmware_files::LoadedFirmware(), nullptr) << firmware_files::kImage << " not loaded";
  }
  static sim::DriverImage Firmware() {
    return {reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(firmware_files::LoadedFirmware()->Entry()), ReloadFirmware};
  }
  static constexpr sim::DriverImage kHostDriver{DriverEntry, ResetDriverState};
};

std::vector<std::uint8_t> Read(sim::CommClient& client, const std::u16string& name, EFI_STATUS* status,
                               UINT32* attributes) {
  std::vector<std::uint8_t> data;
  sim::CommReply reply = client.GetVariable(name, kVendorGuid, attributes, &data, 4096);
  EXPECT_TRUE(reply.Answered);
  *status = reply.Status;
  return data;
}

TEST_F(FirmwareBoot, Image_StartsAndServesVariablesAcrossReboots) {
  sim::Platform platform;
  sim::CommClient client{platform};
  // The loaded image's own entry, not the host build's.
  ASSERT_NE(reinterpret_cast<void*>(Firmware().Entry), reinterpret_cast<void*>(kHostDriver.Entry));
  ASSERT_EQ(platform.Boot(Firmware()), EFI_SUCCESS);

  const std::vector<std::uint8_t> data = {0x10, 0x20, 0x30, 0x40, 0x50};
  sim::CommReply set = client.SetVariable(u"FirmwareImage", kVendorGuid, kNvBsRt, data);
  ASSERT_TRUE(set.Answered);
  EXPECT_EQ(set.Status, EFI_SUCCESS);
  sim::CommReply other = client.SetVariable(u"Gone", kVendorGuid, kNvBsRt, {1});
  EXPECT_EQ(other.Status, EFI_SUCCESS);
  EXPECT_EQ(client.SetVariable(u"Gone", kVendorGuid, 0, {}).Status, EFI_SUCCESS);

  // A reboot lays the image out afresh; what it wrote is on the flash.
  ASSERT_EQ(platform.Boot(Firmware()), EFI_SUCCESS);
  EFI_STATUS status = EFI_NOT_STARTED;
  UINT32 attributes = 0;
  EXPECT_EQ(Read(client, u"FirmwareImage", &status, &attributes), data);
  EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_EQ(attributes, kNvBsRt);
  Read(client, u"Gone", &status, &attributes);
  EXPECT_EQ(status, EFI_NOT_FOUND);
  EXPECT_TRUE(platform.Flash().Violations().empty()) << sim::DescribeViolations(platform.Flash().Violations());
  for (const auto& f : platform.MemoryFaults()) ADD_FAILURE() << "memory fault at 0x" << std::hex << f.Address;
}

// The image and the host build share the store: each reads what the other wrote.
TEST_F(FirmwareBoot, ImageAndHostBuild_ReadEachOthersStore) {
  sim::Platform platform;
  sim::CommClient client{platform};
  ASSERT_EQ(platform.Boot(Firmware()), EFI_SUCCESS);
  EXPECT_EQ(client.SetVariable(u"FromImage", kVendorGuid, kNvBsRt, {0xA1, 0xA2}).Status, EFI_SUCCESS);

  ASSERT_EQ(platform.Boot(kHostDriver), EFI_SUCCESS);
  EFI_STATUS status = EFI_NOT_STARTED;
  UINT32 attributes = 0;
  EXPECT_EQ(Read(client, u"FromImage", &status, &attributes), (std::vector<std::uint8_t>{0xA1, 0xA2}));
  EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_EQ(client.SetVariable(u"FromHost", kVendorGuid, kNvBsRt, {0xB1}).Status, EFI_SUCCESS);

  ASSERT_EQ(platform.Boot(Firmware()), EFI_SUCCESS);
  EXPECT_EQ(Read(client, u"FromHost", &status, &attributes), (std::vector<std::uint8_t>{0xB1}));
  EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_EQ(Read(client, u"FromImage", &status, &attributes), (std::vector<std::uint8_t>{0xA1, 0xA2}));
  EXPECT_EQ(status, EFI_SUCCESS);
}

}  // namespace
