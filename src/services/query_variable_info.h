// QueryVariableInfo served inside SMM. The space reported is the space the
// store would have after a compaction: a compacted copy of the store is built
// in a scratch buffer and measured, so deleted and superseded records do not
// count against the caller.
#pragma once

#include "uefi/status.h"

// What a new variable with a one-character name costs beyond its data, so
// that the largest size reported can be written:
//  - the space rule keeps one record header of erased bytes behind the last record;
//  - the head record: header, name "X" and NUL one byte each, and its GUID,
//    either a 1-byte index plus a new GuidTable slot or 16 bytes inline;
//  - a record Size is at most 0xFFFE, and the inline form is the larger record.
inline constexpr UINT64 NewVariableTailReserve = 10;
inline constexpr UINT64 NewVariableIndexedOverhead = 10 + 1 + 2 + 16;
inline constexpr UINT64 NewVariableInlineOverhead = 10 + 16 + 2;
inline constexpr UINT64 LargestRecordSize = 0xFFFE;
// The trailer an authenticated head record carries.
inline constexpr UINT64 AuthenticatedTrailerSize = 43;

// attributes selects the store: the main store with NON_VOLATILE, the
// volatile store without; the authentication bits add the trailer of an
// authenticated record to a variable's cost, and the other bits change nothing.
//   EFI_SUCCESS            *maximumStorage = the store's Size; *remainingStorage =
//                          the free bytes of the compacted copy less one more GUID
//                          slot (0 when that would be negative); *maximumVariableSize =
//                          the largest data a new variable with a one-character name
//                          can be written with under any GUID: min(remaining - 39,
//                          0xFFFE - 28), less 43 with an authentication bit, 0 when
//                          nothing fits
//   EFI_INVALID_PARAMETER  attributes 0, a bit above 0x7F, NON_VOLATILE alone,
//                          RUNTIME_ACCESS without BOOTSERVICE_ACCESS, or an output missing
//   EFI_UNSUPPORTED        the selected store is not open
//   EFI_OUT_OF_RESOURCES   no scratch buffer for the copy
//   other                  the compacted copy failed; the scratch buffer is released
// The store itself is never written.
EFI_STATUS EFIAPI QueryVariableInfoService(UINT32 attributes, UINT64* maximumStorage, UINT64* remainingStorage,
                                           UINT64* maximumVariableSize);
