// The SetVariable entry chain: the board's port sequences around every
// guarded request, the platform hooks and after-hooks, the trusted-caller
// window of the protocol entry, and the copy-back of the store images to the
// boot-time half.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <type_traits>
#include <vector>

#include "board/config_chip.h"
#include "entries/copy_back.h"
#include "core/phases.h"
#include "support/scoped_phase.h"
#include "core/smm_environment.h"
#include "secureboot/secure_boot_hooks.h"
#include "services/set_variable_request.h"
#include "services/var_check.h"
#include "entries/set_variable_entries.h"
#include "services/set_variable_machine.h"
#include "support/boot_time_copies.h"

namespace setvar_test {
namespace {

using sim::NvarRecord;
using sim::PortAccess;
using sim::PortDirection;

Bytes EntryArea() {
  sim::StoreImageBuilder b = AreaBuilder();
  b.Append(NvarRecord::Head(u"Plain", kVendor).Data({1, 2, 3}).Runtime());
  return TwoAreas(b.Image());
}

EFI_STATUS Call(EFI_STATUS (*entry)(CHAR16*, EFI_GUID*, UINT32, UINTN, VOID*), const std::u16string& name,
                const EFI_GUID& guid, UINT32 attributes, Bytes data) {
  std::u16string n = name;
  EFI_GUID g = guid;
  return entry(n.data(), &g, attributes, data.size(), data.empty() ? nullptr : data.data());
}
EFI_STATUS CallEfi(EFI_STATUS(EFIAPI* entry)(CHAR16*, EFI_GUID*, UINT32, UINTN, VOID*), const std::u16string& name,
                   const EFI_GUID& guid, UINT32 attributes, Bytes data) {
  std::u16string n = name;
  EFI_GUID g = guid;
  return entry(n.data(), &g, attributes, data.size(), data.empty() ? nullptr : data.data());
}

class EntriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m.Start());
    // The board's sequences, as start-up registers them.
    gSetVariableHooks.PreWriteSequences[0] = BoardPreWriteSequence;
    gSetVariableHooks.PostWriteSequences[0] = BoardPostWriteSequence;
    ASSERT_EQ(m.Set(u"Vol", kVendor, 0x06, {7}), EFI_SUCCESS);
    calls.clear();
  }
  void TearDown() override { EXPECT_TRUE(m.Clean()); }

  SetVariableMachine m{EntryArea()};

 public:
  // What the test hooks saw, in order.
  struct HookCall {
    std::string Hook;
    std::u16string Name;
    EFI_STATUS Result;  // the after-hooks' argument
    UINT8 UntrustedCaller;
  };
  static std::vector<HookCall> calls;
};
std::vector<EntriesTest::HookCall> EntriesTest::calls;

// How a test hook answers: pass the request on, or done with a status.
enum class Answer { Pass, Done };
template <Answer A, EFI_STATUS Status>
HookVerdict Verdict() {
  return A == Answer::Pass ? HookVerdict::PassOn() : HookVerdict::Done(Status);
}

template <Answer A, EFI_STATUS Status = EFI_SUCCESS>
HookVerdict HookA(const CheckedRequest& request, const RequestWriter&) {
  EntriesTest::calls.push_back({"A", request.Name(), 0, UntrustedCaller()});
  return Verdict<A, Status>();
}
template <Answer A, EFI_STATUS Status = EFI_SUCCESS>
HookVerdict HookB(const CheckedRequest& request, const RequestWriter&) {
  EntriesTest::calls.push_back({"B", request.Name(), 0, UntrustedCaller()});
  return Verdict<A, Status>();
}
template <Answer A, EFI_STATUS Status = EFI_SUCCESS>
HookVerdict AfterA(const SetVariableRequest& request, EFI_STATUS result) {
  EntriesTest::calls.push_back({"afterA", request.Name, result, UntrustedCaller()});
  return Verdict<A, Status>();
}
HookVerdict AfterB(const SetVariableRequest& request, EFI_STATUS result) {
  EntriesTest::calls.push_back({"afterB", request.Name, result, UntrustedCaller()});
  return HookVerdict::PassOn();
}
// A hook that takes the request over and has it written, as the key hook does.
HookVerdict WritingHook(const CheckedRequest& request, const RequestWriter& writer) {
  EntriesTest::calls.push_back({"writer", request.Name(), 0, UntrustedCaller()});
  return HookVerdict::Done(writer.Write(request));
}

