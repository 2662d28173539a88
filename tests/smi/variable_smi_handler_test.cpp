// The variable communication handler, spoken to only through the
// communication client: the entry (validation, alignment, short buffers),
// the length and name rules of every command, the outputs each command
// writes back, the notices, the property commands around ready-to-lock, and
// the copy-in that keeps a caller rewriting its buffer from reaching anything
// the request was not validated for.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "smi/smi_machine.h"

namespace smitest {
namespace {

namespace vc = sim::varcomm;
// Adding a fixed part to this value wraps: 48 + (2^64 - 2) gives 46, so a rule that adds before it
// compares would see a small, harmless-looking length.
constexpr UINT64 kHuge = std::numeric_limits<UINT64>::max() - 1;  // even, so only the size rules refuse it

class VariableSmiHandlerTest : public SmiMachine {
 protected:
  // The ready-to-lock notification is not part of this handler; its one
  // effect here is the flag, kept until the test ends.
  void EnterReadyToLock() { readyToLock_.emplace(&PhaseFlags::ReadyToLock, true); }
  std::optional<ScopedPhase> readyToLock_;

  // Sends a request that must be refused by a rule and checks that only the
  // status was written.
  ::testing::AssertionResult RefusedUntouched(const Bytes& request, EFI_STATUS expected) {
    // The request goes out aligned, so the status lands in the first 8 bytes, where the command
    // code was. The caller must pass at least 8 bytes, because the comparison below starts at
    // offset 8.
    const sim::RawCommReply reply = Send(request);
    if (StatusAt(reply) != expected) return ::testing::AssertionFailure() << "status " << Hex(StatusAt(reply));
    if (!std::equal(request.begin() + 8, request.end(), reply.Bytes.begin() + 8))
      return ::testing::AssertionFailure() << "bytes behind the status were written";
    return ::testing::AssertionSuccess();
  }
};

// --- Entry -----------------------------------------------------------------------------

TEST_F(VariableSmiHandlerTest, QueryInfo_AtEveryMisalignment_ServedAtNextMultipleOf8WithLengthAfterAlignment) {
  // Sixteen start addresses cover both halves of a 16-byte unit, so misalignments 8 to 15 must
  // behave exactly like 0 to 7.
  for (std::size_t misalignment = 0; misalignment < 16; ++misalignment) {
    SCOPED_TRACE("misalignment " + std::to_string(misalignment));
    // Bytes up to the next multiple of 8: misalignment 3 gives 5, and 5 + 40 is the size 45
    // mentioned below. The outer remainder turns the 8 of an aligned address into 0, so nothing is
    // skipped there.
    const std::size_t skip = (8 - misalignment % 8) % 8;
    // Exactly 40 bytes behind the aligned start (at 3 mod 8: size 45), then one
    // byte more, which makes the length 41.
    for (std::size_t extra : {0u, 1u}) {
      // The skipped bytes get a recognisable filler, so a handler that wrote its status at the
      // unaligned start would change them and fail the comparison below.
      Bytes request(skip, 0x5C);
      const Bytes query = sim::EncodeQueryInfo(0x2);
      request.insert(request.end(), query.begin(), query.end());
      request.insert(request.end(), extra, 0x00);
      const sim::RawCommReply reply = Send(request, misalignment);
      EXPECT_EQ(reply.Address % 8, misalignment % 8);
      EXPECT_EQ(Bytes(reply.Bytes.begin(), reply.Bytes.begin() + skip), Bytes(skip, 0x5C));
      if (extra == 0) {
        EXPECT_EQ(StatusAt(reply, skip), EFI_SUCCESS);
        // Attributes 0x2 lack the non-volatile bit, so the figures are those of the volatile
        // store: 65536 is kVolatileSize, the remaining space is 16 bytes less, and the largest
        // variable is 39 bytes less again. They hold only while that store is empty, which is why
        // the machine is configured without Secure Boot variables.
        EXPECT_EQ(ReadU64(reply.Bytes.data() + skip + 16), 65536u);
        EXPECT_EQ(ReadU64(reply.Bytes.data() + skip + 24), 65520u);
        EXPECT_EQ(ReadU64(reply.Bytes.data() + skip + 32), 65481u);
      } else {
        // With the extra byte the length after alignment is 41, and the query accepts exactly 40.
        // The output field still holds the zero it was sent with, so the refusal came before the
        // query ran.
        EXPECT_EQ(StatusAt(reply, skip), EFI_INVALID_PARAMETER);
        EXPECT_EQ(ReadU64(reply.Bytes.data() + skip + 16), 0u);
      }
    }
  }
}

// A buffer with no room for an aligned 8-byte word has no place for a command code or a status, so
// the handler can only leave it alone. The interrupt itself still reports success.
TEST_F(VariableSmiHandlerTest, FewerThan8BytesBeforeOrAfterAlignment_BufferUntouched) {
  struct Row {
    std::size_t Misalignment;
    std::size_t Size;
  };
  // What is left after alignment: 7 of 7, 1 of 8, 7 of 8, 7 of 12 and 7 of 10 bytes. In the last
  // row the skip is 2 but the size is 1, so a plain unsigned subtraction would wrap to a huge
  // length and let the request through.
  const Row rows[] = {{0, 7}, {1, 8}, {7, 8}, {3, 12}, {5, 10}, {6, 1}};
  for (const Row& row : rows) {
    SCOPED_TRACE("misalignment " + std::to_string(row.Misalignment) + " size " + std::to_string(row.Size));
    const std::size_t skip = (8 - row.Misalignment % 8) % 8;
    Bytes request(skip, 0x5C);
    const Bytes notice = sim::EncodeNotice(vc::kEnableNvLock);
    request.insert(request.end(), notice.begin(), notice.end());
    // Cuts the tail off a complete notice. For {3, 12} there are 5 filler bytes and 8 notice
    // bytes, 13 in all, and the last one goes. In the row of size 1 only a filler byte remains.
    request.resize(row.Size);
    const sim::RawCommReply reply = Send(request, row.Misalignment);
    EXPECT_EQ(reply.SmiStatus, EFI_SUCCESS);
    EXPECT_EQ(reply.Bytes, request);
  }
  // None of them armed the lock mailbox.
  EXPECT_EQ(client.EnableNvLock().Status, EFI_SUCCESS);
}

// The handler must drop a buffer that the validation service rejects without even writing a
// status, since writing to it would already touch memory the caller may not name.
TEST_F(VariableSmiHandlerTest, BufferTheValidationRefuses_IgnoredAndUntouched) {
  struct Row {
    const char* What;
    sim::BufferVerdict Verdict;
  };
  // Two addresses that fail for different reasons: a pool block inside SMRAM, and a vector in the
  // test process that belongs to no memory of the machine. Both hold 64 bytes, more than the 40 of
  // the query placed there.
  void* smram = nullptr;
  ASSERT_EQ(platform.Smram().AllocatePool(EfiRuntimeServicesData, 64, &smram), EFI_SUCCESS);
  Bytes host(64, 0);
  const std::uint64_t addresses[] = {reinterpret_cast<std::uint64_t>(smram), reinterpret_cast<std::uint64_t>(host.data())};
  const Row rows[] = {{"in SMRAM", sim::BufferVerdict::OverlapsSmram},
                      {"outside the machine's boot memory", sim::BufferVerdict::OutsideBootMemory}};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(rows[i].What);
    // The call log is emptied per row, so the count of one below stands for this request alone.
    platform.Validation().ClearCalls();
    const Bytes request = sim::EncodeQueryInfo(0x3);
    const sim::RawCommReply reply = client.SendRaw({request, 0, std::nullopt, addresses[i]});
    EXPECT_EQ(reply.SmiStatus, EFI_SUCCESS);
    // The command code is part of the comparison, so a status written over it would show.
    EXPECT_EQ(Bytes(reply.Bytes.begin(), reply.Bytes.begin() + 40), request);
    ASSERT_EQ(platform.Validation().Calls().size(), 1u);
    EXPECT_EQ(platform.Validation().Calls()[0].Verdict, rows[i].Verdict);
    EXPECT_EQ(platform.Validation().Calls()[0].Size, 40u);
  }
  ASSERT_EQ(platform.Smram().FreePool(smram), EFI_SUCCESS);
}

// The size word belongs to the caller and must come back as 40. One validation call per request
// also matters: the validated address and the address that is answered have to be the same one.
TEST_F(VariableSmiHandlerTest, AnsweredRequest_SizeWordUnchangedAndBufferValidatedAsGiven) {
  const sim::RawCommReply reply = Send(sim::EncodeQueryInfo(0x3));
  EXPECT_EQ(StatusAt(reply), EFI_SUCCESS);
  EXPECT_EQ(reply.CommBufferSize, 40u);
  ASSERT_EQ(platform.Validation().Calls().size(), 1u);
  EXPECT_EQ(platform.Validation().Calls()[0].Address, reply.Address);
}

class VariableSmiHandlerWithoutValidation : public SmiMachine {
 protected:
  // Static because it supplies the argument for the base class constructor, which runs before this
  // object's own members exist. The base would otherwise boot with the default configuration,
  // where the service is published.
  static sim::PlatformConfig Config() {
    sim::PlatformConfig c = MachineConfig();
    c.PublishBufferValidation = false;
    return c;
  }
  VariableSmiHandlerWithoutValidation() : SmiMachine(Config()) {}
};

TEST_F(VariableSmiHandlerWithoutValidation, EveryRequest_IgnoredAndUntouched) {
  const Bytes requests[] = {sim::EncodeQueryInfo(0x3), sim::EncodeNotice(vc::kEnableNvLock),
                            sim::EncodeAccess(vc::kGetVariable, u"Boot", kVendor, 0, Bytes(4, 0))};
  for (const Bytes& request : requests) {
    const sim::RawCommReply reply = Send(request);
    EXPECT_EQ(reply.SmiStatus, EFI_SUCCESS);
    EXPECT_EQ(reply.Bytes, request);
  }
  EXPECT_FALSE(NvLockEnabled());
}

TEST_F(VariableSmiHandlerTest, UnknownCommandCode_InvalidParameterAndNothingElseWritten) {
  // The whole 64-bit word has to match a command. Code 0x0 has the low number of command 0 without
  // the high bits, and the last two carry only one of the two top bits, so a handler that compared
  // just the low part would serve some of these.
  for (UINT64 code : {0xC000000000000009ULL, 0xC0000000000000FFULL, 0x0ULL, 0x4000000000000003ULL,
                      0x8000000000000003ULL}) {
    SCOPED_TRACE(Hex(code));
    Bytes request = sim::EncodeQueryInfo(0x3);
    // The rest stays a well-formed 40-byte query, which leaves the code as the reason for the
    // refusal.
    WriteU64(request.data(), code);
    EXPECT_TRUE(RefusedUntouched(request, EFI_INVALID_PARAMETER));
  }
}

// --- Length and size rules -------------------------------------------------------------------

Bytes With64(Bytes bytes, std::size_t offset, UINT64 value) {
  // The request is taken by value, so the shared base requests stay intact and calls can be nested
  // to change two fields. The offset plus 8 must lie within the request.
  WriteU64(bytes.data() + offset, value);
  return bytes;
}
// Cut short, or extended with zero bytes.
Bytes Resized(Bytes bytes, std::size_t size) {
  bytes.resize(size, 0);
  return bytes;
}

TEST_F(VariableSmiHandlerTest, BrokenLengthOrSizeRule_InvalidParameterAndOnlyStatusWritten) {
  // Layout the offsets below rely on: NameSize at 32, DataSize at 40, then name and data from 48.
  // "Boot" with its null takes 10 bytes and the data 4, which makes the room of 14.
  const Bytes get = sim::EncodeAccess(vc::kGetVariable, u"Boot", kVendor, 0, Bytes(4, 0));  // NameSize 10, room 14
  // Here and in the lock request NameSize lies at offset 8 and the name starts at 32. The two
  // property requests below have NameSize at 24 and the name at 56.
  const Bytes next = sim::EncodeNextName(u"", kVendor, 8);
  const Bytes lock = sim::EncodeLock(u"Boot", kVendor);
  const Bytes prop = sim::EncodeProperty(vc::kSetProperty, u"Prop", kVendor, {1, 0, 0, 0, 0});
  const Bytes getProp = sim::EncodeProperty(vc::kGetProperty, u"Prop", kVendor, {});
  struct Row {
    const char* What;
    Bytes Request;
  };
  // Where possible a row breaks one rule and keeps the others. The odd NameSize of 9 comes with
  // DataSize 5, so the sum is still 14 and only the parity is wrong. In the wrapping rows 16 +
  // (2^64 - 2) is 14 again, so comparing the sum alone would accept them; NameSize has to be held
  // against the room first.
  const Row rows[] = {
      {"get: fixed part only", AccessRequest(vc::kGetVariable, {}, kVendor, 0, {})},
      {"get: DataSize one too large", With64(get, 40, 5)},
      {"get: DataSize one too small", With64(get, 40, 3)},
      {"get: DataSize huge", With64(get, 40, kHuge)},
      {"get: NameSize 0", AccessRequest(vc::kGetVariable, {}, kVendor, 0, Bytes(4, 0))},
      {"get: NameSize odd", With64(With64(get, 32, 9), 40, 5)},
      {"get: NameSize beyond the request", With64(get, 32, 16)},
      {"get: NameSize huge", With64(get, 32, kHuge)},
      // NameSize + DataSize wraps around to what the request holds.
      {"get: sizes that wrap", With64(With64(get, 32, 16), 40, 0 - UINT64{2})},
      {"get: sizes that wrap, huge name", With64(With64(get, 32, UINT64{1} << 63), 40, 14 - (UINT64{1} << 63))},
      {"set: sizes that wrap, huge name", With64(With64(sim::EncodeAccess(vc::kSetVariable, u"Boot", kVendor, 3,
                                                                           Bytes(4, 0)),
                                                        32, UINT64{1} << 63),
                                                 40, 14 - (UINT64{1} << 63))},
      {"next: fixed part only", Request{}.U64(vc::kGetNextVariableName).U64(0).Guid(kVendor).b},
      {"next: NameSize short of the request", With64(next, 8, 6)},
      {"next: NameSize beyond the request", With64(next, 8, 10)},
      {"next: NameSize huge", With64(next, 8, kHuge)},
      {"next: area of one byte", Request{}.U64(vc::kGetNextVariableName).U64(1).Guid(kVendor).Raw({0}).b},
      {"next: no null in the area", Request{}.U64(vc::kGetNextVariableName).U64(4).Guid(kVendor).Raw(Chars(u"AB")).b},
      // The odd byte is no character, so it cannot terminate the name.
      {"next: null only in a half character",
       Request{}.U64(vc::kGetNextVariableName).U64(3).Guid(kVendor).Raw({'A', 0, 0}).b},
      {"query: 39 bytes", Resized(sim::EncodeQueryInfo(3), 39)},
      {"query: 48 bytes", Resized(sim::EncodeQueryInfo(3), 48)},
      {"lock: fixed part only", LockRequest({}, kVendor)},
      {"lock: NameSize short of the request", With64(lock, 8, 8)},
      {"lock: NameSize huge", With64(lock, 8, kHuge)},
      {"runtime notice: 16 bytes", Resized(sim::EncodeNotice(vc::kExitBootServices), 16)},
      {"NV-lock notice: 9 bytes", Resized(sim::EncodeNotice(vc::kEnableNvLock), 9)},
      {"property set: fixed part only", PropertyRequest(vc::kSetProperty, {}, kVendor, {1, 0, 0, 0, 0})},
      {"property set: NameSize beyond the request", With64(prop, 24, 12)},
      {"property set: NameSize huge", With64(prop, 24, kHuge)},
      {"property set: NameSize odd", With64(prop, 24, 9)},
      {"property get: fixed part only", PropertyRequest(vc::kGetProperty, {}, kVendor, {})},
      {"property get: NameSize beyond the request", With64(getProp, 24, 12)},
      {"property get: NameSize 0", With64(getProp, 24, 0)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.What);
    EXPECT_TRUE(RefusedUntouched(row.Request, EFI_INVALID_PARAMETER));
  }
  // The refused notices changed nothing.
  UINT32 attributes = 0;
  Bytes data;
  // BootOnly has no runtime attribute, so a runtime notice that had been acted on would hide it.
  // In the same way the lock notice below would answer EFI_ALREADY_STARTED if the 9-byte one had
  // counted.
  EXPECT_EQ(client.GetVariable(u"BootOnly", kVendor, &attributes, &data, 1).Status, EFI_SUCCESS);
  EXPECT_EQ(client.EnableNvLock().Status, EFI_SUCCESS);
}

// --- Names ------------------------------------------------------------------------------------

TEST_F(VariableSmiHandlerTest, NameWithEarlierNullAndNullLast_AcceptedAsTheShorterName) {
  // The explicit count of 4 keeps the embedded nulls; without it the string would end after "AB".
  // Chars adds no terminator, so the area is exactly these four characters.
  const Bytes area = Chars(std::u16string(u"AB\0\0", 4));  // 8 bytes
  const sim::RawCommReply reply = Send(AccessRequest(vc::kGetVariable, area, kVendor, 0, Bytes(1, 0)));
  EXPECT_EQ(StatusAt(reply), EFI_SUCCESS);
  // The data follows the whole 8-byte area sent, not the 6 bytes that "AB" and its null need. The
  // offset comes from NameSize, whatever the length of the name found.
  EXPECT_EQ(reply.Bytes[48 + 8], 0xAB);
  EXPECT_EQ(ReadU64(reply.Bytes.data() + 40), 1u);

  // The property is registered through the padded area and read back through the client's plain
  // "AB", which shows that both forms lead to the same key.
  ASSERT_EQ(StatusAt(Send(PropertyRequest(vc::kSetProperty, area, kVendor, {1, 1, 0, 0, 0}))), EFI_SUCCESS);
  sim::CommVariableProperty property;
  EXPECT_EQ(client.GetProperty(u"AB", kVendor, &property).Status, EFI_SUCCESS);
  EXPECT_EQ(property, (sim::CommVariableProperty{1, 1, 0, 0, 0}));
}

// The rule looks at the last character of the area. A scan that stopped at the first null would
// find a good name "AB" here and act on it, so the five commands that take a plain name area are
// tried.
TEST_F(VariableSmiHandlerTest, NameWhoseLastCharacterIsNotNull_RefusedEvenWithAnEarlierNull) {
  const Bytes area = Chars(std::u16string(u"AB\0C", 4));
  const Bytes requests[] = {
      AccessRequest(vc::kGetVariable, area, kVendor, 0, Bytes(1, 0)),
      AccessRequest(vc::kSetVariable, area, kVendor, 0x3, Bytes(1, 0x11)),
      LockRequest(area, kVendor),
      PropertyRequest(vc::kSetProperty, area, kVendor, {1, 1, 0, 0, 0}),
      PropertyRequest(vc::kGetProperty, area, kVendor, {}),
  };
  for (const Bytes& request : requests) {
    SCOPED_TRACE(Hex(ReadU64(request.data())));
    EXPECT_TRUE(RefusedUntouched(request, EFI_INVALID_PARAMETER));
  }
  sim::CommVariableProperty property;
  // A property set that had used the part before the first null would now be found under "AB".
  EXPECT_EQ(client.GetProperty(u"AB", kVendor, &property).Status, EFI_NOT_FOUND);
}

// --- GetVariable and GetNextVariableName outputs -------------------------------------------

TEST_F(VariableSmiHandlerTest, GetVariable_DataSizeZero_BufferTooSmallWithSizeAndAttributes) {
  // No data area at all is a valid request, the usual way to ask for the size. Size and attributes
  // must come back with the error so that the caller can allocate and ask again.
  UINT32 attributes = 0;
  Bytes data;
  const sim::CommReply reply = client.GetVariable(u"Boot", kVendor, &attributes, &data, 0);
  EXPECT_EQ(reply.Status, EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(reply.Size, 4u);
  EXPECT_EQ(attributes, 0x7u);
}

TEST_F(VariableSmiHandlerTest, GetVariable_LargerDataArea_DataWrittenAtItsStartAndRealSizeReported) {
  // The room is 6 bytes and the stored value 2. The filler shows where writing stops: DataSize
  // goes from 6 to 2, the value lands at 48 + 10 = 58, and the last four bytes stay 0xEE.
  Bytes request = sim::EncodeAccess(vc::kGetVariable, u"Boot", kOther, 0, Bytes(6, 0xEE));
  const sim::RawCommReply reply = Send(request);
  ASSERT_EQ(StatusAt(reply), EFI_SUCCESS);
  EXPECT_EQ(ReadU64(reply.Bytes.data() + 40), 2u);
  EXPECT_EQ(ReadU32(reply.Bytes.data() + 24), 0x7u);
  EXPECT_EQ(Bytes(reply.Bytes.begin() + 58, reply.Bytes.end()), (Bytes{9, 9, 0xEE, 0xEE, 0xEE, 0xEE}));
  // The name area and the GUID are inputs and stay as sent.
  EXPECT_EQ(Bytes(reply.Bytes.begin() + 8, reply.Bytes.begin() + 24), Bytes(request.begin() + 8, request.begin() + 24));
  EXPECT_EQ(Bytes(reply.Bytes.begin() + 48, reply.Bytes.begin() + 58), Bytes(request.begin() + 48, request.begin() + 58));
}

TEST_F(VariableSmiHandlerTest, GetVariable_UnknownName_NotFoundPassedThrough) {
  Bytes data;
  EXPECT_EQ(client.GetVariable(u"Missing", kVendor, nullptr, &data, 4).Status, EFI_NOT_FOUND);
}

TEST_F(VariableSmiHandlerTest, GetNextVariableName_FourByteAreaAndTenCharacterName_TooSmallWith22AreaUnchanged) {
  // The first two bytes are the empty name that starts the walk. The other two are a marker that
  // would be lost if part of the found name were copied before the size check.
  const Bytes area = {0, 0, 0xAB, 0xCD};
  const sim::RawCommReply reply =
      Send(Request{}.U64(vc::kGetNextVariableName).U64(4).Guid(kOther).Raw(area).b);
  EXPECT_EQ(StatusAt(reply), EFI_BUFFER_TOO_SMALL);
  // Ten characters and the null make 22 bytes. The needed size is reported, but name and GUID must
  // stay as sent, or the caller could not repeat the same step with a larger area.
  EXPECT_EQ(ReadU64(reply.Bytes.data() + 8), 22u);
  EXPECT_EQ(Bytes(reply.Bytes.begin() + 32, reply.Bytes.end()), area);
  EXPECT_TRUE(GuidBytesEqual(reply.Bytes.data() + 16, &kOther));
}

TEST_F(VariableSmiHandlerTest, GetNextVariableName_Success_OnlyNameAndTerminatorWrittenBack) {
  // The 10 bytes behind the 22 of the name and its null are filler. Copying back the whole private
  // area or clearing it would change them.
  Bytes area(32, 0xEE);
  area[0] = area[1] = 0;
  const sim::RawCommReply reply = Send(Request{}.U64(vc::kGetNextVariableName).U64(32).Guid(kOther).Raw(area).b);
  ASSERT_EQ(StatusAt(reply), EFI_SUCCESS);
  EXPECT_EQ(ReadU64(reply.Bytes.data() + 8), 22u);
  Bytes expected = Chars(u"TenLetters");
  expected.push_back(0);
  expected.push_back(0);
  expected.resize(32, 0xEE);
  EXPECT_EQ(Bytes(reply.Bytes.begin() + 32, reply.Bytes.end()), expected);
  // The request named kOther and the first variable belongs to kVendor, so the GUID in the buffer
  // was really replaced on success.
  EXPECT_TRUE(GuidBytesEqual(reply.Bytes.data() + 16, &kVendor));
}

TEST_F(VariableSmiHandlerTest, GetNextVariableName_WalkFromEmptyName_EveryVariableOnceThenNotFound) {
  std::u16string name;
  EFI_GUID guid{};
  std::vector<std::pair<std::u16string, bool>> seen;  // name, GUID is kOther
  // The bound ends the loop even if the walk never reports its end; five variables are expected,
  // so ten steps suffice. Name and GUID are both input and output, and each answer is the start of
  // the next step.
  for (int i = 0; i < 10; ++i) {
    const sim::CommReply reply = client.GetNextVariableName(&name, &guid, 64);
    if (reply.Status == EFI_NOT_FOUND) break;
    ASSERT_EQ(reply.Status, EFI_SUCCESS) << Hex(reply.Status);
    EXPECT_EQ(reply.Size, 2 * (name.size() + 1));
    seen.emplace_back(name, guid == kOther);
  }
  // The order is that of the records in the main store. "Boot" appears twice because a variable is
  // identified by name and GUID together, and a walk that compared names only would go wrong at
  // the second one.
  const std::vector<std::pair<std::u16string, bool>> expected = {
      {u"TenLetters", false}, {u"Boot", false}, {u"AB", false}, {u"BootOnly", false}, {u"Boot", true}};
  EXPECT_EQ(seen, expected);
}

// --- Notices ---------------------------------------------------------------------------------

TEST_F(VariableSmiHandlerTest, NvLockNotice_SentTwice_SuccessThenAlreadyStarted) {
  EXPECT_EQ(client.EnableNvLock().Status, EFI_SUCCESS);
  EXPECT_TRUE(NvLockEnabled());
  EXPECT_EQ(client.EnableNvLock().Status, EFI_ALREADY_STARTED);
  EXPECT_TRUE(NvLockEnabled());
}

TEST_F(VariableSmiHandlerTest, RuntimeNotice_HidesBootOnlyVariablesAndSwitchesTheIndexOffForGood) {
  Bytes data;
  ASSERT_TRUE(NameIndexOn());
  ASSERT_EQ(client.GetVariable(u"BootOnly", kVendor, nullptr, &data, 1).Status, EFI_SUCCESS);

  EXPECT_EQ(client.ExitBootServices().Status, EFI_SUCCESS);
  EXPECT_TRUE(AtRuntime());
  EXPECT_FALSE(NameIndexOn());
  EXPECT_EQ(client.GetVariable(u"BootOnly", kVendor, nullptr, &data, 1).Status, EFI_NOT_FOUND);
  EXPECT_EQ(client.GetVariable(u"Boot", kVendor, nullptr, &data, 4).Status, EFI_SUCCESS);
  EXPECT_EQ(data, (Bytes{1, 2, 3, 4}));
  // Repeated notices are harmless.
  EXPECT_EQ(client.ExitBootServices().Status, EFI_SUCCESS);
  EXPECT_FALSE(NameIndexOn());
}

// --- Properties and lock requests ---------------------------------------------------------

TEST_F(VariableSmiHandlerTest, PropertySetThenGet_RoundTripsThe24Bytes) {
  // Each field has a value of its own size: 0x1234567890 needs more than 32 bits, so a MaxSize cut
  // to 32 bits on the way in or out would not compare equal. The fields take 2 + 2 + 4 + 8 + 8 =
  // 24 bytes.
  const sim::CommVariableProperty set{1, 1, 0x7, 4, 0x1234567890ULL};
  ASSERT_EQ(client.SetProperty(u"Prop", kVendor, set).Status, EFI_SUCCESS);
  sim::CommVariableProperty got;
  EXPECT_EQ(client.GetProperty(u"Prop", kVendor, &got).Status, EFI_SUCCESS);
  EXPECT_EQ(got, set);
  // Another GUID has no property, and the output field stays as sent.
  EXPECT_EQ(client.GetProperty(u"Prop", kOther, &got).Status, EFI_NOT_FOUND);
  // The earlier values are gone from got because the client reads the reply's field, which it sent
  // zeroed and which the failed request did not fill.
  EXPECT_EQ(got, sim::CommVariableProperty{});
  // The service's own refusal comes back unchanged.
  EXPECT_EQ(client.SetProperty(u"Prop", kVendor, {2, 0, 0, 0, 0}).Status, EFI_INVALID_PARAMETER);
}

TEST_F(VariableSmiHandlerTest, PropertySetAfterReadyToLock_AccessDeniedBeforeAnyOtherCheck) {
  ASSERT_EQ(client.SetProperty(u"Prop", kVendor, {1, 1, 0, 0, 0}).Status, EFI_SUCCESS);
  EnterReadyToLock();
  // The last three requests break the length, size or name rule and would give
  // EFI_INVALID_PARAMETER before ready-to-lock. Getting EFI_ACCESS_DENIED for them proves that the
  // flag is tested first.
  const Bytes requests[] = {
      sim::EncodeProperty(vc::kSetProperty, u"Prop", kVendor, {1, 0, 0, 0, 0}),
      PropertyRequest(vc::kSetProperty, {}, kVendor, {1, 0, 0, 0, 0}),  // wrong length
      With64(sim::EncodeProperty(vc::kSetProperty, u"Prop", kVendor, {1, 0, 0, 0, 0}), 24, kHuge),
      PropertyRequest(vc::kSetProperty, Chars(std::u16string(u"AB\0C", 4)), kVendor, {1, 0, 0, 0, 0}),
  };
  for (const Bytes& request : requests) EXPECT_TRUE(RefusedUntouched(request, EFI_ACCESS_DENIED));
  // Reading stays possible, and the property kept its value.
  sim::CommVariableProperty got;
  EXPECT_EQ(client.GetProperty(u"Prop", kVendor, &got).Status, EFI_SUCCESS);
  // The refused requests asked for Property 0, so the 1 set at the beginning shows that none of
  // them got through.
  EXPECT_EQ(got, (sim::CommVariableProperty{1, 1, 0, 0, 0}));
}

// The order is the reverse of the property set command: a malformed name is reported as such even
// after ready-to-lock, and only a well-formed request gets EFI_ACCESS_DENIED.
TEST_F(VariableSmiHandlerTest, LockRequest_NameChecksFirstThenReadyToLockThenThePolicyEngine) {
  const Bytes good = sim::EncodeLock(u"Boot", kVendor);
  const Bytes badName = LockRequest(Chars(std::u16string(u"AB\0C", 4)), kVendor);
  // Before ready-to-lock the request reaches the policy engine, which this
  // machine never initialised (start-up does; its scenario tests show the lock).
  sim::CommReply locked = client.LockVariable(u"Boot", kVendor);
  EXPECT_TRUE(locked.Answered);
  EXPECT_EQ(locked.Status, EFI_NOT_READY);
  EXPECT_TRUE(RefusedUntouched(badName, EFI_INVALID_PARAMETER));
  EnterReadyToLock();
  EXPECT_TRUE(RefusedUntouched(good, EFI_ACCESS_DENIED));
  EXPECT_TRUE(RefusedUntouched(badName, EFI_INVALID_PARAMETER));
  EXPECT_TRUE(RefusedUntouched(LockRequest({}, kVendor), EFI_INVALID_PARAMETER));
}

// --- Copies: allocation failures and release on every path ---------------------------------

struct FailingPool {
  // The members are static because the table slot is a plain function pointer with no room for a
  // context. Real must be set before the slot is replaced, as other calls are passed on to it.
  // FailAt counts from 1, and the failing call is counted too.
  static inline EFI_SMM_ALLOCATE_POOL Real = nullptr;
  static inline int FailAt = 0;
  static inline int Calls = 0;
  static EFI_STATUS EFIAPI Slot(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer) {
    if (++Calls == FailAt) return EFI_OUT_OF_RESOURCES;
    return Real(type, size, buffer);
  }
};

// The handler takes its copies in a fixed order: fixed part, name, data. FailAt chooses which one
// fails, so a failure at 3 leaves two earlier copies that have to be released.
TEST_F(VariableSmiHandlerTest, CopyAllocationFails_OutOfResourcesAndEarlierCopiesReleased) {
  struct Row {
    const char* What;
    Bytes Request;
    int FailAt;
  };
  const Row rows[] = {
      {"get: fixed part", sim::EncodeAccess(vc::kGetVariable, u"Boot", kVendor, 0, Bytes(4, 0)), 1},
      {"get: name", sim::EncodeAccess(vc::kGetVariable, u"Boot", kVendor, 0, Bytes(4, 0)), 2},
      {"next: fixed part", sim::EncodeNextName(u"", kVendor, 8), 1},
      {"next: name", sim::EncodeNextName(u"", kVendor, 8), 2},
      {"set: data", sim::EncodeAccess(vc::kSetVariable, u"New", kVendor, 0x3, Bytes(4, 0x11)), 3},
      {"lock: name", sim::EncodeLock(u"Boot", kVendor), 2},
      {"property set: name", sim::EncodeProperty(vc::kSetProperty, u"Prop", kVendor, {1, 0, 0, 0, 0}), 2},
      {"property get: fixed part", sim::EncodeProperty(vc::kGetProperty, u"Prop", kVendor, {}), 1},
  };
  EFI_SMM_SYSTEM_TABLE2* smst = platform.Smst();
  FailingPool::Real = smst->SmmAllocatePool;
  smst->SmmAllocatePool = &FailingPool::Slot;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.What);
    FailingPool::Calls = 0;
    FailingPool::FailAt = row.FailAt;
    const std::size_t before = SmramPoolBlocks();
    EXPECT_TRUE(RefusedUntouched(row.Request, EFI_OUT_OF_RESOURCES));
    // Equality shows two things: the expected copy was reached, and the handler asked for no
    // further memory after the failure.
    EXPECT_EQ(FailingPool::Calls, row.FailAt);
    EXPECT_EQ(SmramPoolBlocks(), before);
  }
  // The loop uses only non-fatal checks, so this line is reached even when a row fails and the
  // table gets its own service back before the fixture is torn down.
  smst->SmmAllocatePool = FailingPool::Real;
}

