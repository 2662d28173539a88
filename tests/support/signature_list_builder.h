// EFI_SIGNATURE_LIST bytes composed field by field for the tests, so a test
// of the list code does not depend on the code it checks.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "uefi/guid.h"

namespace siglist {

using Bytes = std::vector<std::uint8_t>;

inline void PutU32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void PutGuid(Bytes& b, const EFI_GUID& g) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&g);
  b.insert(b.end(), p, p + sizeof g);
}

inline constexpr EFI_GUID kOwnerA = MakeGuid("11111111-2222-3333-4444-555555555555");
inline constexpr EFI_GUID kOwnerB = MakeGuid("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE");

// A list of the given type whose entries all carry owner; every data must
// have the same size.
inline Bytes List(const EFI_GUID& type, const std::vector<Bytes>& data, const EFI_GUID& owner = kOwnerA) {
  const std::uint32_t signatureSize = static_cast<std::uint32_t>(16 + (data.empty() ? 0 : data[0].size()));
  Bytes b;
  PutGuid(b, type);
  PutU32(b, static_cast<std::uint32_t>(28 + signatureSize * data.size()));
  PutU32(b, 0);
  PutU32(b, signatureSize);
  for (const Bytes& d : data) {
    PutGuid(b, owner);
    b.insert(b.end(), d.begin(), d.end());
  }
  return b;
}

// A raw header with any field values, followed by body bytes.
inline Bytes Header(const EFI_GUID& type, std::uint32_t listSize, std::uint32_t headerSize,
                    std::uint32_t signatureSize, std::size_t body = 0) {
  Bytes b;
  PutGuid(b, type);
  PutU32(b, listSize);
  PutU32(b, headerSize);
  PutU32(b, signatureSize);
  b.resize(b.size() + body, 0x3C);
  return b;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline std::uint32_t ListSizeAt(const Bytes& b, std::size_t offset) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + offset + 16, 4);
  return v;
}

}  // namespace siglist
