// Whole boots for Secure Boot: keys, signature lists and .auth files made
// with openssl and efitools at test time, sent through the communication
// buffer as the OS's tools send them.
#pragma once

#include <string>
#include <vector>

#include "scenario_fixture.h"
#include "sim/peers/secure_boot_board.h"
#include "support/secure_boot_keys.h"
#include "uefi/image_authentication.h"

inline constexpr EFI_GUID kImageSecurityGuid = ImageSecurityDatabaseGuid;

class SecureBootScenario : public ScenarioTest {
 protected:
  sbkeys::Workshop& W() { return sbkeys::Workshop::Get(); }
  const sbkeys::Key& Pk() { return W().MakeKey("PK"); }
  const sbkeys::Key& Kek() { return W().MakeKey("KEK"); }
  const sbkeys::Key& Db() { return W().MakeKey("DB"); }

  static const EFI_GUID& NamespaceOf(const std::string& var) {
    return var == "PK" || var == "KEK" ? kGlobalGuid : kImageSecurityGuid;
  }
  static std::u16string Name(const std::string& var) { return std::u16string(var.begin(), var.end()); }

  // Sends an .auth file as efi-updatevar does: the time-based attributes, plus APPEND_WRITE for -a.
  EFI_STATUS SetAuth(const std::string& var, const Bytes& auth, bool append = false) {
    return Set(Name(var), NamespaceOf(var), append ? sbkeys::kAppendAttributes : sbkeys::kTimeBasedAttributes, auth);
  }
  Bytes Data(const std::string& var) {
    UINT32 attributes = 0;
    Bytes data;
    const sim::CommReply r = client.GetVariable(Name(var), NamespaceOf(var), &attributes, &data, 0x10000);
    EXPECT_EQ(r.Status, EFI_SUCCESS) << var;
    return data;
  }
  Bytes GlobalByte(const std::u16string& name) { return Get(name, kGlobalGuid).Data; }
  Bytes DeploymentMode() { return Get(u"DeploymentModeNv", sim::kDeploymentModeGuid).Data; }

  // The db, KEK and PK of the Linux workflow, enrolled in Setup mode in that
  // order; the store is in User mode afterwards.
  void EnrolKeys(const std::string& time = "2025-01-01 10:00:00") {
    ASSERT_EQ(SetAuth("db", W().Auth("db", W().CertList(Db()), &Kek(), time)), EFI_SUCCESS);
    ASSERT_EQ(SetAuth("KEK", W().Auth("KEK", W().CertList(Kek()), &Pk(), time)), EFI_SUCCESS);
    ASSERT_EQ(SetAuth("PK", W().Auth("PK", W().CertList(Pk()), &Pk(), time)), EFI_SUCCESS);
  }

  // The flash array and the value of every variable, to show a refusal changed nothing.
  struct Snapshot {
    std::vector<std::uint8_t> Flash;
    std::vector<std::pair<std::u16string, Bytes>> Values;
    bool operator==(const Snapshot&) const = default;
  };
  Snapshot Take() {
    Snapshot s;
    s.Flash.assign(platform.Flash().Bytes().begin(), platform.Flash().Bytes().end());
    for (const auto& [name, guid] : List()) s.Values.emplace_back(name, Get(name, guid).Data);
    return s;
  }
};
