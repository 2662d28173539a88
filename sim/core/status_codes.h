// The two status-code protocols of the simulated machine: the SMM form in the
// SMM protocol database and the runtime form in the boot-services database.
// Both record every report, in order, for tests to inspect.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/machine/saved_state.h"
#include "sim/core/boot_services.h"
#include "sim/core/smm_core.h"
#include "uefi/status_code.h"

namespace sim {

enum class StatusCodeSource { Smm, Runtime };

struct StatusCodeReport {
  StatusCodeSource Source;
  EFI_STATUS_CODE_TYPE Type;
  EFI_STATUS_CODE_VALUE Value;
  UINT32 Instance;
  bool HasCallerId;
  EFI_GUID CallerId;
  bool HasData;
};

class StatusCodes {
 public:
  // Installs the SMM protocol when smm is given and the runtime protocol when
  // boot is given; either may be left out. The protocol blocks live in SMRAM
  // and boot-services memory respectively.
  StatusCodes(SmmCore* smm, BootServices* boot);
  ~StatusCodes();
  StatusCodes(const StatusCodes&) = delete;
  StatusCodes& operator=(const StatusCodes&) = delete;

  // For machine snapshots: every member that can change after construction
  // (all but the references and the static route; a new member joins the list).
  SIM_SAVED_STATE(s.smm_, s.boot_, s.smmProtocol_, s.runtimeProtocol_, s.reports_)

  static StatusCodes* Active() { return active_; }

  const std::vector<StatusCodeReport>& Reports() const { return reports_; }
  void Clear() { reports_.clear(); }
  // Reports of this (type, value), from either protocol.
  std::size_t Count(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value) const;

  EFI_SMM_STATUS_CODE_PROTOCOL* SmmProtocol() const { return smmProtocol_; }
  EFI_STATUS_CODE_PROTOCOL* RuntimeProtocol() const { return runtimeProtocol_; }

  EFI_STATUS Record(StatusCodeSource source, EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value,
                    UINT32 instance, const EFI_GUID* callerId, const EFI_STATUS_CODE_DATA* data);

 private:
  static StatusCodes* active_;
  SmmCore* smm_;
  BootServices* boot_;
  EFI_SMM_STATUS_CODE_PROTOCOL* smmProtocol_ = nullptr;
  EFI_STATUS_CODE_PROTOCOL* runtimeProtocol_ = nullptr;
  std::vector<StatusCodeReport> reports_;
};

}  // namespace sim
