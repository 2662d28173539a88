// The policy engine through its SMM face: record validation, best-match
// scoring, registration and table growth, the dump, every lock rule of
// CheckPolicyOnSet, RequestVariableLock, and the lifecycle up to the locked
// interface.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/phases.h"
#include "support/scoped_phase.h"
#include "policy_machine.h"
#include "entries/get_variable_entries.h"
#include "services/get_variable.h"
#include "uefi/attributes.h"

namespace policytest {
namespace {

using sim::PolicySpec;
namespace pk = sim::policy;

constexpr UINT32 kBs = EFI_VARIABLE_BOOTSERVICE_ACCESS;
// Without runtime access, the usual attributes for writes here. kNvBsRt adds it, for the
// forbidden-bit case and for writes made at runtime.
constexpr UINT32 kNvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 kNvBsRt = kNvBs | EFI_VARIABLE_RUNTIME_ACCESS;

class VariablePolicyTest : public PolicyMachine {};

class UninitialisedPolicyTest : public PolicyMachine {
 protected:
  // The flag must be set before the base SetUp, because PolicyMachineEntry reads it during the
  // boot. The machine then has its store but no policy engine.
  void SetUp() override {
    NextBoot().InitEngine = false;
    PolicyMachine::SetUp();
  }
};

// The name of a record inside the table (none for a name-less one).
std::u16string NameOf(const UINT8* record) {
  // The record's total size is the 16-bit field at byte 4, and the name's offset the one at byte
  // 6.
  const UINT16 size = ReadU16(record + 4);
  const UINT16 at = ReadU16(record + 6);
  std::u16string name;
  // Stops at the NUL or at the record's end, whichever comes first, so the following record in the
  // table is never read.
  for (UINTN i = at; i + 2 <= size && ReadU16(record + i) != 0; i += 2) name.push_back(ReadU16(record + i));
  // An offset equal to the size marks a record without a name. An empty name has offset 44 and
  // size 46, and gives an empty string instead.
  return at == size ? u"<nameless>" : name;
}

// Takes the spec by value, so a shared one such as state below stays as it was. Lambdas without
// captures convert to the plain function pointer, which lets each table row edit its spec in
// place.
PolicySpec With(PolicySpec s, void (*edit)(PolicySpec&)) {
  edit(s);
  return s;
}

// Each row breaks one rule of the record format. The fixed part is 44 bytes, where the name of an
// ordinary policy starts; a state policy adds a GUID, a value and padding, so its state name
// starts at 62.
TEST_F(VariablePolicyTest, RegisterPolicy_MalformedRecords_RefusedAndTableUnchanged) {
  // "State" and its NUL take 12 bytes from offset 62, so the name belongs at 74. The row that uses
  // this spec moves the offset to 76 and leaves a gap of one character.
  const PolicySpec state = ByState(u"Guarded", u"State", 1);
  struct Case {
    const char* what;
    PolicySpec spec;
  } cases[] = {
      {"MaxSize 0", With(Named(u"A"), [](PolicySpec& s) { s.MaxSize = 0; })},
      {"LockKind 4", With(Named(u"A"), [](PolicySpec& s) { s.LockKind = 4; })},
      {"Version 0x10001", With(Named(u"A"), [](PolicySpec& s) { s.Version = 0x10001; })},
      {"Size 43 (record 43 bytes long)", With(Nameless(), [](PolicySpec& s) { s.SizeOverride = 43; })},
      {"LockNone with NameOffset 46", With(Named(u"AB"), [](PolicySpec& s) { s.NameOffsetOverride = 46; })},
      {"state name NUL not followed by the name offset",
       With(state, [](PolicySpec& s) { s.NameOffsetOverride = 62 + 2 * 6 + 2; })},
      {"state record ending at offset 62", With(Nameless(pk::kLockOnVarState), [](PolicySpec& s) {
         // Even an empty state name needs a NUL at offset 62, so a record that ends there has no
         // room for it.
         s.StateName = u"";
         s.SizeOverride = 62;
         s.NameOffsetOverride = 62;
       })},
      {"state name without its NUL inside the record", With(Nameless(pk::kLockOnVarState), [](PolicySpec& s) {
         s.StateName = u"State";
         // The five characters of "State" fill bytes 62 to 71, and the NUL would be at 72 and 73.
         s.SizeOverride = 72;  // cuts the state name's NUL off
         s.NameOffsetOverride = 72;
       })},
      {"name whose last character is not NUL", With(Named(u"Name"), [](PolicySpec& s) { s.SizeOverride = 52; })},
      {"name with an odd byte left", With(Named(u"Name"), [](PolicySpec& s) { s.SizeOverride = 53; })},
      {"name with a NUL before its last character", Named(std::u16string(u"Na\0me", 5))},
      {"256 '#' characters", Named(std::u16string(256, u'#'))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Hex(Register(c.spec)), Hex(EFI_INVALID_PARAMETER));
  }
  // Checked after all the rows: a refused record leaves neither bytes nor a count behind.
  EXPECT_EQ(gPolicy.UsedSize, 0u);
  EXPECT_EQ(gPolicy.RecordCount, 0u);
}

TEST_F(VariablePolicyTest, RegisterPolicy_WellFormedEdgeRecords_Accepted) {
  // The empty name goes under kStateGuid on purpose. Under kVendor it would make the later
  // name-less state policy a duplicate, since a name-less record is refused once an empty name
  // exists in its namespace.
  const std::vector<PolicySpec> specs = {
      Named(std::u16string(255, u'#')),
      Nameless(),
      Named(u"", pk::kLockNone, kStateGuid),  // an empty name: just its NUL
      ByState(u"Guarded", u"State", 1),
      With(Nameless(pk::kLockOnVarState), [](PolicySpec& s) { s.StateName = u"State"; }),
      With(ByState(u"Empty", u"", 1), [](PolicySpec& s) { s.Namespace = kOther; }),  // empty state name
  };
  for (const PolicySpec& s : specs) EXPECT_EQ(Hex(Register(s)), Hex(EFI_SUCCESS));
  // Decoding the dump and comparing it with the input shows that records are stored unaltered and
  // in registration order.
  EXPECT_EQ(Records(), specs);
  EXPECT_EQ(gPolicy.RecordCount, specs.size());
}

// A policy's score is the number of '#' characters used to match the name, so an exact name scores
// 0. A name-less policy scores 255 and matches any name in its namespace. The lowest score wins,
// and on equal scores the record registered first.
TEST_F(VariablePolicyTest, FindBestPolicy_PatternsNamelessAndExact_LowestScoreEarliestOnTie) {
  ASSERT_EQ(Register(Named(u"Boot####")), EFI_SUCCESS);
  ASSERT_EQ(Register(Nameless()), EFI_SUCCESS);
  ASSERT_EQ(Register(Named(u"Boot##01")), EFI_SUCCESS);
  ASSERT_EQ(Register(Named(u"Boot00##")), EFI_SUCCESS);  // ties with Boot##01 on Boot0001
  ASSERT_EQ(Register(Named(u"Boot0002")), EFI_SUCCESS);
  // The same pattern under a second GUID, so that the Boot00A1 lookup there has something to find
  // while kStateGuid has nothing.
  ASSERT_EQ(Register(Named(u"Boot####", pk::kLockNone, kOther)), EFI_SUCCESS);
  struct Case {
    std::u16string name;
    EFI_GUID guid;
    std::u16string best;  // empty: no match
    UINT8 score;
  } cases[] = {
      {u"Boot1A2B", kVendor, u"Boot####", 4},
      {u"Boot1a2b", kVendor, u"Boot####", 4},  // lower-case digits match
      {u"Boot0001", kVendor, u"Boot##01", 2},  // beats Boot#### and the later equal Boot00##
      {u"Boot0002", kVendor, u"Boot0002", 0},  // exact, though registered last
      {u"Boot00G1", kVendor, u"<nameless>", 255},
      {u"Boot####", kVendor, u"<nameless>", 255},  // a '#' in the name matches nothing
      {u"Boot00A", kVendor, u"<nameless>", 255},   // the pattern is longer
      {u"Boot00A1X", kVendor, u"<nameless>", 255},
      {u"Boot00A1", kOther, u"Boot####", 4},
      {u"Other", kOther, u"", 0},
      {u"Boot00A1", kStateGuid, u"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
    // Starts at a value that no row expects, so a score that was never written cannot pass as a
    // right one.
    UINT8 score = 0xEE;
    const UINT8* found = FindBestPolicy(c.name.c_str(), &c.guid, &score);
    if (c.best.empty()) {
      // Without a match only the null result matters; the score in such a row is not looked at.
      EXPECT_EQ(found, nullptr);
      continue;
    }
    ASSERT_NE(found, nullptr);
    EXPECT_TRUE(NameOf(found) == c.best) << "got the policy for another name";
    EXPECT_EQ(score, c.score);
    // The namespace GUID is at byte 8 of the record. This catches a Boot#### found under the wrong
    // GUID, which the name and score alone would not show.
    EXPECT_TRUE(GuidBytesEqual(found + 8, &c.guid));
  }
}

// A pattern of 255 '#' scores as much as a name-less policy, so registration order decides. The
// two namespaces register the pair in opposite orders, and each must return its own first record.
TEST_F(VariablePolicyTest, FindBestPolicy_ScoreStopsAt255_EarlierOfTwo255sWins) {
  ASSERT_EQ(Register(Nameless()), EFI_SUCCESS);
  ASSERT_EQ(Register(Named(std::u16string(255, u'#'))), EFI_SUCCESS);
  ASSERT_EQ(Register(Named(std::u16string(255, u'#'), pk::kLockNone, kOther)), EFI_SUCCESS);
  ASSERT_EQ(Register(Nameless(pk::kLockNone, kOther)), EFI_SUCCESS);
  // 'F' is a hexadecimal digit, so each of the 255 '#' characters matches and the pattern reaches
  // its full score.
  const std::u16string digits(255, u'F');
  UINT8 score = 0;
  const UINT8* first = FindBestPolicy(digits.c_str(), &kVendor, &score);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(NameOf(first) == u"<nameless>");
  EXPECT_EQ(score, 255);
  const UINT8* other = FindBestPolicy(digits.c_str(), &kOther, &score);
  ASSERT_NE(other, nullptr);
  EXPECT_TRUE(NameOf(other) == std::u16string(255, u'#'));
  EXPECT_EQ(score, 255);
}

// The two policies refuse with different statuses, which shows which one was applied: the
// pattern's size limit gives invalid parameter, the name-less lock gives write protected.
TEST_F(VariablePolicyTest, CheckPolicyOnSet_PatternBeforeNameless_NamelessOnlyWhenPatternFails) {
  PolicySpec pattern = Named(u"Boot####");
  pattern.MaxSize = 8;
  ASSERT_EQ(Register(pattern), EFI_SUCCESS);
  ASSERT_EQ(Register(Nameless(pk::kLockNow)), EFI_SUCCESS);
  EXPECT_EQ(Hex(Check(u"Boot00A1", kVendor, kNvBs, 4)), Hex(EFI_SUCCESS));
  // Nine bytes break the pattern's limit of 8. The pattern stays the chosen policy, with no second
  // try against the name-less one.
  EXPECT_EQ(Hex(Check(u"Boot00A1", kVendor, kNvBs, 9)), Hex(EFI_INVALID_PARAMETER));
  // 'G' is no hexadecimal digit, so the pattern does not match and the name-less lock applies.
  EXPECT_EQ(Hex(Check(u"Boot00G1", kVendor, kNvBs, 4)), Hex(EFI_WRITE_PROTECTED));
  EXPECT_EQ(Hex(Check(u"Boot00G1", kOther, kNvBs, 4)), Hex(EFI_SUCCESS));
}

// A read hook that makes one state variable unreadable.
HookVerdict BrokenStateHook(CHAR16* name, EFI_GUID*, UINT32*, UINTN*, VOID*) {
  // Done ends the read with the given status, while PassOn lets it go on to the store. The state
  // lookup of the policy engine meets this hook too, and the check turns the device error into an
  // abort.
  return std::u16string(name) == u"Broken" ? HookVerdict::Done(EFI_DEVICE_ERROR) : HookVerdict::PassOn();
}

TEST_F(VariablePolicyTest, CheckPolicyOnSet_EveryLockKindAndLimit_TableOfWrites) {
  PolicySpec limited = Named(u"Limited");
  // Both limits are inclusive: 10 and 20 bytes pass, 9 and 21 are refused.
  limited.MinSize = 10;
  limited.MaxSize = 20;
  limited.AttributesRequired = kBs;
  limited.AttributesForbidden = EFI_VARIABLE_RUNTIME_ACCESS;
  const std::vector<PolicySpec> policies = {
      limited,
      Named(u"Now", pk::kLockNow),
      Named(u"Missing", pk::kLockOnCreate),
      Named(u"Existing", pk::kLockOnCreate),
      ByState(u"ByState", u"State", kStateValue),
      ByState(u"ByOtherValue", u"State", kStateValue + 1),
      ByState(u"ByWideState", u"WideState", kStateValue),
      ByState(u"ByMissingState", u"NoSuchState", kStateValue),
      ByState(u"ByEmptyState", u"EmptyState", 0),  // no byte comes back to compare with 0
      ByState(u"ByBrokenState", u"Broken", kStateValue),
  };
  for (const PolicySpec& p : policies) ASSERT_EQ(Register(p), EFI_SUCCESS);
  // Installed after the policies are registered. It answers only for "Broken", so the other state
  // variables are still read from the store.
  gGetVariable.GetVariableHooks[0] = BrokenStateHook;

  // An ordinary write of size 0 is a deletion and skips the limits. With this bit it counts as a
  // write of 0 bytes and fails the minimum of 10.
  constexpr UINT32 kAppend = EFI_VARIABLE_APPEND_WRITE;
  struct Case {
    const char16_t* name;
    UINT32 attributes;
    UINTN size;
    EFI_STATUS expected;
  } cases[] = {
      {u"Limited", kNvBs, 0, EFI_SUCCESS},  // a deletion skips the limits
      {u"Limited", 0, 0, EFI_SUCCESS},
      {u"Limited", kNvBs, 4, EFI_INVALID_PARAMETER},
      {u"Limited", kNvBs, 9, EFI_INVALID_PARAMETER},
      {u"Limited", kNvBs, 10, EFI_SUCCESS},
      {u"Limited", kNvBs, 20, EFI_SUCCESS},
      {u"Limited", kNvBs, 21, EFI_INVALID_PARAMETER},
      {u"Limited", EFI_VARIABLE_NON_VOLATILE, 12, EFI_INVALID_PARAMETER},  // required bit missing
      {u"Limited", kNvBsRt, 12, EFI_INVALID_PARAMETER},                    // forbidden bit present
      {u"Limited", kNvBs | kAppend, 0, EFI_INVALID_PARAMETER},  // an append of nothing is no deletion
      {u"Limited", kNvBs | kAppend, 12, EFI_SUCCESS},
      {u"Now", kNvBs, 4, EFI_WRITE_PROTECTED},
      {u"Now", 0, 0, EFI_WRITE_PROTECTED},
      {u"Missing", kNvBs, 4, EFI_SUCCESS},
      {u"Existing", kNvBs, 4, EFI_WRITE_PROTECTED},
      {u"Existing", 0, 0, EFI_WRITE_PROTECTED},
      {u"ByState", kNvBs, 4, EFI_WRITE_PROTECTED},
      {u"ByState", 0, 0, EFI_WRITE_PROTECTED},
      {u"ByOtherValue", kNvBs, 4, EFI_SUCCESS},
      {u"ByWideState", kNvBs, 4, EFI_WRITE_PROTECTED},  // two bytes: not the state the policy names
      {u"ByMissingState", kNvBs, 4, EFI_SUCCESS},
      {u"ByEmptyState", kNvBs, 4, EFI_WRITE_PROTECTED},
      {u"ByBrokenState", kNvBs, 4, EFI_ABORTED},
      {u"Unrelated", kNvBs, 4, EFI_SUCCESS},
  };
  for (const Case& c : cases) {
    // The name is ASCII, so copying its characters one by one into a narrow string loses nothing
    // in the trace.
    SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)) + " attributes " +
                 std::to_string(c.attributes) + " size " + std::to_string(c.size));
    EXPECT_EQ(Hex(Check(c.name, kVendor, c.attributes, c.size)), Hex(c.expected));
  }
  // The lock on "Now" belongs to kVendor, so the same name under another GUID is free.
  EXPECT_EQ(Hex(Check(u"Now", kOther, kNvBs, 4)), Hex(EFI_SUCCESS));
}