TEST_F(VariableSmiHandlerTest, EveryCommandOnEveryPath_LeavesNoCopyBehind) {
  // The requests store nothing lasting: the set has no data, the property set carries the refused
  // revision 2, and the lock ends at the uninitialised policy engine. A changed block count
  // therefore points to a copy left behind. The runtime notice comes late so that the earlier
  // commands are run in the boot phase.
  const Bytes requests[] = {
      sim::EncodeAccess(vc::kGetVariable, u"Boot", kVendor, 0, Bytes(4, 0)),
      sim::EncodeAccess(vc::kGetVariable, u"Boot", kVendor, 0, Bytes(0)),
      sim::EncodeAccess(vc::kGetVariable, u"Missing", kVendor, 0, Bytes(1, 0)),
      With64(sim::EncodeAccess(vc::kGetVariable, u"Boot", kVendor, 0, Bytes(4, 0)), 40, 3),
      AccessRequest(vc::kGetVariable, Chars(std::u16string(u"AB\0C", 4)), kVendor, 0, Bytes(1, 0)),
      sim::EncodeNextName(u"", kVendor, 64),
      sim::EncodeNextName(u"", kVendor, 4),
      sim::EncodeNextName(u"Missing", kVendor, 64),
      Request{}.U64(vc::kGetNextVariableName).U64(4).Guid(kVendor).Raw(Chars(u"AB")).b,
      sim::EncodeAccess(vc::kSetVariable, u"Vol", kVendor, 0x3, {}),
      AccessRequest(vc::kSetVariable, Chars(std::u16string(u"AB\0C", 4)), kVendor, 0x3, Bytes(1, 0)),
      sim::EncodeQueryInfo(0x3),
      sim::EncodeQueryInfo(0x1),
      sim::EncodeLock(u"Boot", kVendor),
      LockRequest(Chars(std::u16string(u"AB\0C", 4)), kVendor),
      sim::EncodeNotice(vc::kExitBootServices),
      sim::EncodeNotice(vc::kEnableNvLock),
      sim::EncodeProperty(vc::kSetProperty, u"Prop", kVendor, {2, 0, 0, 0, 0}),
      PropertyRequest(vc::kSetProperty, Chars(std::u16string(u"AB\0C", 4)), kVendor, {1, 0, 0, 0, 0}),
      sim::EncodeProperty(vc::kGetProperty, u"Prop", kVendor, {}),
      PropertyRequest(vc::kGetProperty, Chars(std::u16string(u"AB\0C", 4)), kVendor, {}),
  };
  for (const Bytes& request : requests) {
    SCOPED_TRACE(Hex(ReadU64(request.data())));
    const std::size_t before = SmramPoolBlocks();
    const sim::RawCommReply reply = Send(request);
    EXPECT_NE(StatusAt(reply), ReadU64(request.data()));  // answered
    EXPECT_EQ(SmramPoolBlocks(), before);
  }
}

