// Output areas filled with poison before each request, for both handlers,
// in success and failure cases: afterwards every byte of the buffer's pages
// is either as given (inputs, poison) or the output the command defines,
// and nothing of SMRAM reaches them: no SMRAM address (whole, or either
// half), no run of SMRAM's fill patterns, no run of another variable's data.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "attack/attack_machine.h"

namespace attack {
namespace {

// Bytes the handler leaves alone keep this value, so a stray write shows as a difference. It must
// differ from both SMRAM fills that Leaks searches for, or untouched poison would be reported as a
// leak.
constexpr std::uint8_t kPoison = 0x5B;

// Values step by 3 and wrap past 0xFF (byte 37 is 0xFF, byte 38 is 0x02); as 3 is odd, none of the
// 48 repeats. A 16-byte piece can therefore not be mistaken for a constant fill or for poison.
Bytes SecretData() {
  Bytes d(48);
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(0x90 + i * 3);
  return d;
}

// Run poisons whole pages, copies Inputs to the front of the Length bytes and raises one SMI.
// Inputs may not be longer than Length, or the copy would run into the poison kept behind the
// request.
struct PoisonCase {
  std::string What;
  const EFI_GUID* Handler;
  Bytes Inputs;        // the request's input part; the rest of the request is poison
  std::size_t Length;  // the whole request
  std::vector<Bytes> Before;  // sent first on the same handler
  // Offset of the 8-byte status from the start of the request: 0 for the variable buffer,
  // vc::kResultAt for the policy buffer.
  std::size_t StatusAt;
  EFI_STATUS Status;
  std::map<std::size_t, Bytes> Outputs;  // offset -> the bytes the command may write there
};

class OutputPoisonTest : public AttackMachine {
 protected:
  // Searches n bytes for traces of SMRAM without regard to what the command may write, so it also
  // catches a leak inside an area that Outputs permits. Inputs are scanned too and must not
  // resemble a trace themselves.
  void Leaks(const std::uint8_t* p, std::size_t n) {
    const std::uint64_t s = platform.Smram().Base(), e = s + platform.Smram().Size();
    // Steps by one byte, so an address is found at any alignment.
    for (std::size_t i = 0; i + 8 <= n; ++i) {
      const UINT64 v = ReadU64(p + i);
      if (v >= s && v < e) ADD_FAILURE() << "an SMRAM address at byte " << i;
    }
    // The half checks need SMRAM above 4 GiB. With a lower base, high would be 0 and the zero
    // upper half of an ordinary output such as U64(4) would match it.
    const UINT32 lowFirst = static_cast<UINT32>(s), high = static_cast<UINT32>(s >> 32);
    for (std::size_t i = 0; i + 4 <= n; i += 4) {
      const UINT32 v = ReadU32(p + i);
      // The 32-bit subtraction wraps, so one comparison covers both bounds: lowFirst + 0x10 gives
      // 0x10 and is reported, lowFirst - 1 gives 0xFFFFFFFF and is not, as long as SMRAM is
      // smaller than 4 GiB.
      if (v - lowFirst < e - s) ADD_FAILURE() << "an SMRAM address's low half at byte " << i;
      if (v == high) ADD_FAILURE() << "an SMRAM address's high half at byte " << i;
    }
    const Bytes secret = SecretData();
    for (std::size_t i = 0; i + 16 <= n; ++i) {
      for (std::uint8_t fill : {sim::MemoryRegion::kFreshFill, std::uint8_t{0xDE}}) {
        if (std::all_of(p + i, p + i + 16, [fill](std::uint8_t b) { return b == fill; }))
          ADD_FAILURE() << "SMRAM fill 0x" << std::hex << int(fill) << " at byte " << std::dec << i;
      }
      // Tries all 33 windows of 16 bytes in the 48, so a piece is recognised whichever part of the
      // variable it came from.
      for (std::size_t k = 0; k + 16 <= secret.size(); ++k)
        if (std::memcmp(p + i, secret.data() + k, 16) == 0) ADD_FAILURE() << "another variable's data at byte " << i;
    }
  }

