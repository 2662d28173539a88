// The checks every SetVariable request passes before a store may change:
// arguments, the runtime rules, the attribute rules of the architecturally
// defined variables, the hardware-error-record name rule, and the check layer.
#pragma once

#include "services/set_variable_request.h"
#include "uefi/global_variable.h"
#include "uefi/guid.h"
#include "uefi/image_authentication.h"
#include "uefi/status.h"

// A row of an attribute table; a table ends with a row without name.
struct AttributeEntry {
  const CHAR16* Name;
  UINT32 Attributes;
};
extern const AttributeEntry GlobalVariableAttributes[];
extern const AttributeEntry GlobalWildcardAttributes[];
extern const AttributeEntry SecurityDatabaseAttributes[];

// The argument checks a request passes before any other: a name that is
// present and not empty, a GUID, known attribute bits, runtime access only
// with boot-service access, data for a data size.
//   EFI_SUCCESS            the arguments are well formed
//   EFI_INVALID_PARAMETER  one of them is not
EFI_STATUS CheckSetVariableArguments(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes, UINTN dataSize,
                                     const VOID* data);

// Checks one request: the argument checks, then the rest. The one check a
// caller's request passes; its answer holds the request as the core takes it.
//   EFI_SUCCESS            the request may proceed
//   EFI_INVALID_PARAMETER  name missing or empty, GUID missing, unknown attribute
//                          bits, runtime access without boot-service access, data
//                          size without data, the runtime rules, the attribute
//                          tables, the hardware-error-record rule; APPEND_WRITE
//                          without BOOTSERVICE_ACCESS (an append never deletes)
//   EFI_OUT_OF_RESOURCES   an append to a variable with data, and no scratch
//                          buffer for the variable as the append leaves it; data
//                          above 0xFFFF bytes (no record holds them)
//   other                  a refusal of the check layer (EFI_NOT_READY passes),
//                          which sees an append as the variable it leaves: the
//                          current data (or default) followed by the new data
RequestCheck CheckSetVariableRequest(const SetVariableRequest& request);
// Its status alone, for a request that is not written (a variable of a new
// defaults image).
EFI_STATUS CheckSetVariableRequest(CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN dataSize, VOID* data);

// The shape every write must have whoever makes it, the firmware's own
// included, checked after the rest: data a record can hold, and no append
// without boot-service access.
//   EFI_SUCCESS            a shape the core can write
//   EFI_OUT_OF_RESOURCES   data above 0xFFFF bytes
//   EFI_INVALID_PARAMETER  APPEND_WRITE without BOOTSERVICE_ACCESS
EFI_STATUS CheckSetVariableShape(UINT32 attributes, UINTN dataSize);

// Whether a global-namespace variable may be written with these attributes:
// a table row with the same name and attributes, or a wildcard row whose last
// four characters are hexadecimal digits in the name.
bool CheckGlobalVariableAttributes(const CHAR16* name, UINT32 attributes);

// Whether some row has exactly this name and these attributes.
bool MatchesAttributeEntry(const AttributeEntry* table, const CHAR16* name, UINT32 attributes);
