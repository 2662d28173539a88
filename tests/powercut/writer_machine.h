// A simulated machine whose flash holds one store area, booted with the
// driver's environment and the store opened as at start, for running the
// record writer against the NOR model: injected failures, power cuts and
// reboots over the frozen array. Also a plain model of the store's contents
// (name and GUID to attributes and data) and the reading of a store into it
// through the read primitives.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "startup/driver_state.h"
#include "support/store_contents.h"
#include "core/smm_environment.h"
#include "flash/flash_interface.h"
#include "flash/flash_store.h"
#include "store/record_writer.h"
#include "sim/platform.h"
#include "sim/flash/store_area_format.h"
#include "sim/flash/store_image_builder.h"
#include "store/nvar_record.h"
#include "store/store_descriptor.h"
#include "store/locate_variable.h"
#include "store/store_table.h"
#include "uefi/attributes.h"
#include "support/smm_entry.h"

namespace writer_test {

using Bytes = std::vector<UINT8>;

inline constexpr UINT64 kArea = 0x10000;
inline constexpr EFI_GUID kVendor = MakeGuid("5A1E0C3B-7D24-4F19-9B6E-2C8D4A7F1E03");
inline constexpr EFI_GUID kOther = MakeGuid("C4B2E9A1-3F5D-4E8C-A716-0B9D2E4F6A85");
inline constexpr EFI_GUID kThird = MakeGuid("0F6B3D82-91C4-4A57-8E20-D36A1B5C7F49");
inline constexpr EFI_GUID kFourth = MakeGuid("7E29A4C0-5B13-4D86-B9F1-48C2E07D3A16");

// The store-contents model (VariableKey, VariableValue, Contents, Key,
// Describe, ReadContents) is shared with the other fixtures.
using namespace store_model;

// --- Writes ------------------------------------------------------------------------

struct WriteOp {
  enum class Kind { New, Update } What = Kind::New;
  std::u16string Name;
  EFI_GUID Guid{};
  UINT32 Attributes = 0;
  Bytes Data;
};

inline WriteOp NewOp(std::u16string name, const EFI_GUID& guid, UINT32 attributes, Bytes data) {
  return {WriteOp::Kind::New, std::move(name), guid, attributes, std::move(data)};
}
inline WriteOp UpdateOp(std::u16string name, const EFI_GUID& guid, UINT32 attributes, Bytes data) {
  return {WriteOp::Kind::Update, std::move(name), guid, attributes, std::move(data)};
}

// The write as the SetVariable core issues it to the writer.
inline EFI_STATUS Apply(const WriteOp& op) {
  VariableStore* store = &gStores.StoreTable[0];
  if (op.What == WriteOp::Kind::New)
    return WriteNewRecord(op.Name.c_str(), &op.Guid, op.Attributes, op.Data.size(), op.Data.data(), store, nullptr,
                          nullptr, nullptr, 0);
  UINT8* head = nullptr;
  UINT8* last = nullptr;
  VariableStore* holder = nullptr;
  if (!LocateVariable(op.Name.c_str(), &op.Guid, nullptr, nullptr, nullptr, nullptr, &head, &last, &holder))
    return EFI_NOT_FOUND;
  return WriteUpdateRecord(head, StoredNameSize(head), op.Attributes, op.Data.size(), op.Data.data(), last, nullptr,
                           holder);
}

// What the write does to the variable's value.
inline void ApplyToModel(const WriteOp& op, Contents* contents) {
  VariableValue& value = (*contents)[Key(op.Name, op.Guid)];
  const UINT32 kept = op.Attributes & ~EFI_VARIABLE_APPEND_WRITE;
  if (op.What == WriteOp::Kind::Update && (op.Attributes & EFI_VARIABLE_APPEND_WRITE) != 0) {
    value.Data.insert(value.Data.end(), op.Data.begin(), op.Data.end());
  } else {
    value.Data = op.Data;
  }
  value.Attributes = kept;
}

// --- Store images ----------------------------------------------------------------

// A formatted, current area whose records the builder composes.
inline sim::StoreImageBuilder AreaBuilder() {
  const sim::AreaFormat format{kArea, sim::kAreaCurrent};
  std::vector<UINT8> area = sim::FormatStoreArea(format);
  sim::StoreImageBuilder b(kArea);
  b.Header(Bytes(area.begin(), area.begin() + sim::StoreRecordsOffset(format)));
  return b;
}

// What a compaction leaves: a fresh area holding exactly these variables.
// It stands in for the reclaim the SetVariable core runs on a store whose
// tail is not clean.
inline Bytes CompactedArea(const Contents& contents) {
  sim::StoreImageBuilder b = AreaBuilder();
  std::vector<Bytes> guids;
  for (const auto& [key, value] : contents) {
    std::size_t slot = 0;
    while (slot < guids.size() && guids[slot] != key.Guid) ++slot;
    if (slot == guids.size()) {
      guids.push_back(key.Guid);
      EFI_GUID g;
      std::memcpy(&g, key.Guid.data(), sizeof g);
      b.PutGuid(static_cast<std::uint8_t>(slot), g);
    }
    sim::NvarRecord r = sim::NvarRecord::Head(key.Name, static_cast<std::uint8_t>(slot)).Data(value.Data);
    r.Runtime((value.Attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0);
    r.HardwareError((value.Attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) != 0);
    b.Append(r);
  }
  return b.Image();
}

// --- The machine --------------------------------------------------------------------

class WriterMachine {
 public:
  explicit WriterMachine(Bytes area) : platform_(Config(), std::move(area)) {}

  static sim::PlatformConfig Config() {
    sim::PlatformConfig c;
    c.SmramSize = 4 * sim::kMiB;
    c.BootMemorySize = 2 * sim::kMiB;
    c.Store.MainAreaAddress = sim::kDefaultFlashBase;
    c.Store.BackupAreaAddress = 0;
    c.Store.AreaSize = static_cast<std::uint32_t>(kArea);
    return c;
  }

  // Boots (power returns over whatever the array holds) and opens the store
  // as start-up does: the shadow loaded from flash, then the end scan.
  ::testing::AssertionResult BootAndOpen() {
    EFI_STATUS status = platform_.Boot({Entry, ResetDriverState});
    if (status != EFI_SUCCESS) return ::testing::AssertionFailure() << "boot: 0x" << std::hex << status;
    NvStoreDescriptor descriptor{};
    descriptor.MainAreaAddress = platform_.Flash().Base();
    descriptor.AreaSize = static_cast<UINT32>(kArea);
    VariableStore* store = &gStores.StoreTable[0];
    status = OpenFlashStore(&descriptor, store);
    if (status != EFI_SUCCESS) return ::testing::AssertionFailure() << "open: 0x" << std::hex << status;
    ScanStoreEnd(store);
    gStores.StoreCount = 1;
    gStores.MainStore = store;
    platform_.Codes().Clear();
    return ::testing::AssertionSuccess();
  }
  // Starts over from these flash contents.
  void Replace(Bytes area) { platform_.ReplaceFlash(std::move(area)); }
  // Puts a compacted image of the contents into the area (outside the
  // driver, as a finished reclaim would leave it) and boots over it.
  ::testing::AssertionResult CompactAndReboot(const Contents& contents) {
    Bytes area = CompactedArea(contents);
    std::memcpy(platform_.Flash().MutableBytes().data(), area.data(), area.size());
    return BootAndOpen();
  }

  VariableStore* Store() { return &gStores.StoreTable[0]; }
  sim::NorFlash& Flash() { return platform_.Flash(); }
  sim::Platform& Platform() { return platform_; }

  ::testing::AssertionResult ShadowMatchesFlash() {
    const UINT8* flash = platform_.Flash().Bytes().data() + (gFlashStore.MainArea - platform_.Flash().Base());
    for (UINTN i = 0; i < kArea; ++i)
      if (Store()->Begin[i] != flash[i])
        return ::testing::AssertionFailure() << "shadow differs from flash at offset 0x" << std::hex << i;
    return ::testing::AssertionSuccess();
  }
  ::testing::AssertionResult NoViolations() {
    if (platform_.Flash().Violations().empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << sim::DescribeViolations(platform_.Flash().Violations());
  }
  // The store holds exactly these variables, each readable.
  ::testing::AssertionResult Holds(const Contents& expected) {
    std::string problems;
    Contents actual = ReadContents(Store(), &problems);
    if (!problems.empty()) return ::testing::AssertionFailure() << problems;
    if (actual != expected)
      return ::testing::AssertionFailure() << "store holds:\n" << Describe(actual) << "expected:\n" << Describe(expected);
    return ::testing::AssertionSuccess();
  }
  UINTN Used() { return static_cast<UINTN>(Store()->UsedEnd - Store()->Begin); }
  std::size_t FlashFailureReports() { return platform_.Codes().Count(0x80000002, 0x00051008); }

 private:
  static EFI_STATUS EFIAPI Entry(EFI_HANDLE image, EFI_SYSTEM_TABLE* st) {
    return store_model::EnvironmentOnlyEntry(image, st);
  }

  sim::Platform platform_;
};

// --- The starting store ---------------------------------------------------------------
// Anchor is the first record, Alpha a chain of one record, Beta a chain of
// two, Omega the last record; kVendor and kOther are in the GUID table.

inline Bytes StartingArea() {
  sim::StoreImageBuilder b = AreaBuilder();
  b.PutGuid(0, kVendor);
  b.PutGuid(1, kOther);
  b.Append(sim::NvarRecord::Head(u"Anchor", 0).Data(Bytes{0xA0, 0xA1}).Runtime());
  b.Append(sim::NvarRecord::Head(u"Alpha", 0).Data(Bytes{1, 2, 3, 4}).Runtime());
  const std::size_t beta = b.Append(sim::NvarRecord::Head(u"Beta", 1).Data(Bytes{0xB0}));
  b.AppendLink(beta, sim::NvarRecord::Link().Data(Bytes{0xB1, 0xB1}));
  b.Append(sim::NvarRecord::Head(u"Omega", 1).Data(Bytes(20, 0x0E)).Runtime());
  return b.Image();
}

inline Contents StartingContents() {
  return {
      {Key(u"Anchor", kVendor), {0x07, {0xA0, 0xA1}}},
      {Key(u"Alpha", kVendor), {0x07, {1, 2, 3, 4}}},
      {Key(u"Beta", kOther), {0x03, {0xB1, 0xB1}}},
      {Key(u"Omega", kOther), {0x07, Bytes(20, 0x0E)}},
  };
}

}  // namespace writer_test