constexpr Answer Pass = Answer::Pass;
constexpr Answer Done = Answer::Done;

// --- The board's port sequences -------------------------------------------------------

// The accesses a sequence should make, composed step by step.
class PortScript {
 public:
  void Out(std::uint16_t port, std::uint8_t value) { log_.push_back({port, 1, value, PortDirection::Out}); }
  void In(std::uint16_t port, std::uint8_t value) { log_.push_back({port, 1, value, PortDirection::In}); }
  void Select(std::uint8_t device) {
    Out(0x2E, 0x07);
    Out(0x2F, device);
  }
  void Read(std::uint8_t device, std::uint8_t reg, std::uint8_t value) {
    Select(device);
    Out(0x2E, reg);
    In(0x2F, value);
  }
  void Write(std::uint8_t device, std::uint8_t reg, std::uint8_t value) {
    Select(device);
    Out(0x2E, reg);
    Out(0x2F, value);
  }
  void Change(std::uint8_t device, std::uint8_t reg, std::uint8_t from, std::uint8_t to) {
    Read(device, reg, from);
    Write(device, reg, to);
  }
  void ProbeAndUnlock(std::uint8_t probe) {
    Select(0x0B);
    Out(0x2E, 0x07);
    In(0x2F, probe);
    Out(0x2E, 0x87);
    Out(0x2E, 0x87);
  }
  const std::vector<PortAccess>& Log() const { return log_; }

 private:
  std::vector<PortAccess> log_;
};

std::string Describe(const std::vector<PortAccess>& log) {
  std::string out;
  char line[48];
  for (const PortAccess& a : log) {
    std::snprintf(line, sizeof line, "%s 0x%02X 0x%02X\n", a.Direction == PortDirection::In ? "in " : "out", a.Port,
                  a.Value);
    out += line;
  }
  return out;
}

// The registers the sequences touch, at values that show every bit change.
void SetBoardRegisters(sim::ConfigChip& chip) {
  chip.SetRegister(0x0B, 0xE6, 0x01);
  chip.SetRegister(0x0D, 0xF0, 0x02);
  chip.SetRegister(0x08, 0x30, 0x00);
  chip.SetRegister(0x08, 0xF5, 0xFF);
  chip.SetRegister(0x08, 0xF6, 0x33);
  chip.SetRegister(0x08, 0xF7, 0xFF);
}

