// The boot-time half of the variable service: the mailbox as the driver
// reads it through the runtime GetVariable, the context block with its two
// store descriptors, the choice of the flash area its non-volatile image
// comes from, the ready callback and its own variables.
#include <gtest/gtest.h>

#include <cstring>

#include "sim/boot_time/boot_time_half.h"
#include "uefi/attributes.h"
#include "uefi/unaligned.h"

namespace sim {
namespace {

constexpr std::uint64_t kFlashBase = 0xFF800000;
constexpr std::uint64_t kAreaSize = 0x10000;
constexpr EFI_GUID kVendor = MakeGuid("8BE4DF61-93CA-11D2-AA0D-00E098032B8C");

// An area header written byte by byte: volume signature and header length,
// an optional extension header, and the file state byte.
void WriteAreaHeader(std::uint8_t* area, std::uint8_t stateByte, std::uint16_t extOffset = 0,
                     std::uint32_t extSize = 0) {
  WriteU32(area + 0x28, 0x4856465F);
  WriteU16(area + 0x30, 0x48);
  WriteU16(area + 0x34, extOffset);
  std::uint32_t d = 0x48;
  if (extOffset != 0) {
    WriteU32(area + extOffset + 0x10, extSize);
    d = (extOffset + extSize + 7) / 8 * 8;
  }
  area[d + 23] = stateByte;
}

class BootTimeHalfTest : public testing::Test {
 protected:
  BootTimeHalfTest() : flash_(2 * kAreaSize, 0xFF) {}

  void Start(const BootTimeHalfConfig& config = {}) {
    BootTimeFlash view;
    view.MainAreaAddress = kFlashBase;
    view.BackupAreaAddress = kFlashBase + kAreaSize;
    view.AreaSize = kAreaSize;
    view.Read = [this](std::uint64_t address, std::size_t size, std::uint8_t* out) {
      if (address < kFlashBase || address - kFlashBase + size > flash_.size()) return false;
      std::memcpy(out, &flash_[address - kFlashBase], size);
      return true;
    };
    half_ = std::make_unique<BootTimeHalf>(services_, config, view);
  }
  std::uint8_t* Area(int i) { return &flash_[i * kAreaSize]; }
  EFI_RUNTIME_SERVICES* Rt() { return services_.RuntimeServices(); }
  EFI_STATUS ReadMailbox(UINTN* size, void* data, UINT32* attributes = nullptr) {
    CHAR16 name[] = u"NvramMailBox";
    EFI_GUID guid = kNvramMailboxGuid;
    return Rt()->GetVariable(name, &guid, attributes, size, data);
  }

