// Power cuts at every flash operation of the record writer. A clean run of
// each write counts its programs; then, for every program k and each way a
// cut can strike it (before it, after it, in the middle of it with a few
// seeds), the write runs on a fresh copy of the flash with the cut armed at
// k, the machine boots again over the frozen array and the store is opened
// as at start. The variable must show its old value (absent for a creation)
// or its new one, every other variable must be unchanged, and the store must
// take further writes that survive one more reboot.
#include "powercut/cut_runner.h"
#include "writer_machine.h"

namespace writer_test {
namespace {

using sim::CutMode;
using sim::FlashOp;
using sim::FlashOpBit;

struct Scenario {
  const char* name;
  WriteOp op;
  std::uint64_t programs;  // in a clean run
  bool emptyStore = false;  // else the store of StartingArea
};

const Scenario kScenarios[] = {
    {"NewRecordNewGuid", NewOp(u"Delta", kThird, 0x07, {0xD1, 0xD2}), 3},
    {"NewRecordKnownGuid", NewOp(u"Gamma", kVendor, 0x03, {0xC1, 0xC2, 0xC3}), 2},
    {"UpdateSameSize", UpdateOp(u"Alpha", kVendor, 0x07, {5, 6, 7, 8}), 3},
    {"UpdateDifferentSize", UpdateOp(u"Beta", kOther, 0x03, Bytes(7, 0xB2)), 3},
    {"Append", UpdateOp(u"Alpha", kVendor, 0x07 | EFI_VARIABLE_APPEND_WRITE, {9, 9}), 3},
    {"FirstRecordOfAnEmptyStore", NewOp(u"First", kVendor, 0x07, {0xF1}), 3, true},
};

void PrintTo(const Scenario& s, std::ostream* out) { *out << s.name; }

const powercut::TearSet kTears{{{CutMode::Before},
                                {CutMode::After},
                                {CutMode::Torn, 1},
                                {CutMode::Torn, 2},
                                {CutMode::Torn, 3},
                                {CutMode::AllButOneBit, 4},
                                {CutMode::AllButLastByte}}};

std::string DescribeLog(const sim::NorFlash& flash) {
  std::ostringstream out;
  for (const sim::FlashLogEntry& e : flash.Log())
    if (e.Mutation != 0)
      out << "  mutation " << e.Mutation << ": " << sim::FlashOpName(e.Op) << " 0x" << std::hex << e.Address << " +"
          << std::dec << e.Size << "\n";
  return out.str();
}

// Writes as the SetVariable core does: a store whose tail is not clean is
// compacted first, and so is one whose chain cannot take another link.
::testing::AssertionResult WriteAsTheCoreDoes(WriterMachine& machine, const WriteOp& op, Contents* model) {
  if (!StoreTailIsClean(machine.Store())) {
    ::testing::AssertionResult compacted = machine.CompactAndReboot(*model);
    if (!compacted) return compacted;
  }
  EFI_STATUS status = Apply(op);
  if (status == EFI_OUT_OF_RESOURCES) {
    ::testing::AssertionResult compacted = machine.CompactAndReboot(*model);
    if (!compacted) return compacted;
    status = Apply(op);
  }
  if (status != EFI_SUCCESS)
    return ::testing::AssertionFailure() << "write of " << Printable(op.Name) << ": 0x" << std::hex << status;
  ApplyToModel(op, model);
  return ::testing::AssertionSuccess();
}

class RecordWriterPowerCutTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(RecordWriterPowerCutTest, CutAtEveryProgram_OldOrNewValueAndTheStoreStaysWritable) {
  const Scenario& s = GetParam();
  const VariableKey key = Key(s.op.Name, s.op.Guid);
  const Bytes start = s.emptyStore ? AreaBuilder().Image() : StartingArea();
  const Contents before = s.emptyStore ? Contents{} : StartingContents();
  Contents after = before;
  ApplyToModel(s.op, &after);