TEST_F(EntriesTest, GuardedSetVariable_RefusedByTheChecks_BothBoardSequencesRunAndAfterHooksSeeIt) {
  gSetVariableHooks.SetVariableHooks[0] = HookA<Pass>;
  gSetVariableHooks.SetVariableAfterHooks[0] = AfterA<Pass>;
  sim::ConfigChip& chip = m.Platform().Chip();
  SetBoardRegisters(chip);
  m.Platform().Ports().RecordLog();
  m.Platform().PostPort().Record();
  const std::uint64_t writes = m.DeviceWrites();

  // RUNTIME_ACCESS without BOOTSERVICE_ACCESS.
  EXPECT_EQ(Call(GuardedSetVariable, u"Plain", kVendor, 0x04, {9}), EFI_INVALID_PARAMETER);

  PortScript s;
  s.ProbeAndUnlock(0xFF);  // configuration mode was closed
  s.Change(0x0B, 0xE6, 0x01, 0x41);
  s.Change(0x0D, 0xF0, 0x02, 0x82);
  s.Change(0x08, 0x30, 0x00, 0x01);
  s.Change(0x08, 0xF5, 0xFF, 0xFD);
  s.Write(0x08, 0xF6, 0x00);
  s.Change(0x08, 0xF7, 0xFF, 0xEF);
  s.Change(0x08, 0xF5, 0xFD, 0xF5);
  s.Change(0x08, 0xF6, 0x00, 0x0F);
  s.Out(0x2E, 0xAA);
  for (int i = 0; i < 5; ++i)
    for (std::uint8_t b : {0x55, 0xAA, 0x55, 0xAA}) s.Out(0xED, b);
  s.ProbeAndUnlock(0xFF);
  s.Change(0x0B, 0xE6, 0x41, 0x01);
  s.Change(0x08, 0x30, 0x01, 0x01);
  s.Write(0x08, 0xF6, 0x00);
  s.Change(0x08, 0xF7, 0xEF, 0xEF);
  s.Change(0x08, 0x30, 0x01, 0x00);
  s.Out(0x2E, 0xAA);
  EXPECT_EQ(m.Platform().Ports().Log(), s.Log()) << "got:\n"
                                                 << Describe(m.Platform().Ports().Log()) << "expected:\n"
                                                 << Describe(s.Log());

  EXPECT_EQ(chip.Register(0x0B, 0xE6), 0x01);
  EXPECT_EQ(chip.Register(0x0D, 0xF0), 0x82);  // the post sequence leaves it set
  EXPECT_EQ(chip.Register(0x08, 0x30), 0x00);
  EXPECT_EQ(chip.Register(0x08, 0xF5), 0xF5);
  EXPECT_EQ(chip.Register(0x08, 0xF6), 0x00);
  EXPECT_EQ(chip.Register(0x08, 0xF7), 0xEF);
  EXPECT_FALSE(chip.InConfigMode());
  EXPECT_EQ(chip.Entries(), 2u);
  EXPECT_EQ(chip.Exits(), 2u);
  EXPECT_EQ(m.Platform().PostPort().Bytes().size(), 20u);

  ASSERT_EQ(calls.size(), 1u);  // no hook: the checks refused it
  EXPECT_EQ(calls[0].Hook, "afterA");
  EXPECT_EQ(calls[0].Result, EFI_INVALID_PARAMETER);
  EXPECT_EQ(m.DeviceWrites(), writes);
}

TEST_F(EntriesTest, GuardedSetVariable_ConfigurationModeAlreadyOpen_LeftOpen) {
  sim::PortBus& ports = m.Platform().Ports();
  ports.Out8(0x2E, 0x87);
  ports.Out8(0x2E, 0x87);
  ports.Out8(0x2E, 0x07);
  ports.Out8(0x2F, 0x05);
  ASSERT_TRUE(m.Platform().Chip().InConfigMode());
  ports.RecordLog();

  EXPECT_EQ(Call(GuardedSetVariable, u"Plain", kVendor, 0x07, {4}), EFI_SUCCESS);
  std::size_t probes = 0, exits = 0;
  const std::vector<PortAccess>& log = ports.Log();
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (log[i].Port == 0x2E && log[i].Direction == PortDirection::Out && log[i].Value == 0xAA) ++exits;
    // The probe reads back the device it selected.
    if (i >= 1 && log[i].Direction == PortDirection::In && log[i - 1].Value == 0x07 && log[i - 1].Port == 0x2E) {
      ++probes;
      EXPECT_EQ(log[i].Value, 0x0Bu);
    }
  }
  EXPECT_EQ(probes, 2u);
  EXPECT_EQ(exits, 0u);
  EXPECT_TRUE(m.Platform().Chip().InConfigMode());
  EXPECT_EQ(m.Platform().Chip().Exits(), 0u);
}

TEST_F(EntriesTest, GuardedSetVariable_NoSystemTableOrIoServiceFails_SequencesSkippedRequestServed) {
  struct Case {
    const char* What;
    bool DropSmst;
  };
  for (const Case c : {Case{"no SMM system table", true}, Case{"I/O service fails", false}}) {
    SCOPED_TRACE(c.What);
    m.Platform().Ports().RecordLog();
    m.Platform().PostPort().Record();
    EFI_SMM_SYSTEM_TABLE2* smst = gSmmEnv.Smst;
    if (c.DropSmst) {
      gSmmEnv.Smst = nullptr;
    } else {
      m.Platform().Smm().SetPortBus(nullptr);
    }
    const Bytes data{static_cast<UINT8>(c.DropSmst ? 0x51 : 0x52)};
    EXPECT_EQ(Call(GuardedSetVariable, u"Plain", kVendor, 0x07, data), EFI_SUCCESS);
    gSmmEnv.Smst = smst;
    m.Platform().Smm().SetPortBus(&m.Platform().Ports());
    EXPECT_TRUE(m.Platform().Ports().Log().empty());
    EXPECT_TRUE(m.Platform().PostPort().Bytes().empty());
    Bytes now;
    EXPECT_EQ(m.Get(u"Plain", kVendor, nullptr, &now), EFI_SUCCESS);
    EXPECT_EQ(now, data);
  }
}

