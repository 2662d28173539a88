#include "sim/peers/config_chip.h"

namespace sim {

void ConfigChip::Reset() {
  configMode_ = false;
  keyHalf_ = false;
  index_ = 0;
  selected_ = 0;
  global_.fill(0);
  devices_.clear();
  for (const auto& [key, value] : powerOn_) SetRegister(key.first, key.second, value);
  entries_ = 0;
  exits_ = 0;
}

void ConfigChip::SetPowerOnValue(std::uint8_t device, std::uint8_t reg, std::uint8_t value) {
  powerOn_[{reg < kFirstDeviceRegister ? std::uint8_t{0} : device, reg}] = value;
}

std::uint8_t& ConfigChip::Cell(std::uint8_t device, std::uint8_t reg) {
  if (reg < kFirstDeviceRegister) return global_[reg];
  auto it = devices_.find(device);
  if (it == devices_.end()) it = devices_.emplace(device, std::array<std::uint8_t, 256>{}).first;
  return it->second[reg];
}

std::uint8_t ConfigChip::Register(std::uint8_t device, std::uint8_t reg) const {
  if (reg == kLogicalDeviceSelect) return selected_;
  if (reg < kFirstDeviceRegister) return global_[reg];
  auto it = devices_.find(device);
  return it == devices_.end() ? 0 : it->second[reg];
}

void ConfigChip::SetRegister(std::uint8_t device, std::uint8_t reg, std::uint8_t value) {
  if (reg == kLogicalDeviceSelect)
    selected_ = value;
  else
    Cell(device, reg) = value;
}

std::uint32_t ConfigChip::Read(std::uint16_t port, unsigned width) {
  std::uint32_t value = 0;
  for (unsigned i = 0; i < width; ++i)
    value |= static_cast<std::uint32_t>(ReadByte(static_cast<std::uint16_t>(port + i))) << (8 * i);
  return value;
}

void ConfigChip::Write(std::uint16_t port, unsigned width, std::uint32_t value) {
  for (unsigned i = 0; i < width; ++i)
    WriteByte(static_cast<std::uint16_t>(port + i), static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint8_t ConfigChip::ReadByte(std::uint16_t port) const {
  if (!configMode_) return 0xFF;
  if (port == kConfigIndexPort) return index_;
  if (port == kConfigDataPort) return Register(selected_, index_);
  return 0xFF;  // the upper bytes of a wide access at 0x2F
}

void ConfigChip::WriteByte(std::uint16_t port, std::uint8_t value) {
  if (port != kConfigIndexPort && port != kConfigDataPort) return;
  if (!configMode_) {
    // The key counts only as two 0x87 written to the index port in a row.
    if (port == kConfigIndexPort && value == kConfigEnterKey) {
      if (keyHalf_) {
        configMode_ = true;
        ++entries_;
      }
      keyHalf_ = !keyHalf_;
    } else {
      keyHalf_ = false;
    }
    return;
  }
  if (port == kConfigIndexPort) {
    if (value == kConfigExitKey) {
      configMode_ = false;
      keyHalf_ = false;
      ++exits_;
    } else {
      index_ = value;
    }
    return;
  }
  SetRegister(selected_, index_, value);
}

std::vector<std::uint8_t> PortRecorder::Bytes() const {
  std::vector<std::uint8_t> out;
  for (const PortAccess& a : writes_) out.push_back(static_cast<std::uint8_t>(a.Value));
  return out;
}

}  // namespace sim
