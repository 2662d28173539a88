// Whole boots of the driver with the board's protections: the setup browser
// and the boot-time half speak through the communication buffer, SMM drivers
// through the SMM variable protocol.
#pragma once

#include <algorithm>
#include <cstring>

#include "board/board_settings.h"
#include "board/setup_password.h"
#include "scenario/lock_phases_fixture.h"
#include "sim/peers/setup_browser.h"

inline constexpr UINT32 kBsOnly = 0x02;
inline constexpr UINT32 kNvBs = 0x03;
inline constexpr UINT32 kNvBsRt = 0x07;
inline constexpr UINT32 kTimeBased = 0x27;
inline constexpr EFI_GUID kCounterGuid = MakeGuid("01368881-C4AD-4B1D-B631-D57A8EC8DB6B");

inline Bytes U32(std::uint32_t v) { return {Bytes::value_type(v), Bytes::value_type(v >> 8), Bytes::value_type(v >> 16), Bytes::value_type(v >> 24)}; }
inline Bytes U64(std::uint64_t v) {
  Bytes b(8);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return b;
}

class BoardTest : public LockPhasesTest {
 protected:
  // Boots with "Setup" already stored (protection as given), so that the
  // first write of the boot finds it, as on a board past its first boot.
  void BootWithSetup(std::uint8_t protection) {
    ASSERT_EQ(Boot(), EFI_SUCCESS);
    ASSERT_EQ(browser.WriteSetup(protection), EFI_SUCCESS);
    ASSERT_EQ(Boot(), EFI_SUCCESS);
  }
  // Protection on, with the browser's store holding these passwords.
  void BootWithPasswords(const std::u16string& user, const std::u16string& admin,
                         UINT32 storeAttributes = kNvBsRt) {
    ASSERT_EQ(Boot(), EFI_SUCCESS);
    ASSERT_EQ(browser.WriteSetup(1), EFI_SUCCESS);
    ASSERT_EQ(browser.CreatePasswordStore(user, admin, storeAttributes), EFI_SUCCESS);
    ASSERT_EQ(Boot(), EFI_SUCCESS);
  }

  // The lock as the boot-time side sees it: the mailbox value, or -1 when it
  // cannot be read.
  int Mailbox() {
    Read r = Get(sim::kNvLockMailboxName, NvLockMailboxGuid);
    if (r.Status != EFI_SUCCESS || r.Data.size() != 8) return -1;
    std::uint64_t v = 0;
    std::memcpy(&v, r.Data.data(), 8);
    return static_cast<int>(v);
  }
  bool Locked() const { return gSetupPassword.NvLocked != 0; }

  std::array<std::uint8_t, PasswordSlotSize> Slot(std::size_t offset) {
    Bytes store = browser.ReadPasswordStore();
    std::array<std::uint8_t, PasswordSlotSize> slot{};
    if (store.size() >= offset + PasswordSlotSize) std::copy_n(store.begin() + offset, PasswordSlotSize, slot.begin());
    return slot;
  }

  sim::SetupBrowser browser{client};
};