// --- Copy-in: the caller rewrites its buffer after validation ----------------------------------

TEST_F(VariableSmiHandlerTest, GetVariable_SizesRewrittenAfterTheFixedCopy_ServedAsValidated) {
  // The second SMM allocation after validation is the name copy: the fixed
  // part has been copied by then.
  platform.Validation().SetTamperAtSmmAllocation(2, [](std::uint8_t* buffer, std::uint64_t) {
    // With kHuge in both fields, a second read of either one would break a size rule or move the
    // data offset far outside the buffer, so success is possible only with the private values.
    WriteU64(buffer + 32, kHuge);
    WriteU64(buffer + 40, kHuge);
  });
  const sim::RawCommReply reply = Send(sim::EncodeAccess(vc::kGetVariable, u"Boot", kVendor, 0, Bytes(4, 0)));
  EXPECT_EQ(StatusAt(reply), EFI_SUCCESS);
  EXPECT_EQ(Bytes(reply.Bytes.begin() + 58, reply.Bytes.end()), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(ReadU64(reply.Bytes.data() + 40), 4u);     // written back from the private size
  EXPECT_EQ(ReadU64(reply.Bytes.data() + 32), kHuge);  // an input: never written, never read again
}

TEST_F(VariableSmiHandlerTest, GetNextVariableName_SizeRewrittenAfterTheFixedCopy_ServedAsValidated) {
  platform.Validation().SetTamperAtSmmAllocation(2, [](std::uint8_t* buffer, std::uint64_t) {
    // NameSize is an output of this command, so unlike in GetVariable the rewritten field is
    // overwritten at the end, with the 22 found by way of the private copy.
    WriteU64(buffer + 8, kHuge);
  });
  const sim::RawCommReply reply = Send(sim::EncodeNextName(u"", kVendor, 24));
  EXPECT_EQ(StatusAt(reply), EFI_SUCCESS);
  EXPECT_EQ(ReadU64(reply.Bytes.data() + 8), 22u);
  Bytes expected = Chars(u"TenLetters");
  // The area has 24 bytes: 20 of characters, 2 of the null, and 2 that were sent as zero and are
  // not written.
  expected.resize(24, 0);
  EXPECT_EQ(Bytes(reply.Bytes.begin() + 32, reply.Bytes.end()), expected);
}

TEST_F(VariableSmiHandlerTest, PropertySet_NameRewrittenAfterTheNameCopy_RegisteredUnderTheCopiedName) {
  // Allocations after the handler's two copies are the registry's own.
  platform.Validation().SetTamperAtSmmAllocation(3, [](std::uint8_t* buffer, std::uint64_t size) {
    // "Evil" has as many characters as "Prop" and is written without a null, so the old terminator
    // still ends it. A handler that read the name again would find a valid name and register it.
    const Bytes evil = Chars(u"Evil");
    std::copy(evil.begin(), evil.end(), buffer + 56);
    WriteU64(buffer + 24, kHuge);
    // 56 bytes of fixed part and 10 of name confirm the layout that the two offsets above depend
    // on.
    ASSERT_EQ(size, 56u + 10u);
  });
  ASSERT_EQ(client.SetProperty(u"Prop", kVendor, {1, 1, 0, 0, 0}).Status, EFI_SUCCESS);
  // The hook is removed before the reads, otherwise it could rewrite their buffers as well.
  platform.Validation().SetTamperAtSmmAllocation(0, nullptr);
  sim::CommVariableProperty got;
  EXPECT_EQ(client.GetProperty(u"Prop", kVendor, &got).Status, EFI_SUCCESS);
  EXPECT_EQ(client.GetProperty(u"Evil", kVendor, &got).Status, EFI_NOT_FOUND);
}

// Here the change comes before the private copy is made, so the copy itself holds kHuge. The size
// rules must therefore be applied to the copied fields against the length that was validated.
TEST_F(VariableSmiHandlerTest, SizesRewrittenBeforeTheFixedCopy_RefusedWithoutReachingOutside) {
  struct Row {
    const char* What;
    Bytes Request;
    std::size_t Offset;  // the size field rewritten
  };
  const Row rows[] = {
      {"get: NameSize", sim::EncodeAccess(vc::kGetVariable, u"Boot", kVendor, 0, Bytes(4, 0)), 32},
      {"get: DataSize", sim::EncodeAccess(vc::kGetVariable, u"Boot", kVendor, 0, Bytes(4, 0)), 40},
      {"next: NameSize", sim::EncodeNextName(u"", kVendor, 24), 8},
      {"set: DataSize", sim::EncodeAccess(vc::kSetVariable, u"New", kVendor, 0x3, Bytes(4, 0x11)), 40},
      {"lock: NameSize", sim::EncodeLock(u"Boot", kVendor), 8},
      {"property get: NameSize", sim::EncodeProperty(vc::kGetProperty, u"Prop", kVendor, {}), 24},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.What);
    const std::size_t offset = row.Offset;
    // At validation and at the first allocation (the fixed part's copy, not yet taken).
    for (int moment = 0; moment < 2; ++moment) {
      // The offset is captured by value, and the same hook serves both moments. Both settings are
      // cleared after the request, so the next pass has a single moment of change.
      auto hook = [offset](std::uint8_t* buffer, std::uint64_t) { WriteU64(buffer + offset, kHuge); };
      if (moment == 0) platform.Validation().SetTamperAtValidation(hook);
      else platform.Validation().SetTamperAtSmmAllocation(1, hook);
      const sim::RawCommReply reply = Send(row.Request);
      platform.Validation().SetTamperAtValidation(nullptr);
      platform.Validation().SetTamperAtSmmAllocation(0, nullptr);
      EXPECT_EQ(StatusAt(reply), EFI_INVALID_PARAMETER);
      // The value still stands in the buffer, which shows that the hook ran and that the refusal
      // did not write this field.
      EXPECT_EQ(ReadU64(reply.Bytes.data() + offset), kHuge);
    }
  }
}

