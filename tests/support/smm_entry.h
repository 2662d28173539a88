// The entry point of the test fixtures that drive driver layers below
// start-up: the SMM environment set up (system tables, in-SMM mark, the
// status-code service looked up once), nothing else started.
#pragma once

#include "core/smm_environment.h"

namespace store_model {

inline EFI_STATUS EFIAPI EnvironmentOnlyEntry(EFI_HANDLE image, EFI_SYSTEM_TABLE* st) {
  EFI_STATUS status = InitSmmEnvironment(image, st);
  if (EFI_ERROR(status)) return status;
  MarkInSmm();
  LocateStatusCode();
  CloseStatusCodeLocate();
  return EFI_SUCCESS;
}

}  // namespace store_model
