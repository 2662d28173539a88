// Out of memory at every step: the simulator fails the Nth SMRAM pool or page
// allocation, or the Nth scratch-buffer borrow, once or from then on, at
// start-up and inside every kind of request, for every N the run reaches.
// Each run answers (an error, or a success it can stand by), the machine
// serves afterwards, and no acknowledged variable is lost, before or after a
// reboot. Start-up is also run with each protocol and table it locates
// absent. SMMVAR_EXHAUSTIVE_ALLOCATION_SWEEP=1 sweeps every request under
// every mode; by default each request is swept once per kind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "startup/driver_entry.h"
#include "startup/driver_state.h"
#include "flash/scratch_pool.h"
#include "sim/boot_time/comm_client.h"
#include "sim/platform.h"
#include "sim/boot_time/policy_client.h"
#include "startup_leftovers.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr EFI_GUID kVendor = MakeGuid("6B1E0C37-94D2-4A85-B3F6-2C7D8E9A0B14");
constexpr EFI_GUID kOtherVendor = MakeGuid("D42A6F18-0B93-4C57-8E21-F5A7C3B9D06E");

// --- The three kinds of allocation a plan can fail ------------------------------------

enum class Kind { Pool, Pages, Scratch };
const char* KindName(Kind k) { return k == Kind::Pool ? "pool" : k == Kind::Pages ? "pages" : "scratch"; }

struct ScratchPlan {
  bool Armed = false;
  std::size_t FailAt = 0;
  bool FromThenOn = false;
  std::size_t Calls = 0;
};
ScratchPlan gScratch;

bool RefuseScratch() {
  if (!gScratch.Armed) return false;
  const std::size_t n = ++gScratch.Calls;
  return n == gScratch.FailAt || (gScratch.FromThenOn && n > gScratch.FailAt);
}
// Every boot restores the driver's load state; the borrow hook is put back
// after it, so a plan can reach start-up's own borrows.
void ResetWithScratchFaults() {
  ResetDriverState();
  gScratchPool.RefuseBorrow = RefuseScratch;
}
constexpr sim::DriverImage kDriver{DriverEntry, ResetWithScratchFaults};

struct Plan {
  Kind What;
  std::size_t FailAt;
  bool FromThenOn;
};

std::string Describe(const Plan& p) {
  return std::string(KindName(p.What)) + " allocation " + std::to_string(p.FailAt) +
         (p.FromThenOn ? " and every later one" : " only");
}

bool Exhaustive() {
  const char* v = std::getenv("SMMVAR_EXHAUSTIVE_ALLOCATION_SWEEP");
  return v != nullptr && v[0] == '1';
}

// --- The machine, its variables and what they must hold ---------------------------------

struct Key {
  std::u16string Name;
  EFI_GUID Guid;
  bool operator<(const Key& o) const {
    if (Name != o.Name) return Name < o.Name;
    return std::memcmp(&Guid, &o.Guid, sizeof Guid) < 0;
  }
};
struct Value {
  UINT32 Attributes;
  Bytes Data;
};
using Model = std::map<Key, Value>;

sim::PlatformConfig SmallStore() {
  sim::PlatformConfig c;
  // Two 64 KiB areas: the churn below leaves the store close to full, so
  // a larger write compacts it.
  c.Store.AreaSize = 0x10000;
  c.Store.BackupAreaAddress = c.Store.MainAreaAddress + 0x10000;
  return c;
}

class AllocationFailureTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_EQ(platform.Boot(kDriver), EFI_SUCCESS);
    Put(u"Alpha", kVendor, 0x07, Bytes(40, 0xA1));
    Put(u"Beta", kVendor, 0x03, Bytes(300, 0xB2));
    Put(u"Gamma", kOtherVendor, 0x07, {1, 2, 3});
    Put(u"Boot0001", MakeGuid("8BE4DF61-93CA-11D2-AA0D-00E098032B8C"), 0x07, {0x10, 0x20});
    // Churn: dead records until little room is left without a compaction.
    for (int i = 0; i < 50; ++i) Put(u"Churn", kVendor, 0x07, Bytes(1000, static_cast<UINT8>(i)));
    baseline = platform.Flash().Snapshot();
    baselineModel = nv;
  }
  void TearDown() override {
    gScratch = {};
    if (platform.HasMachine()) {
      platform.Smm().ClearAllocationFaults();
      EXPECT_TRUE(platform.MemoryFaults().empty());
    }
    EXPECT_TRUE(platform.Flash().Violations().empty()) << sim::DescribeViolations(platform.Flash().Violations());
  }

  void Put(const std::u16string& name, const EFI_GUID& guid, UINT32 attributes, const Bytes& data) {
    ASSERT_EQ(client.SetVariable(name, guid, attributes, data).Status, EFI_SUCCESS);
    nv[{name, guid}] = {attributes, data};
  }

  void Arm(const Plan& p) {
    if (p.What == Kind::Scratch) {
      gScratch = {true, p.FailAt, p.FromThenOn, 0};
    } else {
      const unsigned services = p.What == Kind::Pool ? sim::kPoolAllocations : sim::kPageAllocations;
      platform.Smm().SetAllocationFaults({services, p.FailAt, p.FromThenOn});
    }
  }
  // Lifts the plan; returns how many allocations of its kind the run made.
  std::size_t Disarm(const Plan& p) {
    const std::size_t calls = p.What == Kind::Scratch ? gScratch.Calls : platform.Smm().AllocationCalls();
    gScratch = {};
    if (platform.HasMachine()) platform.Smm().ClearAllocationFaults();
    return calls;
  }

  // Boots over the baseline flash without faults.
  void BootBaseline() {
    platform.SetBeforeEntry(nullptr);
    platform.ReplaceFlash(baseline);
    nv = baselineModel;
    ASSERT_EQ(platform.Boot(kDriver), EFI_SUCCESS);
  }

  // Every variable of the model reads back as the model says.
  void ExpectModel(const char* when) {
    for (const auto& [key, value] : nv) {
      Bytes data;
      UINT32 attributes = 0;
      const sim::CommReply r = client.GetVariable(key.Name, key.Guid, &attributes, &data, 4096);
      EXPECT_EQ(r.Status, EFI_SUCCESS) << when << ": " << std::string(key.Name.begin(), key.Name.end());
      EXPECT_EQ(data, value.Data) << when << ": " << std::string(key.Name.begin(), key.Name.end());
      EXPECT_EQ(attributes, value.Attributes) << when;
    }
  }
  // The machine takes, serves and forgets a new variable.
  void ExpectServes(const char* when) {
    EXPECT_EQ(client.SetVariable(u"Probe", kOtherVendor, 0x07, {7, 7}).Status, EFI_SUCCESS) << when;
    Bytes data;
    EXPECT_EQ(client.GetVariable(u"Probe", kOtherVendor, nullptr, &data, 64).Status, EFI_SUCCESS) << when;
    EXPECT_EQ(data, (Bytes{7, 7})) << when;
    EXPECT_EQ(client.SetVariable(u"Probe", kOtherVendor, 0x07, {}).Status, EFI_SUCCESS) << when;
  }
  // After the faulty run: the machine still serves what it acknowledged, and
  // so does the next boot.
  void ExpectNothingLost() {
    ExpectModel("same boot");
    ExpectServes("same boot");
    platform.SetBeforeEntry(nullptr);
    ASSERT_EQ(platform.Boot(kDriver), EFI_SUCCESS);
    ExpectModel("after a reboot");
    ExpectServes("after a reboot");
  }

  sim::Platform platform{SmallStore()};
  sim::CommClient client{platform};
  Model nv;
  Model baselineModel;
  std::vector<std::uint8_t> baseline;
};

// --- Start-up ------------------------------------------------------------------------

TEST_F(AllocationFailureTest, StartUp_EveryAllocationFailing_AnswersAndLosesNothing) {
  std::size_t runs = 0;
  for (Kind kind : {Kind::Pool, Kind::Pages, Kind::Scratch}) {
    for (bool fromThenOn : {false, true}) {
      for (std::size_t n = 1;; ++n) {
        const Plan plan{kind, n, fromThenOn};
        SCOPED_TRACE(Describe(plan));
        platform.ReplaceFlash(baseline);
        nv = baselineModel;
        if (kind == Kind::Scratch) Arm(plan);
        else platform.SetBeforeEntry([this, plan](sim::Platform&) { Arm(plan); });
        const EFI_STATUS status = platform.Boot(kDriver);
        const std::size_t calls = Disarm(plan);
        platform.SetBeforeEntry(nullptr);
        if (calls < n) {
          EXPECT_EQ(status, EFI_SUCCESS);  // the fault was never reached
          break;
        }
        ++runs;
        if (EFI_ERROR(status)) {
          const auto leftovers = startup_leftovers::Leftovers(platform);
          EXPECT_TRUE(leftovers.empty()) << startup_leftovers::Describe(leftovers);
          ASSERT_EQ(platform.Boot(kDriver), EFI_SUCCESS);
        }
        ExpectNothingLost();
        if (HasFatalFailure() || n > 400) return;
      }
    }
  }
  EXPECT_GT(runs, 6u);
  std::printf("start-up runs with a failed allocation: %zu\n", runs);
}

