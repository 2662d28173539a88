// The SMM system table of the simulated machine: SMRAM allocation, the
// protocol database and its notifications, SMI dispatch, and the SMM
// configuration table.
#include <gtest/gtest.h>

#include <vector>

#include "sim/core/smm_core.h"

namespace sim {
namespace {

constexpr EFI_GUID kProtoA = MakeGuid("11111111-2222-3333-4444-555555555555");
constexpr EFI_GUID kProtoB = MakeGuid("66666666-7777-8888-9999-AAAAAAAAAAAA");

class SmmCoreTest : public testing::Test {
 protected:
  MemoryRegion smram_{"SMRAM", 4 * 1024 * 1024};
  MemoryRegion boot_{"boot-services memory", 1024 * 1024};
  SmmCore core_{smram_};
  EFI_SMM_SYSTEM_TABLE2* st_ = core_.Smst();
};

TEST_F(SmmCoreTest, Smst_HeaderAndSlots_AsTheDriverExpects) {
  EXPECT_EQ(st_->Hdr.Signature, SMM_SMST_SIGNATURE);
  EXPECT_EQ(st_->Hdr.HeaderSize, sizeof(EFI_SMM_SYSTEM_TABLE2));
  EXPECT_TRUE(smram_.Contains(st_));
  EXPECT_EQ(st_->NumberOfCpus, 1u);
}

TEST_F(SmmCoreTest, SmmAllocatePool_RuntimeData_BlockInSmramFreedBack) {
  VOID* block = nullptr;
  ASSERT_EQ(st_->SmmAllocatePool(EfiRuntimeServicesData, 40, &block), EFI_SUCCESS);
  EXPECT_TRUE(smram_.ContainsRange(reinterpret_cast<std::uint64_t>(block), 40));
  EXPECT_EQ(smram_.LiveCount(AllocationKind::Pool), 1u);
  EXPECT_EQ(st_->SmmFreePool(block), EFI_SUCCESS);
  EXPECT_EQ(smram_.LiveCount(AllocationKind::Pool), 0u);
}

TEST_F(SmmCoreTest, SmmAllocatePool_NonSmmType_InvalidParameter) {
  VOID* block = nullptr;
  EXPECT_EQ(st_->SmmAllocatePool(EfiBootServicesData, 40, &block), EFI_INVALID_PARAMETER);
  EXPECT_EQ(st_->SmmAllocatePool(EfiRuntimeServicesData, 40, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(smram_.LiveCount(AllocationKind::Pool), 0u);
}

TEST_F(SmmCoreTest, SmmAllocatePages_PageAlignedInSmram) {
  EFI_PHYSICAL_ADDRESS pages = 0;
  ASSERT_EQ(st_->SmmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 16, &pages), EFI_SUCCESS);
  EXPECT_EQ(pages % EFI_PAGE_SIZE, 0u);
  EXPECT_TRUE(smram_.ContainsRange(pages, 16 * EFI_PAGE_SIZE));
  EXPECT_EQ(st_->SmmFreePages(pages, 16), EFI_SUCCESS);
  EXPECT_EQ(smram_.LiveCount(AllocationKind::Pages), 0u);
}

TEST_F(SmmCoreTest, SmmFreePool_BootServicesBlock_RefusedAndRecorded) {
  void* block = nullptr;
  ASSERT_EQ(boot_.AllocatePool(EfiBootServicesData, 16, &block), EFI_SUCCESS);
  EXPECT_EQ(st_->SmmFreePool(block), EFI_INVALID_PARAMETER);
  ASSERT_EQ(smram_.Faults().size(), 1u);
  EXPECT_EQ(smram_.Faults()[0].Kind, MemoryFaultKind::FreeOfForeignBlock);
  EXPECT_EQ(boot_.LiveCount(AllocationKind::Pool), 1u);
}

TEST_F(SmmCoreTest, SmmInstallProtocolInterface_NewAndExistingHandle) {
  int a = 0;
  int b = 0;
  EFI_GUID guidA = kProtoA;
  EFI_GUID guidB = kProtoB;
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(st_->SmmInstallProtocolInterface(&handle, &guidA, EFI_NATIVE_INTERFACE, &a), EFI_SUCCESS);
  ASSERT_NE(handle, nullptr);
  EFI_HANDLE same = handle;
  ASSERT_EQ(st_->SmmInstallProtocolInterface(&same, &guidB, EFI_NATIVE_INTERFACE, &b), EFI_SUCCESS);
  EXPECT_EQ(same, handle);
  EXPECT_EQ(st_->SmmInstallProtocolInterface(&same, &guidA, EFI_NATIVE_INTERFACE, &b), EFI_INVALID_PARAMETER);

  VOID* found = nullptr;
  EXPECT_EQ(st_->SmmLocateProtocol(&guidB, nullptr, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &b);
  EXPECT_EQ(st_->SmmHandleProtocol(handle, &guidA, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &a);
  EFI_GUID absent = MakeGuid("00000000-0000-0000-0000-000000000001");
  EXPECT_EQ(st_->SmmLocateProtocol(&absent, nullptr, &found), EFI_NOT_FOUND);
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(st_->SmmHandleProtocol(handle, &absent, &found), EFI_UNSUPPORTED);
}

struct NotifyCall {
  EFI_GUID Guid;
  void* Interface;
  EFI_HANDLE Handle;
};
std::vector<NotifyCall> gNotified;
EFIAPI EFI_STATUS RecordNotify(const EFI_GUID* protocol, VOID* interface, EFI_HANDLE handle) {
  gNotified.push_back({*protocol, interface, handle});
  return EFI_SUCCESS;
}

TEST_F(SmmCoreTest, SmmRegisterProtocolNotify_CalledOnLaterInstallsOfItsGuidOnly) {
  gNotified.clear();
  int early = 0;
  int late = 0;
  int other = 0;
  ASSERT_EQ(core_.InstallProtocol(kProtoA, &early), EFI_SUCCESS);
  VOID* registration = nullptr;
  ASSERT_EQ(st_->SmmRegisterProtocolNotify(&kProtoA, &RecordNotify, &registration), EFI_SUCCESS);
  EXPECT_TRUE(gNotified.empty()) << "an install made before the registration must not be notified";
  ASSERT_EQ(core_.InstallProtocol(kProtoB, &other), EFI_SUCCESS);
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(core_.InstallProtocol(kProtoA, &late, &handle), EFI_SUCCESS);
  ASSERT_EQ(gNotified.size(), 1u);
  EXPECT_TRUE(gNotified[0].Guid == kProtoA);
  EXPECT_EQ(gNotified[0].Interface, &late);
  EXPECT_EQ(gNotified[0].Handle, handle);

  // A null function removes the registration.
  ASSERT_EQ(st_->SmmRegisterProtocolNotify(&kProtoA, nullptr, &registration), EFI_SUCCESS);
  ASSERT_EQ(core_.InstallProtocol(kProtoA, &late), EFI_SUCCESS);
  EXPECT_EQ(gNotified.size(), 1u);
}

TEST_F(SmmCoreTest, SmmLocateHandle_SmallBuffer_ReportsSizeThenFills) {
  int a = 0;
  EFI_HANDLE h1 = nullptr;
  EFI_HANDLE h2 = nullptr;
  ASSERT_EQ(core_.InstallProtocol(kProtoA, &a, &h1), EFI_SUCCESS);
  ASSERT_EQ(core_.InstallProtocol(kProtoA, &a, &h2), EFI_SUCCESS);
  UINTN size = sizeof(EFI_HANDLE);
  EFI_HANDLE handles[2] = {};
  EXPECT_EQ(st_->SmmLocateHandle(ByProtocol, &kProtoA, nullptr, &size, handles), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 2 * sizeof(EFI_HANDLE));
  EXPECT_EQ(st_->SmmLocateHandle(ByProtocol, &kProtoA, nullptr, &size, handles), EFI_SUCCESS);
  EXPECT_EQ(handles[0], h1);
  EXPECT_EQ(handles[1], h2);
  size = sizeof handles;
  EXPECT_EQ(st_->SmmLocateHandle(ByProtocol, &kProtoB, nullptr, &size, handles), EFI_NOT_FOUND);
}

// --- SMI dispatch ------------------------------------------------------------------

struct HandlerLog {
  std::vector<int> Calls;
  EFI_STATUS Answer[2] = {EFI_SUCCESS, EFI_SUCCESS};
  void* Buffer = nullptr;
  UINTN* Size = nullptr;
  EFI_HANDLE Dispatch = nullptr;
  bool UnregisterSelf = false;
} gHandlers;

EFIAPI EFI_STATUS HandlerZero(EFI_HANDLE dispatch, const VOID*, VOID* buffer, UINTN* size) {
  gHandlers.Calls.push_back(0);
  gHandlers.Buffer = buffer;
  gHandlers.Size = size;
  if (gHandlers.UnregisterSelf) SmmCore::Active()->Smst()->SmiHandlerUnRegister(dispatch);
  return gHandlers.Answer[0];
}
EFIAPI EFI_STATUS HandlerOne(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  gHandlers.Calls.push_back(1);
  return gHandlers.Answer[1];
}

TEST_F(SmmCoreTest, RaiseSmi_DispatchesToHandlersOfThatGuidWithTheBuffer) {
  gHandlers = {};
  EFI_HANDLE zero = nullptr;
  EFI_HANDLE one = nullptr;
  ASSERT_EQ(st_->SmiHandlerRegister(&HandlerZero, &kProtoA, &zero), EFI_SUCCESS);
  ASSERT_EQ(st_->SmiHandlerRegister(&HandlerOne, &kProtoB, &one), EFI_SUCCESS);
  EXPECT_EQ(core_.SmiHandlerCount(kProtoA), 1u);
  void* buffer = nullptr;
  ASSERT_EQ(boot_.AllocatePool(EfiBootServicesData, 64, &buffer), EFI_SUCCESS);
  UINTN size = 64;
  EXPECT_EQ(core_.RaiseSmi(kProtoA, buffer, &size), EFI_SUCCESS);
  EXPECT_EQ(gHandlers.Calls, std::vector<int>{0});
  EXPECT_EQ(gHandlers.Buffer, buffer);
  EXPECT_EQ(gHandlers.Size, &size);
  EFI_GUID none = MakeGuid("00000000-0000-0000-0000-000000000002");
  EXPECT_EQ(core_.RaiseSmi(none, buffer, &size), EFI_NOT_FOUND);
}

// Two handlers of one GUID: which are called, and what SmiManage answers.
TEST_F(SmmCoreTest, SmiManage_HandlerAnswers_DecideContinuationAndResult) {
  struct Case {
    EFI_STATUS first;
    EFI_STATUS second;
    std::vector<int> called;
    EFI_STATUS result;
  } cases[] = {
      {EFI_SUCCESS, EFI_SUCCESS, {0}, EFI_SUCCESS},
      {kEfiInterruptPending, EFI_SUCCESS, {0}, kEfiInterruptPending},
      {kEfiWarnInterruptSourceQuiesced, EFI_UNSUPPORTED, {0, 1}, EFI_SUCCESS},
      {kEfiWarnInterruptSourcePending, EFI_UNSUPPORTED, {0, 1}, kEfiInterruptPending},
      {EFI_UNSUPPORTED, EFI_SUCCESS, {0, 1}, EFI_SUCCESS},
      {EFI_UNSUPPORTED, EFI_ACCESS_DENIED, {0, 1}, EFI_NOT_FOUND},
  };
  EFI_HANDLE zero = nullptr;
  EFI_HANDLE one = nullptr;
  ASSERT_EQ(st_->SmiHandlerRegister(&HandlerZero, &kProtoA, &zero), EFI_SUCCESS);
  ASSERT_EQ(st_->SmiHandlerRegister(&HandlerOne, &kProtoA, &one), EFI_SUCCESS);
  for (const Case& c : cases) {
    gHandlers = {};
    gHandlers.Answer[0] = c.first;
    gHandlers.Answer[1] = c.second;
    UINTN size = 0;
    EXPECT_EQ(st_->SmiManage(&kProtoA, nullptr, nullptr, &size), c.result) << std::hex << c.first << " " << c.second;
    EXPECT_EQ(gHandlers.Calls, c.called) << std::hex << c.first << " " << c.second;
  }
}

TEST_F(SmmCoreTest, SmiHandlerUnRegister_DuringDispatch_NextSmiSkipsIt) {
  gHandlers = {};
  gHandlers.UnregisterSelf = true;
  gHandlers.Answer[0] = EFI_UNSUPPORTED;
  EFI_HANDLE zero = nullptr;
  EFI_HANDLE one = nullptr;
  ASSERT_EQ(st_->SmiHandlerRegister(&HandlerZero, &kProtoA, &zero), EFI_SUCCESS);
  ASSERT_EQ(st_->SmiHandlerRegister(&HandlerOne, &kProtoA, &one), EFI_SUCCESS);
  EXPECT_EQ(core_.RaiseSmi(kProtoA, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(core_.RaiseSmi(kProtoA, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(gHandlers.Calls, (std::vector<int>{0, 1, 1}));
  EXPECT_EQ(st_->SmiHandlerUnRegister(zero), EFI_INVALID_PARAMETER);
  EXPECT_EQ(st_->SmiHandlerUnRegister(one), EFI_SUCCESS);
  EXPECT_EQ(core_.RaiseSmi(kProtoA, nullptr, nullptr), EFI_NOT_FOUND);
}

TEST_F(SmmCoreTest, RootSmi_CallsOnlyRootHandlers) {
  gHandlers = {};
  EFI_HANDLE root = nullptr;
  EFI_HANDLE typed = nullptr;
  ASSERT_EQ(st_->SmiHandlerRegister(&HandlerZero, nullptr, &root), EFI_SUCCESS);
  ASSERT_EQ(st_->SmiHandlerRegister(&HandlerOne, &kProtoA, &typed), EFI_SUCCESS);
  EXPECT_EQ(core_.RaiseRootSmi(), EFI_SUCCESS);
  EXPECT_EQ(gHandlers.Calls, std::vector<int>{0});
}

// --- SMM configuration table --------------------------------------------------------

TEST_F(SmmCoreTest, ConfigTable_InitiallyHoldsRuntimeServicesWithUnsupportedVariableSlots) {
  ASSERT_EQ(st_->NumberOfTableEntries, 1u);
  EXPECT_TRUE(st_->SmmConfigurationTable[0].VendorGuid == SMM_RUNTIME_SERVICES_TABLE_GUID);
  auto* rt = static_cast<EFI_RUNTIME_SERVICES*>(st_->SmmConfigurationTable[0].VendorTable);
  ASSERT_EQ(rt, core_.RuntimeServicesTable());
  EXPECT_EQ(rt->Hdr.Signature, EFI_RUNTIME_SERVICES_SIGNATURE);
  EXPECT_TRUE(smram_.Contains(rt));
  UINTN size = 0;
  EXPECT_EQ(rt->GetVariable(nullptr, nullptr, nullptr, &size, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(rt->SetVariable(nullptr, nullptr, 0, 0, nullptr), EFI_UNSUPPORTED);
  EXPECT_TRUE(SmmCore::IsUnpatchedVariableSlot(reinterpret_cast<void*>(rt->QueryVariableInfo)));
}

TEST_F(SmmCoreTest, SmmInstallConfigurationTable_AddReplaceRemove) {
  constexpr EFI_GUID kTable = MakeGuid("F7CA7568-5A09-4D2C-8A9B-758468592AE2");
  UINT64 first = 1;
  UINT64 second = 2;
  ASSERT_EQ(st_->SmmInstallConfigurationTable(st_, &kTable, &first, sizeof first), EFI_SUCCESS);
  ASSERT_EQ(st_->NumberOfTableEntries, 2u);
  EXPECT_TRUE(st_->SmmConfigurationTable[1].VendorGuid == kTable);
  EXPECT_EQ(st_->SmmConfigurationTable[1].VendorTable, &first);

  ASSERT_EQ(st_->SmmInstallConfigurationTable(st_, &kTable, &second, sizeof second), EFI_SUCCESS);
  ASSERT_EQ(st_->NumberOfTableEntries, 2u);
  EXPECT_EQ(st_->SmmConfigurationTable[1].VendorTable, &second);
  EXPECT_EQ(core_.ConfigTable()[1].Size, sizeof second);

  ASSERT_EQ(st_->SmmInstallConfigurationTable(st_, &kTable, nullptr, 0), EFI_SUCCESS);
  EXPECT_EQ(st_->NumberOfTableEntries, 1u);
  EXPECT_EQ(core_.FindConfigTable(kTable), nullptr);
  EXPECT_EQ(st_->SmmInstallConfigurationTable(st_, &kTable, nullptr, 0), EFI_NOT_FOUND);
  EXPECT_EQ(st_->SmmInstallConfigurationTable(st_, nullptr, &first, 8), EFI_INVALID_PARAMETER);
}

TEST(SmmCoreWithoutRuntimeTable, ConfigTable_StartsEmpty) {
  MemoryRegion smram("SMRAM", 1024 * 1024);
  SmmCore core(smram, false);
  EXPECT_EQ(core.Smst()->NumberOfTableEntries, 0u);
  EXPECT_EQ(core.RuntimeServicesTable(), nullptr);
}

}  // namespace
}  // namespace sim
