// The whole driver booted on the simulated platform, attacked through its
// two outside buffers: the variable communication buffer and the "VCPC"
// policy buffer. A request lies in boot-services pages of its own, its size
// word at the first page's start and the request behind it, so the
// outside-access recorder can watch both while the SMI runs.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "startup/driver_entry.h"
#include "startup/driver_state.h"
#include "core/phases.h"
#include "policy/variable_policy.h"
#include "sim/boot_time/comm_client.h"
#include "sim/recorder/outside_access.h"
#include "sim/platform.h"
#include "sim/boot_time/policy_client.h"
#include "store/store_table.h"
#include "uefi/unaligned.h"

namespace attack {

using Bytes = std::vector<std::uint8_t>;

inline constexpr sim::DriverImage kDriver{DriverEntry, ResetDriverState};
inline constexpr EFI_GUID kVendor = MakeGuid("5D2A7C41-9B3E-4F86-A1D0-6C8E2B4F7A13");
inline constexpr EFI_GUID kOther = MakeGuid("E81B4F92-37C6-4D5A-9F20-B4A6D8C1E357");
inline constexpr UINT32 kNvBsRt = 0x7;
inline constexpr UINT32 kBsRt = 0x6;
// Where the request starts behind its size word.
inline constexpr std::size_t kRequestAt = 64;

// The variables and the policy every attacked machine holds before the
// request under test.
inline void PrepareMachine(sim::Platform& platform) {
  sim::CommClient client(platform);
  ASSERT_EQ(client.SetVariable(u"Boot", kVendor, kNvBsRt, {1, 2, 3, 4}).Status, EFI_SUCCESS);
  ASSERT_EQ(client.SetVariable(u"Vol", kVendor, kBsRt, {9, 8}).Status, EFI_SUCCESS);
  ASSERT_EQ(client.SetVariable(u"Boot", kOther, kNvBsRt, {5}).Status, EFI_SUCCESS);
  sim::PolicySpec spec;
  spec.Namespace = kOther;
  spec.Name = u"Guarded";
  spec.MaxSize = 16;
  ASSERT_EQ(sim::PolicyClient(platform).Register(spec).Result, EFI_SUCCESS);
}

// What the machine holds besides the buffer: flash, store images, flags,
// the policy table.
struct MachineState {
  Bytes Flash;
  std::vector<Bytes> Stores;
  Bytes Flags;
  Bytes Policies;
  bool operator==(const MachineState&) const = default;
};

inline MachineState Snapshot(sim::Platform& platform) {
  MachineState s;
  const auto flash = platform.Flash().Bytes();
  s.Flash.assign(flash.begin(), flash.end());
  for (UINT32 i = 0; i < gStores.StoreCount; ++i) {
    const VariableStore& store = gStores.StoreTable[i];
    s.Stores.emplace_back(store.Begin, store.Begin + store.Size);
  }
  const PhaseFlags f = CurrentPhaseFlags();
  s.Flags = {f.AtRuntime,    f.ReadyToLock,     f.NvLockEnabled, f.EnforceRuntimeAccess,
             f.PreBootPhase, f.UntrustedCaller, f.BufferRequest};
  UINT32 size = 0;
  if (DumpPolicies(nullptr, &size) == EFI_BUFFER_TOO_SMALL) {
    s.Policies.resize(size);
    EXPECT_EQ(DumpPolicies(s.Policies.data(), &size), EFI_SUCCESS);
  }
  return s;
}

// One request through one handler, placed and (optionally) watched.
struct Exchange {
  const EFI_GUID* Handler = &sim::kVariableCommGuid;
  Bytes Request;
  std::size_t Misalignment = 0;  // of the request start (0-7)
  // Requests sent first, the ordinary way (a dump in progress, say).
  std::vector<std::pair<const EFI_GUID*, Bytes>> Before;
};

struct WatchedRun {
  EFI_STATUS SmiStatus = EFI_NOT_STARTED;
  Bytes Given;  // the request as placed
  Bytes After;  // the request afterwards
  std::vector<std::uint32_t> Reads;  // per request byte: the fetches that read it as input
  std::vector<bool> Written;         // per request byte: the handler wrote it
  Bytes Replay;  // per request byte: the value first read, or the byte as given when never read
  std::uint32_t SizeWordReads = 0;   // fewest fetches over the size word's bytes
  std::vector<std::string> DoubleReads;  // size word and request
  std::size_t Undecoded = 0;
};

// Places the request in fresh boot-services pages, sends it through the
// SMM core and watches the size word and the request while the SMI runs.
inline WatchedRun RunWatched(sim::Platform& platform, const Exchange& x, std::optional<std::uint64_t> hostileSeed,
                             sim::HostileMode mode = sim::HostileMode::ChangeUnread) {
  for (const auto& [guid, bytes] : x.Before) sim::CommClient(platform, *guid).SendRaw({bytes, 0, std::nullopt, std::nullopt});
  const std::size_t start = kRequestAt + x.Misalignment;
  const std::size_t span = start + x.Request.size();
  const std::uint64_t pages = (span + 4095) / 4096;
  std::uint64_t base = 0;
  EXPECT_EQ(platform.BootMemory().AllocatePages(AllocateAnyPages, EfiBootServicesData, pages, &base), EFI_SUCCESS);
  auto* bytes = reinterpret_cast<std::uint8_t*>(base);
  std::memset(bytes, 0x3C, pages * 4096);
  auto* sizeWord = reinterpret_cast<UINTN*>(bytes);
  *sizeWord = x.Request.size();
  std::uint8_t* request = bytes + start;
  if (!x.Request.empty()) std::memcpy(request, x.Request.data(), x.Request.size());

  WatchedRun run;
  run.Given = x.Request;
  {
    sim::OutsideAccessRecorder recorder(bytes, span);
    if (hostileSeed) recorder.SetHostile(*hostileSeed, mode);
    recorder.Watch([&] { run.SmiStatus = platform.RaiseSmi(*x.Handler, request, sizeWord); });
    run.Undecoded = recorder.Undecoded();
    // Runs of bytes read twice, one line each.
    const std::vector<std::size_t> twice = recorder.TwiceRead();
    for (std::size_t k = 0; k < twice.size();) {
      std::size_t end = k + 1;
      while (end < twice.size() && twice[end] == twice[end - 1] + 1) ++end;
      const std::size_t i = twice[k];
      run.DoubleReads.push_back(std::string(i < 8 ? "size word" : "request") + " bytes " +
                                std::to_string(i < start ? i : i - start) + ".." +
                                std::to_string((i < start ? twice[end - 1] : twice[end - 1] - start)) + ", " +
                                recorder.DescribeReads(i));
      k = end;
    }
    run.SizeWordReads = ~0u;
    for (std::size_t i = 0; i < 8; ++i) run.SizeWordReads = std::min(run.SizeWordReads, recorder.InputReads(i));
    for (std::size_t i = 0; i < x.Request.size(); ++i) {
      run.Reads.push_back(recorder.InputReads(start + i));
      run.Written.push_back(recorder.Written(start + i));
      run.Replay.push_back(recorder.FirstRead(start + i).value_or(x.Request[i]));
    }
  }
  run.After.assign(request, request + x.Request.size());
  EXPECT_EQ(platform.BootMemory().FreePages(base, pages), EFI_SUCCESS);
  return run;
}

// The machine's memory at the same host address at every boot: store
// images hold addresses of boot-services memory (the mailbox), and a run
// compared with another must not differ in them. The address's low half
// (0xC3A5....) is a value no test datum takes, so a scan for SMRAM address
// halves has no false hits.
inline constexpr std::uint64_t kMachineBase = 0x5E6BC3A50000ULL;

inline sim::PlatformConfig AttackConfig(sim::MemoryLayout layout = sim::MemoryLayout::BootBelowSmram) {
  sim::PlatformConfig c;
  c.SmramSize = 16 * sim::kMiB;
  c.BootMemorySize = 8 * sim::kMiB;
  c.Layout = layout;
  c.LayoutBase = kMachineBase;
  return c;
}

// A fresh machine for each request: booted over a blank flash part and prepared.
class AttackMachine : public ::testing::Test {
 protected:
  explicit AttackMachine(sim::PlatformConfig config = AttackConfig())
      : platform(config), blankFlash(platform.Flash().Bytes().begin(), platform.Flash().Bytes().end()) {}

