// Machine snapshots: Platform::TakeSnapshot keeps the whole booted machine
// and RestoreSnapshot puts it back. Proven with the real driver: after
// requests that change everything (writes up to a compaction, policy
// registrations and the lock, the lock events, a power cut in the middle of
// a write, leaked memory), the restored machine is byte for byte the one that
// was snapshotted, and it answers and changes exactly as a machine freshly
// booted over the same flash at the same addresses.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "startup/driver_entry.h"
#include "startup/driver_state.h"
#include "sim/boot_time/comm_client.h"
#include "sim/peers/defaults_file.h"
#include "sim/peers/firmware_volume_service.h"
#include "sim/platform.h"
#include "sim/boot_time/policy_client.h"
#include "sim/machine/unexpected_call.h"

namespace sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr DriverImage kDriver{DriverEntry, ResetDriverState, DriverStateSize, SaveDriverState, RestoreDriverState};
constexpr EFI_GUID kVendor = MakeGuid("6A1E0C52-3D84-4F7B-9E21-B5C8D07A4F13");
constexpr EFI_GUID kGlobal = MakeGuid("8BE4DF61-93CA-11D2-AA0D-00E098032B8C");
// Both machines of a comparison lie at this host address, so that the
// addresses the driver keeps in its memory and state are the same.
constexpr std::uint64_t kSnapshotMachineBase = 0x5E6BD4B60000ULL;
constexpr std::uint64_t kArea = 0x10000;

PlatformConfig SnapshotConfig() {
  PlatformConfig c;
  c.SmramSize = 4 * kMiB;
  c.BootMemorySize = 2 * kMiB;
  c.Layout = MemoryLayout::BootBelowSmram;
  c.LayoutBase = kSnapshotMachineBase;
  c.FlashSize = 2 * kArea;
  c.Store.AreaSize = kArea;
  c.Store.BackupAreaAddress = c.Store.MainAreaAddress + kArea;
  c.FirmwareVolumes.push_back(DefaultsVolume(BuiltInDefaultsFile()));
  return c;
}

std::u16string Name(const char* s, int n) {
  std::string text = std::string(s) + std::to_string(n);
  return std::u16string(text.begin(), text.end());
}

// The flash the machines boot over: a few variables written and kept.
Bytes StoreWithVariables() {
  Platform p(SnapshotConfig());
  EXPECT_EQ(p.Boot(kDriver), EFI_SUCCESS);
  CommClient c(p);
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(c.SetVariable(Name("Kept", i), kVendor, 0x07, Bytes(40 + i, static_cast<std::uint8_t>(i))).Status,
              EFI_SUCCESS);
  return p.Flash().Snapshot();
}

// Everything of a machine that a test can read without the snapshot's help.
struct MachineImage {
  Bytes Smram, Boot, Flash, DriverState;
  std::vector<std::tuple<std::uint64_t, std::uint64_t, int, int>> SmramBlocks, BootBlocks;
  std::size_t Faults = 0;
  std::uint64_t Mutations = 0, BytesProgrammed = 0, Erases = 0;
  bool WritesEnabled = false, PowerLost = false, CutArmed = false;
  std::size_t Events = 0, SmmEntries = 0, BootEntries = 0, SmiHandlers = 0, StatusReports = 0;
  std::size_t BootCount = 0, Unexpected = 0, HalfVariables = 0;
  std::uint64_t EventSignals = 0, EventNotifies = 0;
  std::array<std::uint8_t, 128> Cmos{};

  bool operator==(const MachineImage&) const = default;
};

std::vector<std::tuple<std::uint64_t, std::uint64_t, int, int>> Blocks(const MemoryRegion& r) {
  std::vector<std::tuple<std::uint64_t, std::uint64_t, int, int>> out;
  for (const Allocation& a : r.LiveAllocations())
    out.emplace_back(a.Address, a.Size, static_cast<int>(a.Kind), static_cast<int>(a.Owner));
  return out;
}

