// A booted simulated machine with the policy engine initialised as start-up
// initialises it: SMM environment, the recorded buffer-validation service, a
// volatile store holding the variables the lock rules read, and
// InitPolicyEngine. Records are composed by the simulator's own builder.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "startup/driver_state.h"
#include "core/smm_environment.h"
#include "entries/get_variable_entries.h"
#include "flash/flash_interface.h"
#include "flash/scratch_pool.h"
#include "smi/policy_smi_handler.h"
#include "services/var_check.h"
#include "policy/variable_policy.h"
#include "sim/platform.h"
#include "sim/boot_time/policy_client.h"
#include "sim/flash/store_image_builder.h"
#include "smi/buffer_validation.h"
#include "store/store_descriptor.h"
#include "store/store_table.h"
#include "uefi/unaligned.h"

namespace sim {
// Readable records in test failure messages.
inline void PrintTo(const PolicySpec& s, std::ostream* os) {
  // Characters outside ASCII print as '?', and a name over 40 characters is cut: 2000 'F's come
  // out as 40 of them followed by "...(2000)".
  auto text = [](const std::u16string& n) {
    std::string out;
    for (char16_t c : n) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out.size() > 40 ? out.substr(0, 40) + "...(" + std::to_string(n.size()) + ")" : out;
  };
  *os << "{" << (s.Name ? "\"" + text(*s.Name) + "\"" : std::string("<nameless>")) << " lock "
      << int(s.LockKind) << " size " << s.MinSize << ".." << s.MaxSize << " attrs +" << s.AttributesRequired
      << " -" << s.AttributesForbidden;
  if (s.LockKind == policy::kLockOnVarState) *os << " state \"" << text(s.StateName) << "\"=" << int(s.StateValue);
  *os << "}";
}
}  // namespace sim

namespace policytest {

using Bytes = std::vector<std::uint8_t>;

// Policies go under kVendor unless a helper is told otherwise. kOther shows that a policy reaches
// no further than its own namespace, and kStateGuid keeps the state variables apart from the
// guarded ones.
inline constexpr EFI_GUID kVendor = MakeGuid("6E1F2A93-4C85-4D07-B1E8-93A5C2D70F14");
inline constexpr EFI_GUID kOther = MakeGuid("B5C07D4E-19A2-4F68-8E3B-0A7D91C45E26");
inline constexpr EFI_GUID kStateGuid = MakeGuid("2D84E6A1-7B39-4C5F-A0D2-6F18B3E9C475");
inline constexpr UINT8 kStateValue = 0x5A;

struct MachineSetup {
  bool InitEngine = true;
};
// The entry point has a fixed signature with no room for a parameter, so the setup travels through
// this static. A fixture changes it before the boot, and TearDown restores the defaults.
inline MachineSetup& NextBoot() {
  static MachineSetup setup;
  return setup;
}

// The variables the lock rules look at: one that exists, and state variables
// of one byte, of two bytes and without data.
inline Bytes VolatileImage() {
  sim::StoreImageBuilder b(0x4000);
  b.Append(sim::NvarRecord::Head(u"Existing", kVendor).Data({1}));
  b.Append(sim::NvarRecord::Head(u"State", kStateGuid).Data({kStateValue}));
  b.Append(sim::NvarRecord::Head(u"WideState", kStateGuid).Data({kStateValue, kStateValue}));
  b.Append(sim::NvarRecord::Head(u"EmptyState", kStateGuid).Data({}));
  return b.Image();
}

// The entry that platform.Boot runs. A failing step returns its status at once and the ASSERT in
// SetUp reports it, so no test body runs on a half-built machine.
inline EFI_STATUS EFIAPI PolicyMachineEntry(EFI_HANDLE image, EFI_SYSTEM_TABLE* st) {
  EFI_STATUS status = InitSmmEnvironment(image, st);
  if (EFI_ERROR(status)) return status;
  MarkInSmm();
  LocateBufferValidation();  // a machine without the service leaves none recorded

  // The vector dies when this entry returns, but the store is still read during the tests, so the
  // bytes are copied into SMRAM pages and Begin points there.
  const Bytes contents = VolatileImage();
  UINT8* pages = AllocateSmramPages(contents.size());
  if (pages == nullptr) return EFI_OUT_OF_RESOURCES;
  std::memcpy(pages, contents.data(), contents.size());
  VariableStore added{};
  added.Begin = pages;
  added.Size = contents.size();
  added.StoreFlags = 0;
  added.Interface = &MemoryInterface;
  // AddStore hands the store back through this pointer. The descriptor, the end scan and gStores
  // all work on that one, not on the local description.
  VariableStore* store = nullptr;
  status = AddStore(added, &store);
  if (EFI_ERROR(status)) return status;
  InitStoreDescriptor(store);
  ScanStoreEnd(store);
  gStores.VolatileStore = store;
  // The engine comes last, once the store that its state and existence lookups read is in place.
  return NextBoot().InitEngine ? InitPolicyEngine(PolicySmiHandler, GetVariableUnfiltered) : EFI_SUCCESS;
}

inline sim::PlatformConfig MachineConfig() {
  sim::PlatformConfig c;
  c.SmramSize = 8 * sim::kMiB;
  c.BootMemorySize = 4 * sim::kMiB;
  return c;
}

// The record as bytes exactly Size long when Size is overridden shorter, so
// a read past Size is an overrun the sanitizers see.
inline Bytes Record(const sim::PolicySpec& spec) {
  Bytes bytes = sim::EncodePolicy(spec);
  if (spec.SizeOverride && *spec.SizeOverride < bytes.size()) bytes.resize(*spec.SizeOverride);
  return bytes;
}

inline sim::PolicySpec Named(const std::u16string& name, UINT8 lockKind = sim::policy::kLockNone,
                             const EFI_GUID& guid = kVendor) {
  sim::PolicySpec s;
  s.Namespace = guid;
  s.Name = name;
  s.LockKind = lockKind;
  return s;
}
// Leaving Name unset differs from an empty name: here the name offset equals the record size,
// while an empty name still takes two bytes for its NUL.
inline sim::PolicySpec Nameless(UINT8 lockKind = sim::policy::kLockNone, const EFI_GUID& guid = kVendor) {
  sim::PolicySpec s;
  s.Namespace = guid;
  s.LockKind = lockKind;
  return s;
}
// The policy itself sits under kVendor, but its state variable is looked up under kStateGuid.
inline sim::PolicySpec ByState(const std::u16string& name, const std::u16string& stateName, UINT8 value) {
  sim::PolicySpec s = Named(name, sim::policy::kLockOnVarState);
  s.StateNamespace = kStateGuid;
  s.StateName = stateName;
  s.StateValue = value;
  return s;
}

// Statuses are compared as text so that a failed expectation prints them in hexadecimal. The
// prefix, sixteen digits and the NUL take 19 of the 32 bytes.
inline std::string Hex(EFI_STATUS s) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(s));
  return text;
}

