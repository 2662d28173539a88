// The board's I/O port space. A claim table names the device of every port,
// so an access costs the same whatever else is attached; a read of a port
// nobody claims floats high (all ones), as on an ISA-style bus.
//
// The bus keeps a log of the accesses only while one is asked for
// (RecordLog), and then at most its limit of them: the driver touches the
// configuration ports on every write, and a log kept for every machine grew
// without end and cost more than the driver's own work.
//
// The CPU I/O protocol's entries (EFIAPI functions) reach the bus on every
// port access of the driver. Each call from an EFIAPI function into ordinary
// code saves and restores the ten vector registers that the EFIAPI
// convention keeps, which cost more than a device's whole answer; so the
// devices answer through EFIAPI handlers (PortHandlers), and the common path
// from the protocol to a device calls no ordinary code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "uefi/base.h"

namespace sim {

enum class PortDirection { In, Out };

struct PortAccess {
  std::uint16_t Port;
  std::uint8_t Width;  // bytes: 1, 2 or 4
  std::uint32_t Value;
  PortDirection Direction;
  bool operator==(const PortAccess&) const = default;
};

// How a device answers an access at its port, width 1, 2 or 4 (the bus masks
// a read to its width). EFIAPI, so that the protocol's entries call them
// directly (see above).
struct PortHandlers {
  std::uint32_t(EFIAPI* Read)(void* device, std::uint16_t port, unsigned width) = nullptr;
  void(EFIAPI* Write)(void* device, std::uint16_t port, unsigned width, std::uint32_t value) = nullptr;
};

// A device that decodes a range of ports. Accesses are routed by their first
// port; width is 1, 2 or 4. A device answers through Read and Write; one
// that is reached often gives EFIAPI handlers of its own (Handlers).
class PortDevice {
 public:
  virtual ~PortDevice() = default;
  virtual std::uint32_t Read(std::uint16_t port, unsigned width) = 0;
  virtual void Write(std::uint16_t port, unsigned width, std::uint32_t value) = 0;
  // The handlers the bus calls with this device; by default they call Read
  // and Write.
  virtual PortHandlers Handlers();
  // The interface holds no state: devices compare by their own members.
  bool operator==(const PortDevice&) const = default;
};

class PortBus {
 public:
  // The accesses a log keeps unless RecordLog is given another limit: the
  // board's sequences of about a hundred requests.
  static constexpr std::size_t kDefaultLogLimit = 16384;
  // Devices attached at a time (the board has three).
  static constexpr std::size_t kMaxDevices = 15;

  PortBus() = default;
  PortBus(const PortBus&) = default;
  // A snapshot's restore assigns a bus back when it differs: the claim table
  // is copied only when the claims differ.
  PortBus& operator=(const PortBus& other);
  // The same claims and the same log.
  bool operator==(const PortBus& other) const;

  // Claims [first, first + count) for the device, which must outlive its
  // attachment. Returns false (and attaches nothing) when a port is taken.
  bool Attach(std::uint16_t first, std::uint32_t count, PortDevice* device);
  void Detach(PortDevice* device);

  std::uint8_t In8(std::uint16_t port) { return static_cast<std::uint8_t>(In(port, 1)); }
  std::uint16_t In16(std::uint16_t port) { return static_cast<std::uint16_t>(In(port, 2)); }
  std::uint32_t In32(std::uint16_t port) { return In(port, 4); }
  void Out8(std::uint16_t port, std::uint8_t value) { Out(port, 1, value); }
  void Out16(std::uint16_t port, std::uint16_t value) { Out(port, 2, value); }
  void Out32(std::uint16_t port, std::uint32_t value) { Out(port, 4, value); }

  // Width 1, 2 or 4 (anything else stops the simulation).
  inline std::uint32_t In(std::uint16_t port, unsigned width);
  inline void Out(std::uint16_t port, unsigned width, std::uint32_t value);

  // --- The log --------------------------------------------------------------------
  // Starts a log (empty) that keeps the first limit accesses from now on and
  // counts the rest as dropped; a log already running starts over.
  void RecordLog(std::size_t limit = kDefaultLogLimit);
  // Ends the log and forgets it.
  void StopLog();
  bool Recording() const { return logLimit_ != 0; }
  const std::vector<PortAccess>& Log() const { return log_; }
  // Accesses past the limit since the log (re)started.
  std::size_t LogDropped() const { return dropped_; }
  // Empties the log; it goes on recording.
  void ClearLog() {
    log_.clear();
    dropped_ = 0;
  }
  // The accesses of one port in the log, in order.
  std::vector<PortAccess> LogOf(std::uint16_t port) const;

 private:
  struct Claim {
    std::uint16_t First;
    std::uint32_t Count;
    PortDevice* Device;
    bool operator==(const Claim&) const = default;
  };
  struct Slot {
    void* Device = nullptr;
    PortHandlers Handlers;
  };

  // Every path off the common one is an EFIAPI function, so that the
  // protocol's entries calling In and Out stay within their convention.
  static EFIAPI void BadWidth(unsigned width);
  static EFIAPI std::uint32_t LoggedIn(PortBus* bus, std::uint16_t port, unsigned width);
  static EFIAPI void LoggedOut(PortBus* bus, std::uint16_t port, unsigned width, std::uint32_t value);
  void Note(std::uint16_t port, unsigned width, std::uint32_t value, PortDirection direction);
  std::uint32_t Answer(std::uint16_t port, unsigned width) {
    const Slot& slot = slots_[owner_[port]];
    return (slot.Device != nullptr ? slot.Handlers.Read(slot.Device, port, width) : 0xFFFFFFFFu) & WidthMask(width);
  }
  void Deliver(std::uint16_t port, unsigned width, std::uint32_t value) {
    const Slot& slot = slots_[owner_[port]];
    if (slot.Device != nullptr) slot.Handlers.Write(slot.Device, port, width, value);
  }
  static constexpr std::uint32_t WidthMask(unsigned width) {
    return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
  }

  // owner_[port]: the slot of the device claiming it; slot 0 is nobody.
  std::array<std::uint8_t, 0x10000> owner_{};
  std::array<Slot, kMaxDevices + 1> slots_{};
  std::vector<Claim> claims_;
  std::size_t logLimit_ = 0;
  std::size_t dropped_ = 0;
  std::vector<PortAccess> log_;
};

// A logged access takes its own way, so that the common one keeps nothing
// across the device's answer.
std::uint32_t PortBus::In(std::uint16_t port, unsigned width) {
  if (width != 1 && width != 2 && width != 4) BadWidth(width);
  if (logLimit_ != 0) return LoggedIn(this, port, width);
  return Answer(port, width);
}

void PortBus::Out(std::uint16_t port, unsigned width, std::uint32_t value) {
  if (width != 1 && width != 2 && width != 4) BadWidth(width);
  value &= WidthMask(width);
  if (logLimit_ != 0) return LoggedOut(this, port, width, value);
  Deliver(port, width, value);
}

}  // namespace sim