// An empty variable exists as much as one with data: it answers a size-0
// probe with success rather than "too small".
TEST_F(VariablePolicyTest, CheckPolicyOnSet_LockOnCreateOfAnEmptyVariable_WriteProtected) {
  ASSERT_EQ(Register(Named(u"EmptyState", pk::kLockOnCreate, kStateGuid)), EFI_SUCCESS);
  ASSERT_EQ(Register(Named(u"NoSuchState", pk::kLockOnCreate, kStateGuid)), EFI_SUCCESS);
  EXPECT_EQ(Hex(Check(u"EmptyState", kStateGuid, kNvBs, 4)), Hex(EFI_WRITE_PROTECTED));
  // Attributes 0 with size 0 is a deletion. The lock covers that as well, or deleting the variable
  // would be a way around it.
  EXPECT_EQ(Hex(Check(u"EmptyState", kStateGuid, 0, 0)), Hex(EFI_WRITE_PROTECTED));
  EXPECT_EQ(Hex(Check(u"NoSuchState", kStateGuid, kNvBs, 4)), Hex(EFI_SUCCESS));
}

// The state and existence the locks read are the stored ones: once the OS
// runs, variables without runtime access are hidden from readers, but not
// from the locks they hold shut.
TEST_F(VariablePolicyTest, CheckPolicyOnSet_AtRuntime_BootOnlyStateAndExistenceStillLock) {
  // Both policies are registered while the machine is still in boot; only then is the runtime flag
  // raised for the rest of the test.
  ASSERT_EQ(Register(ByState(u"ByState", u"State", kStateValue)), EFI_SUCCESS);
  ASSERT_EQ(Register(Named(u"Existing", pk::kLockOnCreate)), EFI_SUCCESS);
  const ScopedPhase atRuntime(&PhaseFlags::AtRuntime, true);
  std::u16string state = u"State";
  EFI_GUID stateGuid = kStateGuid;
  UINT8 value = 0;
  // One byte is enough for "State", so the read below can fail only because the variable is
  // hidden, not because the buffer is short.
  UINTN size = 1;
  // Confirms the premise: an ordinary reader no longer sees the variable. The engine was given
  // GetVariableUnfiltered at start-up, so its own lookup still finds it.
  ASSERT_EQ(GetVariableService(state.data(), &stateGuid, nullptr, &size, &value), EFI_NOT_FOUND);  // hidden
  EXPECT_EQ(Hex(Check(u"ByState", kVendor, kNvBsRt, 4)), Hex(EFI_WRITE_PROTECTED));
  EXPECT_EQ(Hex(Check(u"Existing", kVendor, kNvBsRt, 4)), Hex(EFI_WRITE_PROTECTED));
}

