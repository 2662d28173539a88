// The SetVariable core over a flash-backed main store (two areas) with
// "StdDefaults", and the volatile store: what each request does to the
// stores, the refusals, compaction when the store is full or its tail is
// damaged, and the defaults-image update rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "core/phases.h"
#include "support/scoped_phase.h"
#include "flash/reclaim.h"
#include "services/var_check.h"
#include "store/record_writer.h"
#include "services/set_variable_core.h"
#include "services/set_variable_machine.h"

namespace setvar_test {
namespace {

using sim::NvarRecord;

// The bytes carry no terminator, so "en-US" is 5 bytes long; the size arithmetic of the
// defaults-image tests relies on this.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Tests reach these entries by position: 0 is DefOnly, 2 is PlatformLang, 3 is Setup, and pop_back
// drops Setup as the last one. Inserting or reordering entries changes what those tests modify.
const std::vector<sim::DefaultVariable>& StartingDefaults() {
  static const std::vector<sim::DefaultVariable> defaults = {
      {u"DefOnly", kVendor, 0x07, {0xD1, 0xD2}},
      {u"Shadowed", kVendor, 0x07, {0x01}},
      {u"PlatformLang", kGlobal, 0x07, Text("en-US")},
      {u"Setup", kOther, 0x03, Bytes(16, 0x5E)},
  };
  return defaults;
}

// StdDefaults; "Shadowed" overrides its default; "Plain" and "Chain" (a
// chain of two links) have runtime access, "BootOnly" has not.
sim::StoreImageBuilder StartingArea() {
  sim::StoreImageBuilder b = AreaBuilder();
  b.Append(StdDefaultsRecord(StartingDefaults()));
  // The default holds 0x01 and this record 0x02, so the byte read back tells which of the two was
  // served.
  b.Append(NvarRecord::Head(u"Shadowed", kVendor).Data({0x02}).Runtime());
  b.Append(NvarRecord::Head(u"Plain", kVendor).Data({1, 2, 3}).Runtime());
  // AppendLink needs the offset of the record it continues. The link makes {0xC1, 0xC1} the
  // current data and leaves 0xC0 as superseded bytes in the store.
  const std::size_t chain = b.Append(NvarRecord::Head(u"Chain", kOther).Data({0xC0}).Runtime());
  b.AppendLink(chain, NvarRecord::Link().Data({0xC1, 0xC1}));
  b.Append(NvarRecord::Head(u"BootOnly", kVendor).Data({9}));
  return b;
}

// The machine booted over the starting area, with two volatile variables.
class CoreTest : public ::testing::Test {
 protected:
  // The flash image covers the main store alone, so the volatile variables are created through the
  // service after the start. One has runtime access and the other has not.
  void SetUp() override {
    ASSERT_TRUE(m.Start());
    ASSERT_EQ(m.Set(u"Vol", kVendor, 0x06, {7}), EFI_SUCCESS);
    ASSERT_EQ(m.Set(u"VolBoot", kVendor, 0x02, {8}), EFI_SUCCESS);
  }
  void TearDown() override { EXPECT_TRUE(m.Clean()); }

