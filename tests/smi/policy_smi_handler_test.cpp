// The "VCPC" policy buffer as a caller outside SMM sees it: which buffers are
// ignored, the header and size rules, registration from a private copy, the
// paged dump with its snapshot, and the lock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "policy/policy_machine.h"

namespace policytest {
namespace {

using sim::PolicySpec;
namespace pk = sim::policy;
namespace vc = sim::vcpc;

class PolicySmiTest : public PolicyMachine {
 protected:
  // Registers records through the SMM interface until the table holds
  // exactly these sizes, each a named record of one letter repeated.
  Bytes FillTable(const std::vector<std::size_t>& sizes) {
    Bytes all;
    char16_t letter = u'A';
    for (std::size_t size : sizes) {
      const Bytes r = Record(Named(std::u16string((size - 44) / 2 - 1, letter++)));
      EXPECT_EQ(r.size(), size);
      EXPECT_EQ(Register(r), EFI_SUCCESS);
      all.insert(all.end(), r.begin(), r.end());
    }
    EXPECT_EQ(Table(), all);
    return all;
  }
  sim::RawCommReply Send(const Bytes& bytes, std::size_t misalignment = 0,
                         std::optional<UINTN> commBufferSize = std::nullopt) {
    return client.SendRaw({bytes, misalignment, commBufferSize, std::nullopt});
  }
};

class PolicySmiWithoutValidationTest : public PolicySmiTest {
 protected:
  PolicySmiWithoutValidationTest() { platform.Config().PublishBufferValidation = false; }
};

TEST_F(PolicySmiTest, Handler_BuffersItMayNotUse_LeftUntouched) {
  const Bytes isEnabled = sim::EncodePolicyRequest(vc::kIsEnabled, {0xEE});
  Bytes oversize = sim::EncodePolicyRequest(vc::kIsEnabled, Bytes(vc::kMaxRequest + 1 - vc::kHeaderSize, 0));
  struct Case {
    const char* what;
    Bytes bytes;
    std::optional<UINTN> size;
  } cases[] = {
      {"16385 bytes", oversize, std::nullopt},
      {"a size of 16385 over a good request", isEnabled, vc::kMaxRequest + 1},
      {"19 bytes", Bytes(isEnabled.begin(), isEnabled.begin() + 19), std::nullopt},
      {"a size of 0", isEnabled, UINTN{0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const sim::RawCommReply reply = Send(c.bytes, 0, c.size);
    EXPECT_TRUE(std::equal(c.bytes.begin(), c.bytes.end(), reply.Bytes.begin()));
    EXPECT_FALSE(sim::PolicyClient::ReplyOf(reply).Answered);
  }
}

TEST_F(PolicySmiTest, Handler_BufferInSmram_RefusedByValidationAndUntouched) {
  const Bytes request = sim::EncodePolicyRequest(vc::kLock, {});
  void* block = nullptr;
  ASSERT_EQ(platform.Smram().AllocatePool(EfiRuntimeServicesData, request.size(), &block), EFI_SUCCESS);
  platform.Validation().ClearCalls();
  const sim::RawCommReply reply =
      client.SendRaw({request, 0, std::nullopt, reinterpret_cast<std::uint64_t>(block)});
  EXPECT_EQ(reply.Bytes, request);
  ASSERT_EQ(platform.Validation().Calls().size(), 1u);
  EXPECT_EQ(platform.Validation().Calls()[0].Verdict, sim::BufferVerdict::OverlapsSmram);
  EXPECT_EQ(gPolicy.InterfaceLocked, 0);
  ASSERT_EQ(platform.Smram().FreePool(block), EFI_SUCCESS);
  // The same request from boot-services memory is served.
  EXPECT_EQ(Hex(client.Lock().Result), Hex(EFI_SUCCESS));
}

TEST_F(PolicySmiWithoutValidationTest, Handler_NoValidationService_EveryRequestIgnored) {
  ASSERT_FALSE(BufferValidationLocated());
  EXPECT_EQ(platform.Smm().SmiHandlerCount(PolicySmiGuid), 1u);
  const sim::PolicyReply reply = client.Lock();
  EXPECT_FALSE(reply.Answered);
  EXPECT_EQ(gPolicy.InterfaceLocked, 0);
}

TEST_F(PolicySmiTest, Handler_HeaderAndSizeRules_TableOfRequests) {
  const Bytes nameless = Record(Nameless());  // 44 bytes: a request of exactly 64
  // 52 bytes with the field as edited (Size included): the request stays 72 bytes.
  auto record = [&](void (*edit)(PolicySpec&)) {
    PolicySpec s = Named(u"Rec");
    edit(s);
    return sim::EncodePolicy(s);
  };
  auto cut = [](Bytes b, std::size_t n) {
    b.resize(n);
    return b;
  };
  struct Case {
    const char* what;
    Bytes request;
    EFI_STATUS expected;
  } cases[] = {
      {"Revision 2", sim::EncodePolicyRequest(vc::kDisable, {}, vc::kSignature, 2), EFI_INVALID_PARAMETER},
      {"signature VCPD", sim::EncodePolicyRequest(vc::kDisable, {}, 0x44504356), EFI_INVALID_PARAMETER},
      {"command 0", sim::EncodePolicyRequest(0, {}), EFI_UNSUPPORTED},
      {"command 6", sim::EncodePolicyRequest(6, {}), EFI_UNSUPPORTED},
      {"disable", sim::EncodePolicyRequest(vc::kDisable, {}), EFI_WRITE_PROTECTED},
      {"is-enabled of 20 bytes", sim::EncodePolicyRequest(vc::kIsEnabled, {}), EFI_INVALID_PARAMETER},
      {"register of 63 bytes", cut(sim::EncodePolicyRequest(vc::kRegister, nameless), 63), EFI_INVALID_PARAMETER},
      {"register, record Version 0x10001", sim::EncodePolicyRequest(vc::kRegister, record([](PolicySpec& s) {
                                             s.Version = 0x10001;
                                           })),
       EFI_INVALID_PARAMETER},
      {"register, record Size 43",
       sim::EncodePolicyRequest(vc::kRegister, record([](PolicySpec& s) { s.SizeOverride = 43; })),
       EFI_INVALID_PARAMETER},
      {"register, record passing the request's end",
       cut(sim::EncodePolicyRequest(vc::kRegister, Record(Named(u"Longer name"))), 64), EFI_INVALID_PARAMETER},
      {"register, record refused by validation (MaxSize 0)",
       sim::EncodePolicyRequest(vc::kRegister, record([](PolicySpec& s) { s.MaxSize = 0; })),
       EFI_INVALID_PARAMETER},
      {"dump of 16359 bytes", cut(sim::EncodeDumpRequest(0), vc::kDumpRequestSize - 1), EFI_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const sim::PolicyReply reply = sim::PolicyClient::ReplyOf(Send(c.request));
    EXPECT_TRUE(reply.Answered);
    EXPECT_EQ(Hex(reply.Result), Hex(c.expected));
    EXPECT_EQ(reply.SmiStatus, EFI_SUCCESS);
  }
  EXPECT_EQ(gPolicy.RecordCount, 0u);

  // The smallest requests that are served.
  const sim::RawCommReply enabled = Send(sim::EncodePolicyRequest(vc::kIsEnabled, {0xEE}));
  EXPECT_EQ(Hex(sim::PolicyClient::ReplyOf(enabled).Result), Hex(EFI_SUCCESS));
  EXPECT_EQ(enabled.Bytes[vc::kEnabledAt], 1);
  EXPECT_EQ(Hex(client.Register(nameless).Result), Hex(EFI_SUCCESS));
  EXPECT_EQ(Hex(client.DumpPage(0).Reply.Result), Hex(EFI_SUCCESS));
}

TEST_F(PolicySmiTest, Handler_MisalignedBuffer_ServedAtItsOwnStart) {
  const Bytes request = sim::EncodePolicyRequest(vc::kRegister, Record(Named(u"Odd")));
  const sim::RawCommReply reply = Send(request, 3);
  ASSERT_EQ(reply.Address % 8, 3u);
  EXPECT_EQ(Hex(ReadU64(reply.Bytes.data() + vc::kResultAt)), Hex(EFI_SUCCESS));
  EXPECT_EQ(Records(), std::vector<PolicySpec>{Named(u"Odd")});
  // Only Result was written.
  Bytes expected = request;
  WriteU64(expected.data() + vc::kResultAt, EFI_SUCCESS);
  EXPECT_EQ(Bytes(reply.Bytes.begin(), reply.Bytes.begin() + request.size()), expected);
}

TEST_F(PolicySmiTest, Register_CallerRewritesBufferAfterValidation_PrivateCopyIsRegistered) {
  const Bytes request = sim::EncodePolicyRequest(vc::kRegister, Record(Named(u"Honest")));
  // Rewrites the name and the record size once the handler has gone on to
  // allocate (the table's first block).
  bool rewritten = false;
  platform.Validation().SetTamperAtSmmAllocation(1, [&rewritten](std::uint8_t* buffer, std::uint64_t) {
    WriteU16(buffer + vc::kRecordAt + 44, u'X');
    WriteU16(buffer + vc::kRecordAt + 4, 0xFFFF);
    rewritten = true;
  });
  EXPECT_EQ(Hex(client.Register(Bytes(request.begin() + vc::kHeaderSize, request.end())).Result), Hex(EFI_SUCCESS));
  platform.Validation().SetTamperAtSmmAllocation(0, nullptr);
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(Records(), std::vector<PolicySpec>{Named(u"Honest")});
}

TEST_F(PolicySmiTest, Dump_TableOfTwoFullPages_PagedThenTimeout) {
  const Bytes table = FillTable({16000, 16000, 654});
  ASSERT_EQ(table.size(), 32654u);
  const std::size_t blocks = SmramPoolBlocks();
  const sim::DumpPageReply start = client.DumpPage(0);
  EXPECT_EQ(Hex(start.Reply.Result), Hex(EFI_SUCCESS));
  EXPECT_EQ(start.TotalSize, 32654u);
  EXPECT_EQ(start.PageSize, 0u);
  EXPECT_EQ(start.HasMore, 1);
  EXPECT_EQ(SmramPoolBlocks(), blocks + 1);  // the snapshot

  const sim::DumpPageReply first = client.DumpPage(1);
  EXPECT_EQ(Hex(first.Reply.Result), Hex(EFI_SUCCESS));
  EXPECT_EQ(first.TotalSize, 32654u);
  EXPECT_EQ(first.PageSize, 16327u);
  EXPECT_EQ(first.HasMore, 1);
  const sim::DumpPageReply second = client.DumpPage(2);
  EXPECT_EQ(Hex(second.Reply.Result), Hex(EFI_SUCCESS));
  EXPECT_EQ(second.PageSize, 16327u);
  EXPECT_EQ(second.HasMore, 0);
  Bytes joined = first.Data;
  joined.insert(joined.end(), second.Data.begin(), second.Data.end());
  EXPECT_EQ(joined, table);
  EXPECT_EQ(SmramPoolBlocks(), blocks);  // the snapshot is released with the last page

  const sim::DumpPageReply third = client.DumpPage(3);
  EXPECT_EQ(Hex(third.Reply.Result), Hex(EFI_TIMEOUT));
  EXPECT_EQ(third.TotalSize, 0u);
  EXPECT_EQ(third.PageSize, 0u);
  EXPECT_EQ(third.HasMore, 0);
}

TEST_F(PolicySmiTest, Dump_ShortLastPageAndPageBeyondEnd_RefusedWithoutEndingDump) {
  const Bytes table = FillTable({16000, 16000, 8000});
  ASSERT_EQ(client.DumpPage(0).Reply.Result, EFI_SUCCESS);
  const sim::DumpPageReply beyond = client.DumpPage(4);
  EXPECT_EQ(Hex(beyond.Reply.Result), Hex(EFI_INVALID_PARAMETER));
  EXPECT_EQ(beyond.TotalSize, 40000u);
  // Pages may be read in any order while the dump lasts.
  const sim::DumpPageReply second = client.DumpPage(2);
  const sim::DumpPageReply first = client.DumpPage(1);
  const sim::DumpPageReply last = client.DumpPage(3);
  EXPECT_EQ(Hex(last.Reply.Result), Hex(EFI_SUCCESS));
  EXPECT_EQ(last.PageSize, 40000u - 2 * 16327u);
  EXPECT_EQ(last.HasMore, 0);
  Bytes joined = first.Data;
  joined.insert(joined.end(), second.Data.begin(), second.Data.end());
  joined.insert(joined.end(), last.Data.begin(), last.Data.end());
  EXPECT_EQ(joined, table);
  Bytes whole;
  EXPECT_EQ(client.DumpAll(&whole).Result, EFI_SUCCESS);
  EXPECT_EQ(whole, table);
}

TEST_F(PolicySmiTest, Dump_EmptyTableOrNoStart_NothingToServe) {
  const sim::DumpPageReply page = client.DumpPage(1);
  EXPECT_EQ(Hex(page.Reply.Result), Hex(EFI_TIMEOUT));
  const sim::DumpPageReply start = client.DumpPage(0);
  EXPECT_EQ(Hex(start.Reply.Result), Hex(EFI_SUCCESS));
  EXPECT_EQ(start.TotalSize, 0u);
  EXPECT_EQ(start.HasMore, 0);
  EXPECT_EQ(Hex(client.DumpPage(1).Reply.Result), Hex(EFI_TIMEOUT));
}

TEST_F(PolicySmiTest, Dump_RegistrationDuringDump_PagesShowTheSnapshot) {
  const Bytes table = FillTable({20000});
  ASSERT_EQ(client.DumpPage(0).Reply.Result, EFI_SUCCESS);
  const sim::DumpPageReply first = client.DumpPage(1);
  // An SMM driver adds a policy between two pages.
  ASSERT_EQ(Register(Named(u"Late")), EFI_SUCCESS);
  const sim::DumpPageReply second = client.DumpPage(2);
  EXPECT_EQ(second.TotalSize, 20000u);
  EXPECT_EQ(second.HasMore, 0);
  Bytes joined = first.Data;
  joined.insert(joined.end(), second.Data.begin(), second.Data.end());
  EXPECT_EQ(joined, table);
  // The next dump has it.
  Bytes whole;
  EXPECT_EQ(client.DumpAll(&whole).Result, EFI_SUCCESS);
  EXPECT_EQ(whole.size(), 20000u + Record(Named(u"Late")).size());
}

TEST_F(PolicySmiTest, Dump_OtherCommandInBetween_EndsDumpAndReleasesSnapshot) {
  FillTable({20000});
  const std::size_t blocks = SmramPoolBlocks();
  // A request with a bad header is no command and leaves the dump alone.
  ASSERT_EQ(client.DumpPage(0).Reply.Result, EFI_SUCCESS);
  EXPECT_EQ(sim::PolicyClient::ReplyOf(Send(sim::EncodePolicyRequest(vc::kIsEnabled, {0}, vc::kSignature, 2))).Result,
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Hex(client.DumpPage(1).Reply.Result), Hex(EFI_SUCCESS));
  std::uint8_t enabled = 0;
  EXPECT_EQ(client.IsEnabled(&enabled).Result, EFI_SUCCESS);
  EXPECT_EQ(SmramPoolBlocks(), blocks);
  const sim::DumpPageReply after = client.DumpPage(2);
  EXPECT_EQ(Hex(after.Reply.Result), Hex(EFI_TIMEOUT));
  // A new start replaces a dump in progress and its snapshot.
  ASSERT_EQ(client.DumpPage(0).Reply.Result, EFI_SUCCESS);
  ASSERT_EQ(client.DumpPage(0).Reply.Result, EFI_SUCCESS);
  EXPECT_EQ(SmramPoolBlocks(), blocks + 1);
}

TEST_F(PolicySmiTest, Lock_ThroughBuffer_RegistrationRefusedDumpStillServed) {
  EXPECT_EQ(Hex(client.Register(Named(u"Before", pk::kLockNow)).Result), Hex(EFI_SUCCESS));
  EXPECT_EQ(Hex(client.Lock().Result), Hex(EFI_SUCCESS));
  EXPECT_EQ(Hex(client.Lock().Result), Hex(EFI_WRITE_PROTECTED));
  EXPECT_EQ(Hex(client.Register(Named(u"After")).Result), Hex(EFI_WRITE_PROTECTED));
  EXPECT_EQ(Hex(client.Disable().Result), Hex(EFI_WRITE_PROTECTED));
  Bytes whole;
  EXPECT_EQ(client.DumpAll(&whole).Result, EFI_SUCCESS);
  std::vector<PolicySpec> records;
  ASSERT_TRUE(sim::DecodePolicies(whole, &records));
  EXPECT_EQ(records, std::vector<PolicySpec>{Named(u"Before", pk::kLockNow)});
  EXPECT_EQ(Hex(Check(u"Before", kVendor, 3, 1)), Hex(EFI_WRITE_PROTECTED));
}

}  // namespace
}  // namespace policytest
