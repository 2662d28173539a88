// Variable attribute bits of the UEFI specification.
#pragma once

#include "uefi/base.h"

inline constexpr UINT32 EFI_VARIABLE_NON_VOLATILE = 0x00000001;
inline constexpr UINT32 EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x00000002;
inline constexpr UINT32 EFI_VARIABLE_RUNTIME_ACCESS = 0x00000004;
inline constexpr UINT32 EFI_VARIABLE_HARDWARE_ERROR_RECORD = 0x00000008;
inline constexpr UINT32 EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS = 0x00000010;
inline constexpr UINT32 EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS = 0x00000020;
inline constexpr UINT32 EFI_VARIABLE_APPEND_WRITE = 0x00000040;
// Every attribute bit the variable service knows; anything above is refused.
inline constexpr UINT32 EFI_VARIABLE_ATTRIBUTES_MASK = 0x0000007F;
