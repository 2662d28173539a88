// Handling of password bytes in SMRAM: buffers that are wiped whenever their
// scope ends, and comparisons whose time does not depend on where the bytes
// differ.
#pragma once

#include <cstring>

#include "uefi/base.h"

// Zeroes size bytes; the barrier keeps the compiler from dropping the stores
// as dead when the memory is about to go out of scope.
inline void WipeSecret(VOID* bytes, UINTN size) {
  if (bytes == nullptr || size == 0) return;
  std::memset(bytes, 0, size);
  __asm__ __volatile__("" : : "r"(bytes) : "memory");
}

// All size bytes are looked at whatever they hold.
inline bool ConstantTimeEqual(const VOID* a, const VOID* b, UINTN size) {
  const UINT8* x = static_cast<const UINT8*>(a);
  const UINT8* y = static_cast<const UINT8*>(b);
  UINT8 diff = 0;
  for (UINTN i = 0; i < size; ++i) diff = static_cast<UINT8>(diff | (x[i] ^ y[i]));
  return diff == 0;
}

inline bool ConstantTimeAllZero(const VOID* a, UINTN size) {
  const UINT8* x = static_cast<const UINT8*>(a);
  UINT8 any = 0;
  for (UINTN i = 0; i < size; ++i) any = static_cast<UINT8>(any | x[i]);
  return any == 0;
}

// A stack buffer for password bytes, zero at the start and wiped at the end
// of its scope on every return path.
template <UINTN N>
class SecretBuffer {
 public:
  SecretBuffer() { std::memset(bytes_, 0, N); }
  ~SecretBuffer() { WipeSecret(bytes_, N); }
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  UINT8* data() { return bytes_; }
  const UINT8* data() const { return bytes_; }
  static constexpr UINTN size() { return N; }

 private:
  UINT8 bytes_[N];
};
