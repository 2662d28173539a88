// The request checks of SetVariable: arguments, runtime rules, the attribute
// tables of the global and image-security namespaces and the hardware-error
// name rule, and the call into the check layer.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "startup/driver_state.h"
#include "core/phases.h"
#include "support/scoped_phase.h"
#include "services/var_check.h"
#include "services/set_variable_checks.h"

namespace {

// A namespace without an attribute table of its own, so the general rules alone decide about its
// variables.
constexpr EFI_GUID kOther = MakeGuid("12345678-1234-1234-1234-123456789ABC");

// Needs no simulated platform. The driver state is reset on both sides because the tests change
// the phase flags and the check layer, which are global.
class SetVariableChecksTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetDriverState(); }
  void TearDown() override { ResetDriverState(); }
  EFI_STATUS Check(const char16_t* name, EFI_GUID guid, UINT32 attributes, UINTN size = 1) {
    // The service takes a writable name, so the literal is copied together with its terminator.
    std::vector<char16_t> n(name, name + std::char_traits<char16_t>::length(name) + 1);
    UINT8 data[64] = {};
    // A size of 0 goes with a null pointer, the form of a deletion; other sizes must stay within
    // the 64 bytes of data.
    return CheckSetVariableRequest(n.data(), &guid, attributes, size, size != 0 ? data : nullptr);
  }
};

// Each refused call has one fault in otherwise valid arguments. Null data is wrong only while the
// size is not 0, as the last call shows.
TEST_F(SetVariableChecksTest, Arguments) {
  UINT8 data[4] = {};
  EFI_GUID guid = kOther;
  CHAR16 empty[] = u"";
  CHAR16 name[] = u"Var";
  EXPECT_EQ(CheckSetVariableRequest(nullptr, &guid, 3, 1, data), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CheckSetVariableRequest(empty, &guid, 3, 1, data), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CheckSetVariableRequest(name, nullptr, 3, 1, data), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CheckSetVariableRequest(name, &guid, 3, 1, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CheckSetVariableRequest(name, &guid, 3, 0, nullptr), EFI_SUCCESS);
}

// Rows come in near pairs that differ in one property, so a failure points at one rule. For
// example 0x07 passes for Boot000A and fails for Boot000G on the last digit alone, and db passes
// with 0x27 but fails without the 0x20 bit.
TEST_F(SetVariableChecksTest, AttributeRulesTable) {
  struct Case {
    const char16_t* name;
    EFI_GUID guid;
    UINT32 attributes;
    UINTN size;
    EFI_STATUS expected;
  } cases[] = {
      {u"Var", kOther, 0x80, 1, EFI_INVALID_PARAMETER},             // unknown bit
      {u"Var", kOther, 0x04, 1, EFI_INVALID_PARAMETER},             // runtime without boot service
      {u"Var", kOther, 0x47, 1, EFI_SUCCESS},
      {u"Boot000A", GlobalVariableGuid, 0x07, 1, EFI_SUCCESS},
      {u"Boot000a", GlobalVariableGuid, 0x07, 1, EFI_SUCCESS},
      {u"Boot000G", GlobalVariableGuid, 0x07, 1, EFI_INVALID_PARAMETER},
      {u"Boot0001", GlobalVariableGuid, 0x03, 1, EFI_INVALID_PARAMETER},  // the row demands exactly 0x07
      {u"Boot00001", GlobalVariableGuid, 0x07, 1, EFI_INVALID_PARAMETER}, // one character too many
      {u"BootOrder", GlobalVariableGuid, 0x47, 1, EFI_SUCCESS},           // APPEND_WRITE aside
      {u"BootOrder", GlobalVariableGuid, 0x03, 1, EFI_INVALID_PARAMETER},
      {u"PlatformRecovery0001", GlobalVariableGuid, 0x06, 1, EFI_SUCCESS},
      {u"PK", GlobalVariableGuid, 0x27, 1, EFI_SUCCESS},
      {u"Unlisted", GlobalVariableGuid, 0x07, 1, EFI_INVALID_PARAMETER},
      {u"Unlisted", GlobalVariableGuid, 0x07, 0, EFI_SUCCESS},           // a deletion passes
      {u"Unlisted", GlobalVariableGuid, 0x01, 1, EFI_SUCCESS},           // no boot-service access: no rule
      {u"db", ImageSecurityDatabaseGuid, 0x27, 1, EFI_SUCCESS},
      {u"db", ImageSecurityDatabaseGuid, 0x07, 1, EFI_INVALID_PARAMETER},
      {u"dbz", ImageSecurityDatabaseGuid, 0x27, 1, EFI_INVALID_PARAMETER},
      {u"HwErrRec0001", HardwareErrorVariableGuid, 0x0F, 1, EFI_SUCCESS},
      {u"HwErrRec00aF", HardwareErrorVariableGuid, 0x0F, 1, EFI_SUCCESS},
      {u"HwErrRec001", HardwareErrorVariableGuid, 0x0F, 1, EFI_INVALID_PARAMETER},
      {u"HwErrRec0001", kOther, 0x0F, 1, EFI_INVALID_PARAMETER},
      {u"Other", HardwareErrorVariableGuid, 0x07, 1, EFI_SUCCESS},  // no error-record bit: no rule
  };
  for (const Case& c : cases) {
    // The names are plain ASCII, so narrowing them character by character gives a readable
    // message.
    EXPECT_EQ(Check(c.name, c.guid, c.attributes, c.size), c.expected)
        << std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)).c_str() << " " << std::hex
        << c.attributes;
  }
}

