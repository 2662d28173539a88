#include "board/setup_password.h"

#include <cstring>

#include "board/nv_lock_filter.h"
#include "board/secret_bytes.h"
#include "core/phases.h"
#include "core/smm_environment.h"
#include "core/ucs2.h"
#include "services/get_variable.h"
#include "services/firmware_set_variable.h"
#include "uefi/smm_system_table.h"

SetupPasswordState gSetupPassword;

// Forgets event handles and published flags without closing or removing anything, so
// WithdrawSetupPassword has to run first where events or table entries exist.
void ResetSetupPasswordState() { gSetupPassword = SetupPasswordState{}; }

namespace {

// Must equal the initial value of ProtectionSetting, because the hook tries to read the setting
// for as long as it sees this value.
constexpr UINT8 ProtectionUnread = 0xFF;
constexpr UINT16 FailLimit = 3;

bool IsPasswordName(const CHAR16* name, const EFI_GUID* guid, const CHAR16* expected) {
  return name != nullptr && guid != nullptr && GuidBytesEqual(guid, &PasswordVariableGuid) && Ucs2Equal(name, expected);
}
bool IsSubmission(const CHAR16* name, const EFI_GUID* guid) {
  return IsPasswordName(name, guid, u"$SETUPPASSWD") || IsPasswordName(name, guid, u"$SETUPPASSWDANY");
}
bool IsAdminInstall(const CHAR16* name, const EFI_GUID* guid) { return IsPasswordName(name, guid, u"$SETADMINPASSWD"); }
bool IsUserInstall(const CHAR16* name, const EFI_GUID* guid) { return IsPasswordName(name, guid, u"$SETUSERPASSWD"); }
// The store and the browser's saved copy of it.
bool IsPasswordStore(const CHAR16* name, const EFI_GUID* guid) {
  return name != nullptr && guid != nullptr &&
         ((GuidBytesEqual(guid, &PasswordStoreGuid) && Ucs2Equal(name, u"QELKIVSetup")) ||
          (GuidBytesEqual(guid, &SavedPasswordStoreGuid) && Ucs2Equal(name, u"SaveQELKIVSetup")));
}
bool IsMailbox(const CHAR16* name, const EFI_GUID* guid) {
  return name != nullptr && guid != nullptr && GuidBytesEqual(guid, &NvLockMailboxGuid) &&
         Ucs2Equal(name, u"NvLockMailbox");
}

// The password's byte count without one trailing terminator; false for a
// count the browser never sends (odd, or outside 6 to 40 bytes).
bool PasswordLength(const VOID* data, UINTN dataSize, UINTN* length) {
  if (data == nullptr || (dataSize & 1) != 0) return false;
  UINTN size = dataSize;
  if (size >= 2) {
    UINT16 last;
    std::memcpy(&last, static_cast<const UINT8*>(data) + size - 2, sizeof last);
    if (last == 0) size -= 2;
  }
  // The range applies after the terminator is dropped: 42 bytes ending in a zero unit count as 40
  // and pass, while 42 bytes without one are refused.
  if (size < PasswordMinSize || size > PasswordSlotSize) return false;
  *length = size;
  return true;
}

// The stored form of a password of length bytes: zero-padded to the slot,
// unit i XORed with the low 16 bits of i * ScrambleMultiplier.
void ScrambleInto(UINT8* form, const UINT8* padded) {
  // Runs over the whole slot, padding included, so that VerifySetupPassword can compare every byte
  // of a slot with a form built the same way.
  for (UINTN i = 0; i < PasswordMaxChars; ++i) {
    const UINT16 key = static_cast<UINT16>((i + 1) * ScrambleMultiplier);
    form[2 * i] = static_cast<UINT8>(padded[2 * i] ^ (key & 0xFF));
    form[2 * i + 1] = static_cast<UINT8>(padded[2 * i + 1] ^ (key >> 8));
  }
}

CHAR16 kPasswordStoreName[] = u"QELKIVSetup";

// Reads "QELKIVSetup" into the 81-byte buffer, without the runtime filter.
EFI_STATUS ReadPasswordStore(UINT8* buffer, UINT32* attributes, UINTN* size) {
  EFI_GUID guid = PasswordStoreGuid;
  *size = PasswordStoreReadSize;
  return GetStoredVariable(kPasswordStoreName, &guid, attributes, size, buffer);
}

constexpr UINT64 MailboxLocked = 1;

// In SMM the mailbox is the board's own write, inside the request that moved
// the lock. Never through the boot-time table: it lies outside SMRAM, and
// the OS converts its slots to its own virtual addresses at runtime. Outside
// SMM the write goes through the runtime services in use, which reach this
// driver through the boot-time half and this hook, which lets the driver's
// own mailbox writes pass.
EFI_STATUS WriteMailbox() {
  CHAR16 name[] = u"NvLockMailbox";
  EFI_GUID guid = NvLockMailboxGuid;
  UINT64 value = gSetupPassword.MailboxValue;
  if (gSmmEnv.Smst != nullptr)
    return FirmwareSetVariable(FirmwareWrite::BoardVariable, name, &guid, NvLockMailboxAttributes, sizeof value,
                               &value);
  EFI_RUNTIME_SERVICES* rt = gSmmEnv.RuntimeServices;
  if (rt == nullptr || rt->SetVariable == nullptr) return EFI_NOT_READY;
  gSetupPassword.OwnMailboxWrite = 1;
  const EFI_STATUS status = rt->SetVariable(name, &guid, NvLockMailboxAttributes, sizeof value, &value);
  gSetupPassword.OwnMailboxWrite = 0;
  return status;
}

// Only a volatile 8-byte mailbox with boot-service access alone is the
// boot-time side's: anything else under the name is not listened to. It can
// only switch the lock on: whoever writes the mailbox is not known to hold
// the password, and only a correct password lifts the lock.
void ReadBackMailbox() {
  CHAR16 name[] = u"NvLockMailbox";
  EFI_GUID guid = NvLockMailboxGuid;
  UINT64 value = 0;
  UINT32 attributes = 0;
  UINTN size = sizeof value;
  if (GetStoredVariable(name, &guid, &attributes, &size, &value) != EFI_SUCCESS) return;
  if (size != sizeof value || attributes != NvLockMailboxAttributes || value != MailboxLocked) return;
  gSetupPassword.MailboxValue = value;
  gSetupPassword.NvLocked = 1;
  gSetupPassword.Unlocked = PasswordMatch::NoneInstalled;
}

bool MailboxReadBackOn() { return gSetupPassword.Suspended == 0 && gSetupPassword.LockedAtRuntime == 0; }

// A write of the mailbox by anyone but this driver. Only boot-service
// access alone is the boot-time side's form; while the lock is on (as the
// stored mailbox may just have said), only "locked" may be written, since a
// mailbox that says otherwise would tell the boot-time side a lie.
HookVerdict CheckMailboxWrite(UINT32 attributes, UINTN dataSize, const VOID* data) {
  const HookVerdict denied = HookVerdict::Done(EFI_ACCESS_DENIED);
  if (attributes != NvLockMailboxAttributes) return denied;
  if (MailboxReadBackOn()) ReadBackMailbox();
  if (gSetupPassword.NvLocked == 0) return HookVerdict::PassOn();
  UINT64 value = 0;
  if (data == nullptr || dataSize != sizeof value) return denied;
  std::memcpy(&value, data, sizeof value);
  return value == MailboxLocked ? HookVerdict::PassOn() : denied;
}

// The protection byte, used only when the stored "Setup" reaches it; until
// then protection counts as on. Looked for only while start-up runs, so that
// a "Setup" a caller creates later cannot switch the protection off.
void ReadProtectionSetting() {
  if (AtRuntime() || gSetupPassword.ProtectionSettled != 0) return;
  UINT8 setup[BoardSetupSize] = {};
  CHAR16 name[] = u"Setup";
  EFI_GUID guid = BoardSetupGuid;
  UINTN size = sizeof setup;
  if (GetStoredVariable(name, &guid, nullptr, &size, setup) != EFI_SUCCESS) return;
  if (size <= ProtectionSettingOffset) return;
  gSetupPassword.ProtectionSetting = setup[ProtectionSettingOffset];
}

// Each entry has its own flag, so a later call installs just the one that failed before.
void PublishTables() {
  EFI_SMM_SYSTEM_TABLE2* smst = gSmmEnv.Smst;
  if (gSetupPassword.TablesAllowed == 0 || smst == nullptr || smst->SmmInstallConfigurationTable == nullptr) return;
  if (gSetupPassword.SuspendPublished == 0) {
    gSetupPassword.NvLockControlEntry = reinterpret_cast<UINT64>(&NvLockControl);
    EFI_GUID guid = NvLockControlTableGuid;
    if (!EFI_ERROR(smst->SmmInstallConfigurationTable(smst, &guid, &gSetupPassword.NvLockControlEntry,
                                                      sizeof gSetupPassword.NvLockControlEntry)))
      gSetupPassword.SuspendPublished = 1;
  }
  if (gSetupPassword.SwitchPublished == 0) {
    // The switch byte itself is handed over, the same one SetupPasswordHook tests before it
    // applies the filter.
    EFI_GUID guid = ProtectionSwitchTableGuid;
    if (!EFI_ERROR(smst->SmmInstallConfigurationTable(smst, &guid, &gSetupPassword.ProtectionSwitch,
                                                      sizeof gSetupPassword.ProtectionSwitch)))
      gSetupPassword.SwitchPublished = 1;
  }
}

}  // namespace

