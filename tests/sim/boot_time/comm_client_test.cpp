// The communication-buffer client against a small stand-in handler: the bytes
// the handler receives are the request layouts, byte for byte, and the
// client decodes what the handler writes back. Expected requests are composed
// here field by field, not with the client's encoders.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "sim/boot_time/comm_client.h"
#include "sim/platform.h"
#include "uefi/unaligned.h"

namespace sim {
namespace {

constexpr EFI_GUID kVendor = MakeGuid("8BE4DF61-93CA-11D2-AA0D-00E098032B8C");
constexpr EFI_GUID kOther = MakeGuid("01234567-89AB-4DEF-8123-456789ABCDEF");

struct FakeHandler {
  int Calls = 0;
  std::vector<std::uint8_t> Received;
  UINTN Size = 0;
  std::uint64_t Address = 0;
  bool InBootMemory = false;
  // Empty: the request is ignored (nothing written).
  std::function<void(std::uint8_t* buffer, UINTN size)> Answer;
};
FakeHandler gFake;

EFIAPI EFI_STATUS FakeVariableHandler(EFI_HANDLE, const VOID*, VOID* commBuffer, UINTN* commBufferSize) {
  auto* bytes = static_cast<std::uint8_t*>(commBuffer);
  ++gFake.Calls;
  gFake.Size = *commBufferSize;
  gFake.Address = reinterpret_cast<std::uint64_t>(commBuffer);
  gFake.InBootMemory = Platform::Active()->BootMemory().ContainsRange(gFake.Address, gFake.Size);
  gFake.Received.assign(bytes, bytes + *commBufferSize);
  if (gFake.Answer) gFake.Answer(bytes, *commBufferSize);
  return EFI_SUCCESS;
}

// Little-endian composition of an expected request.
struct Req {
  std::vector<std::uint8_t> b;
  Req& U16(std::uint16_t v) { return N(v, 2); }
  Req& U32(std::uint32_t v) { return N(v, 4); }
  Req& U64(std::uint64_t v) { return N(v, 8); }
  Req& N(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  Req& Guid(const EFI_GUID& g) {
    U32(g.Data1).U16(g.Data2).U16(g.Data3);
    b.insert(b.end(), g.Data4, g.Data4 + 8);
    return *this;
  }
  Req& Name(const char16_t* s) {
    for (; *s != 0; ++s) U16(*s);
    return U16(0);
  }
  Req& Zeros(std::size_t n) {
    b.insert(b.end(), n, 0);
    return *this;
  }
  Req& Raw(std::vector<std::uint8_t> v) {
    b.insert(b.end(), v.begin(), v.end());
    return *this;
  }
};

class CommClientTest : public testing::Test {
 protected:
  void SetUp() override {
    gFake = FakeHandler{};
    platform_.BuildMachine();
    EFI_GUID guid = kVariableCommGuid;
    ASSERT_EQ(platform_.Smst()->SmiHandlerRegister(&FakeVariableHandler, &guid, &dispatch_), EFI_SUCCESS);
    livePool_ = platform_.BootMemory().LiveCount(AllocationKind::Pool);
  }
  void TearDown() override {
    EXPECT_EQ(platform_.BootMemory().LiveCount(AllocationKind::Pool), livePool_) << "a request block was kept";
    EXPECT_TRUE(platform_.MemoryFaults().empty());
  }
  // The handler answers with this status (and whatever fill writes first).
  void AnswerWith(EFI_STATUS status, std::function<void(std::uint8_t*)> fill = {}) {
    gFake.Answer = [status, fill](std::uint8_t* buffer, UINTN) {
      if (fill) fill(buffer);
      WriteU64(buffer, status);
    };
  }

