// The board's configuration chip behind the index port 0x2E and the data port
// 0x2F, and the recorder on port 0xED that the board's write sequences touch.
//
// The chip answers only in configuration mode, which two writes of 0x87 to
// the index port in a row open and a write of 0xAA to the index port closes.
// Outside it, writes are ignored and the data port reads 0xFF. Inside it, the
// index port selects a register; register 0x07 selects the logical device and
// reads back the selected one; registers 0x00-0x2F are the chip's own, those
// from 0x30 up belong to the selected device.
//
// Both are board hardware: the platform attaches them at each build and puts
// them back to their power-on state (a boot is a reset of the board).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "sim/machine/port_bus.h"

namespace sim {

inline constexpr std::uint16_t kConfigIndexPort = 0x2E;
inline constexpr std::uint16_t kConfigDataPort = 0x2F;
inline constexpr std::uint16_t kPostPort = 0xED;
inline constexpr std::uint8_t kConfigEnterKey = 0x87;
inline constexpr std::uint8_t kConfigExitKey = 0xAA;
inline constexpr std::uint8_t kLogicalDeviceSelect = 0x07;
// Registers below this belong to the chip, not to a logical device.
inline constexpr std::uint8_t kFirstDeviceRegister = 0x30;

class ConfigChip : public PortDevice {
 public:
  ConfigChip() { Reset(); }

  // Claims 0x2E-0x2F; false when a port is taken.
  bool AttachTo(PortBus& bus) { return bus.Attach(kConfigIndexPort, 2, this); }

  // Accesses wider than a byte are split into byte cycles on consecutive
  // ports, low byte first, as the bus bridge does for an 8-bit device.
  std::uint32_t Read(std::uint16_t port, unsigned width) override;
  void Write(std::uint16_t port, unsigned width, std::uint32_t value) override;

  // Power-on state: configuration mode closed, device 0 selected, every
  // register 0 except the power-on values set below.
  void Reset();
  // The value the register holds after each reset (reg below 0x30: the
  // chip's own register; device is then ignored).
  void SetPowerOnValue(std::uint8_t device, std::uint8_t reg, std::uint8_t value);

  // --- Inspection, beside the ports ---------------------------------------------
  bool InConfigMode() const { return configMode_; }
  std::uint8_t SelectedDevice() const { return selected_; }
  std::uint8_t Register(std::uint8_t device, std::uint8_t reg) const;
  void SetRegister(std::uint8_t device, std::uint8_t reg, std::uint8_t value);
  // Times configuration mode was opened and closed since the last reset.
  std::size_t Entries() const { return entries_; }
  std::size_t Exits() const { return exits_; }

 private:
  void WriteByte(std::uint16_t port, std::uint8_t value);
  std::uint8_t ReadByte(std::uint16_t port) const;
  std::uint8_t& Cell(std::uint8_t device, std::uint8_t reg);

  bool configMode_ = false;
  bool keyHalf_ = false;  // one 0x87 seen, the next index write decides
  std::uint8_t index_ = 0;
  std::uint8_t selected_ = 0;
  std::array<std::uint8_t, kFirstDeviceRegister> global_{};
  std::map<std::uint8_t, std::array<std::uint8_t, 256>> devices_;
  std::map<std::pair<std::uint8_t, std::uint8_t>, std::uint8_t> powerOn_;
  std::size_t entries_ = 0;
  std::size_t exits_ = 0;
};

// A port that only listens: writes are recorded in order, reads float high.
class PortRecorder : public PortDevice {
 public:
  explicit PortRecorder(std::uint16_t port) : port_(port) {}
  bool AttachTo(PortBus& bus) { return bus.Attach(port_, 1, this); }

  std::uint32_t Read(std::uint16_t, unsigned) override { return 0xFFFFFFFFu; }
  void Write(std::uint16_t port, unsigned width, std::uint32_t value) override {
    writes_.push_back({port, static_cast<std::uint8_t>(width), value, PortDirection::Out});
  }

  std::uint16_t Port() const { return port_; }
  const std::vector<PortAccess>& Writes() const { return writes_; }
  // The bytes written, in order (wider writes give their value's low byte).
  std::vector<std::uint8_t> Bytes() const;
  void Clear() { writes_.clear(); }

 private:
  std::uint16_t port_;
  std::vector<PortAccess> writes_;
};

}  // namespace sim
