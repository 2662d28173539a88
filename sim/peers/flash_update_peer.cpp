#include "sim/peers/flash_update_peer.h"

#include <cstring>

namespace sim {

StoreMaintenancePeerView* FlashUpdatePeer::Locate() const {
  EFI_GUID guid = kStoreMaintenanceProtocolGuid;
  VOID* protocol = nullptr;
  if (machine_.Smst()->SmmLocateProtocol(&guid, nullptr, &protocol) != EFI_SUCCESS) return nullptr;
  return static_cast<StoreMaintenancePeerView*>(protocol);
}

bool FlashUpdatePeer::ProtocolPresent() const { return Locate() != nullptr; }

EFI_STATUS FlashUpdatePeer::MergeIntoImageAt(void* image, UINTN size, bool commit) {
  StoreMaintenancePeerView* p = Locate();
  if (p == nullptr) return EFI_NOT_FOUND;
  return p->MergeIntoImage(p, image, size, commit ? 1 : 0);
}

EFI_STATUS FlashUpdatePeer::MergeIntoImage(std::vector<std::uint8_t>* image, bool commit) {
  if (Locate() == nullptr) return EFI_NOT_FOUND;
  VOID* block = nullptr;
  const UINTN size = image->size();
  if (machine_.Smst()->SmmAllocatePool(EfiRuntimeServicesData, size == 0 ? 1 : size, &block) != EFI_SUCCESS ||
      block == nullptr)
    return EFI_OUT_OF_RESOURCES;
  if (size != 0) std::memcpy(block, image->data(), size);
  const EFI_STATUS status = MergeIntoImageAt(block, size, commit);
  if (size != 0) std::memcpy(image->data(), block, size);
  machine_.Smst()->SmmFreePool(block);
  return status;
}

EFI_STATUS FlashUpdatePeer::MoveStore(std::uint64_t newMain, std::uint64_t newBackup, std::uint64_t size) {
  StoreMaintenancePeerView* p = Locate();
  if (p == nullptr) return EFI_NOT_FOUND;
  return p->MoveStore(p, newMain, newBackup, size);
}

}  // namespace sim
