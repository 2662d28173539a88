// Whole-machine boots: Platform::Boot resets the driver's state, then runs
// its entry point on a fresh machine over the same flash. The entry point
// here is a small stand-in that uses the tables the way the driver does.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sim/platform.h"
#include "sim/machine/unexpected_call.h"
#include "uefi/unaligned.h"

namespace sim {
namespace {

// Boots a simulated platform with a small test driver and checks what that driver could reach and
// what it left behind. Boot runs ResetTestDriver and then TestDriverEntry, which goes from the
// system table to the SMM table, allocates SMRAM, reads the mailbox variable and uses the flash,
// noting its results in the global gLog. gLog also carries inputs to the entry point, namely the
// flash address, the write switch and the status to return, so these must be set before Boot.
// Tests that only inspect the published tables call BuildMachine, which does not need the entry
// point; settings in Config are changed before that call.
struct EntryLog {
  std::vector<std::string> Order;
  EFI_HANDLE Image = nullptr;
  EFI_SYSTEM_TABLE* SystemTable = nullptr;
  EFI_SMM_SYSTEM_TABLE2* Smst = nullptr;
  BOOLEAN InSmm = 0;
  void* SmmBlock = nullptr;
  // EFI_NOT_STARTED marks a step the entry point never reached, which tells an early return apart
  // from a step that failed.
  EFI_STATUS MailboxStatus = EFI_NOT_STARTED;
  std::uint8_t Mailbox[32] = {};
  EFI_STATUS FlashReadStatus = EFI_NOT_STARTED;
  std::uint8_t FlashBytes[4] = {};
  // What the entry point does and answers.
  std::uint64_t FlashAddress = 0;
  bool WriteFlash = false;
  EFI_STATUS Result = EFI_SUCCESS;
};
EntryLog gLog;

// Adds to the log but does not clear it, so inputs a test placed in gLog survive the reset that
// Boot performs.
void ResetTestDriver() { gLog.Order.push_back("reset"); }

// Takes the GUID by value because LocateProtocol wants a pointer to a modifiable one. Any failure
// becomes null, and T may be void when a test only asks whether the protocol exists.
template <typename T>
T* LocateBoot(EFI_SYSTEM_TABLE* st, EFI_GUID guid) {
  VOID* p = nullptr;
  return st->BootServices->LocateProtocol(&guid, nullptr, &p) == EFI_SUCCESS ? static_cast<T*>(p) : nullptr;
}
// The same lookup through the SMM table, so a test can tell on which side a protocol was
// published.
template <typename T>
T* LocateSmm(EFI_SMM_SYSTEM_TABLE2* smst, EFI_GUID guid) {
  VOID* p = nullptr;
  return smst->SmmLocateProtocol(&guid, nullptr, &p) == EFI_SUCCESS ? static_cast<T*>(p) : nullptr;
}

// An early return leaves the later fields of gLog at their initial values. The value InSmm reports
// is stored but not acted on, so the entry point runs the same way for either answer.
EFIAPI EFI_STATUS TestDriverEntry(EFI_HANDLE image, EFI_SYSTEM_TABLE* st) {
  gLog.Order.push_back("entry");
  gLog.Image = image;
  gLog.SystemTable = st;
  auto* base2 = LocateBoot<EFI_SMM_BASE2_PROTOCOL>(st, EFI_SMM_BASE2_PROTOCOL_GUID);
  if (base2 == nullptr || base2->InSmm(base2, &gLog.InSmm) != EFI_SUCCESS) return EFI_NOT_FOUND;
  if (base2->GetSmstLocation(base2, &gLog.Smst) != EFI_SUCCESS) return EFI_NOT_FOUND;
  EFI_SMM_SYSTEM_TABLE2* smst = gLog.Smst;
  // The block is not freed: tests expect one live SMRAM pool block after a boot, and none when the
  // next boot begins.
  if (smst->SmmAllocatePool(EfiRuntimeServicesData, 64, &gLog.SmmBlock) != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
  std::memset(gLog.SmmBlock, 0x11, 64);

  CHAR16 name[] = u"NvramMailBox";
  EFI_GUID guid = kNvramMailboxGuid;
  // Holds the buffer's capacity, 32, on the way in and the variable's size on the way out.
  UINTN size = sizeof gLog.Mailbox;
  gLog.MailboxStatus = st->RuntimeServices->GetVariable(name, &guid, nullptr, &size, gLog.Mailbox);

  auto* flashProtocol = LocateSmm<FlashDeviceProtocol>(smst, FLASH_DEVICE_PROTOCOL_GUID);
  FlashDevice* device = nullptr;
  if (flashProtocol == nullptr || flashProtocol->GetDevice(&device) != EFI_SUCCESS) return EFI_NOT_FOUND;
  // Reads before the optional write, so a boot reports what an earlier one left: 0xFF bytes the
  // first time, "BOOT" the second.
  gLog.FlashReadStatus = device->Read(gLog.FlashAddress, 4, gLog.FlashBytes);
  if (gLog.WriteFlash) {
    // Writes are enabled just around this one write and disabled again afterwards.
    device->EnableWrites();
    device->Write(gLog.FlashAddress, 4, "BOOT");
    device->DisableWrites();
  }
  // A missing status code protocol is not an error here; the entry point skips the report and
  // still returns the chosen result.
  if (auto* codes = LocateSmm<EFI_SMM_STATUS_CODE_PROTOCOL>(smst, EFI_SMM_STATUS_CODE_PROTOCOL_GUID))
    codes->ReportStatusCode(codes, EFI_PROGRESS_CODE, 0x03108001, 0, nullptr, nullptr);
  return gLog.Result;
}

// Entry point first, reset second, although Boot calls them in the opposite order.
constexpr DriverImage kTestDriver{&TestDriverEntry, &ResetTestDriver};

void* FindConfig(const EFI_SYSTEM_TABLE* st, const EFI_GUID& guid) {
  for (UINTN i = 0; i < st->NumberOfTableEntries; ++i)
    if (st->ConfigurationTable[i].VendorGuid == guid) return st->ConfigurationTable[i].VendorTable;
  return nullptr;
}

class PlatformBootTest : public testing::Test {
 protected:
  PlatformBootTest() {
    // gLog outlives each test, so the previous results and inputs are dropped before the address
    // for this test is set.
    gLog = {};
    gLog.FlashAddress = platform_.Config().Store.MainAreaAddress + 0x100;
    // A free into the wrong region fails the test at the faulting call.
    previousObserver_ = MemoryRegion::SetFaultObserver(
        [](const MemoryFault& fault) { ADD_FAILURE() << "memory fault: " << fault.Detail; });
  }
  // The observer is shared by all regions, so the old one is put back to keep this hook out of
  // other tests. The body runs before platform_ is destroyed, so faults during its teardown go to
  // the restored observer.
  ~PlatformBootTest() override { MemoryRegion::SetFaultObserver(std::move(previousObserver_)); }
  Platform platform_;
  MemoryRegion::FaultObserver previousObserver_;
};

TEST_F(PlatformBootTest, Boot_ResetsStateThenRunsEntryOnUsableTables) {
  // A status other than success shows that Boot passes on the entry point's own result and that
  // LastStatus keeps it.
  gLog.Result = EFI_ABORTED;
  EXPECT_EQ(platform_.Boot(kTestDriver), EFI_ABORTED);
  EXPECT_EQ(gLog.Order, (std::vector<std::string>{"reset", "entry"}));
  EXPECT_EQ(platform_.LastStatus(), EFI_ABORTED);
  EXPECT_EQ(gLog.SystemTable, platform_.SystemTable());
  EXPECT_EQ(gLog.SystemTable->Hdr.Signature, EFI_SYSTEM_TABLE_SIGNATURE);
  EXPECT_EQ(gLog.Smst, platform_.Smst());
  EXPECT_EQ(gLog.InSmm, TRUE);

  // The image handle carries the loaded image of this system table.
  EFI_GUID loaded = kLoadedImageProtocolGuid;
  VOID* image = nullptr;
  ASSERT_EQ(gLog.SystemTable->BootServices->HandleProtocol(gLog.Image, &loaded, &image), EFI_SUCCESS);
  EXPECT_EQ(static_cast<LoadedImage*>(image)->SystemTable, gLog.SystemTable);

  EXPECT_TRUE(platform_.Smram().Contains(gLog.SmmBlock));
  // The one live block is the entry point's, so the platform itself holds no pool blocks in SMRAM.
  EXPECT_EQ(platform_.Smram().LiveCount(AllocationKind::Pool), 1u);
  ASSERT_EQ(gLog.MailboxStatus, EFI_SUCCESS);
  // The first eight bytes of the mailbox are the address of the boot-time half's context block.
  EXPECT_EQ(ReadU64(gLog.Mailbox), reinterpret_cast<std::uint64_t>(platform_.BootHalf().Context()));
  EXPECT_EQ(gLog.FlashReadStatus, EFI_SUCCESS);
  ASSERT_EQ(platform_.Codes().Reports().size(), 1u);
  EXPECT_EQ(platform_.Codes().Reports()[0].Source, StatusCodeSource::Smm);
  EXPECT_EQ(platform_.Codes().Reports()[0].Value, 0x03108001u);
  EXPECT_TRUE(UnexpectedCalls().empty());
  EXPECT_TRUE(platform_.MemoryFaults().empty());
}

TEST_F(PlatformBootTest, SecondBoot_SeesFlashOfFirstButFreshMemory) {
  gLog.WriteFlash = true;
  ASSERT_EQ(platform_.Boot(kTestDriver), EFI_SUCCESS);
  ASSERT_EQ(platform_.Smram().LiveCount(AllocationKind::Pool), 1u);
  EXPECT_EQ(gLog.FlashBytes[0], 0xFF);

  // Neither starting value can satisfy the checks below, so they also fail if the hook never runs.
  std::size_t poolBeforeEntry = 99;
  std::uint8_t imageByte = 0;
  // Runs once the new machine exists but before the driver has allocated anything. It captures
  // locals by reference, so they must still be alive when Boot is called.
  platform_.SetBeforeEntry([&](Platform& p) {
    poolBeforeEntry = p.Smram().LiveCount(AllocationKind::Pool);
    // Offset 0x100 of the image corresponds to the flash address the entry point wrote, main area
    // plus 0x100, hence the expected 'B'.
    imageByte = p.BootHalf().NvImage()[0x100];
  });
  // With writing off, "BOOT" can only come from the first boot.
  gLog.WriteFlash = false;
  gLog.Order.clear();
  ASSERT_EQ(platform_.Boot(kTestDriver), EFI_SUCCESS);
  EXPECT_EQ(gLog.Order, (std::vector<std::string>{"reset", "entry"}));
  EXPECT_EQ(platform_.BootCount(), 2u);
  EXPECT_EQ(poolBeforeEntry, 0u) << "SMRAM of the first boot survived";
  EXPECT_EQ(std::memcmp(gLog.FlashBytes, "BOOT", 4), 0);
  EXPECT_EQ(imageByte, 'B') << "the boot-time half read its image from the old flash";
  EXPECT_EQ(platform_.Codes().Reports().size(), 1u) << "each boot records its own status codes";
}

TEST_F(PlatformBootTest, BootAfterPowerCut_FlashAnswersAgain) {
  ASSERT_EQ(platform_.Boot(kTestDriver), EFI_SUCCESS);
  // The cut happens between the boots, so the second one has to restore power before the driver's
  // read can succeed.
  platform_.Flash().CutPowerNow();
  ASSERT_EQ(platform_.Boot(kTestDriver), EFI_SUCCESS);
  EXPECT_EQ(gLog.FlashReadStatus, EFI_SUCCESS);
  EXPECT_FALSE(platform_.Flash().PowerLost());
}

TEST_F(PlatformBootTest, ReplaceFlash_NextBootRunsOverTheNewPart) {
  std::vector<std::uint8_t> image = platform_.Flash().Snapshot();
  // Subtracting the flash base turns the absolute address into an index into the snapshot.
  std::memcpy(&image[gLog.FlashAddress - platform_.Flash().Base()], "IMG!", 4);
  platform_.ReplaceFlash(std::move(image));
  ASSERT_EQ(platform_.Boot(kTestDriver), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(gLog.FlashBytes, "IMG!", 4), 0);
  // The flash service must refer to the new part; one still holding the old part would serve
  // outdated bytes.
  EXPECT_EQ(&platform_.FlashService().Flash(), &platform_.Flash());
}

TEST_F(PlatformBootTest, HobList_NvStoreHobFromLayoutThenExtraHobs) {
  constexpr EFI_GUID kExtra = MakeGuid("9F7D5E81-252A-40E3-9106-D345255008BC");
  platform_.Config().Store.ConfigFlags = 0x4;
  platform_.Config().ExtraHobs.push_back({kExtra, {0xAB}});
  platform_.BuildMachine();
  auto* list = static_cast<std::uint8_t*>(FindConfig(platform_.SystemTable(), EFI_HOB_LIST_GUID));
  ASSERT_EQ(list, platform_.HobList());
  ASSERT_EQ(ReadU16(list), EFI_HOB_TYPE_HANDOFF);
  // A HOB begins with a 16-bit type and a 16-bit length at offset 2, so adding the length leads to
  // the next one.
  const std::uint8_t* hob = list + ReadU16(list + 2);
  ASSERT_EQ(ReadU16(hob), EFI_HOB_TYPE_GUID_EXTENSION);
  // The GUID follows the 8-byte header and takes 16 bytes, so the payload starts at 8 + 16 = 24.
  ASSERT_TRUE(GuidBytesEqual(hob + 8, &kNvStoreHobGuid));
  const StoreLayout& s = platform_.Config().Store;
  EXPECT_EQ(ReadU64(hob + 24), s.MainAreaAddress);
  EXPECT_EQ(ReadU64(hob + 32), s.BackupAreaAddress);
  EXPECT_EQ(ReadU32(hob + 40), s.AreaSize);
  EXPECT_EQ(ReadU32(hob + 48), 0x4u);
  // Stepping by the stored length keeps the walk independent of any padding, which matters for the
  // next HOB with its single data byte.
  hob += ReadU16(hob + 2);
  ASSERT_TRUE(GuidBytesEqual(hob + 8, &kExtra));
  EXPECT_EQ(hob[24], 0xAB);
  hob += ReadU16(hob + 2);
  EXPECT_EQ(ReadU16(hob), EFI_HOB_TYPE_END_OF_HOB_LIST);

  platform_.Config().PublishNvStoreHob = false;
  platform_.Config().ExtraHobs.clear();
  platform_.BuildMachine();
  // The list is fetched again because the earlier pointer belongs to the machine that was just
  // replaced. With no HOBs requested, the end marker directly follows the handoff HOB.
  list = static_cast<std::uint8_t*>(platform_.HobList());
  EXPECT_EQ(ReadU16(list + ReadU16(list + 2)), EFI_HOB_TYPE_END_OF_HOB_LIST);
}

TEST_F(PlatformBootTest, DxeServices_MainAreaLiesInFlashWindow) {
  platform_.BuildMachine();
  auto* dxe = static_cast<DXE_SERVICES*>(FindConfig(platform_.SystemTable(), DXE_SERVICES_TABLE_GUID));
  ASSERT_NE(dxe, nullptr);
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR d{};
  // An address inside the window yields the descriptor of the whole window, so base and length are
  // those of the flash and not of the main area.
  ASSERT_EQ(dxe->GetMemorySpaceDescriptor(platform_.Config().Store.MainAreaAddress, &d), EFI_SUCCESS);
  EXPECT_EQ(d.BaseAddress, platform_.Flash().Base());
  EXPECT_EQ(d.Length, platform_.Flash().Size());
  EXPECT_EQ(d.GcdMemoryType, EfiGcdMemoryTypeMemoryMappedIo);
  // Base plus size is the first address past the window, which no descriptor covers.
  EXPECT_EQ(dxe->GetMemorySpaceDescriptor(platform_.Flash().Base() + platform_.Flash().Size(), &d), EFI_NOT_FOUND);
}

TEST_F(PlatformBootTest, Config_LeavesOutWhatItSays) {
  PlatformConfig& c = platform_.Config();
  c.SmmStatusCode = false;
  c.RuntimeStatusCode = false;
  c.SmmRuntimeServicesTable = false;
  c.PublishFlashDevice = false;
  c.PublishDxeServices = false;
  c.Smm.InSmm = InSmmAnswer::False;
  platform_.BuildMachine();
  EFI_SMM_SYSTEM_TABLE2* smst = platform_.Smst();
  EXPECT_EQ(LocateSmm<void>(smst, EFI_SMM_STATUS_CODE_PROTOCOL_GUID), nullptr);
  EXPECT_EQ(LocateBoot<void>(platform_.SystemTable(), EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID), nullptr);
  EXPECT_EQ(LocateSmm<void>(smst, FLASH_DEVICE_PROTOCOL_GUID), nullptr);
  // With the runtime services table left out, the SMM configuration table has no entries at all.
  EXPECT_EQ(smst->NumberOfTableEntries, 0u);
  EXPECT_EQ(FindConfig(platform_.SystemTable(), DXE_SERVICES_TABLE_GUID), nullptr);
  auto* base2 = LocateBoot<EFI_SMM_BASE2_PROTOCOL>(platform_.SystemTable(), EFI_SMM_BASE2_PROTOCOL_GUID);
  ASSERT_NE(base2, nullptr);
  // Starts as TRUE so that FALSE below proves the call wrote its answer; it still returns success.
  BOOLEAN inSmm = TRUE;
  EXPECT_EQ(base2->InSmm(base2, &inSmm), EFI_SUCCESS);
  EXPECT_EQ(inSmm, FALSE);
}

TEST_F(PlatformBootTest, Defaults_PublishEverythingTheDriverLooksFor) {
  platform_.BuildMachine();
  EFI_SMM_SYSTEM_TABLE2* smst = platform_.Smst();
  EXPECT_EQ(LocateSmm<FlashDeviceProtocol>(smst, FLASH_DEVICE_PROTOCOL_GUID), platform_.FlashService().Protocol());
  EXPECT_NE(LocateSmm<void>(smst, EFI_SMM_STATUS_CODE_PROTOCOL_GUID), nullptr);
  EXPECT_NE(LocateBoot<void>(platform_.SystemTable(), EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID), nullptr);
  EXPECT_NE(LocateBoot<void>(platform_.SystemTable(), EFI_SMM_ACCESS2_PROTOCOL_GUID), nullptr);
  EXPECT_EQ(platform_.Smm().FindConfigTable(SMM_RUNTIME_SERVICES_TABLE_GUID), platform_.Smm().RuntimeServicesTable());
  // The runtime variable services are the boot-time half's.
  CHAR16 name[] = u"NvramMailBox";
  EFI_GUID guid = kNvramMailboxGuid;
  // A zero size with a null buffer is the usual size query: the call fails but reports the 32
  // bytes needed.
  UINTN size = 0;
  EXPECT_EQ(platform_.SystemTable()->RuntimeServices->GetVariable(name, &guid, nullptr, &size, nullptr),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 32u);
}

}  // namespace
}  // namespace sim
