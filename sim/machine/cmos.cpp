#include "sim/machine/cmos.h"

namespace sim {

EFIAPI std::uint32_t Cmos::ReadPort(void* cmos, std::uint16_t port, unsigned width) {
  const auto* self = static_cast<const Cmos*>(cmos);
  const std::uint32_t high = width >= 4 ? 0xFFFFFF00u : (width == 2 ? 0xFF00u : 0u);
  if (port == kCmosDataPort) return high | self->regs_[self->index_];
  return high | 0xFFu;
}

EFIAPI void Cmos::WritePort(void* cmos, std::uint16_t port, unsigned, std::uint32_t value) {
  auto* self = static_cast<Cmos*>(cmos);
  const std::uint8_t byte = static_cast<std::uint8_t>(value);
  if (port == kCmosIndexPort)
    self->index_ = byte & 0x7F;
  else if (port == kCmosDataPort)
    self->regs_[self->index_] = byte;
}

}  // namespace sim