// A new record is a duplicate when an exact policy for its name exists in the namespace, whatever
// the lock kind. A '#' in a name matches no pattern, so "Boot####" can be registered twice, and a
// name-less policy is no exact match for a second one.
TEST_F(VariablePolicyTest, RegisterPolicy_Duplicates_ExactNamesOnlyPerNamespace) {
  struct Step {
    const char* what;
    PolicySpec spec;
    EFI_STATUS expected;
  } steps[] = {
      {"Boot0001", Named(u"Boot0001"), EFI_SUCCESS},
      {"Boot0001 again, another lock kind", Named(u"Boot0001", pk::kLockNow), EFI_ALREADY_STARTED},
      {"Boot0001 under another GUID", Named(u"Boot0001", pk::kLockNone, kOther), EFI_SUCCESS},
      {"Boot####", Named(u"Boot####"), EFI_SUCCESS},
      {"Boot#### again", Named(u"Boot####"), EFI_SUCCESS},
      {"name-less", Nameless(), EFI_SUCCESS},
      {"name-less again", Nameless(), EFI_SUCCESS},
      {"the empty name", Named(u""), EFI_SUCCESS},
      {"name-less after the empty name", Nameless(), EFI_ALREADY_STARTED},
  };
  UINT32 records = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(Hex(Register(s.spec)), Hex(s.expected));
    if (s.expected == EFI_SUCCESS) ++records;
    // Checked after each step, so a refused duplicate that still raised the count shows at once.
    // Seven of the nine steps add a record.
    EXPECT_EQ(gPolicy.RecordCount, records);
  }
  EXPECT_EQ(Records().size(), records);
}

