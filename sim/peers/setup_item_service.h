// The setup-item service of the board: another SMM driver that owns a few
// setup items (bytes inside the board's setup variables) and keeps their
// values in its own storage in SMRAM. The driver finds it in the SMM
// configuration table. A test stores values, makes the service refuse a
// value (EFI_WRITE_PROTECTED), fail a read, or answer a width other than
// the item's, and sees every call it received.
//
// The table's operations have no object pointer, so they reach the one live
// service through a static pointer; only one may exist at a time.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "board/board_settings.h"
#include "sim/machine/saved_state.h"
#include "sim/machine/memory_region.h"
#include "sim/core/smm_core.h"

namespace sim {

class SetupItemService {
 public:
  struct Call {
    bool Set;  // SetItem; otherwise GetItem
    UINT64 ItemId;
    std::vector<std::uint8_t> Bytes;  // SetItem: the bytes offered
    EFI_STATUS Status;
  };
  static constexpr std::size_t kMaxItemSize = 64;

  SetupItemService(SmmCore& smm, MemoryRegion& smram);
  ~SetupItemService();
  SetupItemService(const SetupItemService&) = delete;
  SetupItemService& operator=(const SetupItemService&) = delete;

  // For machine snapshots: every member that can change after construction
  // (all but the references and the static route; a new member joins the list).
  SIM_SAVED_STATE(s.table_, s.items_, s.refused_, s.failing_, s.widths_, s.calls_)

  static SetupItemService* Active() { return active_; }

  // Installs the service in the SMM configuration table.
  EFI_STATUS Publish();

  // --- Its storage and its behaviour -------------------------------------------
  void Store(UINT64 itemId, const std::vector<std::uint8_t>& value);
  bool Has(UINT64 itemId) const { return items_.count(itemId) != 0; }
  std::vector<std::uint8_t> Value(UINT64 itemId) const;
  // SetItem of this item answers EFI_WRITE_PROTECTED and keeps the old value.
  void Refuse(UINT64 itemId) { refused_.insert(itemId); }
  // GetItem of this item answers EFI_DEVICE_ERROR.
  void FailReads(UINT64 itemId) { failing_.insert(itemId); }
  // GetItem of this item reports this width (the bytes behind it are real).
  void ReportWidth(UINT64 itemId, UINTN width) { widths_[itemId] = width; }
  const std::vector<Call>& Calls() const { return calls_; }
  void ClearCalls() { calls_.clear(); }

  // --- The operations (the table slots call these) --------------------------------
  EFI_STATUS GetItem(UINT64* itemId, VOID** bytes, UINTN* width);
  EFI_STATUS SetItem(UINT64* itemId, VOID* bytes, UINTN width);

 private:
  struct Item {
    std::uint8_t* Block;  // kMaxItemSize bytes of SMRAM
    std::size_t Size;
  };
  static SetupItemService* active_;
  SmmCore& smm_;
  MemoryRegion& smram_;
  SETUP_ITEM_SERVICE* table_ = nullptr;
  std::map<UINT64, Item> items_;
  std::set<UINT64> refused_;
  std::set<UINT64> failing_;
  std::map<UINT64, UINTN> widths_;
  std::vector<Call> calls_;
};

}  // namespace sim
