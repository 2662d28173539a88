// The store-maintenance requests other SMM drivers make, typically the one
// that updates the firmware flash: carry the variables that must survive an
// update into a new store image, and move the non-volatile store to other
// flash areas. Only the preserved variables and the boot options ("BootOrder"
// and the "Boot%04X" variables it lists) are carried, and only where the
// target lacks them.
#pragma once

#include "uefi/guid.h"
#include "uefi/status.h"

inline constexpr EFI_GUID StoreMaintenanceProtocolGuid = MakeGuid("F3224A5E-17A3-47C2-A38B-481456863C74");

struct StoreMaintenanceProtocol;
using STORE_MERGE_INTO_IMAGE = EFI_STATUS(EFIAPI*)(StoreMaintenanceProtocol* This, VOID* image, UINTN size,
                                                   UINT8 commit);
using STORE_MOVE = EFI_STATUS(EFIAPI*)(StoreMaintenanceProtocol* This, UINT64 newMain, UINT64 newBackup,
                                       UINTN size);

struct StoreMaintenanceProtocol {
  STORE_MERGE_INTO_IMAGE MergeIntoImage;
  STORE_MOVE MoveStore;
};
static_assert(sizeof(StoreMaintenanceProtocol) == 16);
static_assert(offsetof(StoreMaintenanceProtocol, MergeIntoImage) == 0);
static_assert(offsetof(StoreMaintenanceProtocol, MoveStore) == 8);

// The instance start-up installs.
extern StoreMaintenanceProtocol StoreMaintenance;

// Copies the preserved variables and boot options of the main store into the
// caller's store image (an area image: volume header, file header, records),
// changed in place; with commit, that image then becomes the main store's
// content and is handed back to the boot-time half.
//   EFI_SUCCESS            copied (and committed)
//   EFI_INVALID_PARAMETER  no image, a size of 0, an image that wraps the address
//                          space or overlaps memory the store works in (a store
//                          image, the scratch buffers, the name index)
//   EFI_NOT_READY          no main store is open
//   EFI_BAD_BUFFER_SIZE    commit with an image whose size or record offset
//                          differs from the main store's
//   EFI_VOLUME_CORRUPTED   the image is too small to hold an area header, its
//                          header is not usable, its FvLength is not its size,
//                          it has no room for a record and a GUID slot, or its
//                          records reach into its GUID table
//   other                  a copy failed (the image keeps what was copied so
//                          far; nothing is committed), or the commit failed
//                          (the main store keeps its content)
EFI_STATUS EFIAPI MergeIntoImage(StoreMaintenanceProtocol* This, VOID* image, UINTN size, UINT8 commit);

// Switches the main store to new flash areas of the given size and carries
// the preserved variables and boot options of the old content over. Every
// test of the new areas is made before anything changes.
//   EFI_SUCCESS             the store lives in the new areas
//   EFI_UNSUPPORTED         a memory-only store, or SMRAM for a larger image or
//                           pool could not be had (nothing changed)
//   EFI_INVALID_PARAMETER   a size of 0
//   EFI_SECURITY_VIOLATION  no flash window was recorded, an area wraps, lies
//                           outside the window, does not start on a flash block
//                           or is not a whole number of blocks, or the two overlap; the size is
//                           below what area selection reads; the backup area is
//                           not erased (or unreadable); the main area does not
//                           hold the store file with a usable state and an
//                           FvLength equal to the size (nothing changed)
//   EFI_OUT_OF_RESOURCES    no scratch buffer for the old content (nothing changed)
//   other                   the new areas could not be loaded: the store stays
//                           in its old areas with its old content; or the copy
//                           of the old variables failed (the store is in the new
//                           areas with what was copied so far)
EFI_STATUS EFIAPI MoveStore(StoreMaintenanceProtocol* This, UINT64 newMain, UINT64 newBackup, UINTN size);
