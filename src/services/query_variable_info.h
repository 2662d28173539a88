// QueryVariableInfo served inside SMM. The space reported is the space the
// store would have after a compaction: a compacted copy of the store is built
// in a scratch buffer and measured, so deleted and superseded records do not
// count against the caller.
#pragma once

#include "uefi/status.h"

// The largest record Size, and the header of a record that carries its GUID
// inline: what a single variable can take at most.
inline constexpr UINT64 LargestRecordSize = 0xFFFF;
inline constexpr UINT64 InlineGuidHeaderSize = 26;

// attributes selects the store: the main store with NON_VOLATILE, the
// volatile store without; the other known bits do not change the answer.
//   EFI_SUCCESS            *maximumStorage = the store's Size; *remainingStorage =
//                          the free bytes of the compacted copy less one more GUID
//                          slot (0 when that would be negative); *maximumVariableSize =
//                          min(remaining, 0xFFFF) - 26, or 0 below 26
//   EFI_INVALID_PARAMETER  attributes 0, a bit above 0x7F, NON_VOLATILE alone,
//                          RUNTIME_ACCESS without BOOTSERVICE_ACCESS, or an output missing
//   EFI_UNSUPPORTED        the selected store is not open
//   EFI_OUT_OF_RESOURCES   no scratch buffer for the copy
//   other                  the compacted copy failed; the scratch buffer is released
// The store itself is never written.
EFI_STATUS EFIAPI QueryVariableInfoService(UINT32 attributes, UINT64* maximumStorage, UINT64* remainingStorage,
                                           UINT64* maximumVariableSize);
