#include "smi/buffer_validation.h"

#include "core/smm_environment.h"

namespace {

struct BufferValidationState {
  SmmBufferValidationInterface* SmmBufferValidation = nullptr;  // none: no outside buffer is served
};
BufferValidationState gBufferValidation;

}  // namespace

void ResetBufferValidationState() { gBufferValidation = BufferValidationState{}; }
ModuleStateRecord BufferValidationStateRecord() { return StateRecordOf(gBufferValidation); }

EFI_STATUS LocateBufferValidation() {
  // Clearing first means a failed lookup leaves no earlier interface in use.
  gBufferValidation.SmmBufferValidation = nullptr;
  if (gSmmEnv.Smst == nullptr) return EFI_NOT_READY;
  EFI_GUID guid = SmmBufferValidationGuid;
  VOID* interface = nullptr;
  EFI_STATUS status = gSmmEnv.Smst->SmmLocateProtocol(&guid, nullptr, &interface);
  if (EFI_ERROR(status)) return status;
  if (interface == nullptr) return EFI_NOT_FOUND;
  gBufferValidation.SmmBufferValidation = static_cast<SmmBufferValidationInterface*>(interface);
  return EFI_SUCCESS;
}

void SetBufferValidation(SmmBufferValidationInterface* service) { gBufferValidation.SmmBufferValidation = service; }
bool BufferValidationLocated() { return gBufferValidation.SmmBufferValidation != nullptr; }

bool OutsideBufferUsable(const VOID* buffer, UINTN size) {
  SmmBufferValidationInterface* service = gBufferValidation.SmmBufferValidation;
  // With no service to ask, the answer is no, so outside buffers are refused until one is
  // recorded.
  if (service == nullptr || service->ValidateBuffer == nullptr) return false;
  return !EFI_ERROR(service->ValidateBuffer(buffer, size));
}
