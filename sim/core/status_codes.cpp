/*
 * Builds status-code protocol blocks whose report functions append to one shared list. The
 * constructor allocates a block from SMRAM, boot-services memory or both, points its slot at a
 * free function here and installs it. Those functions carry no object, so they find the live
 * StatusCodes through the static pointer and pass their arguments to Record, tagged with the
 * source. The SmmCore and BootServices given must outlive the object, since its destructor returns
 * the blocks to them.
 */
#include "sim/core/status_codes.h"

#include <algorithm>

#include "sim/machine/sim_check.h"

namespace sim {

StatusCodes* StatusCodes::active_ = nullptr;

namespace {

StatusCodes& Codes() {
  StatusCodes* codes = StatusCodes::Active();
  SIM_CHECK(codes != nullptr, "a status code was reported without a live StatusCodes");
  return *codes;
}

EFIAPI EFI_STATUS SmmReportStatusCode(const EFI_SMM_STATUS_CODE_PROTOCOL* This, EFI_STATUS_CODE_TYPE type,
                                      EFI_STATUS_CODE_VALUE value, UINT32 instance, const EFI_GUID* callerId,
                                      EFI_STATUS_CODE_DATA* data) {
  // The null test is needed by itself: without an SMM core SmmProtocol() is null too, and a null
  // This would compare equal to it.
  if (This == nullptr || This != Codes().SmmProtocol()) return EFI_INVALID_PARAMETER;
  return Codes().Record(StatusCodeSource::Smm, type, value, instance, callerId, data);
}

EFIAPI EFI_STATUS RuntimeReportStatusCode(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance,
                                          const EFI_GUID* callerId, EFI_STATUS_CODE_DATA* data) {
  return Codes().Record(StatusCodeSource::Runtime, type, value, instance, callerId, data);
}

}  // namespace

StatusCodes::StatusCodes(SmmCore* smm, BootServices* boot) : smm_(smm), boot_(boot) {
  SIM_CHECK(active_ == nullptr, "only one StatusCodes may be live");
  active_ = this;
  if (smm_ != nullptr) {
    smmProtocol_ = static_cast<EFI_SMM_STATUS_CODE_PROTOCOL*>(
        smm_->Smram().AllocatePlatform(sizeof(EFI_SMM_STATUS_CODE_PROTOCOL)));
    smmProtocol_->ReportStatusCode = &SmmReportStatusCode;
    smm_->InstallProtocol(EFI_SMM_STATUS_CODE_PROTOCOL_GUID, smmProtocol_);
  }
  if (boot_ != nullptr) {
    runtimeProtocol_ =
        static_cast<EFI_STATUS_CODE_PROTOCOL*>(boot_->Memory().AllocatePlatform(sizeof(EFI_STATUS_CODE_PROTOCOL)));
    runtimeProtocol_->ReportStatusCode = &RuntimeReportStatusCode;
    boot_->InstallProtocol(EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID, runtimeProtocol_);
  }
}

StatusCodes::~StatusCodes() {
  // The protocol databases die with the machine; the blocks are the platform's.
  if (smmProtocol_ != nullptr) smm_->Smram().FreePlatform(smmProtocol_);
  if (runtimeProtocol_ != nullptr) boot_->Memory().FreePlatform(runtimeProtocol_);
  active_ = nullptr;
}

EFI_STATUS StatusCodes::Record(StatusCodeSource source, EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value,
                               UINT32 instance, const EFI_GUID* callerId, const EFI_STATUS_CODE_DATA* data) {
  // The caller's GUID is copied, so the report does not depend on the caller's memory; a null
  // callerId becomes a zero GUID with HasCallerId false. Of data only its presence is kept.
  StatusCodeReport r{source, type, value, instance, callerId != nullptr, callerId != nullptr ? *callerId : EFI_GUID{},
                     data != nullptr};
  reports_.push_back(r);
  return EFI_SUCCESS;
}

// Instance, caller and source are ignored: one report of the same pair through each protocol
// counts as 2.
std::size_t StatusCodes::Count(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value) const {
  return static_cast<std::size_t>(std::count_if(reports_.begin(), reports_.end(), [&](const StatusCodeReport& r) {
    return r.Type == type && r.Value == value;
  }));
}

}  // namespace sim
