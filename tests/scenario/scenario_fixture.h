// Whole boots of the driver on the simulated platform, spoken to only
// through the communication buffer, as the boot-time half and the OS do.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "startup/driver_entry.h"
#include "startup/driver_state.h"
#include "sim/boot_time/comm_client.h"
#include "sim/platform.h"
#include "support/boot_time_copies.h"

inline constexpr EFI_GUID kGlobalGuid = MakeGuid("8BE4DF61-93CA-11D2-AA0D-00E098032B8C");
inline constexpr EFI_GUID kVendorGuid = MakeGuid("3C8D0E1A-5B7F-4A62-9E31-7D4C2B8A9F10");
inline constexpr sim::DriverImage kDriver{DriverEntry, ResetDriverState};

using Bytes = std::vector<std::uint8_t>;

class ScenarioTest : public ::testing::Test {
 protected:
  EFI_STATUS Boot() { return platform.Boot(kDriver); }
  void TearDown() override {
    if (platform.HasMachine()) {
      for (const auto& f : platform.MemoryFaults()) ADD_FAILURE() << "memory fault at 0x" << std::hex << f.Address;
    }
    EXPECT_TRUE(platform.Flash().Violations().empty()) << sim::DescribeViolations(platform.Flash().Violations());
  }

  EFI_STATUS Set(const std::u16string& name, const EFI_GUID& guid, UINT32 attributes, const Bytes& data) {
    sim::CommReply reply = client.SetVariable(name, guid, attributes, data);
    EXPECT_TRUE(reply.Answered);
    ExpectCopiesCurrent();
    return reply.Status;
  }
  // After every request, whatever it answered, the boot-time half serves
  // from images equal to the driver's.
  void ExpectCopiesCurrent() {
    if (!platform.HasMachine()) return;
    const sim::BootTimeHalf& half = platform.BootHalf();
    EXPECT_EQ(store_model::BootTimeCopiesDiffer(half.NvImage(), half.NvImageSize(), half.VolatileImage(),
                                                half.VolatileImageSize()),
              "");
  }
  // The data of a variable, or the status when it cannot be read.
  struct Read {
    EFI_STATUS Status;
    UINT32 Attributes;
    Bytes Data;
  };
  Read Get(const std::u16string& name, const EFI_GUID& guid) {
    Read r{EFI_NOT_STARTED, 0, {}};
    sim::CommReply reply = client.GetVariable(name, guid, &r.Attributes, &r.Data, 4096);
    EXPECT_TRUE(reply.Answered);
    r.Status = reply.Status;
    return r;
  }
  // Every (name, GUID) in enumeration order.
  std::vector<std::pair<std::u16string, EFI_GUID>> List() {
    std::vector<std::pair<std::u16string, EFI_GUID>> names;
    std::u16string name;
    EFI_GUID guid{};
    for (int guard = 0; guard < 10000; ++guard) {
      sim::CommReply reply = client.GetNextVariableName(&name, &guid);
      if (reply.Status != EFI_SUCCESS) {
        EXPECT_EQ(reply.Status, EFI_NOT_FOUND);
        return names;
      }
      names.emplace_back(name, guid);
    }
    ADD_FAILURE() << "enumeration does not end";
    return names;
  }
  bool Has(const std::u16string& name, const EFI_GUID& guid) {
    for (const auto& [n, g] : List())
      if (n == name && g == guid) return true;
    return false;
  }

  sim::Platform platform;
  sim::CommClient client{platform};
};
