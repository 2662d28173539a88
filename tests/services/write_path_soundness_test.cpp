// The write path neither loses acknowledged data nor answers wrongly: a torn
// first record, an append beyond one record, appends of nothing, the
// attribute rules on a damaged store and for defaulted variables, appends to
// a default, overrides with a defaults image ahead of the main store, and
// the checks seeing the size an append leaves.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/phases.h"
#include "services/var_check.h"
#include "store/record_writer.h"
#include "services/set_variable_checks.h"
#include "services/set_variable_core.h"
#include "services/set_variable_machine.h"
#include "store/name_index.h"

namespace setvar_test {
namespace {

using sim::FlashOp;
using sim::NvarRecord;

const std::vector<sim::DefaultVariable>& Defaults() {
  static const std::vector<sim::DefaultVariable> d = {
      {u"DefOnly", kVendor, 0x07, {0xD1, 0xD2}},
      {u"Setup", kOther, 0x03, Bytes(16, 0x5E)},
  };
  return d;
}

sim::StoreImageBuilder DefaultedArea() {
  sim::StoreImageBuilder b = AreaBuilder();
  b.Append(StdDefaultsRecord(Defaults()));
  b.Append(NvarRecord::Head(u"Plain", kVendor).Data({1, 2, 3}).Runtime());
  b.Append(NvarRecord::Head(u"BootOnly", kVendor).Data({9}));
  return b;
}

// A write that stopped inside the Size field of its record.
// A tail only a compaction repairs: a write stopped inside the next GUID slot.
sim::StoreImageBuilder Torn(sim::StoreImageBuilder b) {
  b.PutBytes(sim::StoreImageBuilder::GuidSlotOffset(b.Size(), 1), {0x12, 0x34, 0x56});
  return b;
}

// GetVariable's answer now, with the index off, and after a reboot.
void ExpectReadsEverywhere(SetVariableMachine& m, const std::u16string& name, const EFI_GUID& guid, UINT32 attributes,
                           const Bytes& data) {
  for (int view = 0; view < 3; ++view) {
    SCOPED_TRACE(view == 0 ? "index on" : view == 1 ? "index off" : "after a reboot");
    if (view == 1) SwitchOffNameIndex();
    if (view == 2) ASSERT_TRUE(m.Start());
    UINT32 a = 0;
    Bytes d;
    ASSERT_EQ(m.Get(name, guid, &a, &d), EFI_SUCCESS);
    EXPECT_EQ(a, attributes);
    EXPECT_EQ(d, data);
  }
}

// --- A torn first record ----------------------------------------------------------------

TEST(WritePathSoundness, FailedFirstRecordOfAnEmptyStore_LaterWritesSurviveTheIndexAndAReboot) {
  using sim::FaultPartial;
  const sim::FlashOpMask program = sim::FlashOpBit(FlashOp::Program);
  struct Case {
    const char* What;
    sim::FlashFault Fault;
  };
  // The first write programs the GUID slot, the record, then its signature.
  const Case cases[] = {
      {"record torn after its header", {program, 2, false, FaultPartial::FirstBytes, 12}},
      {"record torn inside its Size", {program, 2, false, FaultPartial::FirstBytes, 5}},
      {"record torn at random bits", {program, 2, false, FaultPartial::RandomBits, 0, 7}},
      {"record complete, signature refused", {program, 3}},
      {"GUID slot torn", {program, 1, false, FaultPartial::RandomBits, 0, 3}},
  };
  for (bool twoAreas : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.What) + (twoAreas ? ", two areas" : ", one area"));
      const Bytes area = AreaBuilder().Image();
      SetVariableMachine m(twoAreas ? TwoAreas(area) : area, {twoAreas});
      ASSERT_TRUE(m.Start());
      m.Flash().ArmFault(c.Fault);
      // Refused, or repaired by a compaction that also performs the write.
      const EFI_STATUS first = m.Set(u"First", kVendor, 0x07, Bytes(30, 0x11));
      EXPECT_TRUE(first == EFI_DEVICE_ERROR || first == EFI_SUCCESS) << std::hex << first;
      m.Flash().ClearFault();
      ASSERT_EQ(m.Set(u"Second", kVendor, 0x07, {0x22}), EFI_SUCCESS);
      ASSERT_EQ(m.Set(u"Third", kOther, 0x07, {0x33}), EFI_SUCCESS);
      EXPECT_TRUE(m.ShadowMatchesFlash());
      EXPECT_TRUE(m.Clean());
      ExpectReadsEverywhere(m, u"Second", kVendor, 0x07, {0x22});
      ExpectReadsEverywhere(m, u"Third", kOther, 0x07, {0x33});
      if (first == EFI_SUCCESS) ExpectReadsEverywhere(m, u"First", kVendor, 0x07, Bytes(30, 0x11));
    }
  }
}