// The remembered match goes too, so after relocking an administrator has to submit the password
// again before replacing it.
EFI_STATUS NvLockOn() {
  gSetupPassword.NvLocked = 1;
  gSetupPassword.MailboxValue = 1;
  gSetupPassword.Unlocked = PasswordMatch::NoneInstalled;
  return WriteMailbox();
}

// The mailbox has to follow the flag, since the next ReadBackMailbox would otherwise restore the
// old lock state. Unlocked is left to the caller.
EFI_STATUS NvLockOff() {
  gSetupPassword.NvLocked = 0;
  gSetupPassword.MailboxValue = 0;
  return WriteMailbox();
}

// The argument means enabled and the field means suspended, hence the inversion. NvLocked is
// untouched, so a lock that is still on takes effect again when the filter resumes.
EFI_STATUS EFIAPI NvLockControl(UINT8 value) {
  gSetupPassword.Suspended = value == 0 ? 1 : 0;
  return EFI_SUCCESS;
}

PasswordMatch VerifySetupPassword(const VOID* data, UINTN dataSize) {
  SecretBuffer<PasswordStoreReadSize> store;
  UINTN storeSize = 0;
  const EFI_STATUS read = ReadPasswordStore(store.data(), nullptr, &storeSize);
  if (read == EFI_NOT_FOUND) return PasswordMatch::NoneInstalled;
  // Anything but a readable store with both slots is no ground to unlock.
  if (read != EFI_SUCCESS || storeSize < AdminSlotOffset + PasswordSlotSize) return PasswordMatch::NoMatch;
  const UINT8* user = store.data() + UserSlotOffset;
  const UINT8* admin = store.data() + AdminSlotOffset;
  const bool userEmpty = ConstantTimeAllZero(user, PasswordSlotSize);
  const bool adminEmpty = ConstantTimeAllZero(admin, PasswordSlotSize);
  if (userEmpty && adminEmpty) return PasswordMatch::NoneInstalled;

  UINTN length = 0;
  if (!PasswordLength(data, dataSize, &length)) return PasswordMatch::NoMatch;
  SecretBuffer<PasswordSlotSize> padded;
  SecretBuffer<PasswordSlotSize> form;
  std::memcpy(padded.data(), data, length);
  ScrambleInto(form.data(), padded.data());
  // Only the stored form of the submission is compared: a slot's own bytes
  // sent as the password are not the password. Both comparisons run
  // whatever the first one found.
  const bool adminForm = ConstantTimeEqual(form.data(), admin, PasswordSlotSize);
  const bool userForm = ConstantTimeEqual(form.data(), user, PasswordSlotSize);
  const bool adminMatch = (!adminEmpty) & adminForm;
  const bool userMatch = (!userEmpty) & userForm;
  if (adminMatch) return PasswordMatch::Admin;
  if (userMatch) return PasswordMatch::User;
  return PasswordMatch::NoMatch;
}