// The table is allocated in steps of 4096 bytes. 28 records take 4032 bytes and still fit; the
// 29th needs 4176 and moves the table to 8192.
TEST_F(VariablePolicyTest, RegisterPolicy_PastOneGranule_TableGrowsAndKeepsRecords) {
  std::vector<PolicySpec> specs;
  Bytes expected;
  for (int i = 0; i < 40; ++i) {  // 40 records of 144 bytes: 5760 bytes
    // "Grow", 45 more characters and the NUL take 100 bytes, plus 44 of fixed part. The repeated
    // character differs on each pass, so no name is a duplicate, and none of them is '#'.
    specs.push_back(Named(u"Grow" + std::u16string(45, static_cast<char16_t>(u'A' + i))));
    const Bytes r = Record(specs.back());
    ASSERT_EQ(r.size(), 144u);
    ASSERT_EQ(Register(r), EFI_SUCCESS);
    expected.insert(expected.end(), r.begin(), r.end());
    EXPECT_EQ(gPolicy.AllocatedSize, expected.size() <= 4096 ? 4096u : 8192u);
  }
  EXPECT_EQ(gPolicy.UsedSize, expected.size());
  // Compares the raw bytes, so records copied at the growth must keep their order and contents,
  // with no padding between them.
  EXPECT_EQ(Table(), expected);
}

