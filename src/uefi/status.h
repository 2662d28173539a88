// EFI_STATUS and the status values the variable service uses. Errors carry
// the top bit; warnings are small positive values.
#pragma once

#include "uefi/base.h"

using EFI_STATUS = UINTN;

inline constexpr EFI_STATUS EFI_ERROR_BIT = 0x8000000000000000ULL;
inline constexpr EFI_STATUS EfiEncodeError(UINTN code) { return EFI_ERROR_BIT | code; }
inline constexpr bool EFI_ERROR(EFI_STATUS status) { return (status & EFI_ERROR_BIT) != 0; }

inline constexpr EFI_STATUS EFI_SUCCESS = 0;

inline constexpr EFI_STATUS EFI_LOAD_ERROR = EfiEncodeError(1);
inline constexpr EFI_STATUS EFI_INVALID_PARAMETER = EfiEncodeError(2);
inline constexpr EFI_STATUS EFI_UNSUPPORTED = EfiEncodeError(3);
inline constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = EfiEncodeError(4);
inline constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EfiEncodeError(5);
inline constexpr EFI_STATUS EFI_NOT_READY = EfiEncodeError(6);
inline constexpr EFI_STATUS EFI_DEVICE_ERROR = EfiEncodeError(7);
inline constexpr EFI_STATUS EFI_WRITE_PROTECTED = EfiEncodeError(8);
inline constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EfiEncodeError(9);
inline constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = EfiEncodeError(10);
inline constexpr EFI_STATUS EFI_VOLUME_FULL = EfiEncodeError(11);
inline constexpr EFI_STATUS EFI_NO_MEDIA = EfiEncodeError(12);
inline constexpr EFI_STATUS EFI_MEDIA_CHANGED = EfiEncodeError(13);
inline constexpr EFI_STATUS EFI_NOT_FOUND = EfiEncodeError(14);
inline constexpr EFI_STATUS EFI_ACCESS_DENIED = EfiEncodeError(15);
inline constexpr EFI_STATUS EFI_NO_RESPONSE = EfiEncodeError(16);
inline constexpr EFI_STATUS EFI_NO_MAPPING = EfiEncodeError(17);
inline constexpr EFI_STATUS EFI_TIMEOUT = EfiEncodeError(18);
inline constexpr EFI_STATUS EFI_NOT_STARTED = EfiEncodeError(19);
inline constexpr EFI_STATUS EFI_ALREADY_STARTED = EfiEncodeError(20);
inline constexpr EFI_STATUS EFI_ABORTED = EfiEncodeError(21);
inline constexpr EFI_STATUS EFI_ICMP_ERROR = EfiEncodeError(22);
inline constexpr EFI_STATUS EFI_TFTP_ERROR = EfiEncodeError(23);
inline constexpr EFI_STATUS EFI_PROTOCOL_ERROR = EfiEncodeError(24);
inline constexpr EFI_STATUS EFI_INCOMPATIBLE_VERSION = EfiEncodeError(25);
inline constexpr EFI_STATUS EFI_SECURITY_VIOLATION = EfiEncodeError(26);
inline constexpr EFI_STATUS EFI_CRC_ERROR = EfiEncodeError(27);
inline constexpr EFI_STATUS EFI_END_OF_MEDIA = EfiEncodeError(28);
inline constexpr EFI_STATUS EFI_END_OF_FILE = EfiEncodeError(31);
inline constexpr EFI_STATUS EFI_INVALID_LANGUAGE = EfiEncodeError(32);
inline constexpr EFI_STATUS EFI_COMPROMISED_DATA = EfiEncodeError(33);

// Statuses that are contracts between modules of this driver.
// The store was found without a usable area and re-initialised empty.
inline constexpr EFI_STATUS STATUS_STORE_REINITIALISED = 3;
// A complete area written from outside was adopted as the current one.
inline constexpr EFI_STATUS STATUS_AREA_ADOPTED = 5;
// A single-area store was erased in place (a warning, not an error).
inline constexpr EFI_STATUS STATUS_SINGLE_AREA_RESTARTED = 0x4000000000000001ULL;
// A setup-password request was served: an error value so callers stop.
inline constexpr EFI_STATUS STATUS_PASSWORD_SERVED = 0x800000000000005FULL;