  MemoryRegion memory_{"boot-services memory", 4 * 1024 * 1024};
  BootServices services_{memory_};
  std::vector<std::uint8_t> flash_;
  std::unique_ptr<BootTimeHalf> half_;
};

TEST_F(BootTimeHalfTest, Mailbox_ReadThroughRuntimeGetVariable_TooSmallThenExact) {
  BootTimeHalfConfig config;
  config.RewriteRequest = 1;
  Start(config);
  std::uint8_t buffer[40];
  std::memset(buffer, 0xCC, sizeof buffer);
  UINTN size = 31;
  UINT32 attributes = 0;
  EXPECT_EQ(ReadMailbox(&size, buffer, &attributes), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 32u);
  EXPECT_EQ(attributes, kNvramMailboxAttributes);
  EXPECT_EQ(buffer[0], 0xCC) << "a refused read must not write the buffer";

  size = 32;
  ASSERT_EQ(ReadMailbox(&size, buffer), EFI_SUCCESS);
  EXPECT_EQ(size, 32u);
  EXPECT_EQ(ReadU64(buffer + 0), reinterpret_cast<std::uint64_t>(half_->Context()));
  EXPECT_EQ(ReadU64(buffer + 8), reinterpret_cast<std::uint64_t>(BootTimeHalf::ReadyCallbackAddress()));
  EXPECT_EQ(ReadU64(buffer + 16), reinterpret_cast<std::uint64_t>(half_->SyncFlags()));
  EXPECT_EQ(buffer[24], 1);
  EXPECT_EQ(buffer[32], 0xCC);
  EXPECT_TRUE(memory_.Contains(half_->Context()));
  EXPECT_TRUE(memory_.Contains(half_->SyncFlags()));
}

TEST_F(BootTimeHalfTest, Mailbox_OversizedOrAbsent) {
  BootTimeHalfConfig config;
  config.Mailbox = MailboxMode::Oversized;
  config.OversizedMailboxSize = 40;
  Start(config);
  std::uint8_t buffer[32];
  UINTN size = sizeof buffer;
  EXPECT_EQ(ReadMailbox(&size, buffer), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 40u);
  half_.reset();

  config.Mailbox = MailboxMode::Absent;
  Start(config);
  size = sizeof buffer;
  EXPECT_EQ(ReadMailbox(&size, buffer), EFI_NOT_FOUND);
}

TEST_F(BootTimeHalfTest, Context_HoldsDescriptorsOfBothImages) {
  WriteAreaHeader(Area(0), 0xF0);
  std::memcpy(Area(0) + 0x60, "NVAR", 4);
  WriteU16(Area(0) + 0x64, 20);
  Start();
  const std::uint8_t* context = half_->Context();
  auto* nv = reinterpret_cast<VariableStore*>(ReadU64(context + 0x2E0));
  auto* vol = reinterpret_cast<VariableStore*>(ReadU64(context + 0x2E8));
  ASSERT_EQ(nv, half_->NvDescriptor());
  ASSERT_EQ(vol, half_->VolatileDescriptor());
  EXPECT_TRUE(memory_.Contains(nv));
  EXPECT_TRUE(memory_.Contains(vol));

  EXPECT_EQ(nv->Size, kAreaSize);
  EXPECT_EQ(nv->HeaderSize, 0x60u);
  EXPECT_EQ(nv->FirstRecord, nv->Begin + 0x60);
  EXPECT_EQ(nv->UsedEnd, nv->Begin + 0x60 + 20);
  EXPECT_EQ(nv->GuidTableTop, nv->Begin + kAreaSize - 16);
  EXPECT_EQ(nv->StoreFlags, StoreNonVolatile);
  EXPECT_TRUE(memory_.ContainsRange(reinterpret_cast<std::uint64_t>(nv->Begin), nv->Size));
  EXPECT_EQ(std::memcmp(nv->Begin, Area(0), kAreaSize), 0);

  EXPECT_EQ(vol->Size, kDefaultVolatileImageSize);
  EXPECT_EQ(vol->HeaderSize, 0u);
  EXPECT_EQ(vol->StoreFlags, 0);
  ASSERT_TRUE(memory_.ContainsRange(reinterpret_cast<std::uint64_t>(vol->Begin), vol->Size));
  EXPECT_EQ(half_->CopyBackStop(), 0);
  EXPECT_EQ(half_->ImagesCopied(), 0);
}

// Which area the image is read from, and the header size its header gives.
TEST_F(BootTimeHalfTest, NvImage_ChosenArea_CurrentThenCompleteThenFirst) {
  struct Case {
    const char* what;
    int mainState;  // state byte, or -1 for an erased area
    int backupState;
    int chosen;
  } cases[] = {
      {"both current: main", 0xF0, 0xF0, 0},
      {"backup current", 0xE0, 0xF0, 1},
      {"current beats complete", 0xF8, 0xF0, 1},
      {"complete beats superseded", 0xE0, 0xF8, 1},
      {"neither: first", 0xFC, 0xE0, 0},
      {"both erased: first", -1, -1, 0},
  };
  for (const Case& c : cases) {
    std::fill(flash_.begin(), flash_.end(), 0xFF);
    if (c.mainState >= 0) WriteAreaHeader(Area(0), static_cast<std::uint8_t>(c.mainState));
    if (c.backupState >= 0) WriteAreaHeader(Area(1), static_cast<std::uint8_t>(c.backupState));
    Area(0)[0x1000] = 0xA0;  // tell the two images apart
    Area(1)[0x1000] = 0xA1;
    Start();
    EXPECT_EQ(half_->ChosenAreaAddress(), kFlashBase + c.chosen * kAreaSize) << c.what;
    EXPECT_EQ(half_->NvImage()[0x1000], 0xA0 + c.chosen) << c.what;
    EXPECT_EQ(half_->NvHeaderSize(), 0x60u) << c.what;
    half_.reset();
  }
}

TEST_F(BootTimeHalfTest, NvImage_ExtensionHeader_StateAndHeaderSizeBehindIt) {
  // Extension at 0x48 of 0x14 bytes: data offset 0x5C rounded up to 0x60.
  WriteAreaHeader(Area(0), 0xE0);
  WriteAreaHeader(Area(1), 0xF0, 0x48, 0x14);
  Start();
  EXPECT_EQ(half_->ChosenAreaAddress(), kFlashBase + kAreaSize);
  EXPECT_EQ(half_->NvHeaderSize(), 0x60u + 24);
  EXPECT_EQ(AreaStateOf(Area(1), kAreaSize), 0x0F);
  EXPECT_EQ(AreaDataOffsetOf(Area(1), kAreaSize), 0x60u);
}

// The volatile image holds the half's variables as records, which start-up
// takes over; decoded here byte by byte.
TEST_F(BootTimeHalfTest, VolatileImage_HoldsMailboxRecord) {
  Start();
  const std::uint8_t* r = half_->VolatileImage();
  ASSERT_EQ(std::memcmp(r, "NVAR", 4), 0);
  const std::uint16_t size = ReadU16(r + 4);
  EXPECT_EQ(ReadU24(r + 6), 0xFFFFFFu) << "a single record is the last link of its chain";
  const std::uint8_t flags = r[9];
  EXPECT_EQ(flags & 0x80, 0x80) << "live";
  EXPECT_EQ(flags & 0x04, 0x04) << "inline GUID";
  EXPECT_EQ(flags & 0x01, 0x01) << "runtime access";
  EXPECT_EQ(flags & 0x08, 0) << "a head record";
  EXPECT_TRUE(GuidBytesEqual(r + 10, &kNvramMailboxGuid));
  // The name, one byte or two per character, then the 32 data bytes.
  std::size_t nameBytes = 0;
  if (flags & 0x02) {
    EXPECT_STREQ(reinterpret_cast<const char*>(r + 26), "NvramMailBox");
    nameBytes = 13;
  } else {
    nameBytes = 26;
  }
  ASSERT_EQ(size, 26 + nameBytes + 32);
  StoreMailbox expected = half_->Mailbox();
  EXPECT_EQ(std::memcmp(r + 26 + nameBytes, &expected, 32), 0);
  EXPECT_EQ(half_->VolatileDescriptor()->UsedEnd, half_->VolatileImage() + size);
  EXPECT_EQ(r[size], 0xFF);
}

TEST_F(BootTimeHalfTest, VolatileImage_FollowsVariablesUntilHandedOver) {
  Start();
  CHAR16 name[] = u"NvramMailBox";
  EFI_GUID guid = kNvramMailboxGuid;
  ASSERT_EQ(Rt()->SetVariable(name, &guid, 0, 0, nullptr), EFI_SUCCESS);
  const std::uint8_t* vol = half_->VolatileImage();
  EXPECT_TRUE(std::all_of(vol, vol + half_->VolatileImageSize(), [](std::uint8_t b) { return b == 0xFF; }));
  EXPECT_EQ(half_->VolatileDescriptor()->UsedEnd, vol);

  EXPECT_EQ(BootTimeHalf::ReadyCallbackAddress()(), EFI_SUCCESS);
  half_->PutVariable(u"Late", kVendor, 6, {1, 2});
  EXPECT_EQ(vol[0], 0xFF) << "after the hand-over the image belongs to the SMM driver";
}

TEST_F(BootTimeHalfTest, ImageSizes_Configurable) {
  BootTimeHalfConfig config;
  config.VolatileImageSize = 0x8000;
  config.NvImageSize = 0x20000;
  Start(config);
  EXPECT_EQ(half_->VolatileDescriptor()->Size, 0x8000u);
  EXPECT_EQ(half_->NvDescriptor()->Size, 0x20000u);
  const std::uint8_t* vol = half_->VolatileImage();
  const std::uint8_t* used = half_->VolatileDescriptor()->UsedEnd;
  ASSERT_GT(used, vol);
  EXPECT_TRUE(std::all_of(used, vol + 0x8000, [](std::uint8_t b) { return b == 0xFF; }));
}

TEST_F(BootTimeHalfTest, ReadyCallback_ReturnsChosenResultAndCounts) {
  BootTimeHalfConfig config;
  config.ReadyCallbackResult = EFI_DEVICE_ERROR;
  Start(config);
  std::uint8_t mailbox[32];
  UINTN size = sizeof mailbox;
  ASSERT_EQ(ReadMailbox(&size, mailbox), EFI_SUCCESS);
  auto callback = reinterpret_cast<ReadyCallbackFn>(ReadU64(mailbox + 8));
  EXPECT_FALSE(half_->HandedOver());
  EXPECT_EQ(callback(), EFI_DEVICE_ERROR);
  half_->SetReadyCallbackResult(EFI_SUCCESS);
  EXPECT_EQ(callback(), EFI_SUCCESS);
  EXPECT_EQ(half_->ReadyCallbackCalls(), 2u);
  EXPECT_TRUE(half_->HandedOver());
}

TEST_F(BootTimeHalfTest, SetVariable_SizeZeroDeletes) {
  Start();
  CHAR16 name[] = u"NvramMailBox";
  EFI_GUID guid = kNvramMailboxGuid;
  EXPECT_EQ(Rt()->SetVariable(name, &guid, 0, 0, nullptr), EFI_SUCCESS);
  UINTN size = 32;
  std::uint8_t buffer[32];
  EXPECT_EQ(ReadMailbox(&size, buffer), EFI_NOT_FOUND);
  EXPECT_EQ(Rt()->SetVariable(name, &guid, 0, 0, nullptr), EFI_NOT_FOUND);
}

TEST_F(BootTimeHalfTest, SetVariable_VolatileStoredNonVolatileRefused) {
  Start();
  CHAR16 name[] = u"Lang";
  EFI_GUID guid = kVendor;
  char data[] = "eng";
  const UINT32 bsrt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  ASSERT_EQ(Rt()->SetVariable(name, &guid, bsrt, 4, data), EFI_SUCCESS);
  char out[4] = {};
  UINTN size = sizeof out;
  UINT32 attributes = 0;
  ASSERT_EQ(Rt()->GetVariable(name, &guid, &attributes, &size, out), EFI_SUCCESS);
  EXPECT_EQ(attributes, bsrt);
  EXPECT_STREQ(out, "eng");
  EXPECT_EQ(Rt()->SetVariable(name, &guid, EFI_VARIABLE_NON_VOLATILE | bsrt, 4, data), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Rt()->SetVariable(name, &guid, EFI_VARIABLE_RUNTIME_ACCESS, 4, data), EFI_INVALID_PARAMETER);
}

TEST_F(BootTimeHalfTest, GetNextVariableName_WalksEveryVariableThenNotFound) {
  Start();
  half_->PutVariable(u"A", kVendor, 6, {1});
  std::vector<std::u16string> names;
  CHAR16 name[64] = {};
  EFI_GUID guid{};
  for (;;) {
    UINTN size = sizeof name;
    EFI_STATUS status = Rt()->GetNextVariableName(&size, name, &guid);
    if (status == EFI_NOT_FOUND) break;
    ASSERT_EQ(status, EFI_SUCCESS);
    names.emplace_back(name);
    ASSERT_LT(names.size(), 10u);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::u16string>{u"A", u"NvramMailBox"}));

  name[0] = 0;
  UINTN tiny = 2;
  EXPECT_EQ(Rt()->GetNextVariableName(&tiny, name, &guid), EFI_BUFFER_TOO_SMALL);
  EXPECT_GE(tiny, 4u);
}

}  // namespace
}  // namespace sim