// A table that cannot grow must leave the old one in use, with the same address, allocation and
// contents, and must accept the same record once memory is free again.
TEST_F(VariablePolicyTest, RegisterPolicy_TableCannotGrow_OutOfResourcesAndOldTableKept) {
  // Leaves 50 bytes free in the first 4096, so the big record below cannot go in without a larger
  // table.
  ASSERT_EQ(Register(Named(std::u16string(2000, u'F'))), EFI_SUCCESS);  // 4046 bytes
  const Bytes before = Table();
  const UINT8* table = gPolicy.PolicyTable;
  // Take every free SMRAM page: a table above one pool arena has nowhere to go.
  const std::uint64_t pages = platform.Smram().FreePageCount();
  std::uint64_t taken = 0;
  // Takes the whole free count in a single request, and the ASSERT stops the test if that fails,
  // because the next registration must find no page left.
  ASSERT_EQ(platform.Smram().AllocatePages(AllocateAnyPages, EfiRuntimeServicesData, pages, &taken), EFI_SUCCESS);
  const PolicySpec big = Named(std::u16string(32700, u'B'));  // 65446 bytes
  EXPECT_EQ(Hex(Register(big)), Hex(EFI_OUT_OF_RESOURCES));
  EXPECT_EQ(gPolicy.PolicyTable, table);
  EXPECT_EQ(gPolicy.AllocatedSize, 4096u);
  EXPECT_EQ(Table(), before);
  // The pages go back before the retry, so the only thing that changed between the two attempts is
  // the memory available.
  ASSERT_EQ(platform.Smram().FreePages(taken, pages), EFI_SUCCESS);
  EXPECT_EQ(Hex(Register(big)), Hex(EFI_SUCCESS));
  // The two records come to 69492 bytes, and 17 steps of 4096 give 69632.
  EXPECT_EQ(gPolicy.AllocatedSize, 69632u);  // 4046 + 65446 bytes, rounded up to 4096
}