EFI_STATUS StoreSetupPassword(bool admin, const VOID* data, UINTN dataSize) {
  SecretBuffer<PasswordStoreReadSize> store;
  UINT32 attributes = 0;
  UINTN storeSize = 0;
  EFI_STATUS status = ReadPasswordStore(store.data(), &attributes, &storeSize);
  if (EFI_ERROR(status)) return status;
  // Written back at the size read: a shorter store would silently drop the slot.
  if (storeSize < AdminSlotOffset + PasswordSlotSize) return EFI_BAD_BUFFER_SIZE;
  UINT8* slot = store.data() + (admin ? AdminSlotOffset : UserSlotOffset);
  if (admin && gSetupPassword.Unlocked != PasswordMatch::Admin && !ConstantTimeAllZero(slot, PasswordSlotSize))
    return EFI_SECURITY_VIOLATION;
  SecretBuffer<PasswordSlotSize> padded;
  std::memcpy(padded.data(), data, dataSize);
  ScrambleInto(slot, padded.data());
  EFI_GUID guid = PasswordStoreGuid;
  status = FirmwareSetVariable(FirmwareWrite::BoardVariable, kPasswordStoreName, &guid, attributes, storeSize,
                               store.data());
  if (!EFI_ERROR(status) && admin) gSetupPassword.Unlocked = PasswordMatch::Admin;
  return status;
}