// --- SetVariable: the copies handed on ------------------------------------------------------

// What the SetVariable check chain was handed, seen from a check handler.
struct CheckSpy {
  // Name and Data hold what the latest call was given, while the two flags start true and stay
  // false once a call has failed them.
  int Calls = 0;
  std::u16string Name;
  Bytes Data;
  // Over every call (the chain is asked more than once per request).
  bool NameInSmram = true;
  bool DataInSmram = true;
};
// Global because a check handler is a bare function and receives no pointer to the test.
CheckSpy gSpy;

EFI_STATUS EFIAPI SpyingCheckHandler(CHAR16* name, EFI_GUID*, UINT32, UINTN dataSize, VOID* data) {
  const sim::MemoryRegion& smram = sim::Platform::Active()->Smram();
  ++gSpy.Calls;
  gSpy.Name.clear();
  for (const CHAR16* p = name; *p != 0; ++p) gSpy.Name.push_back(*p);
  gSpy.NameInSmram = gSpy.NameInSmram && smram.Contains(name);
  gSpy.DataInSmram =
      gSpy.DataInSmram && data != nullptr && smram.Contains(data) && smram.Contains(BytePtr(data) + dataSize - 1);
  gSpy.Data.assign(BytePtr(data), BytePtr(data) + dataSize);
  return EFI_SUCCESS;
}