  void FreshMachine() {
    platform.ReplaceFlash(blankFlash);
    ASSERT_EQ(platform.Boot(kDriver), EFI_SUCCESS);
    PrepareMachine(platform);
  }
  void TearDown() override {
    if (!platform.HasMachine()) return;
    EXPECT_EQ(platform.Smram().CheckPoolRedzones(), 0u);
    EXPECT_EQ(platform.BootMemory().CheckPoolRedzones(), 0u);
    for (const auto& f : platform.MemoryFaults()) ADD_FAILURE() << f.Detail;
  }

  sim::Platform platform;
  Bytes blankFlash;
};

// --- Requests ----------------------------------------------------------------------------

inline Bytes With64(Bytes b, std::size_t at, UINT64 v) {
  WriteU64(b.data() + at, v);
  return b;
}
inline Bytes With32(Bytes b, std::size_t at, UINT32 v) {
  WriteU32(b.data() + at, v);
  return b;
}
inline Bytes Resized(Bytes b, std::size_t size) {
  b.resize(size, 0);
  return b;
}
inline Bytes Cat(Bytes b, const Bytes& more) {
  b.insert(b.end(), more.begin(), more.end());
  return b;
}
// UCS-2 characters exactly as given (no terminator added).
inline Bytes Chars(const std::u16string& s) {
  Bytes out;
  for (char16_t c : s) {
    out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  return out;
}
// Commands 0 and 2 with a name area of its own.
inline Bytes AccessWithName(UINT64 command, const Bytes& nameArea, UINT32 attributes, const Bytes& data) {
  Bytes b(48, 0);
  WriteU64(b.data(), command);
  std::memcpy(b.data() + 8, &kVendor, sizeof kVendor);
  WriteU32(b.data() + 24, attributes);
  WriteU64(b.data() + 32, nameArea.size());
  WriteU64(b.data() + 40, data.size());
  b.insert(b.end(), nameArea.begin(), nameArea.end());
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

struct Row {
  std::string What;
  Exchange X;
};

inline Row Var(std::string what, Bytes request, std::size_t misalignment = 0) {
  return {std::move(what), {&sim::kVariableCommGuid, std::move(request), misalignment, {}}};
}
inline Row Pol(std::string what, Bytes request, std::size_t misalignment = 0) {
  return {std::move(what), {&sim::kPolicySmiGuid, std::move(request), misalignment, {}}};
}

// Every command of the variable buffer, well formed and broken in each field.
inline std::vector<Row> VariableRequests() {
  namespace vc = sim::varcomm;
  constexpr UINT64 kHuge = ~UINT64{0} - 1;
  const Bytes get = sim::EncodeAccess(vc::kGetVariable, u"Boot", kVendor, 0, Bytes(4, 0));
  const Bytes set = sim::EncodeAccess(vc::kSetVariable, u"New", kVendor, kBsRt, {0x21, 0x22, 0x23});
  const Bytes next = sim::EncodeNextName(u"Boot", kVendor, 64);
  const Bytes lock = sim::EncodeLock(u"Boot", kVendor);
  const Bytes setProp = sim::EncodeProperty(vc::kSetProperty, u"Prop", kVendor, {1, 1, kBsRt, 1, 8});
  const Bytes getProp = sim::EncodeProperty(vc::kGetProperty, u"Prop", kVendor, {});
  const Bytes noNull = Chars(u"Boot");
  const Bytes lateNull = Chars(std::u16string(u"Bo\0t", 4));
  return {
      Var("get", get),
      Var("get, misaligned", get, 3),
      Var("get, no data area", sim::EncodeAccess(vc::kGetVariable, u"Boot", kVendor, 0, {})),
      Var("get, larger data area", sim::EncodeAccess(vc::kGetVariable, u"Boot", kVendor, 0, Bytes(9, 0))),
      Var("get, unknown name", sim::EncodeAccess(vc::kGetVariable, u"Nope", kVendor, 0, Bytes(4, 0))),
      Var("get, DataSize one too large", With64(get, 40, 5)),
      Var("get, DataSize huge", With64(get, 40, kHuge)),
      Var("get, NameSize 0", With64(get, 32, 0)),
      Var("get, NameSize odd", With64(With64(get, 32, 9), 40, 5)),
      Var("get, NameSize beyond the request", With64(get, 32, 16)),
      Var("get, sizes that wrap", With64(With64(get, 32, UINT64{1} << 63), 40, 14 - (UINT64{1} << 63))),
      Var("get, name without terminator", AccessWithName(vc::kGetVariable, noNull, 0, Bytes(4, 0))),
      Var("get, fixed part only", Resized(get, 48)),
      Var("next", next),
      Var("next, from the start, misaligned", sim::EncodeNextName(u"", kVendor, 64), 5),
      Var("next, area too small", sim::EncodeNextName(u"", kVendor, 4)),
      Var("next, NameSize short of the request", With64(next, 8, 6)),
      Var("next, NameSize huge", With64(next, 8, kHuge)),
      Var("next, no null in the area", Cat(With64(Resized(next, 32), 8, 8), noNull)),
      Var("set", set),
      Var("set, misaligned", set, 7),
      Var("set, deletion", sim::EncodeAccess(vc::kSetVariable, u"Vol", kVendor, kBsRt, {})),
      Var("set, DataSize one too small", With64(set, 40, 2)),
      Var("set, NameSize odd", With64(With64(set, 32, 7), 40, 4)),
      Var("set, name without terminator", AccessWithName(vc::kSetVariable, lateNull, kBsRt, {1})),
      Var("query", sim::EncodeQueryInfo(kNvBsRt)),
      Var("query, volatile", sim::EncodeQueryInfo(kBsRt), 1),
      Var("query, no attributes", sim::EncodeQueryInfo(0)),
      Var("query, 39 bytes", Resized(sim::EncodeQueryInfo(kNvBsRt), 39)),
      Var("query, 48 bytes", Resized(sim::EncodeQueryInfo(kNvBsRt), 48)),
      Var("lock", lock),
      Var("lock, NameSize short of the request", With64(lock, 8, 8)),
      Var("lock, name without terminator", Cat(With64(Resized(lock, 32), 8, 8), noNull)),
      Var("runtime notice", sim::EncodeNotice(vc::kExitBootServices)),
      Var("runtime notice, 16 bytes", Resized(sim::EncodeNotice(vc::kExitBootServices), 16)),
      Var("NV-lock notice", sim::EncodeNotice(vc::kEnableNvLock)),
      Var("NV-lock notice, 9 bytes", Resized(sim::EncodeNotice(vc::kEnableNvLock), 9)),
      Var("property set", setProp),
      Var("property set, NameSize beyond the request", With64(setProp, 24, 12)),
      Var("property set, NameSize odd", With64(setProp, 24, 9)),
      Var("property get", getProp),
      Var("property get, NameSize huge", With64(getProp, 24, kHuge)),
      Var("unknown command", With64(sim::EncodeQueryInfo(kNvBsRt), 0, 0xC000000000000009ULL)),
      Var("command code only, unknown", sim::EncodeNotice(0x8000000000000002ULL)),
  };
}

// Every command of the policy buffer, well formed and broken in each field.
inline std::vector<Row> PolicyRequests() {
  namespace vc = sim::vcpc;
  sim::PolicySpec named;
  named.Namespace = kVendor;
  named.Name = u"Watched";
  named.MinSize = 2;
  sim::PolicySpec byState = named;
  byState.Name = u"ByState";
  byState.LockKind = sim::policy::kLockOnVarState;
  byState.StateNamespace = kOther;
  byState.StateName = u"Gate";
  byState.StateValue = 1;
  const Bytes reg = sim::EncodePolicyRequest(vc::kRegister, sim::EncodePolicy(named));
  Row dumpNext = Pol("dump page 1 of a dump in progress", sim::EncodeDumpRequest(1));
  dumpNext.X.Before.emplace_back(&sim::kPolicySmiGuid, sim::EncodeDumpRequest(0));
  return {
      Pol("disable", sim::EncodePolicyRequest(vc::kDisable, {})),
      Pol("is enabled", sim::EncodePolicyRequest(vc::kIsEnabled, {0xEE})),
      Pol("is enabled, misaligned", sim::EncodePolicyRequest(vc::kIsEnabled, {0xEE}), 3),
      Pol("is enabled, header only", sim::EncodePolicyRequest(vc::kIsEnabled, {})),
      Pol("register", reg),
      Pol("register, misaligned", reg, 6),
      Pol("register, nameless", sim::EncodePolicyRequest(vc::kRegister, sim::EncodePolicy(sim::PolicySpec{kOther}))),
      Pol("register, by state", sim::EncodePolicyRequest(vc::kRegister, sim::EncodePolicy(byState))),
      Pol("register, version wrong", With32(reg, 20, 0x20000)),
      Pol("register, record size under the fixed part", With32(reg, 24, (ReadU32(reg.data() + 24) & 0xFFFF0000u) | 43)),
      Pol("register, record past the request", With32(reg, 24, (ReadU32(reg.data() + 24) & 0xFFFF0000u) | 200)),
      Pol("register, request under 64 bytes", Resized(reg, 63)),
      Pol("dump page 0", sim::EncodeDumpRequest(0)),
      dumpNext,
      Pol("dump page 1 without a dump", sim::EncodeDumpRequest(1)),
      Pol("dump, request one byte short", Resized(sim::EncodeDumpRequest(0), vc::kDumpRequestSize - 1)),
      Pol("lock", sim::EncodePolicyRequest(vc::kLock, {})),
      Pol("unknown command", sim::EncodePolicyRequest(9, {0})),
      Pol("signature wrong", sim::EncodePolicyRequest(vc::kLock, {}, 0x43504357)),
      Pol("revision wrong", sim::EncodePolicyRequest(vc::kLock, {}, vc::kSignature, 2)),
      Pol("19 bytes", Resized(sim::EncodePolicyRequest(vc::kLock, {}), 19)),
  };
}

inline std::vector<Row> AllRequests() {
  std::vector<Row> rows = VariableRequests();
  for (Row& r : PolicyRequests()) rows.push_back(std::move(r));
  return rows;
}

}  // namespace attack
