// The board's configuration chip on 0x2E/0x2F and the 0xED recorder, driven
// through the SMM CPU I/O service with the board's write sequences.
#include <gtest/gtest.h>

#include <vector>

#include "sim/platform.h"

namespace sim {
namespace {

// Port access the way SMM code reaches the board.
class BoardIo {
 public:
  // The object keeps a pointer into the system table it was given, so the rebuild test makes a new
  // BoardIo after BuildMachine instead of reusing one.
  explicit BoardIo(EFI_SMM_SYSTEM_TABLE2* smst) : io_(&smst->SmmIo) {}
  void Out(UINT16 port, UINT8 value) { EXPECT_EQ(io_->Io.Write(io_, SMM_IO_UINT8, port, 1, &value), EFI_SUCCESS); }
  // The value starts at 0, so a read that succeeds without storing anything cannot pass for the
  // 0xFF of a floating port.
  UINT8 In(UINT16 port) {
    UINT8 value = 0;
    EXPECT_EQ(io_->Io.Read(io_, SMM_IO_UINT8, port, 1, &value), EFI_SUCCESS);
    return value;
  }
  // Register 0x07 holds the device number. The call leaves the index at 0x07, so callers must
  // write their own index afterwards.
  void Select(UINT8 device) {
    Out(0x2E, 0x07);
    Out(0x2F, device);
  }
  UINT8 ReadReg(UINT8 device, UINT8 reg) {
    Select(device);
    Out(0x2E, reg);
    return In(0x2F);
  }
  void WriteReg(UINT8 device, UINT8 reg, UINT8 value) {
    Select(device);
    Out(0x2E, reg);
    Out(0x2F, value);
  }
  // Read-modify-write in which both halves select the device again: 0x81 with bits 0x40 becomes
  // 0xC1.
  void Or(UINT8 device, UINT8 reg, UINT8 bits) { WriteReg(device, reg, ReadReg(device, reg) | bits); }
  // The mask names the bits to keep, so 0xFD clears bit 1 and leaves the rest.
  void And(UINT8 device, UINT8 reg, UINT8 mask) { WriteReg(device, reg, ReadReg(device, reg) & mask); }

  // Probe and unlock; returns the probe value.
  UINT8 Open() {
    // The probe runs before the key. With config mode closed the select is ignored and the read
    // gives 0xFF; with it open, register 0x07 reads back 0x0B. Close relies on that difference.
    Select(0x0B);
    Out(0x2E, 0x07);
    UINT8 probe = In(0x2F);
    Out(0x2E, 0x87);
    Out(0x2E, 0x87);
    return probe;
  }
  void Close(UINT8 probe) {
    // Config mode is left only if Open found it closed, so a caller that had already opened it
    // keeps it open.
    if (probe == 0xFF) Out(0x2E, 0xAA);
  }

  void PreWriteSequence() {
    UINT8 probe = Open();
    Or(0x0B, 0xE6, 0x40);
    Or(0x0D, 0xF0, 0x80);
    Or(0x08, 0x30, 0x01);
    // Register 0xF5 is cleared in two steps: 0xFF becomes 0xFD here and 0xF5 after the later mask
    // 0xF7.
    And(0x08, 0xF5, 0xFD);
    WriteReg(0x08, 0xF6, 0x00);
    And(0x08, 0xF7, 0xEF);
    And(0x08, 0xF5, 0xF7);
    // The value is dropped; the read is here as a port cycle of the sequence.
    ReadReg(0x08, 0xF6);
    WriteReg(0x08, 0xF6, 0x0F);
    Close(probe);
  }
  void PostWriteSequence() {
    for (int i = 0; i < 5; ++i)
      for (UINT8 b : {0x55, 0xAA, 0x55, 0xAA}) Out(0xED, b);
    UINT8 probe = Open();
    // Mask 0xBF takes back the bit 0x40 that PreWriteSequence set, so 0xC1 returns to 0x81.
    And(0x0B, 0xE6, 0xBF);
    Or(0x08, 0x30, 0x01);
    WriteReg(0x08, 0xF6, 0x00);
    And(0x08, 0xF7, 0xEF);
    // Bit 0 of register 0x30 is cleared last, after the writes to 0xF6 and 0xF7 have been made
    // with it set.
    And(0x08, 0x30, 0xFE);
    Close(probe);
  }

