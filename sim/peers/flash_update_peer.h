// The board's flash-update driver, as far as the variable store sees it: an
// SMM driver that, when it writes a new firmware image, asks the store's
// maintenance protocol to carry the variables that must survive into the new
// image's store (MergeIntoImage) or to move the store to the areas a new
// flash layout gives it (MoveStore). It finds the protocol in the SMM
// protocol database as any SMM driver would, and holds the image it hands
// over in SMM pool memory, where an update driver keeps what it will write.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/core/current_machine.h"

namespace sim {

inline constexpr EFI_GUID kStoreMaintenanceProtocolGuid = MakeGuid("F3224A5E-17A3-47C2-A38B-481456863C74");

// The protocol's layout as a peer built from its own headers sees it.
struct StoreMaintenancePeerView {
  EFI_STATUS(EFIAPI* MergeIntoImage)(void* self, void* image, UINTN size, UINT8 commit);
  EFI_STATUS(EFIAPI* MoveStore)(void* self, UINT64 newMain, UINT64 newBackup, UINTN size);
};
static_assert(sizeof(StoreMaintenancePeerView) == 16);

class FlashUpdatePeer {
 public:
  // Over the current machine (which must be built and booted).
  explicit FlashUpdatePeer(CurrentMachine& machine) : machine_(machine) {}

  // Whether the protocol is in the SMM database.
  bool ProtocolPresent() const;

  // Copies the image into an SMM pool block, calls MergeIntoImage on it and
  // copies the block back into *image. EFI_NOT_FOUND without the protocol,
  // EFI_OUT_OF_RESOURCES when the block cannot be had.
  EFI_STATUS MergeIntoImage(std::vector<std::uint8_t>* image, bool commit);
  // MergeIntoImage with an address and size of the caller's choosing (for
  // requests a careful driver would not make).
  EFI_STATUS MergeIntoImageAt(void* image, UINTN size, bool commit);

  // Calls MoveStore. EFI_NOT_FOUND without the protocol.
  EFI_STATUS MoveStore(std::uint64_t newMain, std::uint64_t newBackup, std::uint64_t size);

 private:
  StoreMaintenancePeerView* Locate() const;
  CurrentMachine& machine_;
};

}  // namespace sim