  WriterMachine machine(start);
  ASSERT_TRUE(machine.BootAndOpen());
  machine.Flash().SetLogging(true);
  const std::uint64_t first = machine.Flash().MutationCount();
  ASSERT_EQ(Apply(s.op), EFI_SUCCESS);
  const std::uint64_t programs = machine.Flash().MutationCount() - first;
  ASSERT_EQ(programs, s.programs) << DescribeLog(machine.Flash());
  ASSERT_EQ(machine.Flash().Counters().CallsOf(FlashOp::Erase), 0u);
  ASSERT_TRUE(machine.Holds(after));

  powercut::CutSweep sweep(std::string("Write") + s.name, {.FirstCuts = kTears});
  sweep.Run(programs, [&](const powercut::CutSpec& cut, const auto&, powercut::CaseRecord* out) {
    const std::size_t boots = machine.Platform().BootCount();
    machine.Replace(start);
    ASSERT_TRUE(machine.BootAndOpen());
    machine.Flash().ArmPowerCut({cut.K, cut.Mode, cut.Seed});
    const bool completes = cut.K == programs && cut.Mode == CutMode::After;
    EXPECT_EQ(Apply(s.op), completes ? EFI_SUCCESS : EFI_DEVICE_ERROR);
    ASSERT_TRUE(machine.Flash().PowerLost());
    out->Struck = true;

    ASSERT_TRUE(machine.BootAndOpen());
    EXPECT_TRUE(machine.NoViolations());
    std::string problems;
    const Contents seen = ReadContents(machine.Store(), &problems);
    EXPECT_EQ(problems, "");
    const Contents& expected = completes ? after : before;
    ASSERT_EQ(seen, expected) << "store holds:\n" << Describe(seen) << "expected:\n" << Describe(expected);

    // The store takes a write of the same variable and of a new variable
    // with a new GUID, and keeps them across a reboot.
    Contents model = seen;
    const auto held = model.find(key);
    const WriteOp again = held != model.end()
                              ? UpdateOp(s.op.Name, s.op.Guid, held->second.Attributes, {0xEE, 0xEF})
                              : NewOp(s.op.Name, s.op.Guid, s.op.Attributes & ~EFI_VARIABLE_APPEND_WRITE, {0xEE});
    ASSERT_TRUE(WriteAsTheCoreDoes(machine, again, &model));
    ASSERT_TRUE(WriteAsTheCoreDoes(machine, NewOp(u"Next", kFourth, 0x07, {0x4E}), &model));
    EXPECT_TRUE(machine.Holds(model));
    ASSERT_TRUE(machine.BootAndOpen());
    EXPECT_TRUE(machine.Holds(model));
    EXPECT_TRUE(StoreTailIsClean(machine.Store()));
    EXPECT_TRUE(machine.NoViolations());
    out->Boots = machine.Platform().BootCount() - boots;
  });
}

INSTANTIATE_TEST_SUITE_P(EachWrite, RecordWriterPowerCutTest, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

// A cut in the middle of the link program leaves the three Next bytes
// between the erased mark and the true offset. The old last link stays
// valid and current: the variable keeps its old value.
TEST(RecordWriterPowerCut, TornLinkWrite_VariableKeepsItsOldValue) {
  WriterMachine machine(StartingArea());
  ASSERT_TRUE(machine.BootAndOpen());
  machine.Flash().ArmPowerCut({3, CutMode::Torn, 1});
  ASSERT_EQ(Apply(UpdateOp(u"Alpha", kVendor, 0x07, {5, 6, 7, 8})), EFI_DEVICE_ERROR);
  ASSERT_TRUE(machine.BootAndOpen());
  EXPECT_TRUE(machine.Holds(StartingContents()));
}

// The same cut on the store's first record must not make the store read as
// empty (a store whose first record is invalid is empty).
TEST(RecordWriterPowerCut, TornLinkOfTheFirstRecord_EveryVariableSurvives) {
  WriterMachine machine(StartingArea());
  ASSERT_TRUE(machine.BootAndOpen());
  machine.Flash().ArmPowerCut({3, CutMode::Torn, 1});
  ASSERT_EQ(Apply(UpdateOp(u"Anchor", kVendor, 0x07, {0xA2})), EFI_DEVICE_ERROR);
  ASSERT_TRUE(machine.BootAndOpen());
  EXPECT_TRUE(machine.Holds(StartingContents()));
}

}  // namespace
}  // namespace writer_test