 private:
  EFI_SMM_CPU_IO2_PROTOCOL* io_;
};

class ConfigChipTest : public testing::Test {
 protected:
  void SetUp() override {
    // The starting values let each change show: 0xE6 lacks bit 6 before it is set, 0xF5 and 0xF7
    // start with all bits set before bits are cleared, and 0x5A in 0xF6 differs from both values
    // written to it. They are set before BuildMachine, which brings the chip up with them.
    ConfigChip& chip = platform_.Chip();
    chip.SetPowerOnValue(0x0B, 0xE6, 0x81);
    chip.SetPowerOnValue(0x0D, 0xF0, 0x01);
    chip.SetPowerOnValue(0x08, 0x30, 0x00);
    chip.SetPowerOnValue(0x08, 0xF5, 0xFF);
    chip.SetPowerOnValue(0x08, 0xF6, 0x5A);
    chip.SetPowerOnValue(0x08, 0xF7, 0xFF);
    platform_.BuildMachine();
  }
  ConfigChip& Chip() { return platform_.Chip(); }
  void ExpectAfterPreWrite() {
    EXPECT_EQ(Chip().Register(0x0B, 0xE6), 0xC1);
    EXPECT_EQ(Chip().Register(0x0D, 0xF0), 0x81);
    EXPECT_EQ(Chip().Register(0x08, 0x30), 0x01);
    EXPECT_EQ(Chip().Register(0x08, 0xF5), 0xF5);
    EXPECT_EQ(Chip().Register(0x08, 0xF6), 0x0F);
    EXPECT_EQ(Chip().Register(0x08, 0xF7), 0xEF);
  }