// --- Requests ------------------------------------------------------------------------

struct Request {
  const char* Name;
  // Runs the request; applies its effect to the model when it succeeded.
  std::function<EFI_STATUS(AllocationFailureTest&, sim::CommClient&, Model&)> Run;
};

EFI_STATUS Write(sim::CommClient& c, Model& m, const std::u16string& name, const EFI_GUID& guid, UINT32 attributes,
                 const Bytes& data) {
  const EFI_STATUS s = c.SetVariable(name, guid, attributes, data).Status;
  if (s == EFI_SUCCESS && (attributes & 0x01) != 0) {
    if (data.empty() && (attributes & 0x40) == 0) {
      m.erase({name, guid});
    } else if ((attributes & 0x40) != 0 && m.count({name, guid}) != 0) {
      Bytes& d = m[{name, guid}].Data;
      d.insert(d.end(), data.begin(), data.end());
    } else {
      m[{name, guid}] = {attributes & ~0x40u, data};
    }
  }
  return s;
}

sim::PolicySpec PlainPolicy() {
  sim::PolicySpec s;
  s.Namespace = kOtherVendor;
  s.Name = u"Limited";
  s.MaxSize = 64;
  return s;
}

const std::vector<Request>& Requests() {
  static const std::vector<Request> requests = {
      {"GetVariable",
       [](AllocationFailureTest&, sim::CommClient& c, Model&) {
         Bytes data;
         return c.GetVariable(u"Beta", kVendor, nullptr, &data, 4096).Status;
       }},
      {"GetNextVariableName, whole walk",
       [](AllocationFailureTest&, sim::CommClient& c, Model&) {
         std::u16string name;
         EFI_GUID guid{};
         EFI_STATUS s = EFI_SUCCESS;
         for (int i = 0; i < 64 && s == EFI_SUCCESS; ++i) s = c.GetNextVariableName(&name, &guid).Status;
         return s == EFI_NOT_FOUND ? EFI_SUCCESS : s;
       }},
      {"SetVariable create", [](AllocationFailureTest&, sim::CommClient& c,
                                Model& m) { return Write(c, m, u"Fresh", kVendor, 0x07, Bytes(60, 0xF1)); }},
      {"SetVariable update", [](AllocationFailureTest&, sim::CommClient& c,
                                Model& m) { return Write(c, m, u"Alpha", kVendor, 0x07, Bytes(50, 0xA2)); }},
      {"SetVariable append",
       [](AllocationFailureTest&, sim::CommClient& c, Model& m) { return Write(c, m, u"Gamma", kOtherVendor, 0x47, {4, 5}); }},
      {"SetVariable delete",
       [](AllocationFailureTest&, sim::CommClient& c, Model& m) { return Write(c, m, u"Beta", kVendor, 0x03, {}); }},
      {"SetVariable that compacts the store", [](AllocationFailureTest&, sim::CommClient& c,
                                                 Model& m) { return Write(c, m, u"Large", kVendor, 0x07, Bytes(9000, 0x1A)); }},
      {"SetVariable volatile",
       [](AllocationFailureTest&, sim::CommClient& c, Model& m) { return Write(c, m, u"Temp", kVendor, 0x06, {9}); }},
      {"QueryVariableInfo",
       [](AllocationFailureTest&, sim::CommClient& c, Model&) {
         UINT64 max = 0, remaining = 0, largest = 0;
         return c.QueryVariableInfo(0x07, &max, &remaining, &largest).Status;
       }},
      {"lock request", [](AllocationFailureTest&, sim::CommClient& c,
                          Model&) { return c.LockVariable(u"Pinned", kVendor).Status; }},
      {"property set",
       [](AllocationFailureTest&, sim::CommClient& c, Model&) {
         return c.SetProperty(u"Sized", kVendor, sim::CommVariableProperty{1, 0, 0, 1, 8}).Status;
       }},
      {"policy register",
       [](AllocationFailureTest& t, sim::CommClient&, Model&) {
         sim::PolicyClient policies(t.platform);
         return policies.Register(PlainPolicy()).Result;
       }},
      {"policy dump",
       [](AllocationFailureTest& t, sim::CommClient&, Model&) {
         sim::PolicyClient policies(t.platform);
         EXPECT_EQ(policies.Register(PlainPolicy()).Result, EFI_SUCCESS);
         std::vector<std::uint8_t> table;
         return policies.DumpAll(&table).Result;
       }},
  };
  return requests;
}

