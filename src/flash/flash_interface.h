// The flash-backed form of the store interface (store/store_interface.h), the
// memory-only one, and the device helpers the area logic shares.
#pragma once

#include "flash/flash_device.h"
#include "store/store_interface.h"
#include "uefi/status.h"

// The flash-backed form: the nine slots, then where the store lives.
struct FlashStoreInterface {
  FlashInterface Ops;
  UINT64 BackupArea;   // flash address of the second area; 0 for a single area
  INT64 ShadowOffset;  // flash address of the current area minus the shadow's address
  UINT64 MainArea;     // flash address of the current area
  FlashDevice* Device;
};
static_assert(sizeof(FlashStoreInterface) == 104);
static_assert(offsetof(FlashStoreInterface, BackupArea) == 72);
static_assert(offsetof(FlashStoreInterface, ShadowOffset) == 80);
static_assert(offsetof(FlashStoreInterface, MainArea) == 88);
static_assert(offsetof(FlashStoreInterface, Device) == 96);

// Shared by every store that lives only in SMRAM: writing copies, erasing fills.
extern FlashInterface MemoryInterface;

// The one flash-backed instance. Built from its template at start; the area
// logic sets its fields.
extern FlashStoreInterface gFlashStore;
// What the flash store keeps beside its interface fields.
struct FlashStoreState {
  UINT64 AreaSize = 0;      // size of one area, so a failed erase can re-read whole blocks
  bool SwapPending = false;  // a restart switched areas and has not been committed yet
  // Flash address of an area taken despite a damaged volume header (its
  // records read sound); 0 for none. The image shows that header mended.
  UINT64 SalvagedArea = 0;
  UINT64 BlocksErased = 0;  // every block EraseBlocks was asked to erase
};
extern FlashStoreState gFlashStoreState;
void ResetFlashStoreInterface();

// Whether a compaction of a store with this interface erases the store's only
// flash area and writes it again in place (the flash-backed interface without
// a second area). False for a null interface and the memory one.
bool RewritesInPlace(const FlashInterface* ops);

// --- Device helpers ---------------------------------------------------------

// One device Write; a failure is reported (unless at runtime).
//   true   written (a size of 0 succeeds without calling the device)
//   false  the device refused or failed
bool WriteDevice(FlashDevice* device, UINT64 address, UINTN size, const VOID* source);

// Erases [address, address + size) on the device and restores the bytes of
// the partly covered 4 KiB blocks at both ends.
//   true   erased (a size of 0 succeeds at once)
//   false  no scratch buffer for the saved bytes, a read, the erase or a
//          restoring write failed (reported, at runtime too, except the
//          missing buffer)
bool EraseBlocks(FlashDevice* device, UINT64 address, UINTN size);

// Erases, within [address, address + size), only the 4 KiB blocks that hold a
// programmed byte, read from the device first (a block that does not read is
// erased); each run of such blocks is one EraseBlocks. Without a scratch
// buffer to read into, the whole range is erased.
//   true   every block of the range now reads erased
//   false  as EraseBlocks
bool EraseProgrammedBlocks(FlashDevice* device, UINT64 address, UINTN size);

// Whether size bytes at p all read 0xFF; eight at a time where p is aligned.
bool IsBlank(const UINT8* p, UINTN size);

// Reports a failed flash operation (major error 0x00051008) unless at runtime.
void ReportFlashFailure();
