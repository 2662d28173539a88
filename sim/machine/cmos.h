// The board's battery-backed CMOS behind the index port 0x70 and the data
// port 0x71: 128 byte registers that keep their contents from boot to boot
// (the platform attaches it at each build but never clears it). Bit 7 of an
// index write is the NMI mask and does not select a register; the index port
// itself reads back floating (0xFF), as it is write-only on the chipset.
//
// The platform's own signals live here, e.g. register 0x78 bit 2, which the
// board's setup sets to let "SecureBootSetup" be rewritten.
#pragma once

#include <array>
#include <cstdint>

#include "sim/machine/port_bus.h"

namespace sim {

inline constexpr std::uint16_t kCmosIndexPort = 0x70;
inline constexpr std::uint16_t kCmosDataPort = 0x71;
inline constexpr std::uint8_t kCmosSecureBootRegister = 0x78;
inline constexpr std::uint8_t kCmosSecureBootSetupUnlock = 0x04;

class Cmos : public PortDevice {
 public:
  bool AttachTo(PortBus& bus) { return bus.Attach(kCmosIndexPort, 2, this); }

  // Byte cycles only matter here; a wider access touches the first port's
  // byte and floats the rest, as the 8-bit device answers.
  std::uint32_t Read(std::uint16_t port, unsigned width) override { return ReadPort(this, port, width); }
  void Write(std::uint16_t port, unsigned width, std::uint32_t value) override { WritePort(this, port, width, value); }
  PortHandlers Handlers() override { return {&ReadPort, &WritePort}; }

  std::uint8_t Register(std::uint8_t reg) const { return regs_[reg & 0x7F]; }
  void SetRegister(std::uint8_t reg, std::uint8_t value) { regs_[reg & 0x7F] = value; }
  std::uint8_t Index() const { return index_; }

  bool operator==(const Cmos&) const = default;

 private:
  static EFIAPI std::uint32_t ReadPort(void* cmos, std::uint16_t port, unsigned width);
  static EFIAPI void WritePort(void* cmos, std::uint16_t port, unsigned width, std::uint32_t value);

  std::uint8_t index_ = 0;
  std::array<std::uint8_t, 128> regs_{};
};

}  // namespace sim
