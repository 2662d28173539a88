#include "sim/machine/port_bus.h"

#include <algorithm>

#include "sim/machine/sim_check.h"

namespace sim {
namespace {
std::uint32_t WidthMask(unsigned width) { return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1; }
}  // namespace

bool PortBus::Attach(std::uint16_t first, std::uint32_t count, PortDevice* device) {
  SIM_CHECK(device != nullptr && count != 0 && first + count <= 0x10000, "a device claims a range of ports");
  for (const Claim& c : claims_)
    if (first < c.First + c.Count && c.First < first + count) return false;
  claims_.push_back({first, count, device});
  return true;
}

void PortBus::Detach(PortDevice* device) {
  claims_.erase(std::remove_if(claims_.begin(), claims_.end(), [&](const Claim& c) { return c.Device == device; }),
                claims_.end());
}

PortDevice* PortBus::DeviceFor(std::uint16_t port) const {
  for (const Claim& c : claims_)
    if (port >= c.First && static_cast<std::uint32_t>(port) - c.First < c.Count) return c.Device;
  return nullptr;
}

std::uint32_t PortBus::In(std::uint16_t port, unsigned width) {
  SIM_CHECK(width == 1 || width == 2 || width == 4, "port accesses are 1, 2 or 4 bytes wide");
  PortDevice* device = DeviceFor(port);
  const std::uint32_t value = (device != nullptr ? device->Read(port, width) : 0xFFFFFFFFu) & WidthMask(width);
  log_.push_back({port, static_cast<std::uint8_t>(width), value, PortDirection::In});
  return value;
}

void PortBus::Out(std::uint16_t port, unsigned width, std::uint32_t value) {
  SIM_CHECK(width == 1 || width == 2 || width == 4, "port accesses are 1, 2 or 4 bytes wide");
  value &= WidthMask(width);
  log_.push_back({port, static_cast<std::uint8_t>(width), value, PortDirection::Out});
  if (PortDevice* device = DeviceFor(port)) device->Write(port, width, value);
}

std::vector<PortAccess> PortBus::LogOf(std::uint16_t port) const {
  std::vector<PortAccess> out;
  for (const PortAccess& a : log_)
    if (a.Port == port) out.push_back(a);
  return out;
}

}  // namespace sim
