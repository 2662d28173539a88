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
  PortHandlers Handlers() override;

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

  bool operator==(const ConfigChip&) const = default;

 private:
  // The registers a logical device has (0x30-0xFF).
  using Bank = std::array<std::uint8_t, 256 - kFirstDeviceRegister>;

  static EFIAPI std::uint32_t ReadPort(void* chip, std::uint16_t port, unsigned width);
  static EFIAPI void WritePort(void* chip, std::uint16_t port, unsigned width, std::uint32_t value);
  static EFIAPI std::uint32_t ReadWide(void* chip, std::uint16_t port, unsigned width);
  static EFIAPI void WriteWide(void* chip, std::uint16_t port, unsigned width, std::uint32_t value);
  // A device's first register write gives it a bank (off the ports' path).
  static EFIAPI std::uint8_t* NewBank(ConfigChip* chip, std::uint8_t device);
  // Inlined into the handlers, which must call no ordinary code.
  [[gnu::always_inline]] inline void WriteByte(std::uint16_t port, std::uint8_t value);
  [[gnu::always_inline]] inline std::uint8_t ReadByte(std::uint16_t port) const;
  [[gnu::always_inline]] inline void Store(std::uint8_t device, std::uint8_t reg, std::uint8_t value);
  [[gnu::always_inline]] inline std::uint8_t Load(std::uint8_t device, std::uint8_t reg) const;

  bool configMode_ = false;
  bool keyHalf_ = false;  // one 0x87 seen, the next index write decides
  std::uint8_t index_ = 0;
  std::uint8_t selected_ = 0;
  std::array<std::uint8_t, kFirstDeviceRegister> global_{};
  // bankOf_[device]: 1 + the device's place in banks_, 0 while it has none
  // (its registers read 0). Every register access is two lookups.
  std::array<std::uint8_t, 256> bankOf_{};
  std::vector<Bank> banks_;
  std::map<std::pair<std::uint8_t, std::uint8_t>, std::uint8_t> powerOn_;
  std::size_t entries_ = 0;
  std::size_t exits_ = 0;
};

// A port that only listens; reads float high. It counts the writes it hears
// and keeps them (in order, up to a limit) only while asked to (Record).
class PortRecorder : public PortDevice {
 public:
  static constexpr std::size_t kDefaultLimit = 4096;

  explicit PortRecorder(std::uint16_t port) : port_(port) {}
  bool AttachTo(PortBus& bus) { return bus.Attach(port_, 1, this); }

  std::uint32_t Read(std::uint16_t, unsigned) override { return 0xFFFFFFFFu; }
  void Write(std::uint16_t port, unsigned width, std::uint32_t value) override;
  PortHandlers Handlers() override;

  std::uint16_t Port() const { return port_; }
  // Starts keeping the writes from now on (the first limit of them), empty.
  void Record(std::size_t limit = kDefaultLimit);
  bool Recording() const { return limit_ != 0; }
  // The writes kept since Record (none when not recording).
  const std::vector<PortAccess>& Writes() const { return writes_; }
  // The bytes kept, in order (wider writes give their value's low byte).
  std::vector<std::uint8_t> Bytes() const;
  // Every write heard since the last Clear, kept or not.
  std::size_t WriteCount() const { return count_; }
  // Forgets what was heard; recording goes on as it was.
  void Clear() {
    writes_.clear();
    count_ = 0;
  }

  bool operator==(const PortRecorder&) const = default;

 private:
  static EFIAPI std::uint32_t ReadPort(void*, std::uint16_t, unsigned) { return 0xFFFFFFFFu; }
  static EFIAPI void WritePort(void* recorder, std::uint16_t port, unsigned width, std::uint32_t value);
  static EFIAPI void Keep(PortRecorder* recorder, std::uint16_t port, unsigned width, std::uint32_t value);

  std::uint16_t port_;
  std::size_t limit_ = 0;
  std::size_t count_ = 0;
  std::vector<PortAccess> writes_;
};

}  // namespace sim
