// EFI_GUID with compile-time construction from its registry form
// ("8BE4DF61-93CA-11D2-AA0D-00E098032B8C") and byte-wise comparison, which
// is safe on GUIDs stored unaligned in records and buffers.
#pragma once

#include <cstring>

#include "uefi/base.h"

struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16);
static_assert(offsetof(EFI_GUID, Data1) == 0);
static_assert(offsetof(EFI_GUID, Data2) == 4);
static_assert(offsetof(EFI_GUID, Data3) == 6);
static_assert(offsetof(EFI_GUID, Data4) == 8);

namespace guid_detail {
// Deliberately not constexpr: reaching it during constant evaluation makes a
// malformed GUID text a compile error.
void MalformedGuidText();
consteval UINT32 HexDigit(char c) {
  if (c >= '0' && c <= '9') return static_cast<UINT32>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<UINT32>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<UINT32>(c - 'A' + 10);
  MalformedGuidText();
  return 0;
}
consteval UINT64 Hex(const char* s, int pos, int digits) {
  UINT64 v = 0;
  for (int i = 0; i < digits; ++i) v = (v << 4) | HexDigit(s[pos + i]);
  return v;
}
}  // namespace guid_detail

// MakeGuid("XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX"), evaluated by the compiler.
template <std::size_t N>
consteval EFI_GUID MakeGuid(const char (&s)[N]) {
  static_assert(N == 37, "a GUID text has 36 characters");
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') guid_detail::MalformedGuidText();
  EFI_GUID g{};
  g.Data1 = static_cast<UINT32>(guid_detail::Hex(s, 0, 8));
  g.Data2 = static_cast<UINT16>(guid_detail::Hex(s, 9, 4));
  g.Data3 = static_cast<UINT16>(guid_detail::Hex(s, 14, 4));
  g.Data4[0] = static_cast<UINT8>(guid_detail::Hex(s, 19, 2));
  g.Data4[1] = static_cast<UINT8>(guid_detail::Hex(s, 21, 2));
  for (int i = 0; i < 6; ++i) g.Data4[2 + i] = static_cast<UINT8>(guid_detail::Hex(s, 24 + 2 * i, 2));
  return g;
}

constexpr bool operator==(const EFI_GUID& a, const EFI_GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return true;
}

// Compares 16 bytes that may sit at any alignment (a GUID inside a record).
inline bool GuidBytesEqual(const void* a, const void* b) { return std::memcmp(a, b, sizeof(EFI_GUID)) == 0; }
