// The property registry and the check-handler chain, before and after
// registration ends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "startup/driver_state.h"
#include "core/smm_environment.h"
#include "services/var_check.h"
#include "services/set_variable_checks.h"
#include "sim/platform.h"

namespace {

constexpr EFI_GUID kGlobal = MakeGuid("8BE4DF61-93CA-11D2-AA0D-00E098032B8C");
constexpr EFI_GUID kOther = MakeGuid("12345678-1234-1234-1234-123456789ABC");

EFI_STATUS EFIAPI Entry(EFI_HANDLE image, EFI_SYSTEM_TABLE* st) { return InitSmmEnvironment(image, st); }

std::vector<int> gOrder;
EFI_STATUS gAnswers[3] = {};
template <int N>
EFI_STATUS EFIAPI Handler(CHAR16*, EFI_GUID*, UINT32, UINTN, VOID*) {
  gOrder.push_back(N);
  return gAnswers[N];
}

class VarCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(platform.Boot({Entry, ResetDriverState}), EFI_SUCCESS);
    gOrder.clear();
    for (auto& a : gAnswers) a = EFI_SUCCESS;
  }
  EFI_STATUS Set(const char16_t* name, EFI_GUID guid, VariableProperty p) {
    std::vector<char16_t> n(name, name + std::char_traits<char16_t>::length(name) + 1);
    return SetVariableProperty(n.data(), &guid, &p);
  }
  EFI_STATUS Get(const char16_t* name, EFI_GUID guid, VariableProperty* p) {
    std::vector<char16_t> n(name, name + std::char_traits<char16_t>::length(name) + 1);
    return GetVariableProperty(n.data(), &guid, p);
  }
  EFI_STATUS Run(const char16_t* name, EFI_GUID guid, UINT32 attributes, UINTN size, UINTN mode) {
    std::vector<char16_t> n(name, name + std::char_traits<char16_t>::length(name) + 1);
    std::vector<UINT8> data(size + 1, 0);
    return RunSetVariableChecks(n.data(), &guid, attributes, size, data.data(), mode);
  }
  sim::Platform platform;
};

TEST_F(VarCheckTest, BeforeRegistrationEnds_EveryWritePasses) {
  ASSERT_EQ(Set(u"Locked", kOther, {1, PropertyReadOnly, 0, 0, 0}), EFI_SUCCESS);
  gAnswers[0] = EFI_DEVICE_ERROR;
  ASSERT_EQ(AddSetCheckHandler(Handler<0>), EFI_SUCCESS);
  EXPECT_EQ(Run(u"Locked", kOther, 3, 4, CheckModeStrict), EFI_SUCCESS);
  EXPECT_TRUE(gOrder.empty());
}

TEST_F(VarCheckTest, AfterRegistrationEnds_PropertiesAreEnforced) {
  ASSERT_EQ(Set(u"Locked", kOther, {1, PropertyReadOnly, 0, 0, ~0ULL}), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Attrs", kOther, {1, 0, 3, 0, ~0ULL}), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Sized", kOther, {1, 0, 0, 4, 8}), EFI_SUCCESS);
  EndCheckRegistration();
  struct Case {
    const char16_t* name;
    UINT32 attributes;
    UINTN size;
    UINTN mode;
    EFI_STATUS expected;
  } cases[] = {
      {u"Locked", 3, 4, CheckModeStrict, EFI_WRITE_PROTECTED},
      {u"Locked", 0, 0, CheckModeStrict, EFI_WRITE_PROTECTED},  // deletions too
      {u"Locked", 3, 4, CheckModeRelaxed, EFI_SUCCESS},
      {u"Attrs", 7, 4, CheckModeStrict, EFI_INVALID_PARAMETER},
      {u"Attrs", 0x43, 4, CheckModeStrict, EFI_SUCCESS},
      {u"Sized", 3, 3, CheckModeStrict, EFI_INVALID_PARAMETER},
      {u"Sized", 3, 4, CheckModeStrict, EFI_SUCCESS},
      {u"Sized", 3, 8, CheckModeStrict, EFI_SUCCESS},
      {u"Sized", 3, 9, CheckModeStrict, EFI_INVALID_PARAMETER},
      {u"Sized", 3, 0, CheckModeStrict, EFI_SUCCESS},  // a deletion
  };
  for (const Case& c : cases)
    EXPECT_EQ(Run(c.name, kOther, c.attributes, c.size, c.mode), c.expected)
        << static_cast<char>(c.name[0]) << " " << c.attributes << " " << c.size;
  EXPECT_EQ(Set(u"New", kOther, {1, 0, 0, 0, 0}), EFI_ACCESS_DENIED);
  EXPECT_EQ(AddSetCheckHandler(Handler<0>), EFI_ACCESS_DENIED);
}

TEST_F(VarCheckTest, WildcardRows_HexDigitsOfEitherCaseAndOnlyOnceInForce) {
  VariableProperty p{};
  EXPECT_EQ(Get(u"Boot0001", kGlobal, &p), EFI_NOT_FOUND);  // the row matches but holds zeros
  ASSERT_EQ(Set(u"Boot####", kGlobal, {1, PropertyReadOnly, 7, 1, 100}), EFI_SUCCESS);
  ASSERT_EQ(Get(u"Boot00A1", kGlobal, &p), EFI_SUCCESS);
  EXPECT_EQ(p.MaxSize, 100u);
  // Boot00a1 is a boot option to the attribute rules, so its property applies.
  p = {};
  ASSERT_EQ(Get(u"Boot00a1", kGlobal, &p), EFI_SUCCESS);
  EXPECT_EQ(p.MaxSize, 100u);
  EXPECT_EQ(Get(u"Boot00A1", kOther, &p), EFI_NOT_FOUND);
  EXPECT_EQ(gVarCheck.PropertyCount, 0u);  // it landed in the row
}