  Platform platform_;
};

TEST_F(ConfigChipTest, OutsideConfigMode_DataReadsFFAndWritesAreIgnored) {
  BoardIo io(platform_.Smst());
  io.WriteReg(0x08, 0xF6, 0x00);
  EXPECT_EQ(io.ReadReg(0x08, 0xF6), 0xFF);
  EXPECT_EQ(io.In(0x2E), 0xFF);
  // The direct view of the chip still shows the power-on value, so the 0xFF above came from the
  // closed port and not from the register.
  EXPECT_EQ(Chip().Register(0x08, 0xF6), 0x5A);
  EXPECT_EQ(Chip().SelectedDevice(), 0);
  EXPECT_FALSE(Chip().InConfigMode());
}

TEST_F(ConfigChipTest, EnterKey_OnlyTwoConsecutive87_AndAAClosesIt) {
  BoardIo io(platform_.Smst());
  io.Out(0x2E, 0x87);
  io.Out(0x2F, 0x87);  // a data write breaks the key
  // This 0x87 counts as a first key byte again, because the data write discarded the earlier one.
  // The next one completes the pair.
  io.Out(0x2E, 0x87);
  EXPECT_FALSE(Chip().InConfigMode());
  io.Out(0x2E, 0x87);
  EXPECT_TRUE(Chip().InConfigMode());
  EXPECT_EQ(Chip().Entries(), 1u);

  io.Select(0x0B);
  io.Out(0x2E, 0x07);
  EXPECT_EQ(io.In(0x2F), 0x0B) << "register 0x07 reads back the selected device";
  EXPECT_EQ(io.In(0x2E), 0x07) << "the index port reads back the index";
  io.Out(0x2E, 0xAA);
  EXPECT_FALSE(Chip().InConfigMode());
  EXPECT_EQ(io.In(0x2F), 0xFF);
  EXPECT_EQ(Chip().Exits(), 1u);
}

TEST_F(ConfigChipTest, RegisterFile_DeviceRegistersPerDeviceChipRegistersShared) {
  BoardIo io(platform_.Smst());
  // The probe is dropped and Close is not called, so config mode stays open to the end of the
  // test.
  io.Open();
  io.WriteReg(0x01, 0xF0, 0x11);
  io.WriteReg(0x02, 0xF0, 0x22);
  io.WriteReg(0x01, 0x26, 0x33);
  EXPECT_EQ(io.ReadReg(0x01, 0xF0), 0x11);
  EXPECT_EQ(io.ReadReg(0x02, 0xF0), 0x22);
  EXPECT_EQ(io.ReadReg(0x02, 0x26), 0x33);
  EXPECT_EQ(Chip().Register(0x02, 0xF0), 0x22);

  // A 16-bit write at the index port is two byte cycles: index, then data.
  platform_.Ports().Out16(0x2E, 0x0907);
  // The low byte 0x07 goes to 0x2E as the index and the high byte 0x09 to 0x2F as data, which
  // selects device 9.
  EXPECT_EQ(Chip().SelectedDevice(), 0x09);
}

TEST_F(ConfigChipTest, PreWriteSequence_FromClosedMode_SetsRegistersAndLeavesConfigMode) {
  BoardIo io(platform_.Smst());
  io.PreWriteSequence();
  ExpectAfterPreWrite();
  EXPECT_FALSE(Chip().InConfigMode());
  EXPECT_EQ(Chip().Entries(), 1u);
  EXPECT_EQ(Chip().Exits(), 1u);
}

TEST_F(ConfigChipTest, PreWriteSequence_ConfigModeAlreadyOpen_SameRegistersModeStaysOpen) {
  BoardIo io(platform_.Smst());
  io.Out(0x2E, 0x87);
  io.Out(0x2E, 0x87);
  ASSERT_TRUE(Chip().InConfigMode());
  io.PreWriteSequence();
  ExpectAfterPreWrite();
  EXPECT_TRUE(Chip().InConfigMode()) << "the sequence did not open it, so it does not close it";
  EXPECT_EQ(Chip().Exits(), 0u);
}

TEST_F(ConfigChipTest, PostWriteSequence_AfterPreWrite_RestoresBitsAndSignalsPort0xED) {
  platform_.PostPort().Record();
  BoardIo io(platform_.Smst());
  io.PreWriteSequence();
  io.PostWriteSequence();
  EXPECT_EQ(Chip().Register(0x0B, 0xE6), 0x81);
  EXPECT_EQ(Chip().Register(0x0D, 0xF0), 0x81) << "the post-write sequence leaves it";
  EXPECT_EQ(Chip().Register(0x08, 0x30), 0x00);
  EXPECT_EQ(Chip().Register(0x08, 0xF6), 0x00);
  EXPECT_EQ(Chip().Register(0x08, 0xF7), 0xEF);
  EXPECT_FALSE(Chip().InConfigMode());
  // Each of the two sequences opens and closes config mode for itself.
  EXPECT_EQ(Chip().Exits(), 2u);

  std::vector<std::uint8_t> expected;
  for (int i = 0; i < 5; ++i) expected.insert(expected.end(), {0x55, 0xAA, 0x55, 0xAA});
  EXPECT_EQ(platform_.PostPort().Bytes(), expected);
  EXPECT_EQ(platform_.PostPort().WriteCount(), 20u);
  EXPECT_EQ(io.In(0xED), 0xFF);
}

TEST_F(ConfigChipTest, Rebuild_ResetsChipToPowerOn_KnobOffLeavesPortsFloating) {
  platform_.PostPort().Record();
  BoardIo(platform_.Smst()).PreWriteSequence();
  platform_.Ports().Out8(0xED, 0x12);
  // One recorded write must exist here, or the empty list after the rebuild would prove nothing.
  ASSERT_EQ(platform_.PostPort().Writes().size(), 1u);
  platform_.BuildMachine();
  EXPECT_EQ(Chip().Register(0x08, 0xF6), 0x5A);
  EXPECT_EQ(Chip().Entries(), 0u);
  EXPECT_TRUE(platform_.PostPort().Writes().empty());
  EXPECT_EQ(platform_.PostPort().WriteCount(), 0u);

  // The knob is followed by another BuildMachine, since the machine is put together from the
  // configuration there.
  platform_.Config().AttachBoardChip = false;
  platform_.BuildMachine();
  BoardIo io(platform_.Smst());
  io.Out(0x2E, 0x87);
  io.Out(0x2E, 0x87);
  // With a chip in config mode, register 0x07 would read back 0x0B; 0xFF shows that nothing
  // answers.
  EXPECT_EQ(io.ReadReg(0x0B, 0x07), 0xFF);
  EXPECT_FALSE(Chip().InConfigMode());
  io.Out(0xED, 0x55);
  EXPECT_TRUE(platform_.PostPort().Writes().empty());
  EXPECT_EQ(platform_.PostPort().WriteCount(), 0u);
}

}  // namespace
}  // namespace sim
