// Area choice, restart, commit and re-check of the two-area flash store.
#include "flash_fixture.h"

#include "flash/area_header.h"
#include "flash/store_area.h"
#include "uefi/unaligned.h"

namespace {

// Size in bytes of one area. B() lies this far behind A(), so the two areas adjoin, and tests of a
// wrong size use 2 * kArea or kArea / 2.
constexpr UINTN kArea = 0x10000;

// The table ranks 0x07 above 0x0F above 0x1F, while 0x03 and 0x20 cannot be used; on a tie the
// first area wins. When neither is usable, both results are false, so a false return alone does
// not mean the second area may be loaded.
TEST(AreaHeaderTest, PreferFirstArea_ForEveryPairOfStatesInUse) {
  struct Case {
    UINT8 first, second;
    bool preferFirst, secondUsable;
  } cases[] = {
      {0x0F, 0x0F, true, true},   {0x0F, 0x07, false, true},  {0x07, 0x0F, true, true},
      {0x0F, 0x1F, true, true},   {0x1F, 0x0F, false, true},  {0x03, 0x1F, false, true},
      {0x1F, 0x03, true, false},  {0x03, 0x03, false, false}, {0x20, 0x0F, false, true},
      {0x0F, 0x20, true, false},  {0x20, 0x20, false, false}, {0x07, 0x07, true, true},
      {0x1F, 0x1F, true, true},   {0x07, 0x1F, true, true},   {0x1F, 0x07, false, true},
  };
  for (const Case& c : cases) {
    // Starts as the opposite of the expected value, so the check below fails if the function
    // leaves its output unwritten.
    bool secondUsable = !c.secondUsable;
    EXPECT_EQ(PreferFirstArea(c.first, c.second, &secondUsable), c.preferFirst)
        << std::hex << int(c.first) << "/" << int(c.second);
    EXPECT_EQ(secondUsable, c.secondUsable) << std::hex << int(c.first) << "/" << int(c.second);
  }
}

// A result of 0 means refused. Otherwise the offset is the extension's end rounded up to 8, as in
// 0x80 + 0x40 = 0xC0. The state byte sits 0x17 further on, so 0xD0 + 0x30 = 0x100 would put it at
// 0x117.
TEST(AreaHeaderTest, AreaDataOffset_ExtensionHeaderRules) {
  struct Case {
    UINT16 extOffset;
    UINT32 extSize;
    UINT32 expected;
  } cases[] = {
      {0, 0, 0x48},        // no extension
      {0x48, 20, 0x60},    // 0x5C raised to a multiple of 8: records from 0x78
      {0x48, 0x13, 0},     // extension too small
      {0x48, 0xA1, 0},     // extension too large
      {0x40, 20, 0},       // inside the volume header
      {0xD5, 20, 0},       // starts too far out
      {0xD0, 0x30, 0},     // the state byte would lie beyond the probed 0x100 bytes
      {0x80, 0x40, 0xC0},
  };
  for (const Case& c : cases) {
    std::vector<UINT8> area = sim::FormatStoreArea({kArea});
    WriteU16(area.data() + 0x34, c.extOffset);
    // With no extension there is no size field; offset 0 would make this write land at 0x10,
    // inside the volume header.
    if (c.extOffset != 0) WriteU32(area.data() + c.extOffset + 0x10, c.extSize);
    EXPECT_EQ(AreaDataOffset(area.data()), c.expected) << std::hex << c.extOffset << "/" << c.extSize;
  }
  std::vector<UINT8> area = sim::FormatStoreArea({kArea});
  // Damages the volume header's signature. The area is formatted afresh before the next check, so
  // each refusal has a single cause.
  area[0x28] = 'X';
  EXPECT_EQ(AreaDataOffset(area.data()), 0u);
  area = sim::FormatStoreArea({kArea});
  // The header length field: 0x40 is less than the 0x48 bytes after which the data starts when
  // there is no extension.
  WriteU16(area.data() + 0x30, 0x40);
  EXPECT_EQ(AreaDataOffset(area.data()), 0u);
}

// Flash holds the state inverted, so an erased 0xFF means no state, and each step forward only
// clears bits: 0x03, 0x07, 0x0F, 0x1F are stored as 0xFC, 0xF8, 0xF0, 0xE0.
TEST(AreaHeaderTest, AreaStateInImage_ComplementOfTheByte_NoneWhenErasedOrHeaderless) {
  for (UINT8 state : {sim::kAreaBuilding, sim::kAreaComplete, sim::kAreaCurrent, sim::kAreaSuperseded}) {
    std::vector<UINT8> area = sim::FormatStoreArea({kArea, state});
    EXPECT_EQ(AreaStateInImage(area.data()), state);
  }
  std::vector<UINT8> area = sim::FormatStoreArea({kArea});
  area[0x5F] = 0xFF;
  EXPECT_EQ(AreaStateInImage(area.data()), AREA_STATE_NONE);
  std::vector<UINT8> blank(kArea, 0xFF);
  EXPECT_EQ(AreaStateInImage(blank.data()), AREA_STATE_NONE);
}

// Tests set up the areas in flash, call Load as a start of the store would, then compare three
// things: gFlashStore for the area in use, the shadow image, and the flash bytes themselves.
class StoreAreaTest : public FlashFixture {
 protected:
  UINT64 A() { return Base(); }
  UINT64 B() { return Base() + kArea; }
  void Format(UINT64 at, UINT8 state) { PutFlash(at, sim::FormatStoreArea({kArea, state})); }
  // Offset 0x5F holds only for areas without an extension header: data offset 0x48 plus 0x17. The
  // cast drops the upper bits that ~ yields after promotion to int.
  UINT8 FlashState(UINT64 at) { return static_cast<UINT8>(~FlashAt(at)[0x5F]); }
  // A marker record byte behind the headers tells which area was loaded.
  void Mark(UINT64 at, UINT8 value) { FillFlash(at + 0x60, 1, value); }

