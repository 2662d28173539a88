// The boot and runtime services of the simulated machine: boot-services
// memory, the protocol database with its notify events, LocateHandleBuffer,
// events and event groups, the configuration table and ConvertPointer.
#include <gtest/gtest.h>

#include <vector>

#include "sim/core/boot_services.h"

namespace sim {
namespace {

constexpr EFI_GUID kProtoA = MakeGuid("11111111-2222-3333-4444-555555555555");
constexpr EFI_GUID kProtoB = MakeGuid("66666666-7777-8888-9999-AAAAAAAAAAAA");
constexpr EFI_GUID kOtherGroup = MakeGuid("7CE88FB3-4BD7-4679-87A8-A8D8DEE50D2B");

class BootServicesTest : public testing::Test {
 protected:
  MemoryRegion boot_{"boot-services memory", 4 * 1024 * 1024};
  MemoryRegion smram_{"SMRAM", 1024 * 1024};
  BootServices services_{boot_};
  EFI_BOOT_SERVICES* bs_ = services_.Table();
  EFI_SYSTEM_TABLE* st_ = services_.SystemTable();
};

TEST_F(BootServicesTest, SystemTable_PointsAtServiceTables) {
  EXPECT_EQ(st_->Hdr.Signature, EFI_SYSTEM_TABLE_SIGNATURE);
  EXPECT_EQ(st_->BootServices, bs_);
  EXPECT_EQ(bs_->Hdr.Signature, EFI_BOOT_SERVICES_SIGNATURE);
  EXPECT_EQ(st_->RuntimeServices->Hdr.Signature, EFI_RUNTIME_SERVICES_SIGNATURE);
  EXPECT_TRUE(boot_.Contains(st_));
}

TEST_F(BootServicesTest, AllocatePool_FromBootMemory_FreedThroughFreePool) {
  VOID* block = nullptr;
  ASSERT_EQ(bs_->AllocatePool(EfiBootServicesData, 0xC000, &block), EFI_SUCCESS);
  EXPECT_TRUE(boot_.ContainsRange(reinterpret_cast<std::uint64_t>(block), 0xC000));
  EXPECT_FALSE(smram_.Contains(block));
  EXPECT_EQ(bs_->FreePool(block), EFI_SUCCESS);
  EXPECT_EQ(boot_.LiveCount(AllocationKind::Pool), 0u);
  EXPECT_EQ(bs_->AllocatePool(EfiConventionalMemory, 16, &block), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs_->AllocatePool(EfiMaxMemoryType, 16, &block), EFI_INVALID_PARAMETER);
}

TEST_F(BootServicesTest, FreePool_SmramBlock_RefusedAndRecorded) {
  void* block = nullptr;
  ASSERT_EQ(smram_.AllocatePool(EfiRuntimeServicesData, 16, &block), EFI_SUCCESS);
  EXPECT_EQ(bs_->FreePool(block), EFI_INVALID_PARAMETER);
  ASSERT_EQ(boot_.Faults().size(), 1u);
  EXPECT_EQ(boot_.Faults()[0].Kind, MemoryFaultKind::FreeOfForeignBlock);
  EXPECT_EQ(smram_.LiveCount(AllocationKind::Pool), 1u);
}

TEST_F(BootServicesTest, AllocatePages_PageAlignedInBootMemory) {
  EFI_PHYSICAL_ADDRESS pages = 0;
  ASSERT_EQ(bs_->AllocatePages(AllocateAnyPages, EfiBootServicesData, 4, &pages), EFI_SUCCESS);
  EXPECT_EQ(pages % EFI_PAGE_SIZE, 0u);
  EXPECT_TRUE(boot_.ContainsRange(pages, 4 * EFI_PAGE_SIZE));
  EXPECT_EQ(bs_->FreePages(pages, 4), EFI_SUCCESS);
}

// A notify function as drivers write them: drain every new interface for the
// registration.
struct Drain {
  EFI_BOOT_SERVICES* Bs;
  EFI_GUID Guid;
  VOID* Registration;
  std::vector<void*> Seen;
  int Runs = 0;
};
EFIAPI VOID DrainNew(EFI_EVENT, VOID* context) {
  auto* d = static_cast<Drain*>(context);
  ++d->Runs;
  VOID* interface = nullptr;
  while (d->Bs->LocateProtocol(&d->Guid, d->Registration, &interface) == EFI_SUCCESS) d->Seen.push_back(interface);
}

TEST_F(BootServicesTest, RegisterProtocolNotify_LaterInstalls_SignalEventAndLocateEachOnce) {
  int early = 0;
  int first = 0;
  int second = 0;
  int other = 0;
  ASSERT_EQ(services_.InstallProtocol(kProtoA, &early), EFI_SUCCESS);
  Drain d{bs_, kProtoA, nullptr, {}};
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs_->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &DrainNew, &d, &event), EFI_SUCCESS);
  EFI_GUID guid = kProtoA;
  ASSERT_EQ(bs_->RegisterProtocolNotify(&guid, event, &d.Registration), EFI_SUCCESS);
  EXPECT_EQ(d.Runs, 0);

