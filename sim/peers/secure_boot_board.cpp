#include "sim/peers/secure_boot_board.h"

#include <cstring>

#include "sim/boot_time/boot_time_half.h"
#include "sim/boot_time/comm_client.h"
#include "uefi/image_authentication.h"

namespace sim {

namespace {

constexpr EFI_GUID kGlobalGuid = MakeGuid("8BE4DF61-93CA-11D2-AA0D-00E098032B8C");
constexpr UINT32 kModeAttributes = 0x6;  // boot-service and runtime access
constexpr std::uint8_t kModeUser = 0, kModeSetup = 1, kModeAudit = 2, kModeDeployed = 3;

bool ReadVariable(CommClient& client, const std::u16string& name, const EFI_GUID& guid, UINT32* attributes,
                  std::vector<std::uint8_t>* data) {
  CommReply r = client.GetVariable(name, guid, attributes, data, 0);
  if (!r.Answered || r.Status != EFI_BUFFER_TOO_SMALL) return false;
  r = client.GetVariable(name, guid, attributes, data, r.Size);
  return r.Answered && r.Status == EFI_SUCCESS;
}

}  // namespace

void HoldSecureBootSetup(BootTimeHalf& half, const SecureBootBoardConfig& config) {
  if (config.SecureBootSetup && !config.SecureBootSetup->empty())
    half.PutVariable(u"SecureBootSetup", kSecureBootSetupGuid, kSecureBootSetupAttributes, *config.SecureBootSetup);
}

std::vector<EFI_GUID> SupportedSignatureTypes() {
  return {EfiCertSha256Guid, EfiCertRsa2048Guid, EfiCertX509Guid, EfiCertX509Sha256Guid};
}

SecureBootModeReport PublishSecureBootModeVariables(CurrentMachine& machine) {
  SecureBootModeReport report;
  CommClient client(machine);
  UINT32 attributes = 0;
  std::vector<std::uint8_t> data;
  // A PK counts as enrolled when it is stored as an authenticated variable.
  report.PlatformKeyEnrolled = ReadVariable(client, u"PK", kGlobalGuid, &attributes, &data) && !data.empty() &&
                               (attributes & 0x30) != 0;
  if (ReadVariable(client, u"DeploymentModeNv", kDeploymentModeGuid, &attributes, &data) && data.size() == 1)
    report.DeploymentMode = data[0];
  std::uint8_t mode = report.PlatformKeyEnrolled ? kModeUser : kModeSetup;
  if (report.DeploymentMode && *report.DeploymentMode <= kModeDeployed) mode = *report.DeploymentMode;
  report.SetupMode = (mode == kModeSetup || mode == kModeAudit) ? 1 : 0;
  report.SecureBoot = report.PlatformKeyEnrolled && (mode == kModeUser || mode == kModeDeployed) ? 1 : 0;
  report.AuditMode = mode == kModeAudit ? 1 : 0;
  report.DeployedMode = mode == kModeDeployed ? 1 : 0;

  std::vector<std::uint8_t> support;
  for (const EFI_GUID& g : SupportedSignatureTypes()) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(&g);
    support.insert(support.end(), b, b + sizeof g);
  }
  const struct {
    const char16_t* Name;
    std::vector<std::uint8_t> Value;
  } variables[] = {{u"SetupMode", {report.SetupMode}},
                   {u"SecureBoot", {report.SecureBoot}},
                   {u"AuditMode", {report.AuditMode}},
                   {u"DeployedMode", {report.DeployedMode}},
                   {u"SignatureSupport", support}};
  for (const auto& v : variables)
    report.WriteStatuses.push_back(client.SetVariable(v.Name, kGlobalGuid, kModeAttributes, v.Value).Status);
  return report;
}

}  // namespace sim
