// The board's I/O port space: every IN and OUT is logged in order, and the
// device model that claims a port answers it. A read of a port nobody claims
// floats high (all ones), as on an ISA-style bus.
#pragma once

#include <cstdint>
#include <vector>

namespace sim {

enum class PortDirection { In, Out };

struct PortAccess {
  std::uint16_t Port;
  std::uint8_t Width;  // bytes: 1, 2 or 4
  std::uint32_t Value;
  PortDirection Direction;
  bool operator==(const PortAccess&) const = default;
};

// A device that decodes a range of ports. Accesses are routed by their first
// port; width is 1, 2 or 4.
class PortDevice {
 public:
  virtual ~PortDevice() = default;
  virtual std::uint32_t Read(std::uint16_t port, unsigned width) = 0;
  virtual void Write(std::uint16_t port, unsigned width, std::uint32_t value) = 0;
};

class PortBus {
 public:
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

  std::uint32_t In(std::uint16_t port, unsigned width);
  void Out(std::uint16_t port, unsigned width, std::uint32_t value);

  const std::vector<PortAccess>& Log() const { return log_; }
  void ClearLog() { log_.clear(); }
  // The accesses of one port, in order.
  std::vector<PortAccess> LogOf(std::uint16_t port) const;

 private:
  struct Claim {
    std::uint16_t First;
    std::uint32_t Count;
    PortDevice* Device;
  };
  PortDevice* DeviceFor(std::uint16_t port) const;

  std::vector<Claim> claims_;
  std::vector<PortAccess> log_;
};

}  // namespace sim