  EFI_GUID guidA = kProtoA;
  EFI_GUID guidB = kProtoB;
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(bs_->InstallProtocolInterface(&h, &guidA, EFI_NATIVE_INTERFACE, &first), EFI_SUCCESS);
  h = nullptr;
  ASSERT_EQ(bs_->InstallProtocolInterface(&h, &guidB, EFI_NATIVE_INTERFACE, &other), EFI_SUCCESS);
  h = nullptr;
  ASSERT_EQ(bs_->InstallProtocolInterface(&h, &guidA, EFI_NATIVE_INTERFACE, &second), EFI_SUCCESS);
  EXPECT_EQ(d.Runs, 2);
  EXPECT_EQ(d.Seen, (std::vector<void*>{&first, &second}));
  VOID* interface = &early;
  EXPECT_EQ(bs_->LocateProtocol(&guidA, d.Registration, &interface), EFI_NOT_FOUND);
  EXPECT_EQ(interface, nullptr);
  // Without a registration the first install is found.
  EXPECT_EQ(bs_->LocateProtocol(&guidA, nullptr, &interface), EFI_SUCCESS);
  EXPECT_EQ(interface, &early);
}

TEST_F(BootServicesTest, LocateHandleBuffer_ByProtocol_BufferFromBootPoolForCallerToFree) {
  int a = 0;
  EFI_HANDLE h1 = nullptr;
  EFI_HANDLE h2 = nullptr;
  EFI_HANDLE h3 = nullptr;
  ASSERT_EQ(services_.InstallProtocol(kProtoA, &a, &h1), EFI_SUCCESS);
  ASSERT_EQ(services_.InstallProtocol(kProtoB, &a, &h2), EFI_SUCCESS);
  ASSERT_EQ(services_.InstallProtocol(kProtoA, &a, &h3), EFI_SUCCESS);
  EFI_GUID guid = kProtoA;
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  ASSERT_EQ(bs_->LocateHandleBuffer(ByProtocol, &guid, nullptr, &count, &handles), EFI_SUCCESS);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(handles[0], h1);
  EXPECT_EQ(handles[1], h3);
  ASSERT_NE(boot_.FindAllocation(reinterpret_cast<std::uint64_t>(handles)), std::nullopt);
  EXPECT_EQ(boot_.LiveCount(AllocationKind::Pool), 1u);
  EXPECT_EQ(bs_->FreePool(handles), EFI_SUCCESS);
  EXPECT_EQ(boot_.LiveCount(AllocationKind::Pool), 0u);

  ASSERT_EQ(bs_->LocateHandleBuffer(AllHandles, nullptr, nullptr, &count, &handles), EFI_SUCCESS);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(bs_->FreePool(handles), EFI_SUCCESS);

  EFI_GUID absent = MakeGuid("00000000-0000-0000-0000-000000000003");
  EXPECT_EQ(bs_->LocateHandleBuffer(ByProtocol, &absent, nullptr, &count, &handles), EFI_NOT_FOUND);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(handles, nullptr);
  EXPECT_EQ(boot_.LiveCount(AllocationKind::Pool), 0u);
}

TEST_F(BootServicesTest, HandleProtocol_UnknownHandleOrProtocol) {
  int a = 0;
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(services_.InstallProtocol(kProtoA, &a, &h), EFI_SUCCESS);
  EFI_GUID guidA = kProtoA;
  EFI_GUID guidB = kProtoB;
  VOID* interface = nullptr;
  EXPECT_EQ(bs_->HandleProtocol(h, &guidA, &interface), EFI_SUCCESS);
  EXPECT_EQ(interface, &a);
  EXPECT_EQ(bs_->HandleProtocol(h, &guidB, &interface), EFI_UNSUPPORTED);
  EXPECT_EQ(bs_->HandleProtocol(&a, &guidA, &interface), EFI_INVALID_PARAMETER);
}

// --- Events ----------------------------------------------------------------------

std::vector<int> gNotifyOrder;
EFIAPI VOID RecordContext(EFI_EVENT, VOID* context) { gNotifyOrder.push_back(*static_cast<int*>(context)); }

TEST_F(BootServicesTest, ExitBootServicesGroup_Signalled_RunsEveryMemberOnce) {
  gNotifyOrder.clear();
  int one = 1;
  int two = 2;
  int other = 3;
  EFI_EVENT e1 = nullptr;
  EFI_EVENT e2 = nullptr;
  EFI_EVENT e3 = nullptr;
  ASSERT_EQ(bs_->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, &RecordContext, &one, &kExitBootServicesEventGroup, &e1),
            EFI_SUCCESS);
  ASSERT_EQ(bs_->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, &RecordContext, &two, &e2), EFI_SUCCESS);
  ASSERT_EQ(bs_->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, &RecordContext, &other, &kOtherGroup, &e3), EFI_SUCCESS);
  EXPECT_EQ(services_.SignalEventGroup(kExitBootServicesEventGroup), 2u);
  EXPECT_EQ(gNotifyOrder, (std::vector<int>{1, 2}));
  // Signalling one member signals its whole group.
  gNotifyOrder.clear();
  EXPECT_EQ(bs_->SignalEvent(e2), EFI_SUCCESS);
  EXPECT_EQ(gNotifyOrder, (std::vector<int>{1, 2}));
}