namespace {

EFI_STATUS ServeSubmission(UINTN dataSize, const VOID* data) {
  if (gSetupPassword.FailCount >= FailLimit) return EFI_ACCESS_DENIED;
  const PasswordMatch match = VerifySetupPassword(data, dataSize);
  switch (match) {
    case PasswordMatch::NoneInstalled:
      if (data != nullptr && dataSize == EmptyPasswordToken.size() &&
          ConstantTimeEqual(data, EmptyPasswordToken.data(), EmptyPasswordToken.size())) {
        NvLockOff();
        gSetupPassword.FailCount = 0;
        gSetupPassword.Unlocked = PasswordMatch::NoneInstalled;
        return STATUS_PASSWORD_SERVED;
      }
      NvLockOn();
      return EFI_NOT_READY;
    case PasswordMatch::User:
    case PasswordMatch::Admin:
      NvLockOff();
      gSetupPassword.FailCount = 0;
      gSetupPassword.Unlocked = match;
      return STATUS_PASSWORD_SERVED;
    case PasswordMatch::NoMatch:
      break;
  }
  // Counted while locked. The failure that switches the lock on is not, and
  // leaves the count as it is: only a correct password clears it, so
  // whatever lifted the lock otherwise gains no fresh guesses.
  if (gSetupPassword.NvLocked != 0) ++gSetupPassword.FailCount;
  NvLockOn();
  return EFI_SECURITY_VIOLATION;
}

}  // namespace

HookVerdict PasswordEntryHook(const CHAR16* name, const EFI_GUID* guid, UINTN dataSize, const VOID* data) {
  if (!IsSubmission(name, guid)) return HookVerdict::PassOn();
  return HookVerdict::Done(ServeSubmission(dataSize, data));
}

HookVerdict SetupPasswordHook(const CheckedRequest& request, const RequestWriter&) {
  CHAR16* name = request.Name();
  EFI_GUID* guid = request.Guid();
  const UINTN dataSize = request.DataSize();
  const VOID* data = request.Data();
  const auto done = [](EFI_STATUS status) { return HookVerdict::Done(status); };
  if (gSetupPassword.ProtectionSetting == ProtectionUnread) ReadProtectionSetting();
  const bool install = IsAdminInstall(name, guid) || IsUserInstall(name, guid);
  if (gSetupPassword.ProtectionSetting == 0)
    return install || IsSubmission(name, guid) ? done(EFI_NOT_STARTED) : HookVerdict::PassOn();

  // Protection is on from here (unread counts as on). The mailbox is the
  // boot-time side's, written with boot-service access alone; a copy with
  // other attributes would be one nobody reads back, or a forged one.
  if (IsMailbox(name, guid))
    return gSetupPassword.OwnMailboxWrite != 0 ? HookVerdict::PassOn()
                                               : CheckMailboxWrite(request.Attributes(), dataSize, data);

  if (gSmmEnv.Smst == nullptr) {
    // The boot-time notifications are for a build that runs outside SMM:
    // in SMM their routines would be SMRAM code nothing outside may call.
    RegisterNvLockNotifications();
  } else {
    if (gSetupPassword.LockedAtRuntime == 0 && AtRuntime()) {
      NvLockOn();
      gSetupPassword.LockedAtRuntime = 1;
    }
    PublishTables();
  }
  if (MailboxReadBackOn()) ReadBackMailbox();

  // The store belongs to the setup browser, which runs before the OS: from
  // runtime on nobody writes it through the services, armed lock or not (an
  // administrator slot of the OS's choosing would be its password at the
  // next boot). The password requests, which check first, still write it.
  if (AtRuntime() && IsPasswordStore(name, guid)) return done(EFI_WRITE_PROTECTED);

  const HookVerdict entry = PasswordEntryHook(name, guid, dataSize, data);
  if (!entry.PassesOn()) return entry;

  if (install) {
    if (gSetupPassword.NvLocked != 0) return done(EFI_SECURITY_VIOLATION);
    UINTN length = 0;
    if (!PasswordLength(data, dataSize, &length)) return done(EFI_INVALID_PARAMETER);
    const EFI_STATUS stored = StoreSetupPassword(IsAdminInstall(name, guid), data, length);
    return done(EFI_ERROR(stored) ? stored : STATUS_PASSWORD_SERVED);
  }

  if (gSetupPassword.ProtectionSwitch != 0 && gSetupPassword.NvLocked != 0 && gSetupPassword.Suspended == 0 &&
      NvLockEnabled() && EFI_ERROR(NvLockFilter(name, guid, request.Attributes(), dataSize, data)))
    return done(EFI_SECURITY_VIOLATION);
  return HookVerdict::PassOn();
}

