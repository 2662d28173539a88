// The variable services end to end through the communication buffer:
// create, read, enumerate, update, delete and query, across reboots.
#include <algorithm>

#include "scenario_fixture.h"
#include "sim/peers/defaults_file.h"
#include "sim/peers/firmware_volume_service.h"
#include "sim/boot_time/policy_client.h"

namespace {

class ServicesScenarioTest : public ScenarioTest {};

TEST_F(ServicesScenarioTest, Lifecycle_AcrossReboots) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Alpha", kVendorGuid, 0x07, {1, 2, 3}), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Beta", kVendorGuid, 0x03, Bytes(300, 0xBB)), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Temp", kVendorGuid, 0x06, {9}), EFI_SUCCESS);  // volatile
  ASSERT_EQ(Set(u"Boot0001", kGlobalGuid, 0x07, {0x10, 0x20}), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Alpha", kVendorGuid, 0x07, {4, 5}), EFI_SUCCESS);           // update
  ASSERT_EQ(Set(u"Alpha", kVendorGuid, 0x47, {6}), EFI_SUCCESS);              // append
  ASSERT_EQ(Set(u"Beta", kVendorGuid, 0x03, {}), EFI_SUCCESS);                // delete

  Read alpha = Get(u"Alpha", kVendorGuid);
  EXPECT_EQ(alpha.Status, EFI_SUCCESS);
  EXPECT_EQ(alpha.Data, (Bytes{4, 5, 6}));
  EXPECT_EQ(alpha.Attributes, 0x07u);
  EXPECT_EQ(Get(u"Beta", kVendorGuid).Status, EFI_NOT_FOUND);
  EXPECT_EQ(Get(u"Temp", kVendorGuid).Data, Bytes{9});
  EXPECT_TRUE(Has(u"Boot0001", kGlobalGuid));
  EXPECT_TRUE(Has(u"Temp", kVendorGuid));
  EXPECT_FALSE(Has(u"Beta", kVendorGuid));

  ASSERT_EQ(Boot(), EFI_SUCCESS);  // a reboot over the same flash
  EXPECT_EQ(Get(u"Alpha", kVendorGuid).Data, (Bytes{4, 5, 6}));
  EXPECT_EQ(Get(u"Boot0001", kGlobalGuid).Data, (Bytes{0x10, 0x20}));
  EXPECT_EQ(Get(u"Temp", kVendorGuid).Status, EFI_NOT_FOUND);  // volatile variables do not outlive a boot
  EXPECT_EQ(Get(u"Beta", kVendorGuid).Status, EFI_NOT_FOUND);
  EXPECT_TRUE(Has(u"HwErrRecSupport", kGlobalGuid));
}

TEST_F(ServicesScenarioTest, EnumerationVisitsEveryVariableOnce) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  for (int i = 0; i < 40; ++i) {
    std::u16string name = u"Var" + std::u16string(1, static_cast<char16_t>(u'A' + i % 26)) +
                          std::u16string(1, static_cast<char16_t>(u'0' + i / 26));
    ASSERT_EQ(Set(name, kVendorGuid, i % 3 == 0 ? 0x06 : 0x07, {static_cast<UINT8>(i)}), EFI_SUCCESS);
  }
  auto names = List();
  std::vector<std::u16string> mine;
  for (const auto& [n, g] : names)
    if (g == kVendorGuid) mine.push_back(n);
  EXPECT_EQ(mine.size(), 40u);
  std::sort(mine.begin(), mine.end());
  EXPECT_EQ(std::adjacent_find(mine.begin(), mine.end()), mine.end());
}

TEST_F(ServicesScenarioTest, FullStore_ReclaimKeepsEveryLiveVariable) {
  platform.Config().Store.AreaSize = 0x10000;
  platform.Config().Store.BackupAreaAddress = platform.Config().Store.MainAreaAddress + 0x10000;
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  // Rewriting the same variables many times fills the store with dead
  // records; the write that finds no room compacts it.
  for (int round = 0; round < 60; ++round) {
    for (int v = 0; v < 4; ++v) {
      std::u16string name = u"Cycle" + std::u16string(1, static_cast<char16_t>(u'0' + v));
      ASSERT_EQ(Set(name, kVendorGuid, 0x07, Bytes(500, static_cast<UINT8>(round))), EFI_SUCCESS) << round;
    }
  }
  for (int v = 0; v < 4; ++v) {
    std::u16string name = u"Cycle" + std::u16string(1, static_cast<char16_t>(u'0' + v));
    EXPECT_EQ(Get(name, kVendorGuid).Data, Bytes(500, 59));
  }
  EXPECT_GT(platform.Flash().Counters().TotalErases(), 0u);  // the store was compacted
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_EQ(Get(u"Cycle3", kVendorGuid).Data, Bytes(500, 59));
}

// Another producer's defaults image may store a name in UCS-2 form that the
// driver writes one byte per character: the override and its default are
// still one variable, listed once, before and after a reboot.
TEST_F(ServicesScenarioTest, OverriddenDefaultStoredInUcs2Form_ListedOnce) {
  platform.Config().FirmwareVolumes.push_back(
      sim::DefaultsVolume(sim::BuildDefaultsFile({{u"Timeout", kGlobalGuid, 0x07, {5, 0}, sim::NameForm::Ucs2}}, {})));
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Timeout", kGlobalGuid, 0x07, {9, 0}), EFI_SUCCESS);
  for (int boot = 0; boot < 2; ++boot) {
    SCOPED_TRACE(boot == 0 ? "running" : "after a reboot");
    if (boot == 1) ASSERT_EQ(Boot(), EFI_SUCCESS);
    int listed = 0;
    for (const auto& [n, g] : List()) listed += n == u"Timeout" && g == kGlobalGuid;
    EXPECT_EQ(listed, 1);
    EXPECT_EQ(Get(u"Timeout", kGlobalGuid).Data, (Bytes{9, 0}));
  }
}

