// The board's read and write hooks for a handful of named variables: setup
// items owned by the setup-item service (overlaid on reads, pushed after
// writes), two read substitutions ("QELKIVSetup" from a saved copy,
// "SIBoardItemControl" from a flag table) and a "BootFlow" write filter.
// Every variable they read themselves is read without the hooks.
#pragma once

#include "board/board_settings.h"
#include "services/set_variable_request.h"
#include "uefi/guid.h"
#include "uefi/status.h"

// The variables the hooks read or filter, by vendor GUID.
inline constexpr EFI_GUID SaSetupGuid = MakeGuid("72C5E28C-7783-43A1-8767-FAD73FCCAFA4");
inline constexpr EFI_GUID PasswordFlagTableGuid = MakeGuid("D53AB180-EACD-4C2B-BA2C-7BDCA97F517B");   // "ZORVPSWFlagTable"
inline constexpr EFI_GUID BoardFlagTableGuid = MakeGuid("4229A693-587D-45D7-BDC6-41ABBF4956F5");      // "SIBoardFlagTable"
inline constexpr EFI_GUID BoardItemControlGuid = MakeGuid("0024FD50-3BC1-436C-BDDD-2C92515C1285");    // "SIBoardItemControl"
inline constexpr EFI_GUID BootFlowGuid = MakeGuid("EF152FB4-7B2F-427D-BDB4-7E0A05826E64");

struct SetupItemRow {
  UINT64 ItemId;
  EFI_GUID Guid;
  const CHAR16* Name;
  UINT64 Offset;
  UINT64 Width;
};
static_assert(sizeof(SetupItemRow) == 48);
inline constexpr UINTN SetupItemRowCount = 16;
extern const SetupItemRow SetupItemTable[SetupItemRowCount];

// GetVariable hooks, first to last in the chain. Each passes the request on,
// or is done with it (its status and the outputs it filled are the answer).
//
// With the setup-item service present and the variable one of the items':
// the stored variable (read into the caller's area) with every item whose
// width the service confirms and that lies inside the size read replaced.
//   EFI_SUCCESS      done: at least one item overlaid; *dataSize is the size read
//   passed on        nothing overlaid (the stored variable is then served by
//                    the rest of the chain, with its own status)
HookVerdict SetupItemOverlayHook(CHAR16* name, EFI_GUID* guid, UINT32* attributes, UINTN* dataSize, VOID* data);
// "SIBoardItemControl" from bytes 2 to 32 of "SIBoardFlagTable" while its
// byte 1 is non-zero (and the table holds all 33 bytes).
//   EFI_SUCCESS           31 bytes copied; *dataSize = 31; when asked,
//                         *attributes those of the stored "SIBoardItemControl",
//                         or of the flag table when there is none
//   EFI_BUFFER_TOO_SMALL  *dataSize was below 31; *dataSize = 31; nothing copied
//   passed on             no data area, another variable, or no substitution
HookVerdict BoardItemSubstituteHook(CHAR16* name, EFI_GUID* guid, UINT32* attributes, UINTN* dataSize, VOID* data);
// "QELKIVSetup" from bytes 1 to 81 of "SaveQELKIVSetup" while byte 0 of
// "ZORVPSWFlagTable" is non-zero (and the saved copy holds all 82 bytes).
// Once the OS runs, neither the store nor its saved copy is served at all.
//   EFI_SUCCESS           81 bytes copied; *dataSize = 81; *attributes = 7 when asked
//   EFI_BUFFER_TOO_SMALL  *dataSize was below 81; *dataSize = 81; *attributes = 7
//                         when asked; nothing copied
//   EFI_NOT_FOUND         "QELKIVSetup" or "SaveQELKIVSetup" asked for at runtime
//   passed on             no data area, another variable, or no substitution
HookVerdict PasswordStoreSubstituteHook(CHAR16* name, EFI_GUID* guid, UINT32* attributes, UINTN* dataSize,
                                        VOID* data);

// The last SetVariable hook: drops a "BootFlow" write of the u32 value 6
// while bytes 0 and 1 of "SIBoardItemControl" are 1 and 0.
//   EFI_SUCCESS  done: dropped (reported as done; nothing stored)
//   passed on    any other write
HookVerdict BootFlowFilterHook(const CheckedRequest& request, const RequestWriter& writer);

// The after-hook: after a successful write of an item's variable, each item
// inside the written data goes to the setup-item service; a value it refuses
// (EFI_WRITE_PROTECTED) is read back from it once so it can settle.
//   done         the items were offered
//   passed on    the write failed, or there is no service
HookVerdict SetupItemPushHook(const SetVariableRequest& request, EFI_STATUS result);
