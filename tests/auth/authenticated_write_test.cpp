// The first decisions of the authenticated-write gate: which requests are
// plain and pass untouched, and which are refused before any signature is
// looked at (count-based writes, dropped or changed authentication, missing
// descriptors, no signature service).
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "auth/authenticated_write.h"
#include "startup/driver_state.h"

namespace {

constexpr EFI_GUID kVendor = MakeGuid("2E8C41B7-5D93-4A06-B8F2-9C17E3A05D64");

// One request against one stored state. WithData and DataSize are separate so that a row can pair
// a null data pointer with a nonzero size, which must be refused just like a request with no data
// at all.
struct GateCase {
  const char* What;
  UINT32 Attributes;
  UINT8 ExistingFlags;  // AuthState.Flags of the stored variable
  bool WithData;
  UINTN DataSize;
  bool ServiceLocated;
  EFI_STATUS Expected;
};

TEST(VerifyAuthenticatedWriteTest, StepsBeforeVerification_PlainPassesUnchangedTheRestAsTheRulesSay) {
  const GateCase cases[] = {
      {"plain write of a plain variable", 0x07, 0x00, true, 4, false, EFI_SUCCESS},
      {"plain write, non-volatile bit of the state only", 0x07, 0x01, true, 4, false, EFI_SUCCESS},
      {"plain deletion of a plain variable", 0x00, 0x00, false, 0, false, EFI_SUCCESS},
      {"plain write with append", 0x47, 0x01, true, 4, false, EFI_SUCCESS},
      {"count-based write", 0x17, 0x00, true, 600, false, EFI_UNSUPPORTED},
      {"count-based write with a service", 0x17, 0x10, true, 600, true, EFI_UNSUPPORTED},
      {"count-based bit alone", 0x10, 0x10, true, 600, true, EFI_UNSUPPORTED},
      {"time-based write, no service", 0x27, 0x00, true, 64, false, EFI_UNSUPPORTED},
      {"time-based write of a time-based variable, no service", 0x27, 0x21, true, 64, false, EFI_UNSUPPORTED},
      {"time-based write without data", 0x27, 0x00, false, 0, false, EFI_SECURITY_VIOLATION},
      {"time-based write, size without data", 0x27, 0x00, false, 64, false, EFI_SECURITY_VIOLATION},
      {"time-based variable written plain", 0x07, 0x21, true, 4, false, EFI_SECURITY_VIOLATION},
      {"time-based variable written without boot access", 0x01, 0x21, true, 4, false, EFI_SECURITY_VIOLATION},
      {"time-based variable deleted without descriptor", 0x00, 0x21, false, 0, false, EFI_SECURITY_VIOLATION},
      {"time-based variable deleted with descriptor, no service", 0x00, 0x21, true, 64, false, EFI_UNSUPPORTED},
      {"count-based variable written plain", 0x07, 0x11, true, 4, false, EFI_SECURITY_VIOLATION},
      {"count-based variable deleted with descriptor, no service", 0x00, 0x11, true, 600, false, EFI_UNSUPPORTED},
      {"plain variable written time-based, no service", 0x27, 0x01, true, 64, false, EFI_UNSUPPORTED},
      // With a service, the descriptor is read first: 0x5A bytes claim a dwLength beyond the data.
      {"time-based write with a service, descriptor longer than the data", 0x27, 0x21, true, 64, true,
       EFI_SECURITY_VIOLATION},
  };
  static UINT8 serviceTable[24];
  for (const GateCase& c : cases) {
    SCOPED_TRACE(c.What);
    ResetDriverState();
    if (c.ServiceLocated) UseSignatureService(reinterpret_cast<SignatureServiceTable*>(serviceTable));
    std::array<UINT8, 600> buffer{};
    buffer.fill(0x5A);
    EFI_GUID guid = kVendor;
    CHAR16 name[] = u"Var";
    UINT32 attributes = c.Attributes;
    VOID* data = c.WithData ? buffer.data() : nullptr;
    UINTN size = c.DataSize;
    AuthState state{};
    state.Flags = c.ExistingFlags;
    state.TimeStamp = 0x1122334455667788ULL;
    state.KeyHash[0] = 0x99;
    const AuthState before = state;

    AuthOutcome outcome = AuthOutcome::NothingNew;
    EXPECT_EQ(VerifyAuthenticatedWrite(name, &guid, &attributes, &data, &size, nullptr, 0, &state, &outcome),
              c.Expected);
    // Nothing is rewritten before a signature has been checked.
    EXPECT_EQ(data, c.WithData ? buffer.data() : nullptr);
    EXPECT_EQ(size, c.DataSize);
    EXPECT_EQ(attributes, c.Attributes);
    EXPECT_EQ(state.Flags, before.Flags);
    EXPECT_EQ(state.TimeStamp, before.TimeStamp);
    EXPECT_EQ(std::memcmp(state.KeyHash, before.KeyHash, sizeof state.KeyHash), 0);
  }
  ResetDriverState();
  EXPECT_EQ(LocatedSignatureService(), nullptr);
}

// Each call replaces one pointer with null and keeps the rest valid. The request is otherwise a
// plain write of a plain variable, the kind that passes in the table above, so the null alone
// explains the refusal.
TEST(VerifyAuthenticatedWriteTest, MissingArgument_InvalidParameter) {
  EFI_GUID guid = kVendor;
  CHAR16 name[] = u"Var";
  UINT32 attributes = 0x07;
  UINT8 byte = 1;
  VOID* data = &byte;
  UINTN size = 1;
  AuthState state{};
  AuthOutcome outcome = AuthOutcome::Store;
  EXPECT_EQ(VerifyAuthenticatedWrite(name, &guid, nullptr, &data, &size, nullptr, 0, &state, &outcome),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(VerifyAuthenticatedWrite(name, &guid, &attributes, nullptr, &size, nullptr, 0, &state, &outcome),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(VerifyAuthenticatedWrite(name, &guid, &attributes, &data, nullptr, nullptr, 0, &state, &outcome),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(VerifyAuthenticatedWrite(name, &guid, &attributes, &data, &size, nullptr, 0, nullptr, &outcome),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(VerifyAuthenticatedWrite(name, &guid, &attributes, &data, &size, nullptr, 0, &state, nullptr),
            EFI_INVALID_PARAMETER);
}

}  // namespace
