// Flash failures under the SetVariable core: a direct write, a deletion and a
// compaction that fail at each flash operation. Each must end with the right
// status and a store that still reads and takes writes, and a reboot over
// the flash must read exactly what the running driver read.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "powercut/cut_runner.h"
#include "store/record_writer.h"
#include "services/set_variable_core.h"
#include "services/set_variable_machine.h"

namespace setvar_test {
namespace {

using sim::NvarRecord;

Bytes PlainArea() {
  sim::StoreImageBuilder b = AreaBuilder();
  b.Append(NvarRecord::Head(u"Plain", kVendor).Data({1, 2, 3}).Runtime());
  const std::size_t chain = b.Append(NvarRecord::Head(u"Chain", kOther).Data({0xC0}));
  b.AppendLink(chain, NvarRecord::Link().Data({0xC1}));
  b.Append(NvarRecord::Head(u"Last", kVendor).Data(Bytes(8, 0x1A)));
  return TwoAreas(b.Image());
}

// After a failure: the image shows the flash, nothing is left borrowed, the
// store takes another write, and a reboot reads what the running driver read.
void ExpectStoreStillServes(SetVariableMachine& m) {
  EXPECT_TRUE(m.ShadowMatchesFlash());
  EXPECT_TRUE(m.Clean());
  EXPECT_EQ(m.Set(u"After", kOther, 0x07, {0xAF}), EFI_SUCCESS);
  const Contents running = m.MainContents();
  ASSERT_TRUE(m.Start());
  EXPECT_TRUE(m.MainHolds(running));
  Bytes data;
  EXPECT_EQ(m.Get(u"After", kOther, nullptr, &data), EFI_SUCCESS);
  EXPECT_EQ(data, (Bytes{0xAF}));
}

struct DirectCase {
  const char* What;
  sim::FlashFault Fault;
  EFI_STATUS Expected;
  bool Written;  // the new data is current afterwards (repaired by compaction)
};

TEST(SetVariableFaultTest, DirectUpdateFails_DeviceErrorOrRepairedByCompaction_StoreStillServes) {
  using sim::FaultPartial;
  using sim::FlashOp;
  const sim::FlashOpMask program = sim::FlashOpBit(FlashOp::Program);
  // The update programs the record, then its signature, then the chain link.
  const DirectCase cases[] = {
      {"write enable refused", {sim::FlashOpBit(FlashOp::EnableWrites), 1}, EFI_DEVICE_ERROR, false},
      {"record program fails, nothing applied", {program, 1}, EFI_DEVICE_ERROR, false},
      {"record program torn inside the Size field", {program, 1, false, FaultPartial::FirstBytes, 5},
       EFI_SUCCESS, true},
      // A torn record of the right size is skipped; the tail behind it is clean.
      {"record program torn after the header", {program, 1, false, FaultPartial::FirstBytes, 12},
       EFI_DEVICE_ERROR, false},
      {"signature program fails", {program, 2}, EFI_DEVICE_ERROR, false},
      {"link program fails, signed record unlinked", {program, 3}, EFI_SUCCESS, true},
      {"link program torn after one byte", {program, 3, false, FaultPartial::FirstBytes, 1}, EFI_SUCCESS, true},
  };
  for (const DirectCase& c : cases) {
    SCOPED_TRACE(c.What);
    SetVariableMachine m(PlainArea());
    ASSERT_TRUE(m.Start());
    m.Flash().ArmFault(c.Fault);
    EXPECT_EQ(m.Set(u"Plain", kVendor, 0x07, {4, 4}), c.Expected);
    m.Flash().ClearFault();
    Bytes data;
    EXPECT_EQ(m.Get(u"Plain", kVendor, nullptr, &data), EFI_SUCCESS);
    EXPECT_EQ(data, c.Written ? (Bytes{4, 4}) : (Bytes{1, 2, 3}));
    EXPECT_EQ(gFlashStore.MainArea, c.Written ? m.AreaB() : m.AreaA());
    ExpectStoreStillServes(m);
  }
}

TEST(SetVariableFaultTest, DirectCreationFails_DeviceErrorAndNothingVisible_StoreStillServes) {
  using sim::FlashOp;
  // A new GUID takes a table slot first, then the record and its signature.
  for (std::uint64_t nth : {1, 2, 3}) {
    SCOPED_TRACE("program " + std::to_string(nth) + " fails");
    SetVariableMachine m(PlainArea());
    ASSERT_TRUE(m.Start());
    const EFI_GUID fresh = MakeGuid("0C7A3E55-9D21-4B68-A4F3-71E2B8D60C19");
    m.Flash().ArmFault({sim::FlashOpBit(FlashOp::Program), nth});
    EXPECT_EQ(m.Set(u"Fresh", fresh, 0x07, {0xF1}), EFI_DEVICE_ERROR);
    m.Flash().ClearFault();
    EXPECT_EQ(m.Get(u"Fresh", fresh), EFI_NOT_FOUND);
    ExpectStoreStillServes(m);
    EXPECT_EQ(m.Set(u"Fresh", fresh, 0x07, {0xF2}), EFI_SUCCESS);
    EXPECT_EQ(m.Get(u"Fresh", fresh), EFI_SUCCESS);
  }
}

TEST(SetVariableFaultTest, DeletionFails_DeviceErrorAndNoCompaction_RunningAndRebootAgree) {
  using sim::FaultPartial;
  using sim::FlashOp;
  struct Case {
    const char* What;
    sim::FlashFault Fault;
    bool MayBeGone;  // a torn bit program may or may not have cleared Live
  };
  const Case cases[] = {
      {"write enable refused", {sim::FlashOpBit(FlashOp::EnableWrites), 1}, false},
      {"flag program fails", {sim::FlashOpBit(FlashOp::Program), 1}, false},
      {"flag program torn (seed 1)", {sim::FlashOpBit(FlashOp::Program), 1, false, FaultPartial::RandomBits, 0, 1},
       true},
      {"flag program torn (seed 2)", {sim::FlashOpBit(FlashOp::Program), 1, false, FaultPartial::RandomBits, 0, 2},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    SetVariableMachine m(PlainArea());
    ASSERT_TRUE(m.Start());
    const std::uint64_t erases = m.Flash().Counters().CallsOf(sim::FlashOp::Erase);
    m.Flash().ArmFault(c.Fault);
    EXPECT_EQ(m.Set(u"Plain", kVendor, 0, {}), EFI_DEVICE_ERROR);
    m.Flash().ClearFault();
    EXPECT_EQ(m.Flash().Counters().CallsOf(sim::FlashOp::Erase), erases);
    EXPECT_EQ(gFlashStore.MainArea, m.AreaA());
    const EFI_STATUS found = m.Get(u"Plain", kVendor);
    if (!c.MayBeGone) {
      EXPECT_EQ(found, EFI_SUCCESS);
    }
    ExpectStoreStillServes(m);
    EXPECT_EQ(m.Get(u"Plain", kVendor), found);
    EXPECT_EQ(m.Set(u"Plain", kVendor, 0, {}), found == EFI_SUCCESS ? EFI_SUCCESS : EFI_NOT_FOUND);
    EXPECT_EQ(m.Get(u"Plain", kVendor), EFI_NOT_FOUND);
  }
}

// A store whose live variables are small but whose space is taken by deleted
// records: a write of 3000 bytes only fits after a compaction.
Bytes ClutteredArea(Contents* model) {
  sim::StoreImageBuilder b = AreaBuilder();
  auto add = [&](const std::u16string& name, const EFI_GUID& guid, Bytes data) {
    b.Append(NvarRecord::Head(name, guid).Data(data));
    (*model)[Key(name, guid)] = {0x03, std::move(data)};
  };
  add(u"Keep1", kVendor, {0x11});
  for (int i = 0; i < 16; ++i) b.Delete(b.Append(NvarRecord::Head(u"Gone", kVendor).Data(Bytes(4000, 0x22))));
  add(u"Keep2", kOther, {0x22, 0x22});
  return TwoAreas(b.Image());
}

TEST(SetVariableFaultTest, CompactionFailsAtEachFlashOperation_ErrorOldContentsCurrentAndRetrySucceeds) {
  Contents model;
  const Bytes flash = ClutteredArea(&model);
  const Bytes big(3000, 0x33);

  std::uint64_t mutations = 0;
  {
    SetVariableMachine m(flash);
    ASSERT_TRUE(m.Start());
    const std::uint64_t first = m.Flash().MutationCount();
    ASSERT_EQ(m.Set(u"Big", kVendor, 0x03, big), EFI_SUCCESS);
    mutations = m.Flash().MutationCount() - first;
    ASSERT_EQ(gFlashStore.MainArea, m.AreaB());
  }
  ASSERT_GT(mutations, 2u);

  for (sim::FaultPartial partial : {sim::FaultPartial::None, sim::FaultPartial::RandomBits}) {
    for (std::uint64_t k = 1; k <= mutations; ++k) {
      SCOPED_TRACE("mutation " + std::to_string(k) + (partial == sim::FaultPartial::None ? "" : " torn"));
      SetVariableMachine m(flash);
      ASSERT_TRUE(m.Start());
      m.Flash().ArmFault({sim::kMutatingOps, k, false, partial, 0, k});
      // The last one, the new area's state byte, is written again once the
      // old area is superseded: the compaction and the write succeed.
      const bool retried = k == mutations;
      EXPECT_EQ(m.Set(u"Big", kVendor, 0x03, big), retried ? EFI_SUCCESS : EFI_DEVICE_ERROR);
      m.Flash().ClearFault();
      Contents now = model;
      if (retried) now[Key(u"Big", kVendor)] = {0x03, big};
      EXPECT_TRUE(m.MainHolds(now));
      if (!retried) EXPECT_EQ(m.Get(u"Big", kVendor), EFI_NOT_FOUND);
      EXPECT_TRUE(m.ShadowMatchesFlash());
      EXPECT_TRUE(m.Clean());

      Contents running = m.MainContents();
      ASSERT_TRUE(m.Start());
      EXPECT_TRUE(m.MainHolds(running));

      EXPECT_EQ(m.Set(u"Big", kVendor, 0x03, big), EFI_SUCCESS);
      Contents expected = model;
      expected[Key(u"Big", kVendor)] = {0x03, big};
      EXPECT_TRUE(m.MainHolds(expected));
      EXPECT_TRUE(m.ShadowMatchesFlash());
      EXPECT_TRUE(m.Clean());
    }
  }
}

// How much of the failing operation reaches the array.
constexpr sim::FaultPartial kPartials[] = {sim::FaultPartial::None, sim::FaultPartial::RandomBits,
                                           sim::FaultPartial::AllButOneBit, sim::FaultPartial::AllButLastByte};
const char* PartialName(sim::FaultPartial p) {
  switch (p) {
    case sim::FaultPartial::None: return "nothing applied";
    case sim::FaultPartial::FirstBytes: return "first bytes applied";
    case sim::FaultPartial::RandomBits: return "random bits applied";
    case sim::FaultPartial::AllButOneBit: return "all but one bit applied";
    case sim::FaultPartial::AllButLastByte: return "all but the last byte applied";
  }
  return "?";
}

// An outside update: a complete area of 40 variables in the spare while the
// current one holds 8, among them a preserved variable and the boot options
// that an adoption carries over.
constexpr EFI_GUID kPreservedNamespace = MakeGuid("2FE2CBFC-B9AA-4A93-AB5B-40173B581C42");

// The current area (two areas, the spare superseded) and the outside area.
std::pair<Bytes, Bytes> OutsideUpdate(Contents* adopted) {
  sim::StoreImageBuilder current = AreaBuilder();
  auto keep = [&](const std::u16string& name, const EFI_GUID& guid, Bytes data, bool runtime) {
    NvarRecord r = NvarRecord::Head(name, guid).Data(data);
    if (runtime) r.Runtime();
    current.Append(r);
    (*adopted)[Key(name, guid)] = {runtime ? 0x07u : 0x03u, std::move(data)};
  };
  keep(u"Kept", kPreservedNamespace, {0x4B}, false);
  keep(u"BootOrder", kGlobal, {0x01, 0x00}, true);
  keep(u"Boot0001", kGlobal, Bytes(24, 0xB1), true);
  for (int i = 0; i < 5; ++i)
    current.Append(NvarRecord::Head(u"Old" + std::u16string(1, u'0' + i), kVendor).Data({static_cast<UINT8>(i)}));
  sim::StoreImageBuilder outside = AreaBuilder(sim::kAreaComplete);
  for (int i = 0; i < 40; ++i) {
    const std::u16string name = u"Out" + std::u16string(1, u'A' + i / 10) + std::u16string(1, u'0' + i % 10);
    const Bytes data(20 + i, static_cast<UINT8>(i));
    outside.Append(NvarRecord::Head(name, kOther).Data(data));
    (*adopted)[Key(name, kOther)] = {0x03, data};
  }
  return {TwoAreas(current.Image()), outside.Image()};
}

// A flash failure at any operation of an adoption leaves image, descriptor
// and index as the flash holds them and the store serving. A failure of the
// area load itself leaves the adopted area current with every variable it
// holds visible; a failure while carrying the old image's variables over
// puts the old image back whole.
TEST(SetVariableFaultTest, AdoptionFailsAtEachFlashOperation_ImageAgreesWithFlashAndNothingLost) {
  Contents adopted;
  const auto [flash, outside] = OutsideUpdate(&adopted);
  const Bytes data{0x5E};
  for (sim::FaultPartial partial : kPartials) {
    bool reached = true;
    for (std::uint64_t k = 1; reached; ++k) {
      SCOPED_TRACE("mutation " + std::to_string(k) + ", " + PartialName(partial));
      for (bool reboot : {false, true}) {
        SCOPED_TRACE(reboot ? "then a reboot" : "running on");
        SetVariableMachine m(flash);
        ASSERT_TRUE(m.Start());
        const Contents old = m.MainContents();
        // Put into the spare while the driver runs; the next write adopts it.
        std::memcpy(m.Flash().MutableBytes().data() + (m.AreaB() - kFlashBase), outside.data(), kArea);
        m.Flash().ArmFault({sim::kMutatingOps, k, false, partial, 0, k});
        const EFI_STATUS status = m.Set(u"New", kVendor, 0x03, data);
        reached = m.Flash().FaultsInjected() != 0;
        m.Flash().ClearFault();
        EXPECT_TRUE(m.ShadowMatchesFlash());
        EXPECT_TRUE(m.Clean());
        // The area in use answers for every one of its variables, through
        // the index too.
        const bool adoptedNow = m.Get(u"OutA0", kOther) == EFI_SUCCESS;
        const Contents& visible = adoptedNow ? adopted : old;
        for (const auto& [key, value] : visible) {
          if (adoptedNow && key.Name.rfind(u"Out", 0) != 0) continue;  // carried over, or not yet
          EFI_GUID guid;
          std::memcpy(&guid, key.Guid.data(), sizeof guid);
          Bytes now;
          EXPECT_EQ(m.Get(key.Name, guid, nullptr, &now), EFI_SUCCESS);
          EXPECT_EQ(now, value.Data);
        }
        const Contents running = m.MainContents();
        if (reboot) {
          ASSERT_TRUE(m.Start());
          EXPECT_TRUE(m.MainHolds(running));
          continue;
        }
        // Running on, the next write completes what is left to do and
        // carries over what it must.
        Contents expected = visible;
        if (status == EFI_SUCCESS) expected[Key(u"New", kVendor)] = {0x03, data};
        EXPECT_EQ(m.Set(u"Later", kVendor, 0x03, data), EFI_SUCCESS);
        expected[Key(u"Later", kVendor)] = {0x03, data};
        EXPECT_TRUE(m.MainHolds(expected));
        ASSERT_TRUE(m.Start());
        EXPECT_TRUE(m.MainHolds(expected));
      }
    }
  }
}

// A store nearly full of live variables: the next large write compacts it.
Bytes NearlyFullArea(Contents* model) {
  sim::StoreImageBuilder b = AreaBuilder();
  for (int i = 0; b.Cursor() + 3000 < kArea; ++i) {
    const std::u16string name = u"Full" + std::u16string(1, static_cast<char16_t>(u'A' + i));
    const Bytes data(2500, static_cast<UINT8>(i));
    const std::size_t at = b.Append(NvarRecord::Head(name, kVendor).Data(Bytes(400, 0xEE)));
    b.AppendLink(at, NvarRecord::Link().Data(data));  // a superseded link a compaction frees
    (*model)[Key(name, kVendor)] = {0x03, data};
  }
  return TwoAreas(b.Image());
}

struct Scenario {
  const char* Id;  // the sweep's name
  const char* What;
  Bytes Flash;
  Contents Model;
  bool OneArea = false;
};

std::vector<Scenario> FaultScenarios() {
  std::vector<Scenario> out;
  out.push_back({"FirstWrite2", "the empty store's first write", TwoAreas(AreaBuilder().Image()), {}});
  out.push_back({"FirstWrite1", "the empty one-area store's first write", AreaBuilder().Image(), {}, true});
  Contents full;
  Bytes flash = NearlyFullArea(&full);
  out.push_back({"CompactingWrite2", "a full store compacted by the write", flash, full});
  return out;
}

// Each flash operation of the write fails in turn, applying nothing, random
// bits, all but one bit or all but the last byte: every variable is intact,
// the new one is there exactly when acknowledged, running and after a reboot.
TEST(SetVariableFaultTest, FaultAtEachOperationOfAFirstOrCompactingWrite_NothingLostAndAcknowledgedKept) {
  const Bytes data(2800, 0x6B);
  for (const Scenario& sc : FaultScenarios()) {
    if (!sc.Model.empty()) {
      // Without a fault the write compacts the full store into the other area.
      SetVariableMachine clean(sc.Flash);
      ASSERT_TRUE(clean.Start());
      ASSERT_EQ(clean.Set(u"New", kOther, 0x03, data), EFI_SUCCESS);
      ASSERT_EQ(gFlashStore.MainArea, clean.AreaB()) << sc.What;
    }
    for (sim::FaultPartial partial : kPartials) {
      bool reached = true;
      for (std::uint64_t k = 1; reached; ++k) {
        SCOPED_TRACE(std::string(sc.What) + ", operation " + std::to_string(k) + ", " + PartialName(partial));
        SetVariableMachine m(sc.Flash, {!sc.OneArea});
        ASSERT_TRUE(m.Start());
        m.Flash().ArmFault({sim::kMutatingOps, k, false, partial, 0, k});
        const EFI_STATUS status = m.Set(u"New", kOther, 0x03, data);
        reached = m.Flash().FaultsInjected() != 0;
        m.Flash().ClearFault();
        EXPECT_TRUE(status == EFI_SUCCESS || status == EFI_DEVICE_ERROR) << std::hex << status;
        Contents expected = sc.Model;
        if (status == EFI_SUCCESS) expected[Key(u"New", kOther)] = {0x03, data};
        Contents withNew = expected;
        withNew[Key(u"New", kOther)] = {0x03, data};
        // A failed write may still have landed whole (the device reported
        // an error after the last byte): old or new, nothing else.
        const Contents running = m.MainContents();
        EXPECT_TRUE(running == expected || (status != EFI_SUCCESS && running == withNew)) << Describe(running);
        EXPECT_TRUE(m.ShadowMatchesFlash());
        EXPECT_TRUE(m.Clean());
        ASSERT_EQ(m.Set(u"After", kVendor, 0x07, {0xAF}), EFI_SUCCESS);
        Contents after = running;
        after[Key(u"After", kVendor)] = {0x07, {0xAF}};
        EXPECT_TRUE(m.MainHolds(after));
        ASSERT_TRUE(m.Start());
        EXPECT_TRUE(m.MainHolds(after));
      }
    }
  }
}

// The same writes cut by a power loss at each mutation, in every cut mode
// (each point with a seed of its own): the next boot shows every variable,
// and the new one old or new.
TEST(SetVariableFaultTest, PowerCutAtEachMutationOfAFirstOrCompactingWrite_NextBootLosesNothing) {
  const powercut::TearSet tears{{{sim::CutMode::Before, 0, 17},
                                 {sim::CutMode::After, 0, 17},
                                 {sim::CutMode::Torn, 0, 17},
                                 {sim::CutMode::AllButOneBit, 0, 17},
                                 {sim::CutMode::AllButLastByte, 0, 17}}};
  const Bytes data(2800, 0x6B);
  for (const Scenario& sc : FaultScenarios()) {
    SCOPED_TRACE(sc.What);
    powercut::CutSweep sweep(sc.Id, {.FirstCuts = tears, .SingleArea = sc.OneArea});
    sweep.RunUntilNoneStrikes([&](const powercut::CutSpec& cut, const auto&,
                                                     powercut::CaseRecord* out) {
      Bytes frozen;
      EFI_STATUS status;
      {
        SetVariableMachine m(sc.Flash, {!sc.OneArea});
        const std::size_t boots = m.Platform().BootCount();
        ASSERT_TRUE(m.Start());
        m.Flash().ArmPowerCut({cut.K, cut.Mode, cut.Seed});
        status = m.Set(u"New", kOther, 0x03, data);
        out->Struck = m.Flash().PowerLost();
        frozen = m.Flash().Snapshot();
        out->Boots = m.Platform().BootCount() - boots;
      }
      SetVariableMachine again(frozen, {!sc.OneArea});
      ASSERT_TRUE(again.Start());
      ++out->Boots;
      Contents expected = sc.Model;
      Contents withNew = expected;
      withNew[Key(u"New", kOther)] = {0x03, data};
      const Contents now = again.MainContents();
      if (status == EFI_SUCCESS) {
        EXPECT_TRUE(now == withNew) << Describe(now);
      } else {
        EXPECT_TRUE(now == expected || now == withNew) << Describe(now);
      }
      ASSERT_EQ(again.Set(u"After", kVendor, 0x07, {0xAF}), EFI_SUCCESS);
      EXPECT_TRUE(again.Clean());
    });
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace setvar_test
