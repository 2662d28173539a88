// A simulated machine whose flash holds the non-volatile store in one or two
// areas, booted and opened as start-up opens it (OpenMainStore: area choice,
// defaults, StoreTable), with a scratch pool and a name index. Also a plain
// model of a store's contents (name and GUID to attributes, data and the
// authentication trailer) read through the record primitives, and helpers
// that compose areas with the independent image builder.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "startup/driver_state.h"
#include "support/store_contents.h"
#include "support/store_machine.h"
#include "core/smm_environment.h"
#include "flash/defaults.h"
#include "flash/flash_interface.h"
#include "flash/flash_store.h"
#include "flash/reclaim.h"
#include "flash/scratch_pool.h"
#include "sim/peers/defaults_file.h"
#include "sim/platform.h"
#include "sim/flash/store_area_format.h"
#include "sim/flash/store_image_builder.h"
#include "store/name_index.h"
#include "store/nvar_record.h"
#include "store/store_descriptor.h"
#include "store/store_table.h"

namespace reclaim_test {

using Bytes = std::vector<UINT8>;

inline constexpr UINT64 kArea = store_model::kMachineArea;
inline constexpr UINT64 kFlashBase = store_model::kMachineFlashBase;

inline constexpr EFI_GUID kGlobal = MakeGuid("8BE4DF61-93CA-11D2-AA0D-00E098032B8C");
inline constexpr EFI_GUID kImageSecurity = MakeGuid("D719B2CB-3D3A-4596-A3BC-DAD00E67656F");
inline constexpr EFI_GUID kLimitedPreserved = MakeGuid("77FA9ABD-0359-4D32-BD60-28F4E78F784B");
inline constexpr EFI_GUID kVendorKept = MakeGuid("01368881-C4AD-4B1D-B631-D57A8EC8DB6B");
inline constexpr EFI_GUID kSecureBootSetup = MakeGuid("7B59104A-C00D-4158-87FF-F04D6396A915");
inline constexpr EFI_GUID kVendor = MakeGuid("3C9F5A21-8E47-4B6D-A0C3-5D2E7F1B9A64");
inline constexpr EFI_GUID kOther = MakeGuid("A7D40E18-62B5-4F93-8C1A-E5B09D3F2C77");

// The store-contents model (VariableKey, VariableValue, Contents, Key,
// Describe, ReadContents) is shared with the other fixtures.
using namespace store_model;

inline ::testing::AssertionResult StoreHolds(const VariableStore* store, const Contents& expected) {
  return StoreMachine::Holds(store, expected);
}

// The records between the first record and UsedEnd, walked by their sizes:
// every one must be valid and they must end exactly at UsedEnd.
inline std::vector<UINT8*> PackedRecords(const VariableStore* store, std::string* problems) {
  std::vector<UINT8*> records;
  UINT8* r = store->Begin + store->HeaderSize;
  while (r < store->UsedEnd) {
    if (!IsValidRecord(r, store)) {
      *problems += "no valid record at offset " + std::to_string(r - store->Begin) + "\n";
      break;
    }
    records.push_back(r);
    r += RecordSize(r);
  }
  if (r != store->UsedEnd) *problems += "records do not end at UsedEnd\n";
  return records;
}

// The size of the one record a compaction writes for a variable.
inline std::size_t CompactedRecordSize(const std::u16string& name, bool inlineGuid, std::size_t dataSize,
                                       bool authenticated) {
  bool oneByte = true;
  for (char16_t c : name) oneByte = oneByte && c < 0x100;
  const std::size_t nameBytes = oneByte ? name.size() + 1 : 2 * (name.size() + 1);
  return NvarHeaderSize + (inlineGuid ? 16 : 1) + nameBytes + dataSize + (authenticated ? NvarAuthHeadTrailerSize : 0);
}

// --- Areas ---------------------------------------------------------------------------

// A formatted area in the given state whose records the builder composes.
inline sim::StoreImageBuilder AreaBuilder(UINT8 state = sim::kAreaCurrent) {
  const sim::AreaFormat format{kArea, state};
  Bytes area = sim::FormatStoreArea(format);
  sim::StoreImageBuilder b(kArea);
  b.Header(Bytes(area.begin(), area.begin() + sim::StoreRecordsOffset(format)));
  return b;
}
inline constexpr UINT32 kRecordsOffset = 0x60;

// A superseded area left from an earlier store, with a variable of its own.
inline Bytes StaleArea() {
  sim::StoreImageBuilder b = AreaBuilder(sim::kAreaSuperseded);
  b.Append(sim::NvarRecord::Head(u"Stale", kVendor).Data(Bytes{0x5A}));
  return b.Image();
}

inline Bytes Flash(const Bytes& first, const Bytes& second) {
  Bytes flash = first;
  flash.insert(flash.end(), second.begin(), second.end());
  return flash;
}

// A defaults image variable ("StdDefaults"/"MfgDefaults") for a main store.
inline sim::NvarRecord DefaultsRecord(const char16_t* name, const std::vector<sim::DefaultVariable>& defaults) {
  return sim::NvarRecord::Head(name, sim::kDefaultsVariableGuid).Data(sim::BuildDefaultsImage(defaults));
}

// --- The machine --------------------------------------------------------------------

class ReclaimMachine : public StoreMachine {
 public:
  explicit ReclaimMachine(Bytes flash, const MachineOptions& options = {}) : StoreMachine(std::move(flash), options) {}

  // Boots (power returns over whatever the array holds) and opens the main
  // store as start-up does, with the name index over it.
  ::testing::AssertionResult Start() {
    ::testing::AssertionResult opened = BootAndOpenMainStore();
    if (!opened) return opened;
    return BuildNameIndex();
  }

  // The state of an area as its state byte in flash tells it.
  UINT8 FlashState(UINT64 area) {
    return static_cast<UINT8>(~platform_.Flash().Bytes()[area - kFlashBase + kRecordsOffset - 1]);
  }
  void PutFlash(UINT64 address, const Bytes& bytes) {
    std::memcpy(platform_.Flash().MutableBytes().data() + (address - kFlashBase), bytes.data(), bytes.size());
  }

  // Rebuilds the main store into a temporary store and commits it.
  // Compacts the main store; LastCommit tells how a successful commit made
  // the image current.
  EFI_STATUS Reclaim(CopySelection selection = nullptr, const VOID* argument = nullptr) {
    VariableStore temp{};
    EFI_STATUS status = BuildCompactedImage(Main(), selection, argument, &temp, nullptr);
    if (EFI_ERROR(status)) return status;
    CommitOutcome outcome{};
    LastCommit.reset();
    status = CommitCompactedImage(Main(), &temp, &outcome);
    if (!EFI_ERROR(status)) LastCommit = outcome;
    ReleaseTempStore(&temp);
    return status;
  }
  std::optional<CommitOutcome> LastCommit;
};

}  // namespace reclaim_test
