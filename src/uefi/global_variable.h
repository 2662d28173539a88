// The namespaces of the architecturally defined variables and of the
// hardware error records.
#pragma once

#include "uefi/guid.h"

inline constexpr EFI_GUID GlobalVariableGuid = MakeGuid("8BE4DF61-93CA-11D2-AA0D-00E098032B8C");
inline constexpr EFI_GUID HardwareErrorVariableGuid = MakeGuid("414E6BDD-E47B-47CC-B244-BB61020CF516");