// --- Hooks ---------------------------------------------------------------------------------

struct HookCase {
  const char* What;
  SET_VARIABLE_HOOK First;
  SET_VARIABLE_HOOK Second;
  SET_VARIABLE_AFTER_HOOK FirstAfter;
  EFI_STATUS Expected;
  std::vector<std::string> Called;
  bool CoreRan;
};

TEST_F(EntriesTest, GuardedSetVariable_Hooks_FirstDoneDecidesAndAfterHooksSeeIt) {
  const HookCase cases[] = {
      {"first hook denies", HookA<Done, EFI_ACCESS_DENIED>, HookB<Pass>, AfterA<Pass>, EFI_ACCESS_DENIED,
       {"A", "afterA", "afterB"}, false},
      {"second hook takes the request over", HookA<Pass>, HookB<Done>, AfterA<Pass>, EFI_SUCCESS,
       {"A", "B", "afterA", "afterB"}, false},
      // EFI_UNSUPPORTED is an answer like any other, not "not mine".
      {"a hook done with EFI_UNSUPPORTED", HookA<Done, EFI_UNSUPPORTED>, HookB<Pass>, AfterA<Pass>, EFI_UNSUPPORTED,
       {"A", "afterA", "afterB"}, false},
      {"a hook has the request written and is done with the core's status", WritingHook, HookB<Pass>, AfterA<Pass>,
       EFI_SUCCESS, {"writer", "afterA", "afterB"}, true},
      {"every hook passes: the core runs", HookA<Pass>, HookB<Pass>, AfterA<Pass>, EFI_SUCCESS,
       {"A", "B", "afterA", "afterB"}, true},
      {"an after-hook answering ends the after-hooks, not the result", HookA<Pass>, HookB<Pass>,
       AfterA<Done, EFI_ACCESS_DENIED>, EFI_SUCCESS, {"A", "B", "afterA"}, true},
  };
  for (const HookCase& c : cases) {
    SCOPED_TRACE(c.What);
    ResetSetVariableHookState();
    gSetVariableHooks.SetVariableHooks[0] = c.First;
    gSetVariableHooks.SetVariableHooks[1] = c.Second;
    gSetVariableHooks.SetVariableAfterHooks[0] = c.FirstAfter;
    gSetVariableHooks.SetVariableAfterHooks[1] = AfterB;
    calls.clear();
    EXPECT_EQ(m.Set(u"Hooked", kVendor, 0, {}), EFI_NOT_FOUND);  // not there yet
    calls.clear();

    EXPECT_EQ(Call(GuardedSetVariable, u"Hooked", kVendor, 0x07, {0x4B}), c.Expected);
    std::vector<std::string> called;
    for (const HookCall& h : calls) {
      called.push_back(h.Hook);
      EXPECT_EQ(h.Name, u"Hooked");
      if (h.Hook.rfind("after", 0) == 0) {
        EXPECT_EQ(h.Result, c.Expected);
      }
    }
    EXPECT_EQ(called, c.Called);
    EXPECT_EQ(m.Get(u"Hooked", kVendor), c.CoreRan ? EFI_SUCCESS : EFI_NOT_FOUND);
    if (c.CoreRan) {
      ASSERT_EQ(m.Set(u"Hooked", kVendor, 0, {}), EFI_SUCCESS);
    }
  }
}

// The check layer sees each request once, also one that a hook takes over
// and has written (the key variables): the core applies the checked request
// and checks nothing again, so an append is looked up and copied for the
// checks once.
UINTN checkCalls = 0;
EFI_STATUS EFIAPI CountingCheck(CHAR16*, EFI_GUID*, UINT32, UINTN, VOID*) {
  ++checkCalls;
  return EFI_SUCCESS;
}