// The size is both input and output: the caller gives the buffer's capacity and gets back the
// bytes the table needs or the bytes copied.
TEST_F(VariablePolicyTest, DumpPolicies_SizeRules_TableOfCalls) {
  UINT32 size = 0;
  EXPECT_EQ(Hex(DumpPolicies(nullptr, &size)), Hex(EFI_SUCCESS));  // an empty table
  EXPECT_EQ(size, 0u);
  ASSERT_EQ(Register(Named(u"One")), EFI_SUCCESS);
  ASSERT_EQ(Register(Nameless()), EFI_SUCCESS);
  const Bytes expected = [] {
    Bytes a = Record(Named(u"One")), b = Record(Nameless());
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }();
  Bytes buffer(200, 0xCC);
  EXPECT_EQ(Hex(DumpPolicies(buffer.data(), nullptr)), Hex(EFI_INVALID_PARAMETER));
  // A null buffer is allowed only with size 0, as a question about the size. Claiming 4 bytes
  // without a buffer is refused.
  size = 4;
  EXPECT_EQ(Hex(DumpPolicies(nullptr, &size)), Hex(EFI_INVALID_PARAMETER));
  // "One" takes 52 bytes and the name-less record 44, together 96. A capacity of 95 is one short,
  // and no part of the table is handed out.
  size = static_cast<UINT32>(expected.size() - 1);
  EXPECT_EQ(Hex(DumpPolicies(buffer.data(), &size)), Hex(EFI_BUFFER_TOO_SMALL));
  EXPECT_EQ(size, expected.size());
  EXPECT_EQ(buffer[0], 0xCC);  // nothing copied
  size = static_cast<UINT32>(buffer.size());
  EXPECT_EQ(Hex(DumpPolicies(buffer.data(), &size)), Hex(EFI_SUCCESS));
  // The size comes down from the 200 offered to the 96 copied.
  EXPECT_EQ(size, expected.size());
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + size), expected);
}

