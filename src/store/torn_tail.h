// A power cut while a record's body was programmed leaves an unsigned record
// at the end of the used space whose Size holds the bits of its real size and
// more (a program only clears bits, and the cut stopped it short). When that
// Size cannot be stepped over (it reaches past the free space) or is erased,
// the tail is dirty and the next write would compact the store: on a single
// area an erase of every variable, and the longest window a second cut can
// strike. The Size can still be programmed down to a value that covers every
// byte the cut left, which makes the record one that every reader steps over,
// and the next record goes behind it.
#pragma once

#include "store/variable_store.h"

// Makes the tail of store clean by stepping over a torn, unsigned record at
// UsedEnd (behind the last write's record): its Size is programmed down,
// clearing bits only, to the smallest value that covers every programmed
// byte before the free space ends, and UsedEnd moves behind it.
//   true   the tail is clean (it was already, or it was mended)
//   false  not mendable this way (a signed record, no free GUID slot, no
//          such Size value, or no interface), or the program failed (the
//          image shows what the flash holds); a compaction is needed
bool MendTornTail(VariableStore* store);
