// The I/O port bus: routing to device models through the claim table, and
// the access log a test asks for.
#include <gtest/gtest.h>

#include <array>

#include "sim/platform.h"
#include "sim/machine/port_bus.h"

namespace sim {
namespace {

// An index/data pair as the CMOS sits behind ports 0x70/0x71.
class IndexedRegisters : public PortDevice {
 public:
  std::uint32_t Read(std::uint16_t port, unsigned) override { return port == 0x71 ? regs_[index_] : index_; }
  void Write(std::uint16_t port, unsigned, std::uint32_t value) override {
    if (port == 0x70)
      index_ = static_cast<std::uint8_t>(value & 0x7F);
    else
      regs_[index_] = static_cast<std::uint8_t>(value);
  }
  std::array<std::uint8_t, 128> regs_{};
  std::uint8_t index_ = 0;
};

TEST(PortBus, Accesses_LoggedInOrderWithWidthValueAndDirection) {
  PortBus bus;
  bus.RecordLog();
  bus.Out8(0x2E, 0x87);
  bus.Out16(0x80, 0x1234);
  bus.Out32(0xCF8, 0x80000000);
  (void)bus.In8(0x2F);
  const std::vector<PortAccess> expected{
      {0x2E, 1, 0x87, PortDirection::Out},
      {0x80, 2, 0x1234, PortDirection::Out},
      {0xCF8, 4, 0x80000000, PortDirection::Out},
      {0x2F, 1, 0xFF, PortDirection::In},
  };
  EXPECT_EQ(bus.Log(), expected);
  EXPECT_EQ(bus.LogOf(0x80).size(), 1u);
  bus.ClearLog();
  EXPECT_TRUE(bus.Log().empty());
}

TEST(PortBus, Log_OnlyWhenAskedForAndBoundedByItsLimit) {
  PortBus bus;
  bus.Out8(0x80, 1);
  EXPECT_FALSE(bus.Recording());
  EXPECT_TRUE(bus.Log().empty());

  bus.RecordLog(3);
  for (std::uint8_t v = 1; v <= 5; ++v) bus.Out8(0x80, v);
  ASSERT_EQ(bus.Log().size(), 3u);
  EXPECT_EQ(bus.Log()[2], (PortAccess{0x80, 1, 3, PortDirection::Out}));
  EXPECT_EQ(bus.LogDropped(), 2u);

  bus.RecordLog(3);  // starts over
  EXPECT_TRUE(bus.Log().empty());
  EXPECT_EQ(bus.LogDropped(), 0u);
  bus.StopLog();
  bus.Out8(0x80, 6);
  EXPECT_TRUE(bus.Log().empty());
}

TEST(PortBus, UnclaimedReads_FloatHighAtEveryWidth) {
  PortBus bus;
  EXPECT_EQ(bus.In8(0xED), 0xFF);
  EXPECT_EQ(bus.In16(0xED), 0xFFFF);
  EXPECT_EQ(bus.In32(0xED), 0xFFFFFFFFu);
}

TEST(PortBus, Device_AnswersItsPortsOnly) {
  PortBus bus;
  bus.RecordLog();
  IndexedRegisters cmos;
  ASSERT_TRUE(bus.Attach(0x70, 2, &cmos));
  bus.Out8(0x70, 0x78);
  bus.Out8(0x71, 0x42);
  bus.Out8(0x72, 0x99);  // unclaimed: nobody hears it
  EXPECT_EQ(cmos.regs_[0x78], 0x42);
  bus.Out8(0x70, 0x78);
  EXPECT_EQ(bus.In8(0x71), 0x42);
  EXPECT_EQ(bus.In8(0x72), 0xFF);
  EXPECT_EQ(bus.Log().back(), (PortAccess{0x72, 1, 0xFF, PortDirection::In}));
}

TEST(PortBus, Claims_OverlapRefused_ADeviceAnswersEveryRangeUntilDetached) {
  PortBus bus;
  IndexedRegisters a;
  IndexedRegisters b;
  ASSERT_TRUE(bus.Attach(0x70, 2, &a));
  EXPECT_FALSE(bus.Attach(0x71, 4, &b));
  ASSERT_TRUE(bus.Attach(0x170, 2, &a));
  ASSERT_TRUE(bus.Attach(0x72, 2, &b));
  bus.Out8(0x70, 0x05);
  bus.Out8(0x171, 0x42);  // a's second range: a data write
  EXPECT_EQ(a.regs_[0x05], 0x42);
  bus.Out8(0x73, 0x24);
  EXPECT_EQ(b.regs_[0x00], 0x24);

  bus.Detach(&a);
  bus.Out8(0x171, 0x99);
  EXPECT_EQ(a.regs_[0x05], 0x42);
  EXPECT_EQ(bus.In8(0x70), 0xFF);
  EXPECT_EQ(bus.In8(0x171), 0xFF);
  bus.Out8(0x73, 0x25);
  EXPECT_EQ(b.regs_[0x00], 0x25);
  EXPECT_TRUE(bus.Attach(0x70, 2, &a));
}

TEST(PortBus, SmstCpuIo_ReachesTheBoardPortsOfTheMachine) {
  Platform platform;
  platform.BuildMachine();
  platform.Ports().RecordLog();
  EFI_SMM_CPU_IO2_PROTOCOL& io = platform.Smst()->SmmIo;
  UINT8 index = 0x78, value = 0x5A, back = 0;
  ASSERT_EQ(io.Io.Write(&io, SMM_IO_UINT8, 0x70, 1, &index), EFI_SUCCESS);
  ASSERT_EQ(io.Io.Write(&io, SMM_IO_UINT8, 0x71, 1, &value), EFI_SUCCESS);
  ASSERT_EQ(io.Io.Read(&io, SMM_IO_UINT8, 0x71, 1, &back), EFI_SUCCESS);
  EXPECT_EQ(back, 0x5A);
  EXPECT_EQ(platform.CmosChip().Register(0x78), 0x5A);
  ASSERT_EQ(platform.Ports().Log().size(), 3u);
  EXPECT_EQ(platform.Ports().Log()[2].Direction, PortDirection::In);
  EXPECT_EQ(io.Io.Read(&io, SMM_IO_UINT64, 0x70, 1, &back), EFI_INVALID_PARAMETER);
  EXPECT_EQ(io.Io.Read(&io, SMM_IO_UINT8, 0x10000, 1, &back), EFI_INVALID_PARAMETER);
}

TEST(PortBus, Cmos_KeepsItsRegistersAcrossBootsAndMasksTheNmiBit) {
  Platform platform;
  platform.BuildMachine();
  platform.Ports().Out8(0x70, 0x80 | 0x78);  // NMI masked, register 0x78
  platform.Ports().Out8(0x71, 0x04);
  EXPECT_EQ(platform.CmosChip().Register(0x78), 0x04);
  EXPECT_EQ(platform.Ports().In8(0x70), 0xFF);  // the index port is write-only
  platform.BuildMachine();
  platform.Ports().Out8(0x70, 0x78);
  EXPECT_EQ(platform.Ports().In8(0x71), 0x04);
}

}  // namespace
}  // namespace sim
