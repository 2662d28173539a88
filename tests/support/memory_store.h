// A memory-backed store of the store table over a copy of an image, for the
// fixtures that build their stores by hand instead of through start-up.
#pragma once

#include <cstring>
#include <vector>

#include "core/smm_environment.h"
#include "flash/flash_interface.h"
#include "store/store_descriptor.h"
#include "store/store_table.h"

namespace store_model {

// The new entry of StoreTable, or none when SMRAM or the table is full.
inline VariableStore* InstallMemoryStore(const std::vector<UINT8>& image, UINT8 flags) {
  UINT8* pages = AllocateSmramPages(image.size());
  if (pages == nullptr || gStores.StoreCount >= StoreTableCapacity) return nullptr;
  std::memcpy(pages, image.data(), image.size());
  VariableStore added{};
  added.Begin = pages;
  added.Size = image.size();
  added.StoreFlags = flags;
  added.Interface = &MemoryInterface;
  VariableStore* store = nullptr;
  if (AddStore(added, &store) != EFI_SUCCESS) return nullptr;
  InitStoreDescriptor(store);
  ScanStoreEnd(store);
  return store;
}

}  // namespace store_model
