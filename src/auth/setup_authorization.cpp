#include "auth/setup_authorization.h"

#include <cstring>

#include "core/phases.h"
#include "store/nvar_record.h"
#include "store/locate_variable.h"
#include "store/store_table.h"

SetupAuthorizationState gSetupAuth;

void ResetSetupAuthorizationState() { gSetupAuth = SetupAuthorizationState{}; }

// Only the pointers are kept, so both arrays must outlive every later query.
void SetSetupPredicates(const SETUP_PREDICATE* access, const SETUP_PREDICATE* secureBoot) {
  gSetupAuth.AccessPredicates = access;
  gSetupAuth.SecureBootPredicates = secureBoot;
}

bool AnyPredicateHolds(const SETUP_PREDICATE* list) {
  if (list == nullptr) return false;
  for (; *list != nullptr; ++list)
    if ((*list)()) return true;
  return false;
}

EFI_STATUS RefreshSecureBootSetupCache() {
  if (!PreBootPhase()) return EFI_SUCCESS;
  static constexpr CHAR16 Name[] = u"SecureBootSetup";
  const EFI_GUID guid = SecureBootSetupGuid;
  UINTN nameSize = 0;
  UINT8* head = nullptr;
  UINT8* chainEnd = nullptr;
  VariableStore* store = nullptr;
  if (!LocateVariable(Name, &guid, &nameSize, &head, &chainEnd, &store, nullptr, nullptr, nullptr))
    return EFI_NOT_FOUND;
  if (RuntimeOnly() && (RecordFlags(head) & RuntimeAccess) == 0) return EFI_NOT_FOUND;
  UINT8 buffer[SecureBootSetupSize];
  UINTN size = sizeof buffer;
  const EFI_STATUS status = ReadRecordData(chainEnd, nameSize, nullptr, &size, buffer, store);
  if (EFI_ERROR(status)) return status;
  std::memcpy(gSetupAuth.SecureBootSetupCache, buffer, size);
  return EFI_SUCCESS;
}

bool IsSetupAuthorized() {
  if (!PreBootPhase()) return false;
  RefreshSecureBootSetupCache();
  if (!AnyPredicateHolds(gSetupAuth.AccessPredicates)) return false;
  if (AnyPredicateHolds(gSetupAuth.SecureBootPredicates)) return true;
  return gSetupAuth.SecureBootSetupCache[1] == 1;
}
