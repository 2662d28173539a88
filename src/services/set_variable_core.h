// What a checked SetVariable request does to the stores: create, extend,
// append to or delete a variable, or refuse. The store written is the one
// that already holds the variable, else the main store for NON_VOLATILE and
// the volatile store otherwise; a variable never moves between the two. A
// store that no longer matches its flash is reloaded first; a store that is
// full, or whose tail a torn write left damaged, is compacted and the write
// retried in the compacted image.
//
// The core checks nothing the request checks decide: it takes only a
// CheckedRequest (services/set_variable_request.h). The entry checks a
// caller's request once; a hook writes the request it was handed through the
// writer the entry gives it; the firmware's own writes go through
// FirmwareSetVariable (services/firmware_set_variable.h).
#pragma once

#include "services/set_variable_request.h"
#include "uefi/guid.h"
#include "uefi/status.h"

// Applies one checked request.
//   EFI_SUCCESS            written, deleted, or nothing to write (the data equal
//                          the current data or the default, an append of no data,
//                          or an authenticated append that adds nothing, not
//                          even a newer time stamp: one that does is kept)
//   EFI_OUT_OF_RESOURCES   a name larger than the store; the variable as
//                          written (an append: old and new data) would not fit
//                          one record; no room even after compaction (nothing
//                          is changed, no variable dropped)
//   EFI_INVALID_PARAMETER  at runtime (runtime access enforced, a caller's
//                          request) a change to a variable stored without
//                          runtime access, or the deletion of a volatile
//                          variable; the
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
EFI_STATUS SetVariableCore(const CheckedRequest& request);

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
