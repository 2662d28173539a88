// The check layer every SetVariable passes after its argument checks: the
// registry of variable properties and the SetVariable check handlers that
// other modules register. Both are filled during boot and frozen at the SMM
// ready-to-lock notification; from then on every write is checked.
#pragma once

#include "uefi/guid.h"
#include "uefi/status.h"

struct VariableProperty {
  UINT16 Revision;    // 1: in force; anything else: no property
  UINT16 Property;    // PropertyReadOnly
  UINT32 Attributes;  // if not 0: the exact attributes every write must carry (APPEND_WRITE aside)
  UINT64 MinSize;
  UINT64 MaxSize;
};
static_assert(sizeof(VariableProperty) == 24);
static_assert(offsetof(VariableProperty, Property) == 2);
static_assert(offsetof(VariableProperty, Attributes) == 4);
static_assert(offsetof(VariableProperty, MinSize) == 8);
static_assert(offsetof(VariableProperty, MaxSize) == 16);

inline constexpr UINT16 VariablePropertyRevision = 1;
inline constexpr UINT16 PropertyReadOnly = 0x0001;

inline constexpr UINTN CheckModeRelaxed = 2;
inline constexpr UINTN CheckModeStrict = 3;

using SetCheckHandler = EFI_STATUS(EFIAPI*)(CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN dataSize,
                                            VOID* data);

using ADD_SET_CHECK_HANDLER = EFI_STATUS(EFIAPI*)(SetCheckHandler handler);
using SET_VARIABLE_PROPERTY = EFI_STATUS(EFIAPI*)(CHAR16* name, EFI_GUID* guid, VariableProperty* property);
using GET_VARIABLE_PROPERTY = EFI_STATUS(EFIAPI*)(CHAR16* name, EFI_GUID* guid, VariableProperty* property);

struct VarCheckInterface {
  ADD_SET_CHECK_HANDLER AddSetCheckHandler;
  SET_VARIABLE_PROPERTY SetVariableProperty;
  GET_VARIABLE_PROPERTY GetVariableProperty;
};
static_assert(sizeof(VarCheckInterface) == 24);

inline constexpr EFI_GUID VarCheckProtocolGuid = MakeGuid("B0D8F3C1-B7DE-4C11-BC89-2FB562C8C411");
extern VarCheckInterface VarCheckProtocol;

struct VarCheckState {
  VOID** Properties = nullptr;  // PropertyEntry blocks, in registration order
  UINTN PropertyCount = 0;
  UINTN PropertyCapacity = 0;
  SetCheckHandler* Handlers = nullptr;
  UINTN HandlerCount = 0;
  UINTN HandlerCapacity = 0;
  UINT8 RegistrationEnded = 0;
  // The built-in wildcard rows, reset to zero bytes (not in force) at load.
  VariableProperty Wildcards[6] = {};
};
extern VarCheckState gVarCheck;
void ResetVarCheck();

// Appends a handler to the chain.
//   EFI_SUCCESS            registered
//   EFI_INVALID_PARAMETER  no handler
//   EFI_ACCESS_DENIED      registration has ended
//   EFI_OUT_OF_RESOURCES   the list could not grow
EFI_STATUS EFIAPI AddSetCheckHandler(SetCheckHandler handler);

// Sets or replaces the property of a name (a built-in pattern name lands in
// its wildcard row).
//   EFI_SUCCESS            set
//   EFI_INVALID_PARAMETER  name missing or empty, GUID or property missing, Revision not 1
//   EFI_ACCESS_DENIED      registration has ended
//   EFI_OUT_OF_RESOURCES   the entry or the list could not be allocated
EFI_STATUS EFIAPI SetVariableProperty(CHAR16* name, EFI_GUID* guid, VariableProperty* property);

// The property in force for a name, wildcard rows included.
//   EFI_SUCCESS            *property holds it
//   EFI_INVALID_PARAMETER  name missing or empty, GUID or output missing
//   EFI_NOT_FOUND          no property in force applies
EFI_STATUS EFIAPI GetVariableProperty(CHAR16* name, EFI_GUID* guid, VariableProperty* property);

// Checks one write against the properties and the handler chain; passes
// everything until registration ends.
//   EFI_SUCCESS            the write may go on
//   EFI_WRITE_PROTECTED    a read-only property, outside relaxed mode
//   EFI_INVALID_PARAMETER  attributes or size break the property
//   other                  the first handler refusal (a write protection is
//                          ignored in relaxed mode)
EFI_STATUS RunSetVariableChecks(CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN dataSize, VOID* data,
                                UINTN mode);

// Ends registration (the ready-to-lock notification).
EFI_STATUS EndCheckRegistration();
