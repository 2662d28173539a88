// A simulated machine with the stores opened as start-up opens them: the main
// store from flash (one or two areas, defaults, StoreTable), the volatile
// store behind it, a scratch pool and the name index. Requests go through the
// SetVariable core or the entry chain; the contents of a store are read back
// through the record primitives into a plain model, so a test can compare
// what the running driver sees with what a reboot over the same flash sees.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "startup/driver_state.h"
#include "support/store_contents.h"
#include "support/store_machine.h"
#include "core/phases.h"
#include "core/smm_environment.h"
#include "flash/defaults.h"
#include "flash/flash_interface.h"
#include "flash/flash_store.h"
#include "flash/scratch_pool.h"
#include "services/get_variable.h"
#include "services/set_variable_checks.h"
#include "services/set_variable_core.h"
#include "sim/peers/defaults_file.h"
#include "sim/platform.h"
#include "sim/flash/store_area_format.h"
#include "sim/flash/store_image_builder.h"
#include "store/name_index.h"
#include "store/nvar_record.h"
#include "store/store_descriptor.h"
#include "store/store_table.h"

namespace setvar_test {

using Bytes = std::vector<UINT8>;

inline constexpr UINT64 kArea = store_model::kMachineArea;
inline constexpr UINT64 kVolatileSize = 0x10000;
inline constexpr UINT64 kFlashBase = store_model::kMachineFlashBase;

inline constexpr EFI_GUID kGlobal = MakeGuid("8BE4DF61-93CA-11D2-AA0D-00E098032B8C");
inline constexpr EFI_GUID kVendor = MakeGuid("6D3B8F21-4A5C-4E97-B1D0-93E7C2A4F158");
inline constexpr EFI_GUID kOther = MakeGuid("B24E7C90-1F3A-4D6B-8E25-C7A90D31F6E4");
// Listed in the reclaim keep lists (every name of the namespace).
inline constexpr EFI_GUID kVendorKept = MakeGuid("01368881-C4AD-4B1D-B631-D57A8EC8DB6B");

// The store-contents model (VariableKey, VariableValue, Contents, Key,
// Describe, ReadContents) is shared with the other fixtures.
using namespace store_model;

// --- Areas -------------------------------------------------------------------------------

// A formatted area in the given state whose records the builder composes.
inline sim::StoreImageBuilder AreaBuilder(UINT8 state = sim::kAreaCurrent) {
  const sim::AreaFormat format{kArea, state};
  Bytes area = sim::FormatStoreArea(format);
  sim::StoreImageBuilder b(kArea);
  b.Header(Bytes(area.begin(), area.begin() + sim::StoreRecordsOffset(format)));
  return b;
}
inline std::size_t RecordsOffset() { return sim::StoreRecordsOffset(sim::AreaFormat{kArea, sim::kAreaCurrent}); }

// The spare area of a two-area store: superseded, left from an earlier store.
inline Bytes SpareArea() {
  sim::StoreImageBuilder b = AreaBuilder(sim::kAreaSuperseded);
  b.Append(sim::NvarRecord::Head(u"Stale", kOther).Data(Bytes{0x5A}));
  return b.Image();
}

inline Bytes TwoAreas(const Bytes& current) {
  Bytes flash = current;
  Bytes spare = SpareArea();
  flash.insert(flash.end(), spare.begin(), spare.end());
  return flash;
}

inline sim::NvarRecord StdDefaultsRecord(const std::vector<sim::DefaultVariable>& defaults) {
  return sim::NvarRecord::Head(sim::kStdDefaultsName, sim::kDefaultsVariableGuid)
      .Data(sim::BuildDefaultsImage(defaults));
}

// One request of a table of cases: what it is, the variable and what is written.
struct RequestCase {
  const char* What;
  std::u16string Name;
  EFI_GUID Guid;
  UINT32 Attributes;
  Bytes Data;
};

// A request as the entry serves it without the entry's hooks: checked once,
// then applied by the core.
inline EFI_STATUS CheckedSetVariable(CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN dataSize, VOID* data) {
  const RequestCheck check = CheckSetVariableRequest(SetVariableRequest{name, guid, attributes, dataSize, data});
  return check.Checked() != nullptr ? SetVariableCore(*check.Checked()) : check.Status();
}

// --- The machine ------------------------------------------------------------------------

class SetVariableMachine : public StoreMachine {
 public:
  explicit SetVariableMachine(Bytes flash, const MachineOptions& options = {})
      : StoreMachine(std::move(flash), options) {}

  // Boots over whatever the flash holds and opens the stores as start-up does:
  // the main store, the volatile store behind it, the name index over both.
  ::testing::AssertionResult Start() {
    ::testing::AssertionResult opened = BootAndOpenMainStore();
    if (!opened) return opened;
    UINT8* volatileImage = AllocateSmramPages(kVolatileSize);
    if (volatileImage == nullptr) return ::testing::AssertionFailure() << "no SMRAM for the volatile store";
    std::memset(volatileImage, 0xFF, kVolatileSize);
    VariableStore added{};
    added.Begin = volatileImage;
    added.Size = kVolatileSize;
    added.Interface = &MemoryInterface;
    VariableStore* vol = nullptr;
    if (AddStore(added, &vol) != EFI_SUCCESS) return ::testing::AssertionFailure() << "the store table is full";
    InitStoreDescriptor(vol);
    gStores.VolatileStore = vol;

    ::testing::AssertionResult indexed = BuildNameIndex();
    platform_.Codes().Clear();
    return indexed;
  }

  // --- Requests -----------------------------------------------------------------------
  static EFI_STATUS Set(const std::u16string& name, const EFI_GUID& guid, UINT32 attributes, const Bytes& data) {
    std::u16string n = name;
    EFI_GUID g = guid;
    Bytes d = data;
    return CheckedSetVariable(n.data(), &g, attributes, d.size(), d.empty() ? nullptr : d.data());
  }
  // GetVariable's view: status, and the attributes and data on success.
  static EFI_STATUS Get(const std::u16string& name, const EFI_GUID& guid, UINT32* attributes = nullptr,
                        Bytes* data = nullptr) {
    std::u16string n = name;
    EFI_GUID g = guid;
    Bytes buffer(0x10000);
    UINTN size = buffer.size();
    UINT32 a = 0;
    EFI_STATUS status = GetVariableCore(n.data(), &g, &a, &size, buffer.data());
    if (status == EFI_SUCCESS) {
      if (attributes != nullptr) *attributes = a;
      if (data != nullptr) *data = Bytes(buffer.begin(), buffer.begin() + size);
    }
    return status;
  }

  // --- Views ----------------------------------------------------------------------------
  VariableStore* Volatile() { return gStores.VolatileStore; }
  UINTN Used(const VariableStore* store) const { return static_cast<UINTN>(store->UsedEnd - store->Begin); }

  ::testing::AssertionResult MainHolds(const Contents& expected) { return Holds(Main(), expected); }
  Contents MainContents() {
    std::string problems;
    Contents c = ReadContents(Main(), &problems);
    EXPECT_EQ(problems, "");
    return c;
  }
};

}  // namespace setvar_test
