// The board's read and write hooks on a booted driver: the setup-item
// overlay and push with a service that answers, refuses, reports a wrong
// width or is absent; the two substitutions with data areas too small, exact
// and larger; the "BootFlow" filter.
#include "board/board_fixture.h"
#include "board/board_hooks.h"

namespace {

// Each name carries the offset of the item's byte in "Setup", which cannot be read from the id.
// Both items are one byte wide.
constexpr UINT64 kItem2812 = 0x8000000000007018;
constexpr UINT64 kItem3300 = 0x8000000000007011;

class BoardHooksTest : public BoardTest {
 protected:
  void SetUp() override {
    BootWithSetup(0);
    setup = sim::BoardSetup(0);
    // Gives the bytes around both items known values: offset 2812 holds 0xFC and offset 3300 holds
    // 0xE4. They differ from the 0x42 and 0x43 the tests put into the service, so an overlaid byte
    // can be told from a stored one.
    for (std::size_t i = 2800; i < 3310; ++i) setup[i] = static_cast<std::uint8_t>(i);
    // No service is published yet, so this write pushes nothing and a test starts with an empty
    // call log.
    ASSERT_EQ(Set(u"Setup", BoardSetupGuid, kNvBsRt, setup), EFI_SUCCESS);
  }
  sim::SetupItemService& Items() { return platform.SetupItems(); }
  // A GetVariable through the communication buffer with an area of areaSize
  // bytes and canary bytes behind the request: returns the status, the size
  // reported, the bytes returned and whether the canary survived.
  struct Raw {
    EFI_STATUS Status;
    std::uint64_t Size;
    UINT32 Attributes;
    Bytes Data;
    bool CanaryIntact;
  };
  // The declared buffer size ends with the data area and the canary lies behind it, so a write
  // past the area shows as a changed canary. The area starts as 0xEE, which tells bytes the driver
  // left alone from bytes it wrote.
  Raw RawGet(const std::u16string& name, const EFI_GUID& guid, std::size_t areaSize) {
    sim::RawCommRequest request;
    request.Bytes = sim::EncodeAccess(sim::varcomm::kGetVariable, name, guid, 0, Bytes(areaSize, 0xEE));
    const std::size_t length = request.Bytes.size();
    request.CommBufferSize = length;
    request.Bytes.resize(length + 128, 0xCC);
    request.CommBufferSize = length;
    sim::RawCommReply reply = client.SendRaw(request);
    Raw r{};
    std::memcpy(&r.Status, reply.Bytes.data(), 8);
    std::memcpy(&r.Attributes, reply.Bytes.data() + 24, 4);
    std::memcpy(&r.Size, reply.Bytes.data() + 40, 8);
    // The data follows the fixed part and the name with its terminator, two bytes a character: 12
    // bytes for "Setup". The whole area is copied, not just the reported size, so that tests can
    // check the untouched bytes too.
    const std::size_t dataAt = sim::varcomm::kAccessFixed + (name.size() + 1) * 2;
    r.Data.assign(reply.Bytes.begin() + dataAt, reply.Bytes.begin() + dataAt + areaSize);
    r.CanaryIntact = std::all_of(reply.Bytes.begin() + length, reply.Bytes.begin() + length + 128,
                                 [](std::uint8_t b) { return b == 0xCC; });
    return r;
  }
  Bytes setup;
};

// --- Overlay -------------------------------------------------------------------------

TEST_F(BoardHooksTest, Overlay_ReplacesTheItemsTheServiceConfirms) {
  ASSERT_EQ(Items().Publish(), EFI_SUCCESS);
  Items().Store(kItem2812, {0x42});
  Items().Store(kItem3300, {0x43});
  Bytes expected = setup;
  expected[2812] = 0x42;
  expected[3300] = 0x43;
  EXPECT_EQ(Stored(u"Setup", BoardSetupGuid), expected);
  // The stored variable itself is unchanged.
  EXPECT_EQ(Get(u"Setup", BoardSetupGuid).Data.size(), setup.size());
}

TEST_F(BoardHooksTest, Overlay_SkipsWrongWidthsAndFailedReads) {
  ASSERT_EQ(Items().Publish(), EFI_SUCCESS);
  Items().Store(kItem2812, {0x42, 0x42});  // width 2 for a row of width 1
  Items().Store(kItem3300, {0x43});
  Items().FailReads(kItem3300);
  EXPECT_EQ(Stored(u"Setup", BoardSetupGuid), setup);
  Items().Store(kItem2812, {0x42});
  // The value now has the right length and only the reported width is wrong, so a successful read
  // alone is not enough for the overlay.
  Items().ReportWidth(kItem2812, 4);
  EXPECT_EQ(Stored(u"Setup", BoardSetupGuid), setup);
}

TEST_F(BoardHooksTest, Overlay_WithoutServiceOrItemsServesThePlainVariable) {
  Items().Store(kItem2812, {0x42});  // not published
  EXPECT_EQ(Stored(u"Setup", BoardSetupGuid), setup);
  ASSERT_EQ(Items().Publish(), EFI_SUCCESS);
  Items().FailReads(kItem2812);
  EXPECT_EQ(Stored(u"Setup", BoardSetupGuid), setup);
}

TEST_F(BoardHooksTest, Overlay_AreaTooSmallExactLarger) {
  ASSERT_EQ(Items().Publish(), EFI_SUCCESS);
  Items().Store(kItem2812, {0x42});
  // An area one byte short still contains offset 2812, so an overlay applied in spite of the short
  // area would show as 0x42 among the 0xEE bytes.
  for (std::size_t area : {std::size_t{0}, std::size_t{100}, setup.size() - 1}) {
    Raw r = RawGet(u"Setup", BoardSetupGuid, area);
    EXPECT_EQ(r.Status, EFI_BUFFER_TOO_SMALL) << area;
    EXPECT_EQ(r.Size, setup.size()) << area;
    EXPECT_TRUE(r.CanaryIntact) << area;
    EXPECT_TRUE(std::all_of(r.Data.begin(), r.Data.end(), [](std::uint8_t b) { return b == 0xEE; })) << area;
  }
  for (std::size_t area : {setup.size(), setup.size() + 50}) {
    Raw r = RawGet(u"Setup", BoardSetupGuid, area);
    EXPECT_EQ(r.Status, EFI_SUCCESS) << area;
    EXPECT_EQ(r.Size, setup.size()) << area;
    EXPECT_EQ(r.Data[2812], 0x42) << area;
    EXPECT_TRUE(r.CanaryIntact) << area;
  }
}

// --- Push ----------------------------------------------------------------------------

TEST_F(BoardHooksTest, Push_OffersTheItemsInsideTheWrittenData) {
  ASSERT_EQ(Items().Publish(), EFI_SUCCESS);
  Bytes sa(320);
  for (std::size_t i = 0; i < sa.size(); ++i) sa[i] = static_cast<std::uint8_t>(i * 3);
  ASSERT_EQ(Set(u"SaSetup", SaSetupGuid, kNvBsRt, sa), EFI_SUCCESS);
  std::vector<UINT64> pushed;
  for (const auto& call : Items().Calls()) {
    // An accepted value is not read back, so the log holds writes only.
    ASSERT_TRUE(call.Set);
    pushed.push_back(call.ItemId);
  }
  EXPECT_EQ(pushed, (std::vector<UINT64>{0x8000000000007001, 0x8000000000007003, 0x8000000000007004}));
  EXPECT_EQ(Items().Value(0x8000000000007001), Bytes{sa[250]});
  // This item is 31 bytes wide, offsets 282 to 312, and is pushed as one value. It needs at least
  // 313 bytes of written data.
  EXPECT_EQ(Items().Value(0x8000000000007004), Bytes(sa.begin() + 282, sa.begin() + 313));
}

TEST_F(BoardHooksTest, Push_ARefusedValueIsReadBackAndAFailedWriteIsNotPushed) {
  ASSERT_EQ(Items().Publish(), EFI_SUCCESS);
  Items().Store(0x8000000000007001, {0x77});
  Items().Refuse(0x8000000000007001);
  // The item at offset 250 lies inside the 260 bytes, the one at 282 does not and is not offered.
  // The service's refusal does not reach the caller: the write of the variable still succeeds.
  ASSERT_EQ(Set(u"SaSetup", SaSetupGuid, kNvBsRt, Bytes(260, 1)), EFI_SUCCESS);
  ASSERT_EQ(Items().Calls().size(), 2u);  // only 0x7001 lies inside 260 bytes
  EXPECT_TRUE(Items().Calls()[0].Set);
  EXPECT_EQ(Items().Calls()[0].Status, EFI_WRITE_PROTECTED);
  EXPECT_FALSE(Items().Calls()[1].Set);
  EXPECT_EQ(Items().Calls()[1].ItemId, 0x8000000000007001u);
  EXPECT_EQ(Items().Value(0x8000000000007001), Bytes{0x77});

  Items().ClearCalls();
  // Attributes that clash with the stored variable: the write fails.
  ASSERT_NE(Set(u"SaSetup", SaSetupGuid, kBsOnly, Bytes(260, 2)), EFI_SUCCESS);
  // The push depends on the write having succeeded; otherwise the service would hold values the
  // variable never got.
  EXPECT_TRUE(Items().Calls().empty());
}

TEST_F(BoardHooksTest, Push_WithoutServiceDoesNothing) {
  ASSERT_EQ(Set(u"SaSetup", SaSetupGuid, kNvBsRt, Bytes(320, 1)), EFI_SUCCESS);
  EXPECT_TRUE(Items().Calls().empty());
  EXPECT_EQ(Stored(u"SaSetup", SaSetupGuid), Bytes(320, 1));
}

// --- Substitutions -----------------------------------------------------------------------

class SubstitutionTest : public BoardHooksTest {
 protected:
  // Both substitutions start switched on, with patterns that tell the sources apart. The served
  // part of the saved copy runs from 0x81 to 0xD1 and that of the table from 0x42 to 0x60, so
  // neither contains the 0x11 or 0x22 of the stored variables.
  void SetUp() override {
    BoardHooksTest::SetUp();
    saved.resize(163);
    for (std::size_t i = 0; i < saved.size(); ++i) saved[i] = static_cast<std::uint8_t>(0x80 + i);
    ASSERT_EQ(Set(sim::kPasswordStoreName, PasswordStoreGuid, kNvBs, Bytes(81, 0x11)), EFI_SUCCESS);
    ASSERT_EQ(Set(u"SaveQELKIVSetup", SavedPasswordStoreGuid, kNvBsRt, saved), EFI_SUCCESS);
    ASSERT_EQ(Set(u"ZORVPSWFlagTable", PasswordFlagTableGuid, kNvBsRt, {1, 0}), EFI_SUCCESS);
    table.resize(33);
    for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<std::uint8_t>(0x40 + i);
    // Offset 1 is the switch of this table, so the pattern is overwritten there; the bytes served
    // start behind it, at offset 2.
    table[1] = 1;
    ASSERT_EQ(Set(u"SIBoardItemControl", BoardItemControlGuid, kNvBsRt, Bytes(40, 0x22)), EFI_SUCCESS);
    ASSERT_EQ(Set(u"SIBoardFlagTable", BoardFlagTableGuid, kNvBs, table), EFI_SUCCESS);
  }
  Bytes saved;
  Bytes table;
};

// Through the buffer an area of 1 byte once had 80 bytes written past it.
TEST_F(SubstitutionTest, PasswordStore_AreaTooSmallExactLarger) {
  const Bytes expected(saved.begin() + 1, saved.begin() + 82);
  for (std::size_t area : {1, 80}) {
    Raw r = RawGet(sim::kPasswordStoreName, PasswordStoreGuid, area);
    EXPECT_EQ(r.Status, EFI_BUFFER_TOO_SMALL) << area;
    EXPECT_EQ(r.Size, 81u) << area;
    EXPECT_TRUE(r.CanaryIntact) << area;
    EXPECT_EQ(r.Data, Bytes(area, 0xEE)) << area;
  }
  for (std::size_t area : {81, 100}) {
    Raw r = RawGet(sim::kPasswordStoreName, PasswordStoreGuid, area);
    EXPECT_EQ(r.Status, EFI_SUCCESS) << area;
    EXPECT_EQ(r.Size, 81u) << area;
    // The attributes are those of the saved copy, stored with 7, not those of the variable asked
    // for, stored with 3.
    EXPECT_EQ(r.Attributes, 7u) << area;
    EXPECT_EQ(Bytes(r.Data.begin(), r.Data.begin() + 81), expected) << area;
    EXPECT_TRUE(r.CanaryIntact) << area;
  }
}

// An SMM caller's area lies in SMRAM: a 1-byte area must stay 1 byte (the
// sanitizer build sees any byte written past it).
TEST_F(SubstitutionTest, PasswordStore_SmmCallerAreaIsNotOverrun) {
  // The heap block is exactly 1 byte, so a write to a second byte is reported. The checks are
  // EXPECT, so a failed one still reaches the free.
  auto* area = static_cast<std::uint8_t*>(std::malloc(1));
  CHAR16 name[] = u"QELKIVSetup";
  EFI_GUID guid = PasswordStoreGuid;
  UINTN size = 1;
  UINT32 attributes = 0;
  EXPECT_EQ(SmmVariable()->SmmGetVariable(name, &guid, &attributes, &size, area), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 81u);
  std::free(area);
}

// A saved copy that does not hold all 81 bytes is not served (its missing
// bytes would be whatever the read buffer held); the stored variable is.
TEST_F(SubstitutionTest, PasswordStore_ShortSavedCopyOrFlagOffServesTheStoredVariable) {
  ASSERT_EQ(Set(u"SaveQELKIVSetup", SavedPasswordStoreGuid, kNvBsRt, Bytes(saved.begin(), saved.begin() + 50)), EFI_SUCCESS);
  EXPECT_EQ(Stored(sim::kPasswordStoreName, PasswordStoreGuid), Bytes(81, 0x11));
  ASSERT_EQ(Set(u"SaveQELKIVSetup", SavedPasswordStoreGuid, kNvBsRt, saved), EFI_SUCCESS);
  // Byte 0 is the switch, and byte 1 alone does not turn it on. The full copy was put back first,
  // so only the switch can explain the result.
  ASSERT_EQ(Set(u"ZORVPSWFlagTable", PasswordFlagTableGuid, kNvBsRt, {0, 1}), EFI_SUCCESS);
  EXPECT_EQ(Stored(sim::kPasswordStoreName, PasswordStoreGuid), Bytes(81, 0x11));
}

TEST_F(SubstitutionTest, BoardItem_AreaTooSmallExactLarger) {
  const Bytes expected(table.begin() + 2, table.begin() + 33);
  Raw small = RawGet(u"SIBoardItemControl", BoardItemControlGuid, 30);
  EXPECT_EQ(small.Status, EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(small.Size, 31u);
  EXPECT_EQ(small.Data, Bytes(30, 0xEE));
  EXPECT_TRUE(small.CanaryIntact);
  for (std::size_t area : {31, 40, 64}) {
    Raw r = RawGet(u"SIBoardItemControl", BoardItemControlGuid, area);
    EXPECT_EQ(r.Status, EFI_SUCCESS) << area;
    EXPECT_EQ(r.Size, 31u) << area;
    EXPECT_EQ(r.Attributes, kNvBsRt) << area;
    EXPECT_EQ(Bytes(r.Data.begin(), r.Data.begin() + 31), expected) << area;
    EXPECT_TRUE(r.CanaryIntact) << area;
  }
}

// The outputs are those of the variable asked for: the data size is the 31
// bytes served (not the area offered), and the attributes are the stored
// "SIBoardItemControl"'s, so that a caller writing back what it read keeps
// them; without a stored one, the flag table's, where the bytes come from.
TEST_F(SubstitutionTest, BoardItem_ReportsTheServedSizeAndTheVariablesAttributes) {
  Raw r = RawGet(u"SIBoardItemControl", BoardItemControlGuid, 64);
  ASSERT_EQ(r.Status, EFI_SUCCESS);
  EXPECT_EQ(r.Size, 31u);
  EXPECT_EQ(r.Attributes, kNvBsRt);
  ASSERT_EQ(Set(u"SIBoardItemControl", BoardItemControlGuid, r.Attributes, Bytes(r.Data.begin(), r.Data.begin() + 31)),
            EFI_SUCCESS);
  ASSERT_EQ(Set(u"SIBoardItemControl", BoardItemControlGuid, 0, {}), EFI_SUCCESS);
  r = RawGet(u"SIBoardItemControl", BoardItemControlGuid, 64);
  ASSERT_EQ(r.Status, EFI_SUCCESS);
  EXPECT_EQ(r.Attributes, kNvBs);
}

TEST_F(SubstitutionTest, BoardItem_ShortTableOrFlagOffServesTheStoredVariable) {
  // The switch at offset 1 is still set in these 20 bytes. What rules the table out is its length,
  // since the part to be served ends at byte 33.
  ASSERT_EQ(Set(u"SIBoardFlagTable", BoardFlagTableGuid, kNvBs, Bytes(table.begin(), table.begin() + 20)),
            EFI_SUCCESS);
  EXPECT_EQ(Stored(u"SIBoardItemControl", BoardItemControlGuid), Bytes(40, 0x22));
  table[1] = 0;
  ASSERT_EQ(Set(u"SIBoardFlagTable", BoardFlagTableGuid, kNvBs, table), EFI_SUCCESS);
  EXPECT_EQ(Stored(u"SIBoardItemControl", BoardItemControlGuid), Bytes(40, 0x22));
}

// --- BootFlow ------------------------------------------------------------------------------

TEST_F(BoardHooksTest, BootFlow_ValueSixDroppedWhileTheControlSaysSo) {
  ASSERT_EQ(Set(u"BootFlow", BootFlowGuid, kNvBsRt, U32(1)), EFI_SUCCESS);
  ASSERT_EQ(Set(u"SIBoardItemControl", BoardItemControlGuid, kNvBsRt, {1, 0, 9}), EFI_SUCCESS);
  // The control's first two bytes, 1 and 0, make the hook drop a 6 in silence: the caller gets
  // EFI_SUCCESS, and only a read shows that the value is still 1.
  EXPECT_EQ(Set(u"BootFlow", BootFlowGuid, kNvBsRt, U32(6)), EFI_SUCCESS);
  EXPECT_EQ(Stored(u"BootFlow", BootFlowGuid), U32(1));
  EXPECT_EQ(Set(u"BootFlow", BootFlowGuid, kNvBsRt, U32(5)), EFI_SUCCESS);
  EXPECT_EQ(Stored(u"BootFlow", BootFlowGuid), U32(5));
  // A control too short to hold both bytes does not drop anything.
  ASSERT_EQ(Set(u"SIBoardItemControl", BoardItemControlGuid, kNvBsRt, {1}), EFI_SUCCESS);
  EXPECT_EQ(Set(u"BootFlow", BootFlowGuid, kNvBsRt, U32(6)), EFI_SUCCESS);
  EXPECT_EQ(Stored(u"BootFlow", BootFlowGuid), U32(6));
  ASSERT_EQ(Set(u"SIBoardItemControl", BoardItemControlGuid, kNvBsRt, {1, 1}), EFI_SUCCESS);
  // Replaces the 6 stored by the step before; otherwise the last check would find a 6 even if the
  // write had been dropped. The control's second byte is now 1, so the 6 passes.
  ASSERT_EQ(Set(u"BootFlow", BootFlowGuid, kNvBsRt, U32(2)), EFI_SUCCESS);
  EXPECT_EQ(Set(u"BootFlow", BootFlowGuid, kNvBsRt, U32(6)), EFI_SUCCESS);
  EXPECT_EQ(Stored(u"BootFlow", BootFlowGuid), U32(6));
}

}  // namespace