// --- A torn record at the tail -------------------------------------------------------

// A cut while a record's body was programmed leaves it unsigned, its Size
// holding the real size's bits and more, here beyond the free space, so no
// reader can step over it. The next write steps over it by programming that
// Size down to cover what the cut left, instead of compacting: on a single
// area a compaction erases every variable and is the longest window a second
// cut can strike.
TEST(WritePathSoundness, TornRecordAtTheTail_NextWriteGoesBehindItWithoutCompacting) {
  const NvarRecord torn = NvarRecord::Head(u"Torn", kVendor).Data(Bytes(40, 0x33));
  const std::uint16_t realSize = static_cast<std::uint16_t>(torn.Length());
  struct Case {
    const char* What;
    std::uint16_t TornSize;  // what the cut left in the Size field
    std::size_t Kept;        // bytes of the body that reached the flash
  } cases[] = {
      {"Size torn at random bits, past the free space", static_cast<std::uint16_t>(0xF5A0 | realSize), torn.Length()},
      {"Size short of its top bit, body half", static_cast<std::uint16_t>(0x8000 | realSize), torn.Length() / 2},
  };
  for (bool twoAreas : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.What) + (twoAreas ? ", two areas" : ", one area"));
      // Filled so that less than 0x8000 bytes are free.
      sim::StoreImageBuilder b = DefaultedArea();
      b.Append(NvarRecord::Head(u"Filler", kOther).Data(Bytes(0x9000, 0x77)));
      const std::size_t at = b.Append(torn, sim::Tear::SignatureErased());
      b.Erase(at + c.Kept, torn.Length() - c.Kept);
      b.PutBytes(at + 4, {static_cast<std::uint8_t>(c.TornSize), static_cast<std::uint8_t>(c.TornSize >> 8)});
      SetVariableMachine m(twoAreas ? TwoAreas(b.Image()) : b.Image(), {twoAreas});
      ASSERT_TRUE(m.Start());
      const std::uint64_t erases = m.Flash().Counters().CallsOf(FlashOp::Erase);
      ASSERT_EQ(m.Set(u"After", kVendor, 0x07, {0x44, 0x45}), EFI_SUCCESS);
      EXPECT_EQ(m.Flash().Counters().CallsOf(FlashOp::Erase), erases) << "the store was compacted";
      EXPECT_TRUE(m.ShadowMatchesFlash());
      EXPECT_TRUE(m.Clean());
      ExpectReadsEverywhere(m, u"After", kVendor, 0x07, {0x44, 0x45});
      ExpectReadsEverywhere(m, u"Plain", kVendor, 0x07, {1, 2, 3});
      EXPECT_EQ(m.Get(u"Torn", kVendor), EFI_NOT_FOUND);
      ASSERT_EQ(m.Set(u"Later", kOther, 0x07, {0x46}), EFI_SUCCESS);
      ExpectReadsEverywhere(m, u"Later", kOther, 0x07, {0x46});
      ExpectReadsEverywhere(m, u"After", kVendor, 0x07, {0x44, 0x45});
    }
  }
}

// --- One record ---------------------------------------------------------------------------

