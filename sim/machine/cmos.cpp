#include "sim/machine/cmos.h"

namespace sim {

std::uint32_t Cmos::Read(std::uint16_t port, unsigned width) {
  const std::uint32_t high = width >= 4 ? 0xFFFFFF00u : (width == 2 ? 0xFF00u : 0u);
  if (port == kCmosDataPort) return high | regs_[index_];
  return high | 0xFFu;
}

void Cmos::Write(std::uint16_t port, unsigned, std::uint32_t value) {
  const std::uint8_t byte = static_cast<std::uint8_t>(value);
  if (port == kCmosIndexPort)
    index_ = byte & 0x7F;
  else if (port == kCmosDataPort)
    regs_[index_] = byte;
}

}  // namespace sim