TEST_F(EntriesTest, GuardedSetVariable_RequestWrittenByItsHook_CheckedOnce) {
  ASSERT_EQ(AddSetCheckHandler(CountingCheck), EFI_SUCCESS);
  ASSERT_EQ(EndCheckRegistration(), EFI_SUCCESS);
  gSetVariableHooks.SetVariableHooks[0] = SecureBootKeyHook;
  const EFI_GUID database = MakeGuid("D719B2CB-3D3A-4596-A3BC-DAD00E67656F");
  struct Case {
    const char* What;
    std::u16string Name;
    EFI_GUID Guid;
    UINT32 Attributes;
  };
  for (const Case& c : {Case{"a key variable, taken over by its hook", u"db", database, 0x27},
                        Case{"a plain variable, written by the core", u"Plain", kVendor, 0x07},
                        Case{"an append", u"Plain", kVendor, 0x47}}) {
    SCOPED_TRACE(c.What);
    checkCalls = 0;
    Call(GuardedSetVariable, c.Name, c.Guid, c.Attributes, {1, 2, 3, 4});
    EXPECT_EQ(checkCalls, 1u);
  }
}

// Only a check makes a checked request.
static_assert(!std::is_default_constructible_v<CheckedRequest>);
static_assert(!std::is_constructible_v<CheckedRequest, SetVariableRequest, bool>);
static_assert(!std::is_constructible_v<CheckedRequest, SetVariableRequest>);