  void Run(const PoisonCase& c) {
    SCOPED_TRACE(c.What);
    FreshMachine();
    // The secret has to be in the store before the request runs, otherwise the search for it in
    // Leaks could find nothing.
    ASSERT_EQ(sim::CommClient(platform).SetVariable(u"Secret", kOther, kBsRt, SecretData()).Status, EFI_SUCCESS);
    for (const Bytes& b : c.Before) sim::CommClient(platform, *c.Handler).SendRaw({b, 0, std::nullopt, std::nullopt});
    const std::size_t start = 64;
    // Rounds up to whole pages with at least 64 poisoned bytes on each side of the request: 74
    // bytes give (64 + 74 + 64 + 4095) / 4096 = 1 page.
    const std::uint64_t pages = (start + c.Length + 64 + 4095) / 4096;
    std::uint64_t base = 0;
    ASSERT_EQ(platform.BootMemory().AllocatePages(AllocateAnyPages, EfiBootServicesData, pages, &base), EFI_SUCCESS);
    auto* page = reinterpret_cast<std::uint8_t*>(base);
    std::memset(page, kPoison, pages * 4096);
    std::memcpy(page + start, c.Inputs.data(), c.Inputs.size());
    // Taken after the inputs are in place and before the SMI, so a difference from it is the
    // handler's doing.
    const Bytes before(page, page + pages * 4096);
    UINTN size = c.Length;
    platform.RaiseSmi(*c.Handler, page + start, &size);
    const Bytes after(page, page + pages * 4096);
    EXPECT_EQ(ReadU64(page + start + c.StatusAt), c.Status);
    // Outputs says what may change, not what must: a byte that kept its value is passed over
    // before Outputs is consulted.
    for (std::size_t i = 0; i < after.size(); ++i) {
      if (after[i] == before[i]) continue;
      // Wraps to a huge number for the 64 bytes ahead of the request, which is why the uses below
      // test i >= start first.
      const std::size_t at = i - start;
      bool expected = i >= start && at >= c.StatusAt && at < c.StatusAt + 8;
      // Position and value must both fit. With {58, {1, 2, 3, 4}}, request byte 60 may only become
      // 3.
      for (const auto& [offset, bytes] : c.Outputs)
        expected = expected || (i >= start && at >= offset && at < offset + bytes.size() && bytes[at - offset] == after[i]);
      if (!expected) {
        ADD_FAILURE() << "byte " << (i >= start ? "request+" : "page+") << (i >= start ? at : i) << " is 0x" << std::hex
                      << int(after[i]) << ", neither as given nor an output";
        break;
      }
    }
    Leaks(after.data(), after.size());
    EXPECT_EQ(platform.BootMemory().FreePages(base, pages), EFI_SUCCESS);
  }
};

Bytes U64(UINT64 v) {
  Bytes b(8);
  WriteU64(b.data(), v);
  return b;
}
Bytes U32(UINT32 v) {
  Bytes b(4);
  WriteU32(b.data(), v);
  return b;
}

TEST_F(OutputPoisonTest, VariableBuffer_EveryOutputAreaHoldsOnlyPoisonOrItsOutput) {
  namespace vc = sim::varcomm;
  // The name u"Boot" takes 10 bytes with its terminator, from 48 to 57, so data starts at 58.
  // Cutting the encoded request there leaves the data area to Run's poison, while the size field
  // still announces the full area.
  auto get = [](std::size_t area) {
    Bytes b = sim::EncodeAccess(vc::kGetVariable, u"Boot", kVendor, 0, Bytes(area, 0));
    b.resize(48 + 10);  // the data area is poison
    std::fill(b.begin() + 24, b.begin() + 28, kPoison);  // Attributes is an output
    return b;
  };
  // Keeps the 32-byte header and the name with its terminator. For u"Secret" that is 32 + 14 = 46
  // bytes, and the other 50 of the 96-byte request stay poison.
  auto next = [](const std::u16string& from, std::size_t area) {
    Bytes b = sim::EncodeNextName(from, kVendor, area);
    b.resize(32 + 2 * (from.size() + 1));
    return b;
  };
  Bytes query = sim::EncodeQueryInfo(kNvBsRt);
  query.resize(16);
  Bytes getProp = sim::EncodeProperty(vc::kGetProperty, u"Prop", kVendor, {});
  Bytes getPropInputs(getProp.begin(), getProp.begin() + 32);
  getPropInputs.insert(getPropInputs.end(), getProp.begin() + 56, getProp.end());
  std::fill(getPropInputs.begin() + 32, getPropInputs.end(), 0);  // placed over the property field below
  // Outputs equal to the given value, such as U64(16) for the unknown GUID, allow no visible
  // change. u"Secret" is unknown to the next-name case because it is stored under kOther, not
  // kVendor.
  const std::vector<PoisonCase> cases = {
      {"get", &sim::kVariableCommGuid, get(16), 48 + 10 + 16, {}, 0, EFI_SUCCESS,
       {{24, U32(kNvBsRt)}, {40, U64(4)}, {58, {1, 2, 3, 4}}}},
      {"get, area too small", &sim::kVariableCommGuid, get(2), 48 + 10 + 2, {}, 0, EFI_BUFFER_TOO_SMALL,
       {{24, U32(kNvBsRt)}, {40, U64(4)}}},
      {"get, unknown GUID", &sim::kVariableCommGuid, With64(get(16), 8, 0) , 48 + 10 + 16, {}, 0, EFI_NOT_FOUND,
       {{40, U64(16)}}},
      {"get, DataSize mismatched", &sim::kVariableCommGuid, With64(get(16), 40, 15), 48 + 10 + 16, {}, 0,
       EFI_INVALID_PARAMETER, {}},
      {"next from an unknown name", &sim::kVariableCommGuid, next(u"Secret", 64), 32 + 64, {}, 0,
       EFI_INVALID_PARAMETER, {{8, U64(64)}}},
      {"query, 41 bytes", &sim::kVariableCommGuid, query, 41, {}, 0, EFI_INVALID_PARAMETER, {}},
      {"property get, none set", &sim::kVariableCommGuid, Bytes(getProp.begin(), getProp.begin() + 32), 56 + 10, {}, 0,
       EFI_INVALID_PARAMETER, {}},
  };
  for (const PoisonCase& c : cases) Run(c);
}

TEST_F(OutputPoisonTest, VariableBuffer_SizedOutputsAreTheServiceAnswer) {
  // The sizes, names and GUIDs the service gives through the ordinary client
  // are the only bytes these commands may write.
  namespace vc = sim::varcomm;
  FreshMachine();
  UINT64 maxStorage = 0, remaining = 0, maxSize = 0;
  // Asked before the secret is stored, whereas Run asks after it. The answers agree only as long
  // as a kBsRt variable uses none of the space reported for kNvBsRt.
  ASSERT_EQ(sim::CommClient(platform).QueryVariableInfo(kNvBsRt, &maxStorage, &remaining, &maxSize).Status, EFI_SUCCESS);
  ASSERT_EQ(sim::CommClient(platform).SetVariable(u"Secret", kOther, kBsRt, SecretData()).Status, EFI_SUCCESS);
  std::u16string name = u"Boot";
  EFI_GUID guid = kVendor;
  ASSERT_EQ(sim::CommClient(platform).GetNextVariableName(&name, &guid, 64).Status, EFI_SUCCESS);
  // The reported size counts the two terminator bytes, so they belong to the expected name output
  // as well.
  Bytes nameOut = Chars(name);
  nameOut.push_back(0);
  nameOut.push_back(0);
  Bytes guidOut(16);
  std::memcpy(guidOut.data(), &guid, 16);
  Bytes query = sim::EncodeQueryInfo(kNvBsRt);
  query.resize(16);
  Bytes next = sim::EncodeNextName(u"Boot", kVendor, 64);
  next.resize(32 + 10);
  std::u16string firstName;
  EFI_GUID firstGuid{};
  ASSERT_EQ(sim::CommClient(platform).GetNextVariableName(&firstName, &firstGuid, 256).Status, EFI_SUCCESS);
  // Four bytes hold one character and its terminator; a four-character name would need 2 * (4 + 1)
  // = 10. The case expects the needed size and no part of the name.
  Bytes fromStart = sim::EncodeNextName(u"", kVendor, 4);
  // Each case boots afresh with the same history, so the answers hold.
  const std::vector<PoisonCase> cases = {
      {"query", &sim::kVariableCommGuid, query, 40, {}, 0, EFI_SUCCESS,
       {{16, U64(maxStorage)}, {24, U64(remaining)}, {32, U64(maxSize)}}},
      {"next", &sim::kVariableCommGuid, next, 32 + 64, {}, 0, EFI_SUCCESS,
       {{8, U64(nameOut.size())}, {16, guidOut}, {32, nameOut}}},
      {"next, area too small", &sim::kVariableCommGuid, fromStart, 32 + 4, {}, 0, EFI_BUFFER_TOO_SMALL,
       {{8, U64(2 * (firstName.size() + 1))}}},
  };
  for (const PoisonCase& c : cases) Run(c);
}

TEST_F(OutputPoisonTest, PolicyBuffer_DumpPagesAndFlagsHoldOnlyPoisonOrTheirOutput) {
  namespace vc = sim::vcpc;
  FreshMachine();
  const Bytes table = Snapshot(platform).Policies;
  ASSERT_FALSE(table.empty());
  // With the table shorter than a page, page 1 carries all of it with no more to follow, and page
  // 2 is out of range. A larger table would make these expectations wrong.
  ASSERT_LT(table.size(), vc::kPageSize);
  // Inputs only: the output fields behind them are poison.
  const Bytes dump0 = Resized(sim::EncodeDumpRequest(0), 24);
  // Page 1 is answered only after a request for page 0 on the same machine, which is what Before
  // supplies. Without it the case expects EFI_TIMEOUT and zeroed size fields.
  const Bytes dump1 = Resized(sim::EncodeDumpRequest(1), 24);
  const Bytes header = Resized(sim::EncodePolicyRequest(vc::kIsEnabled, {}), 12);
  const std::vector<PoisonCase> cases = {
      {"dump page 0", &sim::kPolicySmiGuid, dump0, vc::kDumpRequestSize, {}, vc::kResultAt, EFI_SUCCESS,
       {{vc::kTotalSizeAt, U32(static_cast<UINT32>(table.size()))}, {vc::kPageSizeAt, U32(0)}, {vc::kHasMoreAt, {1}}}},
      {"dump page 1", &sim::kPolicySmiGuid, dump1, vc::kDumpRequestSize, {sim::EncodeDumpRequest(0)}, vc::kResultAt,
       EFI_SUCCESS,
       {{vc::kTotalSizeAt, U32(static_cast<UINT32>(table.size()))},
        {vc::kPageSizeAt, U32(static_cast<UINT32>(table.size()))},
        {vc::kHasMoreAt, {0}},
        {vc::kPageDataAt, table}}},
      {"dump page 1 without a dump", &sim::kPolicySmiGuid, dump1, vc::kDumpRequestSize, {}, vc::kResultAt, EFI_TIMEOUT,
       {{vc::kTotalSizeAt, U32(0)}, {vc::kPageSizeAt, U32(0)}, {vc::kHasMoreAt, {0}}}},
      {"dump page 2 of one", &sim::kPolicySmiGuid, With32(dump1, 20, 2), vc::kDumpRequestSize,
       {sim::EncodeDumpRequest(0)}, vc::kResultAt, EFI_INVALID_PARAMETER,
       {{vc::kTotalSizeAt, U32(static_cast<UINT32>(table.size()))}}},
      {"is enabled", &sim::kPolicySmiGuid, header, 21, {}, vc::kResultAt, EFI_SUCCESS, {{vc::kEnabledAt, {1}}}},
      {"signature wrong", &sim::kPolicySmiGuid, With32(header, 0, 0), 64, {}, vc::kResultAt, EFI_INVALID_PARAMETER, {}},
  };
  for (const PoisonCase& c : cases) Run(c);
}

}  // namespace
}  // namespace attack