// A request succeeds when the variable is locked afterwards, by a new record or by an exact policy
// that already locks it. An exact policy that does not lock is left as it is and the request is
// denied.
TEST_F(VariablePolicyTest, RequestVariableLock_TableOfRequests) {
  ASSERT_EQ(Register(Named(u"NowAlready", pk::kLockNow)), EFI_SUCCESS);
  ASSERT_EQ(Register(Named(u"Missing", pk::kLockOnCreate)), EFI_SUCCESS);
  ASSERT_EQ(Register(Named(u"Existing", pk::kLockOnCreate)), EFI_SUCCESS);
  ASSERT_EQ(Register(Named(u"Plain")), EFI_SUCCESS);
  ASSERT_EQ(Register(Named(u"Lock####")), EFI_SUCCESS);
  struct Case {
    std::u16string name;
    EFI_STATUS expected;
    // The rows build on each other: the second "Fresh" finds the record that the first one added,
    // so their order matters. The longest name that fits gives a record of 65534 bytes; one
    // character more gives 65536, too much for the 16-bit size field.
    bool adds;  // a new record is registered
  } cases[] = {
      {u"Fresh", EFI_SUCCESS, true},
      {u"Fresh", EFI_SUCCESS, false},        // now an equal LockNow policy exists
      {u"NowAlready", EFI_SUCCESS, false},
      {u"Missing", EFI_ACCESS_DENIED, false},  // LockOnCreate, variable absent: not locked
      {u"Existing", EFI_SUCCESS, false},       // LockOnCreate, variable present: locked
      {u"Plain", EFI_ACCESS_DENIED, false},
      {u"Lock0001", EFI_SUCCESS, true},  // a pattern is no exact policy
      {u"", EFI_INVALID_PARAMETER, false},
      {std::u16string(32744, u'L'), EFI_SUCCESS, true},  // a record of 65534 bytes
      {std::u16string(32745, u'M'), EFI_BUFFER_TOO_SMALL, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.name.size()) + " characters");
    // Read anew for each row, because the earlier rows have already added records.
    const UINT32 records = gPolicy.RecordCount;
    EXPECT_EQ(Hex(Lock(c.name)), Hex(c.expected));
    EXPECT_EQ(gPolicy.RecordCount, records + (c.adds ? 1 : 0));
  }
  EXPECT_EQ(Hex(Check(u"Fresh", kVendor, kNvBs, 1)), Hex(EFI_WRITE_PROTECTED));
  // The request for Lock0001 locked that name alone. Lock0002 still falls under the pattern, which
  // has no lock.
  EXPECT_EQ(Hex(Check(u"Lock0002", kVendor, kNvBs, 1)), Hex(EFI_SUCCESS));

  // What a request registers: an immediate lock with the full size range, so that only the lock
  // refuses a write.
  PolicySpec expected = Named(u"Fresh", pk::kLockNow);
  expected.MinSize = 0;
  expected.MaxSize = 0xFFFFFFFF;
  const std::vector<PolicySpec> records = Records();
  ASSERT_GE(records.size(), 6u);
  // Five policies were registered before the loop and "Fresh" was its first request, so its record
  // has index 5.
  EXPECT_EQ(records[5], expected);
  // The record built for a request is released whatever the answer.
  const std::size_t blocks = SmramPoolBlocks();
  // Neither request adds a record, so the table stays as it is and a change in the block count
  // could only come from a record that was not released.
  EXPECT_EQ(Hex(Lock(u"Fresh")), Hex(EFI_SUCCESS));
  EXPECT_EQ(Hex(Lock(u"Plain")), Hex(EFI_ACCESS_DENIED));
  EXPECT_EQ(SmramPoolBlocks(), blocks);

  std::u16string name = u"Fresh";
  EXPECT_EQ(Hex(RequestVariableLock(nullptr, const_cast<EFI_GUID*>(&kVendor))), Hex(EFI_INVALID_PARAMETER));
  EXPECT_EQ(Hex(RequestVariableLock(name.data(), nullptr)), Hex(EFI_INVALID_PARAMETER));
  // Must come after the other requests, since it ends registration for the rest of the boot. From
  // then on a name without a policy cannot be locked either.
  ASSERT_EQ(LockPolicyInterface(), EFI_SUCCESS);
  EXPECT_EQ(Hex(Lock(u"AfterLock")), Hex(EFI_WRITE_PROTECTED));
}

// Calls go through the function pointers in PolicyProtocol, so a pointer in the wrong slot would
// show. Locking the interface closes registration, while the dump and the enforcement of existing
// policies go on.
TEST_F(VariablePolicyTest, Interface_CalledThroughTable_LockEndsRegistrationNotEnforcement) {
  ASSERT_EQ(PolicyProtocol.Revision, 0x10000u);
  BOOLEAN enabled = 0;
  EXPECT_EQ(PolicyProtocol.IsPolicyEnabled(&enabled), EFI_SUCCESS);
  EXPECT_EQ(enabled, 1);
  // Refused even before the interface is locked: an engine that is running cannot be switched off.
  EXPECT_EQ(Hex(PolicyProtocol.DisablePolicy()), Hex(EFI_WRITE_PROTECTED));
  const Bytes now = Record(Named(u"Now", pk::kLockNow));
  EXPECT_EQ(Hex(PolicyProtocol.RegisterPolicy(reinterpret_cast<const VariablePolicy*>(now.data()))),
            Hex(EFI_SUCCESS));
  EXPECT_EQ(Hex(PolicyProtocol.LockPolicyInterface()), Hex(EFI_SUCCESS));
  // A second lock reports write protected rather than success, so a caller can tell that the
  // interface was locked already.
  EXPECT_EQ(Hex(PolicyProtocol.LockPolicyInterface()), Hex(EFI_WRITE_PROTECTED));
  const Bytes later = Record(Named(u"Later"));
  EXPECT_EQ(Hex(PolicyProtocol.RegisterPolicy(reinterpret_cast<const VariablePolicy*>(later.data()))),
            Hex(EFI_WRITE_PROTECTED));
  UINT32 size = 0;
  // Still answers after the lock, and the size covers "Now" alone, which shows that "Later" was
  // not added.
  EXPECT_EQ(Hex(PolicyProtocol.DumpPolicies(nullptr, &size)), Hex(EFI_BUFFER_TOO_SMALL));
  EXPECT_EQ(size, now.size());
  EXPECT_EQ(Hex(Check(u"Now", kVendor, kNvBs, 1)), Hex(EFI_WRITE_PROTECTED));
  EXPECT_EQ(Hex(PolicyProtocol.IsPolicyEnabled(nullptr)), Hex(EFI_INVALID_PARAMETER));
}

