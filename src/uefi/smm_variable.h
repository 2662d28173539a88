// The SMM variable protocol: the four variable services in their slot order.
#pragma once

#include "uefi/system_table.h"

inline constexpr EFI_GUID EFI_SMM_VARIABLE_PROTOCOL_GUID = MakeGuid("ED32D533-99E6-4209-9CC0-2D72CDD998A7");

struct EFI_SMM_VARIABLE_PROTOCOL {
  EFI_GET_VARIABLE SmmGetVariable;
  EFI_GET_NEXT_VARIABLE_NAME SmmGetNextVariableName;
  EFI_SET_VARIABLE SmmSetVariable;
  EFI_QUERY_VARIABLE_INFO SmmQueryVariableInfo;
};
static_assert(sizeof(EFI_SMM_VARIABLE_PROTOCOL) == 32);
static_assert(offsetof(EFI_SMM_VARIABLE_PROTOCOL, SmmSetVariable) == 16);