// The flash device's tables live in the simulator's heap, not in the
// machine's memory: where a second machine gets them is the host's choice.
// Their addresses are blanked wherever the driver keeps them.
void BlankHostAddresses(Platform& p, Bytes* bytes) {
  for (const void* table : {static_cast<const void*>(p.FlashService().Device()),
                            static_cast<const void*>(p.FlashService().Protocol())}) {
    std::uint8_t value[8];
    std::memcpy(value, &table, sizeof value);
    for (std::size_t i = 0; i + sizeof value <= bytes->size(); ++i)
      if (std::memcmp(bytes->data() + i, value, sizeof value) == 0) std::memset(bytes->data() + i, 0, sizeof value);
  }
}

MachineImage ImageOf(Platform& p) {
  MachineImage m;
  m.Smram = p.Smram().Snapshot();
  m.Boot = p.BootMemory().Snapshot();
  m.Flash = p.Flash().Snapshot();
  m.DriverState.resize(DriverStateSize());
  EXPECT_EQ(SaveDriverState(m.DriverState.data(), m.DriverState.size()), EFI_SUCCESS);
  BlankHostAddresses(p, &m.Smram);
  BlankHostAddresses(p, &m.Boot);
  BlankHostAddresses(p, &m.DriverState);
  m.SmramBlocks = Blocks(p.Smram());
  m.BootBlocks = Blocks(p.BootMemory());
  m.Faults = p.MemoryFaults().size();
  m.Mutations = p.Flash().MutationCount();
  m.BytesProgrammed = p.Flash().Counters().BytesProgrammed;
  for (std::uint64_t e : p.Flash().Counters().ErasesPerBlock) m.Erases += e;
  m.WritesEnabled = p.Flash().WritesEnabled();
  m.PowerLost = p.Flash().PowerLost();
  m.CutArmed = p.Flash().PowerCutArmed();
  m.Events = p.Uefi().EventCount();
  for (const BootServices::EventInfo& e : p.Uefi().Events()) {
    m.EventSignals += e.SignalCount;
    m.EventNotifies += e.NotifyCount;
  }
  m.SmmEntries = p.Smm().Protocols().Entries().size();
  m.BootEntries = p.Uefi().Protocols().Entries().size();
  m.SmiHandlers = p.Smm().SmiHandlers().size();
  m.StatusReports = p.Codes().Reports().size();
  m.BootCount = p.BootCount();
  m.Unexpected = UnexpectedCalls().size();
  m.HalfVariables = p.BootHalf().Variables().size();
  for (std::uint8_t i = 0; i < 128; ++i) m.Cmos[i] = p.CmosChip().Register(i);
  return m;
}

// Where the two images part, for the failure message.
std::string FirstDifference(const MachineImage& a, const MachineImage& b) {
  auto bytes = [](const char* what, const Bytes& x, const Bytes& y) -> std::string {
    if (x.size() != y.size()) return std::string(what) + " sizes differ\n";
    for (std::size_t i = 0; i < x.size(); ++i)
      if (x[i] != y[i]) return std::string(what) + " differs first at offset " + std::to_string(i) + "\n";
    return "";
  };
  std::string out = bytes("SMRAM", a.Smram, b.Smram) + bytes("boot-services memory", a.Boot, b.Boot) +
                    bytes("flash", a.Flash, b.Flash) + bytes("driver state", a.DriverState, b.DriverState);
  if (a.SmramBlocks != b.SmramBlocks || a.BootBlocks != b.BootBlocks) out += "live blocks differ\n";
  if (a.Mutations != b.Mutations || a.BytesProgrammed != b.BytesProgrammed || a.Erases != b.Erases)
    out += "flash counters differ\n";
  if (a.Events != b.Events || a.EventSignals != b.EventSignals || a.EventNotifies != b.EventNotifies || a.SmmEntries != b.SmmEntries || a.BootEntries != b.BootEntries ||
      a.SmiHandlers != b.SmiHandlers)
    out += "databases differ\n";
  return out.empty() ? "the other fields differ" : out;
}