class PolicyMachine : public ::testing::Test {
 protected:
  explicit PolicyMachine(sim::PlatformConfig config = MachineConfig()) : platform(config), client(platform) {}

  void SetUp() override { ASSERT_EQ(platform.Boot({PolicyMachineEntry, ResetDriverState}), EFI_SUCCESS); }
  void TearDown() override {
    // GoogleTest runs TearDown even after a fatal failure in SetUp, so a failed boot cannot leave
    // InitEngine false for the next test.
    NextBoot() = MachineSetup{};
    EXPECT_EQ(platform.Smram().CheckPoolRedzones(), 0u);
    EXPECT_TRUE(platform.MemoryFaults().empty());
  }

  // No length is passed along: the record's own Size field has to describe it, which is why Record
  // trims the buffer to match an override.
  static EFI_STATUS Register(const Bytes& record) {
    return RegisterPolicy(reinterpret_cast<const VariablePolicy*>(record.data()));
  }
  static EFI_STATUS Register(const sim::PolicySpec& spec) { return Register(Record(spec)); }

  static EFI_STATUS Check(const std::u16string& name, const EFI_GUID& guid, UINT32 attributes, UINTN dataSize) {
    std::u16string n = name;
    EFI_GUID g = guid;
    // The spare byte keeps data() non-null when dataSize is 0, so a deletion still passes a real
    // pointer.
    Bytes data(dataSize + 1, 0x33);
    return CheckPolicyOnSet(n.data(), &g, attributes, dataSize, data.data());
  }
  static EFI_STATUS Lock(const std::u16string& name, const EFI_GUID& guid = kVendor) {
    std::u16string n = name;
    EFI_GUID g = guid;
    return RequestVariableLock(n.data(), &g);
  }

  // The table as DumpPolicies gives it.
  static Bytes Table() {
    // The first call only asks for the size. Success at size 0 means an empty table; otherwise the
    // needed size comes back for the second call.
    UINT32 size = 0;
    EFI_STATUS status = DumpPolicies(nullptr, &size);
    if (status == EFI_SUCCESS) return {};
    EXPECT_EQ(status, EFI_BUFFER_TOO_SMALL);
    Bytes table(size);
    EXPECT_EQ(DumpPolicies(table.data(), &size), EFI_SUCCESS);
    return table;
  }
  static std::vector<sim::PolicySpec> Records() {
    std::vector<sim::PolicySpec> records;
    EXPECT_TRUE(sim::DecodePolicies(Table(), &records));
    return records;
  }

  std::size_t SmramPoolBlocks() const { return platform.Smram().LiveCount(sim::AllocationKind::Pool); }

  // Declared before client, which is built from it: members are constructed in this order and
  // destroyed in reverse.
  sim::Platform platform;
  sim::PolicyClient client;
};

}  // namespace policytest