// The property rows and the attribute rules name the same variables: a name
// is a boot option (driver option, ...) to both or to neither.
TEST_F(VarCheckTest, WildcardRows_MatchExactlyTheNamesTheAttributeRulesAdmit) {
  const VariableProperty any{1, 0, 0, 0, 0xFFFF};
  struct Row {
    const char16_t* pattern;
    UINT32 attributes;
  } rows[] = {{u"Boot####", 7}, {u"Driver####", 7}, {u"SysPrep####", 7}, {u"Key####", 7},
              {u"PlatformRecovery####", 6}};
  for (const Row& r : rows) ASSERT_EQ(Set(r.pattern, kGlobal, any), EFI_SUCCESS);
  const char16_t* names[] = {u"Boot000a", u"Boot000A", u"Boot00fF", u"Boot000G", u"Boot000g", u"Boot00 1",
                             u"Boot001",  u"Boot00001", u"boot0001", u"BOOT0001", u"Driver0b1c", u"Key00e0",
                             u"SysPrepabcd", u"PlatformRecovery000f", u"PlatformRecovery00x0", u"Boot/001"};
  for (const char16_t* name : names) {
    std::vector<char16_t> n(name, name + std::char_traits<char16_t>::length(name) + 1);
    SCOPED_TRACE(std::string(n.begin(), n.end() - 1));
    bool admitted = false;
    for (const Row& r : rows) admitted = admitted || CheckGlobalVariableAttributes(n.data(), r.attributes);
    VariableProperty p{};
    EXPECT_EQ(Get(name, kGlobal, &p) == EFI_SUCCESS, admitted);
  }
}

TEST_F(VarCheckTest, SettingTwice_KeepsOneEntryWithTheSecondProperty) {
  ASSERT_EQ(Set(u"Var", kOther, {1, 0, 3, 1, 2}), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Var", kOther, {1, 0, 7, 5, 6}), EFI_SUCCESS);
  EXPECT_EQ(gVarCheck.PropertyCount, 1u);
  VariableProperty p{};
  ASSERT_EQ(Get(u"Var", kOther, &p), EFI_SUCCESS);
  EXPECT_EQ(p.Attributes, 7u);
  EXPECT_EQ(p.MinSize, 5u);
}

TEST_F(VarCheckTest, ArgumentErrors) {
  VariableProperty p{1, 0, 0, 0, 0};
  CHAR16 empty[] = u"";
  CHAR16 name[] = u"Var";
  EFI_GUID guid = kOther;
  EXPECT_EQ(SetVariableProperty(empty, &guid, &p), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SetVariableProperty(name, nullptr, &p), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SetVariableProperty(name, &guid, nullptr), EFI_INVALID_PARAMETER);
  VariableProperty wrongRevision{2, 0, 0, 0, 0};
  EXPECT_EQ(SetVariableProperty(name, &guid, &wrongRevision), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetVariableProperty(name, &guid, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(AddSetCheckHandler(nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(VarCheckTest, ListsGrowEightAtATimeAndKeepEveryEntry) {
  for (int i = 0; i < 20; ++i) {
    char16_t name[] = u"VarXX";
    name[3] = static_cast<char16_t>(u'A' + i / 10);
    name[4] = static_cast<char16_t>(u'0' + i % 10);
    ASSERT_EQ(Set(name, kOther, {1, 0, 0, 0, static_cast<UINT64>(i)}), EFI_SUCCESS);
  }
  EXPECT_EQ(gVarCheck.PropertyCount, 20u);
  EXPECT_EQ(gVarCheck.PropertyCapacity, 24u);
  VariableProperty p{};
  ASSERT_EQ(Get(u"VarA7", kOther, &p), EFI_SUCCESS);
  EXPECT_EQ(p.MaxSize, 7u);
  ASSERT_EQ(Get(u"VarB9", kOther, &p), EFI_SUCCESS);
  EXPECT_EQ(p.MaxSize, 19u);
}

TEST_F(VarCheckTest, HandlerChain_WarningsGoOnErrorsStop_RelaxedIgnoresWriteProtection) {
  ASSERT_EQ(AddSetCheckHandler(Handler<0>), EFI_SUCCESS);
  ASSERT_EQ(AddSetCheckHandler(Handler<1>), EFI_SUCCESS);
  ASSERT_EQ(AddSetCheckHandler(Handler<2>), EFI_SUCCESS);
  EndCheckRegistration();
  gAnswers[0] = 4;  // a warning
  gAnswers[1] = EFI_DEVICE_ERROR;
  EXPECT_EQ(Run(u"Var", kOther, 3, 1, CheckModeStrict), EFI_DEVICE_ERROR);
  EXPECT_EQ(gOrder, (std::vector<int>{0, 1}));
  gOrder.clear();
  gAnswers[1] = EFI_WRITE_PROTECTED;
  EXPECT_EQ(Run(u"Var", kOther, 3, 1, CheckModeRelaxed), EFI_SUCCESS);
  EXPECT_EQ(gOrder, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(Run(u"Var", kOther, 3, 1, CheckModeStrict), EFI_WRITE_PROTECTED);
}

}  // namespace
