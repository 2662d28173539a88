// SMM Base2 and SMM Access2 as the driver finds them through boot services.
#include <gtest/gtest.h>

#include <vector>

#include "sim/core/smm_access.h"

namespace sim {
namespace {

class SmmAccessTest : public testing::Test {
 protected:
  void Build(const SmmAccessConfig& config) { access_ = std::make_unique<SmmAccess>(boot_, smm_, config); }
  template <typename T>
  T* Locate(const EFI_GUID& guid) {
    EFI_GUID g = guid;
    VOID* p = nullptr;
    return boot_.Table()->LocateProtocol(&g, nullptr, &p) == EFI_SUCCESS ? static_cast<T*>(p) : nullptr;
  }

  MemoryRegion bootMemory_{"boot-services memory", 1024 * 1024};
  MemoryRegion smram_{"SMRAM", 2 * 1024 * 1024};
  SmmCore smm_{smram_};
  BootServices boot_{bootMemory_};
  std::unique_ptr<SmmAccess> access_;
};

TEST_F(SmmAccessTest, GetCapabilities_SizeZero_BufferTooSmallThenOneDescriptorOfSmram) {
  Build({});
  auto* access = Locate<EFI_SMM_ACCESS2_PROTOCOL>(EFI_SMM_ACCESS2_PROTOCOL_GUID);
  ASSERT_NE(access, nullptr);
  UINTN size = 0;
  EXPECT_EQ(access->GetCapabilities(access, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  ASSERT_EQ(size, sizeof(EFI_SMRAM_DESCRIPTOR));
  EFI_SMRAM_DESCRIPTOR d{};
  ASSERT_EQ(access->GetCapabilities(access, &size, &d), EFI_SUCCESS);
  EXPECT_EQ(d.CpuStart, smram_.Base());
  EXPECT_EQ(d.PhysicalStart, smram_.Base());
  EXPECT_EQ(d.PhysicalSize, smram_.Size());
}

TEST_F(SmmAccessTest, GetCapabilities_Split_TwoContiguousDescriptorsCoveringSmram) {
  SmmAccessConfig config;
  config.SmramDescriptors = 2;
  Build(config);
  EFI_SMM_ACCESS2_PROTOCOL* access = access_->Access2();
  UINTN size = sizeof(EFI_SMRAM_DESCRIPTOR);  // one too few
  EFI_SMRAM_DESCRIPTOR d[2]{};
  EXPECT_EQ(access->GetCapabilities(access, &size, d), EFI_BUFFER_TOO_SMALL);
  ASSERT_EQ(size, sizeof d);
  ASSERT_EQ(access->GetCapabilities(access, &size, d), EFI_SUCCESS);
  EXPECT_EQ(d[0].CpuStart, smram_.Base());
  EXPECT_EQ(d[1].CpuStart, d[0].CpuStart + d[0].PhysicalSize);
  EXPECT_EQ(d[0].PhysicalSize + d[1].PhysicalSize, smram_.Size());
  EXPECT_NE(d[0].PhysicalSize, 0u);
  EXPECT_NE(d[1].PhysicalSize, 0u);
}

TEST_F(SmmAccessTest, InSmm_ConfiguredAnswers) {
  struct Case {
    InSmmAnswer answer;
    EFI_STATUS status;
    BOOLEAN inSmram;
  } cases[] = {
      {InSmmAnswer::True, EFI_SUCCESS, TRUE},
      {InSmmAnswer::False, EFI_SUCCESS, FALSE},
      {InSmmAnswer::Fail, EFI_DEVICE_ERROR, 0x5A},
  };
  Build({});
  auto* base2 = Locate<EFI_SMM_BASE2_PROTOCOL>(EFI_SMM_BASE2_PROTOCOL_GUID);
  ASSERT_NE(base2, nullptr);
  for (const Case& c : cases) {
    access_->Config().InSmm = c.answer;
    BOOLEAN inSmram = 0x5A;
    EXPECT_EQ(base2->InSmm(base2, &inSmram), c.status);
    EXPECT_EQ(inSmram, c.inSmram);
  }
}

TEST_F(SmmAccessTest, GetSmstLocation_HandsOutSmstUnlessMadeToFail) {
  Build({});
  EFI_SMM_BASE2_PROTOCOL* base2 = access_->Base2();
  EFI_SMM_SYSTEM_TABLE2* smst = nullptr;
  ASSERT_EQ(base2->GetSmstLocation(base2, &smst), EFI_SUCCESS);
  EXPECT_EQ(smst, smm_.Smst());
  access_->Config().SmstLocationFails = true;
  smst = nullptr;
  EXPECT_EQ(base2->GetSmstLocation(base2, &smst), EFI_UNSUPPORTED);
  EXPECT_EQ(smst, nullptr);
}

TEST_F(SmmAccessTest, LeftOut_ProtocolsNotFound) {
  SmmAccessConfig config;
  config.InstallBase2 = false;
  config.InstallAccess2 = false;
  Build(config);
  EXPECT_EQ(Locate<EFI_SMM_BASE2_PROTOCOL>(EFI_SMM_BASE2_PROTOCOL_GUID), nullptr);
  EXPECT_EQ(Locate<EFI_SMM_ACCESS2_PROTOCOL>(EFI_SMM_ACCESS2_PROTOCOL_GUID), nullptr);
}

}  // namespace
}  // namespace sim