  // Built from the starting area plus a spare one, which gives a compaction somewhere to write its
  // copy.
  SetVariableMachine m{TwoAreas(StartingArea().Image())};
};

// --- Nothing to write ------------------------------------------------------------------

struct NoWriteCase {
  const char* What;
  std::u16string Name;
  EFI_GUID Guid;
  UINT32 Attributes;
  Bytes Data;
};

// The core compares the request with the data in force, which may sit in a single record, in the
// last link of a chain, in the defaults or in the volatile store. When they are equal it reports
// success without adding a record.
TEST_F(CoreTest, SetVariableCore_DataEqualTheCurrentDataOrTheDefault_SuccessWithoutDeviceWrite) {
  const NoWriteCase cases[] = {
      {"the data the variable holds", u"Plain", kVendor, 0x07, {1, 2, 3}},
      {"the data of a chain's last link", u"Chain", kOther, 0x07, {0xC1, 0xC1}},
      {"exactly the default, nothing in the main store", u"DefOnly", kVendor, 0x07, {0xD1, 0xD2}},
      {"the volatile variable's data", u"Vol", kVendor, 0x06, {7}},
  };
  for (const NoWriteCase& c : cases) {
    SCOPED_TRACE(c.What);
    const Contents before = m.MainContents();
    const std::uint64_t writes = m.DeviceWrites();
    // The used sizes are compared as well because a volatile write does not reach the device, and
    // the write counter would miss a needless record there.
    const UINTN mainUsed = m.Used(m.Main());
    const UINTN volatileUsed = m.Used(m.Volatile());
    EXPECT_EQ(m.Set(c.Name, c.Guid, c.Attributes, c.Data), EFI_SUCCESS);
    EXPECT_EQ(m.DeviceWrites(), writes);
    EXPECT_EQ(m.Used(m.Main()), mainUsed);
    EXPECT_EQ(m.Used(m.Volatile()), volatileUsed);
    EXPECT_TRUE(m.MainHolds(before));
  }
  // The default already gives this value, so no override may have been created for it.
  EXPECT_EQ(FindInStore(u"DefOnly", &kVendor, nullptr, m.Main()), nullptr);
}

// Equal bytes do not make an append redundant, because it adds to the current data. The shortcut
// of the test above must therefore not apply when bit 0x40 is set, and a record appears in the
// main store.
TEST_F(CoreTest, SetVariableCore_DefaultDataWithAppend_Written) {
  EXPECT_EQ(m.Set(u"DefOnly", kVendor, 0x47, {0xD1, 0xD2}), EFI_SUCCESS);
  EXPECT_NE(FindInStore(u"DefOnly", &kVendor, nullptr, m.Main()), nullptr);
}

// --- Refusals ------------------------------------------------------------------------------

struct RefusalCase {
  const char* What;
  std::u16string Name;
  EFI_GUID Guid;
  UINT32 Attributes;
  Bytes Data;
  EFI_STATUS Expected;
  // Set for the rows that are judged with the AtRuntime flag on; the others run in the boot phase.
  bool AtRuntime = false;
};

// A variable cannot move between volatile and non-volatile by a write, and a default counts as
// non-volatile for this rule. Deleting a variable that exists only as a default gives
// EFI_NOT_FOUND, because there is no record of its own to delete.
TEST_F(CoreTest, SetVariableCore_Refused_NothingWrittenAndEveryStoreUnchanged) {
  // One byte over the limit, so the size check itself is hit at its edge.
  const Bytes tooLarge(SetVariableMaxDataSize + 1, 0x11);
  const RefusalCase cases[] = {
      {"defaults-only variable written volatile", u"DefOnly", kVendor, 0x06, {1}, EFI_INVALID_PARAMETER},
      {"defaults-only variable written boot-only volatile", u"DefOnly", kVendor, 0x02, {1}, EFI_INVALID_PARAMETER},
      {"defaults-only variable deleted", u"DefOnly", kVendor, 0, {}, EFI_NOT_FOUND},
      {"missing variable deleted", u"Nowhere", kVendor, 0, {}, EFI_NOT_FOUND},
      {"volatile variable written non-volatile", u"Vol", kVendor, 0x07, {1}, EFI_INVALID_PARAMETER},
      {"non-volatile variable written volatile", u"Plain", kVendor, 0x06, {1}, EFI_INVALID_PARAMETER},
      {"data above 0xFFFF bytes", u"Plain", kVendor, 0x07, tooLarge, EFI_OUT_OF_RESOURCES},
      {"request checks: runtime access alone", u"Plain", kVendor, 0x04, {1}, EFI_INVALID_PARAMETER},
      {"defaults image deleted", u"StdDefaults", DefaultsGuid, 0, {}, EFI_WRITE_PROTECTED},
      {"runtime: volatile variable deleted", u"Vol", kVendor, 0, {}, EFI_INVALID_PARAMETER, true},
      {"runtime: variable without runtime access changed", u"BootOnly", kVendor, 0x07, {1}, EFI_INVALID_PARAMETER,
       true},
      {"runtime: variable without runtime access deleted", u"BootOnly", kVendor, 0, {}, EFI_INVALID_PARAMETER, true},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.What);
    const Contents main = m.MainContents();
    std::string problems;
    // The volatile store is captured separately, since a change there would not show in the device
    // write count.
    const Contents vol = ReadContents(m.Volatile(), &problems);
    const std::uint64_t writes = m.DeviceWrites();
    {
      // The inner block ends the phase before the stores are compared, so the checks below run
      // under the normal flags.
      const ScopedPhase phase(&PhaseFlags::AtRuntime, c.AtRuntime);
      EXPECT_EQ(m.Set(c.Name, c.Guid, c.Attributes, c.Data), c.Expected);
    }
    EXPECT_EQ(m.DeviceWrites(), writes);
    EXPECT_TRUE(m.MainHolds(main));
    EXPECT_TRUE(SetVariableMachine::Holds(m.Volatile(), vol));
  }
}

// An append never deletes, whatever the size: without boot-service access it
// is an attribute combination no variable can have.
TEST_F(CoreTest, SetVariableCore_AppendWithoutBootServiceAccess_RefusedAndNothingDeleted) {
  // Attributes 0x01 with data do delete a variable, as the write table below shows. With 0x40
  // added the request lacks boot-service access in the same way, so the append bit has to be
  // looked at before the request is taken for a deletion. Empty data is tried too, because a size
  // of 0 is the other mark of a deletion.
  struct Target {
    std::u16string Name;
    UINT32 Attributes;
    Bytes Data;
  };
  const Target targets[] = {{u"Plain", 0x07, {1, 2, 3}}, {u"Vol", 0x06, {7}}};
  for (const Target& t : targets) {
    for (const UINT32 attributes : {0x41u, 0x40u}) {
      for (const Bytes& data : {Bytes{5}, Bytes{}}) {
        SCOPED_TRACE(std::string(t.Name.begin(), t.Name.end()) + ", attributes " + std::to_string(attributes) +
                     (data.empty() ? ", no data" : ", with data"));
        const std::uint64_t writes = m.DeviceWrites();
        EXPECT_EQ(m.Set(t.Name, kVendor, attributes, data), EFI_INVALID_PARAMETER);
        EXPECT_EQ(m.DeviceWrites(), writes);
        UINT32 got = 0;
        Bytes value;
        // Read back through the service, so both the record and the lookup that leads to it are
        // known to be intact.
        ASSERT_EQ(m.Get(t.Name, kVendor, &got, &value), EFI_SUCCESS);
        EXPECT_EQ(got, t.Attributes);
        EXPECT_EQ(value, t.Data);
      }
    }
  }
}

// --- Writes ------------------------------------------------------------------------------------

struct WriteCase {
  const char* What;
  std::u16string Name;
  EFI_GUID Guid;
  UINT32 Attributes;
  Bytes Data;
  // GetVariable afterwards: EFI_NOT_FOUND, or the attributes and data.
  EFI_STATUS Found;
  UINT32 FoundAttributes;
  Bytes FoundData;
  // Kept apart from Found because a variable may be readable through its default while the main
  // store has no record of it, as after deleting Shadowed.
  bool InMain;  // the main store holds a record of it afterwards
  // Runs the request with AtRuntime set and EnforceRuntimeAccess cleared, the one combination in
  // which a runtime caller may change BootOnly here.
  bool AtRuntimeUnenforced = false;
};

// Each result is checked twice, in the running driver and after a second start over the same
// flash. A change that reached only memory passes the first round and fails the second. In the
// append row {4} joins {1, 2, 3}, and the attributes read back as 0x07 because the append bit
// belongs to the request and is not stored.
TEST(CoreWriteTest, SetVariableCore_Write_GetVariableSeesItNowAndAfterReboot) {
  const WriteCase cases[] = {
      {"defaults-only variable written with 0x07: created in the main store", u"DefOnly", kVendor, 0x07, {0xEE},
       EFI_SUCCESS, 0x07, {0xEE}, true},
      {"new variable", u"Fresh", kVendor, 0x07, {0xF1}, EFI_SUCCESS, 0x07, {0xF1}, true},
      {"update", u"Plain", kVendor, 0x07, {4, 4}, EFI_SUCCESS, 0x07, {4, 4}, true},
      {"update of a chain", u"Chain", kOther, 0x07, {0xC2}, EFI_SUCCESS, 0x07, {0xC2}, true},
      {"append", u"Plain", kVendor, 0x47, {4}, EFI_SUCCESS, 0x07, {1, 2, 3, 4}, true},
      {"attributes 0x01 with data delete", u"Plain", kVendor, 0x01, {5}, EFI_NOT_FOUND, 0, {}, false},
      {"deletion with attributes 0", u"BootOnly", kVendor, 0, {}, EFI_NOT_FOUND, 0, {}, false},
      {"deleting an override shows the default again", u"Shadowed", kVendor, 0, {}, EFI_SUCCESS, 0x07, {0x01},
       false},
      {"runtime, runtime access not enforced: boot-only variable changed", u"BootOnly", kVendor, 0x03, {8},
       EFI_SUCCESS, 0x03, {8}, true, true},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.What);
    // A new machine per row, since the writes change the store and several rows use the same
    // variable.
    SetVariableMachine m(TwoAreas(StartingArea().Image()));
    ASSERT_TRUE(m.Start());
    {
      ScopedPhase phase;
      if (c.AtRuntimeUnenforced) phase.Set(&PhaseFlags::AtRuntime, true).Set(&PhaseFlags::EnforceRuntimeAccess, false);
      EXPECT_EQ(m.Set(c.Name, c.Guid, c.Attributes, c.Data), EFI_SUCCESS);
    }
    for (int boot = 0; boot < 2; ++boot) {
      SCOPED_TRACE(boot == 0 ? "running" : "after reboot");
      UINT32 attributes = 0;
      Bytes data;
      EXPECT_EQ(m.Get(c.Name, c.Guid, &attributes, &data), c.Found);
      if (c.Found == EFI_SUCCESS) {
        EXPECT_EQ(attributes, c.FoundAttributes);
        EXPECT_EQ(data, c.FoundData);
      }
      // Looks into the main store itself, past the defaults that GetVariable would fall back on.
      EXPECT_EQ(FindInStore(c.Name.c_str(), &c.Guid, nullptr, m.Main()) != nullptr, c.InMain);
      EXPECT_TRUE(m.ShadowMatchesFlash());
      EXPECT_TRUE(m.Clean());
      if (boot == 0) {
        // The second start takes up the flash contents that the request left behind.
        ASSERT_TRUE(m.Start());
      }
    }
  }
}