TEST(WritePathSoundness, VariableThatWouldNotFitOneRecord_RefusedWithNothingWritten) {
  constexpr UINT64 kLargeArea = 0x20000;
  sim::StoreImageBuilder b(kLargeArea);
  const sim::AreaFormat format{kLargeArea, sim::kAreaCurrent};
  const Bytes header = sim::FormatStoreArea(format);
  b.Header(Bytes(header.begin(), header.begin() + sim::StoreRecordsOffset(format)));
  b.Append(NvarRecord::Head(u"Big", kVendor).Data(Bytes(60000, 0x42)).Runtime());
  SetVariableMachine m(b.Image(), {false, 0, {}, kLargeArea});
  ASSERT_TRUE(m.Start());
  const Contents before = m.MainContents();
  const std::uint64_t writes = m.DeviceWrites();

  // 60,000 + 5,524 bytes of data fit a data-only record but no full one.
  EXPECT_EQ(m.Set(u"Big", kVendor, 0x47, Bytes(5524, 0x43)), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(m.Set(u"Huge", kVendor, 0x07, Bytes(SetVariableMaxDataSize, 0x44)), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(m.DeviceWrites(), writes);
  EXPECT_TRUE(m.MainHolds(before));
  // The store still compacts: an append that fits is taken.
  EXPECT_EQ(m.Set(u"Big", kVendor, 0x47, Bytes(5000, 0x43)), EFI_SUCCESS);
  Bytes expected(60000, 0x42);
  expected.insert(expected.end(), 5000, 0x43);
  ExpectReadsEverywhere(m, u"Big", kVendor, 0x07, expected);
}

// --- Appending nothing --------------------------------------------------------------------

TEST(WritePathSoundness, AppendOfNoData_SuccessAndNothingChanges) {
  SetVariableMachine m(TwoAreas(DefaultedArea().Image()));
  ASSERT_TRUE(m.Start());
  struct Case {
    const char* What;
    std::u16string Name;
    EFI_GUID Guid;
    UINT32 Attributes;
  };
  const Case cases[] = {
      {"existing variable", u"Plain", kVendor, 0x47},
      {"missing variable", u"Nowhere", kVendor, 0x47},
      {"variable a default holds", u"DefOnly", kVendor, 0x47},
      {"missing volatile variable", u"NowhereVol", kVendor, 0x46},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    const Contents before = m.MainContents();
    const std::uint64_t writes = m.DeviceWrites();
    const UINTN volatileUsed = m.Used(m.Volatile());
    EXPECT_EQ(m.Set(c.Name, c.Guid, c.Attributes, {}), EFI_SUCCESS);
    EXPECT_EQ(m.DeviceWrites(), writes);
    EXPECT_EQ(m.Used(m.Volatile()), volatileUsed);
    EXPECT_TRUE(m.MainHolds(before));
  }
  EXPECT_EQ(m.Get(u"Nowhere", kVendor), EFI_NOT_FOUND);
  EXPECT_EQ(m.Get(u"NowhereVol", kVendor), EFI_NOT_FOUND);
}

// A property's size limits apply to the variable an append leaves.
TEST(WritePathSoundness, AppendChecks_SeeTheSizeTheVariableWillHave) {
  SetVariableMachine m(TwoAreas(DefaultedArea().Image()));
  ASSERT_TRUE(m.Start());
  CHAR16 plain[] = u"Plain";
  EFI_GUID vendor = kVendor;
  VariableProperty property{VariablePropertyRevision, 0, 0, 4, 6};
  ASSERT_EQ(SetVariableProperty(plain, &vendor, &property), EFI_SUCCESS);
  CHAR16 defOnly[] = u"DefOnly";
  VariableProperty atLeastThree{VariablePropertyRevision, 0, 0, 3, 0xFFFF};
  ASSERT_EQ(SetVariableProperty(defOnly, &vendor, &atLeastThree), EFI_SUCCESS);
  ASSERT_EQ(EndCheckRegistration(), EFI_SUCCESS);

  // "Plain" holds 3 bytes: +1 gives 4 (allowed although the piece is 1 byte),
  // +3 more would give 7 (refused although the piece is 3 bytes).
  EXPECT_EQ(m.Set(u"Plain", kVendor, 0x47, {4}), EFI_SUCCESS);
  const std::uint64_t writes = m.DeviceWrites();
  EXPECT_EQ(m.Set(u"Plain", kVendor, 0x47, {5, 6, 7}), EFI_INVALID_PARAMETER);
  EXPECT_EQ(m.DeviceWrites(), writes);
  // An append of nothing is checked as the variable it leaves, not as a deletion.
  EXPECT_EQ(m.Set(u"Plain", kVendor, 0x47, {}), EFI_SUCCESS);
  // The default's 2 bytes count too.
  EXPECT_EQ(m.Set(u"DefOnly", kVendor, 0x47, {0xD3}), EFI_SUCCESS);
  ExpectReadsEverywhere(m, u"Plain", kVendor, 0x07, {1, 2, 3, 4});
  ExpectReadsEverywhere(m, u"DefOnly", kVendor, 0x07, {0xD1, 0xD2, 0xD3});
}

// --- Attribute rules ---------------------------------------------------------------------

TEST(WritePathSoundness, AttributesThatDisagree_RefusedOnACleanAndOnADamagedTail) {
  for (bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "damaged tail" : "clean tail");
    SetVariableMachine m(TwoAreas(damaged ? Torn(DefaultedArea()).Image() : DefaultedArea().Image()));
    ASSERT_TRUE(m.Start());
    ASSERT_EQ(StoreTailIsClean(m.Main()), !damaged);
    const RequestCase cases[] = {
        {"boot-only variable given runtime access", u"BootOnly", kVendor, 0x07, {1}},
        {"runtime variable losing runtime access", u"Plain", kVendor, 0x03, {1}},
        {"defaulted variable given runtime access", u"Setup", kOther, 0x07, {1}},
        {"defaulted variable losing runtime access", u"DefOnly", kVendor, 0x03, {1}},
        {"the default's bytes with other attributes", u"Setup", kOther, 0x07, Bytes(16, 0x5E)},
        {"appending to a default with other attributes", u"DefOnly", kVendor, 0x43, {1}},
    };
    for (const RequestCase& c : cases) {
      SCOPED_TRACE(c.What);
      const Contents before = m.MainContents();
      const std::uint64_t writes = m.DeviceWrites();
      UINT32 attributesBefore = 0;
      ASSERT_EQ(m.Get(c.Name, c.Guid, &attributesBefore), EFI_SUCCESS);
      EXPECT_EQ(m.Set(c.Name, c.Guid, c.Attributes, c.Data), EFI_INVALID_PARAMETER);
      EXPECT_EQ(m.DeviceWrites(), writes);
      EXPECT_TRUE(m.MainHolds(before));
      UINT32 attributesAfter = 0;
      EXPECT_EQ(m.Get(c.Name, c.Guid, &attributesAfter), EFI_SUCCESS);
      EXPECT_EQ(attributesAfter, attributesBefore);
    }
    // With the variable's own attributes the write goes through.
    EXPECT_EQ(m.Set(u"Setup", kOther, 0x03, {0x77}), EFI_SUCCESS);
    ExpectReadsEverywhere(m, u"Setup", kOther, 0x03, {0x77});
  }
}

// --- Appends to a default ---------------------------------------------------------------

TEST(WritePathSoundness, AppendToADefault_DefaultDataThenNewDataOnBothPaths) {
  for (bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "through compaction" : "direct");
    SetVariableMachine m(TwoAreas(damaged ? Torn(DefaultedArea()).Image() : DefaultedArea().Image()));
    ASSERT_TRUE(m.Start());
    EXPECT_EQ(m.Set(u"DefOnly", kVendor, 0x47, {0xE1}), EFI_SUCCESS);
    EXPECT_EQ(gFlashStore.MainArea, damaged ? m.AreaB() : m.AreaA());
    ExpectReadsEverywhere(m, u"DefOnly", kVendor, 0x07, {0xD1, 0xD2, 0xE1});
  }
}

