// The client side of the "VCPC" policy buffer, as a caller outside SMM uses
// it: each request is composed byte by byte in a fresh boot-services pool
// block, handed to the SMI handlers of the policy GUID through the SMM core,
// decoded, and freed. Also an independent builder and reader of VariablePolicy
// records, so tests and tools compose records without the driver's code.
//
// The client presets Result with EFI_NOT_STARTED, which no handler answers;
// when it is still there afterwards, nobody answered the request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/boot_time/comm_client.h"
#include "sim/core/current_machine.h"

namespace sim {

inline constexpr EFI_GUID kPolicySmiGuid = MakeGuid("DA1B0D11-D1A7-46C4-9DC9-F3714875C6EB");

namespace vcpc {
inline constexpr std::uint32_t kSignature = 0x43504356;  // "VCPC"
inline constexpr std::uint32_t kRevision = 1;
inline constexpr std::uint32_t kDisable = 1;
inline constexpr std::uint32_t kIsEnabled = 2;
inline constexpr std::uint32_t kRegister = 3;
inline constexpr std::uint32_t kDump = 4;
inline constexpr std::uint32_t kLock = 5;

inline constexpr std::size_t kResultAt = 12;
inline constexpr std::size_t kHeaderSize = 20;
inline constexpr std::size_t kEnabledAt = 20;
inline constexpr std::size_t kRecordAt = 20;
inline constexpr std::size_t kPageRequestedAt = 20;
inline constexpr std::size_t kTotalSizeAt = 24;
inline constexpr std::size_t kPageSizeAt = 28;
inline constexpr std::size_t kHasMoreAt = 32;
inline constexpr std::size_t kPageDataAt = 33;
inline constexpr std::size_t kPageSize = 16327;
inline constexpr std::size_t kMaxRequest = 16384;
inline constexpr std::size_t kDumpRequestSize = kPageDataAt + kPageSize;  // 16360
}  // namespace vcpc

// --- VariablePolicy records -------------------------------------------------------
namespace policy {
inline constexpr std::uint32_t kVersion = 0x10000;
inline constexpr std::size_t kFixedSize = 44;
inline constexpr std::size_t kStateNameAt = 62;
inline constexpr std::uint8_t kLockNone = 0;
inline constexpr std::uint8_t kLockNow = 1;
inline constexpr std::uint8_t kLockOnCreate = 2;
inline constexpr std::uint8_t kLockOnVarState = 3;
}  // namespace policy

// A record in readable form. EncodePolicy lays it out as the format says,
// computing Size and NameOffset; the overrides let a test break one field.
struct PolicySpec {
  EFI_GUID Namespace{};
  std::optional<std::u16string> Name;  // none: the policy covers the whole namespace
  std::uint32_t MinSize = 0;
  std::uint32_t MaxSize = 0xFFFFFFFF;
  std::uint32_t AttributesRequired = 0;
  std::uint32_t AttributesForbidden = 0;
  std::uint8_t LockKind = policy::kLockNone;
  // LockOnVarState only (the 18 bytes and the name are laid out for it alone).
  EFI_GUID StateNamespace{};
  std::uint8_t StateValue = 0;
  std::u16string StateName;

  std::uint32_t Version = policy::kVersion;
  std::optional<std::uint16_t> SizeOverride;
  std::optional<std::uint16_t> NameOffsetOverride;

  bool operator==(const PolicySpec& other) const;
};

std::vector<std::uint8_t> EncodePolicy(const PolicySpec& spec);

// Splits a dump (records back to back) into readable records; false, with
// *records holding those before it, at the first record that does not parse.
bool DecodePolicies(const std::vector<std::uint8_t>& table, std::vector<PolicySpec>* records);

// --- Requests ---------------------------------------------------------------------------
// The header, Result preset to EFI_NOT_STARTED, then the payload.
std::vector<std::uint8_t> EncodePolicyRequest(std::uint32_t command, const std::vector<std::uint8_t>& payload,
                                              std::uint32_t signature = vcpc::kSignature,
                                              std::uint32_t revision = vcpc::kRevision);
// A dump request of vcpc::kDumpRequestSize bytes for the page.
std::vector<std::uint8_t> EncodeDumpRequest(std::uint32_t page);

struct PolicyReply {
  bool Answered = false;                   // Result no longer holds the preset
  EFI_STATUS Result = EFI_NOT_STARTED;     // Result afterwards
  EFI_STATUS SmiStatus = EFI_NOT_STARTED;  // what the SMM core's dispatch returned
};

struct DumpPageReply {
  PolicyReply Reply;
  std::uint32_t TotalSize = 0;
  std::uint32_t PageSize = 0;
  std::uint8_t HasMore = 0;
  std::vector<std::uint8_t> Data;  // PageSize bytes (at most kPageSize)
};

class PolicyClient {
 public:
  explicit PolicyClient(CurrentMachine& machine) : raw_(machine, kPolicySmiGuid) {}

  PolicyReply Disable();
  // *enabled: the byte at offset 20 afterwards.
  PolicyReply IsEnabled(std::uint8_t* enabled);
  PolicyReply Register(const std::vector<std::uint8_t>& record);
  PolicyReply Register(const PolicySpec& spec) { return Register(EncodePolicy(spec)); }
  PolicyReply Lock();
  DumpPageReply DumpPage(std::uint32_t page);
  // Page 0, then pages 1, 2, ... while HasMore says so. On success *table is
  // the concatenated pages; otherwise the first reply that failed is returned.
  PolicyReply DumpAll(std::vector<std::uint8_t>* table);

  // Sends the bytes as they are (misaligned, in SMRAM, with another size...)
  // and returns the buffer as the handler left it.
  RawCommReply SendRaw(const RawCommRequest& request) { return raw_.SendRaw(request); }
  // Decodes Result of a raw reply against the preset.
  static PolicyReply ReplyOf(const RawCommReply& raw);

 private:
  PolicyReply Exchange(const std::vector<std::uint8_t>& request, std::vector<std::uint8_t>* after);

  CommClient raw_;
};

}  // namespace sim