// Both the creation and the deletion stay in memory, so the device write count must not move at
// any point.
TEST_F(CoreTest, SetVariableCore_VolatileCreateAndDelete_OnlyTheVolatileStoreChanges) {
  const std::uint64_t writes = m.DeviceWrites();
  EXPECT_EQ(m.Set(u"Temp", kOther, 0x02, {1, 2}), EFI_SUCCESS);
  Bytes data;
  EXPECT_EQ(m.Get(u"Temp", kOther, nullptr, &data), EFI_SUCCESS);
  EXPECT_EQ(data, (Bytes{1, 2}));
  EXPECT_EQ(m.Set(u"Temp", kOther, 0, {}), EFI_SUCCESS);
  EXPECT_EQ(m.Get(u"Temp", kOther), EFI_NOT_FOUND);
  EXPECT_EQ(m.DeviceWrites(), writes);
}

TEST_F(CoreTest, SetVariableCore_VolatileStoreFullOfDeletedRecords_CompactedInMemory) {
  const std::uint64_t writes = m.DeviceWrites();
  // Two deleted records of this size leave too little room for a third, so creating V3 has to
  // compact the volatile store first.
  const Bytes big(30000, 0xB1);
  for (const char16_t* name : {u"V1", u"V2"}) {
    ASSERT_EQ(m.Set(name, kOther, 0x02, big), EFI_SUCCESS);
    ASSERT_EQ(m.Set(name, kOther, 0, {}), EFI_SUCCESS);
  }
  std::string problems;
  // Read before the write that compacts, so it lists the live variables that must survive; V1 and
  // V2 are deleted by then and must not come back.
  Contents expected = ReadContents(m.Volatile(), &problems);
  ASSERT_EQ(problems, "");
  const UINTN usedBefore = m.Used(m.Volatile());

  EXPECT_EQ(m.Set(u"V3", kOther, 0x02, big), EFI_SUCCESS);
  expected[Key(u"V3", kOther)] = {0x02, big};
  EXPECT_TRUE(SetVariableMachine::Holds(m.Volatile(), expected));
  // Before the write more than 60000 bytes were used. Afterwards one record of 30000 bytes and the
  // small variables remain, so the use drops although data was added.
  EXPECT_LT(m.Used(m.Volatile()), usedBefore);  // the deleted records are gone
  EXPECT_TRUE(StoreTailIsClean(m.Volatile()));
  EXPECT_EQ(m.DeviceWrites(), writes);
  Bytes data;
  EXPECT_EQ(m.Get(u"Vol", kVendor, nullptr, &data), EFI_SUCCESS);
  EXPECT_EQ(data, (Bytes{7}));
}

// --- Re-synchronisation --------------------------------------------------------------------

TEST_F(CoreTest, SetVariableCore_FlashChangedUnderneath_StoreReloadedAndTheVariableFoundAgain) {
  // A complete area from outside in the spare: the store adopts it before
  // the write, and the write goes to the variable as the new area holds it.
  sim::StoreImageBuilder foreign = AreaBuilder(sim::kAreaComplete);
  foreign.Append(NvarRecord::Head(u"Plain", kVendor).Data({7, 7}).Runtime());
  foreign.Append(NvarRecord::Head(u"Foreign", kOther).Data({0xF0}));
  // Goes straight into the simulated flash, behind the driver's back: the copy in memory still
  // describes the old area when the next request arrives.
  std::memcpy(m.Flash().MutableBytes().data() + (m.AreaB() - kFlashBase), foreign.Image().data(), kArea);

  // The append shows which data it was based on. {7, 7, 8} comes from the new area, while a write
  // that relied on the earlier lookup would give {1, 2, 3, 8}.
  EXPECT_EQ(m.Set(u"Plain", kVendor, 0x47, {8}), EFI_SUCCESS);
  // The area adopted is the former spare one.
  EXPECT_EQ(gFlashStore.MainArea, m.AreaB());
  Bytes data;
  EXPECT_EQ(m.Get(u"Plain", kVendor, nullptr, &data), EFI_SUCCESS);
  EXPECT_EQ(data, (Bytes{7, 7, 8}));
  EXPECT_EQ(m.Get(u"Foreign", kOther), EFI_SUCCESS);
  EXPECT_EQ(m.Get(u"BootOnly", kVendor), EFI_NOT_FOUND);  // not carried over from the old image
  EXPECT_TRUE(m.ShadowMatchesFlash());
}

