// What the authenticated-write rules need to know about a variable before
// anything is verified: which part of the Secure Boot key hierarchy it
// belongs to, and the time stamps its descriptors carry.
#pragma once

#include "uefi/guid.h"
#include "uefi/status.h"
#include "uefi/time.h"

inline constexpr EFI_GUID EfiGlobalVariableGuid = MakeGuid("8BE4DF61-93CA-11D2-AA0D-00E098032B8C");

enum class SecureBootClass : UINT8 {
  ImageSecurityDatabase,  // any name in the image-security-database namespace (db, dbx, dbt, dbr, ...)
  PlatformKey,            // "PK", global namespace
  KeyExchangeKey,         // "KEK", global namespace
  OsRecovery,             // "OsRecoveryOrder" (global), or "OsRecovery" + four upper-case hex digits (any)
  Private,                // everything else
};

// The class of (name, guid), first match in the order above.
SecureBootClass SecureBootVariableClass(const CHAR16* name, const EFI_GUID* guid);

// Seconds since 1970-01-01T00:00:00 of time (Nanosecond, TimeZone and
// Daylight are ignored).
//   EFI_SUCCESS            *seconds set
//   EFI_INVALID_PARAMETER  a field out of range (Year < 1970, Month outside
//                          1..12, Day outside 1..31, Hour > 23, Minute > 59,
//                          Second > 60); *seconds = 0
EFI_STATUS TimeToSeconds(const EFI_TIME& time, UINT64* seconds);
