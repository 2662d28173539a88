// The board's side of Secure Boot, outside the variable driver:
// - the platform's setup keeps its Secure Boot settings in the volatile
//   variable "SecureBootSetup" (boot-service access only, 7 bytes), which the
//   boot-time half holds before the SMM driver starts;
// - the signature service is installed in the SMM database before the
//   driver starts (or later, when a test wants it so);
// - after the driver has started, the board's boot-time side publishes the
//   variables that report the mode, derived from the stored keys: "SetupMode"
//   (1 without a PK, or in Setup/Audit mode), "SecureBoot" (1 with a PK in
//   User or Deployed mode), "AuditMode", "DeployedMode" and
//   "SignatureSupport" (the signature types the store verifies), each with
//   boot-service and runtime access. It goes through the communication
//   buffer as any boot-time caller does, so the driver's rules apply.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "uefi/guid.h"
#include "uefi/status.h"

namespace sim {

class BootTimeHalf;
class CurrentMachine;

inline constexpr EFI_GUID kSecureBootSetupGuid = MakeGuid("7B59104A-C00D-4158-87FF-F04D6396A915");
inline constexpr EFI_GUID kDeploymentModeGuid = MakeGuid("97E8965F-C761-4F48-B6E4-9FFA9CB2A2D6");
inline constexpr EFI_GUID kVendorKeysNvGuid = MakeGuid("550E42E1-B6FA-4E99-BBD9-1A901F001D7A");
// Installed in the SMM database when the platform leaves its pre-boot phase.
inline constexpr EFI_GUID kEndOfPreBootProtocolGuid = MakeGuid("6E057ECF-FA99-4F39-95BC-59F9921D17E4");
inline constexpr std::uint32_t kSecureBootSetupAttributes = 0x2;  // boot-service access only

// The settings the setup stores on a board where Secure Boot works.
inline std::vector<std::uint8_t> DefaultSecureBootSetup() { return {0x00, 0x01, 0x01, 0x01, 0x04, 0x04, 0x04}; }

struct SecureBootBoardConfig {
  // "SecureBootSetup" as the setup keeps it; none: the board does not hold it
  // (the driver then refuses every authenticated write for the whole boot).
  std::optional<std::vector<std::uint8_t>> SecureBootSetup = DefaultSecureBootSetup();
  // The signature service is installed before the driver starts.
  bool SignatureServiceAtBoot = true;
  // The boot-time side publishes the mode variables after the driver started.
  bool PublishModeVariables = true;
  bool operator==(const SecureBootBoardConfig&) const = default;
};

// Puts "SecureBootSetup" into the boot-time half's variables (when configured).
void HoldSecureBootSetup(BootTimeHalf& half, const SecureBootBoardConfig& config);

// What the boot-time side derived and published at the last boot.
struct SecureBootModeReport {
  bool PlatformKeyEnrolled = false;
  std::optional<std::uint8_t> DeploymentMode;  // "DeploymentModeNv" when stored
  std::uint8_t SetupMode = 1;
  std::uint8_t SecureBoot = 0;
  std::uint8_t AuditMode = 0;
  std::uint8_t DeployedMode = 0;
  std::vector<EFI_STATUS> WriteStatuses;  // of its SetVariable requests, in order
};

// The signature types named in "SignatureSupport", in order.
std::vector<EFI_GUID> SupportedSignatureTypes();

// Reads the keys through the communication buffer and publishes the mode
// variables the same way.
SecureBootModeReport PublishSecureBootModeVariables(CurrentMachine& machine);

}  // namespace sim