// --- A damaged tail ---------------------------------------------------------------------------

TEST(CoreTailTest, SetVariableCore_DamagedTail_StoreCompactedThenWriteSucceeds) {
  const RequestCase cases[] = {
      {"creation", u"Fresh", kVendor, 0x07, {0xF1, 0xF2}},
      {"update", u"Plain", kVendor, 0x07, {0x44}},
      {"append", u"Chain", kOther, 0x47, {0xC3}},
  };
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.What);
    // A write that stopped inside the next GUID slot: no record of the tail
    // can be stepped over to mend that.
    sim::StoreImageBuilder area = StartingArea();
    // Three bytes are programmed in a slot that should be erased, so the free space is no longer
    // clean and new records cannot simply be added there.
    area.PutBytes(sim::StoreImageBuilder::GuidSlotOffset(area.Size(), 1), {0x12, 0x34, 0x56});
    SetVariableMachine m(TwoAreas(area.Image()));
    ASSERT_TRUE(m.Start());
    // Confirms that the damage is still present after the start; otherwise the write below would
    // not need the compaction it is meant to test.
    ASSERT_FALSE(StoreTailIsClean(m.Main()));

    Contents expected = m.MainContents();
    // Creates an empty entry when the variable is new, so the creation row starts from no data and
    // the other two from the data now stored.
    VariableValue& v = expected[Key(c.Name, c.Guid)];
    // Bit 0x40 means append: for Chain the expected data is the last link's {0xC1, 0xC1} followed
    // by 0xC3.
    if ((c.Attributes & 0x40) != 0) {
      v.Data.insert(v.Data.end(), c.Data.begin(), c.Data.end());
    } else {
      v.Data = c.Data;
    }
    v.Attributes = 0x07;

    EXPECT_EQ(m.Set(c.Name, c.Guid, c.Attributes, c.Data), EFI_SUCCESS);
    // The compaction wrote its copy to the spare area and made that the main one, so a changed
    // area shows that it took place.
    EXPECT_EQ(gFlashStore.MainArea, m.AreaB());
    EXPECT_TRUE(StoreTailIsClean(m.Main()));
    EXPECT_TRUE(m.MainHolds(expected));
    EXPECT_TRUE(m.ShadowMatchesFlash());
    EXPECT_TRUE(m.Clean());
    ASSERT_TRUE(m.Start());
    // The same contents must come from flash alone after a new start.
    EXPECT_TRUE(m.MainHolds(expected));
    Bytes data;
    EXPECT_EQ(m.Get(c.Name, c.Guid, nullptr, &data), EFI_SUCCESS);
    EXPECT_EQ(data, expected[Key(c.Name, c.Guid)].Data);
  }
}

// A power cut while the link of an update was programmed can leave Next
// with all of its bits but one: the true offset of the new record plus 2^k.
// Nothing is at that offset then, so the old data stays current; but a later
// record of another variable must never come to lie there, or the chain
// would run on into it (X reading Y's data, and writing X programming Y's
// link).
TEST(CoreTailTest, SetVariableCore_LinkTornToAFurtherOffset_NeverFollowedNowOrLater) {
  const NvarRecord x = NvarRecord::Head(u"Ex", kVendor).Data({0x0A});
  const NvarRecord y = NvarRecord::Head(u"Why", kVendor).Data({0x0C});
  const NvarRecord orphan = NvarRecord::Link().Data({0x0E, 0x0E});
  // The true offset from x to the orphan. x takes 10 + 16 + 3 + 1 = 30 bytes and y 10 + 16 + 4 + 1
  // = 31, so it is 61.
  const std::uint32_t distance = static_cast<std::uint32_t>(x.Length() + y.Length());
  // The bit left unprogrammed: a 0 bit of the true offset, far enough out for
  // a filler record and one more record to reach that offset.
  std::uint32_t bit = 1;
  while ((distance & bit) != 0 || bit < orphan.Length() + 11) bit <<= 1;
  sim::StoreImageBuilder area = AreaBuilder();
  // 61 has the bits 1, 4, 8, 16 and 32 set and bit 2 is too near, so the loop stops at 64. The
  // torn Next is 61 + 64 = 125, which lies behind the last record and so in erased space for now.
  area.Append(NvarRecord(x).RawNext(distance + bit));
  area.Append(y);
  area.Append(orphan);
  SetVariableMachine m(TwoAreas(area.Image()));
  ASSERT_TRUE(m.Start());

  // Reads both variables each time, because a chain that runs into the wrong record may show in
  // the data of either one.
  auto expect = [&](const Bytes& xData, const Bytes& yData) {
    Bytes data;
    EXPECT_EQ(m.Get(u"Ex", kVendor, nullptr, &data), EFI_SUCCESS);
    EXPECT_EQ(data, xData);
    EXPECT_EQ(m.Get(u"Why", kVendor, nullptr, &data), EFI_SUCCESS);
    EXPECT_EQ(data, yData);
  };
  expect({0x0A}, {0x0C});
  // Updates of Y whose second record starts where the torn link points, if
  // the records go on behind the orphan.
  const std::size_t gap = bit - orphan.Length();
  // The orphan is 12 bytes long and ends at 73, counted from the start of x. A 52-byte link placed
  // there would end at 125, so the record of the next update would begin exactly where the torn
  // Next points.
  ASSERT_EQ(m.Set(u"Why", kVendor, 0x03, Bytes(gap - NvarHeaderSize, 0x66)), EFI_SUCCESS);
  ASSERT_EQ(m.Set(u"Why", kVendor, 0x03, {0x77}), EFI_SUCCESS);
  expect({0x0A}, {0x77});
  // Writing x is the dangerous step: if its chain ran on into y, this update would be linked
  // behind y's record. Both values are read afterwards for that reason.
  ASSERT_EQ(m.Set(u"Ex", kVendor, 0x03, {0x0B}), EFI_SUCCESS);
  expect({0x0B}, {0x77});
  EXPECT_TRUE(m.ShadowMatchesFlash());
  EXPECT_TRUE(m.Clean());
  ASSERT_TRUE(m.Start());
  expect({0x0B}, {0x77});
}

