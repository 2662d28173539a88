/*
 * Answers policy requests that arrive by SMI in a caller's buffer. PolicySmiHandler bounds and
 * validates the buffer, copies it, checks the header and dispatches on the command; inputs are
 * read from the copy, while results go straight to the caller's buffer. A dump spans several SMIs
 * and keeps its state in gPolicy: page 0 must come first to build the snapshot, and serving the
 * last page releases it.
 */
#include "smi/policy_smi_handler.h"

#include <cstring>

#include "core/smm_environment.h"
#include "policy/variable_policy.h"
#include "smi/buffer_validation.h"
#include "uefi/unaligned.h"

namespace {

// Clearing the snapshot pointer is what makes a later page request answer EFI_TIMEOUT.
void EndDump() {
  FreePoolBlock(gPolicy.DumpSnapshot);
  gPolicy.DumpSnapshot = nullptr;
  gPolicy.DumpSnapshotSize = 0;
  gPolicy.DumpInProgress = 0;
}

// Page 0 takes a snapshot of the table and reports its size; pages 1 to n
// serve it in PolicyDumpPageSize pieces, so every page of one dump shows the
// same table even if SMM drivers register policies in between.
EFI_STATUS DumpCommand(const UINT8* request, UINT8* out) {
  const UINT32 page = ReadU32(request + PolicyDumpPageRequestedAt);
  if (page == 0) {
    EndDump();
    WriteU32(out + PolicyDumpTotalSizeAt, 0);
    WriteU32(out + PolicyDumpPageSizeAt, 0);
    out[PolicyDumpHasMoreAt] = 0;
    UINT32 total = 0;
    // A call without a buffer only asks for the size, so EFI_BUFFER_TOO_SMALL is the expected
    // answer here. Any other status skips the snapshot and is returned with HasMore left at 0.
    EFI_STATUS status = DumpPolicies(nullptr, &total);
    if (status == EFI_BUFFER_TOO_SMALL && total != 0) {
      gPolicy.DumpInProgress = 1;
      gPolicy.DumpSnapshotSize = total;
      WriteU32(out + PolicyDumpTotalSizeAt, total);
      auto* snapshot = static_cast<UINT8*>(AllocatePoolBlock(total));
      if (snapshot == nullptr) {
        EndDump();
        return EFI_OUT_OF_RESOURCES;
      }
      gPolicy.DumpSnapshot = snapshot;
      UINT32 filled = total;
      status = DumpPolicies(snapshot, &filled);
      // The second pass must fill exactly the size reported by the first; a success with another
      // length becomes EFI_ABORTED, and the snapshot is dropped.
      if (status != EFI_SUCCESS || filled != total) {
        EndDump();
        return EFI_ERROR(status) ? status : EFI_ABORTED;
      }
    }
    if (status == EFI_SUCCESS && gPolicy.DumpSnapshot != nullptr) out[PolicyDumpHasMoreAt] = 1;
    return status;
  }

  if (gPolicy.DumpSnapshot == nullptr) {
    WriteU32(out + PolicyDumpTotalSizeAt, 0);
    WriteU32(out + PolicyDumpPageSizeAt, 0);
    out[PolicyDumpHasMoreAt] = 0;
    return EFI_TIMEOUT;
  }
  const UINT32 total = gPolicy.DumpSnapshotSize;
  WriteU32(out + PolicyDumpTotalSizeAt, total);
  // Rounds up in 64 bits, so a total near the 32-bit limit cannot wrap. A total of 20000 gives 2
  // pages: page 1 carries 16327 bytes and page 2 starts there with the remaining 3673; page 3 is
  // refused.
  const UINT64 pages = (static_cast<UINT64>(total) + PolicyDumpPageSize - 1) / PolicyDumpPageSize;
  if (page > pages) return EFI_INVALID_PARAMETER;
  const UINT64 from = static_cast<UINT64>(page - 1) * PolicyDumpPageSize;
  const bool last = page == pages;
  const UINT32 length = last ? static_cast<UINT32>(total - from) : PolicyDumpPageSize;
  std::memcpy(out + PolicyDumpDataAt, gPolicy.DumpSnapshot + from, length);
  WriteU32(out + PolicyDumpPageSizeAt, length);
  out[PolicyDumpHasMoreAt] = last ? 0 : 1;
  // Asking for the last page a second time therefore needs a new dump from page 0.
  if (last) EndDump();
  return EFI_SUCCESS;
}

EFI_STATUS RegisterCommand(const UINT8* request, UINTN size) {
  // The 64 bytes are the 20-byte header plus the 44-byte fixed part, so both field reads below
  // stay inside the request.
  if (size < PolicyCommRegisterMinSize) return EFI_INVALID_PARAMETER;
  const UINT8* record = request + PolicyCommRecordAt;
  const UINT32 version = ReadU32(record + offsetof(VariablePolicy, Version));
  const UINT16 recordSize = ReadU16(record + offsetof(VariablePolicy, Size));
  if (version != VariablePolicyVersion || recordSize < VariablePolicyFixedSize) return EFI_INVALID_PARAMETER;
  // A record that states 60 bytes needs a request of at least 80.
  if (PolicyCommRecordAt + recordSize > size) return EFI_INVALID_PARAMETER;
  // The copy starts on a pool boundary, so the record lies 4-byte aligned.
  return RegisterPolicy(reinterpret_cast<const VariablePolicy*>(record));
}

}  // namespace