void SettleProtectionSetting() {
  if (gSetupPassword.ProtectionSetting == ProtectionUnread) ReadProtectionSetting();
  gSetupPassword.ProtectionSettled = 1;
}

void PublishNvLockTables() {
  gSetupPassword.TablesAllowed = 1;
  PublishTables();
}

void WithdrawSetupPassword() {
  if (EFI_SMM_SYSTEM_TABLE2* smst = gSmmEnv.Smst; smst != nullptr && smst->SmmInstallConfigurationTable != nullptr) {
    // Installing a null table under a GUID removes its entry; the flags limit this to entries this
    // driver put there.
    if (gSetupPassword.SuspendPublished != 0) {
      EFI_GUID guid = NvLockControlTableGuid;
      smst->SmmInstallConfigurationTable(smst, &guid, nullptr, 0);
    }
    if (gSetupPassword.SwitchPublished != 0) {
      EFI_GUID guid = ProtectionSwitchTableGuid;
      smst->SmmInstallConfigurationTable(smst, &guid, nullptr, 0);
    }
  }
  gSetupPassword.SuspendPublished = 0;
  gSetupPassword.SwitchPublished = 0;
  gSetupPassword.TablesAllowed = 0;
  EFI_BOOT_SERVICES* bs = gSmmEnv.BootServices;
  for (EFI_EVENT& event : gSetupPassword.Events) {
    if (event != nullptr && bs != nullptr && bs->CloseEvent != nullptr) bs->CloseEvent(event);
    event = nullptr;
  }
  gSetupPassword.DxeNotifiesRegistered = 0;
}

// --- Boot-time notifications -------------------------------------------------------

VOID EFIAPI OnNvLockOnProtocol(EFI_EVENT, VOID*) { NvLockOn(); }

VOID EFIAPI OnNvLockCheckProtocol(EFI_EVENT, VOID*) {
  // Lets the hook read the mailbox again, and lock afresh at its next call at runtime.
  gSetupPassword.LockedAtRuntime = 0;
  SecretBuffer<PasswordStoreReadSize> store;
  UINTN size = 0;
  if (ReadPasswordStore(store.data(), nullptr, &size) != EFI_SUCCESS ||
      ConstantTimeAllZero(store.data(), AdminSlotOffset + PasswordSlotSize))
    NvLockOff();
}

VOID EFIAPI OnNvLockOffProtocol(EFI_EVENT, VOID*) {
  gSetupPassword.LockedAtRuntime = 0;
  NvLockOff();
}

EFI_STATUS RegisterNvLockNotifications() {
  if (gSetupPassword.DxeNotifiesRegistered != 0) return EFI_SUCCESS;
  EFI_BOOT_SERVICES* bs = gSmmEnv.BootServices;
  if (bs == nullptr || bs->CreateEvent == nullptr || bs->RegisterProtocolNotify == nullptr) return EFI_NOT_READY;

  // A submission stored by older firmware would sit in the store with the
  // password in it.
  CHAR16 stale[] = u"$SETUPPASSWD";
  EFI_GUID passwordGuid = PasswordVariableGuid;
  UINTN size = 0;
  const EFI_STATUS found = GetStoredVariable(stale, &passwordGuid, nullptr, &size, nullptr);
  if (found == EFI_SUCCESS || found == EFI_BUFFER_TOO_SMALL)
    FirmwareSetVariable(FirmwareWrite::BoardVariable, stale, &passwordGuid, 0, 0, nullptr);

  struct Notification {
    const EFI_GUID* Protocol;
    EFI_EVENT_NOTIFY Notify;
  };
  const Notification notifications[3] = {{&NvLockOnProtocolGuid, OnNvLockOnProtocol},
                                         {&NvLockCheckProtocolGuid, OnNvLockCheckProtocol},
                                         {&NvLockOffProtocolGuid, OnNvLockOffProtocol}};
  for (UINTN i = 0; i < 3; ++i) {
    if (gSetupPassword.Events[i] == nullptr) {
      EFI_STATUS status = bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, notifications[i].Notify, nullptr,
                                          &gSetupPassword.Events[i]);
      if (EFI_ERROR(status)) return status;
      EFI_GUID protocol = *notifications[i].Protocol;
      status = bs->RegisterProtocolNotify(&protocol, gSetupPassword.Events[i], &gSetupPassword.Registrations[i]);
      if (EFI_ERROR(status)) return status;
    }
  }
  gSetupPassword.DxeNotifiesRegistered = 1;
  return EFI_SUCCESS;
}