class VariableSmiSetVariableTest : public SmiMachine {
 protected:
  void SetUp() override {
    SmiMachine::SetUp();
    // The record outlives a test, so it is cleared for each one, after the boot, and counts start
    // from the request under test.
    gSpy = CheckSpy{};
  }
  // The check chain runs only once registration has ended.
  static void WatchChecks() {
    // Order matters: the handler has to be added while registration is open, and the chain is not
    // consulted until it is closed.
    ASSERT_EQ(AddSetCheckHandler(&SpyingCheckHandler), EFI_SUCCESS);
    ASSERT_EQ(EndCheckRegistration(), EFI_SUCCESS);
  }
};

TEST_F(VariableSmiSetVariableTest, SetThenGetThenDelete_ThroughTheBuffer) {
  // Attributes 0x6 lack the non-volatile bit, so the variable goes to the volatile store. The set
  // with empty data further down is the delete.
  ASSERT_EQ(client.SetVariable(u"Vol", kVendor, 0x6, {1, 2, 3}).Status, EFI_SUCCESS);
  UINT32 attributes = 0;
  Bytes data;
  EXPECT_EQ(client.GetVariable(u"Vol", kVendor, &attributes, &data, 3).Status, EFI_SUCCESS);
  EXPECT_EQ(data, (Bytes{1, 2, 3}));
  EXPECT_EQ(attributes, 0x6u);
  EXPECT_EQ(client.SetVariable(u"Vol", kVendor, 0x6, {}).Status, EFI_SUCCESS);
  EXPECT_EQ(client.GetVariable(u"Vol", kVendor, nullptr, &data, 3).Status, EFI_NOT_FOUND);
}

