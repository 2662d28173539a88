// The board's setup browser as the variable driver meets it: it keeps the
// installed passwords in "QELKIVSetup" (user slot, admin slot, a byte of its
// own) in the stored form the board settings define, installs new ones and
// submits the password the user typed as writes of the command variables,
// and keeps the board's "Setup" variable whose protection byte switches the
// scheme on. It speaks through the communication buffer, like every caller
// outside SMM.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "board/board_settings.h"
#include "sim/boot_time/comm_client.h"

namespace sim {

inline constexpr char16_t kPasswordStoreName[] = u"QELKIVSetup";
inline constexpr char16_t kSubmitName[] = u"$SETUPPASSWD";
inline constexpr char16_t kSubmitAnyName[] = u"$SETUPPASSWDANY";
inline constexpr char16_t kSetAdminName[] = u"$SETADMINPASSWD";
inline constexpr char16_t kSetUserName[] = u"$SETUSERPASSWD";
inline constexpr char16_t kNvLockMailboxName[] = u"NvLockMailbox";
// What the browser writes its commands and its store with.
inline constexpr UINT32 kBrowserAttributes = 0x07;

// The UCS-2 bytes of a password, with its terminator when asked.
std::vector<std::uint8_t> PasswordBytes(const std::u16string& password, bool terminator = true);
// The 40-byte stored form of a password of at most 20 characters.
std::array<std::uint8_t, PasswordSlotSize> StoredForm(const std::u16string& password);
// An 81-byte "QELKIVSetup" holding these stored slots (empty: all zero).
std::vector<std::uint8_t> PasswordStore(const std::u16string& user, const std::u16string& admin);
// The board's "Setup": BoardSetupSize bytes, the protection byte set as given.
std::vector<std::uint8_t> BoardSetup(std::uint8_t protection);

class SetupBrowser {
 public:
  explicit SetupBrowser(CommClient& client) : client_(client) {}

  // "Setup" with protection on (1) or off (0).
  EFI_STATUS WriteSetup(std::uint8_t protection);
  // The password store as the browser creates it on first boot.
  EFI_STATUS CreatePasswordStore(const std::u16string& user = u"", const std::u16string& admin = u"",
                                 UINT32 attributes = kBrowserAttributes);
  // What the user typed, sent with its terminator.
  EFI_STATUS Submit(const std::u16string& password);
  EFI_STATUS SubmitAny(const std::u16string& password);
  EFI_STATUS SubmitBytes(const std::vector<std::uint8_t>& data);
  EFI_STATUS SubmitEmptyToken();
  EFI_STATUS InstallAdmin(const std::u16string& password);
  EFI_STATUS InstallUser(const std::u16string& password);
  // "QELKIVSetup" as a GetVariable answers it (the read hooks may serve a
  // saved copy instead); empty when it cannot be read.
  std::vector<std::uint8_t> ReadPasswordStore();

 private:
  EFI_STATUS Send(const char16_t* name, const std::vector<std::uint8_t>& data);
  CommClient& client_;
};

}  // namespace sim
