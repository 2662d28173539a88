// The machine of the current boot, as a caller that outlives one boot reaches
// it: the boot services it takes its buffers from, the SMM system table an
// SMM driver works with, and the SMI it raises. Each boot builds these afresh,
// so a communication-buffer client or a peer driver holds this and asks for
// them at each use. The platform plays it; a caller never needs the rest of
// the platform, which keeps the clients and peers below it.
#pragma once

#include "sim/core/boot_services.h"
#include "uefi/guid.h"
#include "uefi/smm_system_table.h"
#include "uefi/status.h"

namespace sim {

class CurrentMachine {
 public:
  // Each asserts that a machine is built.
  virtual BootServices& Uefi() const = 0;
  virtual EFI_SMM_SYSTEM_TABLE2* Smst() const = 0;
  // An SMI for the GUID with the buffer handed to its handlers; returns the
  // SMM core's dispatch status.
  virtual EFI_STATUS RaiseSmi(const EFI_GUID& guid, void* commBuffer, UINTN* commBufferSize) = 0;

 protected:
  ~CurrentMachine() = default;
};

}  // namespace sim
