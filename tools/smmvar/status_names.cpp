#include "tools/smmvar/status_names.h"

#include <cstdio>

namespace smmvar {

namespace {

// The strings are literals, so a row can be handed out by pointer and stays valid for the whole
// run.
struct StatusRow {
  EFI_STATUS Status;
  const char* Name;
  const char* Explanation;
};

// Explanations are worded for variable requests. Row order doesn't matter as long as each status
// appears once, because the first match wins.
constexpr StatusRow kStatuses[] = {
    {EFI_SUCCESS, "EFI_SUCCESS", "done"},
    {EFI_LOAD_ERROR, "EFI_LOAD_ERROR", "the image could not be loaded"},
    {EFI_INVALID_PARAMETER, "EFI_INVALID_PARAMETER",
     "the request was refused: a parameter or attribute is not allowed"},
    {EFI_UNSUPPORTED, "EFI_UNSUPPORTED", "the operation is not supported"},
    {EFI_BAD_BUFFER_SIZE, "EFI_BAD_BUFFER_SIZE", "a size is wrong"},
    {EFI_BUFFER_TOO_SMALL, "EFI_BUFFER_TOO_SMALL", "the buffer is too small for the data"},
    {EFI_NOT_READY, "EFI_NOT_READY", "not ready"},
    {EFI_DEVICE_ERROR, "EFI_DEVICE_ERROR", "the flash device failed"},
    {EFI_WRITE_PROTECTED, "EFI_WRITE_PROTECTED", "the variable is write-protected"},
    {EFI_OUT_OF_RESOURCES, "EFI_OUT_OF_RESOURCES",
     "there is no room for the variable, even after compacting the store"},
    {EFI_VOLUME_CORRUPTED, "EFI_VOLUME_CORRUPTED", "the store is corrupted"},
    {EFI_VOLUME_FULL, "EFI_VOLUME_FULL", "the store is full"},
    {EFI_NO_MEDIA, "EFI_NO_MEDIA", "no medium"},
    {EFI_MEDIA_CHANGED, "EFI_MEDIA_CHANGED", "the flash changed underneath the store"},
    {EFI_NOT_FOUND, "EFI_NOT_FOUND", "no such variable"},
    {EFI_ACCESS_DENIED, "EFI_ACCESS_DENIED", "access denied"},
    {EFI_NO_RESPONSE, "EFI_NO_RESPONSE", "no response"},
    {EFI_NO_MAPPING, "EFI_NO_MAPPING", "no mapping"},
    {EFI_TIMEOUT, "EFI_TIMEOUT", "timed out"},
    {EFI_NOT_STARTED, "EFI_NOT_STARTED", "not started"},
    {EFI_ALREADY_STARTED, "EFI_ALREADY_STARTED", "already started"},
    {EFI_ABORTED, "EFI_ABORTED", "aborted"},
    {EFI_ICMP_ERROR, "EFI_ICMP_ERROR", "ICMP error"},
    {EFI_TFTP_ERROR, "EFI_TFTP_ERROR", "TFTP error"},
    {EFI_PROTOCOL_ERROR, "EFI_PROTOCOL_ERROR", "protocol error"},
    {EFI_INCOMPATIBLE_VERSION, "EFI_INCOMPATIBLE_VERSION", "incompatible version"},
    {EFI_SECURITY_VIOLATION, "EFI_SECURITY_VIOLATION", "the write is not properly authenticated"},
    {EFI_CRC_ERROR, "EFI_CRC_ERROR", "checksum error"},
    {EFI_END_OF_MEDIA, "EFI_END_OF_MEDIA", "end of medium"},
    {EFI_END_OF_FILE, "EFI_END_OF_FILE", "end of file"},
    {EFI_INVALID_LANGUAGE, "EFI_INVALID_LANGUAGE", "invalid language"},
    {EFI_COMPROMISED_DATA, "EFI_COMPROMISED_DATA", "compromised data"},
};

// Returns null for an unknown status, and both callers test for it before using the row.
const StatusRow* Find(EFI_STATUS status) {
  for (const StatusRow& row : kStatuses)
    if (row.Status == status) return &row;
  return nullptr;
}

}  // namespace

std::string StatusName(EFI_STATUS status) {
  if (const StatusRow* row = Find(status)) return row->Name;
  // The text needs 19 bytes: "0x", 16 digits and the terminator. The cast makes the argument fit
  // %llX whatever integer type EFI_STATUS is.
  char text[32];
  std::snprintf(text, sizeof text, "0x%016llX", static_cast<unsigned long long>(status));
  return text;
}

int ExitCodeForStatus(EFI_STATUS status) {
  // Warnings lack the error bit, so they exit with success just as EFI_SUCCESS does.
  if (!EFI_ERROR(status)) return kExitSuccess;
  const EFI_STATUS code = status & ~EFI_ERROR_BIT;
  // Codes 1 to 33 become exit codes 11 to 43, clear of the tool's own 0 to 9. Code 33 gives 43,
  // while 34, or the error bit with code 0, gives kExitOtherStatus. Raising the upper bound must
  // keep the sum within what a process exit code can carry.
  if (code >= 1 && code <= 33) return kExitStatusBase + static_cast<int>(code);
  return kExitOtherStatus;
}

std::string StatusExplanation(EFI_STATUS status) {
  if (const StatusRow* row = Find(status)) return row->Explanation;
  // Without a row, the error bit is all that is known, and it separates errors from warnings.
  return EFI_ERROR(status) ? "an error the tool does not know" : "a warning the tool does not know";
}

const char* OutcomeName(int exitCode) {
  switch (exitCode) {
    case kExitSuccess: return "success";
    case kExitInternal: return "internal";
    case kExitUsage: return "usage";
    case kExitPowerCut: return "power-cut";
    case kExitImage: return "file";
    case kExitBootFailed: return "start-up";
    case kExitNoAnswer: return "no-answer";
    case kExitPartial: return "partial";
  }
  return exitCode > 128 ? "interrupted" : "error";
}

}  // namespace smmvar
