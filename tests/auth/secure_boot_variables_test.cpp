// The class of a variable in the key hierarchy and the time stamps of
// time-based descriptors.
#include <gtest/gtest.h>

#include "auth/secure_boot_variables.h"
#include "uefi/image_authentication.h"

namespace {

// Matches neither of the two GUIDs the rules know, so rows using it show which names count under a
// foreign GUID.
constexpr EFI_GUID kVendor = MakeGuid("0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0");

TEST(SecureBootVariableClassTest, FirstMatchingRuleDecides) {
  // The GUID rule comes first: under the image security GUID even PK is a database. PK, KEK and
  // OsRecoveryOrder count only under the global GUID, while OsRecovery with a number counts under
  // the vendor GUID too. The number must be exactly four hex digits in upper case, so fff0, 001
  // and 00012 all fall through to Private.
  const struct {
    const char16_t* Name;
    EFI_GUID Guid;
    SecureBootClass Expected;
  } cases[] = {
      {u"db", ImageSecurityDatabaseGuid, SecureBootClass::ImageSecurityDatabase},
      {u"PK", ImageSecurityDatabaseGuid, SecureBootClass::ImageSecurityDatabase},
      {u"anything", ImageSecurityDatabaseGuid, SecureBootClass::ImageSecurityDatabase},
      {u"PK", EfiGlobalVariableGuid, SecureBootClass::PlatformKey},
      {u"KEK", EfiGlobalVariableGuid, SecureBootClass::KeyExchangeKey},
      {u"PK", kVendor, SecureBootClass::Private},
      {u"PKx", EfiGlobalVariableGuid, SecureBootClass::Private},
      {u"OsRecoveryOrder", EfiGlobalVariableGuid, SecureBootClass::OsRecovery},
      {u"OsRecoveryOrder", kVendor, SecureBootClass::Private},
      {u"OsRecovery0001", kVendor, SecureBootClass::OsRecovery},
      {u"OsRecoveryFFFF", EfiGlobalVariableGuid, SecureBootClass::OsRecovery},
      {u"OsRecoveryfff0", kVendor, SecureBootClass::Private},
      {u"OsRecovery001", kVendor, SecureBootClass::Private},
      {u"OsRecovery00012", kVendor, SecureBootClass::Private},
      {u"OsRecovery", kVendor, SecureBootClass::Private},
  };
  for (const auto& c : cases) {
    // Narrows the name one character at a time, which is enough because the names are plain ASCII.
    SCOPED_TRACE(std::string(c.Name, c.Name + std::char_traits<char16_t>::length(c.Name)).c_str());
    EXPECT_EQ(SecureBootVariableClass(reinterpret_cast<const CHAR16*>(c.Name), &c.Guid), c.Expected);
  }
}

TEST(TimeToSecondsTest, GregorianSecondsAndRangeChecks) {
  // 2000-02-29 is 30 * 365 days, 7 leap days and 59 days into the year, so 11016 days of 86400
  // seconds, or 951782400. Second 60 is accepted and runs into the next day: the 2016 row equals
  // 2017-01-01 00:00:00. Second 61 is refused, as is any year before 1970.
  const struct {
    UINT16 Year;
    UINT8 Month, Day, Hour, Minute, Second;
    EFI_STATUS Status;
    UINT64 Seconds;
  } cases[] = {
      {1970, 1, 1, 0, 0, 0, EFI_SUCCESS, 0},
      {2000, 2, 29, 0, 0, 0, EFI_SUCCESS, 951782400},
      {2024, 1, 2, 3, 4, 5, EFI_SUCCESS, 1704164645},
      {2100, 3, 1, 0, 0, 0, EFI_SUCCESS, 4107542400},  // 2100 is not a leap year
      {2016, 12, 31, 23, 59, 60, EFI_SUCCESS, 1483228800},
      {1969, 12, 31, 23, 59, 59, EFI_INVALID_PARAMETER, 0},
      {2024, 13, 1, 0, 0, 0, EFI_INVALID_PARAMETER, 0},
      {2024, 0, 1, 0, 0, 0, EFI_INVALID_PARAMETER, 0},
      {2024, 1, 0, 0, 0, 0, EFI_INVALID_PARAMETER, 0},
      {2024, 1, 32, 0, 0, 0, EFI_INVALID_PARAMETER, 0},
      {2024, 1, 1, 24, 0, 0, EFI_INVALID_PARAMETER, 0},
      {2024, 1, 1, 0, 60, 0, EFI_INVALID_PARAMETER, 0},
      {2024, 1, 1, 0, 0, 61, EFI_INVALID_PARAMETER, 0},
  };
  for (const auto& c : cases) {
    // The casts make the month and day print as numbers; a UINT8 would be streamed as a character.
    SCOPED_TRACE(testing::Message() << c.Year << "-" << int(c.Month) << "-" << int(c.Day));
    EFI_TIME t{};
    t.Year = c.Year;
    t.Month = c.Month;
    t.Day = c.Day;
    t.Hour = c.Hour;
    t.Minute = c.Minute;
    t.Second = c.Second;
    t.Nanosecond = 999;  // ignored
    // A value no row expects. The refused rows expect 0, so the function has to write the result
    // on failure too, not just leave it alone.
    UINT64 seconds = 77;
    EXPECT_EQ(TimeToSeconds(t, &seconds), c.Status);
    EXPECT_EQ(seconds, c.Seconds);
  }
}

}  // namespace
