// The lookup and enumeration services over arbitrary store images, without a
// machine: the input's images are opened as stores of StoreTable (writable
// ones scanned to their end, defaults images opened as defaults are), the
// name index is built over them when asked, and the names of the input's
// queries go through LocateVariable, GetVariableCore, GetNextVariableName and
// the one-store walk. A full enumeration runs as well, each name it returns
// read back.
//
// Every image and every name lies in a heap block of exactly its size, so the
// sanitizer reports any read past an image or a name.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "startup/driver_state.h"
#include "core/phases.h"
#include "tests/support/scoped_phase.h"
#include "fuzz/fuzz_inputs.h"
#include "services/get_next_variable_name.h"
#include "services/get_variable.h"
#include "store/name_index.h"
#include "store/store_descriptor.h"
#include "store/locate_variable.h"
#include "store/store_table.h"

namespace {

using fuzzin::Bytes;

UINT8* IndexPool() {
  static UINT8* pool = [] {
    auto* p = new std::uint64_t[NameIndexPoolSize / 8];
    return reinterpret_cast<UINT8*>(p);
  }();
  return pool;
}

// A name in a heap block of exactly its size, terminator included.
std::unique_ptr<CHAR16[]> NameOf(const Bytes& bytes, std::size_t* chars) {
  const std::size_t n = bytes.size() / 2;
  auto name = std::make_unique<CHAR16[]>(n + 1);
  for (std::size_t i = 0; i < n; ++i) name[i] = static_cast<CHAR16>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  name[n] = 0;
  *chars = n + 1;
  return name;
}

void ReadBack(CHAR16* name, EFI_GUID* guid) {
  UINTN dataSize = 0;
  UINT32 attributes = 0;
  EFI_STATUS status = GetVariableCore(name, guid, &attributes, &dataSize, nullptr);
  if (status == EFI_BUFFER_TOO_SMALL && dataSize <= 0x100000) {
    std::vector<std::uint8_t> data(std::max<UINTN>(dataSize, 1));
    UINTN size = dataSize;
    GetVariableCore(name, guid, &attributes, &size, data.data());
  }
}

void Query(const Bytes& query) {
  if (query.size() < sizeof(EFI_GUID)) return;
  EFI_GUID guid;
  std::memcpy(&guid, query.data(), sizeof guid);
  std::size_t chars = 0;
  std::unique_ptr<CHAR16[]> name = NameOf(Bytes(query.begin() + sizeof guid, query.end()), &chars);

  UINTN nameSize = 0;
  UINT8 *record = nullptr, *chainEnd = nullptr, *current = nullptr, *currentEnd = nullptr;
  VariableStore *store = nullptr, *currentStore = nullptr;
  LocateVariable(name.get(), &guid, &nameSize, &record, &chainEnd, &store, &current, &currentEnd, &currentStore);
  ReadBack(name.get(), &guid);

  // The successor of the query's name, across the table and in each store.
  UINTN size = chars * sizeof(CHAR16);
  auto buffer = std::make_unique<CHAR16[]>(chars);
  std::memcpy(buffer.get(), name.get(), size);
  EFI_GUID g = guid;
  GetNextVariableNameService(&size, buffer.get(), &g);
  for (UINT32 i = 0; i < gStores.StoreCount; ++i) {
    UINTN s = chars * sizeof(CHAR16);
    std::memcpy(buffer.get(), name.get(), s);
    EFI_GUID h = guid;
    NextNameInStore(&s, buffer.get(), &h, &gStores.StoreTable[i]);
  }
}

// The whole enumeration through the service entry, bounded: a store may hold
// more names than any input can, never an endless walk.
void Enumerate() {
  std::vector<CHAR16> name(64, 0);
  EFI_GUID guid{};
  for (int steps = 0; steps < 512; ++steps) {
    UINTN size = name.size() * sizeof(CHAR16);
    const EFI_STATUS status = GetNextVariableNameService(&size, name.data(), &guid);
    if (status == EFI_BUFFER_TOO_SMALL) {
      if (size > 0x20000 || size <= name.size() * sizeof(CHAR16)) return;
      name.resize((size + 1) / 2, 0);
      continue;
    }
    if (status != EFI_SUCCESS) return;
    ReadBack(name.data(), &guid);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  ResetDriverState();
  const std::uint8_t control = data[0];
  std::vector<Bytes> queries = fuzzin::Split(data + 1, size - 1, fuzzin::kQueryMarker, fuzzin::kMaxQueries + 1);
  const Bytes storesPart = queries.front();
  queries.erase(queries.begin());
  std::vector<Bytes> storeParts =
      fuzzin::Split(storesPart.data(), storesPart.size(), fuzzin::kStoreMarker, fuzzin::kMaxStores + 1);
  storeParts.erase(storeParts.begin());  // what precedes the first store marker

  // Each image in a block of exactly its size (one byte for an empty image).
  std::vector<std::unique_ptr<UINT8[]>> images;
  for (const Bytes& part : storeParts) {
    if (part.size() < 2 || gStores.StoreCount >= StoreTableCapacity) continue;
    const UINT8 flags = part[0] & 0x07;
    const std::size_t length = part.size() - 2;
    images.push_back(std::make_unique<UINT8[]>(std::max<std::size_t>(length, 1)));
    std::memcpy(images.back().get(), part.data() + 2, length);
    VariableStore added{};
    added.Begin = images.back().get();
    added.Size = length;
    added.HeaderSize = std::min<UINT32>(part[1], static_cast<UINT32>(length));
    added.StoreFlags = flags;
    VariableStore* store = nullptr;
    if (AddStore(added, &store) != EFI_SUCCESS) break;
    InitStoreDescriptor(store);
    if ((flags & StoreDefaults) == 0) {
      ScanStoreEnd(store);
      if ((flags & StoreNonVolatile) != 0 && gStores.MainStore == nullptr) gStores.MainStore = store;
      if ((flags & StoreNonVolatile) == 0 && gStores.VolatileStore == nullptr) gStores.VolatileStore = store;
    }
  }
  // The defaults images the main store holds as variables join the table, as
  // start-up adds them.
  if (gStores.MainStore != nullptr) {
    for (const CHAR16* name : {StdDefaultsName, MfgDefaultsName}) {
      if (gStores.StoreCount >= StoreTableCapacity) break;
      VariableStore opened{};
      if (OpenDefaultsStore(name, gStores.MainStore, &opened) != nullptr) AddStore(opened, nullptr);
    }
  }
  gStores.StoreConfigFlags = ((control >> 2) & 1 ? ConfigMfgDefaultsFirst : 0) |
                             ((control >> 3) & 1 ? ConfigStdDefaultsFirst : 0);
  if ((control & 0x01) != 0) {
    SetNameIndexPool(IndexPool(), NameIndexPoolSize);
    RebuildNameIndex();
  }
  {
    const ScopedPhase phase(&PhaseFlags::AtRuntime, (control & 0x02) != 0);
    for (const Bytes& query : queries) Query(query);
    Enumerate();
  }
  ResetDriverState();
  return 0;
}
