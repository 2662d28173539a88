// A plain model of a store's contents, read through the record primitives,
// shared by the test fixtures that compare a store with what it should hold.
#pragma once

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "store/nvar_record.h"
#include "store/variable_store.h"
#include "uefi/guid.h"

namespace store_model {

using Bytes = std::vector<UINT8>;

inline std::string Printable(const std::u16string& name) {
  std::string out;
  for (char16_t c : name) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

// --- The model of a store's contents ---------------------------------------------

struct VariableKey {
  std::u16string Name;
  Bytes Guid;
  auto operator<=>(const VariableKey&) const = default;
};
struct VariableValue {
  UINT32 Attributes = 0;
  Bytes Data;
  // Authenticated variables: the chain's current time stamp, the head's key hash.
  std::optional<UINT64> TimeStamp;
  std::optional<Bytes> KeyHash;
  bool operator==(const VariableValue&) const = default;
};
using Contents = std::map<VariableKey, VariableValue>;

inline VariableKey Key(const std::u16string& name, const EFI_GUID& guid) {
  const UINT8* g = reinterpret_cast<const UINT8*>(&guid);
  return {name, Bytes(g, g + sizeof guid)};
}

inline std::string Describe(const Contents& contents) {
  std::ostringstream out;
  for (const auto& [key, value] : contents) {
    out << "  " << Printable(key.Name) << " {" << std::hex;
    for (UINT8 b : key.Guid) out << int(b) << ' ';
    out << "} attr 0x" << value.Attributes << " data";
    for (std::size_t i = 0; i < value.Data.size() && i < 16; ++i) out << ' ' << int(value.Data[i]);
    if (value.Data.size() > 16) out << " ...";
    out << std::dec << " (" << value.Data.size() << " bytes)";
    if (value.TimeStamp) out << " ts 0x" << std::hex << *value.TimeStamp << std::dec;
    if (value.KeyHash) out << " key " << int((*value.KeyHash)[0]) << "..";
    out << "\n";
  }
  return out.str();
}

inline std::u16string DecodeName(const UINT8* head) {
  const UINTN nameSize = StoredNameSize(head);
  const UINT8* name = head + RecordNameOffset(head);
  std::u16string decoded;
  if ((RecordFlags(head) & OneByteName) != 0) {
    for (UINTN i = 0; i + 1 < nameSize; ++i) decoded += static_cast<char16_t>(name[i]);
  } else {
    for (UINTN i = 0; i + 2 < nameSize; i += 2) decoded += static_cast<char16_t>(ReadU16(name + i));
  }
  return decoded;
}

// Every live variable of the store, as a reader sees it. Problems (a head
// whose name, GUID or data cannot be read, a variable held twice) are
// appended to *problems.
inline Contents ReadContents(const VariableStore* store, std::string* problems) {
  Contents contents;
  for (UINT8* r = FirstLiveRecord(store); r != nullptr; r = NextLiveRecord(r, store)) {
    const UINTN nameSize = StoredNameSize(r);
    const UINT8* guid = RecordGuid(r, store);
    UINTN size = 0;
    const UINT8* data = nameSize != 0 ? LocateData(r, nameSize, store, &size) : nullptr;
    UINT32 attributes = 0;
    if (nameSize == 0 || guid == nullptr || data == nullptr || RecordAttributes(r, store, &attributes) != EFI_SUCCESS) {
      *problems += "unreadable head record at offset " + std::to_string(r - store->Begin) + "\n";
      continue;
    }
    VariableValue value{attributes, Bytes(data, data + size), std::nullopt, std::nullopt};
    if ((RecordFlags(r) & Authenticated) != 0) {
      const UINT8* last = LastOfChain(r, store);
      const UINT8* stamp = last != nullptr ? RecordTimeStamp(last) : nullptr;
      const UINT8* hash = RecordKeyHash(r);
      if (stamp != nullptr) value.TimeStamp = ReadU64(stamp);
      if (hash != nullptr) value.KeyHash = Bytes(hash, hash + NvarKeyHashSize);
    }
    VariableKey key{DecodeName(r), Bytes(guid, guid + sizeof(EFI_GUID))};
    if (contents.count(key) != 0) *problems += "variable " + Printable(key.Name) + " held twice\n";
    contents[key] = std::move(value);
  }
  return contents;
}

}  // namespace store_model
