#include "sim/machine/port_bus.h"

#include <algorithm>

#include "sim/machine/sim_check.h"

namespace sim {
namespace {

// The default handlers: the device's own Read and Write.
EFIAPI std::uint32_t VirtualRead(void* device, std::uint16_t port, unsigned width) {
  return static_cast<PortDevice*>(device)->Read(port, width);
}
EFIAPI void VirtualWrite(void* device, std::uint16_t port, unsigned width, std::uint32_t value) {
  static_cast<PortDevice*>(device)->Write(port, width, value);
}

}  // namespace

PortHandlers PortDevice::Handlers() { return {&VirtualRead, &VirtualWrite}; }

PortBus& PortBus::operator=(const PortBus& other) {
  if (this == &other) return *this;
  if (claims_ != other.claims_) {
    claims_ = other.claims_;
    owner_ = other.owner_;
    slots_ = other.slots_;
  }
  logLimit_ = other.logLimit_;
  dropped_ = other.dropped_;
  log_ = other.log_;
  return *this;
}

bool PortBus::operator==(const PortBus& other) const {
  return claims_ == other.claims_ && logLimit_ == other.logLimit_ && dropped_ == other.dropped_ &&
         log_ == other.log_;
}

bool PortBus::Attach(std::uint16_t first, std::uint32_t count, PortDevice* device) {
  SIM_CHECK(device != nullptr && count != 0 && first + count <= 0x10000, "a device claims a range of ports");
  for (const Claim& c : claims_)
    if (first < c.First + c.Count && c.First < first + count) return false;
  // A device that claims several ranges keeps one slot.
  std::size_t slot = 0;
  for (std::size_t i = 1; i < slots_.size() && slot == 0; ++i)
    if (slots_[i].Device == device) slot = i;
  for (std::size_t i = 1; i < slots_.size() && slot == 0; ++i)
    if (slots_[i].Device == nullptr) slot = i;
  SIM_CHECK(slot != 0, "more devices on the port bus than it has slots for");
  slots_[slot] = {device, device->Handlers()};
  SIM_CHECK(slots_[slot].Handlers.Read != nullptr && slots_[slot].Handlers.Write != nullptr,
            "a port device gives both handlers");
  std::fill(owner_.begin() + first, owner_.begin() + first + count, static_cast<std::uint8_t>(slot));
  claims_.push_back({first, count, device});
  return true;
}

void PortBus::Detach(PortDevice* device) {
  for (const Claim& c : claims_)
    if (c.Device == device) std::fill(owner_.begin() + c.First, owner_.begin() + c.First + c.Count, 0);
  claims_.erase(std::remove_if(claims_.begin(), claims_.end(), [&](const Claim& c) { return c.Device == device; }),
                claims_.end());
  for (Slot& s : slots_)
    if (s.Device == device) s = Slot{};
}

EFIAPI void PortBus::BadWidth(unsigned width) {
  SIM_CHECK(width == 1 || width == 2 || width == 4, "port accesses are 1, 2 or 4 bytes wide");
}

EFIAPI std::uint32_t PortBus::LoggedIn(PortBus* bus, std::uint16_t port, unsigned width) {
  const std::uint32_t value = bus->Answer(port, width);
  bus->Note(port, width, value, PortDirection::In);
  return value;
}

EFIAPI void PortBus::LoggedOut(PortBus* bus, std::uint16_t port, unsigned width, std::uint32_t value) {
  bus->Note(port, width, value, PortDirection::Out);
  bus->Deliver(port, width, value);
}

void PortBus::Note(std::uint16_t port, unsigned width, std::uint32_t value, PortDirection direction) {
  if (log_.size() < logLimit_)
    log_.push_back({port, static_cast<std::uint8_t>(width), value, direction});
  else
    ++dropped_;
}

void PortBus::RecordLog(std::size_t limit) {
  SIM_CHECK(limit != 0, "a port log keeps at least one access");
  logLimit_ = limit;
  ClearLog();
}

void PortBus::StopLog() {
  logLimit_ = 0;
  log_.clear();
  log_.shrink_to_fit();
  dropped_ = 0;
}

std::vector<PortAccess> PortBus::LogOf(std::uint16_t port) const {
  std::vector<PortAccess> out;
  for (const PortAccess& a : log_)
    if (a.Port == port) out.push_back(a);
  return out;
}

}  // namespace sim
