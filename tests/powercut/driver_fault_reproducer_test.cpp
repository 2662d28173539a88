// A new record whose signature program reports a failure although every byte
// reached the array: the request answers EFI_DEVICE_ERROR and the record is
// complete and live. The next write of the same variable must find it rather
// than add a second head record (which made enumeration list the name twice
// and a reboot bring back the older value).
#include <gtest/gtest.h>

#include "startup/driver_entry.h"
#include "startup/driver_state.h"
#include "powercut/driver_cut_harness.h"
#include "powercut/independent_reader.h"
#include "sim/boot_time/comm_client.h"

namespace powercut {
namespace {

int TimesListed(sim::CommClient& client, const std::u16string& wanted) {
  int n = 0;
  std::u16string name;
  EFI_GUID guid{};
  for (int guard = 0; guard < 100 && client.GetNextVariableName(&name, &guid).Status == EFI_SUCCESS; ++guard)
    n += name == wanted ? 1 : 0;
  return n;
}

constexpr sim::DriverImage kDriver{DriverEntry, ResetDriverState};
constexpr EFI_GUID kVendor = MakeGuid("6F1C2A3B-4D5E-4F60-8172-93A4B5C6D7E8");

TEST(DriverFaultReproducer, SignatureProgramFailsAfterItLanded_NextWriteKeepsOneRecordAndSurvivesReboot) {
  Workload w{"Repro", true, 0x10000, {}};
  DriverCutRunner runner(w);
  sim::Platform p(runner.Config());
  ASSERT_EQ(p.Boot(kDriver), EFI_SUCCESS);
  sim::CommClient client(p);
  // A variable under a new GUID programs its GUID slot (1), the record body
  // with the signature erased (2), then the signature (3): the third program
  // fails with its four bytes applied.
  sim::FlashFault fault;
  fault.Kinds = sim::FlashOpBit(sim::FlashOp::Program);
  fault.Nth = 3;
  fault.Partial = sim::FaultPartial::FirstBytes;
  fault.PartialBytes = 4;
  p.Flash().ArmFault(fault);
  EXPECT_EQ(client.SetVariable(u"Alpha", kVendor, 0x07, {1, 2, 3}).Status, EFI_DEVICE_ERROR);
  ASSERT_EQ(p.Flash().FaultsInjected(), 1u);
  ASSERT_EQ(client.SetVariable(u"Alpha", kVendor, 0x07, {4, 5, 6}).Status, EFI_SUCCESS);

  const StoreView view = ReadStore(p.Flash().Bytes(), 0, true, 0x10000, 0x10000);
  EXPECT_TRUE(view.Problems.empty()) << ::testing::PrintToString(view.Problems);
  std::vector<std::uint8_t> data;
  UINT32 attributes = 0;
  EXPECT_EQ(client.GetVariable(u"Alpha", kVendor, &attributes, &data, 64).Status, EFI_SUCCESS);
  EXPECT_EQ(data, (std::vector<std::uint8_t>{4, 5, 6}));
  EXPECT_EQ(TimesListed(client, u"Alpha"), 1);

  ASSERT_EQ(p.Boot(kDriver), EFI_SUCCESS);
  sim::CommClient after(p);
  data.clear();
  EXPECT_EQ(after.GetVariable(u"Alpha", kVendor, &attributes, &data, 64).Status, EFI_SUCCESS);
  EXPECT_EQ(data, (std::vector<std::uint8_t>{4, 5, 6}));
  EXPECT_EQ(TimesListed(after, u"Alpha"), 1);
}

}  // namespace
}  // namespace powercut