// --- Overrides with a defaults image ahead of the main store ------------------------------

TEST(WritePathSoundness, OverrideOfADefault_WhatTheNextReadReturnsOnEveryLayout) {
  const std::vector<sim::DefaultVariable> mfg = {{u"MfgOnly", kVendor, 0x07, {0x3F}}};
  for (UINT32 flags : {0x0u, 0x1u, 0x4u, 0x5u}) {
    SCOPED_TRACE("StoreConfigFlags " + std::to_string(flags));
    sim::StoreImageBuilder b = DefaultedArea();
    b.Append(NvarRecord::Head(sim::kMfgDefaultsName, sim::kDefaultsVariableGuid).Data(sim::BuildDefaultsImage(mfg)));
    SetVariableMachine m(TwoAreas(b.Image()), {true, flags});
    ASSERT_TRUE(m.Start());
    // A default searched ahead of the main store would hide the new value:
    // the write is refused rather than acknowledged and never read back.
    const bool stdAhead = (flags & 0x4) != 0;
    ASSERT_EQ(m.Set(u"DefOnly", kVendor, 0x07, {0xEE}), stdAhead ? EFI_WRITE_PROTECTED : EFI_SUCCESS);
    // The index and the stores answer alike, now and after a reboot.
    ExpectReadsEverywhere(m, u"DefOnly", kVendor, 0x07, stdAhead ? Bytes{0xD1, 0xD2} : Bytes{0xEE});
    // Writing the default's own bytes is what the next read returns.
    EXPECT_EQ(m.Set(u"DefOnly", kVendor, 0x07, stdAhead ? Bytes{0xD1, 0xD2} : Bytes{0xEE}), EFI_SUCCESS);
  }
}

}  // namespace
}  // namespace setvar_test