EFI_STATUS EFIAPI PolicySmiHandler(EFI_HANDLE /*dispatchHandle*/, const VOID* /*context*/, VOID* commBuffer,
                                   UINTN* commBufferSize) {
  if (commBuffer == nullptr || commBufferSize == nullptr) return EFI_INVALID_PARAMETER;
  const UINTN size = *commBufferSize;  // read once: the caller may change it
  if (size > PolicyCommMaxSize) return EFI_INVALID_PARAMETER;
  if (!OutsideBufferUsable(commBuffer, size)) return EFI_INVALID_PARAMETER;
  // From here on the header fields and the 8-byte Result at offset 12 are known to lie inside the
  // buffer.
  if (size < PolicyCommHeaderSize) return EFI_INVALID_PARAMETER;
  UINT8* request = gPolicy.PolicyCommCopy;
  if (request == nullptr) return EFI_OUT_OF_RESOURCES;
  std::memcpy(request, commBuffer, size);
  UINT8* out = BytePtr(commBuffer);

  if (ReadU32(request + PolicyCommSignatureAt) != PolicyCommSignature ||
      ReadU32(request + PolicyCommRevisionAt) != PolicyCommRevision) {
    // A bad header is answered before the dump state is looked at, so it leaves a running dump
    // alone.
    WriteU64(out + PolicyCommResultAt, EFI_INVALID_PARAMETER);
    return EFI_SUCCESS;
  }
  const UINT32 command = ReadU32(request + PolicyCommCommandAt);
  if (gPolicy.DumpInProgress != 0 && command != PolicyCmdDump) EndDump();

  // Result reads as aborted while the command runs, and is replaced by the real outcome at the
  // end.
  WriteU64(out + PolicyCommResultAt, EFI_ABORTED);
  EFI_STATUS result = EFI_ABORTED;
  switch (command) {
    case PolicyCmdDisable:
      result = DisablePolicy();
      break;
    case PolicyCmdIsEnabled:
      if (size < PolicyCommIsEnabledMinSize) {
        result = EFI_INVALID_PARAMETER;
        break;
      }
      // The engine counts as enabled for as long as it holds a GetVariable pointer.
      out[PolicyCommEnabledAt] = gPolicy.GetVariable != nullptr ? 1 : 0;
      result = EFI_SUCCESS;
      break;
    case PolicyCmdRegister:
      result = RegisterCommand(request, size);
      break;
    case PolicyCmdDump:
      // The minimum covers a full page, 33 + 16327 bytes, so DumpCommand can write any page
      // without checking the size again.
      result = size < PolicyCommDumpMinSize ? EFI_INVALID_PARAMETER : DumpCommand(request, out);
      break;
    case PolicyCmdLock:
      result = LockPolicyInterface();
      break;
    default:
      result = EFI_UNSUPPORTED;
      break;
  }
  WriteU64(out + PolicyCommResultAt, result);
  return EFI_SUCCESS;
}
