// The record writer on the flash-backed store when one flash operation
// fails: the write-enable, the GUID-slot write, the body, the signature or
// the link, with and without part of the bytes reaching the array. Each
// failure must leave the shadow equal to the flash, report EFI_DEVICE_ERROR
// and place UsedEnd where what the flash holds puts it.
#include "writer_machine.h"

namespace writer_test {
namespace {

using sim::FaultPartial;
using sim::FlashFault;
using sim::FlashOp;
using sim::FlashOpBit;

enum class Op { NewKnownGuid, NewGuid, Update };
enum class Strikes { Enable, Slot, Body, Signature, Link };
enum class End { Unchanged, Behind, AtOffset4 };
enum class LastWrite { Unchanged, Zero, Total };
enum class Shows { Old, New };

struct FaultCase {
  Op op;
  Strikes strikes;
  FaultPartial partial;
  std::uint64_t partialBytes;
  End end;
  LastWrite lastWrite;
  bool clean;
  Shows shows;
};

std::string Name(const FaultCase& c) {
  static const char* ops[] = {"new record, known GUID", "new record, new GUID", "update"};
  static const char* strikes[] = {"enable", "GUID slot", "body", "signature", "link"};
  static const char* partial[] = {"nothing", "first bytes", "random bits"};
  return std::string(ops[int(c.op)]) + ", " + strikes[int(c.strikes)] + " fails, " + partial[int(c.partial)] +
         (c.partial == FaultPartial::FirstBytes ? " " + std::to_string(c.partialBytes) : "") + " reached the array";
}

void PrintTo(const FaultCase& c, std::ostream* out) { *out << Name(c); }

WriteOp OpFor(Op op) {
  switch (op) {
    case Op::NewKnownGuid: return NewOp(u"Gamma", kVendor, 0x07, {0xC1, 0xC2, 0xC3});
    case Op::NewGuid: return NewOp(u"Delta", kThird, 0x03, {0xD1});
    case Op::Update: return UpdateOp(u"Alpha", kVendor, 0x07, {5, 6, 7, 8});
  }
  return {};
}

// The program a failure strikes, counted from the start of the write.
FlashFault FaultFor(const FaultCase& c) {
  FlashFault f;
  f.Partial = c.partial;
  f.PartialBytes = c.partialBytes;
  f.Seed = 0x5EED;
  if (c.strikes == Strikes::Enable) {
    f.Kinds = FlashOpBit(FlashOp::EnableWrites);
    f.Nth = 1;
    return f;
  }
  f.Kinds = FlashOpBit(FlashOp::Program);
  const std::uint64_t slot = c.op == Op::NewGuid ? 1 : 0;
  switch (c.strikes) {
    case Strikes::Slot: f.Nth = 1; break;
    case Strikes::Body: f.Nth = 1 + slot; break;
    case Strikes::Signature: f.Nth = 2 + slot; break;
    default: f.Nth = 3; break;
  }
  return f;
}

constexpr FaultCase kCases[] = {
    {Op::NewKnownGuid, Strikes::Enable, FaultPartial::None, 0, End::Unchanged, LastWrite::Unchanged, true, Shows::Old},
    {Op::Update, Strikes::Enable, FaultPartial::None, 0, End::Unchanged, LastWrite::Unchanged, true, Shows::Old},
    // The slot is counted whatever reached it: it is never offered again.
    {Op::NewGuid, Strikes::Slot, FaultPartial::None, 0, End::Unchanged, LastWrite::Unchanged, true, Shows::Old},
    {Op::NewGuid, Strikes::Slot, FaultPartial::FirstBytes, 8, End::Unchanged, LastWrite::Unchanged, true, Shows::Old},
    {Op::NewGuid, Strikes::Slot, FaultPartial::RandomBits, 0, End::Unchanged, LastWrite::Unchanged, true, Shows::Old},
    {Op::NewGuid, Strikes::Body, FaultPartial::None, 0, End::Unchanged, LastWrite::Unchanged, true, Shows::Old},
    {Op::NewKnownGuid, Strikes::Body, FaultPartial::None, 0, End::Unchanged, LastWrite::Unchanged, true, Shows::Old},
    // Signature still erased and Size complete: an unsigned record, skipped.
    {Op::NewKnownGuid, Strikes::Body, FaultPartial::FirstBytes, 6, End::Behind, LastWrite::Zero, true, Shows::Old},
    {Op::Update, Strikes::Body, FaultPartial::FirstBytes, 6, End::Behind, LastWrite::Zero, true, Shows::Old},
    // Half a Size: the tail holds bytes no reader can step over.
    {Op::NewKnownGuid, Strikes::Body, FaultPartial::FirstBytes, 5, End::AtOffset4, LastWrite::Total, false,
     Shows::Old},
    {Op::NewKnownGuid, Strikes::Signature, FaultPartial::None, 0, End::Behind, LastWrite::Zero, true, Shows::Old},
    {Op::NewKnownGuid, Strikes::Signature, FaultPartial::RandomBits, 0, End::Behind, LastWrite::Zero, true,
     Shows::Old},
    // The whole signature reached the array: the record is complete.
    {Op::NewKnownGuid, Strikes::Signature, FaultPartial::FirstBytes, 4, End::Behind, LastWrite::Zero, true,
     Shows::New},
    {Op::Update, Strikes::Signature, FaultPartial::None, 0, End::Behind, LastWrite::Zero, true, Shows::Old},
    // Signed but not linked: a valid record behind the chain's end.
    {Op::Update, Strikes::Signature, FaultPartial::FirstBytes, 4, End::Unchanged, LastWrite::Total, false,
     Shows::Old},
    {Op::Update, Strikes::Link, FaultPartial::None, 0, End::Unchanged, LastWrite::Total, false, Shows::Old},
    // The whole link reached the array: the chain ends in the new record.
    {Op::Update, Strikes::Link, FaultPartial::FirstBytes, 3, End::Behind, LastWrite::Zero, true, Shows::New},
};

class RecordWriterFaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(RecordWriterFaultTest, FailedOperation_ShadowEqualsFlashAndUsedEndFollowsWhatTheFlashHolds) {
  const FaultCase& c = GetParam();
  const WriteOp op = OpFor(c.op);
  // The size the record has, from a clean run of the same write.
  UINTN total = 0;
  {
    WriterMachine clean(StartingArea());
    ASSERT_TRUE(clean.BootAndOpen());
    const UINTN before = clean.Used();
    ASSERT_EQ(Apply(op), EFI_SUCCESS);
    total = clean.Used() - before;
  }