// Requests that read everything and change what a boot's requests can: the
// answers, in order, as text.
std::string Battery(Platform& p) {
  CommClient c(p);
  PolicyClient policy(p);
  std::string out;
  auto note = [&out](const char* what, EFI_STATUS status) {
    out += std::string(what) + "=" + std::to_string(status) + ";";
  };
  for (int i = 0; i < 8; ++i) {
    UINT32 attributes = 0;
    Bytes data;
    note("get", c.GetVariable(Name("Kept", i), kVendor, &attributes, &data, 256).Status);
    out += std::to_string(data.size()) + ",";
  }
  std::u16string name;
  EFI_GUID guid{};
  int names = 0;
  while (c.GetNextVariableName(&name, &guid).Status == EFI_SUCCESS && names < 64) ++names;
  out += "names=" + std::to_string(names) + ";";
  note("set", c.SetVariable(u"Battery", kVendor, 0x07, Bytes(100, 0x5A)).Status);
  note("setLang", c.SetVariable(u"Lang", kGlobal, 0x07, {'e', 'n', 'g'}).Status);
  UINT64 max = 0, remaining = 0, largest = 0;
  note("query", c.QueryVariableInfo(0x07, &max, &remaining, &largest).Status);
  out += std::to_string(remaining) + ";";
  Bytes table;
  note("dump", policy.DumpAll(&table).Result);
  out += std::to_string(table.size()) + ";";
  std::uint8_t enabled = 0;
  note("enabled", policy.IsEnabled(&enabled).Result);
  out += std::to_string(enabled) + ";";
  return out;
}

EFIAPI VOID IgnoreEvent(EFI_EVENT, VOID*) {}

// Requests that change every part of the machine, ending in a power cut in
// the middle of a write.
void ChangeEverything(Platform& p) {
  CommClient c(p);
  PolicyClient policy(p);
  // Enough writes to fill the area and compact it more than once.
  for (int i = 0; i < 120; ++i)
    c.SetVariable(Name("Churn", i % 7), kVendor, 0x07, Bytes(900, static_cast<std::uint8_t>(i)));
  c.SetVariable(Name("Kept", 0), kVendor, 0, {});
  PolicySpec spec;
  spec.Namespace = kVendor;
  spec.Name = u"Kept1";
  spec.LockKind = policy::kLockNow;
  EXPECT_EQ(policy.Register(spec).Result, EFI_SUCCESS);
  EXPECT_EQ(policy.Lock().Result, EFI_SUCCESS);
  EXPECT_EQ(p.SignalReadyToLock(), EFI_SUCCESS);
  c.ExitBootServices();
  p.SignalExitBootServices();
  // Boot-time code that runs on: an event of its own and a protocol.
  EFI_EVENT event = nullptr;
  EXPECT_EQ(p.Uefi().CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, IgnoreEvent, nullptr, nullptr, &event),
            EFI_SUCCESS);
  EXPECT_EQ(p.Uefi().SignalEvent(event), EFI_SUCCESS);
  EXPECT_EQ(p.InstallBootProtocol(kVendor), EFI_SUCCESS);
  VOID* leaked = nullptr;
  EXPECT_EQ(p.Uefi().AllocatePool(EfiBootServicesData, 3000, &leaked), EFI_SUCCESS);
  p.Ports().Out(0x70, 1, 0x40);
  p.Ports().Out(0x71, 1, 0x99);
  p.Flash().ArmPowerCut(PowerCut{2, CutMode::Torn, 7});
  const CommReply cut = c.SetVariable(u"CutShort", kVendor, 0x07, Bytes(2000, 0x33));
  EXPECT_TRUE(p.Flash().PowerLost()) << cut.Status;
}

TEST(PlatformSnapshot, RestoreAfterEveryKindOfChange_GivesTheSnapshottedMachineByteForByte) {
  Platform p(SnapshotConfig(), StoreWithVariables());
  ASSERT_EQ(p.Boot(kDriver), EFI_SUCCESS);
  p.TakeSnapshot(kDriver);
  const MachineImage before = ImageOf(p);

  ChangeEverything(p);
  const MachineImage changed = ImageOf(p);
  ASSERT_NE(changed.Flash, before.Flash);
  ASSERT_NE(changed.DriverState, before.DriverState);
  ASSERT_TRUE(changed.PowerLost);

  p.RestoreSnapshot();
  const MachineImage restored = ImageOf(p);
  EXPECT_TRUE(restored == before) << FirstDifference(restored, before);
  EXPECT_TRUE(p.MemoryFaults().empty());
}