  Platform platform_;
  CommClient client_{platform_};
  EFI_HANDLE dispatch_ = nullptr;
  std::size_t livePool_ = 0;
};

TEST_F(CommClientTest, EveryCommand_HandlerReceivesTheExactLayoutInBootMemory_NoAnswerDetected) {
  const CommVariableProperty property{1, 2, 0x7, 4, 0x1000};
  struct Case {
    const char* what;
    std::function<CommReply()> send;
    std::vector<std::uint8_t> expected;
  } cases[] = {
      {"GetVariable",
       [&] {
         UINT32 attributes = 0;
         std::vector<std::uint8_t> data;
         return client_.GetVariable(u"Lang", kVendor, &attributes, &data, 5);
       },
       Req{}.U64(0xC000000000000000).Guid(kVendor).U32(0).U32(0).U64(10).U64(5).Name(u"Lang").Zeros(5).b},
      {"GetNextVariableName",
       [&] {
         std::u16string name = u"Boot";
         EFI_GUID guid = kOther;
         return client_.GetNextVariableName(&name, &guid, 16);
       },
       Req{}.U64(0xC000000000000001).U64(16).Guid(kOther).Name(u"Boot").Zeros(6).b},
      {"SetVariable", [&] { return client_.SetVariable(u"Timeout", kVendor, 7, {5, 0}); },
       Req{}.U64(0xC000000000000002).Guid(kVendor).U32(7).U32(0).U64(16).U64(2).Name(u"Timeout").Raw({5, 0}).b},
      {"QueryVariableInfo", [&] { return client_.QueryVariableInfo(3, nullptr, nullptr, nullptr); },
       Req{}.U64(0xC000000000000003).U32(3).U32(0).Zeros(24).b},
      {"LockVariable", [&] { return client_.LockVariable(u"Setup", kOther); },
       Req{}.U64(0xC000000000000004).U64(12).Guid(kOther).Name(u"Setup").b},
      {"ExitBootServices", [&] { return client_.ExitBootServices(); }, Req{}.U64(0xC000000000000005).b},
      {"EnableNvLock", [&] { return client_.EnableNvLock(); }, Req{}.U64(0xC000000000000006).b},
      {"SetProperty", [&] { return client_.SetProperty(u"PK", kVendor, property); },
       Req{}.U64(0xC000000000000007).Guid(kVendor).U64(6).U16(1).U16(2).U32(7).U64(4).U64(0x1000).Name(u"PK").b},
      {"GetProperty",
       [&] {
         CommVariableProperty out;
         return client_.GetProperty(u"PK", kVendor, &out);
       },
       Req{}.U64(0xC000000000000008).Guid(kVendor).U64(6).Zeros(24).Name(u"PK").b},
  };
  for (const Case& c : cases) {
    gFake.Received.clear();
    const CommReply reply = c.send();
    EXPECT_EQ(gFake.Received, c.expected) << c.what;
    EXPECT_EQ(gFake.Size, c.expected.size()) << c.what << ": CommBufferSize is the request's length";
    EXPECT_TRUE(gFake.InBootMemory) << c.what;
    EXPECT_EQ(gFake.Address % 8, 0u) << c.what;
    EXPECT_FALSE(reply.Answered) << c.what;
    EXPECT_EQ(reply.Status, EFI_NOT_STARTED) << c.what;
    EXPECT_EQ(reply.SmiStatus, EFI_SUCCESS) << c.what;
  }
}

TEST_F(CommClientTest, GetVariable_AnsweredOrTooSmall_DecodesDataSizeAndAttributes) {
  AnswerWith(EFI_SUCCESS, [](std::uint8_t* b) {
    WriteU32(b + 24, 0x7);
    WriteU64(b + 40, 3);
    std::memcpy(b + 48 + 10, "abc", 3);
  });
  UINT32 attributes = 0;
  std::vector<std::uint8_t> data;
  CommReply reply = client_.GetVariable(u"Lang", kVendor, &attributes, &data, 8);
  EXPECT_TRUE(reply.Answered);
  EXPECT_EQ(reply.Status, EFI_SUCCESS);
  EXPECT_EQ(reply.Size, 3u);
  EXPECT_EQ(attributes, 0x7u);
  EXPECT_EQ(data, (std::vector<std::uint8_t>{'a', 'b', 'c'}));

  AnswerWith(EFI_BUFFER_TOO_SMALL, [](std::uint8_t* b) { WriteU64(b + 40, 300); });
  reply = client_.GetVariable(u"Lang", kVendor, &attributes, &data, 0);
  EXPECT_EQ(reply.Status, EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(reply.Size, 300u);
  EXPECT_TRUE(data.empty());
  EXPECT_EQ(gFake.Size, 48u + 10u) << "no data area with a size hint of 0";
}

TEST_F(CommClientTest, GetNextVariableName_AnsweredOrTooSmall_WalkMovesOnlyOnSuccess) {
  AnswerWith(EFI_SUCCESS, [](std::uint8_t* b) {
    WriteU64(b + 8, 16);
    std::vector<std::uint8_t> guid = Req{}.Guid(kOther).b;
    std::memcpy(b + 16, guid.data(), 16);
    std::vector<std::uint8_t> name = Req{}.Name(u"Timeout").b;
    std::memcpy(b + 32, name.data(), name.size());
  });
  std::u16string name;
  EFI_GUID guid{};
  CommReply reply = client_.GetNextVariableName(&name, &guid, 64);
  EXPECT_EQ(reply.Status, EFI_SUCCESS);
  EXPECT_EQ(reply.Size, 16u);
  EXPECT_EQ(name, u"Timeout");
  EXPECT_EQ(guid, kOther);
  EXPECT_EQ(gFake.Size, 32u + 64u);

  AnswerWith(EFI_BUFFER_TOO_SMALL, [](std::uint8_t* b) { WriteU64(b + 8, 22); });
  reply = client_.GetNextVariableName(&name, &guid, 4);
  EXPECT_EQ(reply.Status, EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(reply.Size, 22u);
  EXPECT_EQ(name, u"Timeout") << "the previous name stays";
  EXPECT_EQ(gFake.Size, 32u + 16u) << "the area holds at least the previous name";
}

TEST_F(CommClientTest, QueryInfoAndGetProperty_OutputFieldsDecoded) {
  AnswerWith(EFI_SUCCESS, [](std::uint8_t* b) {
    WriteU64(b + 16, 0x40000);
    WriteU64(b + 24, 0x1234);
    WriteU64(b + 32, 0x8000);
  });
  UINT64 maximum = 0, remaining = 0, variable = 0;
  EXPECT_EQ(client_.QueryVariableInfo(7, &maximum, &remaining, &variable).Status, EFI_SUCCESS);
  EXPECT_EQ(maximum, 0x40000u);
  EXPECT_EQ(remaining, 0x1234u);
  EXPECT_EQ(variable, 0x8000u);

  AnswerWith(EFI_SUCCESS, [](std::uint8_t* b) {
    WriteU16(b + 32, 1);
    WriteU16(b + 34, 1);
    WriteU32(b + 36, 0x27);
    WriteU64(b + 40, 1);
    WriteU64(b + 48, 0xFFFF);
  });
  CommVariableProperty property;
  EXPECT_EQ(client_.GetProperty(u"db", kOther, &property).Status, EFI_SUCCESS);
  EXPECT_EQ(property, (CommVariableProperty{1, 1, 0x27, 1, 0xFFFF}));

  AnswerWith(EFI_ALREADY_STARTED);
  CommReply reply = client_.EnableNvLock();
  EXPECT_TRUE(reply.Answered);
  EXPECT_EQ(reply.Status, EFI_ALREADY_STARTED);
}

TEST_F(CommClientTest, NoHandlerForTheGuid_NotAnsweredAndDispatchNotFound) {
  ASSERT_EQ(platform_.Smst()->SmiHandlerUnRegister(dispatch_), EFI_SUCCESS);
  CommReply reply = client_.ExitBootServices();
  EXPECT_FALSE(reply.Answered);
  EXPECT_EQ(reply.SmiStatus, EFI_NOT_FOUND);
  EXPECT_EQ(gFake.Calls, 0);
}

TEST_F(CommClientTest, SendRaw_MisalignedStartAndLargerSize_HandlerSeesThemBufferReadBack) {
  gFake.Answer = [](std::uint8_t* buffer, UINTN) {
    // As the handler aligns: the next multiple of 8.
    const std::uint64_t address = reinterpret_cast<std::uint64_t>(buffer);
    WriteU64(buffer + ((8 - address % 8) % 8), EFI_SUCCESS);
  };
  RawCommRequest request;
  request.Bytes = std::vector<std::uint8_t>(45, 0xC3);
  request.Misalignment = 3;
  RawCommReply reply = client_.SendRaw(request);
  EXPECT_EQ(reply.Address % 16, 3u);
  EXPECT_EQ(gFake.Size, 45u);
  ASSERT_EQ(reply.Bytes.size(), 45u);
  EXPECT_EQ(ReadU64(reply.Bytes.data() + 5), EFI_SUCCESS);
  EXPECT_EQ(reply.Bytes[4], 0xC3);
  EXPECT_EQ(reply.Bytes[13], 0xC3);

  gFake.Answer = nullptr;
  request.Bytes = {1, 2, 3};
  request.Misalignment = 0;
  request.CommBufferSize = 16;
  reply = client_.SendRaw(request);
  EXPECT_EQ(gFake.Received, (std::vector<std::uint8_t>{1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(reply.CommBufferSize, 16u);
}

TEST_F(CommClientTest, SendRaw_AtAGivenAddress_HandlerGetsThatMemory) {
  VOID* smram = nullptr;
  ASSERT_EQ(platform_.Smst()->SmmAllocatePool(EfiRuntimeServicesData, 16, &smram), EFI_SUCCESS);
  RawCommRequest request;
  request.Bytes = Req{}.U64(0xC000000000000005).b;
  request.Address = reinterpret_cast<std::uint64_t>(smram);
  RawCommReply reply = client_.SendRaw(request);
  EXPECT_EQ(gFake.Address, reinterpret_cast<std::uint64_t>(smram));
  EXPECT_FALSE(gFake.InBootMemory);
  EXPECT_EQ(reply.Bytes, request.Bytes);
  platform_.Smst()->SmmFreePool(smram);
}

}  // namespace
}  // namespace sim
