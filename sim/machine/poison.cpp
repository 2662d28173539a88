#include "sim/machine/poison.h"

#include <cstring>

namespace sim {

// Reads past the poison on purpose: the scan is of memory nobody owns.
#if defined(__clang__) || defined(__GNUC__)
__attribute__((no_sanitize("address")))
#endif
void CopyUnpoisoned(const std::uint8_t* from, std::size_t size, std::uint8_t* to) {
  for (std::size_t i = 0; i < size; ++i) to[i] = from[i];
}

void CopyPageRaw(std::uint8_t* to, const std::uint8_t* from, std::uint64_t size) {
#if defined(SIM_ASAN) && defined(__x86_64__)
  asm volatile("rep movsb" : "+D"(to), "+S"(from), "+c"(size) : : "memory");
#else
  Unpoison(reinterpret_cast<std::uint64_t>(to), size);
  std::memcpy(to, from, size);
#endif
}

}  // namespace sim
