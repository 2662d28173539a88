#include "sim/peers/setup_browser.h"

#include <cstring>

#include "sim/machine/sim_check.h"

namespace sim {

std::vector<std::uint8_t> PasswordBytes(const std::u16string& password, bool terminator) {
  std::vector<std::uint8_t> out;
  for (char16_t c : password) {
    out.push_back(static_cast<std::uint8_t>(c & 0xFF));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  if (terminator) out.insert(out.end(), {0, 0});
  return out;
}

std::array<std::uint8_t, PasswordSlotSize> StoredForm(const std::u16string& password) {
  SIM_CHECK(password.size() <= PasswordMaxChars, "a stored password holds at most 20 characters");
  std::array<std::uint8_t, PasswordSlotSize> form{};
  for (std::size_t i = 0; i < PasswordMaxChars; ++i) {
    const std::uint16_t c = i < password.size() ? password[i] : 0;
    const std::uint16_t unit = static_cast<std::uint16_t>(c ^ static_cast<std::uint16_t>((i + 1) * ScrambleMultiplier));
    form[2 * i] = static_cast<std::uint8_t>(unit & 0xFF);
    form[2 * i + 1] = static_cast<std::uint8_t>(unit >> 8);
  }
  return form;
}

std::vector<std::uint8_t> PasswordStore(const std::u16string& user, const std::u16string& admin) {
  std::vector<std::uint8_t> store(PasswordStoreReadSize, 0);
  if (!user.empty()) {
    auto form = StoredForm(user);
    std::memcpy(store.data() + UserSlotOffset, form.data(), form.size());
  }
  if (!admin.empty()) {
    auto form = StoredForm(admin);
    std::memcpy(store.data() + AdminSlotOffset, form.data(), form.size());
  }
  return store;
}

std::vector<std::uint8_t> BoardSetup(std::uint8_t protection) {
  std::vector<std::uint8_t> setup(BoardSetupSize, 0);
  setup[ProtectionSettingOffset] = protection;
  return setup;
}

EFI_STATUS SetupBrowser::Send(const char16_t* name, const std::vector<std::uint8_t>& data) {
  CommReply reply = client_.SetVariable(name, PasswordVariableGuid, kBrowserAttributes, data);
  return reply.Answered ? reply.Status : EFI_NO_RESPONSE;
}

EFI_STATUS SetupBrowser::WriteSetup(std::uint8_t protection) {
  CommReply reply = client_.SetVariable(u"Setup", BoardSetupGuid, kBrowserAttributes, BoardSetup(protection));
  return reply.Answered ? reply.Status : EFI_NO_RESPONSE;
}

EFI_STATUS SetupBrowser::CreatePasswordStore(const std::u16string& user, const std::u16string& admin,
                                             UINT32 attributes) {
  CommReply reply = client_.SetVariable(kPasswordStoreName, PasswordStoreGuid, attributes, PasswordStore(user, admin));
  return reply.Answered ? reply.Status : EFI_NO_RESPONSE;
}

EFI_STATUS SetupBrowser::Submit(const std::u16string& password) { return Send(kSubmitName, PasswordBytes(password)); }
EFI_STATUS SetupBrowser::SubmitAny(const std::u16string& password) {
  return Send(kSubmitAnyName, PasswordBytes(password));
}
EFI_STATUS SetupBrowser::SubmitBytes(const std::vector<std::uint8_t>& data) { return Send(kSubmitName, data); }
EFI_STATUS SetupBrowser::SubmitEmptyToken() {
  return Send(kSubmitName, std::vector<std::uint8_t>(EmptyPasswordToken.begin(), EmptyPasswordToken.end()));
}
EFI_STATUS SetupBrowser::InstallAdmin(const std::u16string& password) {
  return Send(kSetAdminName, PasswordBytes(password));
}
EFI_STATUS SetupBrowser::InstallUser(const std::u16string& password) {
  return Send(kSetUserName, PasswordBytes(password));
}

std::vector<std::uint8_t> SetupBrowser::ReadPasswordStore() {
  std::vector<std::uint8_t> data;
  UINT32 attributes = 0;
  CommReply reply = client_.GetVariable(kPasswordStoreName, PasswordStoreGuid, &attributes, &data, 256);
  if (!reply.Answered || reply.Status != EFI_SUCCESS) return {};
  return data;
}

}  // namespace sim
