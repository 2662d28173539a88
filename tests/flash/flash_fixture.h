// A booted simulated machine with the driver's environment, a scratch pool
// and direct access to the flash device, for tests of the flash layer.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "startup/driver_state.h"
#include "support/scoped_phase.h"
#include "core/smm_environment.h"
#include "flash/flash_interface.h"
#include "flash/scratch_pool.h"
#include "sim/platform.h"
#include "sim/flash/store_area_format.h"
#include "support/smm_entry.h"

// Boots a simulated machine for each test and hands out its flash device, a pool of three scratch
// buffers and helpers that reach the flash array directly. Boot runs first and leaves the report
// log empty; OpenShadow then points the global flash store at an area and returns its memory
// image. Every test also fails at teardown if the simulator recorded a flash rule violation or a
// memory fault.
class FlashFixture : public ::testing::Test {
 protected:
  static constexpr UINT32 kScratchEach = 0x40000;

  static EFI_STATUS EFIAPI Entry(EFI_HANDLE image, EFI_SYSTEM_TABLE* st) {
    return store_model::EnvironmentOnlyEntry(image, st);
  }

  void SetUp() override { Boot(); }

  void Boot() {
    ASSERT_EQ(platform.Boot({Entry, ResetDriverState}), EFI_SUCCESS);
    device = platform.FlashService().Device();
    UINT8* pool = AllocateSmramPages(3 * kScratchEach);
    ASSERT_NE(pool, nullptr);
    SetScratchPool(pool, 3 * kScratchEach);
    // Drops the codes reported while booting, so that tests can compare report counts with exact
    // numbers.
    platform.Codes().Clear();
  }

  void TearDown() override {
    EXPECT_TRUE(platform.Flash().Violations().empty()) << sim::DescribeViolations(platform.Flash().Violations());
    EXPECT_TRUE(platform.MemoryFaults().empty());
  }

  UINT64 Base() { return platform.Flash().Base(); }
  const UINT8* FlashAt(UINT64 address) { return platform.Flash().Bytes().data() + (address - Base()); }
  void FillFlash(UINT64 address, UINTN size, UINT8 value) {
    // Goes past the device: no call is counted, bits can change from 0 to 1 without an erase, and
    // a shadow that is already open does not follow.
    std::memset(platform.Flash().MutableBytes().data() + (address - Base()), value, size);
  }
  void PutFlash(UINT64 address, const std::vector<UINT8>& bytes) {
    std::memcpy(platform.Flash().MutableBytes().data() + (address - Base()), bytes.data(), bytes.size());
  }

  // The flash store over an area: a shadow image loaded from flash.
  UINT8* OpenShadow(UINT64 mainArea, UINT64 backupArea, UINTN size) {
    UINT8* image = AllocateSmramPages(size);
    // ASSERT_NE cannot be used in a function that returns a value, so a failed allocation is
    // recorded but does not stop here.
    EXPECT_NE(image, nullptr);
    gFlashStore.Device = device;
    gFlashStore.MainArea = mainArea;
    gFlashStore.BackupArea = backupArea;
    // Added to an image pointer, this gives the flash address. It is signed because the image may
    // lie above the area: area 0x1000 and image 0x3000 give -0x2000.
    gFlashStore.ShadowOffset = static_cast<INT64>(mainArea - reinterpret_cast<UINT64>(image));
    gFlashStoreState.AreaSize = size;
    std::memcpy(image, FlashAt(mainArea), size);
    return image;
  }
  FlashInterface* Ops() { return &gFlashStore.Ops; }
  // The shadow shows exactly what the current area of the flash holds.
  ::testing::AssertionResult ShadowMatchesFlash(const UINT8* image, UINTN size) {
    // Takes the area from the store rather than from the caller, so the comparison follows the
    // store if its main area changes.
    const UINT8* flash = FlashAt(gFlashStore.MainArea);
    for (UINTN i = 0; i < size; ++i)
      if (image[i] != flash[i])
        return ::testing::AssertionFailure() << "shadow differs from flash at offset 0x" << std::hex << i;
    return ::testing::AssertionSuccess();
  }
  std::size_t FlashFailureReports() { return platform.Codes().Count(0x80000002, 0x00051008); }
  std::uint64_t Calls(sim::FlashOp op) { return platform.Flash().Counters().CallsOf(op); }

  sim::Platform platform;
  FlashDevice* device = nullptr;
};