  // A backup of 0 means a store with a single area. Each call opens a shadow again and replaces
  // image, so a second call acts as the next start.
  EFI_STATUS Load(UINT64 main, UINT64 backup, UINT8 noRepair = 0) {
    image = OpenShadow(main, backup, kArea);
    return Ops()->LoadArea(Ops(), image, kArea, noRepair, &headerSize);
  }
  UINT8* image = nullptr;
  UINT32 headerSize = 0;
};

TEST_F(StoreAreaTest, LoadArea_BothCurrent_MainStays) {
  Format(A(), 0x0F);
  Format(B(), 0x0F);
  Mark(A(), 0xA1);
  EXPECT_EQ(Load(A(), B()), EFI_SUCCESS);
  EXPECT_EQ(gFlashStore.MainArea, A());
  EXPECT_EQ(image[0x60], 0xA1);
  EXPECT_EQ(headerSize, 0x60u);
  // Adding ShadowOffset to an address in the image gives the matching flash address. It is signed
  // because the image may lie above the flash area.
  EXPECT_EQ(gFlashStore.ShadowOffset, static_cast<INT64>(A() - AddressOf(image)));
  EXPECT_TRUE(ShadowMatchesFlash(image, kArea));
}

TEST_F(StoreAreaTest, LoadArea_BackupCompleteFromOutside_AdoptedAndTheOldOneSuperseded) {
  Format(A(), 0x0F);
  Format(B(), 0x07);
  Mark(B(), 0xB2);
  // State 0x07 outranks 0x0F, so B is taken although A is intact. Both state changes only clear
  // bits: B goes from 0xF8 to 0xF0, A from 0xF0 to 0xE0.
  EXPECT_EQ(Load(A(), B()), STATUS_AREA_ADOPTED);
  EXPECT_EQ(gFlashStore.MainArea, B());
  EXPECT_EQ(gFlashStore.BackupArea, A());
  EXPECT_EQ(image[0x60], 0xB2);
  EXPECT_EQ(FlashState(B()), 0x0F);
  EXPECT_EQ(FlashState(A()), 0x1F);
  EXPECT_TRUE(ShadowMatchesFlash(image, kArea));
  // The next start keeps the adopted area.
  EXPECT_EQ(Load(A(), B()), EFI_SUCCESS);
  EXPECT_EQ(gFlashStore.MainArea, B());
}

TEST_F(StoreAreaTest, LoadArea_MainBeingBuiltBackupSuperseded_BackupChosen) {
  Format(A(), 0x03);
  Format(B(), 0x1F);
  Mark(B(), 0xB3);
  // A superseded area still holds a finished store, so it beats a half-built one. This is a plain
  // success, not an adoption or a repair.
  EXPECT_EQ(Load(A(), B()), EFI_SUCCESS);
  EXPECT_EQ(gFlashStore.MainArea, B());
  EXPECT_EQ(image[0x60], 0xB3);
}

TEST_F(StoreAreaTest, LoadArea_BothErased_NoRepairRefuses) {
  EXPECT_EQ(Load(A(), B(), 1), EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(Calls(sim::FlashOp::Erase) + Calls(sim::FlashOp::Program), 0u);
}

TEST_F(StoreAreaTest, LoadArea_BothErased_RepairedEmptyWithTheOtherSuperseded) {
  EXPECT_EQ(Load(A(), B()), STATUS_STORE_REINITIALISED);
  EXPECT_EQ(AreaStateInImage(image), AREA_STATE_CURRENT);
  EXPECT_EQ(FlashState(gFlashStore.MainArea), 0x0F);
  EXPECT_EQ(FlashState(gFlashStore.BackupArea), 0x1F);
  EXPECT_EQ(headerSize, 0x60u);
  EXPECT_EQ(ReadU64(image + 0x20), kArea);
  for (UINTN i = 0x60; i < kArea; ++i) ASSERT_EQ(image[i], 0xFF);
  EXPECT_TRUE(ShadowMatchesFlash(image, kArea));
  EXPECT_EQ(platform.Codes().Count(1, 0x03108001), 1u);
  // Both areas read erased already: the fresh store costs no erase.
  EXPECT_EQ(Calls(sim::FlashOp::Erase), 0u);
}

TEST_F(StoreAreaTest, LoadArea_HostileStateByteInTheOtherArea_RepairSetsNoBitBack) {
  // The old area's state byte holds a value no state transition produces;
  // superseding it must be derived from that byte, never from the new
  // image's (the fixture fails on any attempt to turn a 0 bit into a 1).
  Format(A(), 0x0F);
  // Superseding clears bit 0x10, as in 0xF0 to 0xE0. In 0x41 that bit is already 0, so the byte
  // must stay as it is; writing 0xE0 over it would need the bits 0xA0 to rise from 0 to 1.
  FillFlash(A() + 0x5F, 1, 0x41);
  EXPECT_EQ(Load(A(), B()), STATUS_STORE_REINITIALISED);
  EXPECT_EQ(FlashState(gFlashStore.MainArea), 0x0F);
  EXPECT_EQ(FlashAt(A())[0x5F], 0x41);
  EXPECT_TRUE(ShadowMatchesFlash(image, kArea));
}

TEST_F(StoreAreaTest, LoadArea_SingleAreaErased_RepairedInPlace) {
  EXPECT_EQ(Load(A(), 0), STATUS_STORE_REINITIALISED);
  EXPECT_EQ(gFlashStore.MainArea, A());
  EXPECT_EQ(FlashState(A()), 0x0F);
  EXPECT_TRUE(ShadowMatchesFlash(image, kArea));
}

TEST_F(StoreAreaTest, LoadArea_FvLengthNotTheAreaSize_Refused) {
  PutFlash(A(), sim::FormatStoreArea({2 * kArea, 0x0F}));
  EXPECT_EQ(Load(A(), 0), EFI_INVALID_PARAMETER);
}

TEST_F(StoreAreaTest, AreaOfAnotherSize_NeverChosenAndNeverErased) {
  // A complete area of the wrong size put into the spare area from outside:
  // not adopted, and not an outside update the store must follow.
  Format(A(), 0x0F);
  PutFlash(B(), sim::FormatStoreArea({kArea / 2, 0x07}));
  EXPECT_EQ(Load(A(), B()), EFI_SUCCESS);
  EXPECT_EQ(gFlashStore.MainArea, A());
  EXPECT_EQ(Ops()->VerifyAreaState(Ops(), image), EFI_SUCCESS);
  EXPECT_EQ(FlashState(B()), 0x07);

  // The only complete area is of the wrong size: refused, flash untouched.
  Format(A(), 0x03);
  PutFlash(B(), sim::FormatStoreArea({kArea / 2, 0x1F}));
  // Restarts the counts so that they cover only the Load below. Repair is allowed in that call,
  // yet it must refuse rather than erase an area of another size.
  platform.Flash().ResetCounters();
  EXPECT_EQ(Load(A(), B()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Calls(sim::FlashOp::Erase) + Calls(sim::FlashOp::Program), 0u);
}

TEST_F(StoreAreaTest, VerifyAreaState_MatchOutsideUpdateAndDamage) {
  Format(A(), 0x0F);
  Format(B(), 0x1F);
  ASSERT_EQ(Load(A(), B()), EFI_SUCCESS);
  EXPECT_EQ(Ops()->VerifyAreaState(Ops(), image), EFI_SUCCESS);
  Format(B(), 0x07);  // a complete area put in from outside
  EXPECT_EQ(Ops()->VerifyAreaState(Ops(), image), EFI_MEDIA_CHANGED);
  // Takes the outside update away again, so that the next result comes from the current area
  // alone.
  Format(B(), 0x1F);
  // Stored 0xE0 reads as 0x1F, while the image, which is not reloaded, still says 0x0F.
  FillFlash(A() + 0x5F, 1, 0xE0);  // the current area now reads superseded
  EXPECT_EQ(Ops()->VerifyAreaState(Ops(), image), EFI_VOLUME_CORRUPTED);
  std::vector<UINT8> headerless(kArea, 0xFF);
  EXPECT_EQ(Ops()->VerifyAreaState(Ops(), headerless.data()), EFI_INVALID_PARAMETER);
}

TEST_F(StoreAreaTest, StartAndCommit_TwoAreas_SwitchThroughBuildingToCurrent) {
  Format(A(), 0x0F);
  Format(B(), 0x1F);
  FillFlash(B() + 0x60, 0x100, 0x00);  // stale records in the spare area
  ASSERT_EQ(Load(A(), B()), EFI_SUCCESS);
  // Erases the spare area, gives it headers in state 0x03 and makes it the main area that the
  // image now mirrors. A keeps 0x0F until the commit.
  ASSERT_EQ(Ops()->StartNewArea(Ops(), image, kArea), EFI_SUCCESS);
  EXPECT_EQ(gFlashStore.MainArea, B());
  EXPECT_EQ(FlashState(B()), 0x03);
  EXPECT_EQ(FlashState(A()), 0x0F);
  EXPECT_EQ(FlashAt(B())[0x60], 0xFF);
  EXPECT_TRUE(ShadowMatchesFlash(image, kArea));

  // A power cut here leaves the old area chosen.
  {
    UINT8* probe = AllocateSmramPages(kArea);
    // LoadArea changes gFlashStore, so the probe runs on the addresses a fresh start would use and
    // the store is put back afterwards; otherwise the commit below would not act on B. The
    // separate buffer keeps image untouched.
    FlashStoreInterface saved = gFlashStore;
    gFlashStore.MainArea = A();
    gFlashStore.BackupArea = B();
    EXPECT_EQ(Ops()->LoadArea(Ops(), probe, kArea, 1, nullptr), EFI_SUCCESS);
    EXPECT_EQ(gFlashStore.MainArea, A());
    gFlashStore = saved;
  }

  // The second argument is 0 for success and 1 for failure; only success makes B current and A
  // superseded.
  ASSERT_EQ(Ops()->CommitNewArea(Ops(), 0, image), EFI_SUCCESS);
  EXPECT_EQ(FlashState(B()), 0x0F);
  EXPECT_EQ(FlashState(A()), 0x1F);
  EXPECT_TRUE(ShadowMatchesFlash(image, kArea));
}

TEST_F(StoreAreaTest, StartNewArea_SpareCannotBeErased_StoreStaysInItsArea) {
  Format(A(), 0x0F);
  Format(B(), 0x1F);
  Mark(A(), 0xA5);
  ASSERT_EQ(Load(A(), B()), EFI_SUCCESS);
  // Makes the erase of the spare area fail, before the store has given up A or its records in the
  // image.
  platform.Flash().ArmFault({sim::FlashOpBit(sim::FlashOp::Erase), 1});
  EXPECT_EQ(Ops()->StartNewArea(Ops(), image, kArea), EFI_DEVICE_ERROR);
  EXPECT_EQ(gFlashStore.MainArea, A());
  EXPECT_EQ(image[0x60], 0xA5);
  EXPECT_TRUE(ShadowMatchesFlash(image, kArea));
  // The rollback of a caller must not switch areas a second time.
  EXPECT_EQ(Ops()->CommitNewArea(Ops(), 1, image), EFI_SUCCESS);
  EXPECT_EQ(gFlashStore.MainArea, A());
}

TEST_F(StoreAreaTest, CommitNewArea_Failed_SwitchesBackAndLeavesTheNewAreaBuilding) {
  Format(A(), 0x0F);
  Format(B(), 0x1F);
  ASSERT_EQ(Load(A(), B()), EFI_SUCCESS);
  ASSERT_EQ(Ops()->StartNewArea(Ops(), image, kArea), EFI_SUCCESS);
  // Rolling back needs no erase: B stays at 0x03, which is never chosen while A is at 0x0F.
  EXPECT_EQ(Ops()->CommitNewArea(Ops(), 1, image), EFI_SUCCESS);
  EXPECT_EQ(gFlashStore.MainArea, A());
  EXPECT_EQ(FlashState(B()), 0x03);
  EXPECT_EQ(FlashState(A()), 0x0F);
}

TEST_F(StoreAreaTest, StartNewArea_SingleArea_ErasedInPlaceKeepingTheHeader) {
  Format(A(), 0x0F);
  FillFlash(A() + 0x60, 0x2000, 0x00);
  ASSERT_EQ(Load(A(), 0), EFI_SUCCESS);
  // With no spare to switch to, the records are erased in the area itself. The separate status
  // tells the caller that the old records are already gone, and the state stays 0x0F.
  EXPECT_EQ(Ops()->StartNewArea(Ops(), image, kArea), STATUS_SINGLE_AREA_RESTARTED);
  EXPECT_EQ(FlashState(A()), 0x0F);
  EXPECT_EQ(FlashAt(A())[0x60], 0xFF);
  EXPECT_TRUE(ShadowMatchesFlash(image, kArea));
  EXPECT_EQ(Ops()->CommitNewArea(Ops(), 0, image), EFI_SUCCESS);  // nothing to switch
}

}  // namespace
