// What a SetVariable request does to the stores once the entry chain and the
// request checks let it through: create, extend, append to or delete a
// variable, or refuse. The store written is the one that already holds the
// variable, else the main store for NON_VOLATILE and the volatile store
// otherwise; a variable never moves between the two. A store that no longer
// matches its flash is reloaded first; a store that is full, or whose tail a
// torn write left damaged, is compacted and the write retried in the
// compacted image.
//
// The platform hooks call the core directly for their own writes, without
// the entry chain.
#pragma once

#include "uefi/guid.h"
#include "uefi/status.h"

// Largest data a single request may carry.
inline constexpr UINTN SetVariableMaxDataSize = 0xFFFF;

// A hook that ran the core for the request itself answers with the core's
// status; an EFI_UNSUPPORTED of the core comes back as this value instead,
// so that the hook chain does not take it for "not mine" and run the core a
// second time. The entry reports it as EFI_UNSUPPORTED.
inline constexpr EFI_STATUS CoreAnsweredUnsupported = EfiEncodeError(0x7FFF0003);
inline EFI_STATUS FromCoreInHook(EFI_STATUS status) {
  return status == EFI_UNSUPPORTED ? CoreAnsweredUnsupported : status;
}

// Serves one SetVariable request.
//   EFI_SUCCESS            written, deleted, or nothing to write (the data equal
//                          the current data or the default, an append of no data,
//                          or an authenticated append that adds nothing, not
//                          even a newer time stamp: one that does is kept)
//   EFI_OUT_OF_RESOURCES   data above 0xFFFF bytes; a name larger than the store;
//                          the variable as written (an append: old and new data)
//                          would not fit one record; no room even after
//                          compaction (nothing is changed, no variable dropped)
//   EFI_INVALID_PARAMETER  the request checks; APPEND_WRITE without
//                          BOOTSERVICE_ACCESS (an append never deletes); at runtime (with runtime access
//                          enforced) a change to a variable stored without runtime
//                          access, or the deletion of a volatile variable; the
//                          request's NON_VOLATILE disagrees with the store that
//                          holds the variable; a volatile write over a variable
//                          that only a defaults image holds; attributes that
//                          disagree with the variable's (or its default's)
//                          RUNTIME_ACCESS, HARDWARE_ERROR_RECORD or auth bits;
//                          no store to write
//   EFI_DEVICE_ERROR       a flash write failed (and compaction could not repair
//                          it), or the store was reloaded twice in a row
//   EFI_NOT_FOUND          deleting a variable that no writable store holds
//   EFI_WRITE_PROTECTED    creating or deleting a defaults image (they come only
//                          from the firmware's defaults file); a write that a default
//                          searched ahead of the store would hide (a value
//                          other than the default; nothing written)
//   EFI_UNSUPPORTED        the store has no interface; an authenticated write
//                          that cannot be verified
//   EFI_SECURITY_VIOLATION the authenticated-write rules
//   EFI_ACCESS_DENIED      a defaults image whose update is refused, or an
//                          append to one (an image is replaced whole)
//   other                  a failed re-synchronisation or compaction
EFI_STATUS SetVariableCore(CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN dataSize, VOID* data);

// The firmware's own writes of the variables through which it reports its
// state ("SetupMode", "VendorKeys", "VendorKeysNv", "DeploymentModeNv",
// "AuthVarPreBootPhase"): SetVariableCore without the rules that bind
// callers. A caller's PK change that was stored must be followed by the mode
// it causes, in every phase, or the mode variables lie. Skipped, and why:
//   - the request checks beyond the arguments: the runtime rule that a
//     caller writes only non-volatile variables with runtime access (the
//     mode bytes are volatile and must move at runtime too), the attribute
//     tables, and the check layer (properties, handlers, policies), which
//     keep callers off these variables, not the firmware;
//   - the runtime-access rule for stored variables ("VendorKeysNv" has no
//     runtime access) and for deleting volatile variables.
// Everything else stands: the store a variable lives in, the authenticated-
// write rules, compaction, flash failures.
//   statuses as SetVariableCore, without those of the skipped rules
EFI_STATUS FirmwareSetVariable(CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN dataSize, VOID* data);

// Whether a new "StdDefaults" or "MfgDefaults" image (name) may replace the
// stored one: it must hold exactly the variables of the stored one (none
// dropped, none added) with the same attributes and sizes, except that
// "PlatformLang" (global namespace) may change its size by exactly the
// change of the image's size; every variable must pass the request checks;
// and a variable must keep its bytes when the checks report it
// write-protected, when it is authenticated, or when it is a Secure Boot key
// or mode variable.
//   EFI_SUCCESS            the image may replace the stored one
//   EFI_NOT_FOUND          the main store holds no image of that name
//   EFI_OUT_OF_RESOURCES   no scratch buffers for the comparison
//   EFI_ACCESS_DENIED      the images differ in a way a SetVariable could not make
//   other                  a variable of either image could not be read
EFI_STATUS CheckDefaultsImageUpdate(CHAR16* name, UINTN newSize, VOID* newImage);
