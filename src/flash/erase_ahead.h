// Erasing the superseded area ahead of need. A compaction of a two-area store
// leaves the area it compacted from superseded; later requests erase that
// area a block at a time (its header block first), so that the next
// compaction finds its target blank and only programs. The slices begin once
// the store has taken half of the room the compaction left, so the old
// generation stays readable there through the first half of the refill.
#pragma once

#include "core/module_state.h"
#include "flash/flash_interface.h"
#include "store/variable_store.h"

void ResetEraseAhead();
ModuleStateRecord EraseAheadStateRecord();

// Whether later requests erase the superseded area (the board's setting).
void EnableEraseAhead(bool on);
// The areas changed (a commit, a load): the walk starts again at the other
// area's header block.
void RestartEraseAhead();

// Blocks erased through the flash layer so far; a request that erased any
// has had its share of flash time.
UINT64 FlashBlocksErased();

// After a request on store (the main one): unless the request itself erased
// a block (FlashBlocksErased differs from erasedBefore) or the store still
// has more than half of the room it had when the walk started, erases the
// next block of the superseded area that holds data, the header block first.
// The area is left alone unless it is made for this store and can never be
// chosen again (superseded, or a compaction's target that was never
// committed), or holds no usable header any more; a failed erase ends the
// walk until the areas change. Nothing of any store image changes.
void EraseAheadSlice(const VariableStore* store, UINT64 erasedBefore);