// At runtime a volatile write is refused outright, while the demand for runtime access depends on
// a second flag: 0x03 fails while EnforceRuntimeAccess is set and passes once it is cleared.
// Attributes 0 lack both bits and still pass, because they ask for a deletion.
TEST_F(SetVariableChecksTest, RuntimeRules) {
  ScopedPhase phase(&PhaseFlags::AtRuntime, true);
  EXPECT_EQ(Check(u"Var", kOther, 0x06), EFI_INVALID_PARAMETER);  // no NON_VOLATILE
  EXPECT_EQ(Check(u"Var", kOther, 0x03), EFI_INVALID_PARAMETER);  // no RUNTIME_ACCESS while enforced
  EXPECT_EQ(Check(u"Var", kOther, 0x07), EFI_SUCCESS);
  EXPECT_EQ(Check(u"Var", kOther, 0x00, 0), EFI_SUCCESS);  // deletion by attributes 0
  phase.Set(&PhaseFlags::EnforceRuntimeAccess, false);
  EXPECT_EQ(Check(u"Var", kOther, 0x03), EFI_SUCCESS);
}

// A handler that records what the check layer saw.
struct Seen {
  UINTN size = 0;
  const VOID* data = nullptr;
  UINT32 attributes = 0;
  int calls = 0;
  // What the handler returns to the check layer; a test sets it before the call to see how that
  // status is treated.
  EFI_STATUS answer = EFI_SUCCESS;
} gSeen;
// A handler is a plain function pointer and cannot carry state, so it reports through the global
// gSeen.
EFI_STATUS EFIAPI RecordingHandler(CHAR16*, EFI_GUID*, UINT32 attributes, UINTN size, VOID* data) {
  gSeen.calls++;
  gSeen.size = size;
  gSeen.data = data;
  gSeen.attributes = attributes;
  return gSeen.answer;
}

// Installs one recording handler, so a test sees the arguments that reach the check layer and
// chooses the answer that comes back.
class CheckLayerCallTest : public SetVariableChecksTest {
 protected:
  void SetUp() override {
    // The base set-up comes first because it resets the driver state, which holds the handler list
    // filled in below.
    SetVariableChecksTest::SetUp();
    gSeen = Seen{};
    // The handler list lives in SMM pool; a static block stands in here.
    gVarCheck.Handlers = handlers_;
    gVarCheck.HandlerCapacity = 1;
    gVarCheck.HandlerCount = 1;
    handlers_[0] = RecordingHandler;
    // Registration is closed after the handler is in place, as the list is complete from here on.
    EndCheckRegistration();
  }
  // The driver keeps a pointer to this array. TearDown resets the driver state before the fixture
  // and its array are destroyed.
  SetCheckHandler handlers_[1] = {};
};

