// The board's setup passwords and the NV lock: the first SetVariable hook
// serves the browser's password requests (written as four command
// variables, never stored), keeps the lock state, mirrors it in the volatile
// "NvLockMailbox" for the boot-time side, and, while the lock is on and armed,
// refuses writes to the protected variables (NvLockFilter).
#pragma once

#include "board/board_settings.h"
#include "services/set_variable_request.h"
#include "uefi/status.h"
#include "uefi/system_table.h"

// Which password a submission matched; remembered until the lock goes on
// again, because only an administrator may replace the administrator's.
enum class PasswordMatch : UINT8 { NoneInstalled = 0, User = 1, Admin = 2, NoMatch = 3 };

struct SetupPasswordState {
  UINT8 ProtectionSetting = 0xFF;  // the "Setup" byte: 0xFF not read yet, 0 off, other on
  UINT8 ProtectionSettled = 0;     // start-up ended: "Setup" is no longer looked for
  UINT8 ProtectionSwitch = 1;      // published; the filter applies only while non-zero
  UINT8 NvLocked = 0;
  UINT64 MailboxValue = 0;         // what "NvLockMailbox" is written from and read into
  UINT8 LockedAtRuntime = 0;       // locked by the first hook call at runtime; no read-back since
  UINT8 Suspended = 0;             // NvLockControl(0): filter and read-back suspended
  UINT16 FailCount = 0;            // failed checks while locked; 3 ends submissions for the boot
  UINT8 SuspendPublished = 0;
  UINT8 SwitchPublished = 0;
  UINT8 DxeNotifiesRegistered = 0;
  UINT8 TablesAllowed = 0;  // start-up succeeded: the table entries may lead into the driver
  UINT8 OwnMailboxWrite = 0;  // NvLockOn or NvLockOff is writing "NvLockMailbox"
  // The level the last successful check unlocked with (NoneInstalled also
  // while no check succeeded since the lock last went on).
  PasswordMatch Unlocked = PasswordMatch::NoneInstalled;
  UINT64 NvLockControlEntry = 0;  // the 8-byte table entry: NvLockControl's address
  EFI_EVENT Events[3] = {};
  VOID* Registrations[3] = {};
};
extern SetupPasswordState gSetupPassword;
void ResetSetupPasswordState();

// The first SetVariable hook. Passes the request on when it is not handled
// here (the write goes on); otherwise done with:
//   STATUS_PASSWORD_SERVED  a password request was served (nothing stored)
//   EFI_NOT_STARTED         a password request while protection is off
//   EFI_ACCESS_DENIED       a mailbox write with attributes other than exactly
//                           boot-service access, or of anything but "locked"
//                           while the lock is on; a submission after 3 failures
//   EFI_NOT_READY           a submission other than EmptyPasswordToken while
//                           no password is installed (the lock goes on)
//   EFI_SECURITY_VIOLATION  a wrong or malformed submission (the lock goes
//                           on); an installation while locked, or of the
//                           administrator password without an administrator
//                           match while one is installed; a write the NV
//                           lock filter refuses
//   EFI_WRITE_PROTECTED     "QELKIVSetup" or "SaveQELKIVSetup" written at runtime
//   EFI_INVALID_PARAMETER   an installation of fewer than 3 or more than 20
//                           characters (or of an odd byte count)
//   other                   reading or writing "QELKIVSetup" for an installation failed
HookVerdict SetupPasswordHook(const CheckedRequest& request, const RequestWriter& writer);

// Submissions ("$SETUPPASSWD", "$SETUPPASSWDANY"), done with the statuses of
// SetupPasswordHook for submissions; every other write is passed on.
HookVerdict PasswordEntryHook(const CHAR16* name, const EFI_GUID* guid, UINTN dataSize, const VOID* data);

// Checks a submission against "QELKIVSetup", read without the runtime filter.
// NoneInstalled only when the store does not exist or both slots are empty;
// any other read failure, or a store too short for both slots, is NoMatch.
// A slot matches only the password whose stored form it holds, never its
// own bytes; an empty slot never matches. Every comparison covers all 40
// bytes of both slots, whatever matches.
PasswordMatch VerifySetupPassword(const VOID* data, UINTN dataSize);

// Puts the stored form of the password (dataSize bytes, terminator dropped,
// 6 to 40) into the administrator's slot (admin) or the user's.
//   EFI_SUCCESS             written back as the board's own write, every
//                           request check included (FirmwareSetVariable)
//   EFI_SECURITY_VIOLATION  admin, while an administrator password is
//                           installed and the lock was not lifted by it
//   EFI_BAD_BUFFER_SIZE     the stored "QELKIVSetup" is too short for both slots
//   other                   the read or the write of "QELKIVSetup" failed
EFI_STATUS StoreSetupPassword(bool admin, const VOID* data, UINTN dataSize);

// Set the lock state and write "NvLockMailbox" (8 bytes, attributes 2)
// as the board's own write in SMM (FirmwareSetVariable), through the
// boot-time runtime services outside it.
//   EFI_SUCCESS  written
//   other        the write's error; the state in memory is changed all the same
EFI_STATUS NvLockOn();
EFI_STATUS NvLockOff();

// Found by other SMM drivers in the SMM configuration table: 0 suspends the
// filter and the mailbox read-back, any other value resumes them.
//   EFI_SUCCESS  always
EFI_STATUS EFIAPI NvLockControl(UINT8 value);

// Outside SMM only (the hook calls it when there is no SMM system table):
// registers the three boot-services protocol notifications that drive the
// lock during boot, and deletes a "$SETUPPASSWD" left stored by older firmware.
//   EFI_SUCCESS    registered (or already)
//   EFI_NOT_READY  no boot services
//   other          creating an event or registering it failed
EFI_STATUS RegisterNvLockNotifications();

// Start-up succeeded: publishes the two SMM configuration-table entries
// (the hook retries an entry that could not be installed). Until then the
// hook publishes nothing, so a failed start-up leaves no entry behind.
void PublishNvLockTables();

// The end of start-up: the protection setting is what the store holds now.
// A "Setup" that is still missing (or too short) leaves protection on for the
// rest of the boot; one created or rewritten later counts from the next boot,
// so that no caller can switch protection off by coming first.
void SettleProtectionSetting();

// A failed start-up: closes the three events and removes the table entries.
void WithdrawSetupPassword();

// The notify functions of those protocols.
VOID EFIAPI OnNvLockOnProtocol(EFI_EVENT event, VOID* context);
VOID EFIAPI OnNvLockCheckProtocol(EFI_EVENT event, VOID* context);
VOID EFIAPI OnNvLockOffProtocol(EFI_EVENT event, VOID* context);
