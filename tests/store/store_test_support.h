// Test support for the store readers: store images composed with the
// independent image builder, installed in the driver's StoreTable, and an
// optional node pool for the name index.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "startup/driver_state.h"
#include "sim/flash/store_image_builder.h"
#include "store/name_index.h"
#include "store/nvar_record.h"
#include "store/store_descriptor.h"
#include "store/store_table.h"

namespace storetest {

inline constexpr EFI_GUID kVendorA = MakeGuid("8BE4DF61-93CA-11D2-AA0D-00E098032B8C");
inline constexpr EFI_GUID kVendorB = MakeGuid("EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9");
inline constexpr EFI_GUID kVendorC = MakeGuid("0053D9D6-2659-4599-A26B-EF4536E631A9");

inline constexpr UINT8 kDefaultsFlags = StoreNonVolatile | StoreDefaults | StoreMayRepeat;

// A descriptor over image with the used space ending at usedEnd bytes (the
// whole image by default), for tests of single records.
inline VariableStore BareStore(std::vector<std::uint8_t>& image, std::size_t usedEnd = SIZE_MAX,
                               UINT8 flags = 0) {
  VariableStore store{};
  store.Begin = image.data();
  store.Size = image.size();
  store.GuidTableTop = image.data() + image.size() - 16;
  store.FirstRecord = image.data();
  store.UsedEnd = image.data() + (usedEnd == SIZE_MAX ? image.size() : usedEnd);
  store.StoreFlags = flags;
  return store;
}

// Copies of images kept alive for the whole test (a deque keeps their
// addresses stable), entered into StoreTable in the order added.
class StoreImages {
 public:
  // Opens the image as the next StoreTable entry: InitStoreDescriptor, then
  // ScanStoreEnd unless it is a defaults image.
  VariableStore* Add(const std::vector<std::uint8_t>& image, UINT8 flags, UINT32 headerSize = 0) {
    images_.push_back(image);
    std::vector<std::uint8_t>& kept = images_.back();
    VariableStore added{};
    added.Begin = kept.data();
    added.Size = kept.size();
    added.HeaderSize = headerSize;
    added.StoreFlags = flags;
    VariableStore* store = nullptr;
    if (AddStore(added, &store) != EFI_SUCCESS) {
      ADD_FAILURE() << "StoreTable is full";
      return nullptr;
    }
    InitStoreDescriptor(store);
    if ((flags & StoreDefaults) == 0) ScanStoreEnd(store);
    return store;
  }
  VariableStore* Add(const sim::StoreImageBuilder& builder, UINT8 flags, UINT32 headerSize = 0) {
    return Add(builder.Image(), flags, headerSize);
  }
  // A node pool for the name index of room for nodes nodes (or exactly bytes).
  void EnableIndexBytes(std::size_t bytes) {
    pools_.emplace_back((bytes + 7) / 8 + 1);
    SetNameIndexPool(reinterpret_cast<UINT8*>(pools_.back().data()), bytes);
  }
  void EnableIndex(std::size_t nodes) { EnableIndexBytes(nodes * sizeof(IndexNode)); }

 private:
  std::deque<std::vector<std::uint8_t>> images_;
  std::deque<std::vector<std::uint64_t>> pools_;
};

// Each test starts and ends with the driver at its load state.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetDriverState(); }
  void TearDown() override { ResetDriverState(); }
  StoreImages stores;
};

inline UINT8* At(VariableStore* store, std::size_t offset) { return store->Begin + offset; }

inline std::vector<std::uint8_t> Bytes(const UINT8* data, std::size_t size) {
  return std::vector<std::uint8_t>(data, data + size);
}

}  // namespace storetest