// The descriptor is a 16-byte time stamp followed by a certificate that starts with its own
// length. With a length of 12 the payload begins at 16 + 12 = 28, and 40 - 28 = 12 bytes are left
// for the handler.
TEST_F(CheckLayerCallTest, TimeBasedWrite_ChecksThePayloadBehindTheDescriptor) {
  std::vector<UINT8> data(40, 0xEE);
  const UINT32 certLength = 12;
  std::memcpy(data.data() + 16, &certLength, 4);
  CHAR16 name[] = u"Var";
  EFI_GUID guid = kOther;
  ASSERT_EQ(CheckSetVariableRequest(name, &guid, 0x27, data.size(), data.data()), EFI_SUCCESS);
  EXPECT_EQ(gSeen.data, data.data() + 28);
  EXPECT_EQ(gSeen.size, 12u);
}

// A length that leads outside the data cannot locate a payload, so the handler gets the unsplit
// buffer. In the first part 16 + 0xFFFFFFF0 lies far beyond 24 bytes; in the second the length
// field at bytes 16 to 19 is itself outside the 10 bytes given.
TEST_F(CheckLayerCallTest, TimeBasedWrite_DescriptorLongerThanData_PassesTheDataWhole) {
  CHAR16 name[] = u"Var";
  EFI_GUID guid = kOther;
  std::vector<UINT8> data(24, 0);
  const UINT32 certLength = 0xFFFFFFF0;  // far past the end
  std::memcpy(data.data() + 16, &certLength, 4);
  ASSERT_EQ(CheckSetVariableRequest(name, &guid, 0x27, data.size(), data.data()), EFI_SUCCESS);
  EXPECT_EQ(gSeen.data, data.data());
  EXPECT_EQ(gSeen.size, data.size());
  std::vector<UINT8> tiny(10, 0);  // too short to hold the length field
  ASSERT_EQ(CheckSetVariableRequest(name, &guid, 0x27, tiny.size(), tiny.data()), EFI_SUCCESS);
  EXPECT_EQ(gSeen.size, tiny.size());
}

// The handler sees 0x47 as 0x07, so its rules need not know about appending. EFI_NOT_READY from
// the layer does not block the write, whereas EFI_ACCESS_DENIED reaches the caller unchanged.
TEST_F(CheckLayerCallTest, AppendWriteIsRemovedBeforeTheCheckLayer_NotReadyCountsAsSuccess) {
  CHAR16 name[] = u"BootOrder";
  EFI_GUID guid = GlobalVariableGuid;
  UINT8 data[2] = {};
  gSeen.answer = EFI_NOT_READY;
  EXPECT_EQ(CheckSetVariableRequest(name, &guid, 0x47, 2, data), EFI_SUCCESS);
  EXPECT_EQ(gSeen.attributes, 0x07u);
  gSeen.answer = EFI_ACCESS_DENIED;
  EXPECT_EQ(CheckSetVariableRequest(name, &guid, 0x07, 2, data), EFI_ACCESS_DENIED);
}

// The same handler answer gives three results in turn: ignored before ReadyToLock, returned once
// ReadyToLock is set, and ignored again when UntrustedCaller is cleared. Both flags have to be set
// for the strict mode.
TEST_F(CheckLayerCallTest, CheckModeIsStrictOnlyAfterReadyToLockForUntrustedCallers) {
  CHAR16 name[] = u"Var";
  EFI_GUID guid = kOther;
  UINT8 data[2] = {};
  gSeen.answer = EFI_WRITE_PROTECTED;  // ignored only in relaxed mode
  EXPECT_EQ(CheckSetVariableRequest(name, &guid, 0x03, 2, data), EFI_SUCCESS);
  ScopedPhase phase(&PhaseFlags::ReadyToLock, true);
  EXPECT_EQ(CheckSetVariableRequest(name, &guid, 0x03, 2, data), EFI_WRITE_PROTECTED);
  phase.Set(&PhaseFlags::UntrustedCaller, false);
  EXPECT_EQ(CheckSetVariableRequest(name, &guid, 0x03, 2, data), EFI_SUCCESS);
}

}  // namespace
