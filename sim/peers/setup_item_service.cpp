/*
 * Implements a small store of setup items whose bytes lie in SMRAM and which callers reach through
 * a table of two function pointers. The table's functions forward to the one live object, where
 * GetItem hands out a pointer into an item's block and SetItem checks an offer before Store copies
 * it in. Each call that passes the null checks is logged with its outcome, refused ones included.
 * The SMRAM region must outlive the object, since the destructor gives the blocks and the table
 * back to it.
 */
#include "sim/peers/setup_item_service.h"

#include <cstring>

#include "sim/machine/sim_check.h"

namespace sim {

SetupItemService* SetupItemService::active_ = nullptr;

namespace {

SetupItemService& Service() {
  SIM_CHECK(SetupItemService::Active() != nullptr, "no setup-item service is live");
  return *SetupItemService::Active();
}
EFIAPI EFI_STATUS SvcGetItem(UINT64* itemId, VOID** bytes, UINTN* width) {
  return Service().GetItem(itemId, bytes, width);
}
EFIAPI EFI_STATUS SvcSetItem(UINT64* itemId, VOID* bytes, UINTN width) {
  return Service().SetItem(itemId, bytes, width);
}

}  // namespace

SetupItemService::SetupItemService(SmmCore& smm, MemoryRegion& smram) : smm_(smm), smram_(smram) {
  SIM_CHECK(active_ == nullptr, "only one setup-item service may be live");
  active_ = this;
  table_ = static_cast<SETUP_ITEM_SERVICE*>(smram_.AllocatePlatform(sizeof(SETUP_ITEM_SERVICE)));
  table_->GetItem = &SvcGetItem;
  table_->SetItem = &SvcSetItem;
}

SetupItemService::~SetupItemService() {
  for (auto& [id, item] : items_) smram_.FreePlatform(item.Block);
  smram_.FreePlatform(table_);
  active_ = nullptr;
}

EFI_STATUS SetupItemService::Publish() {
  return smm_.InstallConfigurationTable(&SetupItemServiceGuid, table_, sizeof(SETUP_ITEM_SERVICE));
}

void SetupItemService::Store(UINT64 itemId, const std::vector<std::uint8_t>& value) {
  SIM_CHECK(value.size() <= kMaxItemSize, "a setup item holds at most 64 bytes");
  auto it = items_.find(itemId);
  if (it == items_.end()) {
    // A block has the full 64 bytes from the start and stays until the destructor, so a pointer
    // handed out by GetItem survives later stores.
    auto* block = static_cast<std::uint8_t*>(smram_.AllocatePlatform(kMaxItemSize));
    std::memset(block, 0, kMaxItemSize);
    it = items_.emplace(itemId, Item{block, 0}).first;
  }
  // Clears the old tail: 2 bytes stored over 8 leave bytes 2 to 7 zero, which a caller sees when
  // ReportWidth announces more than Size.
  std::memset(it->second.Block, 0, kMaxItemSize);
  if (!value.empty()) std::memcpy(it->second.Block, value.data(), value.size());
  it->second.Size = value.size();
}

std::vector<std::uint8_t> SetupItemService::Value(UINT64 itemId) const {
  auto it = items_.find(itemId);
  if (it == items_.end()) return {};
  return std::vector<std::uint8_t>(it->second.Block, it->second.Block + it->second.Size);
}

EFI_STATUS SetupItemService::GetItem(UINT64* itemId, VOID** bytes, UINTN* width) {
  if (itemId == nullptr || bytes == nullptr || width == nullptr) return EFI_INVALID_PARAMETER;
  const UINT64 id = *itemId;
  EFI_STATUS status = EFI_SUCCESS;
  auto it = items_.find(id);
  // A read set to fail wins over a missing item, so FailReads also works for an id that was never
  // stored.
  if (failing_.count(id) != 0) {
    status = EFI_DEVICE_ERROR;
  } else if (it == items_.end()) {
    status = EFI_NOT_FOUND;
  } else {
    *bytes = it->second.Block;
    auto w = widths_.find(id);
    *width = w != widths_.end() ? w->second : it->second.Size;
  }
  calls_.push_back(Call{false, id, {}, status});
  return status;
}

EFI_STATUS SetupItemService::SetItem(UINT64* itemId, VOID* bytes, UINTN width) {
  if (itemId == nullptr || (bytes == nullptr && width != 0)) return EFI_INVALID_PARAMETER;
  const UINT64 id = *itemId;
  const auto* b = static_cast<const std::uint8_t*>(bytes);
  // Copied before the checks so that the log also shows what a refused or oversized offer
  // contained.
  std::vector<std::uint8_t> offered(b, b + width);
  EFI_STATUS status = EFI_SUCCESS;
  if (width > kMaxItemSize) {
    status = EFI_BAD_BUFFER_SIZE;
  } else if (refused_.count(id) != 0) {
    status = EFI_WRITE_PROTECTED;
  } else {
    Store(id, offered);
  }
  calls_.push_back(Call{true, id, std::move(offered), status});
  return status;
}

}  // namespace sim
