// AddressSanitizer's view of the simulated machine's memory: bytes that no
// live allocation holds are poisoned, so the driver's overrun or use after
// free is reported at the faulting access. Without the sanitizer these do
// nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SIM_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(SMMVAR_SANITIZE)
#ifndef SIM_ASAN
#define SIM_ASAN 1
#endif
#endif

#ifdef SIM_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace sim {

inline void Poison(std::uint64_t address, std::uint64_t size) {
#ifdef SIM_ASAN
  ASAN_POISON_MEMORY_REGION(reinterpret_cast<void*>(address), size);
#else
  (void)address;
  (void)size;
#endif
}

inline void Unpoison(std::uint64_t address, std::uint64_t size) {
#ifdef SIM_ASAN
  ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void*>(address), size);
#else
  (void)address;
  (void)size;
#endif
}

// Copies bytes whatever their poison, leaving it as it was: for scans of
// memory nobody owns.
void CopyUnpoisoned(const std::uint8_t* from, std::size_t size, std::uint8_t* to);

// Copies a page back over memory that may be partly poisoned, without the
// sanitizer's checks. Where kRawCopyKeepsPoison is false, the copy unpoisons
// the page and the caller lays the poison again.
void CopyPageRaw(std::uint8_t* to, const std::uint8_t* from, std::uint64_t size);
inline constexpr bool kRawCopyKeepsPoison =
#if defined(SIM_ASAN) && !defined(__x86_64__)
    false;
#else
    true;
#endif

}  // namespace sim