TEST_F(AllocationFailureTest, EveryRequest_EveryAllocationFailing_AnswersServesAndLosesNothing) {
  const bool exhaustive = Exhaustive();
  std::size_t runs = 0;
  std::size_t index = 0;
  for (const Request& request : Requests()) {
    ++index;
    SCOPED_TRACE(request.Name);
    for (Kind kind : {Kind::Pool, Kind::Pages, Kind::Scratch}) {
      for (bool fromThenOn : {false, true}) {
        // By default each request meets each kind in one mode, the modes
        // taking turns over the requests.
        if (!exhaustive && fromThenOn != (index % 2 == 0)) continue;
        for (std::size_t n = 1;; ++n) {
          const Plan plan{kind, n, fromThenOn};
          SCOPED_TRACE(Describe(plan));
          BootBaseline();
          if (HasFatalFailure()) return;
          Arm(plan);
          const EFI_STATUS status = request.Run(*this, client, nv);
          const std::size_t calls = Disarm(plan);
          if (calls < n) {
            EXPECT_EQ(status, EFI_SUCCESS);  // the fault was never reached: the request as it should be
            break;
          }
          ++runs;
          // A request that met the fault answers with a status of its own
          // (its effect is in the model only if it succeeded).
          EXPECT_NE(status, EFI_NOT_STARTED);
          ExpectNothingLost();
          if (HasFatalFailure() || n > 200) return;
        }
      }
    }
  }
  EXPECT_GT(runs, Requests().size());
  std::printf("request runs with a failed allocation: %zu\n", runs);
}

// --- Protocols and tables start-up locates ------------------------------------------------

TEST_F(AllocationFailureTest, StartUp_EachLocatedServiceAbsent_AnswersAndLosesNothing) {
  struct Case {
    const char* what;
    bool starts;  // whether the driver can serve without it
    void (*configure)(sim::PlatformConfig&);
  } cases[] = {
      {"SMM Base2", false, [](sim::PlatformConfig& c) { c.Smm.InstallBase2 = false; }},
      {"SMM Access2", false, [](sim::PlatformConfig& c) { c.Smm.InstallAccess2 = false; }},
      {"SMM Access2 answers an error", false,
       [](sim::PlatformConfig& c) { c.Smm.CapabilitiesFailure = EFI_DEVICE_ERROR; }},
      {"the SMM system table", false, [](sim::PlatformConfig& c) { c.Smm.SmstLocationFails = true; }},
      // Without the store's description the main store is a memory-only one
      // of the default size, which the boot-time half's image does not match.
      {"the HOB list", false, [](sim::PlatformConfig& c) { c.PublishHobList = false; }},
      {"the NvStoreHob", false, [](sim::PlatformConfig& c) { c.PublishNvStoreHob = false; }},
      {"the DXE services table", true, [](sim::PlatformConfig& c) { c.PublishDxeServices = false; }},
      {"the SMM status-code protocol", true, [](sim::PlatformConfig& c) { c.SmmStatusCode = false; }},
      {"the runtime status-code protocol", true, [](sim::PlatformConfig& c) { c.RuntimeStatusCode = false; }},
      {"the SMM runtime-services table", true, [](sim::PlatformConfig& c) { c.SmmRuntimeServicesTable = false; }},
      {"the buffer-validation service", true, [](sim::PlatformConfig& c) { c.PublishBufferValidation = false; }},
      {"the flash device", false, [](sim::PlatformConfig& c) { c.PublishFlashDevice = false; }},
      {"the mailbox", false, [](sim::PlatformConfig& c) { c.BootTimeHalf.Mailbox = sim::MailboxMode::Absent; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform.Config() = SmallStore();
    c.configure(platform.Config());
    platform.ReplaceFlash(baseline);
    nv = baselineModel;
    const EFI_STATUS status = platform.Boot(kDriver);
    if (EFI_ERROR(status)) {
      EXPECT_FALSE(c.starts) << "status 0x" << std::hex << status;
      const auto leftovers = startup_leftovers::Leftovers(platform);
      EXPECT_TRUE(leftovers.empty()) << startup_leftovers::Describe(leftovers);
    } else {
      EXPECT_TRUE(c.starts);
    }
    // Served through the buffer where the platform still can reach the driver.
    if (!EFI_ERROR(status) && platform.Config().PublishBufferValidation) ExpectModel("without it");
    EXPECT_TRUE(platform.MemoryFaults().empty());
    platform.Config() = SmallStore();
    ASSERT_EQ(platform.Boot(kDriver), EFI_SUCCESS);
    ExpectModel("the next boot, with it");
    ExpectServes("the next boot, with it");
  }
}

}  // namespace
