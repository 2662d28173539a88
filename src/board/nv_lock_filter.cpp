#include "board/nv_lock_filter.h"

#include <cstring>

#include "board/board_settings.h"
#include "core/ucs2.h"
#include "flash/reclaim.h"
#include "services/get_variable.h"
#include "services/set_variable_checks.h"
#include "uefi/attributes.h"

namespace {

constexpr EFI_GUID kMonotonicCounterGuid = MakeGuid("01368881-C4AD-4B1D-B631-D57A8EC8DB6B");
constexpr EFI_GUID kMorGuid = MakeGuid("E20939BE-32D4-41BE-A150-897F85D49829");
constexpr EFI_GUID kMorLockGuid = MakeGuid("BB983CCF-151D-40E1-A07B-4A17BE168292");

bool IsSecureBootKey(const CHAR16* name, const EFI_GUID* guid) {
  if (GuidBytesEqual(guid, &GlobalVariableGuid)) return Ucs2Equal(name, u"PK") || Ucs2Equal(name, u"KEK");
  if (GuidBytesEqual(guid, &ImageSecurityDatabaseGuid)) return Ucs2Equal(name, u"db") || Ucs2Equal(name, u"dbx");
  return false;
}

bool StoredAsTimeBased(CHAR16* name, EFI_GUID* guid) {
  UINT32 attributes = 0;
  UINTN size = 0;
  // Asks with no buffer: a variable that holds data answers EFI_BUFFER_TOO_SMALL, which proves its
  // existence as well as EFI_SUCCESS does.
  const EFI_STATUS status = GetStoredVariable(name, guid, &attributes, &size, nullptr);
  return (status == EFI_SUCCESS || status == EFI_BUFFER_TOO_SMALL) &&
         (attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) != 0;
}

EFI_STATUS CheckCounter(CHAR16* name, EFI_GUID* guid, UINTN dataSize, const VOID* data) {
  if (dataSize != sizeof(UINT32) || data == nullptr) return EFI_WRITE_PROTECTED;
  UINT32 current = 0;
  UINTN size = sizeof current;
  if (GetStoredVariable(name, guid, nullptr, &size, &current) != EFI_SUCCESS || size != sizeof current)
    return EFI_DEVICE_ERROR;
  UINT32 next;
  std::memcpy(&next, data, sizeof next);
  // The sum is cut to 32 bits, so 41 may only become 42 and 0xFFFFFFFF may only become 0.
  return next == static_cast<UINT32>(current + 1) ? EFI_SUCCESS : EFI_WRITE_PROTECTED;
}

}  // namespace

EFI_STATUS NvLockFilter(CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN dataSize, const VOID* data) {
  if (name == nullptr || guid == nullptr) return EFI_WRITE_PROTECTED;
  if ((attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) != 0)
    return IsSecureBootKey(name, guid) || StoredAsTimeBased(name, guid) ? EFI_SUCCESS : EFI_WRITE_PROTECTED;
  if (GuidBytesEqual(guid, &kMonotonicCounterGuid) && Ucs2Equal(name, u"MonotonicCounter"))
    return CheckCounter(name, guid, dataSize, data);
  if (GuidBytesEqual(guid, &kMorGuid) || GuidBytesEqual(guid, &kMorLockGuid)) return EFI_SUCCESS;
  // Deleting or rewriting the password store would make "no password
  // installed" of it, and the empty token would then unlock.
  if (GuidBytesEqual(guid, &PasswordStoreGuid) && Ucs2Equal(name, u"QELKIVSetup")) return EFI_WRITE_PROTECTED;
  // Nor may "Setup" change: its protection byte switches the passwords and
  // the lock off from the next boot on.
  if (GuidBytesEqual(guid, &BoardSetupGuid) && Ucs2Equal(name, u"Setup")) return EFI_WRITE_PROTECTED;
  if (AnyHookAccepts(ReclaimKeepHooks, name, guid)) return EFI_WRITE_PROTECTED;
  return EFI_SUCCESS;
}
