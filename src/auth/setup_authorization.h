// Whether the platform's own setup may manage Secure Boot keys without
// signatures right now: only during the pre-boot phase, only while one of
// the board's setup-access predicates holds, and then when the setup's
// "SecureBootSetup" settings allow it. The board's predicates are handed in
// at start-up, so this layer never includes the board's code.
#pragma once

#include "uefi/guid.h"
#include "uefi/status.h"

inline constexpr EFI_GUID SecureBootSetupGuid = MakeGuid("7B59104A-C00D-4158-87FF-F04D6396A915");
inline constexpr UINTN SecureBootSetupSize = 7;

// A predicate without arguments; lists of them end with an empty slot.
using SETUP_PREDICATE = bool (*)();

struct SetupAuthorizationState {
  // A copy of "SecureBootSetup"; only byte 1 (keys may be managed) is read.
  UINT8 SecureBootSetupCache[SecureBootSetupSize] = {0x00, 0x01, 0x01, 0x01, 0x04, 0x04, 0x04};
  const SETUP_PREDICATE* AccessPredicates = nullptr;       // none until start-up hands them in
  const SETUP_PREDICATE* SecureBootPredicates = nullptr;
};
extern SetupAuthorizationState gSetupAuth;
void ResetSetupAuthorizationState();

// Start-up: the board's two predicate lists (either may be null: no predicate).
void SetSetupPredicates(const SETUP_PREDICATE* access, const SETUP_PREDICATE* secureBoot);

// Whether any predicate of the list answers true (asked in order, up to the first true).
bool AnyPredicateHolds(const SETUP_PREDICATE* list);

// During the pre-boot phase: reads "SecureBootSetup" (7 bytes at most) into
// the cache, the way the GetVariable core reads, without hooks. After it:
// nothing is read.
//   EFI_SUCCESS            read (or nothing to read after the pre-boot phase)
//   EFI_NOT_FOUND          the variable does not exist; the cache is unchanged
//   EFI_BUFFER_TOO_SMALL   it is larger than 7 bytes; the cache is unchanged
//   other                  its data could not be read; the cache is unchanged
EFI_STATUS RefreshSecureBootSetupCache();

// True only during the pre-boot phase, with a setup-access predicate true,
// and then when a Secure Boot setup predicate holds or the cache's byte 1 is 1.
bool IsSetupAuthorized();