TEST_F(ServicesScenarioTest, QueryVariableInfo_BothStores) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  UINT64 max = 0, remaining = 0, maxVar = 0;
  ASSERT_EQ(client.QueryVariableInfo(0x07, &max, &remaining, &maxVar).Status, EFI_SUCCESS);
  EXPECT_EQ(max, platform.Config().Store.AreaSize);
  EXPECT_LT(remaining, max);
  ASSERT_EQ(client.QueryVariableInfo(0x06, &max, &remaining, &maxVar).Status, EFI_SUCCESS);
  EXPECT_EQ(max, 0x10000u);
  EXPECT_EQ(client.QueryVariableInfo(0x01, &max, &remaining, &maxVar).Status, EFI_INVALID_PARAMETER);
}

TEST_F(ServicesScenarioTest, RuntimeNotice_HidesBootServiceOnlyVariables) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  ASSERT_EQ(Set(u"BootOnly", kVendorGuid, 0x03, {1}), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Everywhere", kVendorGuid, 0x07, {2}), EFI_SUCCESS);
  ASSERT_EQ(client.ExitBootServices().Status, EFI_SUCCESS);
  EXPECT_EQ(Get(u"BootOnly", kVendorGuid).Status, EFI_NOT_FOUND);
  EXPECT_EQ(Get(u"Everywhere", kVendorGuid).Data, Bytes{2});
  EXPECT_FALSE(Has(u"BootOnly", kVendorGuid));
  EXPECT_EQ(Set(u"Volatile", kVendorGuid, 0x06, {3}), EFI_INVALID_PARAMETER);  // runtime writes are non-volatile
}

}  // namespace

namespace {

// A write whose last program reports a failure although its bytes landed:
// the record is complete and live. The next write of the variable must find
// it (not add a second head record), and a reboot must show the newest value.
TEST_F(ServicesScenarioTest, WriteFailsAfterItsBytesLanded_NextWriteFindsTheRecord) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  const EFI_GUID fresh = MakeGuid("6F1C2A3B-4D5E-4F60-8172-93A4B5C6D7E8");
  // A new GUID: the GUID slot, the body with the signature erased, then the
  // signature, which fails with its four bytes applied.
  sim::FlashFault fault;
  fault.Kinds = sim::FlashOpBit(sim::FlashOp::Program);
  fault.Nth = 3;
  fault.Partial = sim::FaultPartial::FirstBytes;
  fault.PartialBytes = 4;
  platform.Flash().ArmFault(fault);
  EXPECT_EQ(Set(u"Alpha", fresh, 0x07, {1, 2, 3}), EFI_DEVICE_ERROR);
  ASSERT_EQ(platform.Flash().FaultsInjected(), 1u);
  ASSERT_EQ(Set(u"Alpha", fresh, 0x07, {4, 5, 6}), EFI_SUCCESS);
  EXPECT_EQ(Get(u"Alpha", fresh).Data, (Bytes{4, 5, 6}));
  int listed = 0;
  for (const auto& [n, g] : List()) listed += (n == u"Alpha" && g == fresh) ? 1 : 0;
  EXPECT_EQ(listed, 1);
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_EQ(Get(u"Alpha", fresh).Data, (Bytes{4, 5, 6}));
}

}  // namespace

// A policy's attribute rules hold for an append of no data whether or not
// the variable exists: the empty piece is no deletion.
TEST_F(ServicesScenarioTest, AppendOfNothing_RefusedForAttributesItsPolicyForbids) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Sized", kVendorGuid, 0x03, {1, 2, 3}), EFI_SUCCESS);
  sim::PolicyClient policy(platform);
  for (const char16_t* name : {u"Sized", u"Missing"}) {
    sim::PolicySpec spec;
    spec.Namespace = kVendorGuid;
    spec.Name = std::u16string(name);
    spec.AttributesForbidden = 0x04;  // runtime access
    ASSERT_EQ(policy.Register(spec).Result, EFI_SUCCESS);
  }
  ASSERT_EQ(platform.SignalReadyToLock(), EFI_SUCCESS);
  struct Case {
    const char16_t* Name;
    UINT32 Attributes;
    EFI_STATUS Expected;
  };
  const Case cases[] = {
      {u"Sized", 0x47, EFI_INVALID_PARAMETER},    // runtime access forbidden, variable with data
      {u"Missing", 0x47, EFI_INVALID_PARAMETER},  // the same for a variable that does not exist
      {u"Missing", 0x43, EFI_SUCCESS},            // allowed attributes: appending nothing changes nothing
      {u"Sized", 0x43, EFI_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Name, c.Name + std::char_traits<char16_t>::length(c.Name)) + " attributes " +
                 std::to_string(c.Attributes));
    EXPECT_EQ(Set(c.Name, kVendorGuid, c.Attributes, {}), c.Expected);
  }
  EXPECT_FALSE(Has(u"Missing", kVendorGuid));
  EXPECT_EQ(Get(u"Sized", kVendorGuid).Data, (Bytes{1, 2, 3}));
}
