#include "services/firmware_set_variable.h"

#include "services/set_variable_checks.h"
#include "services/set_variable_core.h"
#include "services/set_variable_request.h"

// The check of a state report: the arguments and the write's shape only
// (see FirmwareWrite::StateReport). Reached only from here.
RequestCheck CheckFirmwareStateWrite(const SetVariableRequest& request) {
  EFI_STATUS status =
      CheckSetVariableArguments(request.Name, request.Guid, request.Attributes, request.DataSize, request.Data);
  if (!EFI_ERROR(status)) status = CheckSetVariableShape(request.Attributes, request.DataSize);
  return RequestCheck(status, request, false);
}

EFI_STATUS FirmwareSetVariable(FirmwareWrite kind, CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN dataSize,
                               VOID* data) {
  const SetVariableRequest request{name, guid, attributes, dataSize, data};
  const RequestCheck check =
      kind == FirmwareWrite::StateReport ? CheckFirmwareStateWrite(request) : CheckSetVariableRequest(request);
  const CheckedRequest* checked = check.Checked();
  return checked != nullptr ? SetVariableCore(*checked) : check.Status();
}