TEST_F(VariableSmiSetVariableTest, NameAndData_HandedOnAsSmramCopies) {
  WatchChecks();
  ASSERT_EQ(client.SetVariable(u"Vol", kVendor, 0x6, {1, 2, 3}).Status, EFI_SUCCESS);
  ASSERT_GE(gSpy.Calls, 1);
  EXPECT_EQ(gSpy.Name, u"Vol");
  EXPECT_EQ(gSpy.Data, (Bytes{1, 2, 3}));
  EXPECT_TRUE(gSpy.NameInSmram);
  EXPECT_TRUE(gSpy.DataInSmram);
}

TEST_F(VariableSmiSetVariableTest, NameAndSizesRewrittenAfterTheNameCopy_StoredUnderTheValidatedName) {
  WatchChecks();
  // The third SMM allocation after validation is the data copy: name and
  // sizes have been copied by then.
  platform.Validation().SetTamperAtSmmAllocation(3, [](std::uint8_t* buffer, std::uint64_t size) {
    // Fixed part 48, name 8 ("Vol" and its null), data 3. The check ties the offsets used below to
    // the request actually sent.
    ASSERT_EQ(size, 48u + 8u + 3u);
    // Three characters, like "Vol", so the null behind them still fits and the rewritten name
    // would be accepted if it were read again.
    const Bytes evil = Chars(u"Evi");
    std::copy(evil.begin(), evil.end(), buffer + 48);
    WriteU64(buffer + 32, kHuge);
    WriteU64(buffer + 40, kHuge);
  });
  const sim::RawCommReply reply = Send(sim::EncodeAccess(vc::kSetVariable, u"Vol", kVendor, 0x6, {1, 2, 3}));
  platform.Validation().SetTamperAtSmmAllocation(0, nullptr);
  ASSERT_EQ(StatusAt(reply), EFI_SUCCESS);
  // The spy shows the name at the time of the check and the reads below show it in the store, so
  // both stages worked from the copy.
  EXPECT_EQ(gSpy.Name, u"Vol");
  EXPECT_EQ(gSpy.Data, (Bytes{1, 2, 3}));
  Bytes data;
  EXPECT_EQ(client.GetVariable(u"Vol", kVendor, nullptr, &data, 3).Status, EFI_SUCCESS);
  EXPECT_EQ(data, (Bytes{1, 2, 3}));
  EXPECT_EQ(client.GetVariable(u"Evi", kVendor, nullptr, &data, 3).Status, EFI_NOT_FOUND);
}

