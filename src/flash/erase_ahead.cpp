#include "flash/erase_ahead.h"

#include "flash/area_header.h"
#include "flash/scratch_pool.h"
#include "uefi/firmware_volume.h"
#include "uefi/unaligned.h"

namespace {

struct EraseAheadState {
  bool Enabled = false;   // the board's choice, given at start
  UINT64 Area = 0;        // the area the walk below belongs to; 0: start again
  UINT64 Next = 0;        // offset in it of the next block to look at
  bool Done = false;      // nothing more to erase there (or not ours to erase)
  UINT64 StartBelow = 0;  // free bytes of the store below which the slices begin
};
EraseAheadState gEraseAhead;

}  // namespace

void ResetEraseAhead() { gEraseAhead = EraseAheadState{}; }

ModuleStateRecord EraseAheadStateRecord() { return StateRecordOf(gEraseAhead); }

void EnableEraseAhead(bool on) { gEraseAhead.Enabled = on; }

void RestartEraseAhead() { gEraseAhead.Area = 0; }

UINT64 FlashBlocksErased() { return gFlashStoreState.BlocksErased; }

namespace {

// Whether a header block that still holds bytes may be erased: a usable
// header of this store's size whose state is superseded or was never
// committed, or no usable header at all. A complete area put in from outside
// (0x07) or one that could still be chosen waits for the compaction's own
// checks.
bool HeaderBlockErasable(const UINT8* block, UINT64 areaSize) {
  if (AreaDataOffset(block) == 0) return true;
  if (ReadU64(block + AREA_FV_LENGTH_OFFSET) != areaSize) return false;
  const UINT8 state = AreaStateInImage(block);
  if (state == AREA_STATE_NONE) return true;
  if ((state & EFI_FILE_DATA_VALID) == 0) return true;  // being built when it was left
  return AreaStateUsable(state) && (state & EFI_FILE_DELETED) != 0;
}

bool EraseOneBlock(FlashStoreInterface* fs, UINT64 address) {
  if (EFI_ERROR(fs->Device->EnableWrites())) {
    ReportFlashFailure();
    return false;
  }
  const bool ok = EraseBlocks(fs->Device, address, FLASH_BLOCK_SIZE);
  fs->Device->DisableWrites();
  return ok;
}

}  // namespace

void EraseAheadSlice(const VariableStore* store, UINT64 erasedBefore) {
  FlashStoreInterface* fs = &gFlashStore;
  const UINT64 size = gFlashStoreState.AreaSize;
  if (!gEraseAhead.Enabled || store == nullptr || store->Interface != &fs->Ops || fs->Device == nullptr ||
      fs->BackupArea == 0 || size == 0)
    return;
  if (FlashBlocksErased() != erasedBefore) return;
  if (gEraseAhead.Area == fs->BackupArea && gEraseAhead.Done) return;
  const INTN room = store->GuidTableTop + sizeof(EFI_GUID) - sizeof(EFI_GUID) * store->GuidCount - store->UsedEnd;
  const UINT64 free = room > 0 ? static_cast<UINT64>(room) : 0;
  ScratchGuard block(FLASH_BLOCK_SIZE);
  if (!block) return;
  auto blank = [&](UINT64 offset) {
    return !EFI_ERROR(fs->Device->Read(fs->BackupArea + offset, FLASH_BLOCK_SIZE, block.get())) &&
           IsBlank(block.get(), FLASH_BLOCK_SIZE);
  };
  if (gEraseAhead.Area != fs->BackupArea) {
    gEraseAhead.Area = fs->BackupArea;
    gEraseAhead.Next = 0;
    // Only whole blocks are erased: an area that does not lie on them is left
    // to the compaction.
    gEraseAhead.Done = fs->BackupArea % FLASH_BLOCK_SIZE != 0 || size % FLASH_BLOCK_SIZE != 0;
    // An old generation whose header is gone already (a walk of an earlier
    // start) is finished at once; a whole one waits for half the refill.
    gEraseAhead.StartBelow = !gEraseAhead.Done && blank(0) ? ~0ULL : free / 2;
  }
  if (gEraseAhead.Done || free >= gEraseAhead.StartBelow) return;
  auto erase = [&](UINT64 offset) {
    if (!EraseOneBlock(fs, gEraseAhead.Area + offset)) gEraseAhead.Done = true;
    gEraseAhead.Next = offset + FLASH_BLOCK_SIZE;
  };
  // The header block is looked at on every slice: while it holds bytes
  // nothing behind it is erased, so a cut never leaves a header over a
  // partly erased store, and an area written from outside since is noticed.
  if (!blank(0)) {
    if (!HeaderBlockErasable(block.get(), size)) {
      gEraseAhead.Done = true;
      return;
    }
    erase(0);
    return;
  }
  for (UINT64 offset = gEraseAhead.Next != 0 ? gEraseAhead.Next : FLASH_BLOCK_SIZE; offset < size;
       offset += FLASH_BLOCK_SIZE) {
    if (!blank(offset)) {
      erase(offset);
      return;
    }
  }
  gEraseAhead.Done = true;
}
