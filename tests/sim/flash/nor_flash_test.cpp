// The NOR flash model and the service that publishes it. Everything the
// driver's flash layer and the power-cut runs conclude rests on this model
// behaving like the part, so its rules are checked here on their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/flash/flash_device_service.h"
#include "sim/flash/nor_flash.h"
#include "sim/machine/unexpected_call.h"

namespace sim {
namespace {

constexpr std::uint64_t kBase = kDefaultFlashBase;
constexpr std::uint64_t kBlock = kNorBlockSize;
constexpr std::uint64_t kPartSize = 4 * kBlock;

std::uint64_t At(std::uint64_t offset) { return kBase + offset; }

std::vector<std::uint8_t> Bytes(const NorFlash& flash, std::uint64_t offset, std::uint64_t size) {
  auto all = flash.Bytes();
  return {all.begin() + static_cast<std::ptrdiff_t>(offset), all.begin() + static_cast<std::ptrdiff_t>(offset + size)};
}

bool AllAre(const std::vector<std::uint8_t>& bytes, std::uint8_t value) {
  return std::all_of(bytes.begin(), bytes.end(), [value](std::uint8_t b) { return b == value; });
}

// A part whose whole array holds 0x00, so any erase shows.
void ZeroArray(NorFlash& flash) { std::fill(flash.MutableBytes().begin(), flash.MutableBytes().end(), 0x00); }

std::string TempPath(const std::string& name) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return ::testing::TempDir() + "nor_flash_" + info->name() + "_" + name;
}

// --- Programming ------------------------------------------------------------------------

TEST(NorFlash, Program_ClearingMoreBitsOfProgrammedBytes_NoViolationNeighboursKept) {
  NorFlash flash(kPartSize);
  EXPECT_TRUE(AllAre(Bytes(flash, 0, kPartSize), 0xFF));
  ASSERT_EQ(flash.EnableWrites(), EFI_SUCCESS);
  const std::uint8_t first[2] = {0xF0, 0x5A}, second[2] = {0x30, 0x5A};  // second byte: programmed again as is
  ASSERT_EQ(flash.Program(At(10), 2, first), EFI_SUCCESS);
  ASSERT_EQ(flash.Program(At(10), 2, second), EFI_SUCCESS);
  std::uint8_t read[4] = {};
  ASSERT_EQ(flash.Read(At(9), 4, read), EFI_SUCCESS);
  EXPECT_EQ(std::vector<std::uint8_t>(read, read + 4), (std::vector<std::uint8_t>{0xFF, 0x30, 0x5A, 0xFF}));
  EXPECT_TRUE(flash.Violations().empty()) << DescribeViolations(flash.Violations());
}

TEST(NorFlash, Program_DataWouldTurnZeroIntoOne_KeepsAndAndRecordsViolation) {
  NorFlash flash(kPartSize);
  ASSERT_EQ(flash.EnableWrites(), EFI_SUCCESS);
  const std::uint8_t first[2] = {0x0F, 0x00}, second[2] = {0xF3, 0x00};
  ASSERT_EQ(flash.Program(At(5), 2, first), EFI_SUCCESS);
  // The part cannot tell; it programs what it can and reports success.
  EXPECT_EQ(flash.Program(At(5), 2, second), EFI_SUCCESS);
  EXPECT_EQ(Bytes(flash, 5, 2), (std::vector<std::uint8_t>{0x03, 0x00}));
  ASSERT_EQ(flash.Violations().size(), 1u);
  const FlashViolation& v = flash.Violations()[0];
  EXPECT_EQ(v.Kind, FlashViolationKind::SetsBits);
  EXPECT_EQ(v.Address, At(5));
  EXPECT_EQ(v.Old, 0x0F);
  EXPECT_EQ(v.Data, 0xF3);
}

TEST(NorFlashDeathTest, Program_ZeroToOneWithAbortOption_AbortsAtOnce) {
  NorFlashOptions options;
  options.AbortOnViolation = true;
  NorFlash flash(kPartSize, options);
  ASSERT_EQ(flash.EnableWrites(), EFI_SUCCESS);
  const std::uint8_t zero = 0x00, one = 0x01;
  ASSERT_EQ(flash.Program(At(0), 1, &zero), EFI_SUCCESS);
  EXPECT_DEATH(flash.Program(At(0), 1, &one), "would set bits");
}

// --- Erasing ---------------------------------------------------------------------------

TEST(NorFlash, EraseBlocks_Ranges_ErasesEveryTouchedBlockAndNoOther) {
  struct Case {
    const char* name;
    std::uint64_t offset, size;
    std::vector<std::uint64_t> erased;
  };
  const Case cases[] = {
      {"10 bytes inside block 1", kBlock + 100, 10, {1}},
      {"exactly block 2", 2 * kBlock, kBlock, {2}},
      {"last byte of 0 and first of 1", kBlock - 1, 2, {0, 1}},
      {"one block and one byte from block 1", kBlock, 2 * kBlock + 1, {1, 2, 3}},
      {"the whole part", 0, kPartSize, {0, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NorFlash flash(kPartSize);
    ZeroArray(flash);
    ASSERT_EQ(flash.EnableWrites(), EFI_SUCCESS);
    ASSERT_EQ(flash.EraseBlocks(At(c.offset), c.size), EFI_SUCCESS);
    for (std::uint64_t b = 0; b < flash.BlockCount(); ++b) {
      const bool expected = std::find(c.erased.begin(), c.erased.end(), b) != c.erased.end();
      EXPECT_TRUE(AllAre(Bytes(flash, b * kBlock, kBlock), expected ? 0xFF : 0x00)) << "block " << b;
      EXPECT_EQ(flash.Counters().ErasesPerBlock[b], expected ? 1u : 0u) << "block " << b;
    }
  }
}

// --- Write enable, ranges, size 0 --------------------------------------------------------

TEST(NorFlash, WriteOutsideEnableWindow_RefusedAndRecorded_ArrayUnchanged) {
  for (bool enableThenDisable : {false, true}) {
    for (FlashOp op : {FlashOp::Program, FlashOp::Erase}) {
      SCOPED_TRACE(std::string(FlashOpName(op)) + (enableThenDisable ? " after DisableWrites" : " never enabled"));
      NorFlash flash(kPartSize);
      ZeroArray(flash);
      if (enableThenDisable) {
        ASSERT_EQ(flash.EnableWrites(), EFI_SUCCESS);
        ASSERT_EQ(flash.DisableWrites(), EFI_SUCCESS);
      }
      const auto before = flash.Snapshot();
      const std::uint8_t data[4] = {};
      const EFI_STATUS status =
          op == FlashOp::Program ? flash.Program(At(64), 4, data) : flash.EraseBlocks(At(0), kBlock);
      EXPECT_EQ(status, EFI_WRITE_PROTECTED);
      EXPECT_EQ(flash.Snapshot(), before);
      EXPECT_EQ(flash.MutationCount(), 0u);
      ASSERT_EQ(flash.Violations().size(), 1u);
      EXPECT_EQ(flash.Violations()[0].Kind, FlashViolationKind::WriteWithoutEnable);
      EXPECT_EQ(flash.Violations()[0].Op, op);
    }
  }
}

TEST(NorFlash, Operations_RangeAgainstPartBounds_RefusedOutsideOnly) {
  struct Case {
    const char* name;
    std::uint64_t address, size;
    EFI_STATUS expected;
  };
  const Case cases[] = {
      {"last byte of the part", At(kPartSize - 1), 1, EFI_SUCCESS},
      {"one byte past the end", At(kPartSize - 1), 2, EFI_INVALID_PARAMETER},
      {"starting at the end", At(kPartSize), 1, EFI_INVALID_PARAMETER},
      {"below the base", kBase - 1, 2, EFI_INVALID_PARAMETER},
      {"size wrapping the address space", At(16), UINT64_MAX - 8, EFI_INVALID_PARAMETER},
  };
  std::vector<std::uint8_t> buffer(64, 0x00);
  for (const Case& c : cases) {
    for (FlashOp op : {FlashOp::Read, FlashOp::Program, FlashOp::Erase}) {
      SCOPED_TRACE(std::string(c.name) + ", " + FlashOpName(op));
      NorFlash flash(kPartSize);
      ZeroArray(flash);
      ASSERT_EQ(flash.EnableWrites(), EFI_SUCCESS);
      const auto before = flash.Snapshot();
      EFI_STATUS status = EFI_SUCCESS;
      if (op == FlashOp::Read) status = flash.Read(c.address, c.size, buffer.data());
      if (op == FlashOp::Program) status = flash.Program(c.address, c.size, buffer.data());
      if (op == FlashOp::Erase) status = flash.EraseBlocks(c.address, c.size);
      EXPECT_EQ(status, c.expected);
      if (c.expected != EFI_SUCCESS) {
        EXPECT_EQ(flash.Snapshot(), before);
        EXPECT_EQ(flash.MutationCount(), 0u);
      }
    }
  }
}

TEST(NorFlash, Operations_SizeZero_SucceedAnywhereWithoutEnableOrNumbering) {
  NorFlash flash(kPartSize);
  EXPECT_EQ(flash.Read(0, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(flash.Program(At(kPartSize), 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(flash.EraseBlocks(0, 0), EFI_SUCCESS);
  EXPECT_EQ(flash.MutationCount(), 0u);
  EXPECT_TRUE(flash.Violations().empty()) << DescribeViolations(flash.Violations());
  EXPECT_EQ(flash.Counters().TotalErases(), 0u);
}

// --- Counters and log -----------------------------------------------------------------------

TEST(NorFlash, Counters_MixedOperations_CountKindsBytesErasesAndLog) {
  NorFlashOptions options;
  options.KeepLog = true;
  NorFlash flash(kPartSize, options);
  const std::vector<std::uint8_t> data(300, 0x5A);
  std::uint8_t read[16];
  ASSERT_EQ(flash.EnableWrites(), EFI_SUCCESS);
  ASSERT_EQ(flash.Program(At(0), 3, data.data()), EFI_SUCCESS);
  ASSERT_EQ(flash.Program(At(kBlock), 300, data.data()), EFI_SUCCESS);
  ASSERT_EQ(flash.EraseBlocks(At(kBlock + 8), 1), EFI_SUCCESS);
  ASSERT_EQ(flash.Read(At(0), 16, read), EFI_SUCCESS);
  ASSERT_EQ(flash.DisableWrites(), EFI_SUCCESS);
  ASSERT_EQ(flash.Program(At(0), 1, data.data()), EFI_WRITE_PROTECTED);
  flash.ClearViolations();

  const FlashCounters& c = flash.Counters();
  EXPECT_EQ(c.CallsOf(FlashOp::Read), 1u);
  EXPECT_EQ(c.CallsOf(FlashOp::Program), 3u);
  EXPECT_EQ(c.CallsOf(FlashOp::Erase), 1u);
  EXPECT_EQ(c.CallsOf(FlashOp::EnableWrites), 1u);
  EXPECT_EQ(c.CallsOf(FlashOp::DisableWrites), 1u);
  EXPECT_EQ(c.FailuresOf(FlashOp::Program), 1u);
  EXPECT_EQ(c.BytesProgrammed, 303u);
  EXPECT_EQ(c.BytesRead, 16u);
  EXPECT_EQ(c.ErasesPerBlock, (std::vector<std::uint64_t>{0, 1, 0, 0}));
  EXPECT_EQ(flash.MutationCount(), 3u);

  struct Expected {
    FlashOp op;
    std::uint64_t address, size, mutation;
    EFI_STATUS status;
  };
  const Expected expected[] = {
      {FlashOp::EnableWrites, 0, 0, 0, EFI_SUCCESS},  {FlashOp::Program, At(0), 3, 1, EFI_SUCCESS},
      {FlashOp::Program, At(kBlock), 300, 2, EFI_SUCCESS}, {FlashOp::Erase, At(kBlock + 8), 1, 3, EFI_SUCCESS},
      {FlashOp::Read, At(0), 16, 0, EFI_SUCCESS},     {FlashOp::DisableWrites, 0, 0, 0, EFI_SUCCESS},
      {FlashOp::Program, At(0), 1, 0, EFI_WRITE_PROTECTED},
  };
  ASSERT_EQ(flash.Log().size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE("log entry " + std::to_string(i));
    const FlashLogEntry& e = flash.Log()[i];
    EXPECT_EQ(e.Op, expected[i].op);
    EXPECT_EQ(e.Address, expected[i].address);
    EXPECT_EQ(e.Size, expected[i].size);
    EXPECT_EQ(e.Sequence, i + 1);
    EXPECT_EQ(e.Mutation, expected[i].mutation);
    EXPECT_EQ(e.Status, expected[i].status);
  }

  flash.ResetCounters();
  EXPECT_EQ(flash.Counters().CallsOf(FlashOp::Program), 0u);
  EXPECT_EQ(flash.Counters().TotalErases(), 0u);
  EXPECT_EQ(flash.MutationCount(), 3u);  // the cut numbering survives a counter reset
}

// --- Injected failures ------------------------------------------------------------------------

TEST(NorFlash, Fault_SecondProgram_FailsOnceOrFromThereOnWithOptionalPrefix) {
  struct Case {
    bool persistent;
    std::uint64_t prefix;  // bytes applied before the failure; 0 = none
  };
  for (const Case& c : {Case{false, 0}, Case{true, 0}, Case{false, 3}, Case{true, 3}}) {
    SCOPED_TRACE(std::string(c.persistent ? "persistent" : "once") + ", prefix " + std::to_string(c.prefix));
    NorFlash flash(kPartSize);
    FlashFault fault;
    fault.Nth = 2;
    fault.Persistent = c.persistent;
    fault.Partial = c.prefix != 0 ? FaultPartial::FirstBytes : FaultPartial::None;
    fault.PartialBytes = c.prefix;
    flash.ArmFault(fault);
    const std::uint8_t zeros[8] = {};
    std::uint8_t read[8];
    ASSERT_EQ(flash.EnableWrites(), EFI_SUCCESS);  // not in the default kind set
    EXPECT_EQ(flash.Program(At(0), 8, zeros), EFI_SUCCESS);
    EXPECT_EQ(flash.Read(At(0), 8, read), EFI_SUCCESS);  // neither are reads
    EXPECT_EQ(flash.Program(At(16), 8, zeros), EFI_DEVICE_ERROR);
    EXPECT_EQ(flash.Program(At(32), 8, zeros), c.persistent ? EFI_DEVICE_ERROR : EFI_SUCCESS);

    std::vector<std::uint8_t> failed(8, 0xFF);
    std::fill_n(failed.begin(), c.prefix, 0x00);
    EXPECT_EQ(Bytes(flash, 0, 8), std::vector<std::uint8_t>(8, 0x00));
    EXPECT_EQ(Bytes(flash, 16, 8), failed);
    EXPECT_EQ(Bytes(flash, 32, 8), c.persistent ? failed : std::vector<std::uint8_t>(8, 0x00));
    EXPECT_EQ(flash.FaultsInjected(), c.persistent ? 2u : 1u);
    EXPECT_EQ(flash.Counters().FailuresOf(FlashOp::Program), c.persistent ? 2u : 1u);
  }
}

TEST(NorFlash, Fault_EraseFailsAfterPrefix_ErasesOnlyThosePrefixBytes) {
  NorFlash flash(kPartSize);
  ZeroArray(flash);
  FlashFault fault;
  fault.Partial = FaultPartial::FirstBytes;
  fault.PartialBytes = 100;
  flash.ArmFault(fault);
  ASSERT_EQ(flash.EnableWrites(), EFI_SUCCESS);
  EXPECT_EQ(flash.EraseBlocks(At(kBlock + 500), 10), EFI_DEVICE_ERROR);
  EXPECT_TRUE(AllAre(Bytes(flash, kBlock, 100), 0xFF));
  EXPECT_TRUE(AllAre(Bytes(flash, kBlock + 100, kBlock - 100), 0x00));
  EXPECT_TRUE(AllAre(Bytes(flash, 0, kBlock), 0x00));
}

TEST(NorFlash, Fault_KindSetWithReadsAndEnable_CountsAndFailsOnlyThoseKinds) {
  NorFlash flash(kPartSize);
  FlashFault fault;
  fault.Kinds = FlashOpBit(FlashOp::Read) | FlashOpBit(FlashOp::EnableWrites);
  fault.Nth = 2;
  fault.Persistent = true;
  flash.ArmFault(fault);
  std::uint8_t read[4] = {1, 2, 3, 4};
  const std::uint8_t zero = 0;
  EXPECT_EQ(flash.EnableWrites(), EFI_SUCCESS);       // matching #1
  EXPECT_EQ(flash.Program(At(0), 1, &zero), EFI_SUCCESS);  // not in the set
  EXPECT_EQ(flash.DisableWrites(), EFI_SUCCESS);      // not in the set
  EXPECT_EQ(flash.Read(At(0), 4, read), EFI_DEVICE_ERROR);  // matching #2
  EXPECT_EQ(read[0], 1);  // a failed read delivers nothing
  EXPECT_EQ(flash.EnableWrites(), EFI_DEVICE_ERROR);  // matching #3, persistent
  EXPECT_FALSE(flash.WritesEnabled());
}

// A program interrupted midway (an injected failure with random bits, or a
// torn power cut) may clear only some of the bits it was asked to clear, and
// never sets one.
TEST(NorFlash, PartialProgram_RandomBitsFaultOrTornCut_AppliesStrictSubsetOfPendingBits) {
  for (bool torn : {false, true}) {
    SCOPED_TRACE(torn ? "torn power cut" : "random-bits fault");
    NorFlash flash(kPartSize);
    std::vector<std::uint8_t> old(64), data(64);
    for (std::size_t i = 0; i < old.size(); ++i) {
      old[i] = static_cast<std::uint8_t>(0xF5 ^ (i * 37));
      data[i] = static_cast<std::uint8_t>(0x3C ^ (i * 11));
    }
    std::copy(old.begin(), old.end(), flash.MutableBytes().begin() + 128);
    if (torn) {
      flash.ArmPowerCut({1, CutMode::Torn, 7});
    } else {
      FlashFault fault;
      fault.Partial = FaultPartial::RandomBits;
      fault.Seed = 7;
      flash.ArmFault(fault);
    }
    ASSERT_EQ(flash.EnableWrites(), EFI_SUCCESS);
    EXPECT_EQ(flash.Program(At(128), data.size(), data.data()), EFI_DEVICE_ERROR);
    EXPECT_EQ(flash.PowerLost(), torn);
    const auto now = Bytes(flash, 128, 64);
    bool someApplied = false, somePending = false;
    for (std::size_t i = 0; i < now.size(); ++i) {
      const std::uint8_t target = old[i] & data[i];
      EXPECT_EQ(now[i] & ~old[i], 0) << "byte " << i << " gained a bit";
      EXPECT_EQ(target & ~now[i], 0) << "byte " << i << " lost a bit it was not asked to";
      someApplied |= now[i] != old[i];
      somePending |= now[i] != target;
    }
    EXPECT_TRUE(someApplied);
    EXPECT_TRUE(somePending);
  }
}

// --- Power cuts -----------------------------------------------------------------------------

TEST(NorFlash, PowerCut_AtSecondMutation_AppliesPerModeThenEveryOperationFails) {
  enum class Outcome { Intact, Complete, Partial };
  struct Case {
    FlashOp op;
    CutMode mode;
    EFI_STATUS status;
    Outcome outcome;
  };
  const Case cases[] = {
      {FlashOp::Program, CutMode::Before, EFI_DEVICE_ERROR, Outcome::Intact},
      {FlashOp::Program, CutMode::After, EFI_SUCCESS, Outcome::Complete},
      {FlashOp::Program, CutMode::Torn, EFI_DEVICE_ERROR, Outcome::Partial},
      {FlashOp::Erase, CutMode::Before, EFI_DEVICE_ERROR, Outcome::Intact},
      {FlashOp::Erase, CutMode::After, EFI_SUCCESS, Outcome::Complete},
      {FlashOp::Erase, CutMode::Torn, EFI_DEVICE_ERROR, Outcome::Partial},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(FlashOpName(c.op)) + " mode " + std::to_string(static_cast<int>(c.mode)));
    NorFlash flash(kPartSize);
    // Block 1 holds 0x0F: a program of zeros and an erase both change every byte.
    std::fill_n(flash.MutableBytes().begin() + kBlock, kBlock, 0x0F);
    flash.ArmPowerCut({2, c.mode, 7});
    const std::vector<std::uint8_t> zeros(kBlock, 0x00);
    ASSERT_EQ(flash.EnableWrites(), EFI_SUCCESS);
    ASSERT_EQ(flash.Program(At(0), 4, zeros.data()), EFI_SUCCESS);  // mutation 1
    const EFI_STATUS status = c.op == FlashOp::Program ? flash.Program(At(kBlock), kBlock, zeros.data())
                                                       : flash.EraseBlocks(At(kBlock), kBlock);
    EXPECT_EQ(status, c.status);
    EXPECT_TRUE(flash.PowerLost());

    const auto block = Bytes(flash, kBlock, kBlock);
    const std::uint8_t done = c.op == FlashOp::Program ? 0x00 : 0xFF;
    EXPECT_EQ(AllAre(block, 0x0F), c.outcome == Outcome::Intact);
    EXPECT_EQ(AllAre(block, done), c.outcome == Outcome::Complete);

    // Nothing reaches the array any more, and reads fail too.
    const auto frozen = flash.Snapshot();
    std::uint8_t read[4] = {9, 9, 9, 9};
    EXPECT_EQ(flash.Read(At(0), 4, read), EFI_DEVICE_ERROR);
    EXPECT_EQ(read[0], 9);
    EXPECT_EQ(flash.EnableWrites(), EFI_DEVICE_ERROR);
    EXPECT_EQ(flash.Program(At(2 * kBlock), 4, zeros.data()), EFI_DEVICE_ERROR);
    EXPECT_EQ(flash.EraseBlocks(At(0), kBlock), EFI_DEVICE_ERROR);
    EXPECT_EQ(flash.DisableWrites(), EFI_DEVICE_ERROR);
    EXPECT_EQ(flash.Snapshot(), frozen);
    EXPECT_EQ(flash.MutationCount(), 2u);
  }
}

// The two tears a random one hardly ever makes: every pending bit of a
// program but one, every byte but the last; for an erase, every byte erased
// but one that keeps a single 0 bit, or the last byte kept.
TEST(NorFlash, TearsOfAllButOneBitOrAllButTheLastByte_LeaveExactlyThatMuchUndone) {
  struct Case {
    const char* What;
    bool Cut;
    CutMode Mode;
    FaultPartial Partial;
  };
  const Case cases[] = {
      {"cut, all but one bit", true, CutMode::AllButOneBit, FaultPartial::None},
      {"cut, all but the last byte", true, CutMode::AllButLastByte, FaultPartial::None},
      {"fault, all but one bit", false, CutMode::Before, FaultPartial::AllButOneBit},
      {"fault, all but the last byte", false, CutMode::Before, FaultPartial::AllButLastByte},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    const bool oneBit = c.Mode == CutMode::AllButOneBit || c.Partial == FaultPartial::AllButOneBit;
    for (std::uint64_t seed = 1; seed <= 4; ++seed) {
      NorFlash flash(kPartSize);
      std::vector<std::uint8_t> data(24);
      for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(0x5A ^ (i * 29));
      auto arm = [&] {
        if (c.Cut) {
          flash.ArmPowerCut({1, c.Mode, seed});
        } else {
          FlashFault fault;
          fault.Partial = c.Partial;
          fault.Seed = seed;
          flash.ArmFault(fault);
        }
      };
      arm();
      ASSERT_EQ(flash.EnableWrites(), EFI_SUCCESS);
      EXPECT_EQ(flash.Program(At(256), data.size(), data.data()), EFI_DEVICE_ERROR);
      const auto now = Bytes(flash, 256, data.size());
      int missing = 0;
      for (std::size_t i = 0; i < data.size(); ++i) {
        EXPECT_EQ(now[i] & data[i], data[i]) << "a bit was cleared that the data keeps, byte " << i;
        missing += std::popcount(static_cast<unsigned>(now[i] & ~data[i] & 0xFF));
        if (!oneBit && i + 1 < data.size()) EXPECT_EQ(now[i], data[i]) << "byte " << i;
      }
      if (oneBit) {
        EXPECT_EQ(missing, 1);
      } else {
        EXPECT_EQ(now.back(), 0xFF);
      }

      // An erase of two blocks over programmed bytes.
      if (c.Cut) flash.PowerOn();
      const std::size_t last = 2 * kNorBlockSize - 1;
      for (std::size_t i = 0; i <= last; ++i)
        flash.MutableBytes()[i] = static_cast<std::uint8_t>(i % 7 == 0 || i == last ? 0xA5 : 0xFF);
      arm();
      ASSERT_EQ(flash.EnableWrites(), EFI_SUCCESS);
      EXPECT_EQ(flash.EraseBlocks(At(0), 2 * kNorBlockSize), EFI_DEVICE_ERROR);
      const auto erased = Bytes(flash, 0, 2 * kNorBlockSize);
      std::size_t notErased = 0, kept = 0;
      for (std::size_t i = 0; i < erased.size(); ++i) {
        if (erased[i] == 0xFF) continue;
        ++notErased;
        kept = i;
      }
      ASSERT_EQ(notErased, 1u);
      if (oneBit) {
        EXPECT_EQ(std::popcount(static_cast<unsigned>(~erased[kept] & 0xFF)), 1);
        EXPECT_TRUE(kept % 7 == 0 || kept == last);
      } else {
        EXPECT_EQ(kept, last);
        EXPECT_EQ(erased[kept], 0xA5);
      }
      if (c.Cut) flash.PowerOn();
    }
  }
}

TEST(NorFlash, PowerCut_TornEraseOverBlocks_ErasesInOrderAndTearsOne) {
  for (std::uint64_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    NorFlash flash(kPartSize);
    ZeroArray(flash);
    flash.ArmPowerCut({1, CutMode::Torn, seed});
    ASSERT_EQ(flash.EnableWrites(), EFI_SUCCESS);
    EXPECT_EQ(flash.EraseBlocks(At(0), kPartSize), EFI_DEVICE_ERROR);
    std::uint64_t torn = 0;
    while (torn < flash.BlockCount() && AllAre(Bytes(flash, torn * kBlock, kBlock), 0xFF)) ++torn;
    ASSERT_LT(torn, flash.BlockCount()) << "every block fully erased";
    EXPECT_FALSE(AllAre(Bytes(flash, torn * kBlock, kBlock), 0x00)) << "torn block untouched";
    for (std::uint64_t b = 0; b < flash.BlockCount(); ++b) {
      if (b > torn) {
        EXPECT_TRUE(AllAre(Bytes(flash, b * kBlock, kBlock), 0x00)) << "block " << b;
      }
      EXPECT_EQ(flash.Counters().ErasesPerBlock[b], b <= torn ? 1u : 0u) << "block " << b;
    }
  }
}

TEST(NorFlash, PowerCut_ArmedMidRun_CountsOnlyMutationsReachingTheArrayFromArming) {
  NorFlash flash(kPartSize);
  const std::uint8_t zero = 0;
  ASSERT_EQ(flash.EnableWrites(), EFI_SUCCESS);
  ASSERT_EQ(flash.Program(At(0), 1, &zero), EFI_SUCCESS);
  flash.ArmPowerCut({2, CutMode::Before, 0});
  ASSERT_EQ(flash.Program(At(1), 1, &zero), EFI_SUCCESS);            // 1 since arming
  ASSERT_EQ(flash.Program(At(2), 0, &zero), EFI_SUCCESS);            // size 0: no number
  ASSERT_EQ(flash.Program(At(kPartSize), 1, &zero), EFI_INVALID_PARAMETER);  // refused: no number
  ASSERT_EQ(flash.DisableWrites(), EFI_SUCCESS);
  ASSERT_EQ(flash.Program(At(3), 1, &zero), EFI_WRITE_PROTECTED);    // refused: no number
  flash.ClearViolations();
  ASSERT_EQ(flash.EnableWrites(), EFI_SUCCESS);
  EXPECT_FALSE(flash.PowerLost());
  EXPECT_EQ(flash.Program(At(4), 1, &zero), EFI_DEVICE_ERROR);       // 2 since arming
  EXPECT_TRUE(flash.PowerLost());
  EXPECT_EQ(Bytes(flash, 0, 5), (std::vector<std::uint8_t>{0x00, 0x00, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(flash.MutationCount(), 3u);
}

TEST(NorFlash, CutPowerNow_ThenPowerOn_ReadsWorkAndWritesNeedEnableAgain) {
  NorFlash flash(kPartSize);
  ASSERT_EQ(flash.EnableWrites(), EFI_SUCCESS);
  flash.CutPowerNow();
  std::uint8_t read = 0;
  EXPECT_EQ(flash.Read(At(0), 1, &read), EFI_DEVICE_ERROR);
  flash.PowerOn();
  EXPECT_FALSE(flash.PowerLost());
  EXPECT_EQ(flash.Read(At(0), 1, &read), EFI_SUCCESS);
  EXPECT_EQ(read, 0xFF);
  EXPECT_FALSE(flash.WritesEnabled());
  EXPECT_EQ(flash.Program(At(0), 1, &read), EFI_WRITE_PROTECTED);
}

TEST(NorFlash, Reboot_NewPartOverFrozenArray_HoldsTheCutImageAndWorks) {
  NorFlash flash(kPartSize);
  flash.ArmPowerCut({1, CutMode::Torn, 3});
  const std::vector<std::uint8_t> zeros(256, 0x00);
  ASSERT_EQ(flash.EnableWrites(), EFI_SUCCESS);
  ASSERT_EQ(flash.Program(At(0), 256, zeros.data()), EFI_DEVICE_ERROR);
  ASSERT_TRUE(flash.PowerLost());

  NorFlash rebooted(flash.Snapshot());
  EXPECT_FALSE(rebooted.PowerLost());
  EXPECT_EQ(rebooted.Counters().CallsOf(FlashOp::Program), 0u);
  std::vector<std::uint8_t> read(kPartSize);
  ASSERT_EQ(rebooted.Read(At(0), kPartSize, read.data()), EFI_SUCCESS);
  EXPECT_EQ(read, flash.Snapshot());
  ASSERT_EQ(rebooted.EnableWrites(), EFI_SUCCESS);
  EXPECT_EQ(rebooted.Program(At(0), 256, zeros.data()), EFI_SUCCESS);
  EXPECT_TRUE(AllAre(Bytes(rebooted, 0, 256), 0x00));
}

// --- Files -------------------------------------------------------------------------------------

TEST(NorFlash, SaveToFileThenLoadFromFile_RoundTrip_RestoresEveryByte) {
  NorFlash flash(kPartSize);
  for (std::uint64_t i = 0; i < kPartSize; ++i) flash.MutableBytes()[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
  const std::string path = TempPath("image.bin");
  std::string error;
  ASSERT_EQ(flash.SaveToFile(path, &error), EFI_SUCCESS) << error;

  NorFlash loaded(kPartSize);
  ASSERT_EQ(loaded.LoadFromFile(path, &error), EFI_SUCCESS) << error;
  EXPECT_EQ(loaded.Snapshot(), flash.Snapshot());
  std::vector<std::uint8_t> raw;
  ASSERT_EQ(ReadFlashImageFile(path, &raw, &error), EFI_SUCCESS) << error;
  EXPECT_EQ(raw, flash.Snapshot());
  std::remove(path.c_str());
}

TEST(NorFlash, Files_BadPathsAndSizes_ReturnStatusWithReasonAndKeepArray) {
  const std::string missing = TempPath("missing.bin");
  const std::string oneBlock = TempPath("one_block.bin");
  const std::string ragged = TempPath("ragged.bin");
  NorFlash small(kBlock);
  ASSERT_EQ(small.SaveToFile(oneBlock), EFI_SUCCESS);
  if (std::FILE* f = std::fopen(ragged.c_str(), "wb")) {
    std::fputs("not a flash image", f);
    std::fclose(f);
  }
  struct Case {
    const char* name;
    std::string path;
    EFI_STATUS expected;
  };
  const Case cases[] = {
      {"missing file", missing, EFI_NOT_FOUND},
      {"image of another size", oneBlock, EFI_BAD_BUFFER_SIZE},
      {"not a multiple of 4 KiB", ragged, EFI_BAD_BUFFER_SIZE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NorFlash flash(kPartSize);
    ZeroArray(flash);
    std::string error;
    EXPECT_EQ(flash.LoadFromFile(c.path, &error), c.expected);
    EXPECT_NE(error.find(c.path), std::string::npos) << error;
    EXPECT_TRUE(AllAre(Bytes(flash, 0, kPartSize), 0x00));
  }
  std::string error;
  EXPECT_EQ(small.SaveToFile(TempPath("no_such_dir/image.bin"), &error), EFI_ACCESS_DENIED);
  EXPECT_FALSE(error.empty());
  std::remove(oneBlock.c_str());
  std::remove(ragged.c_str());
}

// --- Time model -----------------------------------------------------------------------------------

TEST(NorFlash, CostOf_ProgramAndErase_ChargesPagesTouchedAndBlocks) {
  struct Case {
    FlashOp op;
    std::uint64_t offset, size, units;  // pages for a program, blocks for an erase
  };
  const Case cases[] = {
      {FlashOp::Program, 0, 1, 1},     {FlashOp::Program, 0, 256, 1},      {FlashOp::Program, 255, 2, 2},
      {FlashOp::Program, 0x100, 513, 3}, {FlashOp::Erase, 10, 1, 1},       {FlashOp::Erase, kBlock - 1, 2, 2},
      {FlashOp::Erase, 0, kPartSize, 4}, {FlashOp::Read, 0, kPartSize, 0},
  };
  NorFlash flash(kPartSize);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(FlashOpName(c.op)) + " at " + std::to_string(c.offset) + " size " +
                 std::to_string(c.size));
    const FlashTime cost = flash.CostOf(c.op, At(c.offset), c.size);
    const bool program = c.op == FlashOp::Program;
    EXPECT_EQ(cost.TypicalUs, c.units * (program ? 700u : 45000u));
    EXPECT_EQ(cost.MaxUs, c.units * (program ? 3000u : 400000u));
  }
}

TEST(NorFlash, CountersTime_ChargedOperations_SumWithConfiguredTiming) {
  NorFlashOptions options;
  options.Timing = FlashTiming{512, 1, 10, 100, 1000};
  NorFlash flash(kPartSize, options);
  const std::vector<std::uint8_t> zeros(1024, 0x00);
  ASSERT_EQ(flash.Program(At(0), 1, zeros.data()), EFI_WRITE_PROTECTED);  // refused: free
  flash.ClearViolations();
  ASSERT_EQ(flash.EnableWrites(), EFI_SUCCESS);
  ASSERT_EQ(flash.Program(At(256), 512, zeros.data()), EFI_SUCCESS);      // 2 pages of 512
  ASSERT_EQ(flash.EraseBlocks(At(0), kBlock + 1), EFI_SUCCESS);           // 2 blocks
  flash.ArmPowerCut({1, CutMode::Before, 0});
  ASSERT_EQ(flash.EraseBlocks(At(0), kBlock), EFI_DEVICE_ERROR);          // never started: free
  EXPECT_EQ(flash.Counters().Time, (FlashTime{2 * 1 + 2 * 100, 2 * 10 + 2 * 1000}));
}

// --- The service the driver sees --------------------------------------------------------------------

TEST(FlashDeviceService, GetDevice_TableRoutesEveryOperationToThePart) {
  NorFlash flash(kPartSize);
  FlashDeviceService service(flash);
  EXPECT_TRUE(FlashDeviceService::Guid() == MakeGuid("00FED7C6-AD32-4793-8194-D2D241A33F10"));
  FlashDevice* device = nullptr;
  ASSERT_EQ(service.Protocol()->GetDevice(&device), EFI_SUCCESS);
  ASSERT_EQ(device, service.Device());

  const std::uint8_t data[4] = {0x12, 0x34, 0x56, 0x78};
  EXPECT_EQ(device->Write(At(8), 4, data), EFI_WRITE_PROTECTED);
  flash.ClearViolations();
  ASSERT_EQ(device->EnableWrites(), EFI_SUCCESS);
  EXPECT_TRUE(flash.WritesEnabled());
  ASSERT_EQ(device->Write(At(8), 4, data), EFI_SUCCESS);
  EXPECT_EQ(Bytes(flash, 8, 4), std::vector<std::uint8_t>(data, data + 4));
  std::uint8_t read[4] = {};
  ASSERT_EQ(device->Read(At(8), 4, read), EFI_SUCCESS);
  EXPECT_EQ(std::vector<std::uint8_t>(read, read + 4), std::vector<std::uint8_t>(data, data + 4));
  ASSERT_EQ(device->Erase(At(kBlock - 1), 1), EFI_SUCCESS);
  EXPECT_TRUE(AllAre(Bytes(flash, 0, kBlock), 0xFF));
  ASSERT_EQ(device->DisableWrites(), EFI_SUCCESS);
  EXPECT_FALSE(flash.WritesEnabled());
  EXPECT_EQ(flash.Counters().TotalErases(), 1u);

  ClearUnexpectedCalls();
  reinterpret_cast<EFI_STATUS(EFIAPI*)()>(device->Reserved)();
  ASSERT_EQ(UnexpectedCalls().size(), 1u);
  EXPECT_EQ(UnexpectedCalls()[0], "FlashDevice.Reserved");
  ClearUnexpectedCalls();
}

TEST(FlashDeviceService, GetDevice_Behaviours_FailOrHandOutNullOrRefuseNoPointer) {
  using B = FlashDeviceService::GetDeviceBehaviour;
  NorFlash flash(kPartSize);
  FlashDeviceService service(flash);
  FlashDevice sentinel{};
  FlashDevice* device = &sentinel;

  service.SetGetDeviceBehaviour(B::Fail, EFI_DEVICE_ERROR);
  EXPECT_EQ(service.Protocol()->GetDevice(&device), EFI_DEVICE_ERROR);
  EXPECT_EQ(device, &sentinel);

  service.SetGetDeviceBehaviour(B::HandOutNull);
  EXPECT_EQ(service.Protocol()->GetDevice(&device), EFI_SUCCESS);
  EXPECT_EQ(device, nullptr);

  service.SetGetDeviceBehaviour(B::HandOutDevice);
  EXPECT_EQ(service.Protocol()->GetDevice(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(service.GetDeviceCalls(), 3u);
}

TEST(FlashDeviceServiceDeathTest, SecondLiveService_Aborts) {
  NorFlash flash(kPartSize);
  FlashDeviceService service(flash);
  EXPECT_DEATH({ FlashDeviceService second(flash); }, "only one FlashDeviceService");
}

}  // namespace
}  // namespace sim