  WriterMachine machine(StartingArea());
  ASSERT_TRUE(machine.BootAndOpen());
  VariableStore* store = machine.Store();
  const UINTN usedBefore = machine.Used();
  const UINT16 lastWriteBefore = store->LastWriteSize;
  const UINT16 guidsBefore = store->GuidCount;
  const Bytes imageBefore(store->Begin, store->Begin + kArea);
  machine.Flash().ResetCounters();
  machine.Flash().ArmFault(FaultFor(c));

  EXPECT_EQ(Apply(op), EFI_DEVICE_ERROR);
  EXPECT_EQ(machine.Flash().FaultsInjected(), 1u);
  EXPECT_TRUE(machine.ShadowMatchesFlash());
  EXPECT_TRUE(machine.NoViolations());
  EXPECT_EQ(machine.FlashFailureReports(), 1u);
  // Writes are closed again whatever failed.
  EXPECT_EQ(machine.Flash().Counters().CallsOf(FlashOp::DisableWrites), 1u);
  EXPECT_FALSE(machine.Flash().WritesEnabled());

  const UINTN expectedUsed = c.end == End::Unchanged ? usedBefore
                             : c.end == End::Behind  ? usedBefore + total
                                                     : usedBefore + 4;
  EXPECT_EQ(machine.Used(), expectedUsed);
  const UINT16 expectedLastWrite = c.lastWrite == LastWrite::Unchanged ? lastWriteBefore
                                   : c.lastWrite == LastWrite::Zero    ? 0
                                                                       : static_cast<UINT16>(total);
  EXPECT_EQ(store->LastWriteSize, expectedLastWrite);
  EXPECT_EQ(store->GuidCount, guidsBefore + (c.op == Op::NewGuid && c.strikes != Strikes::Enable ? 1 : 0));
  EXPECT_EQ(StoreTailIsClean(store), c.clean);
  if (c.strikes == Strikes::Enable || (c.strikes == Strikes::Body && c.partial == FaultPartial::None)) {
    // Nothing of the record reached the flash.
    Bytes after(store->Begin, store->Begin + kArea);
    const UINTN slotArea = kArea - 16 * (guidsBefore + 1);
    EXPECT_TRUE(std::equal(imageBefore.begin(), imageBefore.begin() + slotArea, after.begin()));
  }

  Contents expected = StartingContents();
  if (c.shows == Shows::New) ApplyToModel(op, &expected);
  EXPECT_TRUE(machine.Holds(expected));
}

INSTANTIATE_TEST_SUITE_P(EachOperation, RecordWriterFaultTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                           std::string name = Name(info.param);
                           for (char& ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

TEST(RecordWriterFault, FailureThatProgrammedNothing_SameWriteSucceedsAfterwards) {
  WriterMachine machine(StartingArea());
  ASSERT_TRUE(machine.BootAndOpen());
  const WriteOp op = OpFor(Op::Update);
  machine.Flash().ArmFault({FlashOpBit(FlashOp::Program), 1});
  ASSERT_EQ(Apply(op), EFI_DEVICE_ERROR);
  ASSERT_TRUE(StoreTailIsClean(machine.Store()));
  ASSERT_EQ(Apply(op), EFI_SUCCESS);
  Contents expected = StartingContents();
  ApplyToModel(op, &expected);
  EXPECT_TRUE(machine.Holds(expected));
  EXPECT_TRUE(machine.NoViolations());
  ASSERT_TRUE(machine.BootAndOpen());
  EXPECT_TRUE(machine.Holds(expected));
}

TEST(RecordWriterFault, GuidSlotWriteFailed_NextNewGuidTakesTheSlotAfterIt) {
  WriterMachine machine(StartingArea());
  ASSERT_TRUE(machine.BootAndOpen());
  machine.Flash().ArmFault({FlashOpBit(FlashOp::Program), 1, false, FaultPartial::FirstBytes, 8});
  ASSERT_EQ(Apply(NewOp(u"Delta", kThird, 0x03, {0xD1})), EFI_DEVICE_ERROR);
  ASSERT_EQ(machine.Store()->GuidCount, 3);
  // The half-written slot 2 is passed over, and a later GUID needs no
  // program over its bits.
  ASSERT_EQ(Apply(NewOp(u"Delta", kThird, 0x03, {0xD1})), EFI_SUCCESS);
  EXPECT_EQ(machine.Store()->GuidCount, 4);
  UINT8* delta = FindInStore(u"Delta", &kThird, nullptr, machine.Store());
  ASSERT_NE(delta, nullptr);
  EXPECT_EQ(delta[NvarGuidOffset], 3);
  EXPECT_TRUE(machine.NoViolations());
  EXPECT_TRUE(machine.ShadowMatchesFlash());
}

}  // namespace
}  // namespace writer_test