// The fixture's boot has already initialised the engine, so a second call must change nothing: one
// handler for the SMI, one check in the list.
TEST_F(VariablePolicyTest, InitPolicyEngine_RegistersCheckAndHandlerOnce_ChecksRunAfterRegistrationEnds) {
  EXPECT_EQ(Hex(InitPolicyEngine(PolicySmiHandler, GetVariableUnfiltered)), Hex(EFI_ALREADY_STARTED));
  EXPECT_EQ(platform.Smm().SmiHandlerCount(PolicySmiGuid), 1u);
  ASSERT_EQ(gVarCheck.HandlerCount, 1u);
  EXPECT_EQ(gPolicy.GetVariable, &GetVariableUnfiltered);
  ASSERT_EQ(Register(Named(u"Now", pk::kLockNow)), EFI_SUCCESS);
  std::u16string name = u"Now";
  EFI_GUID guid = kVendor;
  Bytes data(4, 0);
  // While checks can still be registered they are not run, so even a locked variable passes. The
  // same call after EndCheckRegistration is refused.
  EXPECT_EQ(Hex(RunSetVariableChecks(name.data(), &guid, kNvBs, 4, data.data(), CheckModeStrict)), Hex(EFI_SUCCESS));
  ASSERT_EQ(EndCheckRegistration(), EFI_SUCCESS);
  EXPECT_EQ(Hex(RunSetVariableChecks(name.data(), &guid, kNvBs, 4, data.data(), CheckModeStrict)),
            Hex(EFI_WRITE_PROTECTED));
}

TEST_F(UninitialisedPolicyTest, EveryOperation_BeforeInitialisation_NotReady) {
  // A value that is neither 0 nor 1, so the expected 0 must have been written by the call.
  BOOLEAN enabled = 0xEE;
  // The only operation here that succeeds before initialisation: it reports the engine as off
  // instead of not ready.
  EXPECT_EQ(IsPolicyEnabled(&enabled), EFI_SUCCESS);
  EXPECT_EQ(enabled, 0);
  EXPECT_EQ(Hex(DisablePolicy()), Hex(EFI_NOT_READY));
  EXPECT_EQ(Hex(Register(Named(u"A"))), Hex(EFI_NOT_READY));
  UINT32 size = 0;
  EXPECT_EQ(Hex(DumpPolicies(nullptr, &size)), Hex(EFI_NOT_READY));
  EXPECT_EQ(Hex(LockPolicyInterface()), Hex(EFI_NOT_READY));
  // A check before initialisation refuses the write; it does not let it through for lack of
  // policies.
  EXPECT_EQ(Hex(Check(u"A", kVendor, kNvBs, 1)), Hex(EFI_NOT_READY));
  EXPECT_EQ(Hex(Lock(u"A")), Hex(EFI_NOT_READY));
  EXPECT_EQ(platform.Smm().SmiHandlerCount(PolicySmiGuid), 0u);
  // Start-up's initialisation then brings the engine up.
  EXPECT_EQ(Hex(InitPolicyEngine(PolicySmiHandler, GetVariableUnfiltered)), Hex(EFI_SUCCESS));
  // The same record that was refused above is now accepted, so the early attempts left nothing
  // that blocks a later start.
  EXPECT_EQ(Hex(Register(Named(u"A"))), Hex(EFI_SUCCESS));
  EXPECT_EQ(platform.Smm().SmiHandlerCount(PolicySmiGuid), 1u);
}

// The call reports the missing handler as an error, yet the engine itself is up: its reader is
// recorded and it takes policies.
TEST_F(UninitialisedPolicyTest, InitPolicyEngine_WithoutSmiHandler_EngineWorksAndNothingAnswersTheBuffer) {
  EXPECT_EQ(Hex(InitPolicyEngine(nullptr, GetVariableUnfiltered)), Hex(EFI_INVALID_PARAMETER));
  EXPECT_EQ(platform.Smm().SmiHandlerCount(PolicySmiGuid), 0u);
  EXPECT_EQ(gPolicy.GetVariable, &GetVariableUnfiltered);
  EXPECT_EQ(Hex(Register(Named(u"A"))), Hex(EFI_SUCCESS));
  // The failed call counts as the initialisation, so the handler cannot be supplied by calling
  // again.
  EXPECT_EQ(Hex(InitPolicyEngine(PolicySmiHandler, GetVariableUnfiltered)), Hex(EFI_ALREADY_STARTED));
}

}  // namespace
}  // namespace policytest