TEST(PlatformSnapshot, RestoredMachine_AnswersAndChangesAsAFreshBootOverTheSameFlash) {
  const Bytes flash = StoreWithVariables();
  std::string restoredAnswers;
  MachineImage restoredAfter;
  {
    Platform p(SnapshotConfig(), flash);
    ASSERT_EQ(p.Boot(kDriver), EFI_SUCCESS);
    p.TakeSnapshot(kDriver);
    // Restored over and over, from changes of every size: the pages left
    // writable pile up past the limit and are protected again between.
    for (int round = 0; round < 3; ++round) {
      ChangeEverything(p);
      p.RestoreSnapshot();
    }
    restoredAnswers = Battery(p);
    restoredAfter = ImageOf(p);
  }
  Platform fresh(SnapshotConfig(), flash);
  ASSERT_EQ(fresh.Boot(kDriver), EFI_SUCCESS);
  const std::string freshAnswers = Battery(fresh);
  MachineImage freshAfter = ImageOf(fresh);

  EXPECT_EQ(restoredAnswers, freshAnswers);
  EXPECT_NE(restoredAnswers.find("set=0;"), std::string::npos) << restoredAnswers;
  // The driver's module records of two machines are not compared byte for
  // byte: the padding between their fields holds whatever the compiler's
  // copies left there (a reset assigns from a temporary on the stack), so two
  // machines in the same state differ in it. The records' saved bytes are
  // compared exactly where one machine is put back to its own snapshot.
  restoredAfter.DriverState.clear();
  freshAfter.DriverState.clear();
  EXPECT_TRUE(restoredAfter == freshAfter) << FirstDifference(restoredAfter, freshAfter);
}

TEST(PlatformSnapshot, EachRestore_CopiesBackOnlyWhatChangedSinceTheLast) {
  Platform p(SnapshotConfig(), StoreWithVariables());
  ASSERT_EQ(p.Boot(kDriver), EFI_SUCCESS);
  p.TakeSnapshot(kDriver);
  EXPECT_EQ(p.Smram().ChangedPages(), 0u);
  EXPECT_EQ(p.Flash().ChangedBlocks(), 0u);

  CommClient c(p);
  UINT32 attributes = 0;
  Bytes data;
  ASSERT_EQ(c.GetVariable(Name("Kept", 2), kVendor, &attributes, &data, 256).Status, EFI_SUCCESS);
  // A read programs nothing; it touches some pages of each memory block.
  EXPECT_EQ(p.Flash().ChangedBlocks(), 0u);
  const std::size_t readPages = p.Smram().ChangedPages() + p.BootMemory().ChangedPages();
  EXPECT_GT(readPages, 0u);
  EXPECT_LT(readPages, 64u) << "of " << (p.Smram().Size() + p.BootMemory().Size()) / MemoryRegion::kPageSize;

  ASSERT_EQ(c.SetVariable(u"Small", kVendor, 0x07, {1, 2, 3}).Status, EFI_SUCCESS);
  EXPECT_GE(p.Flash().ChangedBlocks(), 1u);
  EXPECT_LE(p.Flash().ChangedBlocks(), 2u);
  p.RestoreSnapshot();
  EXPECT_EQ(p.Flash().ChangedBlocks(), 0u);
  ASSERT_EQ(c.GetVariable(u"Small", kVendor, &attributes, &data, 16).Status, EFI_NOT_FOUND);
}

TEST(PlatformSnapshot, ABootOrANewFlashPart_EndsTheSnapshot) {
  Platform p(SnapshotConfig(), StoreWithVariables());
  ASSERT_EQ(p.Boot(kDriver), EFI_SUCCESS);
  p.TakeSnapshot(kDriver);
  ASSERT_TRUE(p.HasSnapshot());
  ASSERT_EQ(p.Boot(kDriver), EFI_SUCCESS);
  EXPECT_FALSE(p.HasSnapshot());
  EXPECT_FALSE(p.Flash().HasSnapshot());
  // The memory of the new boot is writable as any fresh machine's.
  CommClient c(p);
  EXPECT_EQ(c.SetVariable(u"AfterBoot", kVendor, 0x07, {4}).Status, EFI_SUCCESS);

  p.TakeSnapshot(kDriver);
  p.ReplaceFlash(p.Flash().Snapshot());
  EXPECT_FALSE(p.HasSnapshot());
}

}  // namespace
}  // namespace sim
