#include "auth/secure_boot_variables.h"

#include "core/ucs2.h"
#include "uefi/image_authentication.h"

namespace {

bool IsLeap(UINT32 year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

bool IsUpperHexDigit(CHAR16 c) { return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'); }

bool InGlobalNamespace(const EFI_GUID* guid) { return GuidBytesEqual(guid, &EfiGlobalVariableGuid); }

// "OsRecovery" followed by exactly four upper-case hexadecimal digits.
bool IsOsRecoveryEntry(const CHAR16* name) {
  static constexpr CHAR16 Prefix[] = u"OsRecovery";
  constexpr UINTN PrefixChars = sizeof Prefix / sizeof(CHAR16) - 1;
  // A shorter name already mismatches at its terminator, so nothing behind it is read.
  for (UINTN i = 0; i < PrefixChars; ++i)
    if (CharAt(name, i) != Prefix[i]) return false;
  for (UINTN i = PrefixChars; i < PrefixChars + 4; ++i)
    if (!IsUpperHexDigit(CharAt(name, i))) return false;
  // "OsRecovery00A1" passes; "OsRecovery00a1" and "OsRecovery00A12" do not.
  return CharAt(name, PrefixChars + 4) == 0;
}

// Read-only in the global namespace, in this order.
constexpr const CHAR16* StateGlobalNames[] = {
    u"SetupMode", u"SecureBoot",  u"AuditMode",  u"DeployedMode", u"VendorKeys", u"SignatureSupport",
    u"dbDefault", u"dbxDefault", u"dbtDefault", u"dbrDefault",   u"PKDefault",  u"KEKDefault"};

}  // namespace

bool IsSecureBootStateVariable(const CHAR16* name, const EFI_GUID* guid) {
  if (InGlobalNamespace(guid)) {
    for (const CHAR16* n : StateGlobalNames)
      if (Ucs2Equal(name, n)) return true;
    return false;
  }
  return (GuidBytesEqual(guid, &DeploymentModeGuid) && Ucs2Equal(name, u"DeploymentModeNv")) ||
         (GuidBytesEqual(guid, &VendorKeysNvGuid) && Ucs2Equal(name, u"VendorKeysNv"));
}

SecureBootClass SecureBootVariableClass(const CHAR16* name, const EFI_GUID* guid) {
  // The GUID alone decides here, so even a "PK" in this namespace counts as a database.
  if (GuidBytesEqual(guid, &ImageSecurityDatabaseGuid)) return SecureBootClass::ImageSecurityDatabase;
  if (InGlobalNamespace(guid)) {
    if (Ucs2Equal(name, u"PK")) return SecureBootClass::PlatformKey;
    if (Ucs2Equal(name, u"KEK")) return SecureBootClass::KeyExchangeKey;
    if (Ucs2Equal(name, u"OsRecoveryOrder")) return SecureBootClass::OsRecovery;
  }
  if (IsOsRecoveryEntry(name)) return SecureBootClass::OsRecovery;
  return SecureBootClass::Private;
}

EFI_STATUS TimeToSeconds(const EFI_TIME& time, UINT64* seconds) {
  *seconds = 0;
  // The month check also keeps the table index below in range. Second 60 admits a leap second,
  // which yields the same value as second 0 of the next minute.
  if (time.Year < 1970 || time.Month < 1 || time.Month > 12 || time.Day < 1 || time.Day > 31 || time.Hour > 23 ||
      time.Minute > 59 || time.Second > 60)
    return EFI_INVALID_PARAMETER;
  static constexpr UINT16 DaysBefore[2][12] = {{0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334},
                                               {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335}};
  UINT64 days = 0;
  for (UINT32 year = 1970; year < time.Year; ++year) days += IsLeap(year) ? 366 : 365;
  // 2024-03-01: 19723 days up to the year, plus 60 from the leap row, plus 0, gives 19783.
  days += DaysBefore[IsLeap(time.Year) ? 1 : 0][time.Month - 1] + (time.Day - 1u);
  *seconds = days * 86400 + time.Hour * 3600ull + time.Minute * 60ull + time.Second;
  return EFI_SUCCESS;
}
