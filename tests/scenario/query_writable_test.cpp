// The largest variable size QueryVariableInfo reports is a promise: a new
// variable with a one-character name, under a GUID the store has not seen,
// can be written with that many bytes, whatever the store already holds.
#include <string>

#include "lock_phases_fixture.h"

namespace {

class QueryWritableTest : public LockPhasesTest {
 protected:
  struct Space {
    EFI_STATUS Status;
    UINT64 Remaining;
    UINT64 Largest;
  };
  Space Query(UINT32 attributes) {
    UINT64 max = 0;
    Space s{};
    s.Status = SmmVariable()->SmmQueryVariableInfo(attributes, &max, &s.Remaining, &s.Largest);
    return s;
  }
  static EFI_GUID Numbered(UINT32 i) {
    EFI_GUID g = MakeGuid("5D0C7E93-2A41-4F86-B3E5-000000000000");
    g.Data4[4] = static_cast<UINT8>(i >> 8);
    g.Data4[5] = static_cast<UINT8>(i);
    g.Data1 ^= 0x01000000u;  // apart from the GUIDs the prefills use
    return g;
  }
};

TEST_F(QueryWritableTest, LargestReportedSize_IsWrittenUnderANewGuid) {
  struct Case {
    const char* what;
    UINT32 attributes;
    int prefillGuids;     // distinct GUIDs written before the query
    std::size_t prefill;  // bytes of each prefilled variable
    bool tight;           // one more byte must be refused
  } cases[] = {
      {"empty volatile store", 0x06, 0, 0, true},
      {"volatile store, some variables", 0x06, 6, 1500, true},
      {"volatile store, GUID table full: the GUID goes inline", 0x06, 256, 1, false},
      {"empty main store", 0x07, 0, 0, false},
      {"main store, GUID table full", 0x07, 256, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform.ReplaceFlash(Bytes(platform.Config().FlashSize, 0xFF));
    ASSERT_EQ(Boot(), EFI_SUCCESS);
    for (int i = 0; i < c.prefillGuids; ++i)
      ASSERT_EQ(SmmSet(u"P", Numbered(static_cast<UINT32>(i)), c.attributes, Bytes(c.prefill, 0x5C)), EFI_SUCCESS) << i;
    const Space before = Query(c.attributes);
    ASSERT_EQ(before.Status, EFI_SUCCESS);
    ASSERT_GT(before.Largest, 0u);

    const EFI_GUID fresh = MakeGuid("A7E3B1C9-6D24-4E58-9F0A-1B2C3D4E5F60");
    if (c.tight) {
      EXPECT_EQ(SmmSet(u"A", fresh, c.attributes, Bytes(before.Largest + 1, 0xA1)), EFI_OUT_OF_RESOURCES);
    }
    ASSERT_EQ(SmmSet(u"A", fresh, c.attributes, Bytes(before.Largest, 0xA1)), EFI_SUCCESS);
    UINT32 attributes = 0;
    Bytes data(before.Largest + 16);
    UINTN size = data.size();
    CHAR16 name[] = u"A";
    EFI_GUID g = fresh;
    ASSERT_EQ(SmmVariable()->SmmGetVariable(name, &g, &attributes, &size, data.data()), EFI_SUCCESS);
    EXPECT_EQ(size, before.Largest);
    if (c.tight) {
      EXPECT_EQ(Query(c.attributes).Largest, 0u);  // the promise was the whole room
    }
  }
}

}  // namespace
