// What the authenticated-write rules need to know about a variable before
// anything is verified: which part of the Secure Boot key hierarchy it
// belongs to, and the time stamps its descriptors carry.
#pragma once

#include "uefi/guid.h"
#include "uefi/status.h"
#include "uefi/time.h"

inline constexpr EFI_GUID EfiGlobalVariableGuid = MakeGuid("8BE4DF61-93CA-11D2-AA0D-00E098032B8C");
inline constexpr EFI_GUID DeploymentModeGuid = MakeGuid("97E8965F-C761-4F48-B6E4-9FFA9CB2A2D6");
inline constexpr EFI_GUID VendorKeysNvGuid = MakeGuid("550E42E1-B6FA-4E99-BBD9-1A901F001D7A");

enum class SecureBootClass : UINT8 {
  ImageSecurityDatabase,  // any name in the image-security-database namespace (db, dbx, dbt, dbr, ...)
  PlatformKey,            // "PK", global namespace
  KeyExchangeKey,         // "KEK", global namespace
  OsRecovery,             // "OsRecoveryOrder" (global), or "OsRecovery" + four upper-case hex digits (any)
  Private,                // everything else
};

// The class of (name, guid), first match in the order above.
SecureBootClass SecureBootVariableClass(const CHAR16* name, const EFI_GUID* guid);

// Whether (name, guid) reports the firmware's Secure Boot state, so that
// only the firmware may set it: in the global namespace "SetupMode",
// "SecureBoot", "AuditMode", "DeployedMode", "VendorKeys",
// "SignatureSupport" and the default-key variables "dbDefault",
// "dbxDefault", "dbtDefault", "dbrDefault", "PKDefault", "KEKDefault"; and
// "DeploymentModeNv" and "VendorKeysNv" in their own namespaces.
bool IsSecureBootStateVariable(const CHAR16* name, const EFI_GUID* guid);

// Seconds since 1970-01-01T00:00:00 of time (Nanosecond, TimeZone and
// Daylight are ignored).
//   EFI_SUCCESS            *seconds set
//   EFI_INVALID_PARAMETER  a field out of range (Year < 1970, Month outside
//                          1..12, Day outside 1..31, Hour > 23, Minute > 59,
//                          Second > 60); *seconds = 0
EFI_STATUS TimeToSeconds(const EFI_TIME& time, UINT64* seconds);