// The request is judged before the tail is repaired. A refused request that compacted first would
// cost a rewrite of the area and let a caller wear the flash without changing anything.
TEST(CoreTailTest, SetVariableCore_DamagedTailButRequestRefused_NoCompaction) {
  sim::StoreImageBuilder area = StartingArea();
  // Only the first 5 bytes of the record are written, as when the power fails early in a write.
  area.Append(NvarRecord::Head(u"Torn", kVendor).Data(Bytes(40, 0x33)), sim::Tear::Prefix(5));
  SetVariableMachine m(TwoAreas(area.Image()));
  ASSERT_TRUE(m.Start());
  struct Case {
    const char* What;
    std::u16string Name;
    UINT32 Attributes;
    Bytes Data;
    EFI_STATUS Expected;
  };
  const Case cases[] = {
      {"non-volatile variable written volatile", u"Plain", 0x06, {1}, EFI_INVALID_PARAMETER},
      {"defaults-only variable written volatile", u"DefOnly", 0x06, {1}, EFI_INVALID_PARAMETER},
      {"missing variable deleted", u"Nowhere", 0, {}, EFI_NOT_FOUND},
      {"the data the variable holds", u"Plain", 0x07, {1, 2, 3}, EFI_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    const Contents before = m.MainContents();
    const std::uint64_t writes = m.DeviceWrites();
    const EFI_STATUS status = m.Set(c.Name, kVendor, c.Attributes, c.Data);
    EXPECT_EQ(status, c.Expected);
    // The last row succeeds and is allowed to compact, so just its contents are checked. The rows
    // share one machine, and the refusals expect area A to be in use, so a row that may compact
    // has to come after them.
    if (c.Expected != EFI_SUCCESS) {
      // A refusal never compacts, however damaged the tail.
      EXPECT_EQ(m.DeviceWrites(), writes);
      EXPECT_EQ(gFlashStore.MainArea, m.AreaA());
      EXPECT_FALSE(StoreTailIsClean(m.Main()));
    }
    EXPECT_TRUE(m.MainHolds(before));
    EXPECT_TRUE(m.Clean());
  }
}

// --- The name index follows every change ---------------------------------------------------

// The index entry of a variable: the store its node points into, or none.
const VariableStore* IndexedStore(const std::u16string& name, const EFI_GUID& guid) {
  // A null result covers two cases, a name the index knows to be absent and one for which it asks
  // the caller to search the stores. A test that must tell them apart calls IndexLookup itself.
  VariableStore* holder = nullptr;
  bool searchStores = false;
  IndexNode* node = IndexLookup(name.c_str(), &guid, nullptr, &holder, &searchStores);
  return node != nullptr && !searchStores ? holder : nullptr;
}

// The index must move with each change: to the main store when an override is created, back to the
// defaults when it is deleted, and to nothing when a variable without a default goes away. A stale
// entry would lead later lookups to a deleted record.
TEST_F(CoreTest, SetVariableCore_CreationAndDeletion_NameIndexPointsAtTheCurrentRecord) {
  const VariableStore* stdDefaults = IndexedStore(u"DefOnly", kVendor);
  ASSERT_NE(stdDefaults, nullptr);
  // Establishes that the starting entry points into the defaults, so the later comparisons with
  // this pointer mean what they say.
  ASSERT_NE(stdDefaults->StoreFlags & StoreDefaults, 0);
  EXPECT_EQ(IndexedStore(u"Shadowed", kVendor), m.Main());

  ASSERT_EQ(m.Set(u"DefOnly", kVendor, 0x07, {0xEE}), EFI_SUCCESS);
  EXPECT_EQ(IndexedStore(u"DefOnly", kVendor), m.Main());
  ASSERT_EQ(m.Set(u"Shadowed", kVendor, 0, {}), EFI_SUCCESS);
  EXPECT_EQ(IndexedStore(u"Shadowed", kVendor), stdDefaults);  // the default is current again
  ASSERT_EQ(m.Set(u"Brand", kOther, 0x03, {1}), EFI_SUCCESS);
  EXPECT_EQ(IndexedStore(u"Brand", kOther), m.Main());
  ASSERT_EQ(m.Set(u"Vol", kVendor, 0, {}), EFI_SUCCESS);
  EXPECT_EQ(IndexedStore(u"Vol", kVendor), nullptr);
  VariableStore* holder = nullptr;
  // Set to true beforehand, so the false expected below must have been written by the lookup.
  bool searchStores = true;
  EXPECT_EQ(IndexLookup(u"Vol", &kVendor, nullptr, &holder, &searchStores), nullptr);
  EXPECT_FALSE(searchStores);  // the index knows it is gone
}

// --- A full store -------------------------------------------------------------------------------

constexpr std::size_t kGrowSize = 2000;

// A store nearly full of live variables: "Grow" (2000 bytes) under the given
// namespace, a small variable under a namespace the reclaim lists keep, and
// fillers in no list. Fewer than 100 bytes stay free, so even a compaction
// that drops the old "Grow" has no room for a larger one.
Bytes FullArea(const EFI_GUID& growGuid, Contents* model) {
  // Builds the image and the expected contents side by side, so the model can be compared with the
  // store after a refused write.
  sim::StoreImageBuilder b = AreaBuilder();
  // The record takes a copy of the data before the model takes the original by move; in the other
  // order the record would be empty. The records have no runtime flag, which is why the model
  // lists them as 0x03.
  auto add = [&](const std::u16string& name, const EFI_GUID& guid, Bytes data) {
    b.Append(NvarRecord::Head(name, guid).Data(data));
    (*model)[Key(name, guid)] = {0x03, std::move(data)};
  };
  add(u"Grow", growGuid, Bytes(kGrowSize, 0x47));
  add(u"Kept", kVendorKept, {0x4B});
  // Writes must leave 16 bytes per GUID slot in use plus one, and a header.
  const std::size_t limit = kArea - 16 * 2 - 10;
  const std::size_t fillerOverhead = 10 + 16 + 5;  // header, GUID, "F000" and its terminator
  for (int i = 0;; ++i) {
    // Counts against the limit a write has to respect, not against the end of the area.
    const std::size_t room = limit - b.Cursor();
    if (room < 150) break;
    // Fillers are 4000 bytes until the room gets short. A filler sized by the second value takes
    // the room less 60 bytes, record overhead included: with 1000 bytes left it holds 909 bytes of
    // data and occupies 940. The 60 left over are below 150 and end the loop.
    const std::size_t size = std::min<std::size_t>(4000, room - 60 - fillerOverhead);
    char16_t name[5] = {u'F', static_cast<char16_t>(u'0' + i / 10), static_cast<char16_t>(u'0' + i % 10), u'x', 0};
    // The fill byte differs between fillers, so data returned from the wrong record would be
    // noticed.
    add(name, kOther, Bytes(size, static_cast<UINT8>(i)));
  }
  return TwoAreas(b.Image());
}

struct FullCase {
  const char* What;
  // Also selects the target: kOther stands for creating NewOne, another namespace for updating
  // Grow there.
  const EFI_GUID* GrowGuid;
  // The full size of the new data and not the growth.
  std::size_t NewSize;
  UINT32 Attributes;
  bool AtRuntime = false;
};

// A write that does not fit even the compacted store is refused, and no
// other variable is dropped to make room for it, whatever the variable's
// namespace, growth or caller.
TEST(CoreFullStoreTest, SetVariableCore_FullStore_WriteThatDoesNotFitCompacted_OutOfResourcesAndNothingDropped) {
  // Dropping the old Grow gives back the 2000 bytes of its data, so an update to 2600 still needs
  // 600 more and one to 2100 needs 100 more than that. The new variables of 180 bytes have no old
  // record to give back.
  const FullCase cases[] = {
      {"in no list, growing by 600 bytes", &kVendor, kGrowSize + 600, 0x03},
      {"in no list, growing by 100 bytes", &kVendor, kGrowSize + 100, 0x03},
      {"in a keep list, growing by 600 bytes", &kVendorKept, kGrowSize + 600, 0x03},
      {"a new small variable", &kOther, 180, 0x07},
      {"a runtime caller, a new small variable", &kOther, 180, 0x07, true},
  };
  for (const FullCase& c : cases) {
    SCOPED_TRACE(c.What);
    Contents model;
    // In the rows that create NewOne the area still needs a Grow to be full, and that one goes
    // under kVendor.
    SetVariableMachine m(FullArea(*c.GrowGuid == kOther ? kVendor : *c.GrowGuid, &model));
    ASSERT_TRUE(m.Start());
    ASSERT_TRUE(m.MainHolds(model));
    const std::uint64_t writes = m.DeviceWrites();
    const UINT64 area = gFlashStore.MainArea;

    const Bytes data(c.NewSize, 0x48);
    const std::u16string name = *c.GrowGuid == kOther ? u"NewOne" : u"Grow";
    {
      // The phase covers the request alone; the reads and the restart below run outside it.
      const ScopedPhase phase(&PhaseFlags::AtRuntime, c.AtRuntime);
      EXPECT_EQ(m.Set(name, *c.GrowGuid, c.Attributes, data), EFI_OUT_OF_RESOURCES);
    }

    // That the copy would not fit has to be found out before the device is touched, since the
    // counter includes erasing or rewriting the spare area if that were tried.
    EXPECT_EQ(m.DeviceWrites(), writes);  // no compaction reached the flash
    EXPECT_EQ(gFlashStore.MainArea, area);
    EXPECT_TRUE(m.MainHolds(model));
    EXPECT_TRUE(m.ShadowMatchesFlash());
    EXPECT_TRUE(m.Clean());
    // Looking up each variable by name goes through the service, which the comparison of the store
    // contents above does not do. The key holds the GUID as bytes, hence the copy.
    for (const auto& [key, value] : model) {
      Bytes now;
      EFI_GUID guid;
      std::memcpy(&guid, key.Guid.data(), sizeof guid);
      EXPECT_EQ(m.Get(key.Name, guid, nullptr, &now), EFI_SUCCESS);
      EXPECT_EQ(now, value.Data);
    }
    ASSERT_TRUE(m.Start());
    EXPECT_TRUE(m.MainHolds(model));
  }
}

// Sixteen deleted records of 4000 data bytes take up most of the used space, so dropping them is
// enough to fit Big. The compaction must keep Live while doing so.
TEST(CoreFullStoreTest, SetVariableCore_FullOfDeletedRecords_FirstCompactionKeepsEveryLiveVariable) {
  sim::StoreImageBuilder b = AreaBuilder();
  Contents model;
  b.Append(NvarRecord::Head(u"Live", kVendor).Data({0x11}));
  model[Key(u"Live", kVendor)] = {0x03, {0x11}};
  for (int i = 0; i < 16; ++i) {
    const std::size_t at = b.Append(NvarRecord::Head(u"Gone", kVendor).Data(Bytes(4000, 0x22)));
    b.Delete(at);
  }
  // Added to the model but not to the image: it is the variable that the test is about to write.
  model[Key(u"Big", kOther)] = {0x03, Bytes(3000, 0x33)};
  // With a spare area the copy is written there and becomes the main one. With a single area it is
  // written back in place, so the main area remains A, and the result must be the same contents.
  for (bool twoAreas : {true, false}) {
    SCOPED_TRACE(twoAreas ? "two areas" : "one area, rewritten in place");
    SetVariableMachine m(twoAreas ? TwoAreas(b.Image()) : b.Image(), {twoAreas});
    ASSERT_TRUE(m.Start());
    // Success, not the restart status of the single area.
    EXPECT_EQ(m.Set(u"Big", kOther, 0x03, Bytes(3000, 0x33)), EFI_SUCCESS);
    EXPECT_EQ(gFlashStore.MainArea, twoAreas ? m.AreaB() : m.AreaA());
    EXPECT_TRUE(m.MainHolds(model));
    EXPECT_TRUE(m.ShadowMatchesFlash());
    EXPECT_TRUE(m.Clean());
    ASSERT_TRUE(m.Start());
    EXPECT_TRUE(m.MainHolds(model));
  }
}

// --- Defaults images ------------------------------------------------------------------------------

std::vector<sim::DefaultVariable> WithPlatformLang(const Bytes& lang) {
  std::vector<sim::DefaultVariable> d = StartingDefaults();
  for (sim::DefaultVariable& v : d)
    if (v.Name == u"PlatformLang") v.Data = lang;
  return d;
}

struct ImageCase {
  const char* What;
  std::vector<sim::DefaultVariable> Defaults;
  // Lets an image grow by more than its variables do, which the size rule has to notice.
  std::size_t Padding;  // erased bytes added behind the image
  EFI_STATUS Expected;
};

// Each variant departs from the stored image in one respect. PlatformLang may change size if the
// image changes by the same amount: from "en-US" to "en-US-x" is 2 bytes more in both, and to
// "en-" 2 fewer in both. With 2 bytes of padding the image grows by 4 against 2 and is refused.
TEST_F(CoreTest, CheckDefaultsImageUpdate_OnlyPlatformLangMayChangeSizeByTheImageGrowth) {
  std::vector<sim::DefaultVariable> otherSize = StartingDefaults();
  // The image grows by the same byte as the variable, so it is the variable's name and not the
  // arithmetic that gets this refused.
  otherSize[0].Data.push_back(0xD3);
  std::vector<sim::DefaultVariable> otherAttributes = StartingDefaults();
  otherAttributes[0].Attributes = 0x03;
  std::vector<sim::DefaultVariable> added = StartingDefaults();
  added.push_back({u"Extra", kVendor, 0x07, {1}});
  std::vector<sim::DefaultVariable> removed = StartingDefaults();
  removed.pop_back();
  std::vector<sim::DefaultVariable> otherBytes = StartingDefaults();
  // As long as the stored data, so only the contents differ; new default values are allowed.
  otherBytes[0].Data = {0xEE, 0xEE};
  std::vector<sim::DefaultVariable> refusedByChecks = StartingDefaults();
  refusedByChecks[2].Attributes = 0x03;  // PlatformLang must carry 0x07

  const ImageCase cases[] = {
      {"identical image", StartingDefaults(), 0, EFI_SUCCESS},
      {"other bytes, same sizes", otherBytes, 0, EFI_SUCCESS},
      {"PlatformLang 2 bytes longer, image 2 bytes longer", WithPlatformLang(Text("en-US-x")), 0, EFI_SUCCESS},
      {"PlatformLang 2 bytes shorter, image 2 bytes shorter", WithPlatformLang(Text("en-")), 0, EFI_SUCCESS},
      {"PlatformLang 2 bytes longer, image 4 bytes longer", WithPlatformLang(Text("en-US-x")), 2,
       EFI_ACCESS_DENIED},
      {"same variables, image 2 bytes longer", StartingDefaults(), 2, EFI_ACCESS_DENIED},
      {"another variable changes size", otherSize, 0, EFI_ACCESS_DENIED},
      {"attributes differ", otherAttributes, 0, EFI_ACCESS_DENIED},
      {"a variable the stored image lacks", added, 0, EFI_ACCESS_DENIED},
      {"a variable dropped", removed, 0, EFI_ACCESS_DENIED},
      {"a variable the request checks refuse", refusedByChecks, 0, EFI_ACCESS_DENIED},
  };
  for (const ImageCase& c : cases) {
    SCOPED_TRACE(c.What);
    Bytes image = sim::BuildDefaultsImage(c.Defaults);
    image.insert(image.end(), c.Padding, 0xFF);
    EXPECT_EQ(CheckDefaultsImageUpdate(const_cast<CHAR16*>(StdDefaultsName), image.size(), image.data()),
              c.Expected);
    // Checked for accepted and refused images alike, since an early return must give its buffers
    // back too.
    EXPECT_EQ(gScratchPool.InUse, 0);
  }
}

// Two variables share the name and the size, so the two candidate images grow equally and only the
// namespace of the changed one differs.
TEST(CoreDefaultsTest, CheckDefaultsImageUpdate_PlatformLangOfAnotherNamespace_MayNotChangeSize) {
  std::vector<sim::DefaultVariable> stored = StartingDefaults();
  stored.push_back({u"PlatformLang", kVendor, 0x07, Text("en-US")});
  sim::StoreImageBuilder b = AreaBuilder();
  b.Append(StdDefaultsRecord(stored));
  SetVariableMachine m(TwoAreas(b.Image()));
  ASSERT_TRUE(m.Start());

  std::vector<sim::DefaultVariable> namesakeGrown = stored;
  namesakeGrown.back().Data = Text("en-US-x");
  std::vector<sim::DefaultVariable> globalGrown = stored;
  // Entry 2 is the PlatformLang of the global namespace, the one that is allowed to change size.
  globalGrown[2].Data = Text("en-US-x");
  Bytes refused = sim::BuildDefaultsImage(namesakeGrown);
  Bytes accepted = sim::BuildDefaultsImage(globalGrown);
  // Makes sure that the total size cannot be what separates the refused image from the accepted
  // one.
  ASSERT_EQ(refused.size(), accepted.size());
  EXPECT_EQ(CheckDefaultsImageUpdate(const_cast<CHAR16*>(StdDefaultsName), refused.size(), refused.data()),
            EFI_ACCESS_DENIED);
  EXPECT_EQ(CheckDefaultsImageUpdate(const_cast<CHAR16*>(StdDefaultsName), accepted.size(), accepted.data()),
            EFI_SUCCESS);
  EXPECT_TRUE(m.Clean());
}

// The refused image comes first and must leave the device alone; the same image without its
// padding is then accepted. Lookups have to use the new defaults at once and after a restart,
// without disturbing the override of Shadowed.
TEST_F(CoreTest, SetVariableCore_DefaultsImageUpdate_AcceptedImageServesLookupsAndRefusedOneChangesNothing) {
  const Bytes grown = sim::BuildDefaultsImage(WithPlatformLang(Text("en-US-x")));
  Bytes padded = grown;
  padded.insert(padded.end(), 2, 0xFF);
  const std::uint64_t writes = m.DeviceWrites();
  EXPECT_EQ(m.Set(u"StdDefaults", DefaultsGuid, 0x03, padded), EFI_ACCESS_DENIED);
  EXPECT_EQ(m.DeviceWrites(), writes);

  EXPECT_EQ(m.Set(u"StdDefaults", DefaultsGuid, 0x03, grown), EFI_SUCCESS);
  for (int boot = 0; boot < 2; ++boot) {
    SCOPED_TRACE(boot == 0 ? "running" : "after reboot");
    Bytes lang;
    EXPECT_EQ(m.Get(u"PlatformLang", kGlobal, nullptr, &lang), EFI_SUCCESS);
    EXPECT_EQ(lang, Text("en-US-x"));
    Bytes shadowed;
    // Still the value of the record in the main store: a new defaults image does not replace
    // overrides.
    EXPECT_EQ(m.Get(u"Shadowed", kVendor, nullptr, &shadowed), EFI_SUCCESS);
    EXPECT_EQ(shadowed, (Bytes{0x02}));
    EXPECT_EQ(m.Get(u"DefOnly", kVendor), EFI_SUCCESS);
    if (boot == 0) {
      ASSERT_TRUE(m.Start());
    }
  }
}

TEST_F(CoreTest, CheckDefaultsImageUpdate_WriteProtectedVariable_MustKeepItsBytes) {
  // "Setup" becomes read-only once the check layer is locked.
  VariableProperty readOnly{VariablePropertyRevision, PropertyReadOnly, 0, 0, 0xFFFF};
  EFI_GUID guid = kOther;
  // The property has to be set before registration ends. ReadyToLock is needed as well, because in
  // the relaxed mode before it a write-protected answer is ignored.
  ASSERT_EQ(SetVariableProperty(const_cast<CHAR16*>(u"Setup"), &guid, &readOnly), EFI_SUCCESS);
  ASSERT_EQ(EndCheckRegistration(), EFI_SUCCESS);
  const ScopedPhase readyToLock(&PhaseFlags::ReadyToLock, true);

  std::vector<sim::DefaultVariable> setupChanged = StartingDefaults();
  // The size stays the same, so the read-only property is the only ground for refusing this image.
  setupChanged[3].Data[0] = 0x00;
  std::vector<sim::DefaultVariable> otherChanged = StartingDefaults();
  // Changes a variable without the property and leaves Setup as stored: protecting one variable
  // does not freeze the whole image.
  otherChanged[0].Data = {0xEE, 0xEE};
  Bytes frozenChanged = sim::BuildDefaultsImage(setupChanged);
  Bytes frozenKept = sim::BuildDefaultsImage(otherChanged);
  EXPECT_EQ(CheckDefaultsImageUpdate(const_cast<CHAR16*>(StdDefaultsName), frozenChanged.size(), frozenChanged.data()),
            EFI_ACCESS_DENIED);
  EXPECT_EQ(CheckDefaultsImageUpdate(const_cast<CHAR16*>(StdDefaultsName), frozenKept.size(), frozenKept.data()),
            EFI_SUCCESS);
}

// The update rule compares against a stored image, and the starting area has one only under
// StdDefaultsName.
TEST_F(CoreTest, CheckDefaultsImageUpdate_NoStoredImageOfThatName_NotFound) {
  Bytes image = sim::BuildDefaultsImage(StartingDefaults());
  EXPECT_EQ(CheckDefaultsImageUpdate(const_cast<CHAR16*>(MfgDefaultsName), image.size(), image.data()),
            EFI_NOT_FOUND);
}

// --- Authenticated writes while no signature service is located -----------------------------

TEST(CoreAuthTest, SetVariableCore_AuthenticatedRequestsWithoutSignatureService_RefusedAndNothingWritten) {
  std::array<UINT8, 32> hash{};
  hash.fill(0x4C);
  sim::StoreImageBuilder b = StartingArea();
  // Gives the store a variable that is already time-based, so that plain requests against it can
  // be tried.
  b.Append(NvarRecord::Head(u"Signed", kVendor).Data({0x5E, 0x5E}).Runtime().AuthHeadTrailer(0x20, 1000, hash));
  // An EFI_VARIABLE_AUTHENTICATION_2 shape: time stamp, a 24-byte certificate header, a payload.
  Bytes descriptor(16 + 24 + 4, 0);
  // The low byte of the certificate's length field behind the 16-byte time stamp. The payload
  // therefore starts at 16 + 24 = 40 and is 4 bytes long.
  descriptor[16] = 24;

  struct Case {
    const char* What;
    std::u16string Name;
    UINT32 Attributes;
    Bytes Data;
    EFI_STATUS Expected;
  };
  // The two statuses mark where a request stops. One for Signed that carries no descriptor is a
  // security violation by itself, whatever services exist. One with authentication data would need
  // its signature verified, and without the service that ends in EFI_UNSUPPORTED instead of being
  // let through.
  const Case cases[] = {
      {"time-based variable written plain", u"Signed", 0x07, {1}, EFI_SECURITY_VIOLATION},
      {"time-based variable deleted without descriptor", u"Signed", 0, {}, EFI_SECURITY_VIOLATION},
      {"time-based variable written with descriptor", u"Signed", 0x27, descriptor, EFI_UNSUPPORTED},
      {"time-based variable deleted with descriptor", u"Signed", 0, descriptor, EFI_UNSUPPORTED},
      {"new time-based variable", u"NewSigned", 0x27, descriptor, EFI_UNSUPPORTED},
      {"count-based write", u"NewCounted", 0x17, Bytes(600, 1), EFI_UNSUPPORTED},
      {"plain variable written time-based", u"Plain", 0x27, descriptor, EFI_UNSUPPORTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    // A new machine per row, because the plain write at the end of the loop changes the store.
    SetVariableMachine m(TwoAreas(b.Image()));
    ASSERT_TRUE(m.Start());
    const Contents before = m.MainContents();
    const std::uint64_t writes = m.DeviceWrites();
    EXPECT_EQ(m.Set(c.Name, kVendor, c.Attributes, c.Data), c.Expected);
    // Counted before the plain request that follows, which does write to the device.
    EXPECT_EQ(m.DeviceWrites(), writes);
    EXPECT_TRUE(m.MainHolds(before));
    // A plain request is not affected.
    EXPECT_EQ(m.Set(u"Plain", kVendor, 0x07, {6}), EFI_SUCCESS);
    EXPECT_TRUE(m.Clean());
  }
}

}  // namespace
}  // namespace setvar_test