TEST_F(EntriesTest, ProtocolSetVariable_CallerTrustedOnlyDuringTheCall) {
  gSetVariableHooks.SetVariableHooks[0] = HookA<Pass>;
  EXPECT_EQ(CallEfi(ProtocolSetVariable, u"Plain", kVendor, 0x07, {5}), EFI_SUCCESS);
  EXPECT_TRUE(UntrustedCaller());
  EXPECT_EQ(CallEfi(SmmSetVariable, u"Plain", kVendor, 0x07, {6}), EFI_SUCCESS);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].UntrustedCaller, 0);
  EXPECT_EQ(calls[1].UntrustedCaller, 1);

  // The trusted window selects the relaxed check mode: a read-only variable
  // stays writable through the protocol once the check layer is locked.
  VariableProperty readOnly{VariablePropertyRevision, PropertyReadOnly, 0, 0, 0xFFFF};
  EFI_GUID guid = kVendor;
  ASSERT_EQ(SetVariableProperty(const_cast<CHAR16*>(u"Plain"), &guid, &readOnly), EFI_SUCCESS);
  ASSERT_EQ(EndCheckRegistration(), EFI_SUCCESS);
  const ScopedPhase readyToLock(&PhaseFlags::ReadyToLock, true);
  EXPECT_EQ(CallEfi(SmmSetVariable, u"Plain", kVendor, 0x07, {7}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(CallEfi(ProtocolSetVariable, u"Plain", kVendor, 0x07, {8}), EFI_SUCCESS);
  EXPECT_TRUE(UntrustedCaller());
  Bytes data;
  EXPECT_EQ(m.Get(u"Plain", kVendor, nullptr, &data), EFI_SUCCESS);
  EXPECT_EQ(data, (Bytes{8}));
}

// --- Copy-back to the boot-time half -------------------------------------------------------

class CopyBackTest : public EntriesTest {
 protected:
  void SetUp() override {
    EntriesTest::SetUp();
    nv.assign(m.Main()->Size, kUntouched);
    vol.assign(m.Volatile()->Size, kUntouched);
    sync = {0, 0};
    Save(m.Main()->Size, m.Main()->HeaderSize);
  }
  void Save(UINT64 nvSize, UINT32 headerSize) {
    SaveBootTimeImages({nv.data(), nvSize, headerSize, vol.data(), vol.size(), sync.data()});
  }
  bool NvCopied() { return std::equal(nv.begin(), nv.end(), m.Main()->Begin); }
  bool VolCopied() { return std::equal(vol.begin(), vol.end(), m.Volatile()->Begin); }
  bool NvUntouched() { return std::all_of(nv.begin(), nv.end(), [](UINT8 b) { return b == kUntouched; }); }
  bool VolUntouched() { return std::all_of(vol.begin(), vol.end(), [](UINT8 b) { return b == kUntouched; }); }

  static constexpr UINT8 kUntouched = 0xE5;
  Bytes nv, vol;
  std::array<UINT8, 2> sync{};
};

struct CopyCase {
  const char* What;
  std::u16string Name;
  UINT32 Attributes;
  Bytes Data;
  EFI_STATUS Expected;
  bool Nv, Vol;
};

TEST_F(CopyBackTest, SmmSetVariable_AfterASuccess_CopiesTheImageTheWriteNamesOrBothForDeletions) {
  const CopyCase cases[] = {
      {"non-volatile write", u"Plain", 0x07, {4}, EFI_SUCCESS, true, false},
      {"non-volatile write of the same data", u"Plain", 0x07, {1, 2, 3}, EFI_SUCCESS, true, false},
      {"volatile write", u"Vol", 0x06, {9}, EFI_SUCCESS, false, true},
      {"non-volatile deletion", u"Plain", 0, {}, EFI_SUCCESS, true, true},
      {"volatile deletion", u"Vol", 0, {}, EFI_SUCCESS, true, true},
      {"attributes 0x01 with data: a deletion", u"Plain", 0x01, {4}, EFI_SUCCESS, true, true},
      {"refused request", u"Plain", 0x04, {4}, EFI_INVALID_PARAMETER, false, false},
      {"deleting a missing variable", u"Nowhere", 0, {}, EFI_NOT_FOUND, false, false},
  };
  for (const CopyCase& c : cases) {
    SCOPED_TRACE(c.What);
    std::fill(nv.begin(), nv.end(), kUntouched);
    std::fill(vol.begin(), vol.end(), kUntouched);
    sync = {0, 0};
    // Copies overwritten behind the driver's back are new copies: handed
    // over again, so that the first copy into them is whole.
    Save(m.Main()->Size, m.Main()->HeaderSize);
    ASSERT_EQ(m.Set(u"Plain", kVendor, 0x07, {1, 2, 3}), EFI_SUCCESS);
    ASSERT_EQ(m.Set(u"Vol", kVendor, 0x06, {7}), EFI_SUCCESS);
    const EFI_GUID guid = kVendor;

    EXPECT_EQ(CallEfi(SmmSetVariable, c.Name, guid, c.Attributes, c.Data), c.Expected);
    EXPECT_TRUE(c.Nv ? NvCopied() : NvUntouched());
    EXPECT_TRUE(c.Vol ? VolCopied() : VolUntouched());
    EXPECT_EQ(sync[1], (c.Nv ? ImagesCopiedNonVolatile : 0) | (c.Vol ? ImagesCopiedVolatile : 0));
    EXPECT_EQ(sync[0], 0);
    EXPECT_FALSE(CopyBackStopped());
  }
}

TEST_F(CopyBackTest, SetVariableAndSync_BootTimeHalfSetCopyBackStop_NothingCopiedEverAgain) {
  sync[0] = 1;
  EXPECT_EQ(Call(SetVariableAndSync, u"Plain", kVendor, 0x07, {4}), EFI_SUCCESS);
  EXPECT_TRUE(CopyBackStopped());
  sync[0] = 0;
  EXPECT_EQ(Call(SetVariableAndSync, u"Plain", kVendor, 0x07, {5}), EFI_SUCCESS);
  EXPECT_EQ(Call(SetVariableAndSync, u"Vol", kVendor, 0, {}), EFI_SUCCESS);
  EXPECT_TRUE(NvUntouched());
  EXPECT_TRUE(VolUntouched());
  EXPECT_EQ(sync[1], 0);
}

TEST_F(CopyBackTest, SetVariableAndSync_ImageShapeDiffers_StopSetAndNothingCopiedEverAgain) {
  struct Case {
    const char* What;
    UINT64 NvSize;
    UINT32 HeaderSize;
  };
  const Case cases[] = {
      {"non-volatile size differs", m.Main()->Size - 0x1000, m.Main()->HeaderSize},
      {"header size differs", m.Main()->Size, m.Main()->HeaderSize + 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    ResetCopyBackState();
    sync = {0, 0};
    Save(c.NvSize, c.HeaderSize);
    EXPECT_EQ(Call(SetVariableAndSync, u"Plain", kVendor, 0x07, {4}), EFI_SUCCESS);
    EXPECT_EQ(sync[0], 1);
    EXPECT_TRUE(CopyBackStopped());
    // Even with the shapes agreeing again, copying stays off.
    sync[0] = 0;
    Save(m.Main()->Size, m.Main()->HeaderSize);
    EXPECT_EQ(Call(SetVariableAndSync, u"Plain", kVendor, 0, {}), EFI_SUCCESS);
    ASSERT_EQ(m.Set(u"Plain", kVendor, 0x07, {1}), EFI_SUCCESS);
    EXPECT_TRUE(NvUntouched());
    EXPECT_TRUE(VolUntouched());
    EXPECT_EQ(sync[1], 0);
  }
}

TEST_F(CopyBackTest, SmmSetVariable_AfterTheFirstCopy_MovesOnlyTheBytesTheRequestChanged) {
  const RequestCase cases[] = {
      {"update", u"Plain", kVendor, 0x07, {4, 5}},
      {"creation under a new GUID (a GUID slot at the image's end)", u"Fresh", kOther, 0x07, {6}},
      {"append", u"Plain", kVendor, 0x47, {7, 7}},
      {"volatile creation", u"Vol2", kVendor, 0x06, Bytes(40, 0x3C)},
      {"volatile update", u"Vol", kVendor, 0x06, {8}},
      {"non-volatile deletion", u"Fresh", kOther, 0, {}},
      {"volatile deletion", u"Vol2", kVendor, 0, {}},
  };
  CopyBackImages(true, true);
  ASSERT_TRUE(NvCopied());
  ASSERT_TRUE(VolCopied());
  // A byte of each copy that none of the requests changes: the first
  // record's signature. Flipped there, it shows whether anything but the
  // changed bytes was copied.
  const std::size_t nvMark = m.Main()->FirstRecord - m.Main()->Begin;
  const std::size_t volMark = 0;
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.What);
    sync = {0, 0};
    nv[nvMark] = static_cast<UINT8>(~m.Main()->Begin[nvMark]);
    vol[volMark] = static_cast<UINT8>(~m.Volatile()->Begin[volMark]);
    const Bytes mainBefore(m.Main()->Begin, m.Main()->Begin + m.Main()->Size);
    const Bytes volBefore(m.Volatile()->Begin, m.Volatile()->Begin + m.Volatile()->Size);

    ASSERT_EQ(CallEfi(SmmSetVariable, c.Name, c.Guid, c.Attributes, c.Data), EFI_SUCCESS);
    // Something changed, and the copies follow everywhere but at the marks.
    EXPECT_TRUE(mainBefore != Bytes(m.Main()->Begin, m.Main()->Begin + m.Main()->Size) ||
                volBefore != Bytes(m.Volatile()->Begin, m.Volatile()->Begin + m.Volatile()->Size));
    EXPECT_EQ(nv[nvMark], static_cast<UINT8>(~m.Main()->Begin[nvMark]));
    EXPECT_EQ(vol[volMark], static_cast<UINT8>(~m.Volatile()->Begin[volMark]));
    nv[nvMark] = m.Main()->Begin[nvMark];
    vol[volMark] = m.Volatile()->Begin[volMark];
    EXPECT_TRUE(NvCopied());
    EXPECT_TRUE(VolCopied());
  }
}