TEST_F(VariableSmiSetVariableTest, DataRewrittenWhileTheWriteIsChecked_StoredAsCopied) {
  // The caller rewrites the data area of its buffer while the request is
  // already past the handler: what is stored is the copy.
  static std::uint8_t* outside = nullptr;
  // A static local can be used by both lambdas without a capture, which the check handler needs
  // because it is passed as a plain function pointer. It is reset here because its value would
  // survive a repeated run.
  outside = nullptr;
  // This hook changes nothing. It only notes where the caller's buffer lies, so that the check
  // handler can write there later in the same request.
  platform.Validation().SetTamperAtValidation([](std::uint8_t* buffer, std::uint64_t) { outside = buffer; });
  ASSERT_EQ(AddSetCheckHandler([](CHAR16*, EFI_GUID*, UINT32, UINTN, VOID*) EFIAPI -> EFI_STATUS {
              // The data starts at 48 + 8 = 56. Writing from inside the check chain places the
              // change after the copies were taken and before the value is stored.
              if (outside != nullptr) std::memset(outside + 48 + 8, 0xEE, 3);
              return EFI_SUCCESS;
            }),
            EFI_SUCCESS);
  ASSERT_EQ(EndCheckRegistration(), EFI_SUCCESS);
  ASSERT_EQ(client.SetVariable(u"Vol", kVendor, 0x6, {1, 2, 3}).Status, EFI_SUCCESS);
  platform.Validation().SetTamperAtValidation(nullptr);
  // Without a recorded address the check handler would have skipped the rewrite and the comparison
  // below would show nothing.
  ASSERT_NE(outside, nullptr);
  Bytes data;
  EXPECT_EQ(client.GetVariable(u"Vol", kVendor, nullptr, &data, 3).Status, EFI_SUCCESS);
  EXPECT_EQ(data, (Bytes{1, 2, 3}));
}

}  // namespace
}  // namespace smitest