TEST_F(BootServicesTest, SignalEventGroup_HigherTplRunsFirst) {
  gNotifyOrder.clear();
  int callback = 8;
  int notify = 16;
  EFI_EVENT e1 = nullptr;
  EFI_EVENT e2 = nullptr;
  ASSERT_EQ(bs_->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &RecordContext, &callback, &kOtherGroup, &e1),
            EFI_SUCCESS);
  ASSERT_EQ(bs_->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, &RecordContext, &notify, &kOtherGroup, &e2),
            EFI_SUCCESS);
  services_.SignalEventGroup(kOtherGroup);
  EXPECT_EQ(gNotifyOrder, (std::vector<int>{16, 8}));
}

TEST_F(BootServicesTest, CloseEvent_ClosedEventNoLongerNotified) {
  gNotifyOrder.clear();
  int one = 1;
  EFI_EVENT e = nullptr;
  ASSERT_EQ(bs_->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, &RecordContext, &one, &kOtherGroup, &e), EFI_SUCCESS);
  ASSERT_EQ(bs_->CloseEvent(e), EFI_SUCCESS);
  EXPECT_EQ(services_.SignalEventGroup(kOtherGroup), 0u);
  EXPECT_EQ(bs_->SignalEvent(e), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs_->CloseEvent(e), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(gNotifyOrder.empty());
}

TEST_F(BootServicesTest, CreateEvent_BadArguments_InvalidParameter) {
  int context = 0;
  EFI_EVENT e = nullptr;
  struct Case {
    const char* what;
    UINT32 type;
    EFI_TPL tpl;
    EFI_EVENT_NOTIFY notify;
    const EFI_GUID* group;
  } cases[] = {
      {"signal without function", EVT_NOTIFY_SIGNAL, TPL_NOTIFY, nullptr, nullptr},
      {"application TPL", EVT_NOTIFY_SIGNAL, TPL_APPLICATION, &RecordContext, nullptr},
      {"high-level TPL", EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL, &RecordContext, nullptr},
      {"wait and signal", EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT, TPL_NOTIFY, &RecordContext, nullptr},
      {"unknown type bit", EVT_NOTIFY_SIGNAL | 0x1000, TPL_NOTIFY, &RecordContext, nullptr},
      {"legacy group type with a group", EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, &RecordContext, &kOtherGroup},
  };
  for (const Case& c : cases)
    EXPECT_EQ(bs_->CreateEventEx(c.type, c.tpl, c.notify, &context, c.group, &e), EFI_INVALID_PARAMETER) << c.what;
  EXPECT_EQ(bs_->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, &RecordContext, &context, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(services_.EventCount(), 0u);
}

// --- Configuration table, runtime services ---------------------------------------------

TEST_F(BootServicesTest, InstallConfigurationTable_AddReplaceRemoveAndSignalsGroup) {
  gNotifyOrder.clear();
  int marker = 7;
  EFI_EVENT e = nullptr;
  ASSERT_EQ(bs_->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &RecordContext, &marker, &kOtherGroup, &e),
            EFI_SUCCESS);
  EFI_GUID guid = kOtherGroup;
  int first = 0;
  int second = 0;
  ASSERT_EQ(bs_->InstallConfigurationTable(&guid, &first), EFI_SUCCESS);
  ASSERT_EQ(st_->NumberOfTableEntries, 1u);
  EXPECT_TRUE(st_->ConfigurationTable[0].VendorGuid == kOtherGroup);
  EXPECT_EQ(st_->ConfigurationTable[0].VendorTable, &first);
  EXPECT_EQ(gNotifyOrder, std::vector<int>{7});
  ASSERT_EQ(bs_->InstallConfigurationTable(&guid, &second), EFI_SUCCESS);
  EXPECT_EQ(st_->NumberOfTableEntries, 1u);
  EXPECT_EQ(st_->ConfigurationTable[0].VendorTable, &second);
  ASSERT_EQ(bs_->InstallConfigurationTable(&guid, nullptr), EFI_SUCCESS);
  EXPECT_EQ(st_->NumberOfTableEntries, 0u);
  EXPECT_EQ(bs_->InstallConfigurationTable(&guid, nullptr), EFI_NOT_FOUND);
}

TEST_F(BootServicesTest, ConvertPointer_IdentityAndOptionalNull) {
  EFI_RUNTIME_SERVICES* rt = st_->RuntimeServices;
  int x = 0;
  VOID* p = &x;
  EXPECT_EQ(rt->ConvertPointer(0, &p), EFI_SUCCESS);
  EXPECT_EQ(p, &x);
  VOID* null = nullptr;
  EXPECT_EQ(rt->ConvertPointer(0, &null), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt->ConvertPointer(kEfiOptionalPtr, &null), EFI_SUCCESS);
  EXPECT_EQ(rt->ConvertPointer(0, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(services_.ConvertedPointers(), std::vector<std::uint64_t>{reinterpret_cast<std::uint64_t>(&x)});
}

}  // namespace
}  // namespace sim
