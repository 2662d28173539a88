#include "sim/peers/config_chip.h"

namespace sim {

void ConfigChip::Reset() {
  configMode_ = false;
  keyHalf_ = false;
  index_ = 0;
  selected_ = 0;
  global_.fill(0);
  for (Bank& bank : banks_) bank.fill(0);
  for (const auto& [key, value] : powerOn_) SetRegister(key.first, key.second, value);
  entries_ = 0;
  exits_ = 0;
}

void ConfigChip::SetPowerOnValue(std::uint8_t device, std::uint8_t reg, std::uint8_t value) {
  powerOn_[{reg < kFirstDeviceRegister ? std::uint8_t{0} : device, reg}] = value;
}

[[gnu::noinline]] EFIAPI std::uint8_t* ConfigChip::NewBank(ConfigChip* chip, std::uint8_t device) {
  chip->banks_.emplace_back();
  chip->bankOf_[device] = static_cast<std::uint8_t>(chip->banks_.size());
  return chip->banks_.back().data();
}

void ConfigChip::Store(std::uint8_t device, std::uint8_t reg, std::uint8_t value) {
  if (reg == kLogicalDeviceSelect) {
    selected_ = value;
    return;
  }
  if (reg < kFirstDeviceRegister) {
    global_[reg] = value;
    return;
  }
  const std::uint8_t bank = bankOf_[device];
  std::uint8_t* cells = bank != 0 ? banks_[bank - 1].data() : NewBank(this, device);
  cells[reg - kFirstDeviceRegister] = value;
}

std::uint8_t ConfigChip::Load(std::uint8_t device, std::uint8_t reg) const {
  if (reg == kLogicalDeviceSelect) return selected_;
  if (reg < kFirstDeviceRegister) return global_[reg];
  const std::uint8_t bank = bankOf_[device];
  return bank == 0 ? 0 : banks_[bank - 1][reg - kFirstDeviceRegister];
}

std::uint8_t ConfigChip::Register(std::uint8_t device, std::uint8_t reg) const { return Load(device, reg); }

void ConfigChip::SetRegister(std::uint8_t device, std::uint8_t reg, std::uint8_t value) { Store(device, reg, value); }

std::uint32_t ConfigChip::Read(std::uint16_t port, unsigned width) { return ReadPort(this, port, width); }

void ConfigChip::Write(std::uint16_t port, unsigned width, std::uint32_t value) {
  WritePort(this, port, width, value);
}

PortHandlers ConfigChip::Handlers() { return {&ReadPort, &WritePort}; }

// A byte, what the board's sequences send, is served in the handler itself;
// a wider access is split into byte cycles out of line.
EFIAPI std::uint32_t ConfigChip::ReadPort(void* chip, std::uint16_t port, unsigned width) {
  if (width != 1) return ReadWide(chip, port, width);
  return static_cast<const ConfigChip*>(chip)->ReadByte(port);
}

EFIAPI void ConfigChip::WritePort(void* chip, std::uint16_t port, unsigned width, std::uint32_t value) {
  if (width != 1) return WriteWide(chip, port, width, value);
  static_cast<ConfigChip*>(chip)->WriteByte(port, static_cast<std::uint8_t>(value));
}

[[gnu::noinline]] EFIAPI std::uint32_t ConfigChip::ReadWide(void* chip, std::uint16_t port, unsigned width) {
  const auto* self = static_cast<const ConfigChip*>(chip);
  std::uint32_t value = 0;
  for (unsigned i = 0; i < width; ++i)
    value |= static_cast<std::uint32_t>(self->ReadByte(static_cast<std::uint16_t>(port + i))) << (8 * i);
  return value;
}

[[gnu::noinline]] EFIAPI void ConfigChip::WriteWide(void* chip, std::uint16_t port, unsigned width,
                                                    std::uint32_t value) {
  auto* self = static_cast<ConfigChip*>(chip);
  for (unsigned i = 0; i < width; ++i)
    self->WriteByte(static_cast<std::uint16_t>(port + i), static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint8_t ConfigChip::ReadByte(std::uint16_t port) const {
  if (!configMode_) return 0xFF;
  if (port == kConfigIndexPort) return index_;
  if (port == kConfigDataPort) return Load(selected_, index_);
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
  Store(selected_, index_, value);
}

void PortRecorder::Write(std::uint16_t port, unsigned width, std::uint32_t value) {
  WritePort(this, port, width, value);
}

PortHandlers PortRecorder::Handlers() { return {&ReadPort, &WritePort}; }

EFIAPI void PortRecorder::WritePort(void* recorder, std::uint16_t port, unsigned width, std::uint32_t value) {
  auto* self = static_cast<PortRecorder*>(recorder);
  ++self->count_;
  if (self->limit_ != 0) Keep(self, port, width, value);
}

[[gnu::noinline]] EFIAPI void PortRecorder::Keep(PortRecorder* recorder, std::uint16_t port, unsigned width, std::uint32_t value) {
  if (recorder->writes_.size() < recorder->limit_)
    recorder->writes_.push_back({port, static_cast<std::uint8_t>(width), value, PortDirection::Out});
}

void PortRecorder::Record(std::size_t limit) {
  limit_ = limit;
  writes_.clear();
}

std::vector<std::uint8_t> PortRecorder::Bytes() const {
  std::vector<std::uint8_t> out;
  for (const PortAccess& a : writes_) out.push_back(static_cast<std::uint8_t>(a.Value));
  return out;
}

}  // namespace sim
