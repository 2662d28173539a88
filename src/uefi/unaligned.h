// Loads and stores of little-endian fields at any alignment. Records and
// buffers from outside the driver are byte streams; every multi-byte field is
// read and written through these helpers, never through a cast pointer.
// The builtin is one load or store of the field in every build; the
// freestanding firmware build would otherwise call memcpy for each.
#pragma once

#include <cstring>

#include "uefi/base.h"

inline UINT16 ReadU16(const void* p) {
  UINT16 v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
inline UINT32 ReadU24(const void* p) {
  const UINT8* b = static_cast<const UINT8*>(p);
  return static_cast<UINT32>(b[0]) | (static_cast<UINT32>(b[1]) << 8) | (static_cast<UINT32>(b[2]) << 16);
}
inline UINT32 ReadU32(const void* p) {
  UINT32 v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
inline UINT64 ReadU64(const void* p) {
  UINT64 v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
inline void WriteU16(void* p, UINT16 v) { __builtin_memcpy(p, &v, sizeof v); }
inline void WriteU24(void* p, UINT32 v) {
  UINT8* b = static_cast<UINT8*>(p);
  b[0] = static_cast<UINT8>(v);
  b[1] = static_cast<UINT8>(v >> 8);
  b[2] = static_cast<UINT8>(v >> 16);
}
inline void WriteU32(void* p, UINT32 v) { __builtin_memcpy(p, &v, sizeof v); }
inline void WriteU64(void* p, UINT64 v) { __builtin_memcpy(p, &v, sizeof v); }

// Pointer arithmetic on byte addresses without casts at every call site.
inline UINT8* BytePtr(void* p) { return static_cast<UINT8*>(p); }
inline const UINT8* BytePtr(const void* p) { return static_cast<const UINT8*>(p); }
inline UINTN AddressOf(const void* p) { return reinterpret_cast<UINTN>(p); }
template <typename T = UINT8>
inline T* PointerAt(UINTN address) {
  return reinterpret_cast<T*>(address);
}
