// The flash access layer against the NOR model: scratch buffers, the
// block-preserving erase, and the flash-backed and memory interfaces.
#include "flash_fixture.h"

#include "flash/area_header.h"
#include "store/image_changes.h"
#include "store/store_table.h"

namespace {

using sim::FlashOp;

// Checks the flash layer at two levels: functions that take a device and a flash address, and
// interface operations that take a pointer into a memory image of the flash. A typical test fills
// the simulated flash, opens a shadow image over it, arms a fault if it needs one, runs an
// operation with writes enabled, then compares image, flash and call counts. Flash contents have
// to be set before the shadow is opened, because opening it copies the flash as it is then. The
// store, the scratch pool and the phase flags are global state, which the fixture or the test sets
// up.
class FlashAccessTest : public FlashFixture {};

TEST_F(FlashAccessTest, Scratch_ThreeBuffersThenNone_ReleaseOnlyAtBufferStarts) {
  // A request must fit one buffer: one byte more is refused although the pool is three times that
  // size.
  EXPECT_EQ(AcquireScratch(kScratchEach + 1), nullptr);
  UINT8* a = AcquireScratch(kScratchEach);
  UINT8* b = AcquireScratch(1);
  // Even a size of 0 takes a whole buffer, so this uses up the third and last.
  UINT8* c = AcquireScratch(0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(b, a + kScratchEach);
  EXPECT_EQ(c, a + 2 * kScratchEach);
  EXPECT_EQ(AcquireScratch(1), nullptr);
  ReleaseScratch(b + 1);  // not a buffer start: ignored
  EXPECT_EQ(AcquireScratch(1), nullptr);
  ReleaseScratch(b);
  EXPECT_EQ(AcquireScratch(16), b);  // the lowest free buffer again
  SetScratchPool(nullptr, 0);
  EXPECT_EQ(AcquireScratch(1), nullptr);
}

TEST_F(FlashAccessTest, EraseBlocks_WholeBlocks_OneEraseAndNoScratch) {
  const UINT64 at = Base() + 0x3000;
  // The fill starts one byte before the range and ends one byte after it (0x2000 + 2 bytes), so an
  // erase that reaches too far shows up as 0xFF in a neighbour.
  FillFlash(at - 1, 0x2002, 0x00);
  // All scratch buffers taken: an aligned erase must not need one.
  ASSERT_NE(AcquireScratch(1), nullptr);
  ASSERT_NE(AcquireScratch(1), nullptr);
  ASSERT_NE(AcquireScratch(1), nullptr);
  ASSERT_EQ(device->EnableWrites(), EFI_SUCCESS);
  EXPECT_TRUE(EraseBlocks(device, at, 0x2000));
  device->DisableWrites();
  // Both 4 KiB blocks go in a single device call, and with no partial block there is nothing to
  // program back.
  EXPECT_EQ(Calls(FlashOp::Erase), 1u);
  EXPECT_EQ(Calls(FlashOp::Program), 0u);
  EXPECT_EQ(FlashAt(at)[0], 0xFF);
  EXPECT_EQ(FlashAt(at)[0x1FFF], 0xFF);
  EXPECT_EQ(FlashAt(at)[-1], 0x00);      // the neighbours are untouched
  EXPECT_EQ(FlashAt(at)[0x2000], 0x00);
}

TEST_F(FlashAccessTest, EraseBlocks_TenBytesMidBlock_RestoresTheRestOfTheBlock) {
  const UINT64 block = Base() + 0x5000;
  // Stepping by 7 gives 256 different values before the pattern repeats, so restored bytes that
  // land a little out of place are caught.
  for (UINTN i = 0; i < 4096; ++i) platform.Flash().MutableBytes()[block - Base() + i] = static_cast<UINT8>(i * 7);
  // A real copy is needed here, since FlashAt points into the live array that the erase changes.
  std::vector<UINT8> before(FlashAt(block), FlashAt(block) + 4096);
  ASSERT_EQ(device->EnableWrites(), EFI_SUCCESS);
  EXPECT_TRUE(EraseBlocks(device, block + 100, 10));
  device->DisableWrites();
  for (UINTN i = 0; i < 4096; ++i) {
    UINT8 expected = (i >= 100 && i < 110) ? 0xFF : before[i];
    ASSERT_EQ(FlashAt(block)[i], expected) << "offset " << i;
  }
  EXPECT_EQ(AcquireScratch(kScratchEach), gScratchPool.PoolBase);  // buffer given back
}

TEST_F(FlashAccessTest, EraseBlocks_NoScratchForPartialBlock_FailsWithoutTouchingFlash) {
  const UINT64 block = Base() + 0x5000;
  FillFlash(block, 4096, 0x5A);
  AcquireScratch(1);
  AcquireScratch(1);
  AcquireScratch(1);
  ASSERT_EQ(device->EnableWrites(), EFI_SUCCESS);
  EXPECT_FALSE(EraseBlocks(device, block + 100, 10));
  device->DisableWrites();
  // The refusal has to come before the erase: without a saved copy, the 4086 bytes outside the
  // range would be lost.
  EXPECT_EQ(Calls(FlashOp::Erase), 0u);
  EXPECT_EQ(FlashAt(block)[100], 0x5A);
  EXPECT_EQ(FlashFailureReports(), 0u);  // a missing buffer is not a flash failure
}

TEST_F(FlashAccessTest, ZeroLengthOperations_SucceedWithoutCallingTheDevice) {
  UINT8* image = OpenShadow(Base(), 0, 0x10000);
  // Clears what was counted so far, so the sum below covers just the four calls under test.
  platform.Flash().ResetCounters();
  UINT8 byte = 0;
  // Offset 3 is unaligned on purpose: rounding out to whole blocks before checking for length 0
  // would erase a block.
  EXPECT_TRUE(EraseBlocks(device, Base() + 3, 0));
  EXPECT_TRUE(WriteDevice(device, Base() + 3, 0, &byte));
  EXPECT_TRUE(Ops()->EraseRange(Ops(), image + 3, 0));
  EXPECT_TRUE(Ops()->WriteRange(Ops(), image + 3, 0, &byte));
  UINT64 calls = 0;
  for (auto c : platform.Flash().Counters().Calls) calls += c;
  EXPECT_EQ(calls, 0u);
}

TEST_F(FlashAccessTest, EraseRange_AlreadyBlankInShadow_DoesNotTouchFlash) {
  UINT8* image = OpenShadow(Base(), 0, 0x10000);
  platform.Flash().ResetCounters();
  // Aligned and unaligned ranges of erased bytes.
  EXPECT_TRUE(Ops()->EraseRange(Ops(), image + 0x100, 0x1000));
  // Thirteen bytes inside a block would otherwise cost an erase and a write-back of the rest; the
  // blank check on the image avoids both.
  EXPECT_TRUE(Ops()->EraseRange(Ops(), image + 0x103, 13));
  UINT64 calls = 0;
  for (auto c : platform.Flash().Counters().Calls) calls += c;
  EXPECT_EQ(calls, 0u);
}

TEST_F(FlashAccessTest, EraseRange_OneNonBlankByte_ErasesThroughTheDevice) {
  // Filled before the shadow is opened, so the image holds the zeros too. Filled later, the image
  // would still read blank and the erase would be skipped.
  FillFlash(Base() + 0x2000, 0x1000, 0x00);
  UINT8* image = OpenShadow(Base(), 0, 0x10000);
  ASSERT_TRUE(Ops()->BeginWrite(Ops(), image, 0x10000));
  EXPECT_TRUE(Ops()->EraseRange(Ops(), image + 0x2000, 0x1000));
  Ops()->EndWrite(Ops(), image, 0x10000);
  EXPECT_EQ(image[0x2000], 0xFF);
  EXPECT_TRUE(ShadowMatchesFlash(image, 0x10000));
}

// A store image that is the flash itself (ShadowOffset 0): a device over
// SMRAM whose erase fills the addressed bytes, as a memory-mapped part's would.
EFI_STATUS EFIAPI MappedRead(UINT64 address, UINTN size, VOID* buffer) {
  std::memmove(buffer, reinterpret_cast<const void*>(address), size);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI MappedErase(UINT64 address, UINTN size) {
  std::memset(reinterpret_cast<void*>(address), 0xFF, size);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI MappedWrite(UINT64 address, UINTN size, const VOID* buffer) {
  // Must allow overlap: when the image is the flash, bytes composed in place have the same source
  // and destination.
  std::memmove(reinterpret_cast<void*>(address), buffer, size);
  return EFI_SUCCESS;
}
// Plain memory has no write protection to switch, so this one function fills both switch slots of
// the device below.
EFI_STATUS EFIAPI MappedSwitch() { return EFI_SUCCESS; }

// The copy-back moves only the ranges the writers noted, so an erase of an
// image that is the flash itself must note its range like any other.
TEST_F(FlashAccessTest, EraseRange_ImageIsTheFlash_NotesTheErasedRangeForCopyBack) {
  constexpr UINTN kSize = 0x4000;
  UINT8* image = AllocateSmramPages(kSize);
  ASSERT_NE(image, nullptr);
  // Any value but 0xFF will do: on a blank image the erase would be skipped and no change noted.
  std::memset(image, 0x5A, kSize);
  FlashDevice mapped{MappedRead, MappedErase, MappedWrite, nullptr, MappedSwitch, MappedSwitch};
  gFlashStore.Device = &mapped;
  // The area address is the image's own address, so translating an image pointer to a flash
  // address adds 0.
  gFlashStore.MainArea = reinterpret_cast<UINT64>(image);
  gFlashStore.BackupArea = 0;
  gFlashStore.ShadowOffset = 0;
  gFlashStoreState.AreaSize = kSize;
  VariableStore main{};
  main.Begin = image;
  main.Size = kSize;
  gStores.MainStore = &main;
  const ImageChangeMark before = MarkImageChanges();

  EXPECT_TRUE(Ops()->EraseRange(Ops(), image + 0x1000, 0x1000));
  EXPECT_EQ(image[0x1000], 0xFF);
  EXPECT_EQ(image[0x0FFF], 0x5A);
  EXPECT_NE(MarkImageChanges().NonVolatile, before.NonVolatile) << "the erase noted no change";
  // The store is a local of this test, so the global pointer to it must not outlive the body.
  gStores.MainStore = nullptr;
}

TEST_F(FlashAccessTest, WriteRange_Success_MirrorsIntoShadowAfterTheFlash) {
  UINT8* image = OpenShadow(Base(), 0, 0x10000);
  const UINT8 data[] = {1, 2, 3, 4, 5};
  ASSERT_TRUE(Ops()->BeginWrite(Ops(), image, 0x10000));
  EXPECT_TRUE(Ops()->WriteRange(Ops(), image + 0x123, sizeof data, data));
  // Composed in place: source and destination are the same bytes.
  image[0x200] = 0x42;
  // The image shows 0x42 before the flash does, so only the comparison with the flash below proves
  // that the byte was programmed.
  EXPECT_TRUE(Ops()->WriteRange(Ops(), image + 0x200, 1, image + 0x200));
  Ops()->EndWrite(Ops(), image, 0x10000);
  EXPECT_EQ(std::memcmp(image + 0x123, data, sizeof data), 0);
  EXPECT_TRUE(ShadowMatchesFlash(image, 0x10000));
}

TEST_F(FlashAccessTest, WriteRange_FailsAfterPartOfItsBytes_ShadowEqualsFlash) {
  UINT8* image = OpenShadow(Base(), 0, 0x10000);
  std::vector<UINT8> data(64, 0x00);
  sim::FlashFault fault;
  fault.Kinds = sim::FlashOpBit(FlashOp::Program);
  fault.Partial = sim::FaultPartial::FirstBytes;
  // Of the 64 zero bytes the flash takes 20, offsets 0x400 to 0x413; from 0x414 on it stays
  // erased.
  fault.PartialBytes = 20;
  platform.Flash().ArmFault(fault);
  ASSERT_TRUE(Ops()->BeginWrite(Ops(), image, 0x10000));
  EXPECT_FALSE(Ops()->WriteRange(Ops(), image + 0x400, data.size(), data.data()));
  Ops()->EndWrite(Ops(), image, 0x10000);
  EXPECT_EQ(image[0x400 + 19], 0x00);  // the flash took these
  EXPECT_EQ(image[0x400 + 20], 0xFF);  // and not these
  EXPECT_TRUE(ShadowMatchesFlash(image, 0x10000));
  EXPECT_EQ(FlashFailureReports(), 1u);
}

TEST_F(FlashAccessTest, WriteRange_ComposedInPlaceThenFails_ShadowForgetsTheComposedBytes) {
  UINT8* image = OpenShadow(Base(), 0, 0x10000);
  std::memset(image + 0x800, 0x11, 32);  // composed in the image, not yet programmed
  platform.Flash().ArmFault({sim::FlashOpBit(FlashOp::Program), 1});
  ASSERT_TRUE(Ops()->BeginWrite(Ops(), image, 0x10000));
  EXPECT_FALSE(Ops()->WriteRange(Ops(), image + 0x800, 32, image + 0x800));
  Ops()->EndWrite(Ops(), image, 0x10000);
  // Leaving out the copy into the shadow on failure is not enough here, as the image already held
  // the 0x11 bytes; the range has to be read from the flash again.
  EXPECT_TRUE(ShadowMatchesFlash(image, 0x10000));
}

TEST_F(FlashAccessTest, EraseRange_RestoreWriteFails_WholeBlocksReReadFromFlash) {
  const UINTN size = 0x10000;
  for (UINTN i = 0; i < size; ++i) platform.Flash().MutableBytes()[i] = static_cast<UINT8>(i);
  UINT8* image = OpenShadow(Base(), 0, size);
  // The erase goes through; putting the head of the block back fails, so
  // the flash lost bytes outside the requested range.
  platform.Flash().ArmFault({sim::FlashOpBit(FlashOp::Program), 1});
  ASSERT_TRUE(Ops()->BeginWrite(Ops(), image, size));
  // The range lies inside block 0x1000 to 0x1FFF, so 0x1000 to 0x10FF is the head to put back.
  // Refreshing only the 0x20 requested bytes would leave the image showing a head that the flash
  // has lost.
  EXPECT_FALSE(Ops()->EraseRange(Ops(), image + 0x1100, 0x20));
  Ops()->EndWrite(Ops(), image, size);
  EXPECT_EQ(image[0x1000], 0xFF);  // the lost head shows as lost
  EXPECT_TRUE(ShadowMatchesFlash(image, size));
  EXPECT_EQ(FlashFailureReports(), 2u);  // the failed write, then the failed erase
}

TEST_F(FlashAccessTest, FailureReports_SkippedAtRuntimeExceptForErase) {
  UINT8 byte = 0;
  // The last value makes the fault persistent, so all three operations below fail, not just the
  // first.
  platform.Flash().ArmFault({sim::kMutatingOps, 1, true});
  ASSERT_EQ(device->EnableWrites(), EFI_SUCCESS);
  {
    const ScopedPhase atRuntime(&PhaseFlags::AtRuntime, true);
    EXPECT_FALSE(WriteDevice(device, Base(), 1, &byte));
    EXPECT_EQ(FlashFailureReports(), 0u);
    EXPECT_FALSE(EraseBlocks(device, Base(), 4096));
    EXPECT_EQ(FlashFailureReports(), 1u);
  }
  // The phase flag is restored at the closing brace, so the same write that went unreported above
  // now raises the count from 1 to 2.
  EXPECT_FALSE(WriteDevice(device, Base(), 1, &byte));
  EXPECT_EQ(FlashFailureReports(), 2u);
  device->DisableWrites();
}

TEST_F(FlashAccessTest, BeginWrite_EnableFails_ReportedAndRefused) {
  UINT8* image = OpenShadow(Base(), 0, 0x10000);
  platform.Flash().ArmFault({sim::FlashOpBit(FlashOp::EnableWrites), 1});
  // No EndWrite follows, because a refused BeginWrite opens nothing to close.
  EXPECT_FALSE(Ops()->BeginWrite(Ops(), image, 0x10000));
  EXPECT_EQ(FlashFailureReports(), 1u);
}

TEST_F(FlashAccessTest, MemoryStartNewArea_KeepsHeadersOfAValidAreaElseErasesAll) {
  sim::AreaFormat format;
  format.Size = 0x10000;
  std::vector<UINT8> area = sim::FormatStoreArea(format);
  const UINT32 keep = sim::StoreRecordsOffset(format);
  // Everything behind the headers is made non-blank, so the 0xFF bytes checked below can only come
  // from the call.
  std::memset(area.data() + keep, 0x00, area.size() - keep);
  std::vector<UINT8> original = area;
  EXPECT_EQ(MemoryInterface.StartNewArea(&MemoryInterface, area.data(), area.size()), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(area.data(), original.data(), keep), 0);
  for (UINTN i = keep; i < area.size(); ++i) ASSERT_EQ(area[i], 0xFF) << i;
  EXPECT_EQ(platform.Codes().Count(1, 0x03108001), 1u);

  // All zeros holds no valid header, so nothing is kept and the erase starts at offset 0.
  std::vector<UINT8> bare(0x10000, 0x00);
  const ScopedPhase atRuntime(&PhaseFlags::AtRuntime, true);  // no progress report at runtime
  EXPECT_EQ(MemoryInterface.StartNewArea(&MemoryInterface, bare.data(), bare.size()), EFI_SUCCESS);
  for (UINT8 b : bare) ASSERT_EQ(b, 0xFF);
  EXPECT_EQ(platform.Codes().Count(1, 0x03108001), 1u);
}

}  // namespace
