// Status-code reporting protocols of the PI specification: the runtime form
// used outside SMM and the SMM form.
#pragma once

#include "uefi/guid.h"
#include "uefi/status.h"

using EFI_STATUS_CODE_TYPE = UINT32;
using EFI_STATUS_CODE_VALUE = UINT32;

// Fixed header in front of a variable amount of payload. The GUID at offset 4 tells a receiver how
// to read what follows, HeaderSize gives where the payload starts and Size how many bytes it has,
// so the 20 bytes here are not counted in Size.
struct EFI_STATUS_CODE_DATA {
  UINT16 HeaderSize;
  UINT16 Size;
  EFI_GUID Type;
};
static_assert(sizeof(EFI_STATUS_CODE_DATA) == 20);
static_assert(offsetof(EFI_STATUS_CODE_DATA, Type) == 4);

// The low byte names the kind and the top byte the severity, and a caller ORs one of each:
// EFI_ERROR_CODE with EFI_ERROR_MAJOR gives 0x80000002.
inline constexpr EFI_STATUS_CODE_TYPE EFI_PROGRESS_CODE = 0x00000001;
inline constexpr EFI_STATUS_CODE_TYPE EFI_ERROR_CODE = 0x00000002;
inline constexpr EFI_STATUS_CODE_TYPE EFI_DEBUG_CODE = 0x00000003;
inline constexpr EFI_STATUS_CODE_TYPE EFI_ERROR_MINOR = 0x40000000;
inline constexpr EFI_STATUS_CODE_TYPE EFI_ERROR_MAJOR = 0x80000000;
// This value contains the EFI_ERROR_MAJOR bit, so severities must be compared as a whole top byte;
// testing the major bit alone also matches it.
inline constexpr EFI_STATUS_CODE_TYPE EFI_ERROR_UNRECOVERED = 0x90000000;

inline constexpr EFI_GUID EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID = MakeGuid("D2B2B828-0826-48A7-B3DF-983C006024F0");
inline constexpr EFI_GUID EFI_SMM_STATUS_CODE_PROTOCOL_GUID = MakeGuid("6AFD2B77-98C1-4ACD-A6F9-8A9439DE0FB1");

using EFI_REPORT_STATUS_CODE = EFI_STATUS(EFIAPI*)(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value,
                                                   UINT32 Instance, const EFI_GUID* CallerId,
                                                   EFI_STATUS_CODE_DATA* Data);
struct EFI_STATUS_CODE_PROTOCOL {
  EFI_REPORT_STATUS_CODE ReportStatusCode;
};
static_assert(sizeof(EFI_STATUS_CODE_PROTOCOL) == 8);

// Declared ahead because the function type below takes a pointer to the struct that holds it.
struct EFI_SMM_STATUS_CODE_PROTOCOL;
using EFI_SMM_REPORT_STATUS_CODE = EFI_STATUS(EFIAPI*)(const EFI_SMM_STATUS_CODE_PROTOCOL* This,
                                                       EFI_STATUS_CODE_TYPE CodeType,
                                                       EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                                                       const EFI_GUID* CallerId, EFI_STATUS_CODE_DATA* Data);
// Unlike the runtime form, the function takes the protocol instance as its first argument, so the
// two function pointer types cannot stand in for each other.
struct EFI_SMM_STATUS_CODE_PROTOCOL {
  EFI_SMM_REPORT_STATUS_CODE ReportStatusCode;
};
static_assert(sizeof(EFI_SMM_STATUS_CODE_PROTOCOL) == 8);