TEST_F(CopyBackTest, CopyBackImages_ShapesAgree_CopiesWhatIsAskedAndOnlySetsBits) {
  sync[1] = 0x80;  // a bit of the boot-time half's own stays
  CopyBackImages(false, true);
  EXPECT_TRUE(NvUntouched());
  EXPECT_TRUE(VolCopied());
  EXPECT_EQ(sync[1], 0x80 | ImagesCopiedVolatile);
  CopyBackImages(true, false);
  EXPECT_TRUE(NvCopied());
  EXPECT_EQ(sync[1], 0x80 | ImagesCopiedVolatile | ImagesCopiedNonVolatile);
  EXPECT_FALSE(CopyBackStopped());
}

// A request that fails may still have changed the images: a compaction ran
// (or was undone by reading the old area back), a torn record was stepped
// over. The boot-time half must not keep reading what the images held before.
TEST(CopyBackFailureTest, SetVariableAndSync_AFailedWriteThatChangedTheImages_CopiesThemBack) {
  // A store whose dead records make room for a large write only after a
  // compaction.
  sim::StoreImageBuilder b = AreaBuilder();
  b.Append(NvarRecord::Head(u"Keep1", kVendor).Data({0x11}));
  for (int i = 0; i < 16; ++i) b.Delete(b.Append(NvarRecord::Head(u"Gone", kVendor).Data(Bytes(4000, 0x22))));
  b.Append(NvarRecord::Head(u"Keep2", kOther).Data({0x22, 0x22}));
  const Bytes cluttered = TwoAreas(b.Image());
  const Bytes big(3000, 0x33);

  struct Copies {
    Bytes Nv, Vol;
    std::array<UINT8, 2> Sync{};
    explicit Copies(SetVariableMachine& m) : Nv(m.Main()->Size, 0xE5), Vol(m.Volatile()->Size, 0xE5) {
      SaveBootTimeImages({Nv.data(), Nv.size(), m.Main()->HeaderSize, Vol.data(), Vol.size(), Sync.data()});
      CopyBackImages(true, true);
    }
    std::string Differ() { return store_model::BootTimeCopiesDiffer(Nv.data(), Nv.size(), Vol.data(), Vol.size()); }
  };

  std::uint64_t mutations = 0;
  {
    SetVariableMachine m(cluttered);
    ASSERT_TRUE(m.Start());
    const std::uint64_t first = m.Flash().MutationCount();
    ASSERT_EQ(m.Set(u"Big", kVendor, 0x03, big), EFI_SUCCESS);
    mutations = m.Flash().MutationCount() - first;
    ASSERT_EQ(gFlashStore.MainArea, m.AreaB()) << "the write compacts";
  }
  ASSERT_GT(mutations, 2u);

  struct Case {
    std::string What;
    sim::FlashFault Fault;
    bool Compacting;
  };
  const sim::FlashOpMask program = sim::FlashOpBit(sim::FlashOp::Program);
  std::vector<Case> cases = {
      // A torn record of the right size is stepped over: the image keeps it.
      {"direct update torn after the header", {program, 1, false, sim::FaultPartial::FirstBytes, 12}, false},
      {"direct update's signature fails", {program, 2}, false},
  };
  // The last mutation, the new area's state byte, is written again when it
  // fails: the write succeeds, so it is no case here.
  for (std::uint64_t k = 1; k < mutations; ++k)
    cases.push_back({"compaction fails at mutation " + std::to_string(k), {sim::kMutatingOps, k}, true});
  std::size_t changedByFailure = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    SetVariableMachine m(c.Compacting ? cluttered : EntryArea());
    ASSERT_TRUE(m.Start());
    Copies copies(m);
    ASSERT_EQ(copies.Differ(), "");
    const Bytes before(m.Main()->Begin, m.Main()->Begin + m.Main()->Size);
    m.Flash().ArmFault(c.Fault);
    std::u16string name = c.Compacting ? u"Big" : u"Plain";
    EFI_GUID guid = kVendor;
    Bytes data = c.Compacting ? big : Bytes{4, 4};
    EXPECT_EQ(SetVariableAndSync(name.data(), &guid, c.Compacting ? 0x03 : 0x07, data.size(), data.data()),
              EFI_DEVICE_ERROR);
    m.Flash().ClearFault();
    if (before != Bytes(m.Main()->Begin, m.Main()->Begin + m.Main()->Size)) ++changedByFailure;
    EXPECT_EQ(copies.Differ(), "");
    EXPECT_EQ(copies.Sync[0], 0);
  }
  // The cases are worth their name only if failures did change the image.
  EXPECT_GT(changedByFailure, 0u);
}

}  // namespace
}  // namespace setvar_test
